// The batch loop of the exact dot product.
//
// Per pair: p = a*b rounded, e = a*b - p. With a hardware fma (x86-64 with
// FMA, aarch64) e = fma(a, b, -p). Otherwise, where both factors' exponents
// lie in [-485, 485], the split cannot overflow and no partial product can
// fall below 2^-1074, so Dekker's two-product (Veltkamp split, four exact
// partial products) yields the exact error, which is representable and
// therefore equal to fma(a, b, -p) bit for bit; elsewhere the C library's fma
// is called. Both give the same values: fma is correctly rounded wherever it
// is computed.
//
// Blocks of 2048 pairs go one of two ways. With AVX-512 and a guess from
// the previous blocks of where the products and errors lie, one pass splits
// each p and e at once into narrow-block parts (fast.h) and sums them,
// keeping the sums only if the ranges it finds confirm the guess. Otherwise
// the products and errors of the block are computed first, then go into
// fast.h's BatchSum like any summands: the products as one run, the errors
// as another, so that each run can be a narrow block. A block holding a
// product below 2^-969 is checked pair by pair against ProductAcc's
// exactness rule. An infinite or NaN p sends p and e to the non-finite row,
// which is never folded; the block's products are then scanned for the
// flags, where an infinite p alone counts (its e is not added, as in
// ProductAcc.add_product).
#include "dot.h"

#include <algorithm>
#include <cmath>

#include "fast.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace tallix {

namespace {

constexpr size_t kMinBatch = 512;
constexpr size_t kBlockPairs = BatchSum::kRun;

inline bool in_split_range(uint64_t u) {
  // Biased exponent in [1023 - 485, 1023 + 485]: normal, |x| in [2^-485, 2^486).
  const uint64_t E = (u >> 52) & 0x7FF;
  return E - (1023 - 485) <= 2 * 485;
}

inline double two_product_err(double a, double b, double p) {
  constexpr double kSplit = 134217729.0;  // 2^27 + 1
  const double ca = kSplit * a;
  const double ah = ca - (ca - a);
  const double al = a - ah;
  const double cb = kSplit * b;
  const double bh = cb - (cb - b);
  const double bl = b - bh;
  return ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// Products and errors of one block: p[i] and e[i]. Returns true
// if some pair of nonzero factors has |p| < 2^-969 (the pairs are then
// checked one by one against ProductAcc's exactness rule) or a NaN product.
// With a hardware fma every pair uses it; otherwise the Veltkamp/Dekker
// two-product serves where it is exact and equal to the fma result, and the
// C library's fma elsewhere.
#define TALLIX_PRODUCTS_BODY(HW)                                                      \
  bool small = false;                                                                 \
  for (size_t i = 0; i < m; ++i) {                                                    \
    const double x = a[i], y = b[i];                                                  \
    const double p = x * y;                                                           \
    double e;                                                                         \
    if (HW || (in_split_range(bits_of(x)) && in_split_range(bits_of(y))))             \
      e = HW ? std::fma(x, y, -p) : two_product_err(x, y, p);                         \
    else                                                                              \
      e = std::fma(x, y, -p);                                                         \
    ps[i] = p;                                                                        \
    es[i] = e;                                                                        \
    small |= !(std::fabs(p) >= kExactProductMin);                                     \
  }                                                                                   \
  return small;

bool products_generic(const double* a, const double* b, size_t m, double* ps, double* es) { TALLIX_PRODUCTS_BODY(false) }

#if defined(__x86_64__) && defined(__GNUC__)
// Four pairs at a time: _mm256_fmsub_pd(x, y, p) is x*y - p rounded once,
// which is fma(x, y, -p); the test for small products is the scalar one
// (!(|p| >= kExactProductMin), so a NaN product counts), lane by lane.
//
// On the way it finds what BatchSum needs to judge each run narrow: the
// exponent fields of the largest and of the smallest nonzero magnitude, from
// 32-bit unsigned max and min of the high halves (sign cleared; the low
// halves are set to 0 for the max and to all ones for the min, and so is the
// high half of a zero for the min).
struct Range {
  __m256i mx, mn;  // start at 0 and at all ones
};

__attribute__((target("avx2"))) inline void widen(Range& r, __m256d v) {
  const __m256i u = _mm256_castpd_si256(v);
  const __m256i h = _mm256_and_si256(u, _mm256_set1_epi64x(0x7FFFFFFF00000000));
  const __m256i is_zero = _mm256_cmpeq_epi64(_mm256_slli_epi64(u, 1), _mm256_setzero_si256());
  const __m256i key = _mm256_or_si256(_mm256_or_si256(h, is_zero), _mm256_set1_epi64x(0xFFFFFFFF));
  r.mx = _mm256_max_epu32(r.mx, h);
  r.mn = _mm256_min_epu32(r.mn, key);
}

__attribute__((target("avx2"))) inline void range_bits(const Range& r, uint64_t* amax, uint64_t* amin) {
  alignas(32) uint32_t mx[8], mn[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(mx), r.mx);
  _mm256_store_si256(reinterpret_cast<__m256i*>(mn), r.mn);
  for (int l = 1; l < 8; l += 2) {
    *amax = std::max(*amax, uint64_t{mx[l]} << 32);
    *amin = std::min(*amin, uint64_t{mn[l]} << 32);
  }
}

inline void widen_scalar(double v, uint64_t* amax, uint64_t* amin) {
  const uint64_t u = bits_of(v) & ~(uint64_t{1} << 63);
  *amax = std::max(*amax, u);
  if (u != 0) *amin = std::min(*amin, u);
}

__attribute__((target("avx2,fma"))) bool products_hw_fma(const double* a, const double* b, size_t m, double* ps,
                                                         double* es, uint64_t* range) {
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m256d min_exact = _mm256_set1_pd(kExactProductMin);
  __m256d small_lanes = _mm256_setzero_pd();
  Range rp{_mm256_setzero_si256(), _mm256_set1_epi32(-1)}, re = rp;
  size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    const __m256d x = _mm256_loadu_pd(a + i), y = _mm256_loadu_pd(b + i);
    const __m256d p = _mm256_mul_pd(x, y);
    const __m256d e = _mm256_fmsub_pd(x, y, p);
    _mm256_storeu_pd(ps + i, p);
    _mm256_storeu_pd(es + i, e);
    small_lanes = _mm256_or_pd(small_lanes, _mm256_cmp_pd(_mm256_and_pd(p, abs_mask), min_exact, _CMP_NGE_UQ));
    widen(rp, p);
    widen(re, e);
  }
  bool small = _mm256_movemask_pd(small_lanes) != 0;
  range[0] = range[2] = 0;
  range[1] = range[3] = 0x7FFFFFFFFFFFFFFF;
  range_bits(rp, &range[0], &range[1]);
  range_bits(re, &range[2], &range[3]);
  for (; i < m; ++i) {
    const double x = a[i], y = b[i];
    const double p = x * y;
    ps[i] = p;
    es[i] = std::fma(x, y, -p);
    small |= !(std::fabs(p) >= kExactProductMin);
    widen_scalar(ps[i], &range[0], &range[1]);
    widen_scalar(es[i], &range[2], &range[3]);
  }
  return small;
}
constexpr bool kHwRanges = true;
bool has_hw_fma() {
  static const bool yes = __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
  return yes;
}
#elif defined(__aarch64__)
// fma is an instruction of the base architecture.
bool products_hw_fma(const double* a, const double* b, size_t m, double* ps, double* es, uint64_t*) {
  TALLIX_PRODUCTS_BODY(true)
}
bool has_hw_fma() { return true; }
constexpr bool kHwRanges = false;
#else
bool products_hw_fma(const double* a, const double* b, size_t m, double* ps, double* es, uint64_t*) {
  return products_generic(a, b, m, ps, es);
}
bool has_hw_fma() { return false; }
constexpr bool kHwRanges = false;
#endif

struct FusedBlock {
  double q_p, r_p, q_e, r_e;
  uint64_t max_p, min_p, min_all_p, max_e, min_e;  // magnitude bits, as fast.h's ranges
};

#if defined(__x86_64__) && defined(__GNUC__)
// One pass over a block of pairs with no stores: each product p and error e
// is split at once against the splitters sp and se guessed from the previous
// blocks, and the high and low parts are summed as in a narrow block
// (fast.h). The caller keeps the four sums only if the block's ranges, found
// on the way, show the guesses were valid; otherwise it takes the block
// again by the two-pass route. Ranges are kept on the magnitudes' bits
// shifted left by one (sign dropped): the largest, the smallest nonzero
// (minus one, so that zero wraps to the top; this may only lower the
// exponent seen, which errs on the safe side), and the smallest including
// zeros, for the exactness check of small products.


#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512vl,avx512dq,fma"))) void fused_block_avx512(const double* a, const double* b,
                                                                                   size_t m, double sp, double se,
                                                                                   FusedBlock* out) {
  const __m512d vsp = _mm512_set1_pd(sp), vse = _mm512_set1_pd(se);
  const __m512i one = _mm512_set1_epi64(1);
  __m512d qp = _mm512_setzero_pd(), rp = qp, qe = qp, re = qp;
  __m512i max_p = _mm512_setzero_si512(), max_e = max_p;
  __m512i min_p = _mm512_set1_epi64(-1), min_all_p = min_p, min_e = min_p;
  for (size_t i = 0; i < m; i += 8) {
    prefetch_ahead(a + i, kPrefetchBytes);
    prefetch_ahead(b + i, kPrefetchBytes);
    const __m512d x = _mm512_loadu_pd(a + i), y = _mm512_loadu_pd(b + i);
    const __m512d p = _mm512_mul_pd(x, y);
    const __m512d e = _mm512_fmsub_pd(x, y, p);
    const __m512d hp = _mm512_sub_pd(_mm512_add_pd(p, vsp), vsp);
    const __m512d he = _mm512_sub_pd(_mm512_add_pd(e, vse), vse);
    qp = _mm512_add_pd(qp, hp);
    rp = _mm512_add_pd(rp, _mm512_sub_pd(p, hp));
    qe = _mm512_add_pd(qe, he);
    re = _mm512_add_pd(re, _mm512_sub_pd(e, he));
    const __m512i up = _mm512_slli_epi64(_mm512_castpd_si512(p), 1);
    const __m512i ue = _mm512_slli_epi64(_mm512_castpd_si512(e), 1);
    max_p = _mm512_max_epu64(max_p, up);
    min_all_p = _mm512_min_epu64(min_all_p, up);
    min_p = _mm512_min_epu64(min_p, _mm512_sub_epi64(up, one));
    max_e = _mm512_max_epu64(max_e, ue);
    min_e = _mm512_min_epu64(min_e, _mm512_sub_epi64(ue, one));
  }
  out->q_p = _mm512_reduce_add_pd(qp);
  out->r_p = _mm512_reduce_add_pd(rp);
  out->q_e = _mm512_reduce_add_pd(qe);
  out->r_e = _mm512_reduce_add_pd(re);
  out->max_p = _mm512_reduce_max_epu64(max_p) >> 1;
  out->min_p = _mm512_reduce_min_epu64(min_p);
  out->min_all_p = _mm512_reduce_min_epu64(min_all_p) >> 1;
  out->max_e = _mm512_reduce_max_epu64(max_e) >> 1;
  out->min_e = _mm512_reduce_min_epu64(min_e);
}
#pragma GCC diagnostic pop

bool has_fused() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                          __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("fma");
  return yes;
}
#else
void fused_block_avx512(const double*, const double*, size_t, double, double, FusedBlock*) {}
bool has_fused() { return false; }
#endif

// Whether the values of one stream of a fused block, with magnitude bits up
// to `max` and smallest nonzero magnitude bits (minus one, shifted left by
// one) `min_shifted`, form a narrow block for the guessed exponent G. A stream
// of zeros always does: its sums are zero.
inline bool fits_guess(uint64_t G, uint64_t max, uint64_t min_shifted) {
  if (min_shifted == ~uint64_t{0}) return true;
  const uint64_t ea = max >> 52, eb = min_shifted >> 53;
  return G <= kMaxNarrowE && eb != 0 && ea <= G && G - eb <= kMaxNarrowSpan;
}

// The guess for a stream's next block: two binades above this block's
// largest magnitude, which the blocks of a stationary stream rarely exceed.
inline uint64_t next_guess(uint64_t max_bits) { return std::min<uint64_t>((max_bits >> 52) + 2, kMaxNarrowE); }

#undef TALLIX_PRODUCTS_BODY

// ProductAcc.add_product's exactness rule for the pairs of a block.
bool block_loses_exactness(const double* a, const double* b, size_t m) {
  for (size_t i = 0; i < m; ++i)
    if (product_loses_exactness(a[i], b[i], a[i] * b[i])) return true;
  return false;
}

// After a fused block whose guesses failed, this many blocks go by the
// two-pass route (a guess about speed only).
constexpr int kSkipAfterMiss = 8;

void batch(ProductAcc& acc, const double* a, const double* b, size_t n, ProductGuess& guess) {
  acc.acc.count = sat_add(acc.acc.count, sat_add(n, n));
  BatchSum& bins = BatchSum::for_this_thread();
  alignas(64) double ps[kBlockPairs];
  alignas(64) double es[kBlockPairs];
  const bool hw = has_hw_fma();
  const bool fused = has_fused();
  bool lost = false;
  uint64_t& guess_p = guess.p;  // exponents G for the fused pass; 0: none yet
  uint64_t& guess_e = guess.e;
  int& skip = guess.skip;
  for (size_t start = 0; start < n; start += kBlockPairs) {
    const size_t m = std::min(kBlockPairs, n - start);
    const double* ca = a + start;
    const double* cb = b + start;
    if (fused && m == kBlockPairs && guess_p != 0 && guess_e != 0 && skip == 0) {
      FusedBlock f;
      fused_block_avx512(ca, cb, m, narrow_splitter(guess_p << 52), narrow_splitter(guess_e << 52), &f);
      if (fits_guess(guess_p, f.max_p, f.min_p) && fits_guess(guess_e, f.max_e, f.min_e)) {
        // Finite products only (an infinite or NaN one exceeds every guess).
        if (f.min_all_p < bits_of(kExactProductMin)) [[unlikely]]
          lost = lost || block_loses_exactness(ca, cb, m);
        bins.add_exact(f.q_p);
        bins.add_exact(f.r_p);
        bins.add_exact(f.q_e);
        bins.add_exact(f.r_e);
        if (f.min_p != ~uint64_t{0}) guess_p = next_guess(f.max_p);
        if (f.min_e != ~uint64_t{0}) guess_e = next_guess(f.max_e);
        continue;
      }
      skip = kSkipAfterMiss;
    } else if (skip > 0) {
      --skip;
    }
    uint64_t range[4];  // largest and smallest nonzero magnitude bits of the products, then of the errors
    const bool small = hw ? products_hw_fma(ca, cb, m, ps, es, range) : products_generic(ca, cb, m, ps, es);
    if (small) [[unlikely]]
      lost = lost || block_loses_exactness(ca, cb, m);
    // The products and the errors go in as two runs: each alone usually spans
    // few binades (an error lies some 53 binades below its product).
    const bool ranged = hw && kHwRanges;
    const bool nf_p = ranged ? bins.add_run(ps, m, range[0], range[1], 0) : bins.add_run(ps, m, 0);
    const bool nf_e = ranged ? bins.add_run(es, m, range[2], range[3], 1) : bins.add_run(es, m, 1);
    if (nf_p || nf_e) [[unlikely]]
      set_non_finite_flags(acc.acc, ps, m);  // an infinite p counts alone; its e is not added
    if (ranged) {
      if (range[1] != kAbsMask) guess_p = next_guess(range[0]);
      if (range[3] != kAbsMask) guess_e = next_guess(range[2]);
    }
  }
  bins.finish_into(acc.acc.limbs);
  acc.exactness_lost |= lost;
}

}  // namespace

void add_products(ProductAcc& acc, std::span<const double> xs, std::span<const double> ys) {
  ProductGuess guess;
  add_products(acc, xs, ys, guess);
}

void add_products(ProductAcc& acc, std::span<const double> xs, std::span<const double> ys, ProductGuess& guess) {
  const size_t n = std::min(xs.size(), ys.size());
  if (n < kMinBatch) {
    for (size_t i = 0; i < n; ++i) acc.add_product(xs[i], ys[i]);
    return;
  }
  batch(acc, xs.data(), ys.data(), n, guess);
}

}  // namespace tallix
