// HistogramF64 and ExtremaF64: counts in fixed bins and the extremes of a
// stream, both compared in IEEE 754 total order.
#pragma once

#include "declare.h"
#include "states/extrema.h"
#include "states/hist.h"

namespace tallix::api {

// Declares a binned counter and a tracker of extremes to the front ends, as thin bodies over the
// Histogram and Extrema states. Each class ties a state to a byte form, and its method list adapts
// calls to that state. Batches go through extend_all, so they apply wholly or not at all, while
// refusals leave the bodies as thrown Refused values.
inline Histogram make_histogram(const Floats& edges) {
  auto h = Histogram::make(edges.values());
  if (!h) raise_value(kBadEdges);
  return std::move(*h);
}

// The optional return type makes byte_form() take its checked branch, where an empty result
// becomes an OverflowError.
inline std::optional<Bytes> histogram_form(const Histogram& h) { return h.encode(); }
using HistogramForm = Form<Histogram, &histogram_form, &Histogram::decode>;

struct HistogramF64 : Class<Histogram, "HistogramF64", HistogramForm, Init<"edges", &make_histogram>> {
  static Fields describe(const Histogram& h) {
    Fields f{{"bins", h.counts.size()}, {"total", h.total()}};
    // A field without a value shows as a bare name, so the flag appears in repr() only when set.
    if (h.invalid) f.push_back({"invalid", {}});
    return f;
  }
  // Reaches long_work() through form_length() and form_units(): it sizes the declared work, not
  // the output buffer.
  static uint64_t encoded_size(const Histogram& h) { return Histogram::encoded_size(h.edges.size()); }
};

// Merging needs both histograms valid ("undefined (...)" otherwise) and the
// same edges bit for bit.
inline void merge_histogram(Mut<HistogramF64> h, In<HistogramF64> o) {
  switch (h->merge(*o)) {
    case Histogram::Merge::Done:
      return;
    case Histogram::Merge::Invalid:
      // raise_undefined() is noreturn, so control cannot fall into the next case.
      raise_undefined();
    case Histogram::Merge::EdgesDiffer:
      raise_value(kEdgesDiffer);
  }
}

template <>
inline constexpr auto methods<HistogramF64> = List<
    Method<"add", "x", +[](Mut<HistogramF64> h, double x) { h->add(x); }>,
    Method<"extend", "xs", +[](Mut<HistogramF64> h, const Floats& xs) { extend_all(*h, xs); }, kExtendDoc>,
    Method<"merge", "other", &merge_histogram>,
    Method<"edges", "", +[](Ro<HistogramF64> h) { return h->edges; }>,
    Method<"counts", "",
           +[](Ro<HistogramF64> h) {
             // Counts are refused once the flag is set; total() and nan_count() make no such check
             // here.
             if (h->invalid) raise_undefined();
             return h->counts;
           }>,
    Method<"total", "", +[](Ro<HistogramF64> h) { return h->total(); }>,
    Method<"nan_count", "", +[](Ro<HistogramF64> h) { return h->nan_count; }>,
    Method<"quantile_bounds", "q", +[](Ro<HistogramF64> h, double q) { return h->quantile_bounds(q); }>,
    Encode<HistogramF64>, Decode<HistogramF64>, StateHash<HistogramF64>>{};

// The fixed record size names the methods to_bytes and from_bytes, and input of another length is
// refused before decoding.
inline Bytes extrema_record(const Extrema& e) { return e.to_bytes(); }
using ExtremaForm = Form<Extrema, &extrema_record, &Extrema::from_bytes, Extrema::kRecordSize>;

struct ExtremaF64 : Class<Extrema, "ExtremaF64", ExtremaForm> {
  static Fields describe(const Extrema& e) {
    Fields f{{"count", e.count}};
    // One test covers both extremes: max_value() is dereferenced unchecked, so it must be present
    // whenever min_value() is.
    if (auto lo = e.min_value()) {
      f.push_back({"min", *lo});
      f.push_back({"max", *e.max_value()});
    }
    return f;
  }
};

template <>
inline constexpr auto methods<ExtremaF64> = List<
    Method<"add", "x", +[](Mut<ExtremaF64> e, double x) { e->add(x); }>,
    Method<"extend", "xs", +[](Mut<ExtremaF64> e, const Floats& xs) { extend_all(*e, xs); }, kExtendDoc>,
    Merge<ExtremaF64>,
    Method<"min", "", +[](Ro<ExtremaF64> e) { return e->min_value(); }>,
    Method<"max", "", +[](Ro<ExtremaF64> e) { return e->max_value(); }>,
    Method<"range", "", +[](Ro<ExtremaF64> e) { return e->range(); }>,
    Encode<ExtremaF64>, Decode<ExtremaF64>, StateHash<ExtremaF64>>{};

}  // namespace tallix::api
