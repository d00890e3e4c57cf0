// DeltasSum: the smallest exact sum, values in one at a time and the
// correctly rounded total out.
#include "acc.h"
#include "classdef.h"

namespace tallix::py {

struct DeltasSum {
  using State = ExactAcc;
  static constexpr const char* name = "DeltasSum";
  static inline PyTypeObject* type = nullptr;
};

namespace {

const int kDeltasSum = register_class<DeltasSum, "", +[]() { return ExactAcc{}; }>(
    16, {
            method<DeltasSum, "add", "x", +[](Mut<DeltasSum> s, double x) { s->add(x); }>(),
            method<DeltasSum, "value", "", +[](Ro<DeltasSum> s) { return value_f64(*s); }>(),
        });

}  // namespace
}  // namespace tallix::py
