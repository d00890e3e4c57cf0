// The batch loop of the exact dot product.
//
// Per pair: p = a*b rounded, e = a*b - p. Where both factors' exponents lie
// in [-485, 485], the split cannot overflow and no partial product can fall
// below 2^-1074, so Dekker's two-product (Veltkamp split, four exact partial
// products) yields the exact error, which is representable and therefore
// equal to fma(a, b, -p) bit for bit; elsewhere the C library's fma is
// called. On x86-64 processors with an FMA unit the fused instruction is used
// throughout (same values: fma is correctly rounded wherever it is computed).
//
// p and e go into the exponent bins like any summands. Those factor ranges
// keep |p| >= 2^-970, so only the fma branch can lose exactness. An infinite
// or NaN p sends p and e to the non-finite bins, which are never folded; the
// chunk is then rescanned for the flags, where an infinite p alone counts
// (its e is not added, ProductAcc.add_product step 2).
#include "dot.h"

#include <algorithm>
#include <cmath>

#include "fast.h"

namespace tallix {

namespace {

constexpr size_t kMinBatch = 1024;
// Two summands per pair, two lanes per pair: each lane takes one summand per
// pair, and lane 0/1 also the last odd pair of the chunk.
constexpr size_t kChunkPairs = 2 * (ExponentBins::kLaneCapacity - 1);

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

template <bool kHwFma>
inline void put_pair(ExponentBins& bins, int lane, double a, double b, bool& lost) {
  const double p = a * b;
  double e;
  if (kHwFma) {
    e = std::fma(a, b, -p);
    if (product_loses_exactness(a, b, p)) [[unlikely]]
      lost = true;
  } else if (in_split_range(bits_of(a)) && in_split_range(bits_of(b))) [[likely]] {
    e = two_product_err(a, b, p);
  } else {
    e = std::fma(a, b, -p);
    if (product_loses_exactness(a, b, p)) lost = true;
  }
  bins.put(lane, p);
  bins.put(lane + 1, e);
}

void scan_non_finite_products(ExactAcc& acc, const double* a, const double* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint64_t u = bits_of(a[i] * b[i]);
    if (((u >> 52) & 0x7FF) != 0x7FF) continue;
    if (u & ExponentBins::kFracMask)
      acc.nan = true;  // p and e both NaN
    else if (u >> 63)
      acc.neg_inf = true;
    else
      acc.pos_inf = true;
  }
}

template <bool kHwFma>
inline void batch(ProductAcc& acc, const double* a, const double* b, size_t n) {
  acc.acc.count = sat_add(acc.acc.count, sat_add(n, n));
  ExponentBins bins;
  bool lost = false;
  for (size_t start = 0; start < n; start += kChunkPairs) {
    const size_t m = std::min(kChunkPairs, n - start);
    const double* ca = a + start;
    const double* cb = b + start;
    size_t i = 0;
    for (; i + 2 <= m; i += 2) {
      put_pair<kHwFma>(bins, 0, ca[i], cb[i], lost);
      put_pair<kHwFma>(bins, 2, ca[i + 1], cb[i + 1], lost);
    }
    if (i < m) put_pair<kHwFma>(bins, 0, ca[i], cb[i], lost);
    if (bins.saw_non_finite()) [[unlikely]]
      scan_non_finite_products(acc.acc, ca, cb, m);
    bins.fold_into(acc.acc.limbs);
  }
  acc.exactness_lost |= lost;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("fma"))) void batch_hw_fma(ProductAcc& acc, const double* a, const double* b, size_t n) {
  batch<true>(acc, a, b, n);
}
bool has_hw_fma() {
  static const bool yes = __builtin_cpu_supports("fma");
  return yes;
}
#else
// Elsewhere std::fma is the instruction wherever the baseline has one
// (aarch64) and a library call otherwise; the split covers the common range.
void batch_hw_fma(ProductAcc& acc, const double* a, const double* b, size_t n) { batch<false>(acc, a, b, n); }
bool has_hw_fma() { return false; }
#endif

}  // namespace

void add_products(ProductAcc& acc, std::span<const double> xs, std::span<const double> ys) {
  const size_t n = std::min(xs.size(), ys.size());
  if (n < kMinBatch) {
    for (size_t i = 0; i < n; ++i) acc.add_product(xs[i], ys[i]);
    return;
  }
  if (has_hw_fma())
    batch_hw_fma(acc, xs.data(), ys.data(), n);
  else
    batch<false>(acc, xs.data(), ys.data(), n);
}

}  // namespace tallix
