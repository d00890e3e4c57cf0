// Batched exact summation: the same exact sum as ExactAcc, faster for long
// arrays.
//
// Representation of the batch bins (BatchSum):
//   - a value's biased exponent E (0..2047) selects a row of bins, a pair of
//     signed 64-bit words. The value's integer significand M (M = f + 2^52
//     for normal values, M = f for subnormals and zeros), negated for a
//     negative value, is split as v = lo + hi * 2^32 with 0 <= lo < 2^32 and
//     |hi| <= 2^21; lo is added to the first word and hi to the second. Row E
//     stands for units of 2^(max(E,1)-1) * 2^-1074, exactly as ExactAcc.add
//     places one value;
//   - the first word grows by less than 2^32 per value and the second changes
//     by at most 2^21, so a row holds the exact sum of up to 2^31 values; the
//     bins are folded into an exact register at the end of a batch (and
//     before any row could exceed that);
//   - the row E = 2047 (infinities and NaN) receives garbage that is never
//     folded; such a value in a block is reported to the caller, which sets
//     the flags from the block's values (a cold path);
//   - each block is processed in two passes: the first classifies its values
//     (byte offset of the row, the two pieces, which groups of 32 rows were
//     touched, the non-finite test) with no memory dependency between
//     values, so that it vectorises; the second adds the pieces into the
//     rows. The 32 KiB of rows stay in the first-level cache. A fold visits
//     only the groups of rows touched since the previous fold.
// The batch loop first tries each run of 2048 values as a narrow block
// (fast.cpp: all values within about 30 binades of the largest): such a block
// is summed exactly with double additions into two totals that go straight
// into the register; other blocks go through the bins.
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
  static constexpr size_t kRows = 2048;
  static constexpr size_t kBlock = 512;                    // values per classification pass
  static constexpr size_t kRowCapacity = size_t{1} << 31;  // values between folds
  static constexpr uint64_t kFracMask = (uint64_t{1} << 52) - 1;

  BatchSum();

  // This thread's instance, empty between batches (finish_into leaves it
  // so): its bins are allocated and cleared once per thread.
  static BatchSum& for_this_thread();

  // Adds x[0 .. m) through the bins. Returns true if some value was infinite
  // or NaN: such values contribute nothing to the sum and the caller sets the
  // flags.
  bool add_wide(const double* x, size_t m);

  // Adds x[0 .. m), m <= kRun, as a narrow block when it is one (fast.cpp),
  // through the bins otherwise. Returns true if some value was infinite or
  // NaN, as add_wide does. `stream` (0 or 1) tells apart interleaved kinds of
  // runs (a dot product's products and errors) for the guess whether the
  // next run is narrow.
  static constexpr size_t kRun = 2048;
  bool add_run(const double* x, size_t m, int stream = 0);

  // The same, for a caller that found already the bits of the largest
  // magnitude among x[0 .. m) (amax) and of the smallest nonzero one (amin),
  // at least their exponent fields (amin = 0x7FFF...F if all are zero).
  bool add_run(const double* x, size_t m, uint64_t amax, uint64_t amin, int stream);

  // Adds a prefix of x[0 .. avail), avail > 0, and returns its length: one
  // narrow run, or a stretch of runs through the bins when the previous
  // narrow test failed (a guess about speed only). Sets acc's flags for the
  // non-finite values of the prefix.
  size_t add_prefix(ExactAcc& acc, const double* x, size_t avail);

  // Adds the finite value q (placed as ExactAcc.add places it) to what is
  // held, without touching the bins.
  void add_exact(double q);

  // Adds everything held into `limbs` (modulo 2^2176) and leaves the bins
  // empty.
  void finish_into(Limbs& limbs);

 private:
  void scatter(size_t m);
  void fold();

  // Row E is the word pair at index 2 E: low pieces, then high pieces;
  // wrapping adds, read as signed.
  alignas(64) uint64_t bins_[2 * kRows];
  alignas(64) uint16_t offset_[kBlock];      // byte offset of each value's row
  alignas(64) uint64_t pieces_[2 * kBlock];  // low and high piece of each value
  CarrySave pos_, neg_;
  size_t since_fold_ = 0;
  uint64_t groups_ = 0;  // bit g: rows 32 g to 32 g + 31 may be nonzero
  // Per stream: runs that go to the bins before the narrow sum is tried again.
  uint8_t skip_narrow_[2] = {0, 0};
};

// The loops that stream values from memory ask for it this far ahead of
// their loads: the hardware's own prefetching alone leaves memory idle while
// their arithmetic runs.
constexpr size_t kPrefetchBytes = 2048;

// Asks for the memory `bytes` past p ahead of its use. A prefetch never
// faults, so the address may lie past the end of an array; it is formed as
// an integer, not as a pointer beyond the array.
inline void prefetch_ahead(const void* p, size_t bytes) {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + bytes));
}

// Narrow blocks (fast.cpp explains why their sums are exact): at most
// 2^kNarrowLog2 values whose magnitudes are all below 2^(G - 1022) for a
// biased exponent G <= kMaxNarrowE, and whose nonzero magnitudes are normal
// with biased exponents at least G - kMaxNarrowSpan, are summed exactly by
// splitting each value with S = narrow_splitter(G << 52).
constexpr int kNarrowLog2 = 11;
constexpr uint64_t kAbsMask = ~(uint64_t{1} << 63);
constexpr uint64_t kMaxNarrowE = 2046 - (kNarrowLog2 + 2);  // S finite
constexpr uint64_t kMaxNarrowSpan = 52 - 2 * kNarrowLog2;
static_assert(BatchSum::kRun <= size_t{1} << kNarrowLog2 && BatchSum::kRun % BatchSum::kBlock == 0);

// Whether a block whose largest magnitude has the bits amax and whose
// smallest nonzero one has the bits amin (only their exponents matter) is
// narrow with G the exponent of amax.
inline bool narrow_range(uint64_t amax, uint64_t amin) {
  const uint64_t ea = amax >> 52, eb = amin >> 52;
  return ea <= kMaxNarrowE && eb != 0 && ea >= eb && ea - eb <= kMaxNarrowSpan;
}
// The splitter for G = amax's exponent field: A < 2^a with a = G - 1022, and
// S = 2^(a + kNarrowLog2 + 1), of biased exponent G + kNarrowLog2 + 2.
inline double narrow_splitter(uint64_t amax) { return double_of(((amax >> 52) + kNarrowLog2 + 2) << 52); }

// Sets acc's flags for the non-finite values among x[0 .. n), as
// ExactAcc.add does.
void set_non_finite_flags(ExactAcc& acc, const double* x, size_t n);

// Adds the n values of xs to acc: the same state as acc.add(x) for each x
// (limbs, flags, saturating count), computed in batches.
void add_batch(ExactAcc& acc, std::span<const double> xs);

// add_batch over values that arrive in pieces (a converted input, block by
// block): the same state, with the bins folded into acc once, by finish()
// (or the destructor), instead of after every piece. Constructing it takes
// this thread's bins (std::bad_alloc on a thread's first batch, before acc
// is touched).
class BatchFeed {
 public:
  explicit BatchFeed(ExactAcc& acc) : acc_(acc), bins_(BatchSum::for_this_thread()) {}
  BatchFeed(const BatchFeed&) = delete;
  BatchFeed& operator=(const BatchFeed&) = delete;
  ~BatchFeed() { finish(); }

  void add(std::span<const double> xs);
  void finish();

 private:
  ExactAcc& acc_;
  BatchSum& bins_;
  bool open_ = true;
};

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
