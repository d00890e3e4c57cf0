#include "states/exact_solve.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <utility>

#include "exact/invariant.h"

namespace tallix {

namespace {

using u128 = unsigned __int128;

// Systems of fewer unknowns go straight to fraction-free elimination, which
// is the faster method below about 14 unknowns whatever the size of the
// entries (measured with entries of 150 to 1700 bits).
constexpr size_t kLiftingMinSize = 14;

// Primes just below 2^62 for the lifting, tried in order; each exceeds 2^61
// (kPrimeBits), which is what the step count assumes.
constexpr uint64_t kLiftingPrimes[] = {(uint64_t{1} << 62) - 57, (uint64_t{1} << 62) - 87,
                                       (uint64_t{1} << 62) - 117};
constexpr unsigned kPrimeBits = 61;

// Lifting steps and Euclidean steps between two polls of the StopCheck. A
// step is a product of the matrix with a vector of integers hundreds of bits
// long (tens of milliseconds at d = 240): every one is followed by a poll,
// which costs a clock read.
constexpr size_t kPollEvery = 1;

// ---- arithmetic modulo a word-sized prime -----------------------------------

// Residues modulo an odd p < 2^63, kept in [0, p). Two-word values are reduced
// with a precomputed reciprocal of p shifted to have its top bit set (Moller
// and Granlund, "Improved division by invariant integers", 2011): one
// two-word product and two corrections instead of a hardware division.
class ModP {
 public:
  explicit ModP(uint64_t p)
      : p_(p), shift_(std::countl_zero(p)), d_(p << shift_),
        v_(static_cast<uint64_t>(((u128(~d_) << 64) | ~uint64_t{0}) / d_)) {
    ensure(shift_ >= 1 && (p & 1) != 0, "ModP: p must be odd and below 2^63");
  }

  uint64_t p() const { return p_; }

  // (hi * 2^64 + lo) mod p, for hi < p.
  uint64_t reduce(uint64_t hi, uint64_t lo) const {
    const uint64_t u1 = (hi << shift_) | (lo >> (64 - shift_));
    const uint64_t u0 = lo << shift_;
    const u128 q = u128(v_) * u1 + ((u128(u1) << 64) | u0);
    const uint64_t q1 = static_cast<uint64_t>(q >> 64) + 1;
    uint64_t r = u0 - q1 * d_;
    if (r > static_cast<uint64_t>(q)) r += d_;
    if (r >= d_) r -= d_;
    return r >> shift_;
  }
  uint64_t mul(uint64_t a, uint64_t b) const {
    const u128 t = u128(a) * b;
    return reduce(static_cast<uint64_t>(t >> 64), static_cast<uint64_t>(t));
  }
  uint64_t sub(uint64_t a, uint64_t b) const { return a >= b ? a - b : a + (p_ - b); }
  uint64_t neg(uint64_t a) const { return a == 0 ? 0 : p_ - a; }
  uint64_t pow(uint64_t a, uint64_t e) const {
    uint64_t r = 1;
    for (; e != 0; e >>= 1, a = mul(a, a))
      if (e & 1) r = mul(r, a);
    return r;
  }
  // a^-1 for a != 0 (Fermat).
  uint64_t inv(uint64_t a) const { return pow(a, p_ - 2); }

  // The unsigned integer of `n` words (least significant first) mod p.
  uint64_t of_words(const uint64_t* w, size_t n) const {
    uint64_t r = 0;
    for (size_t i = n; i-- > 0;) r = reduce(r, w[i]);
    return r;
  }

 private:
  uint64_t p_;
  int shift_;
  uint64_t d_;  // p << shift_, top bit set
  uint64_t v_;  // floor((2^128 - 1) / d_) - 2^64
};

// A sum of products of residues, reduced once at the end. Fewer than p terms.
struct DotAcc {
  u128 lo = 0;
  uint64_t hi = 0;
  void add(uint64_t a, uint64_t b) {
    const u128 t = u128(a) * b;
    lo += t;
    hi += lo < t;
  }
  uint64_t value(const ModP& f) const {
    const uint64_t mid = f.reduce(hi, static_cast<uint64_t>(lo >> 64));
    return f.reduce(mid, static_cast<uint64_t>(lo));
  }
};

// A modulo p, factored as P A = L U (L unit lower triangular, U upper, both
// stored in one matrix), or nothing when p divides det A.
class LuModP {
 public:
  static std::optional<LuModP> factor(std::vector<uint64_t> a, size_t m, const ModP& f, const StopCheck& interrupt,
                                      bool& interrupted) {
    LuModP lu(std::move(a), m);
    for (size_t k = 0; k < m; ++k) {
      if (interrupt.requested()) {
        interrupted = true;
        return std::nullopt;
      }
      size_t t = k;
      while (t < m && lu.at(t, k) == 0) ++t;
      if (t == m) return std::nullopt;
      if (t != k) {
        std::swap_ranges(&lu.at(k, 0), &lu.at(k, 0) + m, &lu.at(t, 0));
        std::swap(lu.perm_[k], lu.perm_[t]);
      }
      const uint64_t pivot_inv = f.inv(lu.at(k, k));
      lu.pivot_inv_[k] = pivot_inv;
      for (size_t i = k + 1; i < m; ++i) {
        const uint64_t l = f.mul(lu.at(i, k), pivot_inv);
        lu.at(i, k) = l;
        if (l == 0) continue;
        const uint64_t nl = f.neg(l);
        for (size_t j = k + 1; j < m; ++j) {
          const u128 t2 = u128(nl) * lu.at(k, j) + lu.at(i, j);
          lu.at(i, j) = f.reduce(static_cast<uint64_t>(t2 >> 64), static_cast<uint64_t>(t2));
        }
      }
    }
    return lu;
  }

  // y = A^-1 v mod p. `v` is in the original row order.
  void solve(const uint64_t* v, uint64_t* y, const ModP& f) const {
    // Forward: z = L^-1 P v (z kept in y).
    for (size_t i = 0; i < m_; ++i) {
      DotAcc s;
      for (size_t j = 0; j < i; ++j) s.add(at(i, j), y[j]);
      y[i] = f.sub(v[perm_[i]], s.value(f));
    }
    // Backward: y = U^-1 z.
    for (size_t i = m_; i-- > 0;) {
      DotAcc s;
      for (size_t j = i + 1; j < m_; ++j) s.add(at(i, j), y[j]);
      y[i] = f.mul(f.sub(y[i], s.value(f)), pivot_inv_[i]);
    }
  }

 private:
  LuModP(std::vector<uint64_t> a, size_t m) : m_(m), a_(std::move(a)), perm_(m), pivot_inv_(m) {
    for (size_t i = 0; i < m; ++i) perm_[i] = i;
  }
  uint64_t& at(size_t i, size_t j) { return a_[i * m_ + j]; }
  uint64_t at(size_t i, size_t j) const { return a_[i * m_ + j]; }

  size_t m_;
  std::vector<uint64_t> a_;
  std::vector<size_t> perm_;  // row k of P A is row perm_[k] of A
  std::vector<uint64_t> pivot_inv_;
};

// ---- fraction-free elimination ----------------------------------------------

Expected<RationalVector, SolveStop> solve_fraction_free(std::vector<ExactInt>& a, std::vector<ExactInt>& r, size_t m,
                                                        const StopCheck& interrupt) {
  const size_t w = m + 1;  // [A | r]
  std::vector<ExactInt> g(m * w);
  auto G = [&](size_t i, size_t j) -> ExactInt& { return g[i * w + j]; };
  for (size_t i = 0; i < m; ++i) {
    for (size_t j = 0; j < m; ++j) swap(G(i, j), a[i * m + j]);
    swap(G(i, m), r[i]);
  }

  // Bareiss: after step k, G(i, j) for i, j > k is the minor of rows 0..k, i
  // and columns 0..k, j of the row-permuted matrix, so the division by the
  // previous pivot is exact. Entries left of the diagonal are never read
  // again and are left as they are.
  const ExactInt* prev = nullptr;
  for (size_t k = 0; k < m; ++k) {
    if (interrupt.requested()) return SolveStop::Interrupted;
    if (G(k, k).is_zero()) {
      size_t t = k + 1;
      while (t < m && G(t, k).is_zero()) ++t;
      if (t == m) return SolveStop::Singular;
      for (size_t j = k; j < w; ++j) swap(G(k, j), G(t, j));
    }
    const ExactInt& pivot = G(k, k);
    for (size_t i = k + 1; i < m; ++i) {
      const ExactInt& lead = G(i, k);
      for (size_t j = k + 1; j < w; ++j) {
        ExactInt& e = G(i, j);
        e *= pivot;
        e.sub_product(lead, G(k, j));
        if (prev) e.divide_exact(*prev);
      }
    }
    prev = &pivot;
  }

  RationalVector out;
  out.num.resize(m);
  out.den = G(m - 1, m - 1);
  out.num[m - 1] = G(m - 1, m);
  for (size_t i = m - 1; i-- > 0;) {
    ExactInt t = out.den * G(i, m);
    for (size_t j = i + 1; j < m; ++j) t.sub_product(G(i, j), out.num[j]);
    t.divide_exact(G(i, i));
    out.num[i] = std::move(t);
  }
  return out;
}

// ---- p-adic lifting ---------------------------------------------------------

// Upper bound, in bits, of Hadamard's bound prod_i ||row i of [A | r]||_2,
// which bounds |det A| and |det A_c| for A with column c replaced by r.
// ||row||_2 < sqrt(k) * 2^L for k nonzero entries each below 2^L.
size_t hadamard_bits(const std::vector<ExactInt>& a, const std::vector<ExactInt>& r, size_t m) {
  size_t whole = 0;
  double frac = 0.0;
  for (size_t i = 0; i < m; ++i) {
    size_t top = r[i].bit_length(), nonzero = r[i].is_zero() ? 0 : 1;
    for (size_t j = 0; j < m; ++j) {
      const size_t b = a[i * m + j].bit_length();
      top = std::max(top, b);
      nonzero += b != 0;
    }
    whole += top;
    if (nonzero > 1) frac += 0.5 * std::log2(static_cast<double>(nonzero));
  }
  // One bit of margin covers the rounding of the logarithms.
  return whole + static_cast<size_t>(std::ceil(frac)) + 1;
}

// Words of two's complement a[0..n) mod p.
uint64_t signed_words_mod(const uint64_t* a, size_t n, uint64_t wrap_mod_p, const ModP& f) {
  const uint64_t u = f.of_words(a, n);
  return (a[n - 1] >> 63) ? f.sub(u, wrap_mod_p) : u;
}

// dst[0..k+2) += src[0..k) * y, unsigned.
inline void add_mul_words(uint64_t* dst, const uint64_t* src, size_t k, uint64_t y) {
  u128 c = 0;
  for (size_t t = 0; t < k; ++t) {
    c += u128(src[t]) * y + dst[t];
    dst[t] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  c += dst[k];
  dst[k] = static_cast<uint64_t>(c);
  dst[k + 1] += static_cast<uint64_t>(c >> 64);
}

// a[0..n) = a / d for odd d dividing a, in two's complement: the quotient is
// a * d^-1 mod 2^(64n), computed word by word from the bottom (Hensel).
void divide_exact_words(uint64_t* a, size_t n, uint64_t d, uint64_t d_inv) {
  uint64_t c = 0;
  for (size_t t = 0; t < n; ++t) {
    const uint64_t s = a[t];
    const uint64_t l = s - c;
    c = l > s;
    const uint64_t q = l * d_inv;
    a[t] = q;
    c += static_cast<uint64_t>((u128(q) * d) >> 64);
  }
}

// d^-1 mod 2^64 for odd d (Newton's iteration doubles the correct bits).
uint64_t inverse_mod_word(uint64_t d) {
  uint64_t x = d;  // correct to 3 bits
  for (int i = 0; i < 5; ++i) x *= 2 - d * x;
  return x;
}

// w[0 .. len) = w[0 .. len) * p + carry, a little-endian number of words
// with room for one more: len grows by the last word of carry.
inline void mul_add_word(std::vector<uint64_t>& w, size_t& len, uint64_t p, u128 carry) {
  for (size_t t = 0; t < len; ++t) {
    carry += u128(w[t]) * p;
    w[t] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  if (carry != 0) w[len++] = static_cast<uint64_t>(carry);
}

// The integer of the digits y_0, y_1, ..., y_{s-1} (digit k of coordinate c
// at digits[k * m + c]) in base p.
ExactInt from_digits(const std::vector<uint64_t>& digits, size_t m, size_t c, size_t s, uint64_t p) {
  std::vector<uint64_t> w(s + 1, 0);
  size_t len = 0;
  for (size_t k = s; k-- > 0;) mul_add_word(w, len, p, digits[k * m + c]);
  return ExactInt::from_words(w.data(), len, false);
}

ExactInt power(uint64_t p, size_t s) {
  std::vector<uint64_t> w(s + 1, 0);
  size_t len = 1;
  w[0] = 1;
  for (size_t k = 0; k < s; ++k) mul_add_word(w, len, p, 0);
  return ExactInt::from_words(w.data(), len, false);
}

// The fraction a/b with |a| <= bound, 0 < b <= bound, gcd(a, b) = 1 and
// a = b x (mod modulus), found by the extended Euclidean algorithm on
// (modulus, x) stopped at the first remainder <= bound; Missed when the pair
// found misses the bounds. When modulus > 2 bound^2 such a fraction is
// unique, so if it exists this is it.
//
// While the remainders are far above the bound, runs of Euclidean steps are
// taken at once on their leading 62 bits (Lehmer, as in Knuth's Algorithm
// 4.5.2L): the run stops before its quotients could differ from the full
// numbers', and its cofactor matrix [[A, B], [C, D]] (entries below 2^62)
// is applied to the full remainders and cofactors in one go. A run cannot
// pass the first remainder <= bound: every remainder it passes is at least
// the new r0 >= r0_before / (|B| + |D|) > r0_before / 2^63, which exceeds the
// bound while r0_before has 64 bits more than the bound.
enum class Rebuilt { Ok, Missed, Interrupted };
constexpr unsigned kLeadingBits = 62;
Rebuilt reconstruct(const ExactInt& x, const ExactInt& modulus, const ExactInt& bound, ExactInt& a, ExactInt& b,
                    const StopCheck& interrupt) {
  const size_t lehmer_min_bits = bound.bit_length() + 64;
  ExactInt r0 = modulus, r1 = x, t0, t1(uint64_t{1}), q, n0, n1;
  for (size_t step = 1; r1.cmp(bound) > 0; ++step) {
    if (step % kPollEvery == 0 && interrupt.requested()) return Rebuilt::Interrupted;
    const size_t n = r0.bit_length();
    if (n >= lehmer_min_bits) {
      const size_t shift = n - kLeadingBits;
      int64_t u = static_cast<int64_t>(r0.word_at_bit(shift)), v = static_cast<int64_t>(r1.word_at_bit(shift));
      int64_t A = 1, B = 0, C = 0, D = 1;
      while (v + C != 0 && v + D != 0) {
        const int64_t qq = (u + A) / (v + C);
        if (qq != (u + B) / (v + D)) break;
        int64_t t = A - qq * C;
        A = C;
        C = t;
        t = B - qq * D;
        B = D;
        D = t;
        t = u - qq * v;
        u = v;
        v = t;
      }
      if (B != 0) {
        n0.set_combination(A, r0, B, r1);
        n1.set_combination(C, r0, D, r1);
        swap(r0, n0);
        swap(r1, n1);
        n0.set_combination(A, t0, B, t1);
        n1.set_combination(C, t0, D, t1);
        swap(t0, n0);
        swap(t1, n1);
        continue;
      }
    }
    ExactInt::divmod(r0, r1, q, r0);  // r0 = r0 mod r1 (both non-negative)
    swap(r0, r1);
    t0.sub_product(q, t1);
    swap(t0, t1);
  }
  if (t1.sign() < 0) {
    t1 = -t1;
    r1 = -r1;
  }
  if (t1.cmp(bound) > 0 || ExactInt::gcd(r1, t1) != ExactInt(uint64_t{1})) return Rebuilt::Missed;
  a = std::move(r1);
  b = std::move(t1);
  return Rebuilt::Ok;
}

enum class Lifted { Solved, BadPrime, Missed, Interrupted };

Lifted solve_lifting(const std::vector<ExactInt>& a, const std::vector<ExactInt>& r, size_t m, uint64_t p,
                     const StopCheck& interrupt, RationalVector& out) {
  const ModP f(p);

  // A modulo p, factored.
  size_t k_words = 1;  // words of the largest |A_ij|
  size_t r_bits = 0;
  for (const ExactInt& v : a) k_words = std::max(k_words, v.word_count());
  for (const ExactInt& v : r) r_bits = std::max(r_bits, v.bit_length());
  std::vector<uint64_t> mag(a.size() * k_words, 0);  // |A_ij|, k_words each
  std::vector<uint8_t> negative(a.size());
  std::vector<uint64_t> amod(a.size());
  for (size_t e = 0; e < a.size(); ++e) {
    uint64_t* w = &mag[e * k_words];
    a[e].to_words(w);
    negative[e] = a[e].sign() < 0;
    const uint64_t u = f.of_words(w, a[e].word_count());
    amod[e] = negative[e] ? f.neg(u) : u;
  }
  bool interrupted = false;
  auto lu = LuModP::factor(std::move(amod), m, f, interrupt, interrupted);
  if (interrupted) return Lifted::Interrupted;
  if (!lu) return Lifted::BadPrime;

  // Residual width: |b_k| <= max(|r|, 2 m max|A|) and |b_k - A y_k| is
  // below that times p + 1, so 64 bits above the larger bound and a sign bit
  // hold every intermediate.
  const size_t a_bits = 64 * k_words;
  const size_t m_bits = std::bit_width(2 * m);
  const size_t b_bits = std::max(r_bits, a_bits + m_bits) + 64 + 1;
  const size_t n_words = b_bits / 64 + 1;

  std::vector<uint64_t> b(m * n_words, 0);  // two's complement, n_words each
  for (size_t i = 0; i < m; ++i) {
    uint64_t* w = &b[i * n_words];
    r[i].to_words(w);
    if (r[i].sign() < 0) {  // negate in place: ~w + 1
      uint64_t carry = 1;
      for (size_t t = 0; t < n_words; ++t) {
        const uint64_t v = ~w[t] + carry;
        carry = carry && v == 0;
        w[t] = v;
      }
    }
  }

  const size_t h_bits = hadamard_bits(a, r, m);
  const size_t steps = (2 * h_bits + 1) / kPrimeBits + 1;  // p^steps > 2^(2 h_bits + 1)
  const uint64_t wrap_mod_p = f.pow(f.reduce(1, 0), n_words);  // 2^(64 n_words) mod p
  const uint64_t p_inv = inverse_mod_word(p);

  std::vector<uint64_t> digits(steps * m);
  std::vector<uint64_t> bmod(m);
  std::vector<uint64_t> sums(2 * (k_words + 2));
  for (size_t k = 0; k < steps; ++k) {
    if (k % kPollEvery == kPollEvery - 1 && interrupt.requested()) return Lifted::Interrupted;
    for (size_t i = 0; i < m; ++i) bmod[i] = signed_words_mod(&b[i * n_words], n_words, wrap_mod_p, f);
    uint64_t* y = &digits[k * m];
    lu->solve(bmod.data(), y, f);
    // b_i = (b_i - sum_j A_ij y_j) / p: the positive and the negative terms
    // are summed apart (unsigned), then combined with b_i and divided.
    for (size_t i = 0; i < m; ++i) {
      std::fill(sums.begin(), sums.end(), 0);
      uint64_t* const acc[2] = {sums.data(), sums.data() + k_words + 2};
      for (size_t j = 0; j < m; ++j) {
        const size_t e = i * m + j;
        add_mul_words(acc[negative[e]], &mag[e * k_words], k_words, y[j]);
      }
      uint64_t* w = &b[i * n_words];
      uint64_t borrow = 0, carry = 0;
      for (size_t t = 0; t < n_words; ++t) {
        const uint64_t pos = t < k_words + 2 ? acc[0][t] : 0;
        const uint64_t neg = t < k_words + 2 ? acc[1][t] : 0;
        u128 v = u128(w[t]) + neg + carry;
        carry = static_cast<uint64_t>(v >> 64);
        const uint64_t lo = static_cast<uint64_t>(v);
        const u128 d = u128(lo) - pos - borrow;
        borrow = static_cast<uint64_t>(d >> 64) != 0;
        w[t] = static_cast<uint64_t>(d);
      }
      divide_exact_words(w, n_words, p, p_inv);
    }
  }

  // Rational reconstruction over one common denominator.
  const ExactInt modulus = power(p, steps);
  const ExactInt half = modulus >> 1;
  const ExactInt bound = ExactInt(uint64_t{1}) << h_bits;
  ExactInt den(uint64_t{1}), q, t;
  out.num.assign(m, ExactInt());
  for (size_t c = 0; c < m; ++c) {
    if (interrupt.requested()) return Lifted::Interrupted;
    const ExactInt x = from_digits(digits, m, c, steps, p);
    ExactInt::divmod(den * x, modulus, q, t);
    if (t.cmp(half) > 0) t -= modulus;
    if (t.cmp_abs(bound) <= 0) {
      out.num[c] = std::move(t);
      continue;
    }
    ExactInt num_c, den_c;
    switch (reconstruct(x, modulus, bound, num_c, den_c, interrupt)) {
      case Rebuilt::Ok: break;
      case Rebuilt::Missed: return Lifted::Missed;
      case Rebuilt::Interrupted: return Lifted::Interrupted;
    }
    // den becomes lcm(den, den_c); earlier numerators scale with it.
    ExactInt g = ExactInt::gcd(den, den_c);
    ExactInt scale = den_c;
    scale.divide_exact(g);
    for (size_t j = 0; j < c; ++j) out.num[j] *= scale;
    ExactInt other = den;
    other.divide_exact(g);
    den *= scale;
    out.num[c] = num_c * other;
  }
  out.den = std::move(den);
  return Lifted::Solved;
}

}  // namespace

Expected<RationalVector, SolveStop> solve_exact(std::vector<ExactInt> a, std::vector<ExactInt> r, size_t m,
                                                const StopCheck& interrupt) {
  ensure(m >= 1 && a.size() == m * m && r.size() == m, "solve_exact: not an m x m system");
  if (m >= kLiftingMinSize) {
    for (uint64_t p : kLiftingPrimes) {
      RationalVector out;
      switch (solve_lifting(a, r, m, p, interrupt, out)) {
        case Lifted::Solved: return out;
        case Lifted::Interrupted: return SolveStop::Interrupted;
        case Lifted::Missed: break;  // not expected; elimination decides
        case Lifted::BadPrime: continue;
      }
      break;
    }
  }
  return solve_fraction_free(a, r, m, interrupt);
}

}  // namespace tallix
