// The one NaN that readouts computed in binary64 arithmetic return.
//
// IEEE 754 fixes the value of every operation except the sign and payload of
// a NaN result, and processors differ there: an invalid operation (inf - inf,
// 0/0) gives the negative quiet NaN 0xFFF8000000000000 on x86-64 and the
// positive 0x7FF8000000000000 on aarch64, and with a signaling and a quiet NaN
// operand x86-64 returns the first operand while aarch64 returns the
// signaling one, quieted. A readout whose result is NaN therefore returns
// kCanonicalNan, which is also the NaN of the exact readouts (value_f64), so
// its bits are the same on every machine.
#pragma once

#include <bit>
#include <cstdint>

namespace tallix {

inline constexpr uint64_t kCanonicalNanBits = 0x7FF8000000000000ULL;  // +, quiet, payload 0
inline constexpr double kCanonicalNan = std::bit_cast<double>(kCanonicalNanBits);

// x, or kCanonicalNan when x is any NaN.
inline double canonical_nan(double x) { return x != x ? kCanonicalNan : x; }

}  // namespace tallix
