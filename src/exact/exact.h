// Exact rational evaluation of statistics.
//
// A statistic is a ratio of integer polynomials in exact sums. Accumulators
// are converted to arbitrary-precision integers (ExactInt, on GMP), the
// numerator and denominator are formed exactly at a common order, and the
// quotient is rounded once with round_ratio.
//
// Order: an integer read from one accumulator has order 1 and stands for its
// value times 2^1074; a product of k of them has order k (value * 2^(1074k)).
// Mixing orders shifts the lower one left by 1074 per missing order.
#pragma once

#include <gmp.h>

#include <cstdint>
#include <utility>

#include "exact/acc.h"
#include "exact/exact_memory.h"
#include "exact/stat.h"

// mpz_init allocates nothing from GMP 6.2 on, which keeps the moves below
// noexcept.
static_assert(__GNU_MP_RELEASE >= 60200, "GMP 6.2 or later required");

namespace tallix {

// Arbitrary-precision signed integer. Owns one mpz_t; copyable and movable.
// Any operation that allocates may throw std::bad_alloc (exact_memory.h);
// the integers involved are then only fit to be destroyed.
class ExactInt {
 public:
  ExactInt() { mpz_init(v_); }
  explicit ExactInt(uint64_t u);
  static ExactInt from_i64(int64_t i);
  ExactInt(const ExactInt& o) : lease_(o.lease_) { mpz_init_set(v_, o.v_); }
  ExactInt(ExactInt&& o) noexcept : lease_(o.lease_) {
    mpz_init(v_);
    mpz_swap(v_, o.v_);
  }
  // A zero in the same readout as `o` (cheaper than a plain ExactInt()).
  static ExactInt like(const ExactInt& o) { return ExactInt(o.lease_); }
  ExactInt& operator=(const ExactInt& o) {
    mpz_set(v_, o.v_);
    return *this;
  }
  ExactInt& operator=(ExactInt&& o) noexcept {
    mpz_swap(v_, o.v_);
    return *this;
  }
  ~ExactInt() { mpz_clear(v_); }

  int sign() const { return mpz_sgn(v_); }
  bool is_zero() const { return sign() == 0; }
  // Bit length of the magnitude (0 for zero).
  size_t bit_length() const { return sign() == 0 ? 0 : mpz_sizeinbase(v_, 2); }
  int cmp(const ExactInt& o) const { return mpz_cmp(v_, o.v_); }
  int cmp_abs(const ExactInt& o) const { return mpz_cmpabs(v_, o.v_); }
  ExactInt abs() const;

  friend ExactInt operator+(const ExactInt& a, const ExactInt& b);
  friend ExactInt operator-(const ExactInt& a, const ExactInt& b);
  friend ExactInt operator*(const ExactInt& a, const ExactInt& b);
  friend ExactInt operator-(const ExactInt& a);
  friend ExactInt operator<<(const ExactInt& a, size_t bits);
  // Floor shift (rounds toward minus infinity for negative values).
  friend ExactInt operator>>(const ExactInt& a, size_t bits);
  ExactInt& operator+=(const ExactInt& b);
  ExactInt& operator-=(const ExactInt& b);
  ExactInt& operator*=(const ExactInt& b);
  ExactInt& operator<<=(size_t bits);
  // Truncating division with remainder: a = q*b + r, |r| < |b|, r has a's sign.
  static void divmod(const ExactInt& a, const ExactInt& b, ExactInt& q, ExactInt& r);
  // Exact division (b must divide a).
  static ExactInt divexact(const ExactInt& a, const ExactInt& b);

  // this += a*b and this -= a*b.
  void add_product(const ExactInt& a, const ExactInt& b);
  void sub_product(const ExactInt& a, const ExactInt& b);
  // this /= b, exactly (b must divide this).
  void divide_exact(const ExactInt& b);
  // this /= 2^bits, truncating toward zero (exact when the low bits are 0).
  void shift_right(size_t bits);
  // Number of trailing zero bits of a nonzero value.
  size_t trailing_zeros() const;
  // this = a*x + b*y; this must be neither x nor y.
  void set_combination(int64_t a, const ExactInt& x, int64_t b, const ExactInt& y);
  // The low 64 bits of |this| >> shift.
  uint64_t word_at_bit(size_t shift) const;
  // Greatest common divisor of the magnitudes (non-negative).
  static ExactInt gcd(const ExactInt& a, const ExactInt& b);
  friend void swap(ExactInt& a, ExactInt& b) noexcept { mpz_swap(a.v_, b.v_); }

  // The magnitude as 64-bit words, least significant first: word_count()
  // words (0 for zero) written by to_words.
  size_t word_count() const { return mpz_size(v_); }
  void to_words(uint64_t* out) const;
  // The integer (negative ? -1 : 1) * (words read as a magnitude, least
  // significant first).
  static ExactInt from_words(const uint64_t* words, size_t n, bool negative);

  friend bool operator==(const ExactInt& a, const ExactInt& b) { return a.cmp(b) == 0; }
  friend auto operator<=>(const ExactInt& a, const ExactInt& b) { return a.cmp(b) <=> 0; }

  mpz_srcptr get() const { return v_; }
  mpz_ptr get() { return v_; }

 private:
  explicit ExactInt(const exact_memory::Lease& l) : lease_(l) { mpz_init(v_); }

  // Constructed before the constructors call GMP, destroyed after mpz_clear.
  exact_memory::Lease lease_;
  mpz_t v_;
};

// The 34 limbs read as a 2176-bit two's complement integer (order 1).
ExactInt to_exact_int(const Limbs& limbs);
// NonFinite when a flag is set; the count is not consulted.
Stat<ExactInt> exact_int_of(const ExactAcc& a);
// ExactnessLost first, then NonFinite.
Stat<ExactInt> exact_int_of_product(const ProductAcc& p);
// 2^(1074k).
ExactInt unit_scale(unsigned k);
// num/den rounded once to binary64 (nearest, ties to even), with gradual
// underflow and overflow to infinity. Precondition: den is not zero.
double round_ratio(const ExactInt& num, const ExactInt& den);

}  // namespace tallix
