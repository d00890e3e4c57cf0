/*
 * Feeds whole arrays into exact accumulators and into states built from several of them. Powers
 * above the second are first broken into a rounded square and its rounding error, so that each
 * product handed on has just two double factors. Inputs that need such derived arrays are taken in
 * pieces of kChunk values, which bounds the scratch buffers. Where a function works on a copy, the
 * assignment back must stay its last step.
 */
#include "batch.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dot.h"
#include "fast.h"

namespace tallix {

namespace {

// Values per round of the loops that derive arrays (binary32 roundings,
// squares): large enough that each batch call's bin set is well used, small
// enough to stay in cache.
constexpr size_t kChunk = size_t{1} << 15;

// The squares of xs as pairs (c, a): c = round(x*x), a = fma(x, x, -c);
// returns whether some pair may differ from the exact square.
bool split_squares(std::span<const double> xs, double* c, double* a) {
  bool lost = false;
  for (size_t i = 0; i < xs.size(); ++i) {
    const double x = xs[i];
    c[i] = x * x;
    // The fused operation rounds once, so this is the error of c[i]: for x = 1 + 2^-30, c is 1 +
    // 2^-29 and a is 2^-60.
    a[i] = std::fma(x, x, -c[i]);
    lost |= square_pair_inexact(x, c[i]);
  }
  return lost;
}

}  // namespace

void add_all(ExactAcc& acc, std::span<const double> xs) {
  ExactAcc t = acc;
  add_batch(t, xs);
  acc = t;
}

void add_all_f32(ExactAcc& acc, std::span<const double> xs) {
  // Sized for the largest piece, so short inputs allocate only what they use.
  std::vector<double> buf(std::min(xs.size(), kChunk));
  ExactAcc t = acc;
  for (size_t start = 0; start < xs.size(); start += kChunk) {
    // The last piece may be shorter: 40000 values give pieces of 32768 and 7232.
    const size_t m = std::min(kChunk, xs.size() - start);
    for (size_t i = 0; i < m; ++i) buf[i] = static_cast<double>(static_cast<float>(xs[start + i]));
    add_batch(t, {buf.data(), m});
  }
  acc = t;
}

void add_products_all(ProductAcc& acc, std::span<const double> xs, std::span<const double> ys) {
  // Surplus values of the longer array are ignored.
  const size_t n = std::min(xs.size(), ys.size());
  ProductAcc t = acc;
  add_products(t, xs.first(n), ys.first(n));  // the same flags as add_product, pair by pair
  acc = t;
}

void add_all(Moments& m, std::span<const double> xs) {
  Moments t = m;
  add_batch(t.sum_x, xs);
  add_products_all(t.sum_xx, xs, xs);
  m = t;
}

void add_all(Moments4& m, std::span<const double> xs) {
  const size_t cap = std::min(xs.size(), kChunk);
  std::vector<double> c(cap), a(cap);
  Moments4 t = m;
  for (size_t start = 0; start < xs.size(); start += kChunk) {
    const auto x = xs.subspan(start, std::min(kChunk, xs.size() - start));
    const std::span<const double> cs(c.data(), x.size()), as(a.data(), x.size());
    // Or-ed in, so a loss seen in an earlier piece or call stays recorded.
    t.square_lost |= split_squares(x, c.data(), a.data());
    add_batch(t.sum_x, x);
    add_products_all(t.sum_xx, x, x);
    // With x^2 = c + a, the cube is x*c + x*a.
    add_products_all(t.sum_xxx, x, cs);
    add_products_all(t.sum_xxx, x, as);
    // The fourth power is (c + a)^2 = c*c + 2*c*a + a*a; the cross term is added twice instead of
    // being doubled.
    add_products_all(t.sum_xxxx, cs, cs);
    add_products_all(t.sum_xxxx, cs, as);
    add_products_all(t.sum_xxxx, cs, as);
    add_products_all(t.sum_xxxx, as, as);
  }
  m = t;
}

void add_all(WeightedMoments& m, std::span<const double> xs, std::span<const double> ws) {
  const size_t n = std::min(xs.size(), ws.size());
  const size_t cap = std::min(n, kChunk);
  std::vector<double> c(cap), a(cap);
  WeightedMoments t = m;
  for (size_t start = 0; start < n; start += kChunk) {
    const size_t len = std::min(kChunk, n - start);
    const auto x = xs.subspan(start, len);
    const auto w = ws.subspan(start, len);
    const std::span<const double> cs(c.data(), len), as(a.data(), len);
    t.square_lost |= split_squares(x, c.data(), a.data());
    add_batch(t.sum_w, w);
    add_products_all(t.sum_wx, x, w);
    // The weight multiplies both parts of the square: w*x^2 = w*c + w*a.
    add_products_all(t.sum_wxx, w, cs);
    add_products_all(t.sum_wxx, w, as);
  }
  m = t;
}

void add_all(Cov& c, std::span<const double> xs, std::span<const double> ys) {
  const size_t n = std::min(xs.size(), ys.size());
  // Both sides are cut to the common length first, so all five sums cover the same pairs.
  const auto x = xs.first(n), y = ys.first(n);
  Cov t = c;
  add_batch(t.sum_x, x);
  add_batch(t.sum_y, y);
  add_products_all(t.sum_xx, x, x);
  add_products_all(t.sum_yy, y, y);
  add_products_all(t.sum_xy, x, y);
  c = t;
}

void add_all(Histogram& h, std::span<const double> xs) { h.add_all(xs); }

void add_all(Extrema& e, std::span<const double> xs) {
  // Updates e directly, as the loop needs no scratch space.
  for (double x : xs) e.add(x);
}

}  // namespace tallix
