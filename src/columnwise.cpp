#include "columnwise.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace tallix {

namespace {

// Values a window takes before its sums go into the accumulator (2^11: see
// columnwise.h).
constexpr size_t kWindowRows = size_t{1} << 11;
// Rows are taken a block at a time, about this many values: a block is
// read twice when a column needs a new window (its range, then its sums),
// the second time from cache.
constexpr size_t kBlockValues = size_t{1} << 16;
// Binades above the largest value of the block that opens a column's
// window: room for the larger values of later blocks.
constexpr int kHeadroom = 2;
// The windows: E within these bounds keeps C = 1.5 * 2^(E+11) a normal
// finite number.
constexpr int kMinE = -1033;
constexpr int kMaxE = 1011;

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TALLIX_COLUMN_CLONES __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
#else
#define TALLIX_COLUMN_CLONES
#endif

inline const double* row_at(const char* base, ptrdiff_t stride, size_t i) {
  return reinterpret_cast<const double*>(base + static_cast<ptrdiff_t>(i) * stride);
}

// Four binary64 lanes (two vector registers, or one, as the machine has
// them), with the few operations the kernels need, written out: the
// compiler keeps the operations in order and rounds each one.
typedef double V4 __attribute__((vector_size(32)));
typedef int64_t M4 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline V4 load4(const double* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store4(double* p, V4 v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline V4 splat(double d) { return V4{d, d, d, d}; }
[[gnu::always_inline]] inline V4 abs4(V4 v) {
  M4 bits;
  std::memcpy(&bits, &v, sizeof v);
  bits &= M4{INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
  std::memcpy(&v, &bits, sizeof v);
  return v;
}
// a > b ? a : b, lane by lane (a NaN a keeps b).
[[gnu::always_inline]] inline V4 max4(V4 a, V4 b) { return a > b ? a : b; }
[[gnu::always_inline]] inline V4 min4(V4 a, V4 b) { return a < b ? a : b; }
// |v|, with zeros as +infinity (for the smallest non-zero magnitude).
[[gnu::always_inline]] inline V4 nonzero4(V4 a) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  return a == splat(0.0) ? splat(inf) : a;
}

// A column's window.
struct Window {
  double c = 0.0;    // 1.5 * 2^(E+11): x + c - c is x rounded to a multiple of 2^(E-41)
  double top = 0.0;  // 2^E: values reach below it
  double low = 0.0;  // 2^(E-32) (0 when below the normal range): smaller non-zero values are exceptions
};

// The window of values below `hi` in magnitude, if hi is finite and the
// window in range.
bool window_of(double hi, Window& w, int headroom = 0) {
  if (!(hi <= std::numeric_limits<double>::max())) return false;
  int E;
  std::frexp(hi, &E);  // hi < 2^E
  E += headroom;
  if (E > kMaxE || E < kMinE) return false;
  w.c = std::ldexp(1.5, E + 11);
  w.top = std::ldexp(1.0, E);
  w.low = E - 32 >= -1022 ? std::ldexp(1.0, E - 32) : 0.0;
  return true;
}

// ---- Columns of rows ----------------------------------------------------------------

// Per column over rows [0, m): the largest magnitude (NaN ignored).
TALLIX_COLUMN_CLONES void block_max(const char* base, ptrdiff_t stride, size_t m, size_t w, double* __restrict hi) {
  for (size_t j = 0; j < w; ++j) hi[j] = 0.0;
  for (size_t i = 0; i < m; ++i) {
    const double* r = row_at(base, stride, i);
    size_t j = 0;
    for (; j + 4 <= w; j += 4) store4(hi + j, max4(abs4(load4(r + j)), load4(hi + j)));
    for (; j < w; ++j) {
      const double a = std::fabs(r[j]);
      hi[j] = a > hi[j] ? a : hi[j];
    }
  }
}

// Per column over rows [0, m): the sums of the split parts, the largest
// magnitude and the smallest non-zero one (an infinity or a NaN makes a
// sum NaN).
TALLIX_COLUMN_CLONES void block_sums(const char* base, ptrdiff_t stride, size_t m, size_t w,
                                     const double* __restrict c, double* __restrict hs, double* __restrict ls,
                                     double* __restrict mx, double* __restrict mn) {
  // Eight columns at a time down the block's rows, their sums held in
  // registers; the lines of the columns two steps on are fetched meanwhile.
  size_t j = 0;
  for (; j + 8 <= w; j += 8) {
    const V4 c0 = load4(c + j), c1 = load4(c + j + 4);
    V4 h0 = load4(hs + j), h1 = load4(hs + j + 4), l0 = load4(ls + j), l1 = load4(ls + j + 4);
    V4 x0 = load4(mx + j), x1 = load4(mx + j + 4), n0 = load4(mn + j), n1 = load4(mn + j + 4);
    for (size_t i = 0; i < m; ++i) {
      const double* r = row_at(base, stride, i) + j;
      __builtin_prefetch(r + 32);
      const V4 v0 = load4(r), v1 = load4(r + 4);
      const V4 s0 = (v0 + c0) - c0, s1 = (v1 + c1) - c1;
      h0 += s0;
      h1 += s1;
      l0 += v0 - s0;
      l1 += v1 - s1;
      const V4 a0 = abs4(v0), a1 = abs4(v1);
      x0 = max4(a0, x0);
      x1 = max4(a1, x1);
      n0 = min4(nonzero4(a0), n0);
      n1 = min4(nonzero4(a1), n1);
    }
    store4(hs + j, h0);
    store4(hs + j + 4, h1);
    store4(ls + j, l0);
    store4(ls + j + 4, l1);
    store4(mx + j, x0);
    store4(mx + j + 4, x1);
    store4(mn + j, n0);
    store4(mn + j + 4, n1);
  }
  for (; j < w; ++j)
    for (size_t i = 0; i < m; ++i) {
      const double x = row_at(base, stride, i)[j];
      const double h = (x + c[j]) - c[j];
      hs[j] += h;
      ls[j] += x - h;
      const double a = std::fabs(x);
      mx[j] = a > mx[j] ? a : mx[j];
      const double nz = a == 0.0 ? std::numeric_limits<double>::infinity() : a;
      mn[j] = nz < mn[j] ? nz : mn[j];
    }
}

}  // namespace

BatchOutcome add_columns(std::span<ExactAcc> sums, const char* base, ptrdiff_t row_stride, size_t rows,
                         StopCheck& stop) {
  const size_t w = sums.size();
  std::vector<uint64_t> counts(w);
  for (size_t j = 0; j < w; ++j) counts[j] = sums[j].count;
  // Per column: its window (open or not) and the rows in it, its two sums;
  // the block's maxima and tests.
  std::vector<Window> win(w);
  std::vector<uint8_t> open(w, 0);
  std::vector<size_t> in_window(w, 0);
  std::vector<double> hs(w, 0.0), ls(w, 0.0), hi(w), lo(w), c(w), save_h(w), save_l(w);
  auto close = [&](size_t j) {
    sums[j].add(hs[j]);
    sums[j].add(ls[j]);
    hs[j] = ls[j] = 0.0;
    in_window[j] = 0;
    open[j] = 0;
  };
  const size_t block = w == 0 ? rows : std::clamp<size_t>(kBlockValues / w, 16, kWindowRows);
  for (size_t first = 0; first < rows && w > 0; first += block) {
    const size_t m = std::min(block, rows - first);
    const char* b = base + static_cast<ptrdiff_t>(first) * row_stride;
    // Windows: a column without one takes that of this block's values.
    bool need = false;
    for (size_t j = 0; j < w; ++j) {
      if (open[j] && in_window[j] + m > kWindowRows) {
        const Window keep = win[j];
        close(j);
        win[j] = keep;
        open[j] = 1;
      }
      need = need || !open[j];
    }
    if (need) {
      block_max(b, row_stride, m, w, hi.data());
      for (size_t j = 0; j < w; ++j)
        if (!open[j]) {
          // Out of range: c = 0 and top = 0 send the block one by one.
          if (!window_of(hi[j], win[j], kHeadroom)) win[j] = Window{0.0, 0.0, 0.0};
          open[j] = 1;
        }
    }
    std::memcpy(save_h.data(), hs.data(), w * sizeof(double));
    std::memcpy(save_l.data(), ls.data(), w * sizeof(double));
    std::fill(hi.begin(), hi.end(), 0.0);
    std::fill(lo.begin(), lo.end(), std::numeric_limits<double>::infinity());
    for (size_t j = 0; j < w; ++j) c[j] = win[j].c;
    block_sums(b, row_stride, m, w, c.data(), hs.data(), ls.data(), hi.data(), lo.data());
    for (size_t j = 0; j < w; ++j) {
      const bool fits = hi[j] < win[j].top && lo[j] >= win[j].low && hs[j] == hs[j] && ls[j] == ls[j];
      if (fits) {
        in_window[j] += m;
        continue;
      }
      // This block's values of column j do not fit its window: its sums as
      // they were, closed; a window of the block's own range, else its
      // values one by one and a new window next.
      const bool finite = hs[j] == hs[j] && ls[j] == ls[j];
      hs[j] = save_h[j];
      ls[j] = save_l[j];
      close(j);
      if (finite && window_of(hi[j], win[j], kHeadroom) && lo[j] >= win[j].low) {
        open[j] = 1;
        in_window[j] = m;
        const double cj = win[j].c;
        for (size_t i = 0; i < m; ++i) {
          const double x = row_at(b, row_stride, i)[j];
          const double h = (x + cj) - cj;
          hs[j] += h;
          ls[j] += x - h;
        }
        continue;
      }
      for (size_t i = 0; i < m; ++i) sums[j].add(row_at(b, row_stride, i)[j]);
    }
    if (stop.after(m * w)) return BatchOutcome::kCancelled;
  }
  for (size_t j = 0; j < w; ++j) {
    if (open[j]) close(j);
    sums[j].count = sat_add(counts[j], rows);
  }
  return BatchOutcome::kDone;
}

// ---- Runs ------------------------------------------------------------------------------

namespace {

// The largest and the smallest non-zero magnitude among x[0 .. m), and
// whether all are finite.
TALLIX_COLUMN_CLONES void run_range(const double* __restrict x, size_t m, double& hi_out, double& lo_out,
                                    bool& finite) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  V4 hi0 = splat(0.0), hi1 = hi0, lo0 = splat(inf), lo1 = lo0, n0 = splat(0.0), n1 = n0;
  size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    const V4 v0 = load4(x + i), v1 = load4(x + i + 4);
    const V4 a0 = abs4(v0), a1 = abs4(v1);
    hi0 = max4(a0, hi0);
    hi1 = max4(a1, hi1);
    lo0 = min4(nonzero4(a0), lo0);
    lo1 = min4(nonzero4(a1), lo1);
    n0 += v0 - v0;  // 0 for a finite value, NaN otherwise
    n1 += v1 - v1;
  }
  double H = 0.0, L = inf, N = 0.0;
  for (; i < m; ++i) {
    const double a = std::fabs(x[i]);
    H = a > H ? a : H;
    const double nz = a == 0.0 ? inf : a;
    L = nz < L ? nz : L;
    N += x[i] - x[i];
  }
  for (int k = 0; k < 4; ++k) {
    H = hi0[k] > H ? hi0[k] : H;
    H = hi1[k] > H ? hi1[k] : H;
    L = lo0[k] < L ? lo0[k] : L;
    L = lo1[k] < L ? lo1[k] : L;
    N += n0[k] + n1[k];
  }
  hi_out = H;
  lo_out = L;
  finite = N == 0.0;
}

// The split sums of x[0 .. m), m <= kWindowRows, every value in the window.
TALLIX_COLUMN_CLONES void run_sums(const double* __restrict x, size_t m, double c, double& h_out, double& l_out) {
  const V4 cv = splat(c);
  V4 h0 = splat(0.0), h1 = h0, l0 = h0, l1 = h0;
  size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    const V4 v0 = load4(x + i), v1 = load4(x + i + 4);
    const V4 s0 = (v0 + cv) - cv, s1 = (v1 + cv) - cv;
    h0 += s0;
    h1 += s1;
    l0 += v0 - s0;
    l1 += v1 - s1;
  }
  double H = 0.0, L = 0.0;
  for (; i < m; ++i) {
    const double h = (x[i] + c) - c;
    H += h;
    L += x[i] - h;
  }
  // Every partial sum is exact (columnwise.h), so the lanes add up in any order.
  for (int k = 0; k < 4; ++k) {
    H += h0[k] + h1[k];
    L += l0[k] + l1[k];
  }
  h_out = H;
  l_out = L;
}

}  // namespace

BatchOutcome add_runs(std::span<ExactAcc> sums, std::span<const double* const> runs, size_t len, StopCheck& stop) {
  for (size_t r = 0; r < sums.size(); ++r) {
    ExactAcc& s = sums[r];
    const uint64_t count = s.count;
    for (size_t at = 0; at < len; at += kWindowRows) {
      const size_t m = std::min(kWindowRows, len - at);
      const double* x = runs[r] + at;
      Window win;
      double hi, lo, h, l;
      bool finite;
      run_range(x, m, hi, lo, finite);
      if (finite && window_of(hi, win) && lo >= win.low) {
        run_sums(x, m, win.c, h, l);
        s.add(h);
        s.add(l);
      } else {
        for (size_t i = 0; i < m; ++i) s.add(x[i]);
      }
    }
    s.count = sat_add(count, len);
    if (stop.after(len)) return BatchOutcome::kCancelled;
  }
  return BatchOutcome::kDone;
}

// ---- Skipped values ------------------------------------------------------------------

namespace {

TALLIX_COLUMN_CLONES size_t zero_skipped_kernel(const double* x, const double* mask, double na, size_t m,
                                                double* out) {
  M4 count = {0, 0, 0, 0};
  const V4 nav = splat(na);
  size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    const V4 v = load4(x + i);
    M4 skip = v != v;
    if (mask) skip |= load4(mask + i) == nav;
    store4(out + i, skip ? splat(0.0) : v);
    count -= skip;  // a true lane is -1
  }
  size_t skipped = static_cast<size_t>(count[0] + count[1] + count[2] + count[3]);
  for (; i < m; ++i) {
    const bool skip = x[i] != x[i] || (mask && mask[i] == na);
    out[i] = skip ? 0.0 : x[i];
    skipped += skip;
  }
  return skipped;
}

TALLIX_COLUMN_CLONES size_t zero_missing_kernel(const double* x, const uint8_t* missing, size_t m, double* out) {
  typedef uint8_t B4 __attribute__((vector_size(4)));
  M4 count = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    const V4 v = load4(x + i);
    B4 b;
    std::memcpy(&b, missing + i, sizeof b);
    const M4 skip = (v != v) | (__builtin_convertvector(b, M4) != M4{0, 0, 0, 0});
    store4(out + i, skip ? splat(0.0) : v);
    count -= skip;
  }
  size_t skipped = static_cast<size_t>(count[0] + count[1] + count[2] + count[3]);
  for (; i < m; ++i) {
    const bool skip = x[i] != x[i] || missing[i] != 0;
    out[i] = skip ? 0.0 : x[i];
    skipped += skip;
  }
  return skipped;
}

}  // namespace

size_t zero_skipped(const double* x, const double* mask, double na, size_t m, double* out) {
  return zero_skipped_kernel(x, mask, na, m, out);
}

size_t zero_missing(const double* x, const uint8_t* missing, size_t m, double* out) {
  return zero_missing_kernel(x, missing, m, out);
}

}  // namespace tallix
