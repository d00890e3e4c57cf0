// What the batch methods (extend) of the accumulator classes share: their
// docstrings and the equal-length check of paired inputs.
#pragma once

#include <cstddef>
#include <source_location>
#include <string>

#include "classdef.h"

namespace tallix::py {

inline constexpr Str kExtendDoc = "Adds every value of xs in order; the same state as calling add() on each.";
inline constexpr Str kExtendPairsDoc =
    "Adds every pair (xs[i], ws[i]) in order; the same state as calling add() on each.";
inline constexpr Str kExtendXYDoc =
    "Adds every pair (xs[i], ys[i]) in order; the same state as calling add() on each.";
inline constexpr Str kExtendRowsDoc =
    "Adds every row (rows[i], ys[i]) in order; the same state as calling add() on each.";

// Paired inputs must have equal lengths, like the two arrays of a dot
// product: checked before anything is added, an internal invariant failure
// otherwise.
inline void check_pair_lengths(const char* what, size_t a, size_t b,
                               std::source_location where = std::source_location::current()) {
  if (a == b) return;
  throw InternalFailure{std::string(what) + " (got " + std::to_string(a) + " and " + std::to_string(b) + ")", where};
}

}  // namespace tallix::py
