// Moment statistics over exact sums.
//
// Each state holds exact sums of powers (or products) of its inputs in
// ExactAcc/ProductAcc records, so the state depends only on the multiset of
// inputs: order, splitting and merging leave it bit-identical. Statistics are
// read out by converting the sums to exact integers (exact.h), forming the
// numerator and denominator of the defining formula exactly and rounding the
// quotient once; square roots are the correctly rounded root of that
// once-rounded value. A readout allocates its integers and nothing else; the
// accumulating operations never allocate.
//
// Notation in the comments: n is a count; X1, X2, ... are the order-1
// integers of the sums (value * 2^1074); "v << s" multiplies by 2^s.
//
// Byte forms are concatenations of the accumulator records (acc.h), with a
// one-byte flag (0 or 1) at the end where a state has one.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/batch.h"
#include "exact/acc.h"
#include "exact/bytes.h"
#include "exact/stat.h"

namespace tallix {

// Whether x*x carried as the pair (c, a), c = round(x*x) and a = fma(x, x, -c),
// may differ from the exact square: c fell below 2^-1022 (a may then have been
// rounded as well), or the error term needed bits below 2^-1074. A NaN x
// counts as nonzero, but a NaN or infinite c never qualifies.
inline bool square_pair_inexact(double x, double c) {
  return !(x == 0.0) && c < kExactProductMin && (c < 0x1p-1022 || !product_error_exact(x, x));
}

// ---- MomentsF64 ------------------------------------------------------------
// Count, mean, population and sample variance, standard deviation. Also the
// per-key state of keyed moments and both halves of PnMoments.
struct Moments {
  static constexpr size_t kRecordSize = kAccRecordSize + kProductAccRecordSize;  // 563

  ExactAcc sum_x;     // the values; its count is n
  ProductAcc sum_xx;  // their squares (two terms per value)

  void add(double x) {
    sum_x.add(x);
    sum_xx.add_product(x, x);
  }
  void merge(const Moments& o) {
    sum_x.merge(o.sum_x);
    sum_xx.merge(o.sum_xx);
  }
  uint64_t count() const { return sum_x.count; }

  friend bool operator==(const Moments&, const Moments&) = default;
};

// A statistic whose formula uses a count fails with Degenerate when that
// count has saturated (2^64 - 1 no longer says how many values there were),
// after the checks each one lists.

// Checks: Empty (n = 0), NonFinite, Degenerate (saturated n). Reads sum_x only.
Stat<double> mean(const Moments& m);
// (n*X2 << 1074 - X1^2) / (n^2 << 2148). Checks: Empty, NonFinite (sum_x),
// ExactnessLost then NonFinite (sum_xx), Degenerate (saturated n).
Stat<double> variance(const Moments& m);
// Same numerator over n(n-1); its checks, then Empty when n < 2.
Stat<double> sample_variance(const Moments& m);
// sqrt(variance()), rounded twice.
Stat<double> stddev(const Moments& m);

// ---- WeightedMomentsF64 -------------------------------------------------------
// Weighted mean sum(w*x)/sum(w) and weighted population variance; weights may
// be zero or negative, only the total must be positive at readout.
struct WeightedMoments {
  static constexpr size_t kRecordSize = kAccRecordSize + 2 * kProductAccRecordSize + 1;  // 846

  ExactAcc sum_w;        // the weights; its count is the number of pairs
  ProductAcc sum_wx;     // w*x
  ProductAcc sum_wxx;    // w*c + w*a, where x*x = c + a
  bool square_lost = false;  // some (c, a) may not equal x^2 (sticky)

  void add(double x, double w) {
    sum_w.add(w);
    sum_wx.add_product(x, w);
    const double c = x * x;
    if (square_pair_inexact(x, c)) square_lost = true;
    const double a = std::fma(x, x, -c);
    sum_wxx.add_product(w, c);
    sum_wxx.add_product(w, a);
  }
  void merge(const WeightedMoments& o) {
    sum_w.merge(o.sum_w);
    sum_wx.merge(o.sum_wx);
    sum_wxx.merge(o.sum_wxx);
    square_lost |= o.square_lost;
  }
  uint64_t count() const { return sum_w.count; }

  friend bool operator==(const WeightedMoments&, const WeightedMoments&) = default;
};

// Checks: Empty, ExactnessLost (square_lost), NonFinite (sum_w), then
// ExactnessLost/NonFinite of sum_wx and of sum_wxx, then Degenerate (W <= 0).
// The formulas use the weight sums, not the count: a saturated count changes
// nothing.
Stat<double> mean(const WeightedMoments& m);      // WX / W
Stat<double> variance(const WeightedMoments& m);  // (W*WXX - WX^2) / W^2

// ---- PnMomentsF64 -------------------------------------------------------------
// Moments of the values added minus the values removed.
struct PnMoments {
  static constexpr size_t kRecordSize = 2 * Moments::kRecordSize;  // 1126

  Moments added;
  Moments removed;

  void add(double x) { added.add(x); }
  void remove(double x) { removed.add(x); }
  void merge(const PnMoments& o) {
    added.merge(o.added);
    removed.merge(o.removed);
  }
  // added - removed, or nothing when more were removed than added or either
  // count has saturated.
  std::optional<uint64_t> live_count() const {
    if (removed.count() > added.count() || saturated(added.count()) || saturated(removed.count()))
      return std::nullopt;
    return added.count() - removed.count();
  }

  friend bool operator==(const PnMoments&, const PnMoments&) = default;
};

// Checks: Degenerate (more removed than added), Empty (nothing live, neither
// count saturated), NonFinite (added.sum_x, removed.sum_x), then
// ExactnessLost/NonFinite of added.sum_xx and removed.sum_xx, then Degenerate
// (either count saturated).
Stat<double> mean(const PnMoments& m);
Stat<double> variance(const PnMoments& m);

// ---- Moments4F64 --------------------------------------------------------------
// Up to the fourth moment: kurtosis and skewness. The powers are carried
// without rounding: x^2 = c + a, x^3 = x*c + x*a, x^4 = c^2 + 2ca + a^2, each
// product entering its sum exactly.
struct Moments4 {
  static constexpr size_t kRecordSize = kAccRecordSize + 3 * kProductAccRecordSize + 1;  // 1128

  ExactAcc sum_x;
  ProductAcc sum_xx;
  ProductAcc sum_xxx;
  ProductAcc sum_xxxx;
  bool square_lost = false;  // some (c, a) may not equal x^2 (sticky)

  void add(double x) {
    sum_x.add(x);
    const double c = x * x;
    const double a = std::fma(x, x, -c);
    sum_xx.add_product(x, x);
    if (square_pair_inexact(x, c)) square_lost = true;
    sum_xxx.add_product(x, c);
    sum_xxx.add_product(x, a);
    sum_xxxx.add_product(c, c);
    sum_xxxx.add_product(c, a);
    sum_xxxx.add_product(c, a);
    sum_xxxx.add_product(a, a);
  }
  void merge(const Moments4& o) {
    sum_x.merge(o.sum_x);
    sum_xx.merge(o.sum_xx);
    sum_xxx.merge(o.sum_xxx);
    sum_xxxx.merge(o.sum_xxxx);
    square_lost |= o.square_lost;
  }
  uint64_t count() const { return sum_x.count; }

  friend bool operator==(const Moments4&, const Moments4&) = default;
};

// Mean: as Moments (reads sum_x only). The others read all four sums; checks:
// Empty, ExactnessLost (square_lost), NonFinite (sum_x), then
// ExactnessLost/NonFinite of sum_xx, sum_xxx, sum_xxxx; then Degenerate
// (saturated n), and Degenerate (zero variance) for all but variance().
Stat<double> mean(const Moments4& m);
Stat<double> variance(const Moments4& m);          // m2
Stat<double> kurtosis(const Moments4& m);          // m4 / m2^2
Stat<double> excess_kurtosis(const Moments4& m);   // m4 / m2^2 - 3, rounded once
Stat<double> skewness_squared(const Moments4& m);  // m3^2 / m2^3 with the sign of m3
Stat<double> skewness(const Moments4& m);          // m3 / m2^(3/2), rounded twice

// ---- CovF64 -------------------------------------------------------------------
// Bivariate covariance and the least-squares line y = intercept + slope*x.
struct Cov {
  static constexpr size_t kRecordSize = 2 * kAccRecordSize + 3 * kProductAccRecordSize;  // 1408

  ExactAcc sum_x;  // its count is the number of pairs
  ExactAcc sum_y;
  ProductAcc sum_xx;
  ProductAcc sum_yy;
  ProductAcc sum_xy;

  void add(double x, double y) {
    sum_x.add(x);
    sum_y.add(y);
    sum_xx.add_product(x, x);
    sum_yy.add_product(y, y);
    sum_xy.add_product(x, y);
  }
  void merge(const Cov& o) {
    sum_x.merge(o.sum_x);
    sum_y.merge(o.sum_y);
    sum_xx.merge(o.sum_xx);
    sum_yy.merge(o.sum_yy);
    sum_xy.merge(o.sum_xy);
  }
  uint64_t count() const { return sum_x.count; }

  friend bool operator==(const Cov&, const Cov&) = default;
};

// All read the five sums; checks: Empty, NonFinite (sum_x, sum_y), then
// ExactnessLost/NonFinite of sum_xx, sum_yy, sum_xy; then Degenerate for a
// saturated n, and where a centred sum they divide by is zero.
Stat<double> covariance(const Cov& c);
Stat<double> slope(const Cov& c);
Stat<double> intercept(const Cov& c);
Stat<double> r_squared(const Cov& c);
Stat<double> correlation(const Cov& c);  // sqrt(r_squared()) with the sign of the covariance

// ---- Byte forms -----------------------------------------------------------------
// The records in field order; the flag byte of WeightedMoments and Moments4
// last. read() consumes one form and fails (leaving `out` as it was) on a short
// input, a rejected record or a flag byte above 1.
void encode(const Moments& m, ByteWriter& w);
void encode(const WeightedMoments& m, ByteWriter& w);
void encode(const PnMoments& m, ByteWriter& w);
void encode(const Moments4& m, ByteWriter& w);
void encode(const Cov& c, ByteWriter& w);
bool read(ByteReader& r, Moments& out);
bool read(ByteReader& r, WeightedMoments& out);
bool read(ByteReader& r, PnMoments& out);
bool read(ByteReader& r, Moments4& out);
bool read(ByteReader& r, Cov& out);

template <class S>
Bytes to_bytes(const S& s) {
  ByteWriter w(S::kRecordSize);
  encode(s, w);
  return w.take();
}

// The state of a form of exactly S::kRecordSize bytes; nothing for any other
// length or a rejected record.
template <class S>
std::optional<S> from_bytes(std::string_view b) {
  if (b.size() != S::kRecordSize) return std::nullopt;
  ByteReader r(b);
  S s;
  if (!read(r, s)) return std::nullopt;
  return s;
}

// The batch entries (engine/batch.h: forms).
void add_all(Moments& m, std::span<const double> xs);
BatchOutcome add_all(Moments& m, std::span<const double> xs, StopCheck& stop);
BatchOutcome add_slice(Moments& part, std::span<const double> xs, StopCheck& stop);

void add_all(Moments4& m, std::span<const double> xs);
BatchOutcome add_all(Moments4& m, std::span<const double> xs, StopCheck& stop);
BatchOutcome add_slice(Moments4& part, std::span<const double> xs, StopCheck& stop);

void add_all(WeightedMoments& m, std::span<const double> xs, std::span<const double> ws);
BatchOutcome add_all(WeightedMoments& m, std::span<const double> xs, std::span<const double> ws, StopCheck& stop);
BatchOutcome add_slice(WeightedMoments& part, std::span<const double> xs, std::span<const double> ws,
                       StopCheck& stop);

void add_all(Cov& c, std::span<const double> xs, std::span<const double> ys);
BatchOutcome add_all(Cov& c, std::span<const double> xs, std::span<const double> ys, StopCheck& stop);
BatchOutcome add_slice(Cov& part, std::span<const double> xs, std::span<const double> ys, StopCheck& stop);

}  // namespace tallix
