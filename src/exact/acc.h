// Exact fixed-point accumulation of binary64 values.
//
// Assumptions (checked at compile time where possible):
//   1. `double` is IEEE 754 binary64 and `float` is binary32, both round to
//      nearest, ties to even, with no extended intermediate precision and no
//      contraction of a*b+c into a fused operation (built with
//      -ffp-contract=off; `fma` is called only where the rules name it).
//   2. Every finite binary64 value is an integer multiple of 2^-1074 (the
//      smallest subnormal) and below 2^1024 in magnitude, so it is an integer
//      of at most 2098 bits once scaled by 2^1074.
//
// ExactAcc holds N, a 2176-bit two's complement integer in 34 little-endian
// 64-bit limbs (limbs[0] least significant). Bit i of N weighs 2^(i-1074), so
// the value held is V = N * 2^-1074. Addition is integer addition, hence
// associative and commutative: the state depends only on the multiset of
// values added. Arithmetic wraps modulo 2^2176 (more than 2^77 additions of
// the largest finite value are needed to reach the sign bit).
//
// Invariants:
//   - zero is only N == 0; the sign of a zero input is not recorded;
//   - NaN and infinities never touch the limbs, only their sticky flag;
//   - `count` counts every value presented to add() and saturates at 2^64-1.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "exact/bytes.h"

namespace tallix {

static_assert(std::numeric_limits<double>::is_iec559, "binary64 required");
static_assert(std::numeric_limits<float>::is_iec559, "binary32 required");

inline constexpr int kLimbs = 34;                 // 2176 bits
inline constexpr int kLimbBits = 64;
inline constexpr int kAccBits = kLimbs * kLimbBits;  // 2176
inline constexpr int kUnitShift = 1074;           // bit 0 weighs 2^-1074
inline constexpr uint64_t kCountMax = ~uint64_t{0};

using Limbs = std::array<uint64_t, kLimbs>;

inline uint64_t bits_of(double x) { return std::bit_cast<uint64_t>(x); }
inline double double_of(uint64_t b) { return std::bit_cast<double>(b); }

// Fields of a binary64 bit pattern: sign (bit 63), biased exponent E (bits
// 52-62), fraction f (bits 0-51).
inline constexpr int kFractionBits = 52;
inline constexpr uint64_t kFractionMask = (uint64_t{1} << kFractionBits) - 1;
inline constexpr uint64_t kHiddenBit = uint64_t{1} << kFractionBits;  // of a normal significand
inline constexpr int kExponentBias = 1023;                            // E = exponent + bias
inline constexpr uint32_t kSpecialExponent = 0x7FF;                  // E of infinities and NaNs
inline constexpr uint64_t kSignBit = uint64_t{1} << 63;
inline constexpr uint64_t kPosInfBits = uint64_t{kSpecialExponent} << kFractionBits;
inline constexpr uint64_t kNegInfBits = kSignBit | kPosInfBits;

// Saturating count helpers.
inline uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  return s < a ? kCountMax : s;
}
inline void sat_inc(uint64_t& c) {
  if (c != kCountMax) ++c;
}
// A count that has reached 2^64 - 1 no longer says how many values there
// were: a statistic whose formula uses it has no value.
inline bool saturated(uint64_t c) { return c == kCountMax; }

struct ExactAcc {
  Limbs limbs{};        // N, two's complement, limbs[0] least significant
  uint64_t count = 0;   // values presented to add(), saturating
  bool nan = false;     // a NaN was added (sticky)
  bool pos_inf = false; // +infinity was added (sticky)
  bool neg_inf = false; // -infinity was added (sticky)

  // Adds x exactly. Counts every value, including zeros and non-finite ones.
  // Branch-free in the sign: a negative value adds the two's complement of
  // its two words (~hi:~lo + 1) and then -1 to every limb above them, which
  // leaves those limbs as they are when the two words carried out (the
  // usual case) and borrows from them otherwise. A zero adds 0 or -0 and
  // needs no test.
  [[gnu::always_inline]] inline void add(double x) {
    sat_inc(count);
    const uint64_t b = bits_of(x);
    const uint32_t E = static_cast<uint32_t>((b >> kFractionBits) & kSpecialExponent);
    const uint64_t f = b & kFractionMask;
    if (E == kSpecialExponent) [[unlikely]] {
      add_special(b >> 63, f);
      return;
    }
    const uint64_t normal = E != 0;
    const uint64_t M = f | (normal << kFractionBits);
    const uint32_t k = E - static_cast<uint32_t>(normal);
    const int j = static_cast<int>(k >> 6);
    const uint32_t r = k & 63;
    if (r > 63) __builtin_unreachable();  // lets the compiler shift the pair with one double shift
    const unsigned __int128 placed = static_cast<unsigned __int128>(M) << r;
    const uint64_t lo = static_cast<uint64_t>(placed);
    const uint64_t hi = static_cast<uint64_t>(placed >> 64);
    const uint64_t neg = b >> 63;
    const uint64_t mask = 0 - neg;
    const uint64_t a0 = limbs[j] + (lo ^ mask);
    const uint64_t c0 = a0 < limbs[j];
    const uint64_t s0 = a0 + neg;
    const uint64_t c1 = c0 | (s0 < a0);
    limbs[j] = s0;
    const uint64_t a1 = limbs[j + 1] + (hi ^ mask);
    const uint64_t d0 = a1 < limbs[j + 1];
    const uint64_t s1 = a1 + c1;
    const uint64_t carry = d0 | (s1 < a1);
    limbs[j + 1] = s1;
    // What reaches limbs[j + 2]: carry - neg, one of -1, 0, +1.
    if (carry != neg) [[unlikely]]
      ripple(j + 2, carry);
  }

  // Adds every limb of `other` (one 2176-bit addition), ORs the flags and
  // adds the counts with saturation.
  void merge(const ExactAcc& other);

  // Subtracts `other` if it carries no flag and its count does not exceed
  // ours; returns false and changes nothing otherwise.
  bool try_unmerge(const ExactAcc& other);

  bool is_negative() const { return (limbs[kLimbs - 1] >> 63) != 0; }

  // Two's complement negation of N, as a new limb array.
  Limbs negated() const;

  bool any_flag() const { return nan || pos_inf || neg_inf; }

  friend bool operator==(const ExactAcc&, const ExactAcc&) = default;

 private:
  // Adds +1 (up) or -1 at limb i and carries or borrows on upward.
  void ripple(int i, uint64_t up) {
    if (up) {
      for (; i < kLimbs; ++i)
        if (++limbs[i] != 0) break;
    } else {
      for (; i < kLimbs; ++i)
        if (limbs[i]-- != 0) break;
    }
  }

  void add_special(uint64_t s, uint64_t f) {
    if (f != 0)
      nan = true;
    else if (s)
      neg_inf = true;
    else
      pos_inf = true;
  }
};

// Exponent of the lowest set bit of a finite nonzero x: x = odd * 2^lsb_exponent(x).
inline int lsb_exponent(double x) {
  const uint64_t b = bits_of(x);
  const int E = static_cast<int>((b >> kFractionBits) & kSpecialExponent);
  const uint64_t M = E ? (b & kFractionMask) | kHiddenBit : b & kFractionMask;
  return (E ? E - 1075 : -1074) + std::countr_zero(M);
}

// Products at or above this magnitude always have an exactly representable
// rounding error: a*b >= 2^-970 puts the lowest bit of the exact product at or
// above 2^(-970-104) = 2^-1074.
inline constexpr double kExactProductMin = 0x1p-969;

// Whether the exact product of the finite nonzero a and b is a multiple of
// 2^-1074, which makes its rounding error a*b - round(a*b) a binary64 value
// (below 2^-969 that error lies in the subnormal range, where every multiple
// of 2^-1074 is representable). fma then returns it exactly.
inline bool product_error_exact(double a, double b) { return lsb_exponent(a) + lsb_exponent(b) >= -1074; }

// Whether the pair (p, e) of the product a*b, p = round(a*b), e = fma(a, b,
// -p), may differ from the exact product: p fell below 2^-1022 (e may then
// have been rounded too), or e needs bits below 2^-1074. Below 2^-969 the
// error term may need such bits. A NaN factor counts as nonzero; a NaN
// product never compares below. Every path that adds products uses this rule.
inline bool product_loses_exactness(double a, double b, double p) {
  return std::fabs(p) < kExactProductMin && !(a == 0.0) && !(b == 0.0) &&
         (std::fabs(p) < 0x1p-1022 || !product_error_exact(a, b));
}

// A sum of products a*b held exactly as the rounded product p plus its
// rounding error e = fma(a, b, -p). Every add_product adds 2 to acc.count.
struct ProductAcc {
  ExactAcc acc;
  bool exactness_lost = false;  // a nonzero product fell below 2^-1022, or its error term was inexact (sticky)

  inline void add_product(double a, double b) {
    const double p = a * b;
    const double e = std::fma(a, b, -p);
    if ((bits_of(p) & ~kSignBit) == kPosInfBits) [[unlikely]] {  // an infinite product
      acc.add(p);
      sat_inc(acc.count);
      return;
    }
    if (product_loses_exactness(a, b, p)) [[unlikely]]
      exactness_lost = true;
    acc.add(p);
    acc.add(e);
  }

  void merge(const ProductAcc& other) {
    acc.merge(other.acc);
    exactness_lost |= other.exactness_lost;
  }

  friend bool operator==(const ProductAcc&, const ProductAcc&) = default;
};

// ---- Correctly rounded readout -------------------------------------------

struct BinaryFormat {
  int p;     // fraction bits
  int emin;  // smallest normal exponent
  int emax;  // largest finite exponent
};
inline constexpr BinaryFormat kBinary64{52, -1022, 1023};
inline constexpr BinaryFormat kBinary32{23, -126, 127};

// Rounds the non-negative magnitude `mag` (bit i weighs 2^(i-1074)) to the
// nearest value of `fmt`, ties to even, and applies the sign. The result is
// returned as a binary64 that, for kBinary32, is exactly a binary32 value.
double round_to_binary(const Limbs& mag, bool negative, BinaryFormat fmt);

// Readouts with the NaN/infinity priority: nan, both infinities (NaN),
// +inf, -inf, then the rounded finite value.
double value_f64(const ExactAcc& a);
// a's value (its limbs; the flags are not read) divided by n >= 1, rounded
// once to binary64 (nearest, ties to even), when the quotient is zero or
// normal: about a hundred cycles, where a ratio of big integers costs about
// a microsecond. nullopt when the quotient is subnormal.
std::optional<double> quotient_f64(const ExactAcc& a, uint64_t n);
float value_f32(const ExactAcc& a);

// ---- Byte records ---------------------------------------------------------
//
// AccRecord (281 bytes): limbs[0..33] as 8-byte little-endian words, then a
// flags byte (bit 0 nan, bit 1 pos_inf, bit 2 neg_inf, bits 3-7 zero), then
// the count as an unaligned 8-byte little-endian word.
// ProductAccRecord (282 bytes): the AccRecord of `acc`, then exactness_lost
// as one byte, 0 or 1.
inline constexpr size_t kAccRecordSize = 281;
inline constexpr size_t kProductAccRecordSize = 282;

void encode_acc(const ExactAcc& a, ByteWriter& w);
void encode_product_acc(const ProductAcc& a, ByteWriter& w);
Bytes encode_acc(const ExactAcc& a);
Bytes encode_product_acc(const ProductAcc& a);

// Decoders reject a slice of any other length than the record's and
// out-of-range flag bytes; every other bit pattern is a valid state.
std::optional<ExactAcc> decode_acc(std::string_view rec);
std::optional<ProductAcc> decode_product_acc(std::string_view rec);

// Reads one record from `r`; false if it is short or rejected.
bool read_acc(ByteReader& r, ExactAcc& out);
bool read_product_acc(ByteReader& r, ProductAcc& out);

}  // namespace tallix
