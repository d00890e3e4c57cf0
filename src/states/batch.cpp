// The batch entry points of every class (batch.h) on the summation engine.
#include "states/batch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "states/dot.h"
#include "exact/invariant.h"

namespace tallix {

namespace {

// Values per round of the states that copy their inputs (three arrays of
// them stay in the second-level cache).
constexpr size_t kChunk = size_t{1} << 14;

// Fills the zero state `part` and merges it into `target` unless the batch
// was cancelled.
template <class State, class Fill>
BatchOutcome all_or_nothing(State& target, State part, StopCheck& stop, Fill fill) {
  // fill sees only the private part, so a cancelled or throwing batch leaves target as it was; the
  // merge is the one step that changes target.
  const BatchOutcome out = fill(part, stop);
  if (out == BatchOutcome::kDone) target.merge(part);
  return out;
}

// The same for a caller that cannot cancel.
template <class State, class Fill>
void all_or_nothing(State& target, State part, Fill fill) {
  // The outcome is dropped because nothing outside this function can reach this local StopCheck to
  // cancel through it.
  StopCheck never;
  all_or_nothing(target, std::move(part), never, fill);
}

// Room for one chunk of each of `arrays` inputs.
class Chunks {
 public:
  // stride_ must stay declared before buf_, whose size is computed from it. Short inputs get only
  // what they need: three arrays of 100 values take 300 doubles, three of 100000 take 3 * 16384.
  // With n = 0 the buffer is empty, and by_chunks then never runs the body that would index it.
  Chunks(size_t arrays, size_t n) : stride_(std::min(n, kChunk)), buf_(arrays * stride_) {}
  double* operator[](size_t k) { return buf_.data() + k * stride_; }

 private:
  size_t stride_;
  std::vector<double> buf_;
};

// Runs body(start, len) over the chunks of n values until it is cancelled.
template <class Body>
BatchOutcome by_chunks(size_t n, Body body) {
  // The last chunk may be short: n = 40000 gives lengths 16384, 16384 and 7232. Chunks finished
  // before a cancellation stay in whatever the body wrote to.
  for (size_t start = 0; start < n; start += kChunk)
    if (body(start, std::min(kChunk, n - start)) == BatchOutcome::kCancelled) return BatchOutcome::kCancelled;
  return BatchOutcome::kDone;
}

// Runs each step in turn until one is cancelled.
template <class... Steps>
BatchOutcome in_turn(Steps... steps) {
  // The comma fold evaluates the steps from left to right, and once out is kCancelled the
  // remaining steps are passed over without being called.
  BatchOutcome out = BatchOutcome::kDone;
  ((out = out == BatchOutcome::kDone ? steps() : out), ...);
  return out;
}

// The squares of x[0 .. n) as pairs (c, a): c = round(x*x), a = fma(x, x,
// -c); returns whether some pair may differ from the exact square.
bool split_squares(const double* x, size_t n, double* c, double* a) {
  bool lost = false;
  for (size_t i = 0; i < n; ++i) {
    const double v = x[i];
    // The fma forms v * v - c with a single rounding, so a is the exact error of c unless that
    // error is too small for a double. For v = 1 + 2^-30 the square is 1 + 2^-29 + 2^-60: c takes
    // the first two terms and a = 2^-60. Pairs that may have lost something are only reported, not
    // left out.
    c[i] = v * v;
    a[i] = std::fma(v, v, -c[i]);
    lost |= square_pair_inexact(v, c[i]);
  }
  return lost;
}

}  // namespace

// The add_slice functions write straight into part, so a cancelled call can leave it partly filled
// and the caller must then discard it. The add_all overloads with a StopCheck do so by passing a
// zero state through all_or_nothing.
BatchOutcome add_slice(ExactAcc& part, std::span<const double> xs, StopCheck& stop) {
  return engine::add_values(part, xs, stop);
}

void add_all(ExactAcc& acc, std::span<const double> xs) {
  all_or_nothing(acc, ExactAcc{}, [&](ExactAcc& p, StopCheck& s) { return add_slice(p, xs, s); });
}

BatchOutcome add_all(ExactAcc& acc, std::span<const double> xs, StopCheck& stop) {
  return all_or_nothing(acc, ExactAcc{}, stop, [&](ExactAcc& p, StopCheck& s) { return add_slice(p, xs, s); });
}

BatchOutcome add_slice_f32(ExactAcc& part, std::span<const double> xs, StopCheck& stop) {
  Chunks chunk(1, xs.size());
  return by_chunks(xs.size(), [&](size_t start, size_t len) {
    double* r = chunk[0];
    // The round trip through float makes each input the binary32 value nearest to it before the
    // exact sum: 0.1 is added as about 0.1000000015.
    for (size_t i = 0; i < len; ++i) r[i] = static_cast<double>(static_cast<float>(xs[start + i]));
    return engine::add_values(part, {r, len}, stop);
  });
}

void add_all_f32(ExactAcc& acc, std::span<const double> xs) {
  all_or_nothing(acc, ExactAcc{}, [&](ExactAcc& p, StopCheck& s) { return add_slice_f32(p, xs, s); });
}

BatchOutcome add_all_f32(ExactAcc& acc, std::span<const double> xs, StopCheck& stop) {
  return all_or_nothing(acc, ExactAcc{}, stop, [&](ExactAcc& p, StopCheck& s) { return add_slice_f32(p, xs, s); });
}

BatchOutcome add_slice(ProductAcc& part, std::span<const double> xs, std::span<const double> ys, StopCheck& stop) {
  return engine::add_products(part, xs, ys, stop);
}

void add_products(ProductAcc& acc, std::span<const double> xs, std::span<const double> ys) {
  all_or_nothing(acc, ProductAcc{}, [&](ProductAcc& p, StopCheck& s) { return add_slice(p, xs, ys, s); });
}

BatchOutcome add_all(ProductAcc& acc, std::span<const double> xs, std::span<const double> ys, StopCheck& stop) {
  return all_or_nothing(acc, ProductAcc{}, stop,
                        [&](ProductAcc& p, StopCheck& s) { return add_slice(p, xs, ys, s); });
}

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
  Chunks chunk(3, xs.size());
  return by_chunks(xs.size(), [&](size_t start, size_t len) {
    double *x = chunk[0], *c = chunk[1], *a = chunk[2];
    // The split and all the engine passes below read this one copy, so c and a always belong to
    // the same x.
    std::memcpy(x, xs.data() + start, len * sizeof(double));
    // Or-ing keeps a loss seen in an earlier chunk; plain assignment would let a later exact chunk
    // erase it.
    part.square_lost |= split_squares(x, len, c, a);
    const std::span<const double> X(x, len), C(c, len), A(a, len);
    // Each power is expanded into products of two doubles, the form add_products takes. The C, A
    // pass runs twice to supply the factor 2 in 2 c a. The sums advance one after another, so a
    // cancellation between steps leaves them covering different values, and part is then of no
    // use.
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
  // Chunk lengths and offsets come from xs alone and are applied to ws as well, so the memcpy
  // calls below rely on equal lengths.
  ensure(xs.size() == ws.size(), "add_slice(WeightedMoments): arrays of unequal length");
  Chunks chunk(4, xs.size());
  return by_chunks(xs.size(), [&](size_t start, size_t len) {
    double *x = chunk[0], *w = chunk[1], *c = chunk[2], *a = chunk[3];
    std::memcpy(x, xs.data() + start, len * sizeof(double));
    std::memcpy(w, ws.data() + start, len * sizeof(double));
    part.square_lost |= split_squares(x, len, c, a);
    const std::span<const double> X(x, len), Wt(w, len), C(c, len), A(a, len);
    // w x^2 has three factors, so the square goes in as its pair: both the C and the A pass must
    // reach sum_wxx, or the rounding errors of the squares would be missing from it.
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
  Chunks chunk(2, xs.size());
  return by_chunks(xs.size(), [&](size_t start, size_t len) {
    double *x = chunk[0], *y = chunk[1];
    std::memcpy(x, xs.data() + start, len * sizeof(double));
    std::memcpy(y, ys.data() + start, len * sizeof(double));
    const std::span<const double> X(x, len), Y(y, len);
    // x y has just two factors and add_squares takes the plain values, so no split into pairs is
    // needed here and there is no square_lost to keep.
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

void add_all(Histogram& h, std::span<const double> xs) { h.add_all(xs); }

// Values go directly into e with no zero state in between; without a StopCheck there is no
// cancelled batch to undo.
void add_all(Extrema& e, std::span<const double> xs) {
  for (const double x : xs) e.add(x);
}

// Only the dimension is taken from m. It must be one that cov_layout accepts, since the result is
// dereferenced at once.
CovMatrix zero_like(const CovMatrix& m) { return CovMatrix(*cov_layout(m.dim())); }

// Copying h keeps its edges and invalid flag, so part sorts values into the same bins as h and
// absorb() can add the two index by index. A default Histogram would have no bins at all.
Histogram zero_like(const Histogram& h) {
  Histogram part = h;
  std::fill(part.counts.begin(), part.counts.end(), uint64_t{0});
  part.nan_count = 0;
  return part;
}

// Both histograms must have the same edges, as with a part made by zero_like(target): the loop
// runs over target's bins and compares nothing. Saturating adds keep a full counter at its maximum
// instead of wrapping.
void absorb(Histogram& target, const Histogram& part) {
  for (size_t i = 0; i < target.counts.size(); ++i) target.counts[i] = sat_add(target.counts[i], part.counts[i]);
  target.nan_count = sat_add(target.nan_count, part.nan_count);
}

bool add_rows(CovMatrix& m, const Table& rows, const Column& ys) {
  // The shape is tested before any work, so false means m is unchanged. After that the batch
  // cannot be cancelled, which is why the outcome is ignored and true returned.
  if (!m.add_rows_fit(rows, ys)) return false;
  StopCheck never;
  add_rows(m, rows, ys, never);
  return true;
}

BatchOutcome add_rows(CovMatrix& m, const Table& rows, const Column& ys, StopCheck& stop) {
  // The zero state comes from zero_like because a matrix part needs m's dimension before it can be
  // filled or merged. The range {0, ys.size()} covers all rows.
  return all_or_nothing(m, zero_like(m), stop, [&](CovMatrix& p, StopCheck& s) {
    return p.add_rows(rows, ys, {0, ys.size()}, s);
  });
}

BatchOutcome add_rows_slice(CovMatrix& part, const Table& rows, const Column& ys, Walker::Range range,
                            StopCheck& stop) {
  return part.add_rows(rows, ys, range, stop);
}

bool add_rows(CovMatrix& m, std::span<const double> rows, std::span<const double> ys) {
  const size_t d = static_cast<size_t>(m.dim());
  // The d == 0 case comes first to keep the remainder and division from dividing by zero; then
  // rows must be empty, whatever the length of ys. Dividing rows.size() avoids a product d *
  // ys.size() that could overflow. With d = 3 and four ys, 12 values pass, while 13 fail on the
  // remainder and 15 on the row count.
  if (d == 0 ? !rows.empty() : (rows.size() % d != 0 || rows.size() / d != ys.size())) return false;
  return add_rows(m, Table::of_rows(rows.data(), ys.size(), d), Column(ys));
}

BatchOutcome add_rows(CovMatrix& m, std::span<const double> rows, std::span<const double> ys, StopCheck& stop) {
  // The row count is taken from ys and rows.size() is not consulted, so the caller must supply dim
  // * ys.size() values.
  return add_rows(m, Table::of_rows(rows.data(), ys.size(), static_cast<size_t>(m.dim())), Column(ys), stop);
}

BatchOutcome add_rows_slice(CovMatrix& part, std::span<const double> rows, std::span<const double> ys,
                            StopCheck& stop) {
  return part.add_rows(Table::of_rows(rows.data(), ys.size(), static_cast<size_t>(part.dim())), Column(ys),
                       {0, ys.size()}, stop);
}

}  // namespace tallix
