/*
 * Converts Extrema to and from its fixed-size record, and folds a span into it value by value.
 */
#include "states/extrema.h"

namespace tallix {

Bytes Extrema::to_bytes() const {
  ByteWriter w(kRecordSize);
  w.f64(min);
  w.f64(max);
  w.u8(static_cast<uint8_t>((has_value ? 2 : 0) | (saw_nan ? 1 : 0)));
  w.u64(count);
  return w.take();
}

std::optional<Extrema> Extrema::from_bytes(std::string_view rec) {
  // This length covers the four reads below: 8 + 8 + 1 + 8 = 25 bytes.
  if (rec.size() != kRecordSize) return std::nullopt;
  ByteReader r(rec);
  uint64_t lo, hi, count;
  uint8_t flags;
  r.u64(lo);
  r.u64(hi);
  r.u8(flags);
  r.u64(count);
  if (flags > 3) return std::nullopt;
  const bool has_value = (flags & 2) != 0;
  // Compares raw bits, so -0.0 is rejected too: without a value both extremes must be +0.0.
  if (!has_value && (lo != 0 || hi != 0)) return std::nullopt;
  Extrema e;
  e.min = double_of(lo);
  e.max = double_of(hi);
  e.count = count;
  e.saw_nan = (flags & 1) != 0;
  e.has_value = has_value;
  return e;
}

void add_all(Extrema& e, std::span<const double> xs) {
  for (const double x : xs) e.add(x);
}

}  // namespace tallix
