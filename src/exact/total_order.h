// IEEE 754 totalOrder on binary64, as a signed 64-bit key per value.
//
// The key of the bit pattern b is b with its low 63 bits flipped when the
// sign bit is set: b ^ ((b >> 63, arithmetic) >>> 1). Keys compare as signed
// integers in the order of the values: numeric order for finite values and
// infinities, -0.0 (key -1) below +0.0 (key 0), negative NaNs below -inf and
// positive NaNs above +inf. The smallest key (INT64_MIN) and the largest
// (INT64_MAX) belong to NaN patterns only (0xFFFFFFFFFFFFFFFF and
// 0x7FFFFFFFFFFFFFFF), so they can stand for -infinity and +infinity of the
// order wherever NaNs are kept apart.
#pragma once

#include <bit>
#include <cstdint>

namespace tallix {

inline int64_t total_order_key(double x) {
  const int64_t b = std::bit_cast<int64_t>(x);
  return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}

// Whether a key is a NaN's: beyond the keys of -inf and +inf.
inline bool is_nan_key(int64_t key) {
  constexpr uint64_t kPosInf = 0x7FF0000000000000;  // key of +inf; the key of -inf is -kPosInf - 1
  return static_cast<uint64_t>(key) + (kPosInf + 1) > 2 * kPosInf + 1;
}

inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

}  // namespace tallix
