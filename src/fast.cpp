// The batch loop and the fold of the exponent bins.
#include "fast.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace tallix {

namespace {

constexpr int kG = kNarrowLog2;

// Batches shorter than this go straight into the register: clearing the
// bins would cost more than the carries saved.
constexpr size_t kMinBatch = 1024;

// After a run that is not narrow, this many runs of the same stream skip
// the narrow test.
constexpr uint8_t kSkipAfterMiss = 8;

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

// First pass over a block. For each value: the byte offset of its row
// (16 E), its two signed pieces, the bit of its group of 32 rows, and whether
// it is infinite or NaN. Branch-free and free of memory dependencies.
#define TALLIX_CLASSIFY_ONE(i)                                              \
  {                                                                         \
    const uint64_t u = bits_of(x[i]);                                       \
    const uint64_t e = u & kExpMask;                                        \
    const uint64_t hidden = ((e + kExpMask) >> 11) & (uint64_t{1} << 52);   \
    const uint64_t M = (u & BatchSum::kFracMask) | hidden;                  \
    const uint64_t s = 0 - (u >> 63);                                       \
    const int64_t v = static_cast<int64_t>((M ^ s) - s);                    \
    pieces[2 * (i)] = static_cast<uint64_t>(v) & 0xFFFFFFFF;                \
    pieces[2 * (i) + 1] = static_cast<uint64_t>(v >> 32);                   \
    offset[i] = static_cast<uint16_t>(e >> 48);                             \
    nf |= e + (uint64_t{1} << 52);                                          \
    groups |= uint64_t{1} << (e >> 57);                                     \
  }

// The same, four values at a time in vectors of 64-bit integers.
#define TALLIX_CLASSIFY_BODY                                                \
  typedef uint64_t V __attribute__((vector_size(32)));                      \
  typedef int64_t S __attribute__((vector_size(32)));                       \
  typedef uint16_t H __attribute__((vector_size(8)));                       \
  uint64_t nf = 0, groups = 0;                                              \
  V nfv = {}, gv = {};                                                      \
  const V one = V{} + 1;                                                    \
  size_t i = 0;                                                             \
  for (; i + 4 <= m; i += 4) {                                              \
    prefetch_ahead(x + i, kPrefetchBytes);                                  \
    V u;                                                                    \
    std::memcpy(&u, x + i, sizeof u);                                       \
    const V e = u & kExpMask;                                               \
    const V hidden = ((e + kExpMask) >> 11) & (uint64_t{1} << 52);          \
    const V M = (u & BatchSum::kFracMask) | hidden;                         \
    const V s = reinterpret_cast<V>(reinterpret_cast<S>(u) >> 63);          \
    const S v = reinterpret_cast<S>((M ^ s) - s);                           \
    const V lo = reinterpret_cast<V>(v) & 0xFFFFFFFF;                       \
    const V hi = reinterpret_cast<V>(v >> 32);                              \
    const V a = __builtin_shufflevector(lo, hi, 0, 4, 1, 5);                \
    const V b = __builtin_shufflevector(lo, hi, 2, 6, 3, 7);                \
    std::memcpy(pieces + 2 * i, &a, sizeof a);                              \
    std::memcpy(pieces + 2 * i + 4, &b, sizeof b);                          \
    const H off = __builtin_convertvector(e >> 48, H);                      \
    std::memcpy(offset + i, &off, sizeof off);                              \
    nfv |= e + (uint64_t{1} << 52);                                         \
    gv |= one << (e >> 57);                                                 \
  }                                                                         \
  for (int l = 0; l < 4; ++l) {                                             \
    nf |= nfv[l];                                                           \
    groups |= gv[l];                                                        \
  }                                                                         \
  for (; i < m; ++i) TALLIX_CLASSIFY_ONE(i)                                 \
  *groups_io |= groups;                                                     \
  return (nf >> 63) != 0;

bool classify_generic(const double* x, size_t m, uint16_t* offset, uint64_t* pieces, uint64_t* groups_io) {
  TALLIX_CLASSIFY_BODY
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) bool classify_avx2(const double* x, size_t m, uint16_t* offset, uint64_t* pieces,
                                                   uint64_t* groups_io) {
  TALLIX_CLASSIFY_BODY
}

// GCC 12's AVX-512 intrinsics start from deliberately undefined vectors,
// which its own warnings then report.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Eight values at a time: the masks of normal and of negative values come from
// single instructions, and the offsets are narrowed on the way to memory.
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"))) bool classify_avx512(
    const double* x, size_t m, uint16_t* offset, uint64_t* pieces, uint64_t* groups_io) {
  const __m512i exp_mask = _mm512_set1_epi64(static_cast<int64_t>(kExpMask));
  const __m512i frac_mask = _mm512_set1_epi64(static_cast<int64_t>(BatchSum::kFracMask));
  const __m512i hidden = _mm512_set1_epi64(int64_t{1} << 52);
  const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFF);
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i first_half = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
  const __m512i second_half = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
  __mmask8 nfm = 0;
  __m512i gv = _mm512_setzero_si512();
  size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    prefetch_ahead(x + i, kPrefetchBytes);
    const __m512i u = _mm512_loadu_si512(x + i);
    const __m512i e = _mm512_and_si512(u, exp_mask);
    const __mmask8 normal = _mm512_test_epi64_mask(u, exp_mask);
    const __m512i f = _mm512_and_si512(u, frac_mask);
    const __m512i M = _mm512_mask_or_epi64(f, normal, f, hidden);
    const __mmask8 negative = _mm512_movepi64_mask(u);
    const __m512i v = _mm512_mask_sub_epi64(M, negative, _mm512_setzero_si512(), M);
    const __m512i lo = _mm512_and_si512(v, low32);
    const __m512i hi = _mm512_srai_epi64(v, 32);
    _mm512_storeu_si512(pieces + 2 * i, _mm512_permutex2var_epi64(lo, first_half, hi));
    _mm512_storeu_si512(pieces + 2 * i + 8, _mm512_permutex2var_epi64(lo, second_half, hi));
    _mm512_mask_cvtepi64_storeu_epi16(offset + i, 0xFF, _mm512_srli_epi64(e, 48));
    nfm |= _mm512_cmpeq_epi64_mask(e, exp_mask);
    gv = _mm512_or_si512(gv, _mm512_sllv_epi64(one, _mm512_srli_epi64(e, 57)));
  }
  uint64_t nf = nfm != 0 ? uint64_t{1} << 63 : 0;
  uint64_t groups = static_cast<uint64_t>(_mm512_reduce_or_epi64(gv));
  for (; i < m; ++i) TALLIX_CLASSIFY_ONE(i)
  *groups_io |= groups;
  return (nf >> 63) != 0;
}
#pragma GCC diagnostic pop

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
#undef TALLIX_CLASSIFY_ONE

inline bool classify(const double* x, size_t m, uint16_t* offset, uint64_t* pieces, uint64_t* groups) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx512()) return classify_avx512(x, m, offset, pieces, groups);
  if (has_avx2()) return classify_avx2(x, m, offset, pieces, groups);
#endif
  return classify_generic(x, m, offset, pieces, groups);
}

// ---- Narrow blocks --------------------------------------------------------
//
// Most blocks of real data span few binades. Such a block is summed with
// plain double additions that are exact, and only its two totals go into the
// register. Let the block hold at most 2^kG values (kG = kNarrowLog2, fast.h), the largest magnitude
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
// Vectors of W doubles (D), of W 64-bit integers (I) and of 2W 32-bit ones
// (U): 4 lanes (AVX2 on x86-64, pairs of 128-bit registers elsewhere) or 8
// (AVX-512).
// The narrow-block range pass views each 64-bit lane as two 32-bit ones;
// the one holding the exponent (the high half) comes second in memory on a
// little-endian machine and first on a big-endian one.
constexpr int kHighHalf = std::endian::native == std::endian::little ? 1 : 0;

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
    prefetch_ahead(x + i, kPrefetchBytes);                                                          \
    I v;                                                                                  \
    std::memcpy(&v, x + i, sizeof v);                                                     \
    const U is_zero = reinterpret_cast<U>((v << 1) == zero);                              \
    const U h = reinterpret_cast<U>(v) & hi_abs;                                          \
    const U key = h | is_zero | lo_ones;                                                  \
    mx = h > mx ? h : mx;                                                                 \
    mn = key < mn ? key : mn;                                                             \
  }                                                                                       \
  uint64_t amax = 0, amin = kAbsMask;                                                     \
  for (int l = kHighHalf; l < 2 * W; l += 2) {                                            \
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

bool BatchSum::add_wide(const double* x, size_t m) {
  bool nf = false;
  for (size_t start = 0; start < m; start += kBlock) {
    const size_t len = std::min(kBlock, m - start);
    if (since_fold_ + len > kRowCapacity) [[unlikely]]
      fold();
    since_fold_ += len;
    nf |= classify(x + start, len, offset_, pieces_, &groups_);
    scatter(len);
  }
  return nf;
}

// The k-th (in memory order) of the four 16-bit offsets loaded as one 64-bit
// word w.
namespace {
inline uint64_t offset_in(uint64_t w, int k) {
  const int shift = std::endian::native == std::endian::little ? 16 * k : 48 - 16 * k;
  return (w >> shift) & 0xFFFF;
}
}  // namespace

// Second pass: each value's two pieces go into its row with one 128-bit
// addition. The offsets are read four at a time.
void BatchSum::scatter(size_t m) {
  typedef uint64_t Pair __attribute__((vector_size(16), aligned(16)));
  char* const rows = reinterpret_cast<char*>(bins_);
  auto row = [rows](uint64_t off) -> Pair& { return *reinterpret_cast<Pair*>(rows + off); };
  const Pair* pieces = reinterpret_cast<const Pair*>(pieces_);
  size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    uint64_t w0, w1;
    std::memcpy(&w0, offset_ + i, sizeof w0);
    std::memcpy(&w1, offset_ + i + 4, sizeof w1);
    row(offset_in(w0, 0)) += pieces[i];
    row(offset_in(w0, 1)) += pieces[i + 1];
    row(offset_in(w0, 2)) += pieces[i + 2];
    row(offset_in(w0, 3)) += pieces[i + 3];
    row(offset_in(w1, 0)) += pieces[i + 4];
    row(offset_in(w1, 1)) += pieces[i + 5];
    row(offset_in(w1, 2)) += pieces[i + 6];
    row(offset_in(w1, 3)) += pieces[i + 7];
  }
  for (; i < m; ++i) row(offset_[i]) += pieces[i];
}

void BatchSum::fold() {
  // The last row (non-finite values) is discarded.
  bins_[2 * (kRows - 1)] = bins_[2 * (kRows - 1) + 1] = 0;
  // Row E holds T = lo + hi * 2^32 units of 2^k, k = max(E, 1) - 1, where lo
  // (0 <= lo < 2^63) and hi (|hi| < 2^52) are its two words. The rows of each
  // half group of 16 are summed exactly in a 128-bit integer: |T| < 2^85, so
  // sixteen of them shifted by at most 15 stay below 2^104. The sum then goes
  // into the register as two words, so that the carry-save additions do not
  // wait on each other row after row.
  for (uint64_t g = groups_; g != 0; g &= g - 1) {
    const uint32_t group = static_cast<uint32_t>(std::countr_zero(g));
    for (uint32_t h = 2 * group; h < 2 * group + 2; ++h) {
      const uint32_t base = h == 0 ? 0 : 16 * h - 1;  // k of the half group's first row
      __int128 sum = 0;
      for (uint32_t E = 16 * h; E < 16 * h + 16; ++E) {
        uint64_t* row = bins_ + 2 * E;
        const __int128 t = static_cast<__int128>(static_cast<int64_t>(row[1])) * (__int128{1} << 32) +
                           static_cast<int64_t>(row[0]);
        row[0] = row[1] = 0;
        const uint32_t k = E - (E != 0);
        sum += t * (__int128{1} << (k - base));
      }
      if (sum == 0) continue;
      const bool negative = sum < 0;
      const unsigned __int128 mag =
          negative ? 0 - static_cast<unsigned __int128>(sum) : static_cast<unsigned __int128>(sum);
      CarrySave& cs = negative ? neg_ : pos_;
      cs.add_at(base, static_cast<uint64_t>(mag));
      cs.add_at(base + 64, static_cast<uint64_t>(mag >> 64));
    }
  }
  groups_ = 0;
  since_fold_ = 0;
}

bool BatchSum::add_run(const double* x, size_t m, int stream) {
  double q1, q2;
  if (skip_narrow_[stream] == 0) {
    if (narrow_block(x, m, &q1, &q2)) {
      add_exact(q1);
      add_exact(q2);
      return false;
    }
    // On data of widely spread exponents the test would fail every time: the
    // next runs of this stream go straight to the bins. A guess about speed
    // only: either way the sum is exact.
    skip_narrow_[stream] = kSkipAfterMiss;
  } else {
    --skip_narrow_[stream];
  }
  return add_wide(x, m);
}

bool BatchSum::add_run(const double* x, size_t m, uint64_t amax, uint64_t amin, int stream) {
  double q1, q2;
  if (narrow_range(amax, amin) && narrow_sum(x, m, narrow_splitter(amax), &q1, &q2)) {
    add_exact(q1);
    add_exact(q2);
    return false;
  }
  (void)stream;
  return add_wide(x, m);
}

size_t BatchSum::add_prefix(ExactAcc& acc, const double* x, size_t avail) {
  size_t len = std::min(kRun, avail);
  if (skip_narrow_[0] == 0) {
    double q1, q2;
    if (narrow_block(x, len, &q1, &q2)) {
      add_exact(q1);
      add_exact(q2);
      return len;
    }
    skip_narrow_[0] = kSkipAfterMiss;
  }
  // This run and the skipped ones go through the bins in one stretch.
  len = std::min(avail, (size_t{skip_narrow_[0]} + 1) * kRun);
  skip_narrow_[0] = 0;
  if (add_wide(x, len)) [[unlikely]]
    set_non_finite_flags(acc, x, len);
  return len;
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
  skip_narrow_[0] = skip_narrow_[1] = 0;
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
  for (size_t start = 0; start < n;) start += bins.add_prefix(acc, x + start, n - start);
  bins.finish_into(acc.limbs);
}

}  // namespace tallix
