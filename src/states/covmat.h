// Covariance matrix of d explanatory columns plus one target column, held as
// exact first- and second-order sums, with least-squares regression in a
// binary64 tier and in an exact tier.
//
// State (d fixed at construction):
//   sums[k], k < d      sum of x[k]                      (ExactAcc)
//   sums[d]             sum of y                         (ExactAcc)
//   products[pair_index(a, b)], a <= b < d
//                       sum of x[a]*x[b]                 (ProductAcc)
//   products[d(d+1)/2 + l], l < d
//                       sum of x[l]*y                    (ProductAcc)
//   dim_mismatch        set (for good) by a merge with another dimension
//
// The upper triangle is laid out row by row: (0,0), (0,1), ..., (0,d-1),
// (1,1), ..., (d-1,d-1). There is no sum of y*y. The number of rows is the
// count of sums[d]; the other counts are kept, merged and encoded but never
// read as n.
//
// Every accumulator is a pure integer register, so the state after any
// sequence of add/merge/sub depends only on the multiset of rows.
//
// Memory: the accumulators live in one zero-filled block allocated by the
// constructor (all-zero bytes are the empty accumulator); nothing later grows
// it, and add() never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "columns/columns.h"
#include "engine/batch.h"
#include "engine/stop.h"
#include "exact/acc.h"
#include "exact/bytes.h"
#include "exact/stat.h"

namespace tallix {

class ExactInt;                     // exact.h
namespace engine {
struct ColumnPair;  // sum_engine.h
}

// Sizes derived from d, each computed with overflow checks.
struct CovLayout {
  uint64_t d = 0;
  size_t n_sums = 0;          // d + 1
  size_t n_products = 0;      // d(d+1)/2 + d
};

// The layout of dimension d, or nothing when a size does not fit in size_t
// or d does not fit the 4-byte header of the encoded form.
std::optional<CovLayout> cov_layout(uint64_t d);

// Length of the encoded form for a 32-bit header d, or nothing when it does
// not fit in 64 bits.
std::optional<uint64_t> cov_encoded_size(uint64_t d);

class CovMatrix {
 public:
  // Zeroed state of dimension d. Throws std::bad_alloc when the block cannot
  // be had; the caller has checked the layout.
  explicit CovMatrix(const CovLayout& layout);
  CovMatrix(CovMatrix&&) noexcept = default;
  CovMatrix& operator=(CovMatrix&&) noexcept = default;

  uint64_t dim() const { return d_; }
  bool dim_mismatch() const { return dim_mismatch_; }
  uint64_t count() const { return sums_[d_].count; }

  std::span<const ExactAcc> sums() const { return {sums_.get(), n_sums_}; }
  std::span<const ProductAcc> products() const { return {products_.get(), n_products_}; }

  // Index of the cross sum x[a]*x[b] (order of a and b free).
  size_t pair_index(size_t a, size_t b) const {
    if (a > b) std::swap(a, b);
    return a * (2 * d_ - a + 1) / 2 + (b - a);
  }
  // Index of the cross sum x[l]*y.
  size_t target_index(size_t l) const { return d_ * (d_ + 1) / 2 + l; }

  // Adds one row. Returns false, changing nothing, when x.size() != d.
  bool add(std::span<const double> x, double y);
  // add(row i, ys[i]) for each row i of the table (or of the rows
  // [range.begin, range.end) only), polling `stop` between blocks; the same
  // state. On kCancelled the state holds part of the rows (below:
  // add_rows_slice). Precondition (ensure()): add_rows_fit(rows, ys). The
  // scratch space is allocated before anything changes (std::bad_alloc).
  BatchOutcome add_rows(const Table& rows, const Column& ys, Walker::Range range, StopCheck& stop);
  // Whether the table has d columns of as many values as ys.
  bool add_rows_fit(const Table& rows, const Column& ys) const;
  // The fewest rows that add_rows() takes faster than add() takes them one
  // by one, and the number of sums a row goes into (its cost).
  size_t batch_rows() const;
  size_t row_sums() const;

  // Adds o's sums; a state of another dimension only sets dim_mismatch.
  void merge(const CovMatrix& o);

  // Removes o's contribution, all or nothing. Refuses (false, unchanged) on
  // a dimension mismatch, dim_mismatch on either side, a flagged or inexact
  // subtrahend entry, or a subtrahend count above ours.
  bool sub(const CovMatrix& o);

  // Every statistic fails with Degenerate, after its other checks, when n
  // has saturated (2^64 - 1 no longer says how many rows there were).

  // Population covariance of x[i] and x[j], rounded once.
  Stat<double> covariance(uint64_t i, uint64_t j) const;

  // Least-squares coefficients [intercept, b_1, ..., b_d]: Gauss-Jordan
  // elimination in binary64 on the once-rounded mean normal equations.
  Stat<std::vector<double>> regression() const;
  // The same, or nothing when `stop` asked to stop (polled between the rows
  // of the equations and between the elimination steps).
  std::optional<Stat<std::vector<double>>> regression(const StopCheck& stop) const;

  // Least-squares coefficients [intercept, b_1, ..., b_d], each the exact
  // solution of the integer normal equations (exact_solve.h) rounded once.
  Stat<std::vector<double>> regression_exact() const;
  // The same, or nothing when `interrupt` asked to stop; it is polled
  // between the steps of the solve.
  std::optional<Stat<std::vector<double>>> regression_exact(const StopCheck& interrupt) const;

  Bytes encode() const;
  // The same, or nothing when `stop` asked to stop (polled every few
  // thousand records, about a millisecond of writing).
  std::optional<Bytes> encode(const StopCheck& stop) const;
  // The state of an encoded record, or nothing when it is rejected. The
  // header is checked against the record's length before anything is
  // allocated. Throws std::bad_alloc only when the state cannot be had.
  static std::optional<CovMatrix> decode(std::string_view rec);

 private:
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };
  template <class T>
  using Block = std::unique_ptr<T[], FreeDeleter>;

  // The current block of w: n rows of the columns x[0 .. d) and y (`row`:
  // room for one row; `pairs`: every cross sum as a pair of the block's
  // columns).
  BatchOutcome add_block(const Walker& w, size_t n, std::span<double> row, std::span<const engine::ColumnPair> pairs,
                         StopCheck& stop);

  // The exact integers of the normal equations (covmat.cpp).
  struct ExactSystem;
  // The exact sums of a regression, after its first checks: Degenerate for
  // a dimension mismatch, Empty without rows, then each accumulator's error,
  // then Degenerate for a saturated n.
  // Sets `stopped` (and returns an error to be ignored) when `stop` asked.
  Stat<ExactSystem> regression_system(const StopCheck& stop, bool& stopped) const;

  uint64_t d_ = 0;
  bool dim_mismatch_ = false;
  size_t n_sums_ = 0;
  size_t n_products_ = 0;
  Block<ExactAcc> sums_;
  Block<ProductAcc> products_;
};

// The batch entries (engine/batch.h: forms).
// m.add(row i, ys[i]) for each i, the rows laid out one after another in
// `rows` (row i is rows[i*d .. (i+1)*d), d = m.dim()). Returns false and
// changes nothing unless rows.size() == ys.size() * d.
bool add_rows(CovMatrix& m, std::span<const double> rows, std::span<const double> ys);
// The same with a StopCheck: kCancelled leaves m unchanged; the shape is the
// caller's to check (ensure()).
BatchOutcome add_rows(CovMatrix& m, std::span<const double> rows, std::span<const double> ys, StopCheck& stop);
BatchOutcome add_rows_slice(CovMatrix& part, std::span<const double> rows, std::span<const double> ys,
                            StopCheck& stop);
// The same over a table of any layout (columns.h): false, changing nothing,
// unless it has m.dim() columns of as many values as ys; the StopCheck form
// leaves the shape to the caller (ensure()). The slice adds the rows
// [range.begin, range.end) only.
bool add_rows(CovMatrix& m, const Table& rows, const Column& ys);
BatchOutcome add_rows(CovMatrix& m, const Table& rows, const Column& ys, StopCheck& stop);
BatchOutcome add_rows_slice(CovMatrix& part, const Table& rows, const Column& ys, Walker::Range range,
                            StopCheck& stop);
// A zero state of m's dimension, for add_rows_slice.
CovMatrix zero_like(const CovMatrix& m);

}  // namespace tallix
