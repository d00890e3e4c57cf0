// HistogramF64 and ExtremaF64: counts in fixed bins and the extremes of a
// stream, both compared in IEEE 754 total order.
#include "batch.h"
#include "classdef.h"
#include "extend.h"
#include "encoded.h"
#include "extrema.h"
#include "hist.h"
#include "state_hash.h"

namespace tallix::py {

using HistogramF64 = PyClass<Histogram, "HistogramF64">;

using ExtremaF64 = PyClass<Extrema, "ExtremaF64">;

inline constexpr const char* kBadEdges = "edges must be sorted, finite, len>=2";

namespace {

Histogram new_histogram(const Floats& edges) {
  auto h = Histogram::make(edges.span());
  // One message covers each refusal by Histogram::make(), since an empty result does not tell
  // which condition on the edges failed.
  if (!h) raise_value(kBadEdges);
  // `*h` is an lvalue, so without the move the histogram would be copied out of the local result.
  return std::move(*h);
}

New<HistogramF64> decode_histogram(BytesArg b) { return New<HistogramF64>{defined(Histogram::decode(b.v))}; }
// The encode() method builds its result by the same two calls, so pickles, encode() and the hash
// below all rest on one byte format. Change them together.
Bytes histogram_bytes(const Histogram& h) { return encoded(h.encode()); }
Bytes histogram_hash(const Histogram& h) { return state_hash(histogram_bytes(h)); }
std::string describe_histogram(const Histogram& h) {
  // Reads the bin count straight from the field, so the repr still works on an invalid histogram,
  // where counts() raises. Three bins holding 7 values give "bins=3 total=7", with " invalid"
  // added when the flag is set.
  return "bins=" + std::to_string(h.counts.size()) + " total=" + std::to_string(h.total()) +
         (h.invalid ? " invalid" : "");
}

ClassExtras histogram_extras() {
  ClassExtras x;
  add_pickling<HistogramF64, &histogram_bytes, &decode_histogram>(x);
  add_repr<HistogramF64, &describe_histogram>(x);
  add_dask_token<HistogramF64, &histogram_hash>(x);
  return x;
}

// The constant's initialiser performs the registration while static objects are being set up,
// before the module can use the class. Arguments are converted before a body runs, so a bad item
// in extend() raises with the histogram unchanged.
const int kHistogramF64 = register_class<HistogramF64, "edges", &new_histogram>(
    11, {
            method<HistogramF64, "add", "x", +[](Mut<HistogramF64> h, double x) { h->add(x); }>(),
            method<HistogramF64, "extend", "xs",
                   +[](Mut<HistogramF64> h, const Floats& xs) { add_all(*h, xs.span()); }, kExtendDoc>(),
            method<HistogramF64, "edges", "", +[](Ro<HistogramF64> h) { return h->edges; }>(),
            method<HistogramF64, "counts", "",
                   +[](Ro<HistogramF64> h) {
                     // The flag is tested before the counts are handed out, so a caller gets an
                     // exception instead of numbers from an invalid histogram. edges() and total()
                     // make no such test here.
                     if (h->invalid) raise_undefined();
                     return h->counts;
                   }>(),
            method<HistogramF64, "total", "", +[](Ro<HistogramF64> h) { return h->total(); }>(),
            method<HistogramF64, "quantile_bounds", "q",
                   +[](Ro<HistogramF64> h, double q) { return defined(h->quantile_bounds(q)); }>(),
            method<HistogramF64, "encode", "", +[](Ro<HistogramF64> h) { return encoded(h->encode()); }>(),
            method<HistogramF64, "decode", "b", &decode_histogram>(),
            method<HistogramF64, "state_hash", "", +[](Ro<HistogramF64> h) { return histogram_hash(*h); }>(),
        },
    histogram_extras());

Extrema extrema_from_bytes(std::string_view b) {
  // The length is tested first, so input of the wrong size gets its own message and from_bytes()
  // sees exactly kRecordSize bytes. A record of the right size that it still refuses raises
  // through defined().
  if (b.size() != Extrema::kRecordSize) raise_value(kWrongByteLength);
  return defined(Extrema::from_bytes(b));
}

New<ExtremaF64> decode_extrema(BytesArg b) { return New<ExtremaF64>{extrema_from_bytes(b.v)}; }
Bytes extrema_bytes(const Extrema& e) { return e.to_bytes(); }
Bytes extrema_hash(const Extrema& e) { return state_hash(e.to_bytes()); }
std::string describe_extrema(const Extrema& e) {
  std::string out = "count=" + std::to_string(e.count);
  // Without a minimum the text stops after the count. The maximum is dereferenced untested, which
  // relies on both extremes being present or absent together; keep that true in Extrema.
  if (auto lo = e.min_value()) out += " min=" + float_repr(*lo) + " max=" + float_repr(*e.max_value());
  return out;
}

ClassExtras extrema_extras() {
  ClassExtras x;
  // Unpickling goes through decode_extrema, so a stored record meets the same length test as
  // from_bytes().
  add_pickling<ExtremaF64, &extrema_bytes, &decode_extrema>(x);
  add_repr<ExtremaF64, &describe_extrema>(x);
  add_dask_token<ExtremaF64, &extrema_hash>(x);
  return x;
}

// The constructor takes no arguments and starts from an empty Extrema. min(), max() and range()
// pass through defined(), so a missing value raises ValueError rather than returning None.
const int kExtremaF64 = register_class<ExtremaF64, "", +[]() { return Extrema{}; }>(
    12, {
            method<ExtremaF64, "add", "x", +[](Mut<ExtremaF64> e, double x) { e->add(x); }>(),
            method<ExtremaF64, "extend", "xs",
                   +[](Mut<ExtremaF64> e, const Floats& xs) { add_all(*e, xs.span()); }, kExtendDoc>(),
            method<ExtremaF64, "min", "", +[](Ro<ExtremaF64> e) { return defined(e->min_value()); }>(),
            method<ExtremaF64, "max", "", +[](Ro<ExtremaF64> e) { return defined(e->max_value()); }>(),
            method<ExtremaF64, "range", "", +[](Ro<ExtremaF64> e) { return defined(e->range()); }>(),
            method<ExtremaF64, "to_bytes", "", +[](Ro<ExtremaF64> e) { return e->to_bytes(); }>(),
            method<ExtremaF64, "from_bytes", "b", &decode_extrema>(),
            method<ExtremaF64, "state_hash", "", +[](Ro<ExtremaF64> e) { return extrema_hash(*e); }>(),
        },
    extrema_extras());

}  // namespace
}  // namespace tallix::py
