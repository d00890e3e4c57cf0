// DeltasSum: the smallest exact sum, values in one at a time and the
// correctly rounded total out.
#include "acc.h"
#include "batch.h"
#include "classdef.h"
#include "sums.h"
#include "extend.h"

namespace tallix::py {

using DeltasSum = PyClass<ExactAcc, "DeltasSum">;

namespace {

Bytes deltas_bytes(const ExactAcc& a) { return encode_acc(a); }
std::string describe_deltas(const ExactAcc& a) { return "value=" + float_repr(value_f64(a)); }

ClassExtras deltas_extras() {
  ClassExtras x;
  add_pickling<DeltasSum, &deltas_bytes, &acc_from_bytes<DeltasSum>>(x);
  add_repr<DeltasSum, &describe_deltas>(x);
  return x;
}

const int kDeltasSum = register_class<DeltasSum, "", +[]() { return ExactAcc{}; }>(
    16, {
            method<DeltasSum, "add", "x", +[](Mut<DeltasSum> s, double x) { s->add(x); }>(),
            method<DeltasSum, "extend", "xs", +[](Mut<DeltasSum> s, const Floats& xs) { add_all(*s, xs.span()); },
                   kExtendDoc>(),
            method<DeltasSum, "value", "", +[](Ro<DeltasSum> s) { return value_f64(*s); }>(),
        },
    deltas_extras());

}  // namespace
}  // namespace tallix::py
