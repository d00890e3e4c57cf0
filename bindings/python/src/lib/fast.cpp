// FastSumF64: the exact sum of SumF64, computed in batches; finish() hands
// the state over as a new SumF64.
#include "classdef.h"
#include "fast.h"
#include "sums.h"

namespace tallix::py {

struct FastSumF64 {
  using State = FastSum;
  static constexpr const char* name = "FastSumF64";
  static inline PyTypeObject* type = nullptr;
};

namespace {

const int kFastSumF64 = register_class<FastSumF64, "", +[]() { return FastSum{}; }>(
    3, {
           method<FastSumF64, "add", "x", +[](Mut<FastSumF64> s, double x) { s->add(x); }>(),
           method<FastSumF64, "extend", "xs", +[](Mut<FastSumF64> s, const Floats& xs) { s->extend(xs.span()); }>(),
           method<FastSumF64, "count", "", +[](Ro<FastSumF64> s) { return s->count(); }>(),
           method<FastSumF64, "finish", "", +[](Ro<FastSumF64> s) { return New<SumF64>{s->finish()}; }>(),
       });

}  // namespace
}  // namespace tallix::py
