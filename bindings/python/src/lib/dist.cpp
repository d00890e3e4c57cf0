// HistogramF64 and ExtremaF64: counts in fixed bins and the extremes of a
// stream, both compared in IEEE 754 total order.
#include "classdef.h"
#include "encoded.h"
#include "extrema.h"
#include "hist.h"
#include "state_hash.h"

namespace tallix::py {

struct HistogramF64 {
  using State = Histogram;
  static constexpr const char* name = "HistogramF64";
  static inline PyTypeObject* type = nullptr;
};

struct ExtremaF64 {
  using State = Extrema;
  static constexpr const char* name = "ExtremaF64";
  static inline PyTypeObject* type = nullptr;
};

inline constexpr const char* kBadEdges = "edges must be sorted, finite, len>=2";

namespace {

template <class T>
T defined(std::optional<T>&& v) {
  if (!v) raise_undefined();
  return std::move(*v);
}

Histogram new_histogram(const Floats& edges) {
  auto h = Histogram::make(edges.span());
  if (!h) raise_value(kBadEdges);
  return std::move(*h);
}

const int kHistogramF64 = register_class<HistogramF64, "edges", &new_histogram>(
    11, {
            method<HistogramF64, "add", "x", +[](Mut<HistogramF64> h, double x) { h->add(x); }>(),
            method<HistogramF64, "edges", "", +[](Ro<HistogramF64> h) { return h->edges; }>(),
            method<HistogramF64, "counts", "",
                   +[](Ro<HistogramF64> h) {
                     if (h->invalid) raise_undefined();
                     return h->counts;
                   }>(),
            method<HistogramF64, "total", "", +[](Ro<HistogramF64> h) { return h->total(); }>(),
            method<HistogramF64, "quantile_bounds", "q",
                   +[](Ro<HistogramF64> h, double q) { return defined(h->quantile_bounds(q)); }>(),
            method<HistogramF64, "encode", "", +[](Ro<HistogramF64> h) { return encoded(h->encode()); }>(),
            method<HistogramF64, "decode", "b",
                   +[](BytesArg b) { return New<HistogramF64>{defined(Histogram::decode(b.v))}; }>(),
            method<HistogramF64, "state_hash", "",
                   +[](Ro<HistogramF64> h) { return state_hash(encoded(h->encode())); }>(),
        });

Extrema extrema_from_bytes(std::string_view b) {
  if (b.size() != Extrema::kRecordSize) raise_value(kWrongByteLength);
  return defined(Extrema::from_bytes(b));
}

const int kExtremaF64 = register_class<ExtremaF64, "", +[]() { return Extrema{}; }>(
    12, {
            method<ExtremaF64, "add", "x", +[](Mut<ExtremaF64> e, double x) { e->add(x); }>(),
            method<ExtremaF64, "min", "", +[](Ro<ExtremaF64> e) { return defined(e->min_value()); }>(),
            method<ExtremaF64, "max", "", +[](Ro<ExtremaF64> e) { return defined(e->max_value()); }>(),
            method<ExtremaF64, "range", "", +[](Ro<ExtremaF64> e) { return defined(e->range()); }>(),
            method<ExtremaF64, "to_bytes", "", +[](Ro<ExtremaF64> e) { return e->to_bytes(); }>(),
            method<ExtremaF64, "from_bytes", "b",
                   +[](BytesArg b) { return New<ExtremaF64>{extrema_from_bytes(b.v)}; }>(),
            method<ExtremaF64, "state_hash", "", +[](Ro<ExtremaF64> e) { return state_hash(e->to_bytes()); }>(),
        });

}  // namespace
}  // namespace tallix::py
