/*
 * Runs one engine slice over paired values, either directly on a given part or through
 * all_or_nothing, which is handed a fresh ProductAcc{} and the slice as a callback.
 */
#include "states/dot.h"

namespace tallix {

BatchOutcome add_slice(ProductAcc& part, std::span<const double> xs, std::span<const double> ys, StopCheck& stop) {
  return engine::add_products(part, xs, ys, stop);
}

void add_products(ProductAcc& acc, std::span<const double> xs, std::span<const double> ys) {
  all_or_nothing(acc, ProductAcc{}, [&](ProductAcc& p, StopCheck& s) { return add_slice(p, xs, ys, s); });
}

// Unlike add_products, this passes on the caller's stop and returns the outcome.
BatchOutcome add_all(ProductAcc& acc, std::span<const double> xs, std::span<const double> ys, StopCheck& stop) {
  return all_or_nothing(acc, ProductAcc{}, stop,
                        [&](ProductAcc& p, StopCheck& s) { return add_slice(p, xs, ys, s); });
}

}  // namespace tallix
