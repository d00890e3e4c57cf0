// Checks of the batch engine that the Python surface cannot reach: partial
// states of any split merged in any order, cancellation between blocks, and
// an allocation failure on a thread's first batch; each against the state
// that the single-value operations give. Run by tests/test_engine_native.py
// under each kernel table of the machine (TALLIX_KERNELS).
//
// Prints "kernels NAME", then one line per failed check; exits 1 if any
// check failed, 2 if TALLIX_KERNELS cannot be followed. With --tables, prints
// the kernel tables this machine runs, best first ("avx512, avx2, generic"),
// and nothing else: the one statement of the processor rules the tests use.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <thread>
#include <string_view>
#include <vector>

#include "cpu/kernel_level.h"
#include "states/covmat.h"
#include "states/dot.h"
#include "states/fast.h"
#include "states/moments.h"
#include "engine/sum_engine.h"

using namespace tallix;

// ---- An allocation that fails on request ------------------------------------

thread_local bool fail_next_allocation = false;

static void* allocate(size_t n, size_t align) {
  if (fail_next_allocation) {
    fail_next_allocation = false;
    throw std::bad_alloc();
  }
  void* p = align <= alignof(std::max_align_t) ? std::malloc(n ? n : 1)
                                               : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(size_t n) { return allocate(n, alignof(std::max_align_t)); }
void* operator new[](size_t n) { return allocate(n, alignof(std::max_align_t)); }
void* operator new(size_t n, std::align_val_t a) { return allocate(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return allocate(n, static_cast<size_t>(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

// ---- Reporting ------------------------------------------------------------------

static int failures = 0;

static void check(bool ok, const char* what, const char* detail = "") {
  if (ok) return;
  ++failures;
  std::printf("FAILED %s %s\n", what, detail);
}

// ---- Data -------------------------------------------------------------------------

using Vec = std::vector<double>;

static double from_bits(uint64_t u) {
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

// Data for every route: narrow blocks, wide ones, special values, spread
// products; the kinds alternate every few blocks.
static Vec mixed(size_t n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> normal;
  Vec v(n);
  for (size_t i = 0; i < n; ++i) {
    switch ((i / 5000) % 4) {
      case 0:
        v[i] = normal(g);
        break;
      case 1: {
        uint64_t u = g();
        if (((u >> 52) & 0x7FF) == 0x7FF) u &= ~(uint64_t{1} << 62);
        v[i] = from_bits(u);
        break;
      }
      case 2:
        v[i] = std::ldexp(normal(g), static_cast<int>(g() % 960) - 480);
        break;
      default:
        v[i] = normal(g) * 1e-3;
        break;
    }
  }
  const double specials[] = {NAN, INFINITY, -INFINITY, 0.0, -0.0, 5e-324, 1e300, -1e-300};
  for (size_t k = 0; k < 8 && k * 7919 < n; ++k) v[k * 7919] = specials[k];
  return v;
}

static Vec normal_data(size_t n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> normal;
  Vec v(n);
  for (double& x : v) x = normal(g);
  return v;
}

// ---- The single-value states ------------------------------------------------------

static ExactAcc one_by_one(const Vec& xs) {
  ExactAcc a;
  for (double x : xs) a.add(x);
  return a;
}
static ExactAcc one_by_one_f32(const Vec& xs) {
  ExactAcc a;
  for (double x : xs) a.add(static_cast<double>(static_cast<float>(x)));
  return a;
}
static ProductAcc one_by_one(const Vec& xs, const Vec& ys) {
  ProductAcc a;
  for (size_t i = 0; i < xs.size(); ++i) a.add_product(xs[i], ys[i]);
  return a;
}
template <class S>
static S one_by_one_state(const Vec& xs) {
  S s;
  for (double x : xs) s.add(x);
  return s;
}
template <class S>
static S one_by_one_pairs(const Vec& xs, const Vec& ys) {
  S s;
  for (size_t i = 0; i < xs.size(); ++i) s.add(xs[i], ys[i]);
  return s;
}

static std::span<const double> piece(const Vec& v, size_t a, size_t b) { return {v.data() + a, b - a}; }

static bool same(const CovMatrix& a, const CovMatrix& b) { return a.encode() == b.encode(); }
static bool same(const FastSum& a, const FastSum& b) { return a.acc == b.acc; }
template <class S>
static bool same(const S& a, const S& b) {
  return a == b;
}

// ---- Slices ---------------------------------------------------------------------------

// Cut points: none, a few at random, and many small slices.
static std::vector<std::vector<size_t>> splits_of(size_t n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<std::vector<size_t>> out;
  out.push_back({0, n});
  for (int k : {2, 3, 7}) {
    std::vector<size_t> cuts{0, n};
    for (int i = 0; i < k - 1; ++i) cuts.push_back(g() % (n + 1));
    std::sort(cuts.begin(), cuts.end());
    out.push_back(cuts);
  }
  std::vector<size_t> fine{0};
  while (fine.back() < n) fine.push_back(std::min(n, fine.back() + 1 + g() % 3000));
  out.push_back(fine);
  return out;
}

// Sums each slice into a fresh part (zero()) and merges the parts into a
// fresh target in a shuffled order.
template <class S, class Zero, class Slice>
static S merged_slices(const std::vector<size_t>& cuts, Zero zero, Slice slice, uint64_t seed) {
  std::vector<S> parts;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    S part = zero();
    StopCheck never;
    slice(part, cuts[i], cuts[i + 1], never);
    parts.push_back(std::move(part));
  }
  std::shuffle(parts.begin(), parts.end(), std::mt19937_64(seed));
  S total = zero();
  for (const S& p : parts) total.merge(p);
  return total;
}

static void check_slices() {
  const size_t n = 40000;
  const Vec xs = mixed(n, 1), ys = mixed(n, 2);
  const Vec ws = normal_data(n, 3);
  for (const auto& cuts : splits_of(n, 4)) {
    check(same(merged_slices<ExactAcc>(cuts, [] { return ExactAcc{}; },
                                       [&](ExactAcc& p, size_t a, size_t b, StopCheck& s) {
                                         return add_slice(p, piece(xs, a, b), s);
                                       }, 5),
               one_by_one(xs)),
          "slices: values");
    check(same(merged_slices<ExactAcc>(cuts, [] { return ExactAcc{}; },
                                       [&](ExactAcc& p, size_t a, size_t b, StopCheck& s) {
                                         return add_slice_f32(p, piece(xs, a, b), s);
                                       }, 6),
               one_by_one_f32(xs)),
          "slices: binary32 values");
    check(same(merged_slices<ProductAcc>(cuts, [] { return ProductAcc{}; },
                                         [&](ProductAcc& p, size_t a, size_t b, StopCheck& s) {
                                           return add_slice(p, piece(xs, a, b), piece(ys, a, b), s);
                                         }, 7),
               one_by_one(xs, ys)),
          "slices: products");
    check(same(merged_slices<Moments>(cuts, [] { return Moments{}; },
                                      [&](Moments& p, size_t a, size_t b, StopCheck& s) {
                                        return add_slice(p, piece(xs, a, b), s);
                                      }, 8),
               one_by_one_state<Moments>(xs)),
          "slices: moments");
    check(same(merged_slices<Moments4>(cuts, [] { return Moments4{}; },
                                       [&](Moments4& p, size_t a, size_t b, StopCheck& s) {
                                         return add_slice(p, piece(xs, a, b), s);
                                       }, 9),
               one_by_one_state<Moments4>(xs)),
          "slices: fourth moments");
    check(same(merged_slices<Cov>(cuts, [] { return Cov{}; },
                                  [&](Cov& p, size_t a, size_t b, StopCheck& s) {
                                    return add_slice(p, piece(xs, a, b), piece(ys, a, b), s);
                                  }, 10),
               one_by_one_pairs<Cov>(xs, ys)),
          "slices: covariance");
    check(same(merged_slices<WeightedMoments>(cuts, [] { return WeightedMoments{}; },
                                              [&](WeightedMoments& p, size_t a, size_t b, StopCheck& s) {
                                                return add_slice(p, piece(xs, a, b), piece(ws, a, b), s);
                                              }, 11),
               one_by_one_pairs<WeightedMoments>(xs, ws)),
          "slices: weighted moments");
  }
  // Rows of a covariance matrix, d = 3, cut at row boundaries.
  const size_t d = 3, rows = n / d;
  CovMatrix ref(*cov_layout(d));
  for (size_t i = 0; i < rows; ++i) ref.add(piece(xs, i * d, i * d + d), ys[i]);
  for (const auto& cuts : splits_of(rows, 12)) {
    const CovMatrix total = merged_slices<CovMatrix>(
        cuts, [&] { return zero_like(ref); },
        [&](CovMatrix& p, size_t a, size_t b, StopCheck& s) {
          return add_rows_slice(p, piece(xs, a * d, b * d), piece(ys, a, b), s);
        }, 13);
    check(same(total, ref), "slices: covariance matrix rows");
  }
}

// ---- Cancellation ---------------------------------------------------------------------

struct PollCounter {
  size_t polls = 0;
  size_t stop_at = 0;  // 0: never stop
  static bool poll(void* ctx) {
    PollCounter* c = static_cast<PollCounter*>(ctx);
    ++c->polls;
    return c->stop_at != 0 && c->polls >= c->stop_at;
  }
};

// Runs batch(target, stop) on a copy of `start` three ways: polled but never
// stopped (the state must equal `done`, with at least one poll per
// kPollValues values of work); stopped at its second poll and by a flag set
// beforehand (kCancelled, target unchanged). Then the same batch again must
// give `done`: a cancelled batch leaves no residue in the thread's scratch.
template <class S, class Batch>
static void check_cancellation(const char* what, const S& start, const S& done, size_t work, Batch batch) {
  {
    S t = start;
    PollCounter c;
    StopCheck stop(&PollCounter::poll, &c);
    check(batch(t, stop) == BatchOutcome::kDone, what, "polled: not done");
    check(same(t, done), what, "polled: wrong state");
    check(c.polls >= work / kPollValues, what, "polled too rarely");
  }
  {
    S t = start;
    PollCounter c;
    c.stop_at = 2;
    StopCheck stop(&PollCounter::poll, &c);
    check(batch(t, stop) == BatchOutcome::kCancelled, what, "not cancelled at the second poll");
    check(same(t, start), what, "cancelled: target changed");
    check(c.polls == 2, what, "polled after the stop");
  }
  {
    S t = start;
    std::atomic<bool> flag{true};
    StopCheck stop(flag);
    check(batch(t, stop) == BatchOutcome::kCancelled, what, "flag: not cancelled");
    check(same(t, start), what, "flag: target changed");
  }
  {
    S t = start;
    StopCheck never;
    check(batch(t, never) == BatchOutcome::kDone && same(t, done), what, "after a cancelled batch");
  }
}

static void check_cancel_all() {
  const size_t n = 6 * kPollValues + 12345;
  const Vec xs = mixed(n, 21), ys = mixed(n, 22);
  ExactAcc acc;
  acc.add(3.0);
  ExactAcc acc_done = acc;
  for (double x : xs) acc_done.add(x);
  check_cancellation("cancel: values", acc, acc_done, n,
                     [&](ExactAcc& t, StopCheck& s) { return add_all(t, xs, s); });
  ProductAcc pa;
  ProductAcc pa_done = one_by_one(xs, ys);
  check_cancellation("cancel: products", pa, pa_done, n,
                     [&](ProductAcc& t, StopCheck& s) { return add_all(t, xs, ys, s); });
  Moments m;
  check_cancellation("cancel: moments", m, one_by_one_state<Moments>(xs), n,
                     [&](Moments& t, StopCheck& s) { return add_all(t, xs, s); });
  Cov c;
  check_cancellation("cancel: covariance", c, one_by_one_pairs<Cov>(xs, ys), 3 * n,
                     [&](Cov& t, StopCheck& s) { return add_all(t, xs, ys, s); });
  const size_t d = 4, rows = n / d;
  CovMatrix cm(*cov_layout(d));
  for (size_t i = 0; i < 10; ++i) cm.add(piece(ys, i * d, i * d + d), xs[i]);
  CovMatrix cm_done = zero_like(cm);
  cm_done.merge(cm);
  for (size_t i = 0; i < rows; ++i) cm_done.add(piece(xs, i * d, i * d + d), ys[i]);
  CovMatrix cm_start = zero_like(cm);
  cm_start.merge(cm);
  const std::span<const double> rows_in(xs.data(), rows * d), ys_in(ys.data(), rows);
  {
    // CovMatrix is move-only: the cancellation checks on fresh copies.
    PollCounter c;
    c.stop_at = 2;
    StopCheck stop(&PollCounter::poll, &c);
    check(add_rows(cm, rows_in, ys_in, stop) == BatchOutcome::kCancelled, "cancel: rows", "not cancelled");
    check(same(cm, cm_start), "cancel: rows", "target changed");
    StopCheck never;
    check(add_rows(cm, rows_in, ys_in, never) == BatchOutcome::kDone && same(cm, cm_done), "cancel: rows",
          "after a cancelled batch");
  }
}

// ---- Allocation failure ------------------------------------------------------------------

// On a fresh thread (whose scratch space is not yet allocated) the first
// allocation of `batch` fails: it must throw std::bad_alloc and leave the
// state as it was; the same batch then succeeds.
template <class S, class Batch>
static void check_allocation_failure(const char* what, const S& start, const S& done, Batch batch) {
  bool threw = false, unchanged = false, then_done = false;
  std::thread t([&] {
    S s = start;
    fail_next_allocation = true;
    try {
      batch(s);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    fail_next_allocation = false;
    unchanged = same(s, start);
    batch(s);
    then_done = same(s, done);
  });
  t.join();
  check(threw, what, "no std::bad_alloc");
  check(unchanged, what, "state changed");
  check(then_done, what, "wrong state after a failed batch");
}

static void check_allocation_failures() {
  const size_t n = 5000;
  const Vec xs = mixed(n, 31), ys = mixed(n, 32);
  ExactAcc acc;
  acc.add(2.5);
  ExactAcc acc_done = acc;
  for (double x : xs) acc_done.add(x);
  check_allocation_failure("bad_alloc: values", acc, acc_done, [&](ExactAcc& s) { add_all(s, xs); });
  FastSum f;
  f.add(2.5);
  check_allocation_failure("bad_alloc: FastSum.extend", f, FastSum{acc_done}, [&](FastSum& s) { s.extend(xs); });
  check_allocation_failure("bad_alloc: binary32 values", ExactAcc{}, one_by_one_f32(xs),
                           [&](ExactAcc& s) { add_all_f32(s, xs); });
  check_allocation_failure("bad_alloc: products", ProductAcc{}, one_by_one(xs, ys),
                           [&](ProductAcc& s) { add_products(s, xs, ys); });
  check_allocation_failure("bad_alloc: moments", Moments{}, one_by_one_state<Moments>(xs),
                           [&](Moments& s) { add_all(s, xs); });
  check_allocation_failure("bad_alloc: covariance", Cov{}, one_by_one_pairs<Cov>(xs, ys),
                           [&](Cov& s) { add_all(s, xs, ys); });
  check_allocation_failure("bad_alloc: fourth moments", Moments4{}, one_by_one_state<Moments4>(xs),
                           [&](Moments4& s) { add_all(s, xs); });
}

// ---- The bins at their limits -----------------------------------------------------

// Between two folds the exponent bins take up to 2^16 values, and a fold sums
// each half group of 16 rows with a row shifted by up to 15 binades. Most of
// these values have the largest low piece (low 32 significand bits
// 0x80000000) and the largest high piece, all of one sign, in the top row of
// a half group (row 15 of the first, which shifts one binade less, then rows
// 31, 1039 and 2046); the others are random bits, so that no block fits a
// window or levels and one batch goes through the bins, folding several
// times. Rows that took a few times as many values between folds would
// overflow.
static void check_bins_at_capacity() {
  for (const int biased : {15, 31, 1039, 2046}) {
    for (const double sign : {1.0, -1.0}) {
      std::mt19937_64 g(static_cast<uint64_t>(biased));
      const double heavy = sign * std::ldexp(static_cast<double>(0x1FFFFF80000000ull), biased - 1023 - 52);
      Vec x(6 * (size_t{1} << 16) + 777);
      for (double& v : x) {
        if (g() % 10 < 6) {
          v = heavy;
          continue;
        }
        uint64_t u = g();
        if (((u >> 52) & 0x7FF) == 0x7FF) u &= ~(uint64_t{1} << 62);
        v = from_bits(u);
      }
      ExactAcc batch;
      StopCheck stop;
      check(engine::add_values(batch, x, stop) == BatchOutcome::kDone && batch == one_by_one(x), "bins at capacity",
            std::to_string(biased).c_str());
    }
  }
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--tables") {
    std::printf("%s\n", runnable_levels().c_str());
    return 0;
  }
  if (!kernel_setting_error().empty()) {
    std::fprintf(stderr, "%s\n", kernel_setting_error().c_str());
    return 2;
  }
  std::printf("kernels %s\n", engine::kernel_name());
  // One switch: the engine's table is the level every vector path uses.
  check(std::strcmp(engine::kernel_name(), level_name(kernel_level())) == 0, "kernel table of the level in use");
  check_slices();
  check_bins_at_capacity();
  check_cancel_all();
  check_allocation_failures();
  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
