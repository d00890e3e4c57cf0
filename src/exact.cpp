/*
 * Carries exact signed integers of unbounded size on GMP and turns accumulator contents into them.
 * An accumulator passes through a flag check first, then its fixed-width two's complement words
 * become one signed integer counted in the accumulator's unit. Callers do arithmetic on such
 * integers without rounding, and round_ratio rounds once, at the end, to a double.
 */
#include "exact.h"

#include <algorithm>

#include "invariant.h"

namespace tallix {

static_assert(sizeof(unsigned long) == 8, "LP64 platform expected (mpz_*_ui take 64-bit values)");

ExactInt::ExactInt(uint64_t u) { mpz_init_set_ui(v_, static_cast<unsigned long>(u)); }

ExactInt ExactInt::from_i64(int64_t i) {
  ExactInt r;
  mpz_set_si(r.v_, static_cast<long>(i));
  return r;
}

ExactInt ExactInt::abs() const {
  ExactInt r = like(*this);
  mpz_abs(r.v_, v_);
  return r;
}

ExactInt operator+(const ExactInt& a, const ExactInt& b) {
  ExactInt r = ExactInt::like(a);
  mpz_add(r.v_, a.v_, b.v_);
  return r;
}
ExactInt operator-(const ExactInt& a, const ExactInt& b) {
  ExactInt r = ExactInt::like(a);
  mpz_sub(r.v_, a.v_, b.v_);
  return r;
}
ExactInt operator*(const ExactInt& a, const ExactInt& b) {
  ExactInt r = ExactInt::like(a);
  mpz_mul(r.v_, a.v_, b.v_);
  return r;
}
ExactInt operator-(const ExactInt& a) {
  ExactInt r = ExactInt::like(a);
  mpz_neg(r.v_, a.v_);
  return r;
}
ExactInt operator<<(const ExactInt& a, size_t bits) {
  ExactInt r = ExactInt::like(a);
  mpz_mul_2exp(r.v_, a.v_, bits);
  return r;
}
// Floors, so negative values move away from zero: -5 >> 1 is -3, where divmod by 2 gives -2.
ExactInt operator>>(const ExactInt& a, size_t bits) {
  ExactInt r = ExactInt::like(a);
  mpz_fdiv_q_2exp(r.v_, a.v_, bits);
  return r;
}
ExactInt& ExactInt::operator+=(const ExactInt& b) {
  mpz_add(v_, v_, b.v_);
  return *this;
}
ExactInt& ExactInt::operator-=(const ExactInt& b) {
  mpz_sub(v_, v_, b.v_);
  return *this;
}
ExactInt& ExactInt::operator*=(const ExactInt& b) {
  mpz_mul(v_, v_, b.v_);
  return *this;
}
ExactInt& ExactInt::operator<<=(size_t bits) {
  mpz_mul_2exp(v_, v_, bits);
  return *this;
}
// Truncates toward zero, and r takes the sign of a: -5 by 2 gives q = -2, r = -1. b must be
// nonzero, and q and r must be distinct objects.
void ExactInt::divmod(const ExactInt& a, const ExactInt& b, ExactInt& q, ExactInt& r) {
  mpz_tdiv_qr(q.v_, r.v_, a.v_, b.v_);
}
// Valid only when b is nonzero and divides a without remainder; otherwise the result is
// meaningless.
ExactInt ExactInt::divexact(const ExactInt& a, const ExactInt& b) {
  ExactInt r = ExactInt::like(a);
  mpz_divexact(r.v_, a.v_, b.v_);
  return r;
}

ExactInt to_exact_int(const Limbs& limbs) {
  // GMP's limbs are the accumulator's words: 64 bits, least significant
  // first, in the host's byte order.
  static_assert(sizeof(mp_limb_t) == sizeof(uint64_t) && GMP_NAIL_BITS == 0, "64-bit GMP limbs expected");
  ExactInt u;
  mp_limb_t* w = mpz_limbs_write(u.get(), kLimbs);
  for (int i = 0; i < kLimbs; ++i) w[i] = limbs[i];
  mpz_limbs_finish(u.get(), kLimbs);  // drops high zero limbs
  // The top bit is the two's complement sign; when clear, the unsigned reading is already the
  // value.
  if ((limbs[kLimbs - 1] >> 63) == 0) return u;
  return u - (ExactInt(1) << kAccBits);  // U - 2^2176
}

Stat<ExactInt> exact_int_of(const ExactAcc& a) {
  if (a.any_flag()) return StatError::NonFinite;
  return to_exact_int(a.limbs);
}

// A lost exactness outranks the flags: it is reported even if the sum is also non-finite.
Stat<ExactInt> exact_int_of_product(const ProductAcc& p) {
  if (p.exactness_lost) return StatError::ExactnessLost;
  return exact_int_of(p.acc);
}

ExactInt unit_scale(unsigned k) { return ExactInt(1) << (size_t{kUnitShift} * k); }

// Rounds to nearest, ties to even, using integers only. A zero numerator gives +0.0 whatever the
// sign of den.
double round_ratio(const ExactInt& num, const ExactInt& den) {
  ensure(!den.is_zero(), "round_ratio: zero denominator");
  if (num.is_zero()) return 0.0;
  ExactInt a = num.abs(), b = den.abs();
  const bool neg = (num.sign() < 0) != (den.sign() < 0);
  // 2^k <= a/b < 2^(k+1)
  const long e = static_cast<long>(a.bit_length()) - static_cast<long>(b.bit_length());
  // Bit lengths leave k as e or e - 1; comparing a with b 2^e decides. For 5/3, e = 1 and 5 < 6,
  // so k = 0.
  const int c = e >= 0 ? a.cmp(b << static_cast<size_t>(e)) : (a << static_cast<size_t>(-e)).cmp(b);
  const long k = c < 0 ? e - 1 : e;
  // s is the exponent of the last bit kept: 53 bits normally, fewer once it stops at -1074, so
  // subnormals are also rounded just once.
  const long s = std::max(k - 52, -1074L);
  if (k - 52 < 0)
    a <<= static_cast<size_t>(-s);
  else
    b <<= static_cast<size_t>(s);
  ExactInt q = ExactInt::like(a), r = ExactInt::like(a);
  ExactInt::divmod(a, b, q, r);
  uint64_t qi = mpz_get_ui(q.get());  // q < 2^54
  // Compares the remainder with half of b, both nonnegative here, so the discarded part is judged
  // exactly.
  const int half = (r << 1).cmp(b);
  if (half > 0 || (half == 0 && (qi & 1))) ++qi;
  long sc = s;
  // Rounding up carried into a 54th bit; halving loses nothing, as 2^53 is even.
  if (qi == (uint64_t{1} << 53)) {
    qi >>= 1;
    ++sc;
  }
  // The biased exponent is (sc + 52) + 1023: for 1.0, sc = -52 gives 1023. A subnormal rounded up
  // to 2^52 gets exponent 1, the smallest normal.
  uint64_t bits;
  if (qi == 0)
    bits = 0;
  else if (qi >= (uint64_t{1} << 52))
    bits = sc + 52 < 1024 ? (static_cast<uint64_t>(sc + 1075) << 52) | (qi - (uint64_t{1} << 52))
                          : 0x7FF0000000000000ULL;
  else
    bits = qi;  // subnormal; only reachable with s = -1074
  // A negative ratio that rounds to zero thus returns -0.0.
  if (neg) bits |= uint64_t{1} << 63;
  return double_of(bits);
}

}  // namespace tallix
