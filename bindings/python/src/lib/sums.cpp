// SumF64 and SumF32: one exact accumulator each, read out correctly rounded
// to binary64 or binary32.
#include "acc.h"
#include "batch.h"
#include "classdef.h"
#include "extend.h"
#include "state_hash.h"
#include "sums.h"

namespace tallix::py {

namespace {

// The record holds only the ExactAcc state and no class tag, so bytes written by SumF64 also
// decode as SumF32 and the reverse.
Bytes acc_bytes(const ExactAcc& a) { return encode_acc(a); }
// Hashes the encoded record, not the struct in memory, so equal records give equal hashes.
// Changing the record format therefore changes the hashes and the Dask tokens built from them.
Bytes acc_hash(const ExactAcc& a) { return state_hash(encode_acc(a)); }

// Value is the class's own readout, passed as a template argument so that the repr shows the sum
// at that class's precision.
template <class C, auto Value>
std::string describe_sum(const ExactAcc& a) {
  return "count=" + std::to_string(a.count) + " value=" + float_repr(Value(a));
}

// pickle/copy through the record, repr, and the state hash as Dask token.
template <class C, auto Value>
ClassExtras sum_extras() {
  ClassExtras x;
  add_pickling<C, &acc_bytes, &acc_from_bytes<C>>(x);
  add_repr<C, &describe_sum<C, Value>>(x);
  add_dask_token<C, &acc_hash>(x);
  return x;
}

// Widening binary32 to double is exact, so the SumF32 repr shows the value already rounded to
// binary32, not the binary64 readout.
double f32_value(const ExactAcc& a) { return value_f32(a); }

// State is the same ExactAcc that SumF32 uses; the tag type in Mut, Ro and In is what ties each
// method to its class.
const int kSumF64 = register_class<SumF64, "", +[]() { return ExactAcc{}; }>(
    1, {
           method<SumF64, "add", "x", +[](Mut<SumF64> s, double x) { s->add(x); }>(),
           method<SumF64, "extend", "xs", +[](Mut<SumF64> s, const Floats& xs) { add_all(*s, xs.span()); },
                  kExtendDoc>(),
           method<SumF64, "merge", "other", +[](Mut<SumF64> s, const In<SumF64>& o) { s->merge(*o); }>(),
           method<SumF64, "try_unmerge", "other",
                  +[](Mut<SumF64> s, const In<SumF64>& o) { return s->try_unmerge(*o); },
                  "Exactly remove a previously merged contribution (group subtraction).\n"
                  "Returns False (state untouched) if `other` carries NaN/infinity flags\n"
                  "or a larger count. The subtraction's borrow chain is the exact inverse of\n"
                  "merge's carry chain for every valid state (arithmetic modulo 2^2176).">(),
           method<SumF64, "count", "", +[](Ro<SumF64> s) { return s->count; }>(),
           method<SumF64, "value", "", +[](Ro<SumF64> s) { return value_f64(*s); }>(),
           method<SumF64, "to_bytes", "", +[](Ro<SumF64> s) { return encode_acc(*s); }>(),
           method<SumF64, "from_bytes", "b", &acc_from_bytes<SumF64>>(),
           method<SumF64, "state_hash", "", +[](Ro<SumF64> s) { return acc_hash(*s); }>(),
       },
    sum_extras<SumF64, &value_f64>());

// Inputs to add are widened exactly and summed in the shared accumulator, so rounding to binary32
// happens at readout and not per addition. Adding 16777216, 1 and 1 reads 16777218, where a
// running binary32 sum would stay at 16777216.
const int kSumF32 = register_class<SumF32, "", +[]() { return ExactAcc{}; }>(
    2, {
           method<SumF32, "add", "x", +[](Mut<SumF32> s, F32 x) { s->add(static_cast<double>(x.v)); }>(),
           method<SumF32, "extend", "xs", +[](Mut<SumF32> s, const Floats& xs) { add_all_f32(*s, xs.span()); },
                  kExtendDoc>(),
           method<SumF32, "merge", "other", +[](Mut<SumF32> s, const In<SumF32>& o) { s->merge(*o); }>(),
           method<SumF32, "count", "", +[](Ro<SumF32> s) { return s->count; }>(),
           method<SumF32, "value", "", +[](Ro<SumF32> s) { return value_f32(*s); }>(),
           method<SumF32, "to_bytes", "", +[](Ro<SumF32> s) { return encode_acc(*s); }>(),
           method<SumF32, "from_bytes", "b", &acc_from_bytes<SumF32>>(),
           method<SumF32, "state_hash", "", +[](Ro<SumF32> s) { return acc_hash(*s); }>(),
       },
    sum_extras<SumF32, &f32_value>());

}  // namespace
}  // namespace tallix::py
