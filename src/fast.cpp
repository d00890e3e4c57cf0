// The batch loop and the fold of the exponent bins.
#include "fast.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tallix {

namespace {

// Batches shorter than this go straight into the register: clearing the
// bins would cost more than the carries saved.
constexpr size_t kMinBatch = 1024;

constexpr uint64_t kExpMask = uint64_t{0x7FF} << 52;

// limbs += a (modulo 2^2176).
void limbs_add(Limbs& limbs, const Limbs& a) {
  uint64_t carry = 0;
  for (int i = 0; i < kLimbs; ++i) {
    uint64_t s = limbs[i] + a[i];
    uint64_t c1 = s < a[i];
    s += carry;
    carry = c1 | (s < carry);
    limbs[i] = s;
  }
}

// limbs -= a (modulo 2^2176).
void limbs_sub(Limbs& limbs, const Limbs& a) {
  uint64_t borrow = 0;
  for (int i = 0; i < kLimbs; ++i) {
    uint64_t x = limbs[i];
    uint64_t d = x - a[i];
    uint64_t b1 = x < a[i];
    uint64_t b2 = d < borrow;
    limbs[i] = d - borrow;
    borrow = b1 | b2;
  }
}

Limbs carries_limbs(const CarrySave& cs) {
  Limbs c;
  std::copy_n(cs.carries.begin(), kLimbs, c.begin());
  return c;
}

// First pass over a block: for each value its bin (row E, lane i mod
// kLanes) and its signed significand, the range of exponents of the
// nonzero finite values (as E - 1, so zeros and subnormals wrap out of it;
// row 0 is always folded), and whether any value was infinite or NaN.
// Branch-free and free of memory dependencies, so the compiler vectorises it.
#define TALLIX_CLASSIFY_BODY                                                       \
  constexpr uint64_t kLanes = BatchSum::kLanes;                                    \
  uint64_t nf = 0;                                                                 \
  uint32_t lo = *lo_io, hi = *hi_io;                                               \
  for (size_t i = 0; i < m; ++i) {                                                 \
    uint64_t u;                                                                    \
    std::memcpy(&u, x + i, sizeof u);                                              \
    const uint64_t e = u & kExpMask;                                               \
    const uint64_t hidden = ((e + kExpMask) >> 11) & (uint64_t{1} << 52);          \
    const uint64_t M = (u & BatchSum::kFracMask) | hidden;                         \
    const uint64_t s = 0 - (u >> 63);                                              \
    pieces[2 * i] = ((M & 0xFFFFFFFF) ^ s) - s;                                    \
    pieces[2 * i + 1] = ((M >> 32) ^ s) - s;                                       \
    const uint32_t E = static_cast<uint32_t>(e >> 52);                             \
    idx[i] = (e >> 52) * kLanes + i % kLanes; \
    nf |= e + (uint64_t{1} << 52);                                                 \
    lo = std::min(lo, E - 1);                                                      \
    hi = std::max(hi, E);                                                          \
  }                                                                                \
  *lo_io = lo;                                                                     \
  *hi_io = hi;                                                                     \
  return (nf >> 63) != 0;

bool classify_generic(const double* x, size_t m, uint64_t* idx, uint64_t* pieces, uint32_t* lo_io,
                      uint32_t* hi_io) {
  TALLIX_CLASSIFY_BODY
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) bool classify_avx2(const double* x, size_t m, uint64_t* idx, uint64_t* pieces, uint32_t* lo_io, uint32_t* hi_io) {
  TALLIX_CLASSIFY_BODY
}
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

#undef TALLIX_CLASSIFY_BODY

inline bool classify(const double* x, size_t m, uint64_t* idx, uint64_t* pieces, uint32_t* lo,
                     uint32_t* hi) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx2()) return classify_avx2(x, m, idx, pieces, lo, hi);
#endif
  return classify_generic(x, m, idx, pieces, lo, hi);
}

}  // namespace

BatchSum::BatchSum() { std::memset(bins_, 0, sizeof bins_); }

BatchSum& BatchSum::for_this_thread() {
  thread_local std::unique_ptr<BatchSum> instance;
  if (!instance) instance = std::make_unique<BatchSum>();
  return *instance;
}

bool BatchSum::add_block(const double* x, size_t m) {
  const size_t per_lane = (m + kLanes - 1) / kLanes;
  if (since_fold_ + per_lane > kLaneCapacity) [[unlikely]]
    fold();
  since_fold_ += per_lane;
  const bool nf = classify(x, m, idx_, pieces_, &lo_, &hi_);
  // Both pieces of a value go into their bin pair with one 128-bit addition.
  typedef uint64_t Pair __attribute__((vector_size(16), aligned(16)));
  Pair* bins = reinterpret_cast<Pair*>(bins_);
  const Pair* pieces = reinterpret_cast<const Pair*>(pieces_);
  size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    bins[idx_[i]] += pieces[i];
    bins[idx_[i + 1]] += pieces[i + 1];
    bins[idx_[i + 2]] += pieces[i + 2];
    bins[idx_[i + 3]] += pieces[i + 3];
  }
  for (; i < m; ++i) bins[idx_[i]] += pieces[i];
  return nf;
}

void BatchSum::fold() {
  // Row 2047 (non-finite values) is discarded; row 0 (subnormals) is not in
  // the tracked range.
  for (size_t w = 0; w < 2 * kLanes; ++w) bins_[2 * (kRows - 1) * kLanes + w] = 0;
  const uint32_t first = lo_ + 1 < 1 ? 1 : lo_ + 1;
  const uint32_t last = std::min<uint32_t>(hi_, kRows - 2);
  // Row E's low words weigh 2^(max(E,1)-1), its high words 2^32 more.
  auto add_signed = [&](uint32_t k, int64_t v) {
    if (v > 0)
      pos_.add_at(k, static_cast<uint64_t>(v));
    else if (v < 0)
      neg_.add_at(k, 0 - static_cast<uint64_t>(v));
  };
  auto fold_row = [&](uint32_t E) {
    for (size_t l = 0; l < 2 * kLanes; l += 2) {
      uint64_t* bin = bins_ + 2 * E * kLanes + l;
      const int64_t vlo = static_cast<int64_t>(bin[0]);
      const int64_t vhi = static_cast<int64_t>(bin[1]);
      if ((vlo | vhi) == 0) continue;
      bin[0] = 0;
      bin[1] = 0;
      const uint32_t k = E - (E != 0);
      add_signed(k, vlo);
      add_signed(k + 32, vhi);
    }
  };
  fold_row(0);
  for (uint32_t E = first; E <= last; ++E) fold_row(E);
  since_fold_ = 0;
  lo_ = ~uint32_t{0};
  hi_ = 0;
}

void BatchSum::finish_into(Limbs& limbs) {
  fold();
  limbs_add(limbs, pos_.sum);
  limbs_add(limbs, carries_limbs(pos_));
  limbs_sub(limbs, neg_.sum);
  limbs_sub(limbs, carries_limbs(neg_));
  pos_ = CarrySave{};
  neg_ = CarrySave{};
}

void set_non_finite_flags(ExactAcc& acc, const double* x, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint64_t u = bits_of(x[i]);
    if ((u & kExpMask) != kExpMask) continue;
    if (u & BatchSum::kFracMask)
      acc.nan = true;
    else if (u >> 63)
      acc.neg_inf = true;
    else
      acc.pos_inf = true;
  }
}

void add_batch(ExactAcc& acc, std::span<const double> xs) {
  const size_t n = xs.size();
  if (n < kMinBatch) {
    for (double x : xs) acc.add(x);
    return;
  }
  acc.count = sat_add(acc.count, n);
  BatchSum& bins = BatchSum::for_this_thread();
  const double* x = xs.data();
  for (size_t start = 0; start < n; start += BatchSum::kBlock) {
    const size_t m = std::min(BatchSum::kBlock, n - start);
    if (bins.add_block(x + start, m)) [[unlikely]]
      set_non_finite_flags(acc, x + start, m);
  }
  bins.finish_into(acc.limbs);
}

}  // namespace tallix
