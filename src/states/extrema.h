// Minimum and maximum of binary64 values in IEEE 754 total order, so the
// result does not depend on arrival order, not even for signed zeros.
//
// State: min and max (+0.0 until a non-NaN value arrives), a saturating
// count of every value (NaNs included), saw_nan (sticky; makes the readouts
// undefined) and has_value (a non-NaN value was seen).
//
// Byte record (25 bytes, little-endian): min bits (u64), max bits (u64),
// flags (u8: bit 0 saw_nan, bit 1 has_value), count (u64, unaligned).
#pragma once

#include <cstdint>
#include <span>
#include <optional>
#include <string_view>

#include "exact/acc.h"
#include "exact/bytes.h"
#include "exact/nan.h"
#include "exact/total_order.h"

namespace tallix {

struct Extrema {
  double min = 0.0;
  double max = 0.0;
  uint64_t count = 0;
  bool saw_nan = false;
  bool has_value = false;

  static constexpr size_t kRecordSize = 25;

  void add(double x) {
    sat_inc(count);
    if (x != x) {
      saw_nan = true;
      return;
    }
    if (!has_value) {
      min = max = x;
      has_value = true;
      return;
    }
    if (total_less(x, min)) min = x;
    if (total_less(max, x)) max = x;
  }

  // The extremes of both states, as if every value of `o` had been added
  // here: counts add (saturating), the flags combine by OR, and min and max
  // are taken in total order (a side without a value contributes none).
  void merge(const Extrema& o) {
    count = sat_add(count, o.count);
    saw_nan = saw_nan || o.saw_nan;
    if (!o.has_value) return;
    if (!has_value) {
      min = o.min;
      max = o.max;
      has_value = true;
      return;
    }
    if (total_less(o.min, min)) min = o.min;
    if (total_less(max, o.max)) max = o.max;
  }

  bool defined() const { return has_value && !saw_nan; }
  std::optional<double> min_value() const { return defined() ? std::optional(min) : std::nullopt; }
  std::optional<double> max_value() const { return defined() ? std::optional(max) : std::nullopt; }
  // max - min as one binary64 subtraction; a NaN difference (the same
  // infinity twice, or a decoded NaN extreme) is returned as the canonical NaN.
  std::optional<double> range() const {
    return defined() ? std::optional(canonical_nan(max - min)) : std::nullopt;
  }

  Bytes to_bytes() const;

  // Rejects a record that is not kRecordSize bytes long, flags above 3, and
  // non-zero extremes without has_value.
  static std::optional<Extrema> from_bytes(std::string_view rec);
};

// The batch entry (engine/batch.h: forms): e.add(x) for each x.
void add_all(Extrema& e, std::span<const double> xs);

}  // namespace tallix
