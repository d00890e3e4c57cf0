// The summation engine (sum_engine.h): the register, the exponent bins, the
// product table, and the routes that feed them.
#include "sum_engine.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <memory>

#include "invariant.h"
#include "sum_kernels.h"

namespace tallix::engine {

namespace {

// Below this many values (or pairs) a batch goes value by value: setting up
// the register costs more than it saves.
constexpr size_t kMinNarrow = 64;
// Exceptions of a narrow block up to this many go in one by one; more go
// through the bins (values) or the product table (pairs), except in a batch
// of at most one block, where a fold of the bins would cost more than it
// saves.
constexpr size_t kFewExceptions = 32;
// A narrow block more than 1/kMissShare of whose values were exceptions is a
// miss: the next blocks go the wide way, kSkipAfterMiss of them after a
// first miss, twice as many after each further miss in a row, up to
// kMaxSkip (wide data then costs one narrow attempt per kMaxSkip blocks).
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
// Row E (0 .. 2047) is the word pair at index 2 E: the sum of the low pieces
// (each 0 .. 2^32 - 1) and the wrapping sum of the signed high pieces (each
// below 2^21 in magnitude). Together they hold T = lo + hi * 2^32 units of
// 2^k, k = max(E, 1) - 1, exactly as ExactAcc.add places a value of exponent
// E. Row 2047 (infinities and NaN) collects garbage that is never folded.
// The 32 KiB of rows stay in the first-level cache; a fold visits only the
// groups of 32 rows touched since the last one. Rows are folded at least
// every kRowCapacity values, which bounds the sums the fold forms (below).
class Bins {
 public:
  static constexpr size_t kRows = 2048;
  static constexpr size_t kRowCapacity = size_t{1} << 26;  // values between folds

  Bins() { std::memset(bins_, 0, sizeof bins_); }

  // Adds x[0 .. m); the flags of its non-finite values go to reg.
  void add(const double* x, size_t m, Register& reg, const SumKernels& k) {
    for (size_t start = 0; start < m; start += kClassifyBlock) {
      const size_t len = std::min(kClassifyBlock, m - start);
      if (since_fold_ + len > kRowCapacity) [[unlikely]]
        fold(reg);
      since_fold_ += len;
      if (k.classify(x + start, len, offset_, pieces_, &groups_)) [[unlikely]]
        non_finite_flags(len, reg);
      scatter(len);
    }
  }

  // Adds what the rows hold to reg and empties them.
  void fold(Register& reg);

 private:
  // Each value's two pieces go into its row with one 128-bit addition.
  void scatter(size_t m) {
    typedef uint64_t Pair __attribute__((vector_size(16), aligned(16)));
    char* const rows = reinterpret_cast<char*>(bins_);
    const Pair* pieces = reinterpret_cast<const Pair*>(pieces_);
#pragma GCC unroll 8
    for (size_t i = 0; i < m; ++i) *reinterpret_cast<Pair*>(rows + offset_[i]) += pieces[i];
  }

  // The flags of the values just classified into row 2047, from their
  // pieces (the value is not read again): v = +-(fraction | 2^52).
  void non_finite_flags(size_t m, Register& reg) const {
    for (size_t i = 0; i < m; ++i) {
      if (offset_[i] != 16 * (kRows - 1)) continue;
      const uint64_t v = (pieces_[2 * i + 1] << 32) | pieces_[2 * i];
      const bool negative = static_cast<int64_t>(v) < 0;
      const uint64_t mag = negative ? 0 - v : v;
      reg.set_flag((negative ? kSignBit : 0) | kExpMask | (mag & kFractionMask));
    }
  }

  alignas(64) uint64_t bins_[2 * kRows];
  alignas(64) uint16_t offset_[kClassifyBlock];
  alignas(64) uint64_t pieces_[2 * kClassifyBlock];
  size_t since_fold_ = 0;
  uint64_t groups_ = 0;  // bit g: rows 32 g to 32 g + 31 may be nonzero
};

// The rows of each half group of 16 are summed at the half group's lowest
// position, each row E shifted by j = k(E) - k(first) <= 15 (rows 0 and 1
// both weigh 2^0). With lo = lh 2^32 + ll, a row holds ll + (lh + hi) 2^32,
// and the half group the two sums A = sum ll 2^j < 2^48 and B = sum (lh +
// hi) 2^j, where |hi| < 2^21 per value and lh < 1 per value, so |B| <
// 2^15 2^22 kRowCapacity = 2^63: plain 64-bit sums, with shifts that are
// constants once the loops are unrolled. A + B 2^32 goes into the register.
void Bins::fold(Register& reg) {
  bins_[2 * (kRows - 1)] = bins_[2 * (kRows - 1) + 1] = 0;
  // a and b wrap modulo 2^64; |B| < 2^63 is read as signed.
  auto add_half = [&reg](uint32_t base, uint64_t a, uint64_t b) {
    reg.add_wide(base, static_cast<__int128>(a) + static_cast<__int128>(static_cast<int64_t>(b)) * (__int128{1} << 32));
  };
  for (uint64_t g = groups_; g != 0; g &= g - 1) {
    const uint32_t group = static_cast<uint32_t>(std::countr_zero(g));
    uint64_t* const rows = bins_ + 64 * group;
    for (uint32_t h = 0; h < 2; ++h) {
      const uint64_t* row = rows + 32 * h;
      const uint32_t first = 32 * group + 16 * h;
      uint64_t a = 0, b = 0;
      if (first == 0) {
        a = row[0] & kLow32;
        b = (row[0] >> 32) + row[1];
#pragma GCC unroll 15
        for (uint32_t j = 1; j < 16; ++j) {
          a += (row[2 * j] & kLow32) << (j - 1);
          b += ((row[2 * j] >> 32) + row[2 * j + 1]) << (j - 1);
        }
        add_half(0, a, b);
        continue;
      }
#pragma GCC unroll 16
      for (uint32_t j = 0; j < 16; ++j) {
        a += (row[2 * j] & kLow32) << j;
        b += ((row[2 * j] >> 32) + row[2 * j + 1]) << j;
      }
      add_half(first - 1, a, b);
    }
    // Cleared with plain vector stores (a string store's start-up costs more
    // than these 512 bytes).
    typedef uint64_t Quad __attribute__((vector_size(16), aligned(16)));
#pragma GCC unroll 32
    for (int i = 0; i < 32; ++i) reinterpret_cast<Quad*>(rows)[i] = Quad{};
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
  alignas(64) uint16_t row_[kTableBlock];  // byte offset of each product's row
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
      skip = next_skip;
      next_skip = std::min(2 * next_skip, kMaxSkip);
      guess[0] = guess[1] = 0;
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

  // The length of the wide stretch that starts here, and the end of the skip.
  size_t take_skip(size_t avail) {
    const size_t len = std::min(avail, skip * kNarrowBlock);
    skip = 0;
    return len;
  }
};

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
  for (size_t start = 0; start < n;) {
    size_t len;
    if (route.skip > 0) {
      len = route.take_skip(n - start);
      s.bins.add(x + start, len, reg, k);
    } else {
      len = std::min(kNarrowBlock, n - start);
      NarrowSums ns;
      const size_t ne = k.narrow_values(x + start, len, route.guess[0], &ns, s.exc_a);
      reg.add_finite(ns.q[0]);
      reg.add_finite(ns.r[0]);
      if (ne > kFewExceptions && n > kNarrowBlock) {
        s.bins.add(s.exc_a, ne, reg, k);
      } else {
        for (size_t i = 0; i < ne; ++i) reg.add_value(s.exc_a[i]);
      }
      route.after(len, ne, ns.max_bits, 1, [&](Spread* out) {
        for (size_t i = 0; i < ne; ++i) out[0].widen(s.exc_a[i]);
      });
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
  for (size_t start = 0; start < n;) {
    size_t len;
    if (route.skip > 0) {
      len = route.take_skip(n - start);
      s.table.add(a + start, b + start, len, reg, lost, k);
    } else {
      len = std::min(kNarrowBlock, n - start);
      NarrowSums ns;
      const size_t ne = k.narrow_products(a + start, b + start, len, route.guess[0], &ns, s.exc_a, s.exc_b);
      for (int i = 0; i < 2; ++i) {
        reg.add_finite(ns.q[i]);
        reg.add_finite(ns.r[i]);
      }
      if (ne > kFewExceptions) {
        s.table.add(s.exc_a, s.exc_b, ne, reg, lost, k);
      } else {
        for (size_t i = 0; i < ne; ++i) add_pair(reg, lost, s.exc_a[i], s.exc_b[i]);
      }
      route.after(len, ne, ns.max_bits, 1, [&](Spread* out) {
        for (size_t i = 0; i < ne; ++i) out[0].widen(s.exc_a[i] * s.exc_b[i]);
      });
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
  for (size_t start = 0; start < n;) {
    size_t len;
    if (route.skip > 0) {
      // Both sums need every value: a block at a time is copied (the one read
      // of its values) and summed from the copy.
      len = route.take_skip(n - start);
      for (size_t off = 0; off < len; off += kNarrowBlock) {
        const size_t m = std::min(kNarrowBlock, len - off);
        std::memcpy(s.copy, x + start + off, m * sizeof(double));
        s.bins.add(s.copy, m, rx, k);
        s.table.add(s.copy, s.copy, m, rxx, lost, k);
      }
    } else {
      len = std::min(kNarrowBlock, n - start);
      NarrowSums ns;
      const size_t ne = k.narrow_squares(x + start, len, route.guess[0], route.guess[1], &ns, s.exc_a);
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
      route.after(len, ne, ns.max_bits, 2, [&](Spread* out) {
        for (size_t i = 0; i < ne; ++i) {
          out[0].widen(s.exc_a[i]);
          out[1].widen(s.exc_a[i] * s.exc_a[i]);
        }
      });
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

const char* kernel_name() { return sum_kernels().name; }

}  // namespace tallix::engine
