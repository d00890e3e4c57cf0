#include "engine/columnwise.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "cpu/kernel_level.h"

// The kernels pass vectors between inline functions of one level only: the
// ABI of vector arguments across levels never comes into play.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tallix {

namespace {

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
// How far ahead (bytes) the loops that stream a column ask for memory.
constexpr size_t kPrefetchBytes = 2048;

// Row i of a block.
inline const double* row_at(const char* base, ptrdiff_t stride, size_t i) {
  return reinterpret_cast<const double*>(base + static_cast<ptrdiff_t>(i) * stride);
}

// The kernels, once per level.
namespace generic {
#define TALLIX_KERNEL_ATTR
#include "engine/columnwise_kernels.inc"
#undef TALLIX_KERNEL_ATTR
}  // namespace generic
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TALLIX_COLUMNWISE_X86 1
namespace avx2 {
#define TALLIX_KERNEL_ATTR __attribute__((target("avx2,fma")))
#include "engine/columnwise_kernels.inc"
#undef TALLIX_KERNEL_ATTR
}  // namespace avx2
namespace avx512 {
#define TALLIX_KERNEL_ATTR __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma")))
#include "engine/columnwise_kernels.inc"
#undef TALLIX_KERNEL_ATTR
}  // namespace avx512
#endif

struct Kernels {
  void (*block_max)(const char*, ptrdiff_t, size_t, size_t, double*);
  double (*block_max_all)(const double* const*, size_t, size_t);
  void (*block_sums_uniform)(const double* const*, size_t, size_t, double, double*, double*, double&, double&);
  void (*block_sums)(const char*, ptrdiff_t, size_t, size_t, const double*, double*, double*, double*, double*);
  void (*run_range)(const double*, size_t, double&, double&);
  void (*run_range_sums)(const double*, size_t, double, double&, double&, double&, double&);
  size_t (*zero_skipped)(const double*, const double*, double, size_t, double*);
  size_t (*zero_missing)(const double*, const uint8_t*, size_t, double*);
};

#define TALLIX_KERNELS_OF(NS) \
  Kernels { NS::block_max, NS::block_max_all, NS::block_sums_uniform, NS::block_sums, NS::run_range, NS::run_range_sums, NS::zero_skipped_kernel, NS::zero_missing_kernel }

// The kernels of the level in use.
const Kernels& kernels() {
  static const Kernels k = [] {
#ifdef TALLIX_COLUMNWISE_X86
    switch (kernel_level()) {
      case KernelLevel::kAvx512:
        return TALLIX_KERNELS_OF(avx512);
      case KernelLevel::kAvx2:
        return TALLIX_KERNELS_OF(avx2);
      case KernelLevel::kGeneric:
        break;
    }
#endif
    return TALLIX_KERNELS_OF(generic);
  }();
  return k;
}
#undef TALLIX_KERNELS_OF

// A column's window.
struct Window {
  double c = 0.0;    // 1.5 * 2^(E+11): x + c - c is x rounded to a multiple of 2^(E-41)
  double top = 0.0;  // 2^E: values reach below it
  double low = 0.0;  // 2^(E-32) (0 when below the normal range): smaller non-zero values are exceptions
};

// The window of values below `hi` in magnitude, if hi is finite and the
// window in range.
// 2^e, built from its bits in the normal range.
inline double pow2(int e) {
  return e >= -1022 && e <= 1023 ? std::bit_cast<double>(static_cast<uint64_t>(e + 1023) << 52) : std::ldexp(1.0, e);
}

bool window_of(double hi, Window& w, int headroom = 0) {
  if (!(hi <= std::numeric_limits<double>::max())) return false;
  // hi < 2^E, as frexp gives it (read from the bits when hi is normal).
  const int biased = static_cast<int>(std::bit_cast<uint64_t>(hi) >> 52);
  int E;
  if (biased > 0)
    E = biased - 1022;
  else
    std::frexp(hi, &E);
  E += headroom;
  if (E > kMaxE || E < kMinE) return false;
  w.c = 1.5 * pow2(E + 11);  // exact: 2^(E+11) is normal
  w.top = pow2(E);
  w.low = E - 32 >= -1022 ? pow2(E - 32) : 0.0;
  return true;
}

// ---- Columns of rows ----------------------------------------------------------------

// The window that every column shares while their values fit it.
struct SharedWindow {
  Window win;
  bool open = false;
  size_t rows = 0;  // rows in it
};

// Rows rows[0 .. m) (w values each) added to the columns' sums hs and ls in
// the shared window (opened from their range when none is); false, the
// sums as they were, when their values do not fit it. The caller closes
// the window before it would take more than kWindowRows rows.
bool shared_block(SharedWindow& sh, const double* const* rows, size_t m, size_t w, double* hs, double* ls,
                  double* save_h, double* save_l) {
  if (!sh.open) {
    if (!window_of(kernels().block_max_all(rows, m, w), sh.win, kHeadroom)) return false;
    sh.open = true;
  }
  if (sh.rows > 0) {
    std::memcpy(save_h, hs, w * sizeof(double));
    std::memcpy(save_l, ls, w * sizeof(double));
  }
  double mx, mn;
  kernels().block_sums_uniform(rows, m, w, sh.win.c, hs, ls, mx, mn);
  bool fits = mx < sh.win.top && mn >= sh.win.low;
  for (size_t j = 0; j < w && fits; ++j) fits = hs[j] == hs[j] && ls[j] == ls[j];
  if (fits) {
    sh.rows += m;
    return true;
  }
  if (sh.rows > 0) {
    std::memcpy(hs, save_h, w * sizeof(double));
    std::memcpy(ls, save_l, w * sizeof(double));
  } else {
    std::fill(hs, hs + w, 0.0);
    std::fill(ls, ls + w, 0.0);
  }
  return false;
}

// The rows of a block: m pointers, stride bytes apart from b.
void rows_of(const char* b, ptrdiff_t stride, size_t m, std::vector<const double*>& out) {
  out.resize(m);
  for (size_t i = 0; i < m; ++i) out[i] = row_at(b, stride, i);
}

// Rows are taken a block of this many at a time by the columns' loops.
size_t block_rows(size_t w) { return w == 0 ? 1 : std::clamp<size_t>(kBlockValues / w, 16, kWindowRows); }

// The guess of a stream of runs: the window of the run before, with
// headroom, so that runs alike fit it and are read once.
struct RunGuess {
  Window win;
  bool have = false;
};

// The split sums h, l of x[0 .. m) (m <= kWindowRows), and true, when its
// values fit a window: the guess's, else one of their own range. Sums are
// only ever taken from a read whose own range is tested against its window,
// so a value that changes between reads (another thread writing the array)
// can make the run go value by value, never make its sums inexact.
bool run_in_window(const double* x, size_t m, RunGuess& guess, double& h, double& l) {
  double hi, lo;
  if (guess.have) {
    kernels().run_range_sums(x, m, guess.win.c, hi, lo, h, l);
    if (hi < guess.win.top && lo >= guess.win.low && h == h && l == l) return true;
  } else {
    kernels().run_range(x, m, hi, lo);
  }
  guess.have = window_of(hi, guess.win, kHeadroom);
  // An infinity fails the window; a NaN makes the sums NaN.
  Window own;
  if (!window_of(hi, own) || !(lo >= own.low)) return false;
  kernels().run_range_sums(x, m, own.c, hi, lo, h, l);
  return hi < own.top && lo >= own.low && h == h && l == l;
}

}  // namespace

BatchOutcome window_column_sums(std::span<const double* const> rows, size_t w, double* h, double* l, bool& fits,
                                StopCheck& stop) {
  std::fill(h, h + w, 0.0);
  std::fill(l, l + w, 0.0);
  fits = rows.size() <= kWindowRows;
  if (!fits || w == 0) return BatchOutcome::kDone;
  std::vector<double> save_h(w), save_l(w);
  SharedWindow sh;
  const size_t block = block_rows(w);
  for (size_t first = 0; first < rows.size(); first += block) {
    const size_t m = std::min(block, rows.size() - first);
    if (!shared_block(sh, rows.data() + first, m, w, h, l, save_h.data(), save_l.data())) {
      fits = false;
      return BatchOutcome::kDone;
    }
    if (stop.after(m * w)) return BatchOutcome::kCancelled;
  }
  return BatchOutcome::kDone;
}

BatchOutcome add_columns(std::span<ExactAcc> sums, const char* base, ptrdiff_t row_stride, size_t rows,
                         StopCheck& stop) {
  const size_t w = sums.size();
  std::vector<uint64_t> counts(w);
  for (size_t j = 0; j < w; ++j) counts[j] = sums[j].count;
  // Per column: its two sums. While every column shares one window (the
  // usual case: columns of one kind of data), the rows stream by in the
  // order they are laid out and one range is taken over the whole block;
  // the first block that leaves that window (a NaN, an infinity, a value
  // out of its range) is taken again column by column, each column with a
  // window of its own from then on.
  std::vector<double> hs(w, 0.0), ls(w, 0.0), save_h(w), save_l(w);
  bool uniform = true;
  SharedWindow shared;
  std::vector<const double*> block_ptrs;
  // Column by column: each column's window (open or not) and the rows in
  // it; the block's maxima and tests.
  std::vector<Window> win;
  std::vector<uint8_t> open;
  std::vector<size_t> in_window;
  std::vector<double> hi, lo, c;
  auto close = [&](size_t j) {
    sums[j].add(hs[j]);
    sums[j].add(ls[j]);
    hs[j] = ls[j] = 0.0;
  };
  auto close_all = [&] {
    for (size_t j = 0; j < w; ++j) close(j);
    shared = SharedWindow{};
  };
  // Rows [0, m) of block b, each column in a window of its own.
  auto column_block = [&](const char* b, size_t m) {
    auto close_one = [&](size_t j) {
      close(j);
      in_window[j] = 0;
      open[j] = 0;
    };
    // Windows: a column without one takes that of this block's values.
    bool need = false;
    for (size_t j = 0; j < w; ++j) {
      if (open[j] && in_window[j] + m > kWindowRows) {
        const Window keep = win[j];
        close_one(j);
        win[j] = keep;
        open[j] = 1;
      }
      need = need || !open[j];
    }
    if (need) {
      kernels().block_max(b, row_stride, m, w, hi.data());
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
    kernels().block_sums(b, row_stride, m, w, c.data(), hs.data(), ls.data(), hi.data(), lo.data());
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
      close_one(j);
      if (finite && window_of(hi[j], win[j], kHeadroom) && lo[j] >= win[j].low) {
        // The sums of this read are kept only if its own values fit the
        // window (another thread may write the array between reads).
        double h_sum = 0.0, l_sum = 0.0, top = 0.0, bottom = std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < m; ++i)
          generic::split_one(row_at(b, row_stride, i)[j], win[j].c, h_sum, l_sum, top, bottom);
        if (top < win[j].top && bottom >= win[j].low && h_sum == h_sum && l_sum == l_sum) {
          open[j] = 1;
          in_window[j] = m;
          hs[j] = h_sum;
          ls[j] = l_sum;
          continue;
        }
      }
      for (size_t i = 0; i < m; ++i) sums[j].add(row_at(b, row_stride, i)[j]);
    }
  };
  const size_t block = block_rows(w);
  for (size_t first = 0; first < rows && w > 0; first += block) {
    const size_t m = std::min(block, rows - first);
    const char* b = base + static_cast<ptrdiff_t>(first) * row_stride;
    if (uniform && shared.open && shared.rows + m > kWindowRows) close_all();
    if (uniform) rows_of(b, row_stride, m, block_ptrs);
    if (uniform && !shared_block(shared, block_ptrs.data(), m, w, hs.data(), ls.data(), save_h.data(), save_l.data())) {
      // Column by column from here on, every window closed to begin with.
      close_all();
      uniform = false;
      win.assign(w, Window{});
      open.assign(w, 0);
      in_window.assign(w, 0);
      hi.resize(w);
      lo.resize(w);
      c.resize(w);
    }
    if (!uniform) column_block(b, m);
    if (stop.after(m * w)) return BatchOutcome::kCancelled;
  }
  if (uniform)
    close_all();
  else
    for (size_t j = 0; j < w; ++j)
      if (open[j]) close(j);
  for (size_t j = 0; j < w; ++j) sums[j].count = sat_add(counts[j], rows);
  return BatchOutcome::kDone;
}

// ---- Runs ------------------------------------------------------------------------------

BatchOutcome add_runs(std::span<ExactAcc> sums, std::span<const double* const> runs, size_t len, StopCheck& stop) {
  RunGuess guess;
  for (size_t r = 0; r < sums.size(); ++r) {
    ExactAcc& s = sums[r];
    const uint64_t count = s.count;
    for (size_t at = 0; at < len; at += kWindowRows) {
      const size_t m = std::min(kWindowRows, len - at);
      const double* x = runs[r] + at;
      double h, l;
      if (run_in_window(x, m, guess, h, l)) {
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

BatchOutcome window_run_sums(std::span<const double* const> runs, size_t len, double* h, double* l, uint8_t* fits,
                             StopCheck& stop) {
  RunGuess guess;
  for (size_t r = 0; r < runs.size(); ++r) {
    h[r] = l[r] = 0.0;
    fits[r] = 0;
    if (len > kWindowRows) continue;
    double hr, lr;
    if (run_in_window(runs[r], len, guess, hr, lr)) {
      h[r] = hr;
      l[r] = lr;
      fits[r] = 1;
    }
    if (stop.after(len)) return BatchOutcome::kCancelled;
  }
  return BatchOutcome::kDone;
}

// ---- Skipped values ------------------------------------------------------------------

size_t zero_skipped(const double* x, const double* mask, double na, size_t m, double* out) {
  return kernels().zero_skipped(x, mask, na, m, out);
}

size_t zero_missing(const double* x, const uint8_t* missing, size_t m, double* out) {
  return kernels().zero_missing(x, missing, m, out);
}

}  // namespace tallix
