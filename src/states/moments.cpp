/*
 * Turns accumulated power sums into statistics, writes and reads the byte forms of those
 * accumulators, and fills them from arrays. Each statistic first lifts its sums into exact
 * integers, checking for an empty state, lost exactness or a saturated count on the way, then
 * builds a numerator and a denominator at one common scale and leaves the division to a single
 * round_ratio. Subtractions therefore happen before any rounding, and close values lose nothing to
 * cancellation. The encode and read pairs must keep the same field order. The batch code splits
 * x^2 into two doubles where third and fourth powers or weighted squares are needed, so that the
 * engine only ever sums values and products of two doubles.
 */
#include "states/moments.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "exact/exact.h"
#include "exact/invariant.h"

namespace tallix {

// Reads an order-1 integer from a Stat, or returns its error from the
// enclosing function.
#define TALLIX_TRY_INT(var, expr)           \
  ExactInt var;                             \
  do {                                      \
    auto var##_r = (expr);                  \
    if (!var##_r) return var##_r.error();   \
    var = std::move(var##_r).value();       \
  } while (0)

namespace {

// An order-k integer is the real value times 2^(1074k). Multiplying adds orders and a count has
// order 0, so a term must be shifted up to the order of its partners before it is added to them or
// divided by them.
constexpr size_t k1 = kUnitShift;      // order 1 -> 2
constexpr size_t k2 = 2 * kUnitShift;  // order 1 -> 3, or 0 -> 2
constexpr size_t k3 = 3 * kUnitShift;

ExactInt sq(const ExactInt& v) { return v * v; }

// ---- Moments -----------------------------------------------------------------

// The centred second-order sum D = n*X2 << 1074 - X1^2 (order 2), which is
// 2^2148 * (n*S2 - S1^2) for the exact sums S1, S2.
struct Centred2 {
  ExactInt n;
  ExactInt d;
};

// For the values 1, 2, 3 the sums are n = 3, S1 = 6, S2 = 14, so d stands for 3*14 - 6^2 = 6, that
// is n^2 times the variance 2/3.
Stat<Centred2> centred(const Moments& m) {
  const uint64_t n = m.count();
  if (n == 0) return StatError::Empty;
  TALLIX_TRY_INT(x1, exact_int_of(m.sum_x));
  TALLIX_TRY_INT(x2, exact_int_of_product(m.sum_xx));
  // Tested after both sums are read, so an error from the sums is reported ahead of Degenerate. A
  // saturated count is only a lower bound and cannot serve as n.
  if (saturated(n)) return StatError::Degenerate;
  ExactInt nn(n);
  ExactInt d = ((nn * x2) << k1) - sq(x1);
  return Centred2{std::move(nn), std::move(d)};
}

// The mean of the values summed in `sum_x` (its count is n). Checks: Empty,
// NonFinite, then Degenerate for a saturated count.
Stat<double> mean_of(const ExactAcc& sum_x) {
  const uint64_t n = sum_x.count;
  if (n == 0) return StatError::Empty;
  if (sum_x.any_flag()) return StatError::NonFinite;
  if (saturated(n)) return StatError::Degenerate;
  // Shortcut: when quotient_f64 yields a result, the big integers are never built. The flag and
  // saturation checks above have to come first, since this return skips everything below.
  if (auto q = quotient_f64(sum_x, n)) return *q;
  TALLIX_TRY_INT(x1, exact_int_of(sum_x));
  // x1 has order 1 and the count order 0, so the count is shifted by one order and the scale
  // cancels in the ratio.
  return round_ratio(x1, ExactInt(n) << k1);
}

}  // namespace

Stat<double> mean(const Moments& m) { return mean_of(m.sum_x); }

Stat<double> variance(const Moments& m) {
  auto c = centred(m);
  if (!c) return c.error();
  // d has order 2, so n^2 is shifted by two orders. Values 1, 2, 3 give 6 / 9.
  return round_ratio(c->d, sq(c->n) << k2);
}

Stat<double> sample_variance(const Moments& m) {
  auto c = centred(m);
  if (!c) return c.error();
  // A single value would make the divisor n * (n - 1) zero. Zero values were already answered by
  // centred, so the subtraction below cannot wrap. With 1, 2, 3 the result is 6 / (3 * 2) = 1.
  if (m.count() < 2) return StatError::Empty;
  return round_ratio(c->d, (c->n * ExactInt(m.count() - 1)) << k2);
}

// Rounds twice, once for the variance and once for the square root. An error from variance is
// handed on unchanged.
Stat<double> stddev(const Moments& m) {
  auto v = variance(m);
  if (!v) return v;
  return std::sqrt(*v);
}

// ---- WeightedMoments ---------------------------------------------------------

namespace {

struct WeightedSums {
  ExactInt w, wx, wxx;
};

// Reads the three sums in order; Degenerate when the total weight is not
// positive.
Stat<WeightedSums> weighted_sums(const WeightedMoments& m) {
  // An empty state is reported before lost exactness, and both before any error from the sums.
  if (m.count() == 0) return StatError::Empty;
  if (m.square_lost) return StatError::ExactnessLost;
  TALLIX_TRY_INT(w, exact_int_of(m.sum_w));
  TALLIX_TRY_INT(wx, exact_int_of_product(m.sum_wx));
  TALLIX_TRY_INT(wxx, exact_int_of_product(m.sum_wxx));
  // The total weight is the divisor of the mean, and its square that of the variance, so zero must
  // not pass; a negative total is refused as well.
  if (w.sign() <= 0) return StatError::Degenerate;
  return WeightedSums{std::move(w), std::move(wx), std::move(wxx)};
}

}  // namespace

Stat<double> mean(const WeightedMoments& m) {
  auto s = weighted_sums(m);
  if (!s) return s.error();
  return round_ratio(s->wx, s->w);  // both order 1
}

Stat<double> variance(const WeightedMoments& m) {
  auto s = weighted_sums(m);
  if (!s) return s.error();
  // The total weight plays the part of n, but it is already of order 1, so no shift is needed.
  // Values 1 and 3 with weights 1 and 3 give w = 4, wx = 10, wxx = 28, and (4*28 - 10^2) / 4^2 =
  // 0.75.
  return round_ratio(s->w * s->wxx - sq(s->wx), sq(s->w));  // both order 2
}

// ---- PnMoments -----------------------------------------------------------------

namespace {

struct LiveSums {
  ExactInt live, x1, x2;
};

// Subtracts the removed sums from the added ones exactly, so a removed value leaves no residue.
// Adding 1, 2, 3, 10 and removing 10 gives live = 3, x1 = 6, x2 = 14, the sums of 1, 2, 3 alone.
Stat<LiveSums> live_sums(const PnMoments& m) {
  const uint64_t na = m.added.count(), nr = m.removed.count();
  // More removals than additions describe no set of values, and the unsigned na - nr below would
  // wrap.
  if (na < nr) return StatError::Degenerate;
  // Two saturated counts are equal without saying that nothing is live.
  if (na == nr && !saturated(na)) return StatError::Empty;
  TALLIX_TRY_INT(a1, exact_int_of(m.added.sum_x));
  TALLIX_TRY_INT(r1, exact_int_of(m.removed.sum_x));
  TALLIX_TRY_INT(a2, exact_int_of_product(m.added.sum_xx));
  TALLIX_TRY_INT(r2, exact_int_of_product(m.removed.sum_xx));
  // If either count is clamped, their difference is not the number of live values. The check waits
  // until all four sums are read, so that their errors take precedence.
  if (saturated(na) || saturated(nr)) return StatError::Degenerate;
  return LiveSums{ExactInt(na - nr), a1 - r1, a2 - r2};
}

}  // namespace

Stat<double> mean(const PnMoments& m) {
  auto s = live_sums(m);
  if (!s) return s.error();
  return round_ratio(s->x1, s->live << k1);
}

Stat<double> variance(const PnMoments& m) {
  auto s = live_sums(m);
  if (!s) return s.error();
  // The same centred sum as for Moments, taken over the live values.
  const ExactInt d = ((s->live * s->x2) << k1) - sq(s->x1);
  return round_ratio(d, sq(s->live) << k2);
}

// ---- Moments4 ------------------------------------------------------------------

namespace {

// n^k * m_k scaled to order k, for k = 2, 3, 4:
//   A2 = n*X2 << 1074 - X1^2
//   A3 = n^2*X3 << 2148 - 3n*X2*X1 << 1074 + 2*X1^3
//   A4 = n^3*X4 << 3222 - 4n^2*X3*X1 << 2148 + 6n*X2*X1^2 << 1074 - 3*X1^4
struct Central {
  ExactInt n, a2, a3, a4;
};

Stat<Central> central(const Moments4& m) {
  const uint64_t count = m.count();
  if (count == 0) return StatError::Empty;
  if (m.square_lost) return StatError::ExactnessLost;
  // All four sums are of order 1, the one of x^4 included; the shifts below supply the missing
  // orders.
  TALLIX_TRY_INT(x1, exact_int_of(m.sum_x));
  TALLIX_TRY_INT(x2, exact_int_of_product(m.sum_xx));
  TALLIX_TRY_INT(x3, exact_int_of_product(m.sum_xxx));
  TALLIX_TRY_INT(x4, exact_int_of_product(m.sum_xxxx));
  if (saturated(count)) return StatError::Degenerate;
  Central c;
  c.n = ExactInt(count);
  const ExactInt& n = c.n;
  const ExactInt n2 = sq(n);
  const ExactInt x1_2 = sq(x1);
  const ExactInt nx2 = n * x2;
  // Each term is shifted by the target order less the order it already has. In a3, n2 * x3 has
  // order 1 and moves up two, nx2 * x1 has order 2 and moves up one, and x1 cubed is already at 3.
  c.a2 = (nx2 << k1) - x1_2;
  c.a3 = ((n2 * x3) << k2) - ((ExactInt(3) * nx2 * x1) << k1) + ExactInt(2) * x1_2 * x1;
  // Order 4 throughout: x4 moves up three, x3 * x1 two, x2 * x1^2 one, and x1^4 none. For 1, 2, 3
  // this stands for 54, which is 3^4 times the fourth central moment 2/3.
  c.a4 = ((n2 * n * x4) << k3) - ((ExactInt(4) * n2 * x3 * x1) << k2) + ((ExactInt(6) * nx2 * x1_2) << k1) -
         ExactInt(3) * sq(x1_2);
  return c;
}

// The central sums with a nonzero second moment.
Stat<Central> central_nondegenerate(const Moments4& m) {
  auto c = central(m);
  // a2 is the divisor in kurtosis and skewness, and it is zero when all values are equal: 5, 5
  // gives 2*50 - 10^2 = 0. An error already in c passes through untouched.
  if (c && c->a2.is_zero()) return StatError::Degenerate;
  return c;
}

}  // namespace

Stat<double> mean(const Moments4& m) { return mean_of(m.sum_x); }

Stat<double> variance(const Moments4& m) {
  auto c = central(m);
  if (!c) return c.error();
  return round_ratio(c->a2, sq(c->n) << k2);
}

Stat<double> kurtosis(const Moments4& m) {
  auto c = central_nondegenerate(m);
  if (!c) return c.error();
  // Numerator and denominator both have order 4 and carry n^4, so scale and count cancel. Values
  // 1, 2, 3 give 54 / 6^2 = 1.5.
  return round_ratio(c->a4, sq(c->a2));
}

Stat<double> excess_kurtosis(const Moments4& m) {
  auto c = central_nondegenerate(m);
  if (!c) return c.error();
  const ExactInt a2sq = sq(c->a2);
  // The 3 is subtracted in the exact numerator, not from a rounded kurtosis, so a result near zero
  // keeps its precision.
  return round_ratio(c->a4 - ExactInt(3) * a2sq, a2sq);
}

Stat<double> skewness_squared(const Moments4& m) {
  auto c = central_nondegenerate(m);
  if (!c) return c.error();
  // a3^2 / a2^3, both of order 6. Values 0, 0, 3 give a3 = 54 and a2 = 18, hence 2916 / 5832 =
  // 0.5. Squaring drops the sign, which the next line puts back.
  const double v = round_ratio(sq(c->a3), sq(c->a2) * c->a2);
  return c->a3.sign() < 0 ? -v : v;
}

Stat<double> skewness(const Moments4& m) {
  auto s = skewness_squared(m);
  if (!s) return s;
  // s carries the sign of the third moment.
  const double v = *s;
  // The root is taken of the magnitude and the sign reapplied, as std::sqrt of a negative number
  // is NaN.
  return v < -v ? -std::sqrt(-v) : std::sqrt(v);
}

// ---- Cov -------------------------------------------------------------------------

namespace {

// The order-2 centred sums Cab = n*Pab << 1074 - A*B.
struct Centred {
  ExactInt n, x, y, cxx, cyy, cxy;
};

// For x = 1, 2, 3 and y = 2, 4, 7 the centred sums stand for cxy = 3*31 - 6*13 = 15, cxx = 6 and
// cyy = 38.
Stat<Centred> centred(const Cov& c) {
  const uint64_t count = c.count();
  if (count == 0) return StatError::Empty;
  TALLIX_TRY_INT(x, exact_int_of(c.sum_x));
  TALLIX_TRY_INT(y, exact_int_of(c.sum_y));
  TALLIX_TRY_INT(pxx, exact_int_of_product(c.sum_xx));
  TALLIX_TRY_INT(pyy, exact_int_of_product(c.sum_yy));
  TALLIX_TRY_INT(pxy, exact_int_of_product(c.sum_xy));
  if (saturated(count)) return StatError::Degenerate;
  Centred r;
  r.n = ExactInt(count);
  r.cxy = ((r.n * pxy) << k1) - x * y;
  r.cxx = ((r.n * pxx) << k1) - sq(x);
  r.cyy = ((r.n * pyy) << k1) - sq(y);
  // Moved only now, because the three centred sums above still read x and y.
  r.x = std::move(x);
  r.y = std::move(y);
  return r;
}

}  // namespace

Stat<double> covariance(const Cov& c) {
  auto s = centred(c);
  if (!s) return s.error();
  return round_ratio(s->cxy, sq(s->n) << k2);
}

Stat<double> slope(const Cov& c) {
  auto s = centred(c);
  if (!s) return s.error();
  if (s->cxx.is_zero()) return StatError::Degenerate;
  // The factor n^2 and the scale are common to both sums and cancel: 15 / 6 = 2.5 in the example
  // of centred.
  return round_ratio(s->cxy, s->cxx);
}

Stat<double> intercept(const Cov& c) {
  auto s = centred(c);
  if (!s) return s.error();
  if (s->cxx.is_zero()) return StatError::Degenerate;
  // (Y*Cxx - X*Cxy) / (n*Cxx), both of order 3: mean(y) - slope*mean(x).
  return round_ratio(s->y * s->cxx - s->x * s->cxy, (s->n * s->cxx) << k1);
}

namespace {

// Either variable being constant makes the divisor zero. Otherwise both sides have order 4; the
// example of centred gives 225 / (6 * 38).
Stat<double> r_squared_of(const Centred& s) {
  if (s.cxx.is_zero() || s.cyy.is_zero()) return StatError::Degenerate;
  return round_ratio(sq(s.cxy), s.cxx * s.cyy);
}

}  // namespace

Stat<double> r_squared(const Cov& c) {
  auto s = centred(c);
  if (!s) return s.error();
  return r_squared_of(*s);
}

Stat<double> correlation(const Cov& c) {
  auto s = centred(c);
  if (!s) return s.error();
  auto r = r_squared_of(*s);
  if (!r) return r;
  const double root = std::sqrt(*r);
  // The square has lost the direction of the relation, so the sign is taken from the exact cxy.
  return s->cxy.sign() < 0 ? -root : root;
}

// ---- Byte forms ------------------------------------------------------------------

namespace {

// Bytes other than 0 and 1 are refused, so each flag has exactly one encoding. On failure `out` is
// left as it was.
bool read_flag(ByteReader& r, bool& out) {
  uint8_t b;
  if (!r.u8(b) || b > 1) return false;
  out = b != 0;
  return true;
}

}  // namespace

// The bytes written here must add up to Moments::kRecordSize, which KeyedMap writes ahead of each
// record and demands again when decoding.
void encode(const Moments& m, ByteWriter& w) {
  encode_acc(m.sum_x, w);
  encode_product_acc(m.sum_xx, w);
}

void encode(const WeightedMoments& m, ByteWriter& w) {
  encode_acc(m.sum_w, w);
  encode_product_acc(m.sum_wx, w);
  encode_product_acc(m.sum_wxx, w);
  w.u8(m.square_lost ? 1 : 0);
}

void encode(const PnMoments& m, ByteWriter& w) {
  encode(m.added, w);
  encode(m.removed, w);
}

void encode(const Moments4& m, ByteWriter& w) {
  encode_acc(m.sum_x, w);
  encode_product_acc(m.sum_xx, w);
  encode_product_acc(m.sum_xxx, w);
  encode_product_acc(m.sum_xxxx, w);
  w.u8(m.square_lost ? 1 : 0);
}

void encode(const Cov& c, ByteWriter& w) {
  encode_acc(c.sum_x, w);
  encode_acc(c.sum_y, w);
  encode_product_acc(c.sum_xx, w);
  encode_product_acc(c.sum_yy, w);
  encode_product_acc(c.sum_xy, w);
}

// Reads into a local and assigns only after every part is accepted, so a rejected form leaves
// `out` unchanged. The reader is not rewound. The other read overloads work the same way.
bool read(ByteReader& r, Moments& out) {
  Moments m;
  if (!read_acc(r, m.sum_x) || !read_product_acc(r, m.sum_xx)) return false;
  out = m;
  return true;
}

bool read(ByteReader& r, WeightedMoments& out) {
  WeightedMoments m;
  if (!read_acc(r, m.sum_w) || !read_product_acc(r, m.sum_wx) || !read_product_acc(r, m.sum_wxx) ||
      !read_flag(r, m.square_lost))
    return false;
  out = m;
  return true;
}

bool read(ByteReader& r, PnMoments& out) {
  PnMoments m;
  if (!read(r, m.added) || !read(r, m.removed)) return false;
  out = m;
  return true;
}

bool read(ByteReader& r, Moments4& out) {
  Moments4 m;
  if (!read_acc(r, m.sum_x) || !read_product_acc(r, m.sum_xx) || !read_product_acc(r, m.sum_xxx) ||
      !read_product_acc(r, m.sum_xxxx) || !read_flag(r, m.square_lost))
    return false;
  out = m;
  return true;
}

bool read(ByteReader& r, Cov& out) {
  Cov c;
  if (!read_acc(r, c.sum_x) || !read_acc(r, c.sum_y) || !read_product_acc(r, c.sum_xx) ||
      !read_product_acc(r, c.sum_yy) || !read_product_acc(r, c.sum_xy))
    return false;
  out = c;
  return true;
}

#undef TALLIX_TRY_INT

// ---- Batches ----------------------------------------------------------------

namespace {

// The squares of x[0 .. n) as pairs (c, a): c = round(x*x), a = fma(x, x,
// -c); returns whether some pair may differ from the exact square.
bool split_squares(const double* x, size_t n, double* c, double* a) {
  bool lost = false;
  for (size_t i = 0; i < n; ++i) {
    const double v = x[i];
    c[i] = v * v;
    // The fused operation rounds only once, so a is the rounding error of c, exact unless the
    // range of double is left. For v = 2^27 + 1, c = 2^54 + 2^28 and a = 1; for v = 1e-200 both
    // are 0 although the square is not.
    a[i] = std::fma(v, v, -c[i]);
    lost |= square_pair_inexact(v, c[i]);
  }
  return lost;
}

}  // namespace

// Needs no split of x^2, which is itself a product of two doubles. Sums go straight into `part`,
// so a stop in the middle can leave it partly filled; add_all wraps this call in all_or_nothing
// for that reason.
BatchOutcome add_slice(Moments& part, std::span<const double> xs, StopCheck& stop) {
  return engine::add_squares(part.sum_x, part.sum_xx, xs, stop);
}

void add_all(Moments& m, std::span<const double> xs) {
  all_or_nothing(m, Moments{}, [&](Moments& p, StopCheck& s) { return add_slice(p, xs, s); });
}

BatchOutcome add_all(Moments& m, std::span<const double> xs, StopCheck& stop) {
  return all_or_nothing(m, Moments{}, stop, [&](Moments& p, StopCheck& s) { return add_slice(p, xs, s); });
}

// x^2 = c + a, x^3 = x c + x a, x^4 = c c + 2 c a + a a, as Moments4.add.
BatchOutcome add_slice(Moments4& part, std::span<const double> xs, StopCheck& stop) {
  CopyChunks chunk(3, xs.size());
  return by_chunks(xs.size(), [&](size_t start, size_t len) {
    double *x = chunk[0], *c = chunk[1], *a = chunk[2];
    // Every pass below reads this copy, so the squares and all the sums come from the same values.
    std::memcpy(x, xs.data() + start, len * sizeof(double));
    // Or-ed in, so a loss in one chunk is not cleared by later ones.
    part.square_lost |= split_squares(x, len, c, a);
    const std::span<const double> X(x, len), C(c, len), A(a, len);
    // The cross term 2 c a of x^4 is formed by adding the products of C and A twice, which is why
    // that step appears two times.
    return in_turn([&] { return engine::add_squares(part.sum_x, part.sum_xx, X, stop); },
                   [&] { return engine::add_products(part.sum_xxx, X, C, stop); },
                   [&] { return engine::add_products(part.sum_xxx, X, A, stop); },
                   [&] { return engine::add_products(part.sum_xxxx, C, C, stop); },
                   [&] { return engine::add_products(part.sum_xxxx, C, A, stop); },
                   [&] { return engine::add_products(part.sum_xxxx, C, A, stop); },
                   [&] { return engine::add_products(part.sum_xxxx, A, A, stop); });
  });
}

void add_all(Moments4& m, std::span<const double> xs) {
  all_or_nothing(m, Moments4{}, [&](Moments4& p, StopCheck& s) { return add_slice(p, xs, s); });
}

BatchOutcome add_all(Moments4& m, std::span<const double> xs, StopCheck& stop) {
  return all_or_nothing(m, Moments4{}, stop, [&](Moments4& p, StopCheck& s) { return add_slice(p, xs, s); });
}

// As WeightedMoments.add: w, x w, then w x^2 as w c + w a.
BatchOutcome add_slice(WeightedMoments& part, std::span<const double> xs, std::span<const double> ws,
                       StopCheck& stop) {
  // The loop is sized by xs alone and copies as many elements from ws, so a shorter ws would be
  // read past its end.
  ensure(xs.size() == ws.size(), "add_slice(WeightedMoments): arrays of unequal length");
  CopyChunks chunk(4, xs.size());
  return by_chunks(xs.size(), [&](size_t start, size_t len) {
    double *x = chunk[0], *w = chunk[1], *c = chunk[2], *a = chunk[3];
    std::memcpy(x, xs.data() + start, len * sizeof(double));
    std::memcpy(w, ws.data() + start, len * sizeof(double));
    part.square_lost |= split_squares(x, len, c, a);
    const std::span<const double> X(x, len), Wt(w, len), C(c, len), A(a, len);
    // The weight multiplies c and a separately, since w * x^2 has three factors and the engine
    // takes products of two.
    return in_turn([&] { return engine::add_values(part.sum_w, Wt, stop); },
                   [&] { return engine::add_products(part.sum_wx, X, Wt, stop); },
                   [&] { return engine::add_products(part.sum_wxx, Wt, C, stop); },
                   [&] { return engine::add_products(part.sum_wxx, Wt, A, stop); });
  });
}

void add_all(WeightedMoments& m, std::span<const double> xs, std::span<const double> ws) {
  all_or_nothing(m, WeightedMoments{}, [&](WeightedMoments& p, StopCheck& s) { return add_slice(p, xs, ws, s); });
}

BatchOutcome add_all(WeightedMoments& m, std::span<const double> xs, std::span<const double> ws, StopCheck& stop) {
  return all_or_nothing(m, WeightedMoments{}, stop,
                        [&](WeightedMoments& p, StopCheck& s) { return add_slice(p, xs, ws, s); });
}

BatchOutcome add_slice(Cov& part, std::span<const double> xs, std::span<const double> ys, StopCheck& stop) {
  ensure(xs.size() == ys.size(), "add_slice(Cov): arrays of unequal length");
  CopyChunks chunk(2, xs.size());
  return by_chunks(xs.size(), [&](size_t start, size_t len) {
    double *x = chunk[0], *y = chunk[1];
    std::memcpy(x, xs.data() + start, len * sizeof(double));
    std::memcpy(y, ys.data() + start, len * sizeof(double));
    const std::span<const double> X(x, len), Y(y, len);
    // The x and y passes each fill a sum and its squares together; only the mixed product needs a
    // pass of its own.
    return in_turn([&] { return engine::add_squares(part.sum_x, part.sum_xx, X, stop); },
                   [&] { return engine::add_squares(part.sum_y, part.sum_yy, Y, stop); },
                   [&] { return engine::add_products(part.sum_xy, X, Y, stop); });
  });
}

void add_all(Cov& c, std::span<const double> xs, std::span<const double> ys) {
  all_or_nothing(c, Cov{}, [&](Cov& p, StopCheck& s) { return add_slice(p, xs, ys, s); });
}

BatchOutcome add_all(Cov& c, std::span<const double> xs, std::span<const double> ys, StopCheck& stop) {
  return all_or_nothing(c, Cov{}, stop, [&](Cov& p, StopCheck& s) { return add_slice(p, xs, ys, s); });
}

}  // namespace tallix
