// Exact dot products: every product a*b enters a ProductAcc as its rounded
// value p and its rounding error e = fma(a, b, -p) (ProductAcc.add_product);
// the batch form below gives the same state, computed through the exponent
// bins of fast.h.
#pragma once

#include <cstdint>
#include <span>

#include "acc.h"

namespace tallix {

// acc.add_product(xs[i], ys[i]) for every i, in one batch.
// Precondition: xs.size() == ys.size() (callers check and report).
void add_products(ProductAcc& acc, std::span<const double> xs, std::span<const double> ys);

// Where the products and errors of a stream of pairs were last seen, carried
// from one batch to the next when a long stream is fed in blocks (the rows
// of CovMatrix): a guess about speed only, any value gives the same state.
struct ProductGuess {
  uint64_t p = 0, e = 0;  // exponent fields guessed for the products and the errors (0: none)
  int skip = 0;           // blocks still to go by the two-pass route after a miss
};
void add_products(ProductAcc& acc, std::span<const double> xs, std::span<const double> ys, ProductGuess& guess);

// The dot product state of two equal-length arrays.
inline ProductAcc dot_state(std::span<const double> xs, std::span<const double> ys) {
  ProductAcc acc;
  add_products(acc, xs, ys);
  return acc;
}

}  // namespace tallix
