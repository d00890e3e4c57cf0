/*
 * Carries sums from accumulator limbs through GMP integers to one correctly rounded double.
 * exact_int_of and exact_int_of_product test the flags first, then to_exact_int turns the two's
 * complement limbs into a signed ExactInt. Callers combine such integers with the operators here,
 * using unit_scale to level orders, and round_ratio does the single rounding at the end. Operators
 * that return a new value build it with like(), so it shares the lease of the left operand, while
 * the in-place forms reuse the storage of this.
 */
#include "exact/exact.h"

#include <algorithm>

#include "exact/invariant.h"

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
// Unlike shift_right, this floors: -5 >> 1 is -3, where shift_right(1) turns -5 into -2.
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
// q and r must be two different objects, as GMP requires, and b must not be zero.
void ExactInt::divmod(const ExactInt& a, const ExactInt& b, ExactInt& q, ExactInt& r) {
  mpz_tdiv_qr(q.v_, r.v_, a.v_, b.v_);
}
ExactInt ExactInt::divexact(const ExactInt& a, const ExactInt& b) {
  ExactInt r = ExactInt::like(a);
  mpz_divexact(r.v_, a.v_, b.v_);
  return r;
}

void ExactInt::add_product(const ExactInt& a, const ExactInt& b) { mpz_addmul(v_, a.v_, b.v_); }
void ExactInt::sub_product(const ExactInt& a, const ExactInt& b) { mpz_submul(v_, a.v_, b.v_); }
void ExactInt::divide_exact(const ExactInt& b) { mpz_divexact(v_, v_, b.v_); }
void ExactInt::shift_right(size_t bits) { mpz_tdiv_q_2exp(v_, v_, bits); }
size_t ExactInt::trailing_zeros() const { return mpz_scan1(v_, 0); }
// The first call overwrites v_ before y is read, so passing this as y would lose its value.
void ExactInt::set_combination(int64_t a, const ExactInt& x, int64_t b, const ExactInt& y) {
  mpz_mul_si(v_, x.v_, static_cast<long>(a));
  // Negating in unsigned arithmetic keeps the lowest int64_t valid: its magnitude 2^63 has no
  // signed counterpart.
  const unsigned long mag = b < 0 ? 0 - static_cast<unsigned long>(b) : static_cast<unsigned long>(b);
  if (b < 0)
    mpz_submul_ui(v_, y.v_, mag);
  else
    mpz_addmul_ui(v_, y.v_, mag);
}
// mpz_getlimbn gives 0 past the top limb, so a large shift needs no range test. A shift of 70
// takes the upper 58 bits of limb 1 and the low 6 bits of limb 2.
uint64_t ExactInt::word_at_bit(size_t shift) const {
  const size_t i = shift / 64, off = shift % 64;
  const uint64_t lo = mpz_getlimbn(v_, static_cast<mp_size_t>(i)) >> off;
  // Without this return, the shift below would be by 64, which is undefined.
  if (off == 0) return lo;
  return lo | (static_cast<uint64_t>(mpz_getlimbn(v_, static_cast<mp_size_t>(i + 1))) << (64 - off));
}
ExactInt ExactInt::gcd(const ExactInt& a, const ExactInt& b) {
  ExactInt r = ExactInt::like(a);
  mpz_gcd(r.v_, a.v_, b.v_);
  return r;
}

// Words of 8 bytes in the machine's own byte order (endian 0): the words are
// uint64_t values, so the result is the same on every host.
void ExactInt::to_words(uint64_t* out) const { mpz_export(out, nullptr, -1, sizeof(uint64_t), 0, 0, v_); }
ExactInt ExactInt::from_words(const uint64_t* words, size_t n, bool negative) {
  ExactInt r;
  mpz_import(r.v_, n, -1, sizeof(uint64_t), 0, 0, words);
  if (negative) mpz_neg(r.v_, r.v_);
  return r;
}

ExactInt to_exact_int(const Limbs& limbs) {
  // U < 2^2175 is the value itself; otherwise the value is U - 2^2176 =
  // -(2^2176 - U), whose magnitude is the two's complement negation of the
  // limbs (invert, add one).
  if ((limbs[kLimbs - 1] >> 63) == 0) return ExactInt::from_words(limbs.data(), kLimbs, false);
  Limbs mag;
  uint64_t carry = 1;
  for (int i = 0; i < kLimbs; ++i) {
    mag[i] = ~limbs[i] + carry;
    // The carry survives only while the limbs so far are all zero. For N = -1 every limb is all
    // ones: mag[0] becomes 1, the carry stops, and the other limbs become 0, giving -1.
    carry = carry & (mag[i] == 0);
  }
  return ExactInt::from_words(mag.data(), kLimbs, true);
}

Stat<ExactInt> exact_int_of(const ExactAcc& a) {
  // The limbs hold just the finite inputs, so without this test a NaN or infinity would vanish
  // from the result.
  if (a.any_flag()) return StatError::NonFinite;
  return to_exact_int(a.limbs);
}

Stat<ExactInt> exact_int_of_product(const ProductAcc& p) {
  if (p.exactness_lost) return StatError::ExactnessLost;
  return exact_int_of(p.acc);
}

ExactInt unit_scale(unsigned k) { return ExactInt(1) << (size_t{kUnitShift} * k); }

double round_ratio(const ExactInt& num, const ExactInt& den) {
  ensure(!den.is_zero(), "round_ratio: zero denominator");
  // An exact zero is +0.0 whatever the sign of den.
  if (num.is_zero()) return 0.0;
  ExactInt a = num.abs(), b = den.abs();
  const bool neg = (num.sign() < 0) != (den.sign() < 0);
  // 2^k <= a/b < 2^(k+1)
  const long e = static_cast<long>(a.bit_length()) - static_cast<long>(b.bit_length());
  // Bit lengths alone place a/b between 2^(e-1) and 2^(e+1); one comparison settles which half.
  // For 5/7, e = 0 and 5 < 7, so k = -1.
  const int c = e >= 0 ? a.cmp(b << static_cast<size_t>(e)) : (a << static_cast<size_t>(-e)).cmp(b);
  const long k = c < 0 ? e - 1 : e;
  // 2^s is the weight of the result's last bit. The quotient gets 53 bits, or fewer once s is held
  // at -1074.
  const long s = std::max(k - 52, -1074L);
  if (k - 52 < 0)
    a <<= static_cast<size_t>(-s);
  else
    b <<= static_cast<size_t>(s);
  ExactInt q = ExactInt::like(a), r = ExactInt::like(a);
  ExactInt::divmod(a, b, q, r);
  uint64_t qi = mpz_get_ui(q.get());  // q < 2^54
  // Comparing 2r with b tells below, at or above half without losing a bit; a tie moves only an
  // odd qi.
  const int half = (r << 1).cmp(b);
  if (half > 0 || (half == 0 && (qi & 1))) ++qi;
  long sc = s;
  // Rounding up can carry into a 54th bit; halving 2^53 is exact, and sc makes up for it.
  if (qi == (uint64_t{1} << 53)) {
    qi >>= 1;
    ++sc;
  }
  // The leading bit weighs 2^(sc+52), hence the biased exponent sc + 1075. For 1/3, k = -2 and s =
  // -54, so the field is 1021.
  uint64_t bits;
  if (qi == 0)
    bits = 0;
  else if (qi >= (uint64_t{1} << 52))
    bits = sc + 52 < 1024 ? (static_cast<uint64_t>(sc + 1075) << 52) | (qi - (uint64_t{1} << 52))
                          : 0x7FF0000000000000ULL;
  else
    bits = qi;  // subnormal; only reachable with s = -1074
  // A nonzero ratio that rounded to zero keeps its sign here, giving -0.0 when negative.
  if (neg) bits |= uint64_t{1} << 63;
  return double_of(bits);
}

}  // namespace tallix
