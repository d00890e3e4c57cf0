// Batched exact summation: the same exact sum as ExactAcc, faster for long
// arrays.
//
// Representation of the batch bins (ExponentBins):
//   - a value's top 12 bits (sign and biased exponent E) index one of 4096
//     unsigned 64-bit bins; the bin receives the value's integer significand
//     M (M = f + 2^52 for normal values, M = f for subnormals and zeros), so
//     bin (s, E) holds sum(M) and stands for (-1)^s * sum(M) * 2^(max(E,1)-1)
//     units of 2^-1074, exactly as ExactAcc.add places one value;
//   - M < 2^53, so a bin holds the exact sum of up to 2047 values
//     (2047 * (2^53 - 1) < 2^64); the batch loop folds every bin into the
//     exact register before any bin can have received more;
//   - the bins of E = 2047 (infinities and NaN) receive garbage that is never
//     folded: a nonzero value there (each such value adds at least 2^52)
//     only says that the chunk held a non-finite value, and the chunk is
//     then rescanned for the exact flags (a cold path);
//   - several independent lanes (sets of bins) take consecutive values in
//     turn, so that a run of values of one exponent does not make every
//     addition wait for the previous one.
// Because bins and register are exact integers, the folded state depends
// only on the multiset of values: it is the ExactAcc that add() one by one
// would have produced, limb for limb.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "acc.h"

namespace tallix {

class ExponentBins {
 public:
  static constexpr int kLanes = 4;
  static constexpr size_t kBins = 4096;           // sign bit and 11 exponent bits
  static constexpr size_t kLaneCapacity = 2047;   // values per bin between folds
  static constexpr uint64_t kFracMask = (uint64_t{1} << 52) - 1;

  ExponentBins() : bins_(new uint64_t[kLanes * kBins]()) {}

  // Adds the significand of x to lane `lane`'s bin for x's sign and exponent.
  inline void put(int lane, double x) {
    const uint64_t u = bits_of(x);
    const uint64_t idx = u >> 52;
    const uint64_t hidden = static_cast<uint64_t>((idx & 0x7FF) != 0) << 52;
    bins_[static_cast<size_t>(lane) * kBins + idx] += (u & kFracMask) | hidden;
  }

  // True if some value with biased exponent 2047 (infinity, NaN) was put
  // since the last fold.
  bool saw_non_finite() const;

  // Adds every finite bin into `limbs` (carry/borrow propagated as in
  // ExactAcc.add) and clears all bins, the non-finite ones included.
  void fold_into(Limbs& limbs);

 private:
  std::unique_ptr<uint64_t[]> bins_;
};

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
