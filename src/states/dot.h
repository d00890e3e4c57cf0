// Exact dot products: every product a*b enters a ProductAcc as its rounded
// value p and its rounding error e = fma(a, b, -p) (ProductAcc.add_product);
// the batch form gives the same state through the summation engine
// (sum_engine.h).
#pragma once

#include <span>

#include "exact/acc.h"

namespace tallix {

// acc.add_product(xs[i], ys[i]) for every i, as one batch, all or nothing
// (defined with the other batches, batch.cpp). Precondition: xs.size() ==
// ys.size() (callers check and report; ensure()).
void add_products(ProductAcc& acc, std::span<const double> xs, std::span<const double> ys);

// The dot product state of two equal-length arrays.
inline ProductAcc dot_state(std::span<const double> xs, std::span<const double> ys) {
  ProductAcc acc;
  add_products(acc, xs, ys);
  return acc;
}

}  // namespace tallix
