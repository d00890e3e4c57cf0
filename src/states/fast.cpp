/*
 * Adds arrays of doubles to an exact accumulator, either as they are or rounded to binary32 first;
 * the add_all forms hand all_or_nothing an empty ExactAcc and a slice function that does the
 * adding.
 */
#include "states/fast.h"

namespace tallix {

void FastSum::extend(std::span<const double> xs) { add_all(acc, xs); }

BatchOutcome add_slice(ExactAcc& part, std::span<const double> xs, StopCheck& stop) {
  return engine::add_values(part, xs, stop);
}

void add_all(ExactAcc& acc, std::span<const double> xs) {
  // The lambda writes only to p, not to acc, so a slice that stops midway leaves no partial sum in
  // acc by itself.
  all_or_nothing(acc, ExactAcc{}, [&](ExactAcc& p, StopCheck& s) { return add_slice(p, xs, s); });
}

BatchOutcome add_all(ExactAcc& acc, std::span<const double> xs, StopCheck& stop) {
  return all_or_nothing(acc, ExactAcc{}, stop, [&](ExactAcc& p, StopCheck& s) { return add_slice(p, xs, s); });
}

BatchOutcome add_slice_f32(ExactAcc& part, std::span<const double> xs, StopCheck& stop) {
  CopyChunks chunk(1, xs.size());
  return by_chunks(xs.size(), [&](size_t start, size_t len) {
    double* r = chunk[0];
    // The narrowing cast does the rounding: 16777217 (2^24 + 1) is added as 16777216.
    for (size_t i = 0; i < len; ++i) r[i] = static_cast<double>(static_cast<float>(xs[start + i]));
    return engine::add_values(part, {r, len}, stop);
  });
}

void add_all_f32(ExactAcc& acc, std::span<const double> xs) {
  all_or_nothing(acc, ExactAcc{}, [&](ExactAcc& p, StopCheck& s) { return add_slice_f32(p, xs, s); });
}

BatchOutcome add_all_f32(ExactAcc& acc, std::span<const double> xs, StopCheck& stop) {
  return all_or_nothing(acc, ExactAcc{}, stop, [&](ExactAcc& p, StopCheck& s) { return add_slice_f32(p, xs, s); });
}

}  // namespace tallix
