// Exact dot products: every product a*b enters a ProductAcc as its rounded
// value p and its rounding error e = fma(a, b, -p) (ProductAcc.add_product);
// the batch form gives the same state through the summation engine
// (sum_engine.h).
#pragma once

#include <span>

#include "engine/batch.h"
#include "exact/acc.h"

namespace tallix {

// acc.add_product(xs[i], ys[i]) for every i, as one batch, all or nothing.
// Precondition: xs.size() == ys.size() (callers check and report; ensure()).
void add_products(ProductAcc& acc, std::span<const double> xs, std::span<const double> ys);

// The same batch in the other forms (engine/batch.h), exactness flag included.
BatchOutcome add_all(ProductAcc& acc, std::span<const double> xs, std::span<const double> ys, StopCheck& stop);
BatchOutcome add_slice(ProductAcc& part, std::span<const double> xs, std::span<const double> ys, StopCheck& stop);

}  // namespace tallix
