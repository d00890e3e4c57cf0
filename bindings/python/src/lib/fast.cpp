// FastSumF64: the exact sum of SumF64, computed in batches; finish() hands
// the state over as a new SumF64.
#include "classdef.h"
#include "fast.h"
#include "sums.h"

namespace tallix::py {

using FastSumF64 = PyClass<FastSum, "FastSumF64">;

namespace {

// Pickled as the record of its exact sum (finish()); nothing else is state.
Bytes fast_bytes(const FastSum& s) { return encode_acc(s.finish()); }
New<FastSumF64> fast_from_bytes(BytesArg b) {
  FastSum s;
  s.acc = defined(decode_acc(b.v));
  return New<FastSumF64>{std::move(s)};
}
std::string describe_fast(const FastSum& s) {
  return "count=" + std::to_string(s.count()) + " value=" + float_repr(value_f64(s.finish()));
}

ClassExtras fast_extras() {
  ClassExtras x;
  add_pickling<FastSumF64, &fast_bytes, &fast_from_bytes>(x);
  add_repr<FastSumF64, &describe_fast>(x);
  return x;
}

const int kFastSumF64 = register_class<FastSumF64, "", +[]() { return FastSum{}; }>(
    3, {
           method<FastSumF64, "add", "x", +[](Mut<FastSumF64> s, double x) { s->add(x); }>(),
           method<FastSumF64, "extend", "xs", +[](Mut<FastSumF64> s, const Floats& xs) { s->extend(xs.span()); }>(),
           method<FastSumF64, "count", "", +[](Ro<FastSumF64> s) { return s->count(); }>(),
           method<FastSumF64, "finish", "", +[](Ro<FastSumF64> s) { return New<SumF64>{s->finish()}; }>(),
       },
    fast_extras());

}  // namespace
}  // namespace tallix::py
