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
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,prefer-vector-width=512"))) bool classify_avx512(
    const double* x, size_t m, uint64_t* idx, uint64_t* pieces, uint32_t* lo_io, uint32_t* hi_io) {
  TALLIX_CLASSIFY_BODY
}
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                          __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
  return yes;
}
#endif

#undef TALLIX_CLASSIFY_BODY

inline bool classify(const double* x, size_t m, uint64_t* idx, uint64_t* pieces, uint32_t* lo,
                     uint32_t* hi) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx512()) return classify_avx512(x, m, idx, pieces, lo, hi);
  if (has_avx2()) return classify_avx2(x, m, idx, pieces, lo, hi);
#endif
  return classify_generic(x, m, idx, pieces, lo, hi);
}

// ---- Narrow blocks --------------------------------------------------------
//
// Most blocks of real data span few binades. Such a block is summed with
// plain double additions that are exact, and only its two totals go into the
// register. Let the block hold at most 2^kG values, the largest magnitude
// A < 2^a (A normal) and the smallest nonzero magnitude at least 2^(b-1)
// (normal), so that every value is a multiple of g = 2^(b-53).
//   - Split: with S = 2^(a + kG + 1) (so |x| < 2^a = S / 2^(kG + 1)),
//     q = (S + x) - S is computed exactly (Sterbenz: S + x rounds into
//     [S/2, 2 S]) and is a multiple of u = S * 2^-53 (S and every double in
//     [S/2, 2 S] are); r = x - q = (x + S) - fl(x + S) is the rounding error
//     of one addition, hence a double, and computed exactly, with |r| <= u
//     (half an ulp of fl(S + x) < 2 S). So x = q + r exactly.
//   - High parts: |q| <= 2^a + u, so q = j u with integer |j| <= 2^(52 - kG)
//     + 1, and any sum of at most 2^kG of them is i u with |i| <= 2^52 + 2^kG
//     < 2^53: every partial sum is a double, so every addition is exact.
//   - Low parts: r is a multiple of g (x is, and q is since u >= g), and any
//     sum of at most 2^kG of them is below 2^kG u <= 2^53 g in magnitude
//     provided b >= a + 2 kG - 52: again every partial sum is a double.
// Hence, when the block's exponents span at most 52 - 2 kG = 30 binades
// (and S is finite), Q = sum q and R = sum r are exact in any order of
// addition, and Q + R = sum x. Adding Q and R to the exact register adds
// exactly sum x, so the state is the one the per-value additions give.
// Non-finite values, subnormals and wider blocks go through the bins.
constexpr int kG = 11;
constexpr uint64_t kAbsMask = ~(uint64_t{1} << 63);
constexpr uint64_t kMaxNarrowE = 2046 - (kG + 2);  // biased exponent of A: S = 2^(a + kG + 1) finite
constexpr uint64_t kMaxNarrowSpan = 52 - 2 * kG;   // biased exponents of A and of the smallest nonzero
static_assert(BatchSum::kRun <= size_t{1} << kG && BatchSum::kRun % BatchSum::kBlock == 0);

// Whether a block whose largest magnitude has the bits amax and whose
// smallest nonzero one has the bits amin (only their exponents matter) is
// narrow; the splitter S of such a block.
inline bool narrow_range(uint64_t amax, uint64_t amin) {
  const uint64_t ea = amax >> 52, eb = amin >> 52;
  return ea <= kMaxNarrowE && eb != 0 && ea >= eb && ea - eb <= kMaxNarrowSpan;
}
// A < 2^a with a = ea - 1022: S = 2^(a + kG + 1), biased exponent ea + kG + 2.
inline double narrow_splitter(uint64_t amax) { return double_of(((amax >> 52) + kG + 2) << 52); }

// Vectors of W doubles (D), of W 64-bit integers (I) and of 2W 32-bit ones
// (U): 4 lanes (AVX2 on x86-64, pairs of 128-bit registers elsewhere) or 8
// (AVX-512).
typedef int64_t I4 __attribute__((vector_size(32)));
typedef double D4 __attribute__((vector_size(32)));
typedef uint32_t U4 __attribute__((vector_size(32)));
typedef int64_t I8 __attribute__((vector_size(64)));
typedef double D8 __attribute__((vector_size(64)));
typedef uint32_t U8 __attribute__((vector_size(64)));

#define TALLIX_NARROW_BODY(D, I, U, W)                                                    \
  /* Pass 1: the largest and the smallest nonzero magnitude, compared on their high */   \
  /* 32 bits (sign cleared), which hold the exponent: 32-bit unsigned max and min */     \
  /* have no long latency. Each 64-bit lane is seen as two 32-bit ones (the high */      \
  /* one second: little-endian); the low one is set to 0 for the max and to all */       \
  /* ones for the min, and so is the high one of a zero for the min. Non-finite */       \
  /* values compare above every finite one. */                                            \
  const I zero = {};                                                                      \
  const U hi_abs = reinterpret_cast<U>(zero + static_cast<int64_t>(0x7FFFFFFF00000000));  \
  const U lo_ones = reinterpret_cast<U>(zero + static_cast<int64_t>(0xFFFFFFFF));         \
  U mx = {}, mn = ~U{};                                                                   \
  size_t i = 0;                                                                           \
  for (; i + W <= m; i += W) {                                                            \
    I v;                                                                                  \
    std::memcpy(&v, x + i, sizeof v);                                                     \
    const U is_zero = reinterpret_cast<U>((v << 1) == zero);                              \
    const U h = reinterpret_cast<U>(v) & hi_abs;                                          \
    const U key = h | is_zero | lo_ones;                                                  \
    mx = h > mx ? h : mx;                                                                 \
    mn = key < mn ? key : mn;                                                             \
  }                                                                                       \
  uint64_t amax = 0, amin = kAbsMask;                                                     \
  for (int l = 1; l < 2 * W; l += 2) {                                                    \
    amax = std::max(amax, uint64_t{mx[l]} << 32);                                         \
    amin = std::min(amin, uint64_t{mn[l]} << 32);                                         \
  }                                                                                       \
  for (; i < m; ++i) {                                                                    \
    const uint64_t v = bits_of(x[i]) & kAbsMask;                                          \
    amax = std::max(amax, v);                                                             \
    if (v != 0) amin = std::min(amin, v);                                                 \
  }                                                                                       \
  if (!narrow_range(amax, amin)) return false;                                            \
  const double s = narrow_splitter(amax);                                                 \
  TALLIX_NARROW_SUM(D, W)

// Pass 2: high and low parts, two independent sums of each.
#define TALLIX_NARROW_SUM(D, W)                                                           \
  D qa = {}, qb = {}, ra = {}, rb = {};                                                   \
  const D vs = D{} + s;                                                                   \
  for (i = 0; i + 2 * W <= m; i += 2 * W) {                                               \
    D a, b;                                                                               \
    std::memcpy(&a, x + i, sizeof a);                                                     \
    std::memcpy(&b, x + i + W, sizeof b);                                                 \
    const D ha = (a + vs) - vs, hb = (b + vs) - vs;                                       \
    qa += ha;                                                                             \
    qb += hb;                                                                             \
    ra += a - ha;                                                                         \
    rb += b - hb;                                                                         \
  }                                                                                       \
  qa += qb;                                                                               \
  ra += rb;                                                                               \
  double q = 0, r = 0;                                                                    \
  for (int l = 0; l < W; ++l) {                                                           \
    q += qa[l];                                                                           \
    r += ra[l];                                                                           \
  }                                                                                       \
  for (; i < m; ++i) {                                                                    \
    const double h = (x[i] + s) - s;                                                      \
    q += h;                                                                               \
    r += x[i] - h;                                                                        \
  }                                                                                       \
  *q1_out = q;                                                                            \
  *q2_out = r;                                                                            \
  return true;

bool narrow_sum_generic(const double* x, size_t m, double s, double* q1_out, double* q2_out) {
  size_t i = 0;
  TALLIX_NARROW_SUM(D4, 4)
}

bool narrow_generic(const double* x, size_t m, double* q1_out, double* q2_out) {
  TALLIX_NARROW_BODY(D4, I4, U4, 4)
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) bool narrow_avx2(const double* x, size_t m, double* q1_out, double* q2_out) {
  TALLIX_NARROW_BODY(D4, I4, U4, 4)
}
__attribute__((target("avx2"))) bool narrow_sum_avx2(const double* x, size_t m, double s, double* q1_out,
                                                     double* q2_out) {
  size_t i = 0;
  TALLIX_NARROW_SUM(D4, 4)
}
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"))) bool narrow_sum_avx512(const double* x, size_t m,
                                                                                     double s, double* q1_out,
                                                                                     double* q2_out) {
  size_t i = 0;
  TALLIX_NARROW_SUM(D8, 8)
}
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"))) bool narrow_avx512(const double* x, size_t m,
                                                                                 double* q1_out, double* q2_out) {
  TALLIX_NARROW_BODY(D8, I8, U8, 8)
}
#endif

#undef TALLIX_NARROW_BODY
#undef TALLIX_NARROW_SUM

inline bool narrow_sum(const double* x, size_t m, double s, double* q1, double* q2) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx512()) return narrow_sum_avx512(x, m, s, q1, q2);
  if (has_avx2()) return narrow_sum_avx2(x, m, s, q1, q2);
#endif
  return narrow_sum_generic(x, m, s, q1, q2);
}

// Sums the m <= 2^kG finite values x[0 .. m) exactly as q1 + q2 when the
// block is narrow (above); returns false, with nothing computed, otherwise.
inline bool narrow_block(const double* x, size_t m, double* q1, double* q2) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx512()) return narrow_avx512(x, m, q1, q2);
  if (has_avx2()) return narrow_avx2(x, m, q1, q2);
#endif
  return narrow_generic(x, m, q1, q2);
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
  uint32_t lo = ~uint32_t{0}, hi = 0;
  const bool nf = classify(x, m, idx_, pieces_, &lo, &hi);
  lo_ = std::min(lo_, lo);
  hi_ = std::max(hi_, hi);
  run_lo_ = std::min(run_lo_, lo);
  run_hi_ = std::max(run_hi_, hi);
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

bool BatchSum::add_run(const double* x, size_t m, int stream) {
  double q1, q2;
  if (try_narrow_[stream] && narrow_block(x, m, &q1, &q2)) {
    add_exact(q1);
    add_exact(q2);
    return false;
  }
  // Through the bins. The next run of this stream tries the narrow sum only
  // if this one's normal values span at most 24 binades (or there were none):
  // on data of widely spread exponents the test would fail every time.
  // A guess about speed only: either way the sum is exact.
  run_lo_ = ~uint32_t{0};
  run_hi_ = 0;
  bool nf = false;
  for (size_t start = 0; start < m; start += kBlock) nf |= add_block(x + start, std::min(kBlock, m - start));
  try_narrow_[stream] = run_lo_ == ~uint32_t{0} || (run_hi_ >= run_lo_ && run_hi_ - run_lo_ <= 24);
  return nf;
}

bool BatchSum::add_run(const double* x, size_t m, uint64_t amax, uint64_t amin, int stream) {
  double q1, q2;
  if (narrow_range(amax, amin) && narrow_sum(x, m, narrow_splitter(amax), &q1, &q2)) {
    add_exact(q1);
    add_exact(q2);
    return false;
  }
  try_narrow_[stream] = false;  // no second look at the range: straight to the bins
  return add_run(x, m, stream);
}

void BatchSum::add_exact(double q) {
  const uint64_t u = bits_of(q);
  const uint64_t E = (u >> 52) & 0x7FF;
  if ((u & kAbsMask) == 0) return;
  const uint64_t M = (u & kFracMask) | (E != 0 ? uint64_t{1} << 52 : 0);
  const uint32_t k = static_cast<uint32_t>(E - (E != 0));
  if (u >> 63)
    neg_.add_at(k, M);
  else
    pos_.add_at(k, M);
}

void BatchSum::finish_into(Limbs& limbs) {
  fold();
  limbs_add(limbs, pos_.sum);
  limbs_add(limbs, carries_limbs(pos_));
  limbs_sub(limbs, neg_.sum);
  limbs_sub(limbs, carries_limbs(neg_));
  pos_ = CarrySave{};
  neg_ = CarrySave{};
  try_narrow_[0] = try_narrow_[1] = true;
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
  for (size_t start = 0; start < n; start += BatchSum::kRun) {
    const size_t len = std::min(BatchSum::kRun, n - start);
    if (bins.add_run(x + start, len)) [[unlikely]]
      set_non_finite_flags(acc, x + start, len);
  }
  bins.finish_into(acc.limbs);
}

}  // namespace tallix
