#include "states/covmat.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "states/dot.h"
#include "exact/exact.h"
#include "states/exact_solve.h"
#include "engine/sum_engine.h"
#include "exact/invariant.h"
#include "exact/nan.h"

namespace tallix {

// The accumulators are created in a calloc'ed block: all-zero bytes must be
// the empty accumulator, and the types must need no constructor or
// destructor calls.
static_assert(std::is_trivially_copyable_v<ExactAcc> && std::is_trivially_destructible_v<ExactAcc>);
static_assert(std::is_trivially_copyable_v<ProductAcc> && std::is_trivially_destructible_v<ProductAcc>);

namespace {

constexpr uint64_t kHeaderSize = 5;  // d (4 bytes) + dim_mismatch (1 byte)

bool mul_ok(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add_ok(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// d(d+1)/2 + d, or nothing on overflow.
std::optional<uint64_t> product_count(uint64_t d) {
  uint64_t d1, tri, c;
  if (!add_ok(d, 1, d1)) return std::nullopt;
  // One of d, d+1 is even: halve it before multiplying.
  const uint64_t a = (d % 2 == 0) ? d / 2 : d;
  const uint64_t b = (d % 2 == 0) ? d1 : d1 / 2;
  if (!mul_ok(a, b, tri) || !add_ok(tri, d, c)) return std::nullopt;
  return c;
}

}  // namespace

std::optional<uint64_t> cov_encoded_size(uint64_t d) {
  auto c = product_count(d);
  if (!c) return std::nullopt;
  uint64_t d1, sums_bytes, products_bytes, total;
  if (!add_ok(d, 1, d1) || !mul_ok(kAccRecordSize, d1, sums_bytes) ||
      !mul_ok(kProductAccRecordSize, *c, products_bytes) || !add_ok(kHeaderSize, sums_bytes, total) ||
      !add_ok(total, products_bytes, total))
    return std::nullopt;
  return total;
}

std::optional<CovLayout> cov_layout(uint64_t d) {
  if (d > UINT32_MAX) return std::nullopt;  // the encoded header holds 32 bits
  auto c = product_count(d);
  auto enc = cov_encoded_size(d);
  uint64_t sums_bytes, products_bytes, total;
  if (!c || !enc || !mul_ok(d + 1, sizeof(ExactAcc), sums_bytes) ||
      !mul_ok(*c, sizeof(ProductAcc), products_bytes) || !add_ok(sums_bytes, products_bytes, total))
    return std::nullopt;
  if (total > SIZE_MAX || *enc > SIZE_MAX) return std::nullopt;
  CovLayout l;
  l.d = d;
  l.n_sums = static_cast<size_t>(d + 1);
  l.n_products = static_cast<size_t>(*c);
  return l;
}

namespace {

// A zero-filled block of n objects of T (nullptr for n == 0). Large blocks
// come from fresh zero pages, so construction does not touch their memory.
template <class T>
T* zeroed_block(size_t n) {
  if (n == 0) return nullptr;
  void* p = std::calloc(n, sizeof(T));
  if (!p) throw std::bad_alloc();
  return static_cast<T*>(p);
}

}  // namespace

CovMatrix::CovMatrix(const CovLayout& layout)
    : d_(layout.d),
      n_sums_(layout.n_sums),
      n_products_(layout.n_products),
      sums_(zeroed_block<ExactAcc>(layout.n_sums)),
      products_(zeroed_block<ProductAcc>(layout.n_products)) {}

bool CovMatrix::add(std::span<const double> x, double y) {
  if (x.size() != d_) return false;
  const size_t d = static_cast<size_t>(d_);
  ExactAcc* s = sums_.get();
  for (size_t k = 0; k < d; ++k) s[k].add(x[k]);
  s[d].add(y);
  ProductAcc* p = products_.get();
  for (size_t a = 0; a < d; ++a) {
    const double xa = x[a];
    for (size_t b = a; b < d; ++b) (p++)->add_product(xa, x[b]);
  }
  for (size_t l = 0; l < d; ++l) (p++)->add_product(x[l], y);
  return true;
}

// Rows arrive as blocks of columns (columns.h): the walker reads every value
// of the table once, into a block of columns of its own (converting and
// transposing on the way), and each sum and cross sum of the state takes its
// whole column (or pair of columns) of the block at once. Short
// blocks, and states too wide for the batches to pay off, go row by row.
namespace {
constexpr size_t kMinBatchRows = 512;          // below this a batch does not beat add()
constexpr size_t kBlockRows = size_t{1} << 12;  // (d + 1) columns of a block stay in the second-level cache
constexpr size_t kMaxBatchDim = 64;             // wider states go row by row
static_assert(kMaxBatchDim + 1 <= engine::kMaxCrossColumns);
}  // namespace

size_t CovMatrix::batch_rows() const { return d_ <= kMaxBatchDim ? kMinBatchRows : 1; }

size_t CovMatrix::row_sums() const { return n_sums_ + n_products_; }

bool CovMatrix::add_rows_fit(const Table& rows, const Column& ys) const {
  const size_t d = static_cast<size_t>(d_);
  if (rows.n == 0 && ys.empty()) return true;
  if (rows.width != d || rows.columns.size() != d || ys.size() != rows.n) return false;
  for (const Column& c : rows.columns)
    if (c.size() != rows.n) return false;
  return true;
}

BatchOutcome CovMatrix::add_rows(const Table& rows, const Column& ys, Walker::Range range, StopCheck& stop) {
  ensure(add_rows_fit(rows, ys) && range.begin <= range.end && range.end <= ys.size(),
         "CovMatrix::add_rows: rows of another shape");
  const size_t n = range.end - range.begin;
  if (n == 0) return BatchOutcome::kDone;
  const size_t d = static_cast<size_t>(d_);
  std::vector<const Column*> cols;
  cols.reserve(d + 1);
  for (const Column& c : rows.columns) cols.push_back(&c);
  cols.push_back(&ys);
  std::vector<double> row(d);
  // Every cross sum as a pair of columns of the block, y being column d:
  // column a with a, a + 1, ..., d - 1 and then y, so that the pairs of one
  // column a follow one another.
  std::vector<engine::ColumnPair> pairs;
  if (d <= kMaxBatchDim) {
    pairs.reserve(n_products_);
    for (size_t a = 0; a < d; ++a) {
      for (size_t b = a; b < d; ++b) pairs.push_back({a, b, &products_[pair_index(a, b)]});
      pairs.push_back({a, d, &products_[target_index(a)]});
    }
  }
  // Blocks of equal length, so that the last one is not a short one, each
  // copied (its one read) before the sums read its columns many times.
  const size_t blocks = (n + kBlockRows - 1) / kBlockRows;
  const size_t block = (n + blocks - 1) / blocks;
  Walker w(cols, range, block, block, Walker::Reading::Copied);
  while (const size_t m = w.next())
    if (add_block(w, m, row, pairs, stop) == BatchOutcome::kCancelled) return BatchOutcome::kCancelled;
  return BatchOutcome::kDone;
}

BatchOutcome CovMatrix::add_block(const Walker& w, size_t n, std::span<double> row,
                                  std::span<const engine::ColumnPair> pairs, StopCheck& stop) {
  const size_t d = static_cast<size_t>(d_);
  const auto cols = w.blocks();
  const double* y = cols[d];
  if (n < kMinBatchRows || d > kMaxBatchDim) {
    for (size_t i = 0; i < n; ++i) {
      for (size_t k = 0; k < d; ++k) row[k] = cols[k][i];
      add(row, y[i]);
      if (stop.after(d * d + 1)) return BatchOutcome::kCancelled;
    }
    return BatchOutcome::kDone;
  }
  ExactAcc* sums[kMaxBatchDim + 1];
  for (size_t k = 0; k <= d; ++k) sums[k] = &sums_[k];
  return engine::add_cross_products(cols, n, std::span(sums, d + 1), pairs, stop);
}

void CovMatrix::merge(const CovMatrix& o) {
  if (o.d_ != d_) {
    dim_mismatch_ = true;
    return;
  }
  dim_mismatch_ |= o.dim_mismatch_;
  for (size_t k = 0; k < n_sums_; ++k) sums_[k].merge(o.sums_[k]);
  for (size_t i = 0; i < n_products_; ++i) products_[i].merge(o.products_[i]);
}

bool CovMatrix::sub(const CovMatrix& o) {
  if (o.d_ != d_ || dim_mismatch_ || o.dim_mismatch_) return false;
  // Every entry is refused or accepted on its own (flags of the subtrahend,
  // counts of the pair), so checking all of them first and then subtracting
  // gives the all-or-nothing result without a copy of the state.
  auto refused = [](const ExactAcc& mine, const ExactAcc& theirs) {
    return theirs.any_flag() || theirs.count > mine.count;
  };
  for (size_t k = 0; k < n_sums_; ++k)
    if (refused(sums_[k], o.sums_[k])) return false;
  for (size_t i = 0; i < n_products_; ++i)
    if (o.products_[i].exactness_lost || refused(products_[i].acc, o.products_[i].acc)) return false;
  for (size_t k = 0; k < n_sums_; ++k) sums_[k].try_unmerge(o.sums_[k]);
  for (size_t i = 0; i < n_products_; ++i) products_[i].acc.try_unmerge(o.products_[i].acc);
  return true;
}

Stat<double> CovMatrix::covariance(uint64_t i, uint64_t j) const {
  if (dim_mismatch_) return StatError::Degenerate;
  const uint64_t n = count();
  if (n == 0) return StatError::Empty;
  if (i >= d_ || j >= d_) return StatError::Degenerate;
  auto si = exact_int_of(sums_[i]);
  if (!si) return si.error();
  auto sj = exact_int_of(sums_[j]);
  if (!sj) return sj.error();
  auto p = exact_int_of_product(products_[pair_index(i, j)]);
  if (!p) return p.error();
  if (saturated(n)) return StatError::Degenerate;
  const ExactInt en(n);
  // N = n*P*2^1074 - S_i*S_j, D = n^2 * 2^2148 (both at order 2).
  const ExactInt num = ((en * *p) << kUnitShift) - *si * *sj;
  const ExactInt den = (en * en) << (2 * kUnitShift);
  return round_ratio(num, den);
}

// The exact integers of the normal equations (each times 2^1074), read in
// the fixed order: sums, then per column t the triangle row (t, t..d-1)
// followed by x[t]*y. The first failing accumulator decides the error.
struct CovMatrix::ExactSystem {
  std::vector<ExactInt> s;  // S_0 .. S_{d-1}, S_y
  std::vector<ExactInt> p;  // products in index order
};

Stat<CovMatrix::ExactSystem> CovMatrix::regression_system(const StopCheck& stop, bool& stopped) const {
  if (dim_mismatch_) return StatError::Degenerate;
  if (count() == 0) return StatError::Empty;
  ExactSystem sys;
  sys.s.reserve(n_sums_);
  sys.p.resize(n_products_);
  for (size_t k = 0; k < n_sums_; ++k) {
    auto v = exact_int_of(sums_[k]);
    if (!v) return v.error();
    sys.s.push_back(std::move(*v));
  }
  const size_t d = static_cast<size_t>(d_);
  for (size_t t = 0; t < d; ++t) {
    if (stop.requested()) {
      stopped = true;
      return StatError::Degenerate;
    }
    for (size_t j = t; j < d; ++j) {
      const size_t idx = pair_index(t, j);
      auto v = exact_int_of_product(products_[idx]);
      if (!v) return v.error();
      sys.p[idx] = std::move(*v);
    }
    auto q = exact_int_of_product(products_[target_index(t)]);
    if (!q) return q.error();
    sys.p[target_index(t)] = std::move(*q);
  }
  if (saturated(count())) return StatError::Degenerate;  // n no longer says how many rows there were
  return sys;
}

Stat<std::vector<double>> CovMatrix::regression() const { return *regression(StopCheck{}); }

std::optional<Stat<std::vector<double>>> CovMatrix::regression(const StopCheck& stop) const {
  bool stopped = false;
  auto sys = regression_system(stop, stopped);
  if (stopped) return std::nullopt;
  if (!sys) return sys.error();
  const uint64_t n = count();
  const size_t d = static_cast<size_t>(d_);
  const size_t rows = d + 1, cols = d + 2;

  // M: the mean normal equations [X'X/n | X'y/n], each entry rounded once.
  std::vector<double> m(rows * cols, 0.0);
  auto M = [&](size_t r, size_t c) -> double& { return m[r * cols + c]; };
  const ExactInt den = ExactInt(n) << kUnitShift;
  auto mean = [&](const ExactInt& v) { return round_ratio(v, den); };
  M(0, 0) = 1.0;
  for (size_t k = 0; k < d; ++k) M(0, k + 1) = M(k + 1, 0) = mean(sys->s[k]);
  M(0, d + 1) = mean(sys->s[d]);
  for (size_t t = 0; t < d; ++t) {
    if (stop.requested()) return std::nullopt;
    for (size_t j = t; j < d; ++j) M(t + 1, j + 1) = M(j + 1, t + 1) = mean(sys->p[pair_index(t, j)]);
    M(t + 1, d + 1) = mean(sys->p[target_index(t)]);
  }

  // Gauss-Jordan elimination with partial pivoting. Every product and every
  // difference is a separate binary64 operation (built without contraction).
  for (size_t u = 0; u < rows; ++u) {
    if (stop.requested()) return std::nullopt;
    size_t piv = u;
    for (size_t r = u + 1; r < rows; ++r)
      if (std::fabs(M(r, u)) > std::fabs(M(piv, u))) piv = r;  // first largest wins; NaN never wins
    if (piv != u)
      for (size_t c = 0; c < cols; ++c) std::swap(M(u, c), M(piv, c));
    const double pivot = M(u, u);
    if (pivot == 0.0) return Stat<std::vector<double>>(StatError::Degenerate);  // a NaN pivot goes on
    for (size_t j = 0; j < rows; ++j) {
      if (j == u) continue;
      const double f = M(j, u) / pivot;
      if (f == 0.0) continue;
      for (size_t k = u; k < cols; ++k) {
        const double prod = M(u, k) * f;
        M(j, k) = M(j, k) - prod;
      }
    }
  }
  // An overflow in the elimination can leave NaN coefficients (inf - inf);
  // their sign and payload would be the machine's, so they are made canonical.
  std::vector<double> out(rows);
  for (size_t k = 0; k < rows; ++k) out[k] = canonical_nan(M(k, d + 1) / M(k, k));
  return Stat<std::vector<double>>(std::move(out));
}

Stat<std::vector<double>> CovMatrix::regression_exact() const {
  // Never interrupted, so always a result.
  return *regression_exact(StopCheck{});
}

std::optional<Stat<std::vector<double>>> CovMatrix::regression_exact(const StopCheck& interrupt) const {
  bool stopped = false;
  auto sys = regression_system(interrupt, stopped);
  if (stopped) return std::nullopt;
  if (!sys) return sys.error();
  const uint64_t n = count();
  const size_t d = static_cast<size_t>(d_);
  const size_t m = d + 1;

  // A = 2^1074 X'X (integers), r = 2^1074 X'y. The cross sums appear twice
  // in A (it is symmetric); the second use takes the integer itself.
  std::vector<ExactInt> A(m * m);
  A[0] = ExactInt(n) << kUnitShift;
  for (size_t k = 0; k < d; ++k) {
    A[(k + 1) * m] = sys->s[k];
    A[k + 1] = std::move(sys->s[k]);
  }
  for (size_t a = 0; a < d; ++a) {
    for (size_t b = a + 1; b < d; ++b) A[(b + 1) * m + (a + 1)] = sys->p[pair_index(a, b)];
    for (size_t b = a; b < d; ++b) A[(a + 1) * m + (b + 1)] = std::move(sys->p[pair_index(a, b)]);
  }
  std::vector<ExactInt> r(m);
  r[0] = std::move(sys->s[d]);
  for (size_t k = 0; k < d; ++k) r[k + 1] = std::move(sys->p[target_index(k)]);

  // Every entry carries the 2^1074 scale and data of modest precision leaves
  // many more trailing zero bits. Dividing row i of [A | r] by the largest
  // power of two that divides all of it scales one equation, which leaves the
  // solution unchanged while the solver works on far smaller integers.
  for (size_t i = 0; i < m; ++i) {
    size_t shift = SIZE_MAX;
    auto lowest = [&](const ExactInt& v) {
      if (!v.is_zero()) shift = std::min(shift, v.trailing_zeros());
    };
    lowest(r[i]);
    for (size_t j = 0; j < m; ++j) lowest(A[i * m + j]);
    if (shift == SIZE_MAX || shift == 0) continue;  // an all-zero row, or nothing to remove
    for (size_t j = 0; j < m; ++j) A[i * m + j].shift_right(shift);
    r[i].shift_right(shift);
  }

  auto x = solve_exact(std::move(A), std::move(r), m, interrupt);
  if (!x) {
    if (x.error() == SolveStop::Interrupted) return std::nullopt;
    return StatError::Degenerate;
  }
  // Each coefficient is the quotient num / den rounded once; round_ratio
  // depends on the value of the quotient only, so any common denominator
  // gives the same bits.
  std::vector<double> out;
  out.reserve(m);
  for (size_t c = 0; c < m; ++c) out.push_back(round_ratio(x->num[c], x->den));
  return out;
}

Bytes CovMatrix::encode() const { return *encode(StopCheck{}); }

std::optional<Bytes> CovMatrix::encode(const StopCheck& stop) const {
  constexpr size_t kRecordsPerPoll = 4096;  // about 1 MiB of records
  const size_t size = kHeaderSize + kAccRecordSize * n_sums_ + kProductAccRecordSize * n_products_;
  ByteWriter w(size);
  w.u32(static_cast<uint32_t>(d_));
  w.u8(dim_mismatch_ ? 1 : 0);
  for (size_t k = 0; k < n_sums_; ++k) encode_acc(sums_[k], w);
  for (size_t i = 0; i < n_products_; ++i) {
    if (i % kRecordsPerPoll == kRecordsPerPoll - 1 && stop.requested()) return std::nullopt;
    encode_product_acc(products_[i], w);
  }
  return w.take();
}

std::optional<CovMatrix> CovMatrix::decode(std::string_view rec) {
  if (rec.size() < kHeaderSize) return std::nullopt;
  ByteReader r(rec);
  uint32_t d;
  uint8_t mismatch;
  r.u32(d);
  r.u8(mismatch);
  if (mismatch > 1) return std::nullopt;
  // The length implied by the header is computed in 64 bits with overflow
  // checks and must match exactly before anything is allocated.
  auto expected = cov_encoded_size(d);
  if (!expected || *expected != rec.size()) return std::nullopt;
  auto layout = cov_layout(d);
  if (!layout) return std::nullopt;
  CovMatrix m(*layout);
  m.dim_mismatch_ = mismatch != 0;
  for (size_t k = 0; k < m.n_sums_; ++k)
    if (!read_acc(r, m.sums_[k])) return std::nullopt;
  for (size_t i = 0; i < m.n_products_; ++i)
    if (!read_product_acc(r, m.products_[i])) return std::nullopt;
  return m;
}

// ---- Batches ----------------------------------------------------------------

CovMatrix zero_like(const CovMatrix& m) { return CovMatrix(*cov_layout(m.dim())); }

bool add_rows(CovMatrix& m, const Table& rows, const Column& ys) {
  if (!m.add_rows_fit(rows, ys)) return false;
  StopCheck never;
  add_rows(m, rows, ys, never);
  return true;
}

BatchOutcome add_rows(CovMatrix& m, const Table& rows, const Column& ys, StopCheck& stop) {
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
  if (d == 0 ? !rows.empty() : (rows.size() % d != 0 || rows.size() / d != ys.size())) return false;
  return add_rows(m, Table::of_rows(rows.data(), ys.size(), d), Column(ys));
}

BatchOutcome add_rows(CovMatrix& m, std::span<const double> rows, std::span<const double> ys, StopCheck& stop) {
  return add_rows(m, Table::of_rows(rows.data(), ys.size(), static_cast<size_t>(m.dim())), Column(ys), stop);
}

BatchOutcome add_rows_slice(CovMatrix& part, std::span<const double> rows, std::span<const double> ys,
                            StopCheck& stop) {
  return part.add_rows(Table::of_rows(rows.data(), ys.size(), static_cast<size_t>(part.dim())), Column(ys),
                       {0, ys.size()}, stop);
}

}  // namespace tallix
