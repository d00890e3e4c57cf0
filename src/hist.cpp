/*
 * Builds a histogram from checked edges, turns its counts into a total and quantile brackets, and
 * converts it to and from a binary record. make() is strict about edges, while decode() checks
 * only the record's shape, so a decoded histogram can hold edges that make() would refuse. The
 * invalid flag travels in the record and shuts off quantile_bounds().
 */
#include "hist.h"

#include <algorithm>
#include <cmath>

namespace tallix {

namespace {
constexpr uint64_t kMaxFinitePattern = 0x7FEFFFFFFFFFFFFFULL;
constexpr uint64_t kSignMask = uint64_t{1} << 63;
}  // namespace

std::optional<Histogram> Histogram::make(std::span<const double> edges) {
  if (edges.size() < 2) return std::nullopt;
  for (size_t i = 0; i < edges.size(); ++i) {
    // With the sign cleared, only infinities and NaNs have patterns above the largest finite one,
    // so one integer compare rejects both.
    if ((bits_of(edges[i]) & ~kSignMask) > kMaxFinitePattern) return std::nullopt;
    if (i > 0 && !total_less(edges[i - 1], edges[i])) return std::nullopt;
  }
  Histogram h;
  h.edges.assign(edges.begin(), edges.end());
  h.counts.assign(edges.size() + 1, 0);
  return h;
}

uint64_t Histogram::total() const {
  uint64_t t = 0;
  for (uint64_t c : counts) t = sat_add(t, c);
  return t;
}

std::optional<std::pair<double, double>> Histogram::quantile_bounds(double q) const {
  if (invalid) return std::nullopt;
  if (!(q >= 0.0 && q <= 1.0)) return std::nullopt;  // NaN fails too
  const uint64_t tot = total();
  if (tot == 0) return std::nullopt;
  // A saturated bin saturates the total too; either way the ranks are lost.
  if (saturated(tot)) return std::nullopt;
  // One rounding for the conversion, one for the product, then the ceiling.
  const double scaled = std::ceil(static_cast<double>(tot) * q);
  uint64_t rank;
  if (scaled < 0.0)
    rank = 0;
  else if (scaled >= 0x1p64)
    rank = kCountMax;
  else
    rank = static_cast<uint64_t>(scaled);
  // Rank 0, from q = 0, becomes 1, or an empty bin 0 would already satisfy running >= 0. The min
  // undoes rounding up: tot = 2^53 + 3 converts to 2^53 + 4, a rank the running sum would not
  // reach.
  const uint64_t target = rank == 0 ? 1 : std::min(rank, tot);
  const size_t n = edges.size();
  size_t k = 0;
  uint64_t running = 0;
  for (; k < counts.size(); ++k) {
    running = sat_add(running, counts[k]);
    if (running >= target) break;
  }
  // The running sum reaches the (saturating) total at the last bin at the latest.
  if (k == 0 || k >= n) return std::nullopt;
  return std::pair{edges[k - 1], edges[k]};
}

std::optional<Bytes> Histogram::encode() const {
  const uint64_t n = edges.size();
  if (n > UINT32_MAX) return std::nullopt;
  ByteWriter w(21 + 16 * n);
  w.u32(static_cast<uint32_t>(n));
  w.u8(invalid ? 1 : 0);
  for (double e : edges) w.f64(e);
  for (uint64_t c : counts) w.u64(c);
  w.u64(nan_count);
  return w.take();
}

std::optional<Histogram> Histogram::decode(std::string_view rec) {
  ByteReader r(rec);
  uint32_t n32;
  uint8_t inv;
  if (!r.u32(n32) || !r.u8(inv)) return std::nullopt;
  if (inv > 1) return std::nullopt;
  if (n32 == 0) return std::nullopt;
  // 64-bit arithmetic: 21 + 16 * (2^32 - 1) cannot overflow.
  const uint64_t n = n32;
  // The resizes wait for this test, and the exact length also means the unchecked reads below find
  // all their bytes.
  if (static_cast<uint64_t>(rec.size()) != 21 + 16 * n) return std::nullopt;
  Histogram h;
  h.invalid = inv == 1;
  h.edges.resize(n);
  h.counts.resize(n + 1);
  for (double& e : h.edges) r.f64(e);
  for (uint64_t& c : h.counts) r.u64(c);
  r.u64(h.nan_count);
  return h;
}

}  // namespace tallix
