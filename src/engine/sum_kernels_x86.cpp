// The x86-64 kernel tables: AVX2 with FMA, and AVX-512.
//
// Each table is compiled inside a target region of its own. Every header is
// included before the first region, and the kernels use nothing but
// builtins, intrinsics and their own namespace's functions, so no inline
// function shared with the rest of the program is ever compiled for an
// instruction set the machine may lack.
#include "engine/sum_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

#include <cstdint>

#include "cpu/kernel_level.h"

namespace tallix {

#pragma GCC push_options
#pragma GCC target("avx2,fma,popcnt")
namespace kernels_avx2 {
#define TALLIX_LANES_AVX2
#include "engine/sum_kernels_lanes.inc"
#undef TALLIX_LANES_AVX2
#include "engine/sum_kernels.inc"
}  // namespace kernels_avx2
#pragma GCC pop_options

// GCC 12's AVX-512 intrinsics start from deliberately undefined vectors,
// which its own warnings then report.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma,popcnt")
namespace kernels_avx512 {

// Eight lanes; masks are mask registers, the window test is one unsigned
// comparison on the magnitude bits shifted left by one (sign dropped), and
// exceptions leave through one compress.
struct V {
  static constexpr int W = 8;
  typedef __m512d D;
  typedef __mmask8 M;
  static constexpr bool kTestAfter = false;  // a test per value is one comparison into a mask

  struct Bounds {
    __m512i lo, span;  // key - lo <u span: inside
    __m512d s;
  };

  // The magnitude bits shifted left by one (sign dropped).
  static __m512i key(D x) { return _mm512_slli_epi64(_mm512_castpd_si512(x), 1); }

  static D load(const double* p) { return _mm512_loadu_pd(p); }
  static D load_part(const double* p, size_t n) {
    return _mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << n) - 1), p);
  }
  static D splat(double v) { return _mm512_set1_pd(v); }
  static D zero() { return _mm512_setzero_pd(); }
  static D fms(D a, D b, D c) { return _mm512_fmsub_pd(a, b, c); }

  static Bounds bounds(const Window& w) {
    return {_mm512_set1_epi64(static_cast<int64_t>(w.lo_bits << 1)),
            _mm512_set1_epi64(static_cast<int64_t>((w.end_bits - w.lo_bits) << 1)), _mm512_set1_pd(w.splitter)};
  }
  static M window_nonzero(D x, const Bounds& b) {
    return _mm512_cmp_epu64_mask(_mm512_sub_epi64(key(x), b.lo), b.span, _MM_CMPINT_LT);
  }
  static M window(D x, const Bounds& b) { return window_nonzero(x, b) | is_zero(x); }
  static M is_zero(D x) {
    const __m512i k = key(x);
    return _mm512_testn_epi64_mask(k, k);
  }
  static M mand(M a, M b) { return a & b; }
  static M mor(M a, M b) { return a | b; }
  static M mandnot(M a, M b) { return a & static_cast<M>(~b); }
  static bool all(M m) { return m == 0xFF; }
  static bool any(M m) { return m != 0; }
  typedef int64_t I8 __attribute__((vector_size(64)));
  static bool all_lanes(I8 v) { return _mm512_movepi64_mask(reinterpret_cast<__m512i>(v)) == 0xFF; }

  static size_t store_out(M in, D x, double* out) {
    const M o = static_cast<M>(~in);
    _mm512_storeu_pd(out, _mm512_maskz_compress_pd(o, x));
    return static_cast<size_t>(__builtin_popcount(o));
  }

  static void split_add(M in, D x, D s, D& q, D& r) {
    const D h = _mm512_sub_pd(_mm512_add_pd(x, s), s);
    q = _mm512_mask_add_pd(q, in, q, h);
    r = _mm512_mask_add_pd(r, in, r, _mm512_sub_pd(x, h));
  }
  // mx holds keys (magnitude bits shifted left by one).
  static D max_where(D mx, M in, D x) {
    const __m512i m = _mm512_castpd_si512(mx);
    return _mm512_castsi512_pd(_mm512_mask_max_epu64(m, in, m, key(x)));
  }
  static uint64_t hmax_bits(D v) { return static_cast<uint64_t>(_mm512_reduce_max_epu64(_mm512_castpd_si512(v))) >> 1; }

  static double hsum(D v) { return _mm512_reduce_add_pd(v); }

  static void prefetch(const double* p) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + kPrefetchBytes));
  }

  static void add_pieces(uint64_t* row, const uint64_t* w) { kernels_avx2::V::add_pieces(row, w); }
};

#include "engine/sum_kernels.inc"

}  // namespace kernels_avx512
#pragma GCC pop_options
#pragma GCC diagnostic pop

const SumKernels* avx2_kernels() {
  static const SumKernels table{"avx2",
                                kernels_avx2::narrow_values,
                                kernels_avx2::narrow_products,
                                kernels_avx2::narrow_squares,
                                kernels_avx2::classify_scatter,
                                kernels_avx2::prepare_products,
                                kernels_avx2::column_range,
                                kernels_avx2::cross_sums,
                                kernels_avx2::spread_values,
                                kernels_avx2::spread_products,
                                kernels_avx2::spread_squares};
  return machine_runs(KernelLevel::kAvx2) ? &table : nullptr;
}

const SumKernels* avx512_kernels() {
  static const SumKernels table{"avx512",
                                kernels_avx512::narrow_values,
                                kernels_avx512::narrow_products,
                                kernels_avx512::narrow_squares,
                                kernels_avx512::classify_scatter,
                                kernels_avx512::prepare_products,
                                kernels_avx512::column_range,
                                kernels_avx512::cross_sums,
                                kernels_avx512::spread_values,
                                kernels_avx512::spread_products,
                                kernels_avx512::spread_squares};
  return machine_runs(KernelLevel::kAvx512) ? &table : nullptr;
}

}  // namespace tallix

#endif
