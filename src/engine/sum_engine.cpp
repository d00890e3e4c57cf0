// The summation engine (sum_engine.h): the register, the exponent bins, the
// product table, and the routes that feed them.
#include "engine/sum_engine.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <memory>

#include "exact/invariant.h"
#include "engine/sum_kernels.h"

namespace tallix::engine {

namespace {

// Below this many values (or pairs) a batch goes value by value: setting up
// the register costs more than it saves.
constexpr size_t kMinNarrow = 64;
// Exceptions of a narrow block up to this many go in one by one; more go
// through the bins (values) or the product table (pairs), except in a batch
// of at most one block, where the bins take them only from
// kBinsInOneBlock on: below that, the fold at the end of the batch (about a
// microsecond when the exceptions touch every group of rows) costs more than
// it saves.
constexpr size_t kFewExceptions = 32;
constexpr size_t kBinsInOneBlock = 1024;
// A narrow block more than 1/kMissShare of whose values were exceptions is a
// miss: the next blocks go the wide way, kSkipAfterMiss of them after a
// first miss, twice as many after each further miss in a row, up to
// kMaxSkip (wide data then costs one narrow attempt per kMaxSkip blocks, or
// only a look at its first values, when they span more binades than any
// levels take).
constexpr size_t kMissShare = 4;
constexpr size_t kSkipAfterMiss = 8;
constexpr size_t kMaxSkip = 128;
// A block with more than 1/kRegimeShare exceptions (but no miss) leaves the
// next block to guess afresh from its own first values.
constexpr size_t kRegimeShare = 16;

// limbs += a (modulo 2^2176).
void limbs_add(Limbs& limbs, const uint64_t* a) {
  uint64_t carry = 0;
  for (int i = 0; i < kLimbs; ++i) {
    uint64_t s = limbs[i] + a[i];
    const uint64_t c1 = s < a[i];
    s += carry;
    carry = c1 | (s < carry);
    limbs[i] = s;
  }
}

// limbs -= a (modulo 2^2176).
void limbs_sub(Limbs& limbs, const uint64_t* a) {
  uint64_t borrow = 0;
  for (int i = 0; i < kLimbs; ++i) {
    const uint64_t x = limbs[i];
    const uint64_t d = x - a[i];
    const uint64_t b1 = x < a[i];
    const uint64_t b2 = d < borrow;
    limbs[i] = d - borrow;
    borrow = b1 | b2;
  }
}

// A carry-save magnitude: word j of `sum` plus the number of carries out of
// word j - 1 (counted in carries[j]). Adding costs a fixed number of
// operations, with no carry ripple and no data-dependent branch. Everything
// is modulo 2^2176: carries out of the top word are dropped.
struct CarrySave {
  uint64_t sum[kLimbs] = {};
  uint64_t carries[kLimbs + 1] = {};  // carries[kLimbs] is dropped

  // The largest bit position add_at takes: v * 2^k then spans words j and
  // j + 1 <= kLimbs - 1.
  static constexpr uint32_t kMaxShift = 64 * (kLimbs - 1) - 1;

  // Adds v * 2^k units of 2^-1074.
  void add_at(uint32_t k, uint64_t v) {
    assert(k <= kMaxShift);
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

// The exact sum a batch is building: positive and negative contributions in
// two carry-save magnitudes (chosen by the sign bit, without a branch), and
// the sticky flags of the values seen.
class Register {
 public:
  // Adds the finite value q exactly (placed as ExactAcc.add places it).
  void add_finite(double q) {
    const uint64_t u = bits_of(q);
    if ((u & kAbsMask) == 0) return;
    const uint64_t E = (u >> 52) & kSpecialExponent;
    const uint64_t M = (u & kFractionMask) | (E != 0 ? kHiddenBit : 0);
    const uint32_t k = static_cast<uint32_t>(E - (E != 0));
    parts_[u >> 63].add_at(k, M);
  }

  // Adds x as ExactAcc.add does, except for the count.
  void add_value(double x) {
    const uint64_t u = bits_of(x);
    if ((u & kExpMask) == kExpMask) [[unlikely]] {
      set_flag(u);
      return;
    }
    add_finite(x);
  }

  // The flag of the non-finite value with bits u.
  void set_flag(uint64_t u) {
    if (u & kFractionMask)
      nan_ = true;
    else if (u >> 63)
      neg_inf_ = true;
    else
      pos_inf_ = true;
  }

  // Adds v * 2^k units, for a signed 128-bit v and k + 64 <= kMaxShift.
  void add_wide(uint32_t k, __int128 v) {
    if (v == 0) return;
    const bool negative = v < 0;
    const unsigned __int128 mag = negative ? 0 - static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    CarrySave& cs = parts_[negative];
    cs.add_at(k, static_cast<uint64_t>(mag));
    cs.add_at(k + 64, static_cast<uint64_t>(mag >> 64));
  }

  // Adds everything held to acc's limbs (modulo 2^2176) and ORs the flags.
  void finish_into(ExactAcc& acc) const {
    limbs_add(acc.limbs, parts_[0].sum);
    limbs_add(acc.limbs, parts_[0].carries);
    limbs_sub(acc.limbs, parts_[1].sum);
    limbs_sub(acc.limbs, parts_[1].carries);
    acc.nan |= nan_;
    acc.pos_inf |= pos_inf_;
    acc.neg_inf |= neg_inf_;
  }

 private:
  CarrySave parts_[2];  // magnitudes of the positive and of the negative contributions
  bool nan_ = false, pos_inf_ = false, neg_inf_ = false;
};

// ProductAcc.add_product(a, b), without the count, into reg and `lost`.
void add_pair(Register& reg, bool& lost, double a, double b) {
  const double p = a * b;
  const double e = std::fma(a, b, -p);
  if ((bits_of(p) & kAbsMask) == kExpMask) [[unlikely]] {
    reg.set_flag(bits_of(p));  // an infinite product alone; its error is not added
    return;
  }
  if (product_loses_exactness(a, b, p)) [[unlikely]]
    lost = true;
  reg.add_value(p);
  reg.add_value(e);
}

// ---- Exponent bins ------------------------------------------------------------
//
// Row E (0 .. 2047) is the word pair at index 2 E: the sums of the signed
// low pieces (each -2^31 .. 2^31 - 1) and of the signed high pieces (each at
// most 2^21 in magnitude). Together they hold T = lo + hi * 2^32 units of
// 2^k, k = max(E, 1) - 1, exactly as ExactAcc.add places a value of exponent
// E. Row 2047 (infinities and NaN) collects garbage that is never folded.
// The 32 KiB of rows stay in the first-level cache; a fold visits only the
// groups of 32 rows touched since the last one. Rows are folded at least
// every kRowCapacity values, which bounds the sums the fold forms (below).
class Bins {
 public:
  static constexpr size_t kRows = 2048;
  static constexpr size_t kRowCapacity = size_t{1} << 16;  // values between folds

  Bins() { std::memset(bins_, 0, sizeof bins_); }

  // Adds x[0 .. m); the flags of its non-finite values go to reg.
  void add(const double* x, size_t m, Register& reg, const SumKernels& k) {
    for (size_t start = 0; start < m; start += kClassifyBlock) {
      const size_t len = std::min(kClassifyBlock, m - start);
      if (since_fold_ + len > kRowCapacity) [[unlikely]]
        fold(reg);
      since_fold_ += len;
      if (k.classify_scatter(x + start, len, offset_, pieces_, &groups_, bins_)) [[unlikely]]
        non_finite_flags(len, reg);
    }
  }

  // Adds what the rows hold to reg and empties them.
  void fold(Register& reg);

 private:
  // The flags of the values just classified into row 2047, from their
  // pieces (the value is not read again): v = +-(fraction | 2^52).
  void non_finite_flags(size_t m, Register& reg) const {
    for (size_t i = 0; i < m; ++i) {
      if (offset_[i] != 16 * (kRows - 1)) continue;
      const int64_t w = static_cast<int64_t>(pieces_[i]);
      const uint64_t v = static_cast<uint64_t>(w >> 32) * (uint64_t{1} << 32) +
                         static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(w)));  // modulo 2^64
      const bool negative = static_cast<int64_t>(v) < 0;
      const uint64_t mag = negative ? 0 - v : v;
      reg.set_flag((negative ? kSignBit : 0) | kExpMask | (mag & kFractionMask));
    }
  }

  alignas(64) uint64_t bins_[2 * kRows];
  alignas(64) uint64_t offset_[kClassifyBlock];
  alignas(64) uint64_t pieces_[kClassifyBlock];
  size_t since_fold_ = 0;
  uint64_t groups_ = 0;  // bit g: rows 32 g to 32 g + 31 may be nonzero
};

// The rows of each half group of 16 are summed at the half group's lowest
// position, each row E shifted by j = k(E) - k(first) <= 15 (rows 0 and 1
// both weigh 2^0). A row's words hold the plain sums A (of the low pieces,
// each below 2^31 in magnitude) and B (of the high pieces, each at most
// 2^21), and the half group the sums a = sum A 2^j and b = sum B 2^j. Since
// at most kRowCapacity = 2^16 values went into the rows since the last
// fold, |a| <= 2^16 2^31 2^15 = 2^62 and |b| <= 2^52: plain 64-bit sums,
// a row per 16-byte vector, with shifts that are constants once the loops
// are unrolled. A half group holds T = a + b 2^32, below 2^85 in magnitude,
// and a group T0 + T1 2^16 (the upper half 16 binades above the lower; 15
// in group 0, whose lower half starts at 2^0 and the upper at 2^15), below
// 2^102: one addition to the register per group.
void Bins::fold(Register& reg) {
  typedef uint64_t Pair __attribute__((vector_size(16), aligned(16)));  // a row: A, B
  static_assert(kRowCapacity <= size_t{1} << 16);
  bins_[2 * (kRows - 1)] = bins_[2 * (kRows - 1) + 1] = 0;
  auto half = [](Pair s) {
    return static_cast<__int128>(static_cast<int64_t>(s[0])) +
           static_cast<__int128>(static_cast<int64_t>(s[1])) * (__int128{1} << 32);
  };
  for (uint64_t g = groups_; g != 0; g &= g - 1) {
    const uint32_t group = static_cast<uint32_t>(std::countr_zero(g));
    Pair* const rows = reinterpret_cast<Pair*>(bins_ + 64 * group);
    Pair lower = {0, 0}, upper = {0, 0};
    if (group == 0) {
      lower = rows[0];
#pragma GCC unroll 15
      for (uint32_t j = 1; j < 16; ++j) lower += rows[j] << (j - 1);
    } else {
#pragma GCC unroll 16
      for (uint32_t j = 0; j < 16; ++j) lower += rows[j] << j;
    }
#pragma GCC unroll 16
    for (uint32_t j = 0; j < 16; ++j) upper += rows[16 + j] << j;
    const uint32_t gap = group == 0 ? 15 : 16;
    reg.add_wide(group == 0 ? 0 : 32 * group - 1, half(lower) + half(upper) * (__int128{1} << gap));
    // Cleared with plain vector stores (a string store's start-up costs more
    // than these 512 bytes).
#pragma GCC unroll 32
    for (int i = 0; i < 32; ++i) rows[i] = Pair{};
  }
  groups_ = 0;
  since_fold_ = 0;
}

// ---- Product table ------------------------------------------------------------
//
// Row r of a way holds, as a signed 128-bit integer, the sum of the products
// sm * mb (sum_kernels.h: prepare_products) placed at bit position 8 r.
// Each product is below 2^113 in magnitude, so a row takes 2^14 of them
// before it could overflow. Consecutive pairs go to four ways in turn, so
// that additions to one row do not wait on each other; a fold adds the rows
// between the lowest and the highest touched one.
class ProductTable {
 public:
  static constexpr size_t kWays = 4;
  static constexpr size_t kWayCapacity = size_t{1} << 14;

  ProductTable() { std::memset(rows_, 0, sizeof rows_); }

  // Adds a[i]*b[i] for i < m; pairs outside the table's range go through
  // add_pair one by one.
  void add(const double* a, const double* b, size_t m, Register& reg, bool& lost, const SumKernels& k) {
    for (size_t start = 0; start < m; start += kTableBlock) {
      const size_t len = std::min(kTableBlock, m - start);
      const size_t per_way = (len + kWays - 1) / kWays;  // way 0 gets the most
      if (way_count_ + per_way > kWayCapacity) [[unlikely]]
        fold(reg);
      way_count_ += per_way;
      const size_t ne = k.prepare_products(a + start, b + start, len, sm_, mb_, row_, range_, exc_a_, exc_b_);
      accumulate(len);
      for (size_t i = 0; i < ne; ++i) add_pair(reg, lost, exc_a_[i], exc_b_[i]);
    }
  }

  void fold(Register& reg) {
    for (size_t w = 0; w < kWays; ++w) {
      for (uint32_t r = range_[0]; r <= range_[1] && r < kTableRows; ++r) {
        const __int128 v = rows_[w][r];
        if (v == 0) continue;
        rows_[w][r] = 0;
        reg.add_wide(8 * r, v);
      }
    }
    range_[0] = kNoRow;
    range_[1] = 0;
    way_count_ = 0;
  }

 private:
  void accumulate(size_t m) {
    auto add = [this](size_t way, size_t i) {
      char* const base = reinterpret_cast<char*>(rows_[way]);
      *reinterpret_cast<__int128*>(base + row_[i]) += static_cast<__int128>(sm_[i]) * static_cast<int64_t>(mb_[i]);
    };
    size_t i = 0;
    for (; i + kWays <= m; i += kWays) {
      add(0, i);
      add(1, i + 1);
      add(2, i + 2);
      add(3, i + 3);
    }
    for (size_t w = 0; i < m; ++i, ++w) add(w, i);
  }

  alignas(64) __int128 rows_[kWays][kTableRows];
  uint16_t range_[2] = {kNoRow, 0};  // lowest and highest touched row; empty when reversed
  size_t way_count_ = 0;             // products in way 0 since the last fold
  alignas(64) int64_t sm_[kTableBlock];
  alignas(64) uint64_t mb_[kTableBlock];
  alignas(64) uint64_t row_[kTableBlock];  // byte offset of each product's row
  alignas(64) double exc_a_[kTableBlock + kExceptionSlack];
  alignas(64) double exc_b_[kTableBlock + kExceptionSlack];
};

// ---- Per-thread scratch ---------------------------------------------------------

struct Scratch {
  Bins bins;
  ProductTable table;
  alignas(64) double exc_a[kNarrowBlock + kExceptionSlack];
  alignas(64) double exc_b[kNarrowBlock + kExceptionSlack];
  alignas(64) double copy[kNarrowBlock];
  // The exceptions of a block of cross sums (add_cross_products), which may
  // go on to the routes above.
  alignas(64) double cross_a[kNarrowBlock + kExceptionSlack];
  alignas(64) double cross_b[kNarrowBlock + kExceptionSlack];

  // This thread's scratch, empty between batches. Allocated on a thread's
  // first batch; throws std::bad_alloc when it cannot be had.
  static Scratch& for_this_thread() {
    thread_local std::unique_ptr<Scratch> instance;
    if (!instance) instance = std::make_unique<Scratch>();
    return *instance;
  }

  // Empties the bins and the table after a cancelled batch.
  void discard() {
    Register ignored;
    bins.fold(ignored);
    table.fold(ignored);
  }
};

// The range of the finite nonzero magnitudes an exception list holds, as
// magnitude bits (lo > hi: none).
struct Spread {
  uint64_t lo = ~uint64_t{0}, hi = 0;
  void widen(double v) {
    const uint64_t a = bits_of(v) & kAbsMask;
    if (a == 0 || a >= kExpMask) return;
    lo = std::min(lo, a);
    hi = std::max(hi, a);
  }
  // The spread of x[0 .. m) from one vector pass (column_range); a
  // non-finite value makes it wide.
  static Spread of(const double* x, size_t m, const SumKernels& k) {
    uint64_t lo, hi;
    k.column_range(x, m, &lo, &hi);
    Spread sp;
    if (hi >= kExpMask) {
      sp.lo = 0;
      sp.hi = kExpMask - 1;
    } else if (lo != 0) {
      sp.lo = lo;
      sp.hi = hi;
    }
    return sp;
  }
  // Whether the values would fit one window.
  bool narrow() const { return lo > hi || (hi >> 52) - (lo >> 52) <= kMaxNarrowSpan; }
};

// The guesses of the narrow route and the skip count after a miss.
struct Route {
  uint64_t guess[2] = {0, 0};  // 0: the kernel guesses from its first values
  size_t skip = 0;             // blocks to go the wide way from here
  size_t next_skip = kSkipAfterMiss;

  // After a narrow block of m values with ne exceptions, whose in-window
  // magnitudes reached max_in. spread(out) gives the exceptions' spread per
  // stream; it is asked for only after a miss. A miss whose exceptions would
  // fit a window (values above a wrong guess) re-guesses from all of the
  // block's values and tries again if that changes the guess; any other
  // miss starts a stretch of the wide route.
  template <class SpreadOf>
  void after(size_t m, size_t ne, const uint64_t* max_in, int streams, SpreadOf spread) {
    if (ne * kMissShare > m) {
      Spread out[2];
      spread(out);
      bool narrow = true, changed = false;
      uint64_t g[2] = {0, 0};
      for (int s = 0; s < streams; ++s) {
        narrow &= out[s].narrow();
        g[s] = guess_from(std::max(max_in[s], out[s].hi));
        changed |= g[s] != guess[s];
      }
      if (narrow && changed) {
        guess[0] = g[0];
        guess[1] = g[1];
        return;
      }
      miss();
      return;
    }
    next_skip = kSkipAfterMiss;
    if (ne * kRegimeShare > m) {
      guess[0] = guess[1] = 0;
    } else {
      for (int s = 0; s < streams; ++s)
        if (max_in[s] != 0) guess[s] = guess_from(max_in[s]);
    }
  }

  // Starts a stretch of the wide route, longer after each miss in a row.
  void miss() {
    skip = next_skip;
    next_skip = std::min(2 * next_skip, kMaxSkip);
    guess[0] = guess[1] = 0;
  }

  // The length of the wide stretch that starts here, and the end of the skip.
  // A stretch stops after kPollValues values (and goes on in the next), so
  // that the stop is polled once per kPollValues values on every route.
  size_t take_skip(size_t avail) {
    const size_t blocks = std::min(skip, kPollValues / kNarrowBlock);
    const size_t len = std::min(avail, blocks * kNarrowBlock);
    skip -= blocks;
    return len;
  }
};

// ---- Spread route ---------------------------------------------------------------
//
// Blocks whose values span more than one window but fewer binades than
// kMaxLevels levels take go through the spread kernels (sum_kernels.h), one
// read per block. A block that fails its kernel's test (a value outside the
// levels' window, or a special one) goes to the bins or the product table,
// whose read alone counts. Each block's range, from its one read, sets the
// next block's top and levels; a block that would fit one window with
// kLevelMargin binades to spare goes back to the narrow route (which takes
// it from a block whose values one window does not hold, with fewer), and
// one that no levels serve starts a stretch of the wide route as after a
// miss.

// Binades that a block's range must leave to spare in one window, below
// its smallest value, for the next block to go back to the narrow route.
constexpr uint64_t kLevelMargin = 4;

// The levels that serve magnitudes from lo_bits (the smallest nonzero) to
// the top G of a guess, with `spare` binades more below, or 0 when none do
// (lo_bits below the floor of the stream's window, or too many binades).
// Magnitudes at 2^63 or above (none nonzero) count as G.
int levels_for(uint64_t G, uint64_t lo_bits, uint64_t spare, uint64_t floor) {
  const uint64_t lo = lo_bits >= kSignBit ? G : std::min<uint64_t>(lo_bits >> 52, G);
  if (lo < floor) return 0;
  const uint64_t span = G - lo + spare;
  for (int L = 1; L <= kMaxLevels; ++L)
    if (levels_span(L) >= span) return levels_fit(G, L) ? L : 0;
  return 0;
}

// The state of a stream on the spread route. Its levels leave a binade
// above the largest value of the block before and one below its smallest,
// and after a block of the batch failed its test, slack binades more.
struct Levelled {
  uint64_t top = 0;    // the guess of its top exponent
  int levels = 0;      // 0: not on the spread route
  uint64_t slack = 0;  // 0, or 3 once a block failed
  bool narrow = false;  // the last range fits one window with kLevelMargin binades to spare

  // From a block's range (hi: the largest magnitude, lo: the smallest
  // nonzero) of values (product 0) or products (1, which take a binade
  // less): the levels for the next block; false when no levels serve.
  bool set(uint64_t hi, uint64_t lo, uint64_t product) {
    if (hi >= kExpMask) return false;
    const uint64_t floor = product != 0 ? kExactProductMinE : 1;
    top = hi == 0 ? kDefaultGuessE : std::min(hi >> 52, kMaxNarrowE - 1 - slack) + 1 + slack;
    levels = levels_for(top, lo, product + 1 + slack, floor);
    narrow = levels_for(guess_from(hi), lo, product + kLevelMargin, floor) == 1;
    return levels > 0;
  }
  // After a block that failed its test.
  void failed() { slack = 3; }
};

// The spread route of a stream of values and of their squares, from the
// values' range: false when no levels serve them.
struct SquareLevels {
  Levelled x, p;

  bool set(uint64_t hi, uint64_t lo) {
    if (hi >= kExpMask || !x.set(hi, lo, 0) || x.levels > kMaxSquareLevelsX) return false;
    const double upper = double_of(hi + (uint64_t{1} << 32));  // above every magnitude of the values
    const uint64_t lo_p = lo >= kSignBit ? lo : bits_of(double_of(lo) * double_of(lo));
    return p.set(bits_of(upper * upper) & kAbsMask, lo_p, 1);
  }
  bool narrow() const { return x.narrow && p.narrow; }
  void failed() { x.failed(), p.failed(); }
};

// The spread route of the products of pairs from their range.
bool set_product_levels(Levelled& lv, uint64_t hi, uint64_t lo) { return lv.set(hi, lo, 1); }

// One block on the spread route: read(), the spread kernel by the levels of
// lv, which leaves the block's range in range. When its test fails, the
// failed read's range sets levels that serve the block (set(), unless it
// holds a special value, or a writer changed it since) and read() runs once
// more; when that fails too, fallback() adds the block by the bins or the
// product table. The read that is not thrown away is the one that counts.
// True when the levels' sums hold.
template <class Levels, class Set, class Read, class Fallback>
bool spread_block(Levels& lv, const uint64_t* range, Set set, Read read, Fallback fallback) {
  if (read()) return true;
  lv.failed();
  if (set(range[0], range[1]) && read()) return true;
  fallback();
  return false;
}

}  // namespace

BatchOutcome add_values(ExactAcc& part, std::span<const double> xs, StopCheck& stop) {
  const size_t n = xs.size();
  if (n < kMinNarrow) {
    for (const double x : xs) part.add(x);
    return BatchOutcome::kDone;
  }
  Scratch& s = Scratch::for_this_thread();
  const SumKernels& k = sum_kernels();
  const double* x = xs.data();
  Register reg;
  Route route;
  Levelled spread;
  for (size_t start = 0; start < n;) {
    size_t len;
    if (spread.levels > 0) {
      len = std::min(kNarrowBlock, n - start);
      double sums[kMaxLevels + 1];
      uint64_t range[2];
      const bool done = spread_block(
          spread, range, [&](uint64_t hi, uint64_t lo) { return spread.set(hi, lo, 0); },
          [&] { return k.spread_values(x + start, len, spread.top, spread.levels, sums, range); },
          [&] { s.bins.add(x + start, len, reg, k); });
      if (done)
        for (int l = 0; l <= spread.levels; ++l) reg.add_finite(sums[l]);
      if (!spread.set(range[0], range[1], 0)) {
        spread.levels = 0;
        route.miss();
      } else if (spread.narrow) {
        spread.levels = 0;
        route.guess[0] = 0;
      }
    } else if (route.skip > 0) {
      len = route.take_skip(n - start);
      s.bins.add(x + start, len, reg, k);
    } else {
      len = std::min(kNarrowBlock, n - start);
      NarrowSums ns;
      const size_t ne = k.narrow_values(x + start, len, route.guess[0], &ns, s.exc_a);
      if (ne == kDeclined) {
        // Values with no window in common: the block's one read is the bins'.
        s.bins.add(x + start, len, reg, k);
        route.miss();
      } else {
        reg.add_finite(ns.q[0]);
        reg.add_finite(ns.r[0]);
        if (ne > (n > kNarrowBlock ? kFewExceptions : kBinsInOneBlock)) {
          s.bins.add(s.exc_a, ne, reg, k);
        } else {
          for (size_t i = 0; i < ne; ++i) reg.add_value(s.exc_a[i]);
        }
        // A block with exceptions whose values some levels serve goes on by
        // the spread route; its in-window values lay at most kMaxNarrowSpan
        // binades below the largest of them.
        const Spread out = ne > 0 ? Spread::of(s.exc_a, ne, k) : Spread{};
        const uint64_t in_lo = ns.max_bits[0] >> 52 > kMaxNarrowSpan ? ns.max_bits[0] - (kMaxNarrowSpan << 52) : 0;
        if (ne == 0 || !spread.set(std::max(ns.max_bits[0], out.hi),
                                   ns.max_bits[0] != 0 ? std::min(out.lo, in_lo) : out.lo, 0) ||
            spread.levels == 1) {
          spread.levels = 0;
          route.after(len, ne, ns.max_bits, 1, [&](Spread* o) { o[0] = out; });
        }
      }
    }
    start += len;
    if (stop.after(len)) [[unlikely]] {
      s.discard();
      return BatchOutcome::kCancelled;
    }
  }
  s.bins.fold(reg);
  reg.finish_into(part);
  part.count = sat_add(part.count, n);
  return BatchOutcome::kDone;
}

BatchOutcome add_products(ProductAcc& part, std::span<const double> xs, std::span<const double> ys,
                          StopCheck& stop) {
  ensure(xs.size() == ys.size(), "engine::add_products: arrays of unequal length");
  const size_t n = xs.size();
  if (n < kMinNarrow) {
    for (size_t i = 0; i < n; ++i) part.add_product(xs[i], ys[i]);
    return BatchOutcome::kDone;
  }
  Scratch& s = Scratch::for_this_thread();
  const SumKernels& k = sum_kernels();
  const double* a = xs.data();
  const double* b = ys.data();
  Register reg;
  bool lost = false;
  Route route;
  Levelled spread;
  for (size_t start = 0; start < n;) {
    size_t len;
    if (spread.levels > 0) {
      len = std::min(kNarrowBlock, n - start);
      double sums[2 * (kMaxLevels + 1)];
      uint64_t range[2];
      const bool done = spread_block(
          spread, range, [&](uint64_t hi, uint64_t lo) { return set_product_levels(spread, hi, lo); },
          [&] { return k.spread_products(a + start, b + start, len, spread.top, spread.levels, sums, range); },
          [&] { s.table.add(a + start, b + start, len, reg, lost, k); });
      if (done)
        for (int l = 0; l <= 2 * spread.levels + 1; ++l) reg.add_finite(sums[l]);
      if (!set_product_levels(spread, range[0], range[1])) {
        spread.levels = 0;
        route.miss();
      } else if (spread.narrow) {
        spread.levels = 0;
        route.guess[0] = 0;
      }
    } else if (route.skip > 0) {
      len = route.take_skip(n - start);
      s.table.add(a + start, b + start, len, reg, lost, k);
    } else {
      len = std::min(kNarrowBlock, n - start);
      NarrowSums ns;
      const size_t ne = k.narrow_products(a + start, b + start, len, route.guess[0], &ns, s.exc_a, s.exc_b);
      if (ne == kDeclined) {
        s.table.add(a + start, b + start, len, reg, lost, k);  // as for values: the table's read counts
        route.miss();
      } else {
        for (int i = 0; i < 2; ++i) {
          reg.add_finite(ns.q[i]);
          reg.add_finite(ns.r[i]);
        }
        if (ne > kFewExceptions) {
          s.table.add(s.exc_a, s.exc_b, ne, reg, lost, k);
        } else {
          for (size_t i = 0; i < ne; ++i) add_pair(reg, lost, s.exc_a[i], s.exc_b[i]);
        }
        Spread out;
        for (size_t i = 0; i < ne; ++i) out.widen(s.exc_a[i] * s.exc_b[i]);
        const uint64_t in_lo = ns.max_bits[0] >> 52 > kProductSpan ? ns.max_bits[0] - (kProductSpan << 52) : 0;
        if (ne == 0 || !set_product_levels(spread, std::max(ns.max_bits[0], out.hi),
                                           ns.max_bits[0] != 0 ? std::min(out.lo, in_lo) : out.lo) ||
            spread.levels == 1) {
          spread.levels = 0;
          route.after(len, ne, ns.max_bits, 1, [&](Spread* o) { o[0] = out; });
        }
      }
    }
    start += len;
    if (stop.after(len)) [[unlikely]] {
      s.discard();
      return BatchOutcome::kCancelled;
    }
  }
  s.table.fold(reg);
  reg.finish_into(part.acc);
  part.acc.count = sat_add(part.acc.count, sat_add(n, n));
  part.exactness_lost |= lost;
  return BatchOutcome::kDone;
}

BatchOutcome add_squares(ExactAcc& sum_x, ProductAcc& sum_xx, std::span<const double> xs, StopCheck& stop) {
  const size_t n = xs.size();
  if (n < kMinNarrow) {
    for (const double x : xs) {
      sum_x.add(x);
      sum_xx.add_product(x, x);
    }
    return BatchOutcome::kDone;
  }
  Scratch& s = Scratch::for_this_thread();
  const SumKernels& k = sum_kernels();
  const double* x = xs.data();
  Register rx, rxx;
  bool lost = false;
  Route route;
  SquareLevels spread;
  // Both sums need every value: the wide way copies a block at a time (the
  // one read of its values) and sums it from the copy.
  auto wide = [&](const double* from, size_t len) {
    for (size_t off = 0; off < len; off += kNarrowBlock) {
      const size_t m = std::min(kNarrowBlock, len - off);
      std::memcpy(s.copy, from + off, m * sizeof(double));
      s.bins.add(s.copy, m, rx, k);
      s.table.add(s.copy, s.copy, m, rxx, lost, k);
    }
  };
  for (size_t start = 0; start < n;) {
    size_t len;
    if (spread.x.levels > 0) {
      len = std::min(kNarrowBlock, n - start);
      double sums[3 * (kMaxLevels + 1)];
      uint64_t range[2];
      const bool done = spread_block(
          spread, range, [&](uint64_t hi, uint64_t lo) { return spread.set(hi, lo); },
          [&] {
            return k.spread_squares(x + start, len, spread.x.top, spread.x.levels, spread.p.top, spread.p.levels, sums,
                                    range);
          },
          [&] { wide(x + start, len); });
      if (done) {
        const int lx = spread.x.levels, lp = spread.p.levels;
        for (int l = 0; l <= lx; ++l) rx.add_finite(sums[l]);
        for (int l = lx + 1; l <= lx + 2 * lp + 2; ++l) rxx.add_finite(sums[l]);
      }
      if (!spread.set(range[0], range[1])) {
        spread.x.levels = 0;
        route.miss();
      } else if (spread.narrow()) {
        spread.x.levels = 0;
        route.guess[0] = route.guess[1] = 0;
      }
    } else if (route.skip > 0) {
      len = route.take_skip(n - start);
      wide(x + start, len);
    } else {
      len = std::min(kNarrowBlock, n - start);
      NarrowSums ns;
      const size_t ne = k.narrow_squares(x + start, len, route.guess[0], route.guess[1], &ns, s.exc_a);
      if (ne == kDeclined) {
        wide(x + start, len);  // as for values: the copy's read counts
        route.miss();
      } else {
        rx.add_finite(ns.q[0]);
        rx.add_finite(ns.r[0]);
        for (int i = 1; i < 3; ++i) {
          rxx.add_finite(ns.q[i]);
          rxx.add_finite(ns.r[i]);
        }
        if (ne > kFewExceptions) {
          s.bins.add(s.exc_a, ne, rx, k);
          s.table.add(s.exc_a, s.exc_a, ne, rxx, lost, k);
        } else {
          for (size_t i = 0; i < ne; ++i) {
            rx.add_value(s.exc_a[i]);
            add_pair(rxx, lost, s.exc_a[i], s.exc_a[i]);
          }
        }
        // Many exceptions (a few small values cost little here) move on to
        // the spread route when its levels serve the values' range: the
        // exceptions', and the in-window values' kMaxNarrowSpan binades below
        // their largest at most.
        const Spread out = ne > kFewExceptions ? Spread::of(s.exc_a, ne, k) : Spread{};
        const uint64_t in_lo = ns.max_bits[0] >> 52 > kMaxNarrowSpan ? ns.max_bits[0] - (kMaxNarrowSpan << 52) : 0;
        if (ne <= kFewExceptions || !spread.set(std::max(ns.max_bits[0], out.hi),
                                   ns.max_bits[0] != 0 ? std::min(out.lo, in_lo) : out.lo) ||
            (spread.x.levels == 1 && spread.p.levels == 1)) {
          spread.x.levels = 0;
          route.after(len, ne, ns.max_bits, 2, [&](Spread* o) {
            for (size_t i = 0; i < ne; ++i) {
              o[0].widen(s.exc_a[i]);
              o[1].widen(s.exc_a[i] * s.exc_a[i]);
            }
          });
        }
      }
    }
    start += len;
    if (stop.after(len)) [[unlikely]] {
      s.discard();
      return BatchOutcome::kCancelled;
    }
  }
  s.bins.fold(rx);
  s.table.fold(rxx);
  rx.finish_into(sum_x);
  rxx.finish_into(sum_xx.acc);
  sum_x.count = sat_add(sum_x.count, n);
  sum_xx.acc.count = sat_add(sum_xx.acc.count, sat_add(n, n));
  sum_xx.exactness_lost |= lost;
  return BatchOutcome::kDone;
}

namespace {

// The splitters of a window holding every product of two columns of a block
// whose magnitudes lie in [lo_a, hi_a] and [lo_b, hi_b] (lo: the smallest
// nonzero, 0 for a column of zeros), or false when their products need
// testing: a subnormal or non-finite value, or products out of one window.
// top: the largest product's exponent, when there is one.
bool cross_window(uint64_t lo_a, uint64_t hi_a, uint64_t lo_b, uint64_t hi_b, double& sp, double& se,
                  uint64_t& top) {
  top = kExactProductMinE;  // every product zero: any window holds them
  if (hi_a >= kExpMask || hi_b >= kExpMask) return false;
  if (lo_a != 0 && lo_b != 0) {
    // Rounding is monotonic: every nonzero |a*b| lies between these.
    const uint64_t pmin = bits_of(double_of(lo_a) * double_of(lo_b)) >> 52;
    const uint64_t pmax = bits_of(double_of(hi_a) * double_of(hi_b)) >> 52;
    top = pmax;
    if (lo_a < kHiddenBit || lo_b < kHiddenBit) return false;
    if (pmin < kExactProductMinE || pmax > kMaxNarrowE || pmax - pmin > kProductSpan) return false;
  }
  sp = window_below(top, kExactProductMinE, kProductSpan).splitter;
  se = window_below(top - kErrorBelowProduct, 1).splitter;
  return true;
}

// Counts m values added to acc since it counted `count`, whatever the
// routes counted meanwhile.
void recount(ExactAcc& acc, uint64_t count, size_t m) { acc.count = sat_add(count, m); }

// sum += x[0 .. m), x of magnitudes [lo, hi] (lo 0: none nonzero, or not
// known): the spread route when its levels serve the range and more than
// one window is needed; otherwise, or when that pass fails, one narrow pass
// whose window starts at the largest, then its exceptions (none when the
// column fits a window) one by one or, when many, by the engine's route.
BatchOutcome add_column(ExactAcc& sum, const double* x, size_t m, uint64_t lo, uint64_t hi, Scratch& s,
                        const SumKernels& k, StopCheck& stop) {
  const uint64_t count = sum.count;
  // Values spanning more than one window: the spread route first, from the
  // column's range (its read alone counts when it serves).
  Levelled lv;
  if (lo != 0 && lv.set(hi, lo, 0) && lv.levels > 1) {
    double sums[kMaxLevels + 1];
    uint64_t range[2];
    if (k.spread_values(x, m, lv.top, lv.levels, sums, range)) {
      for (int l = 0; l <= lv.levels; ++l) sum.add(sums[l]);
      recount(sum, count, m);
      return BatchOutcome::kDone;
    }
  }
  const uint64_t top = hi >= kExpMask ? kMaxNarrowE : std::max<uint64_t>(hi >> 52, 1);
  NarrowSums ns;
  const size_t ne = k.narrow_values(x, m, top, &ns, s.cross_a);
  sum.add(ns.q[0]);
  sum.add(ns.r[0]);
  if (ne > kFewExceptions) {
    if (add_values(sum, std::span<const double>(s.cross_a, ne), stop) == BatchOutcome::kCancelled)
      return BatchOutcome::kCancelled;
  } else {
    for (size_t i = 0; i < ne; ++i) sum.add(s.cross_a[i]);
  }
  recount(sum, count, m);
  return BatchOutcome::kDone;
}

// part += a[i]*b[i], i < m, for columns whose products do not fit one
// window: a narrow pass from the largest product down, then its exceptions
// (the products of the few values far below the others, in most data) one
// by one or by the engine's route. Columns too wide for a narrow pass to
// pay go straight to the route.
BatchOutcome add_pair_tested(ProductAcc& part, const double* a, const double* b, size_t m, uint64_t top, bool wide,
                             Scratch& s, const SumKernels& k, StopCheck& stop) {
  if (wide) return add_products(part, std::span(a, m), std::span(b, m), stop);
  const uint64_t count = part.acc.count;
  NarrowSums ns;
  const size_t ne = k.narrow_products(a, b, m, std::max<uint64_t>(top, 1), &ns, s.cross_a, s.cross_b);  // never declines
  for (int i = 0; i < 2; ++i) {
    part.acc.add(ns.q[i]);
    part.acc.add(ns.r[i]);
  }
  if (ne > kFewExceptions) {
    if (add_products(part, std::span<const double>(s.cross_a, ne), std::span<const double>(s.cross_b, ne), stop) ==
        BatchOutcome::kCancelled)
      return BatchOutcome::kCancelled;
  } else {
    for (size_t i = 0; i < ne; ++i) part.add_product(s.cross_a[i], s.cross_b[i]);
  }
  recount(part.acc, count, sat_add(m, m));
  return BatchOutcome::kDone;
}

// Columns whose exponents spread this far are not worth a narrow pass.
constexpr uint64_t kWideColumns = 2 * kMaxNarrowSpan;
// A column of a block of cross sums keeps its values within kColumnSpan
// binades below its largest, so that the products of two columns fit one
// window (2 kColumnSpan + 1 <= kProductSpan binades); up to kMaxOutliers
// values below that (in most data, the few values nearest zero) are taken
// out of a copy of the column and their products added one by one.
constexpr uint64_t kColumnSpan = (kProductSpan - 1) / 2;
constexpr size_t kMaxOutliers = 32;
constexpr size_t kOutlierRun = 64;  // values per step of the search for them

// One column of a sub-block of cross sums.
struct CrossColumn {
  const double* x;      // the values
  const double* clean;  // the values the cross sums read: x, or a copy without its outliers
  uint64_t lo, hi;      // bounds of the nonzero magnitudes of `clean` (lo 0: none)
  bool wide;            // no window serves it: its pairs take the tested route
  uint32_t n_out;
  uint16_t out[kMaxOutliers];  // the rows taken out of the copy
};

// Sets up column c of a sub-block of m rows starting at x; copy: room for m
// values.
void prepare_column(CrossColumn& col, const double* x, size_t m, double* copy, const SumKernels& k) {
  col.x = col.clean = x;
  col.n_out = 0;
  k.column_range(x, m, &col.lo, &col.hi);
  col.wide = col.hi >= kExpMask;
  if (col.wide || col.lo == 0) return;
  const uint64_t e = col.hi >> 52;
  const uint64_t floor = (e > kColumnSpan ? e - kColumnSpan : 1) << 52;  // no subnormal
  if (col.lo >= floor) return;
  // Runs of kOutlierRun values whose range stays above the floor are passed
  // over after one vector pass.
  for (size_t start = 0; start < m; start += kOutlierRun) {
    const size_t end = std::min(m, start + kOutlierRun);
    uint64_t run_lo, run_hi;
    k.column_range(x + start, end - start, &run_lo, &run_hi);
    if (run_lo == 0 || run_lo >= floor) continue;
    for (size_t i = start; i < end; ++i) {
      const uint64_t a = bits_of(x[i]) & kAbsMask;
      if (a == 0 || a >= floor) continue;
      if (col.n_out == kMaxOutliers) {
        col.wide = true;
        return;
      }
      col.out[col.n_out++] = static_cast<uint16_t>(i);
    }
  }
  std::memcpy(copy, x, m * sizeof(double));
  for (uint32_t i = 0; i < col.n_out; ++i) copy[col.out[i]] = 0.0;
  col.clean = copy;
  col.lo = floor;
}

// The products of a pair that its cross sum read as zero: the rows taken
// out of either column (once each).
void add_outliers(ProductAcc& part, const CrossColumn& a, const CrossColumn& b) {
  for (uint32_t i = 0; i < a.n_out; ++i) part.add_product(a.x[a.out[i]], b.x[a.out[i]]);
  if (&a == &b) return;
  for (uint32_t i = 0; i < b.n_out; ++i) {
    const uint16_t r = b.out[i];
    if (bits_of(a.clean[r]) != bits_of(a.x[r])) continue;  // taken out of a too: added above
    part.add_product(a.x[r], b.x[r]);
  }
}

// Room for one copy of each column of a sub-block, allocated on a thread's
// first use (std::bad_alloc before anything changes).
double* column_copies(size_t columns) {
  thread_local std::unique_ptr<double[]> copies;
  thread_local size_t have = 0;
  if (have < columns) {
    copies.reset(new double[columns * kNarrowBlock]);
    have = columns;
  }
  return copies.get();
}

}  // namespace

BatchOutcome add_cross_products(std::span<const double* const> cols, size_t n, std::span<ExactAcc* const> sums,
                                std::span<const ColumnPair> pairs, StopCheck& stop) {
  ensure(cols.size() <= kMaxCrossColumns && (sums.empty() || sums.size() == cols.size()),
         "engine::add_cross_products: columns and sums do not match");
  if (n < kMinNarrow) {
    for (size_t c = 0; c < sums.size(); ++c)
      if (sums[c] != nullptr)
        for (size_t i = 0; i < n; ++i) sums[c]->add(cols[c][i]);
    for (const ColumnPair& pr : pairs)
      for (size_t i = 0; i < n; ++i) pr.part->add_product(cols[pr.a][i], cols[pr.b][i]);
    return BatchOutcome::kDone;
  }
  Scratch& s = Scratch::for_this_thread();
  double* const copies = column_copies(cols.size());
  const SumKernels& k = sum_kernels();
  CrossColumn col[kMaxCrossColumns];
  const double* b[kMaxCrossColumns];
  double sp[kMaxCrossColumns], se[kMaxCrossColumns], out[4 * kMaxCrossColumns];
  // Sub-blocks of equal length, each at most kNarrowBlock rows.
  const size_t blocks = (n + kNarrowBlock - 1) / kNarrowBlock;
  const size_t block = (n + blocks - 1) / blocks;
  for (size_t start = 0; start < n; start += block) {
    const size_t m = std::min(block, n - start);
    for (size_t c = 0; c < cols.size(); ++c) prepare_column(col[c], cols[c] + start, m, copies + c * kNarrowBlock, k);
    bool summed[kMaxCrossColumns] = {};
    for (size_t j = 0; j < pairs.size();) {
      // The run of pairs from j on that share column a and fit one window each.
      const CrossColumn& ca = col[pairs[j].a];
      size_t run = 0;
      uint64_t top = 0;
      while (j + run < pairs.size() && &col[pairs[j + run].a] == &ca) {
        const CrossColumn& cb = col[pairs[j + run].b];
        if (ca.wide || cb.wide || !cross_window(ca.lo, ca.hi, cb.lo, cb.hi, sp[run], se[run], top)) break;
        b[run] = cb.clean;
        ++run;
      }
      if (run == 0) {
        const CrossColumn& cb = col[pairs[j].b];
        // Products spanning more than one window: the spread route first,
        // from the columns' ranges (its read alone counts when it serves).
        Levelled lv;
        // (lo and hi bound a column's own values unless a copy took its
        // outliers out.)
        if (ca.clean == ca.x && cb.clean == cb.x && ca.lo != 0 && cb.lo != 0 &&
            lv.set(bits_of(double_of(ca.hi) * double_of(cb.hi)), bits_of(double_of(ca.lo) * double_of(cb.lo)), 1) &&
            lv.levels > 1) {
          double sums[2 * (kMaxLevels + 1)];
          uint64_t range[2];
          if (k.spread_products(ca.x, cb.x, m, lv.top, lv.levels, sums, range)) {
            ProductAcc& part = *pairs[j].part;
            const uint64_t count = part.acc.count;
            for (int l = 0; l <= 2 * lv.levels + 1; ++l) part.acc.add(sums[l]);
            recount(part.acc, count, sat_add(m, m));
            ++j;
            continue;
          }
        }
        // The tested route, on the columns as they are.
        const auto spread = [](const CrossColumn& c) { return (c.hi >> 52) - std::min(c.lo >> 52, c.hi >> 52); };
        cross_window(ca.lo, ca.hi, cb.lo, cb.hi, sp[0], se[0], top);
        const bool wide = ca.wide || cb.wide || spread(ca) + spread(cb) > kWideColumns || ca.lo < kHiddenBit ||
                          cb.lo < kHiddenBit;
        if (add_pair_tested(*pairs[j].part, ca.x, cb.x, m, top, wide, s, k, stop) == BatchOutcome::kCancelled)
          return BatchOutcome::kCancelled;
        ++j;
        continue;
      }
      // Column a's sum rides along with its first run (its window holds
      // the column's values: they span kColumnSpan binades at most).
      const size_t a = pairs[j].a;
      ExactAcc* const sum = a < sums.size() && !summed[a] && (ca.hi >> 52) <= kMaxNarrowE ? sums[a] : nullptr;
      const double sx = sum != nullptr ? window_below(std::max<uint64_t>(ca.hi >> 52, 1), 1).splitter : 0.0;
      double sum_out[2];
      k.cross_sums(ca.clean, b, run, m, sp, se, sx, out, sum_out);
      if (sum != nullptr) {
        summed[a] = true;
        const uint64_t count = sum->count;
        sum->add(sum_out[0]);
        sum->add(sum_out[1]);
        for (uint32_t i = 0; i < ca.n_out; ++i) sum->add(ca.x[ca.out[i]]);
        recount(*sum, count, m);
      }
      for (size_t r = 0; r < run; ++r) {
        ProductAcc& part = *pairs[j + r].part;
        const uint64_t count = part.acc.count;
        for (int i = 0; i < 4; ++i) part.acc.add(out[4 * r + i]);
        add_outliers(part, ca, col[pairs[j + r].b]);
        recount(part.acc, count, sat_add(m, m));
      }
      j += run;
    }
    // The sums that no run of pairs took.
    for (size_t c = 0; c < sums.size(); ++c)
      if (sums[c] != nullptr && !summed[c] &&
          add_column(*sums[c], col[c].x, m, col[c].clean == col[c].x ? col[c].lo : 0, col[c].hi, s, k, stop) == BatchOutcome::kCancelled)
        return BatchOutcome::kCancelled;
    if (stop.after(m * (pairs.size() + sums.size()))) [[unlikely]]
      return BatchOutcome::kCancelled;
  }
  return BatchOutcome::kDone;
}

const char* kernel_name() { return sum_kernels().name; }

}  // namespace tallix::engine
