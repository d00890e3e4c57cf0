// Batched exact summation: the same exact sum as ExactAcc, faster for long
// arrays.
//
// Representation of the batch bins (BatchSum):
//   - a value's biased exponent E (0..2047) selects a row of bins, one pair
//     of signed 64-bit words per lane; the value's integer significand M
//     (M = f + 2^52 for normal values, M = f for subnormals and zeros) is
//     split into M mod 2^32 and M div 2^32 (< 2^21), which are added to (or,
//     for a negative value, subtracted from) the two words. Row E stands for
//     units of 2^(max(E,1)-1) * 2^-1074, exactly as ExactAcc.add places one
//     value;
//   - each word changes by less than 2^32 per value, so a bin holds the exact
//     sum of up to 2^31 values; the bins are folded into an exact register
//     at the end of a batch (and before any lane could exceed that);
//   - the row E = 2047 (infinities and NaN) receives garbage that is never
//     folded; such a value in a block is reported to the caller, which sets
//     the flags from the block's values (a cold path);
//   - the lanes take consecutive values in turn, so that a run of values of
//     one exponent does not make every addition wait for the previous one;
//   - each block is processed in two passes: the first classifies its values
//     (bin index, signed pieces, exponent range, non-finite test) with no
//     memory dependency between values, so that it vectorises; the second
//     adds them into the bins. A fold visits only the rows in the exponent
//     range seen since the previous fold.
// add_batch first tries each run of 2048 values as a narrow block (fast.cpp:
// all values within about 30 binades of the largest): such a block is summed
// exactly with double additions into two totals that go straight into the
// register; other blocks go through the bins.
// Because bins and register are exact integers, the folded state depends
// only on the multiset of values: it is the ExactAcc that add() one by one
// would have produced, limb for limb.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <span>

#include "acc.h"

namespace tallix {

// A carry-save magnitude register: word j of `sum` plus the number of
// carries out of word j - 1 (counted in carries[j]). Adding costs a fixed
// number of operations, with no carry ripple and no data-dependent branch.
// Everything is modulo 2^2176: carries out of the top word are dropped.
struct CarrySave {
  Limbs sum{};
  std::array<uint64_t, kLimbs + 1> carries{};  // carries[kLimbs] is dropped

  // Adds v * 2^k units of 2^-1074, for k < 64 * (kLimbs - 1).
  inline void add_at(uint32_t k, uint64_t v) {
    const uint32_t j = k >> 6;
    const uint32_t r = k & 63;
    const uint64_t lo = v << r;
    const uint64_t hi = (v >> 1) >> (63 - r);
    const uint64_t s0 = sum[j] + lo;
    carries[j + 1] += s0 < lo;
    sum[j] = s0;
    const uint64_t s1 = sum[j + 1] + hi;
    carries[j + 2] += s1 < hi;
    sum[j + 1] = s1;
  }
};

class BatchSum {
 public:
  static constexpr size_t kLanes = 4;
  static constexpr size_t kRows = 2048;
  static constexpr size_t kBlock = 512;                        // values per add_block call, at most
  static constexpr size_t kLaneCapacity = size_t{1} << 31;     // values per bin between folds
  static constexpr uint64_t kFracMask = (uint64_t{1} << 52) - 1;

  BatchSum();

  // This thread's instance, empty between batches (finish_into leaves it
  // so): its 128 KiB of bins are allocated and cleared once per thread.
  static BatchSum& for_this_thread();

  // Adds x[0 .. m), m <= kBlock; consecutive blocks of a batch continue the
  // lane rotation, so every block but the last should hold a multiple of
  // kLanes values. Returns true if some value was infinite or NaN: such
  // values contribute nothing to the sum and the caller sets the flags.
  bool add_block(const double* x, size_t m);

  // Adds x[0 .. m), m <= kRun, as a narrow block when it is one (fast.cpp),
  // through add_block otherwise. Returns true if some value was infinite or
  // NaN, as add_block does. `stream` (0 or 1) tells apart interleaved kinds
  // of runs (a dot product's products and errors) for the guess whether the
  // next run is narrow.
  static constexpr size_t kRun = 2048;
  bool add_run(const double* x, size_t m, int stream = 0);

  // The same, for a caller that found already the bits of the largest
  // magnitude among x[0 .. m) (amax) and of the smallest nonzero one (amin),
  // at least their exponent fields (amin = 0x7FFF...F if all are zero).
  bool add_run(const double* x, size_t m, uint64_t amax, uint64_t amin, int stream);

  // Adds the finite value q (placed as ExactAcc.add places it) to what is
  // held, without touching the bins.
  void add_exact(double q);

  // Adds everything held into `limbs` (modulo 2^2176) and leaves the bins
  // empty.
  void finish_into(Limbs& limbs);

 private:
  void fold();

  // Word 2 * (E * kLanes + lane) takes the low pieces, the next word the
  // high pieces; wrapping adds, read as signed.
  alignas(64) uint64_t bins_[2 * kRows * kLanes];
  alignas(64) uint64_t idx_[kBlock];
  alignas(64) uint64_t pieces_[2 * kBlock];  // low and high piece of each value
  CarrySave pos_, neg_;
  size_t since_fold_ = 0;
  uint32_t lo_ = ~uint32_t{0};  // lowest E - 1 seen since the last fold (E = 0 wraps)
  uint32_t hi_ = 0;             // highest E seen since the last fold
  uint32_t run_lo_ = ~uint32_t{0};  // the same over the current run's blocks
  uint32_t run_hi_ = 0;
  bool try_narrow_[2] = {true, true};  // per stream: whether the next run tries the narrow sum
};

// Sets acc's flags for the non-finite values among x[0 .. n), as
// ExactAcc.add does.
void set_non_finite_flags(ExactAcc& acc, const double* x, size_t n);

// Adds the n values of xs to acc: the same state as acc.add(x) for each x
// (limbs, flags, saturating count), computed in batches.
void add_batch(ExactAcc& acc, std::span<const double> xs);

// State of a FastSumF64: the exact register with its count and flags.
// add() goes straight into the register; extend() goes through the batch
// bins, folded before it returns, so no value is ever pending between calls.
struct FastSum {
  ExactAcc acc;

  void add(double x) { acc.add(x); }
  void extend(std::span<const double> xs) { add_batch(acc, xs); }
  uint64_t count() const { return acc.count; }
  ExactAcc finish() const { return acc; }
};

}  // namespace tallix
