// Fixed-edge histogram of binary64 values, compared in IEEE 754 total order.
//
// State: n >= 1 edges and n + 1 saturating counts. counts[0] holds values
// below edges[0], counts[i] (0 < i < n) values v with edges[i-1] <= v <
// edges[i], counts[n] values at or above edges[n-1]; NaN values touch no bin
// and are counted in nan_count. The state depends only on the multiset of
// values added, so it has no order to remember.
//
// Edges given to make() are at least two, finite and strictly increasing in
// total order. A decoded histogram keeps its edges exactly as stored (they
// may be unsorted, non-finite or a single edge): the fixed binary search of
// bin_index() still yields an index in 0..n, which is the defined result.
//
// Encoded form (21 + 16n bytes, little-endian): n (u32), invalid (u8, 0/1),
// the n edges as binary64 bit patterns, the n + 1 counts (u64), nan_count (u64).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "acc.h"
#include "bytes.h"

namespace tallix {

// IEEE 754 totalOrder as a signed key: flip the low 63 bits of negative
// patterns. -0.0 orders below +0.0; negative NaNs below -inf, positive NaNs
// above +inf.
inline int64_t total_order_key(double x) {
  const int64_t b = static_cast<int64_t>(bits_of(x));
  return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}
inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }
inline bool total_less_eq(double a, double b) { return total_order_key(a) <= total_order_key(b); }

struct Histogram {
  std::vector<double> edges;     // n >= 1
  std::vector<uint64_t> counts;  // n + 1, bin 0 first
  uint64_t nan_count = 0;
  bool invalid = false;          // set only by decode; blocks counts() and quantiles

  static constexpr size_t kHeaderSize = 5;  // n (u32) + invalid (u8)

  // A new histogram over `edges`, or nullopt unless there are at least two,
  // all finite and strictly increasing in total order.
  static std::optional<Histogram> make(std::span<const double> edges);

  // Bin of x by the fixed binary search: the number of search steps depends
  // only on n. For sorted edges it is the number of edges <= x.
  size_t bin_index(double x) const {
    size_t base = 0;
    size_t size = edges.size();
    const int64_t key = total_order_key(x);
    while (size > 1) {
      const size_t half = size / 2;
      const size_t mid = base + half;
      if (total_order_key(edges[mid]) <= key) base = mid;
      size -= half;
    }
    return total_order_key(edges[base]) <= key ? base + 1 : base;
  }

  void add(double x) {
    if (x != x) {
      sat_inc(nan_count);
      return;
    }
    sat_inc(counts[bin_index(x)]);
  }

  // Saturating sum of every bin, outer bins included, NaNs excluded.
  uint64_t total() const;

  // The edges (lower, upper) of the bin holding the q-quantile, or nullopt
  // when invalid, q outside [0, 1], nothing counted, the total (or a bin)
  // saturated, or the quantile falls in an outer bin.
  std::optional<std::pair<double, double>> quantile_bounds(double q) const;

  // nullopt only when n does not fit the 4-byte count of the record.
  std::optional<Bytes> encode() const;

  // Rejects a record shorter than the header, with an invalid byte above 1,
  // with n = 0, or whose length is not exactly 21 + 16n. Nothing is
  // allocated before the length has been checked.
  static std::optional<Histogram> decode(std::string_view rec);
};

}  // namespace tallix
