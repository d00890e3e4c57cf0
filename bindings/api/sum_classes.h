// SumF64 and SumF32: one exact accumulator each, read out correctly rounded
// to binary64 or binary32; DeltasSum: the same accumulator with only add,
// extend and value.
#pragma once

#include "exact/acc.h"
#include "states/fast.h"
#include "declare.h"

namespace tallix::api {

// The plain sum of xs into an exact accumulator (all or nothing: the blocks
// go into a partial sum, add_blocks).
inline void add_sum(ExactAcc& s, const Floats& xs) {
  // The lambda returns what add_slice returns, so a block's outcome reaches add_blocks. SumF64,
  // DeltasSum and FastSumF64 all extend through here.
  add_blocks(s, xs, [](ExactAcc& part, Block b, StopCheck& stop) { return add_slice(part, b, stop); });
}

// The 281-byte AccRecord.
inline Bytes acc_record(const ExactAcc& a) { return encode_acc(a); }
using AccForm = Form<ExactAcc, &acc_record, &decode_acc, kAccRecordSize>;

// The form sees only the accumulator, so equal accumulators have equal bytes whichever of these
// classes holds them.
struct SumF64 : Class<ExactAcc, "SumF64", AccForm> {
  static Fields describe(const ExactAcc& a) { return {{"count", a.count}, {"value", value_f64(a)}}; }
};

struct SumF32 : Class<ExactAcc, "SumF32", AccForm> {
  // Widening binary32 to double is exact, so the repr shows the rounded float itself: the one
  // nearest 0.1 reads as about 0.1000000015.
  static Fields describe(const ExactAcc& a) { return {{"count", a.count}, {"value", double{value_f32(a)}}}; }
};

struct DeltasSum : Class<ExactAcc, "DeltasSum", AccForm> {
  static Fields describe(const ExactAcc& a) { return {{"value", value_f64(a)}}; }
};

// Adding and subtracting at one fixed width undo each other even past the wrap: with 4 bits, 14 +
// 5 gives 3 and 3 - 5 gives 14 again.
inline constexpr Str kTryUnmergeDoc =
    "Exactly remove a previously merged contribution (group subtraction).\n"
    "Returns False (state untouched) if `other` carries NaN/infinity flags\n"
    "or a larger count. The subtraction's borrow chain is the exact inverse of\n"
    "merge's carry chain for every valid state (arithmetic modulo 2^2176).";

template <>
inline constexpr auto methods<SumF64> = List<
    Method<"add", "x", +[](Mut<SumF64> s, double x) { s->add(x); }>,
    Method<"extend", "xs", +[](Mut<SumF64> s, const Floats& xs) { add_sum(*s, xs); }, kExtendDoc>,
    Merge<SumF64>,
    Method<"try_unmerge", "other", +[](Mut<SumF64> s, In<SumF64> o) { return s->try_unmerge(*o); }, kTryUnmergeDoc>,
    Method<"count", "", +[](Ro<SumF64> s) { return s->count; }>,
    Method<"value", "", +[](Ro<SumF64> s) { return value_f64(*s); }>,
    Encode<SumF64>, Decode<SumF64>, StateHash<SumF64>>{};

// The sum stays exact until value_f32 rounds it once. Rounding the result of value_f64 again could
// differ: for 1 + 2^-24 + 2^-60 binary64 drops the last term, leaving a tie that goes to 1, while
// a single rounding gives 1 + 2^-23.
template <>
inline constexpr auto methods<SumF32> = List<
    Method<"add", "x", +[](Mut<SumF32> s, F32 x) { s->add(double{x.v}); }>,
    Method<"extend", "xs",
           +[](Mut<SumF32> s, const Floats& xs) {
             // Blocks go through add_all_f32, not the add_slice of add_sum, so this class cannot
             // share that helper.
             add_blocks(*s, xs, [](ExactAcc& t, Block b, StopCheck& stop) { return add_all_f32(t, b, stop); });
           },
           kExtendDoc>,
    Merge<SumF32>,
    Method<"count", "", +[](Ro<SumF32> s) { return s->count; }>,
    Method<"value", "", +[](Ro<SumF32> s) { return value_f32(*s); }>,
    Encode<SumF32>, Decode<SumF32>, StateHash<SumF32>>{};

template <>
inline constexpr auto methods<DeltasSum> = List<
    Method<"add", "x", +[](Mut<DeltasSum> s, double x) { s->add(x); }>,
    Method<"extend", "xs", +[](Mut<DeltasSum> s, const Floats& xs) { add_sum(*s, xs); }, kExtendDoc>,
    Method<"value", "", +[](Ro<DeltasSum> s) { return value_f64(*s); }>>{};

}  // namespace tallix::api
