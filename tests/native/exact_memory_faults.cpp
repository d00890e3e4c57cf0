// Every allocation of every exact readout fails in turn.
//
// Before the core touches GMP, this program installs GMP memory functions of
// its own, standing for those of another extension: they keep a ledger of
// every block they hand out and can be told to refuse the k-th allocation.
// The core then installs its functions on top and delegates to these. For
// each readout, run once to count its allocations, then once per allocation
// with that one refused, the program checks that:
//   - the readout throws std::bad_alloc (nothing aborts, nothing else escapes);
//   - every block handed out came back, each exactly once and with the size
//     it was handed out with (freed blocks are held back until the try ends,
//     so a block freed twice, or a pointer that was never handed out, is
//     caught rather than reused);
//   - the readout then gives the same bits as before.
// A second thread reads out all the while, and GMP used outside any readout
// (as another extension would) goes through untouched.
//
// Usage: exact_memory_faults [--quick]   (exit status 0 when every check holds)
#include <gmp.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "states/covmat.h"
#include "exact/exact.h"
#include "states/moments.h"

namespace {

using namespace tallix;

// ---- the other extension's allocator --------------------------------------------

struct Block {
  size_t size;
  std::thread::id owner;
};
std::mutex g_mu;
std::unordered_map<void*, Block> g_live;  // handed out, not yet freed
std::vector<void*> g_held;                 // freed, held back from malloc
std::vector<std::string> g_errors;
thread_local long t_calls = 0;  // calls of these functions on this thread

thread_local long t_countdown = -1;  // allocations left before the refused one; -1: none refused
thread_local long t_allocations = 0;

bool refuse() {
  ++t_allocations;
  if (t_countdown < 0) return false;
  return t_countdown-- == 0;
}

void* fake_alloc(size_t n) {
  ++t_calls;
  if (refuse()) return nullptr;
  void* p = std::malloc(n);
  if (!p) std::abort();
  std::lock_guard<std::mutex> lock(g_mu);
  g_live[p] = Block{n, std::this_thread::get_id()};
  return p;
}

void* fake_realloc(void* p, size_t old_size, size_t new_size) {
  ++t_calls;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_live.find(p);
    if (it == g_live.end()) {
      if (g_errors.size() < 20) g_errors.push_back("realloc of a block not handed out");
      return nullptr;
    }
    if (it->second.size != old_size && g_errors.size() < 20)
      g_errors.push_back("realloc with size " + std::to_string(old_size) + " of a block of " +
                         std::to_string(it->second.size));
  }
  if (refuse()) return nullptr;
  void* q = std::malloc(new_size);
  if (!q) std::abort();
  std::lock_guard<std::mutex> lock(g_mu);
  std::memcpy(q, p, std::min(old_size, new_size));
  g_live.erase(p);
  g_held.push_back(p);
  g_live[q] = Block{new_size, std::this_thread::get_id()};
  return q;
}

void fake_free(void* p, size_t size) {
  ++t_calls;
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_live.find(p);
  if (it == g_live.end()) {
    if (g_errors.size() < 20) g_errors.push_back("free of a block not handed out (or freed twice)");
    return;
  }
  if (it->second.size != size && g_errors.size() < 20)
    g_errors.push_back("free with size " + std::to_string(size) + " of a block of " +
                       std::to_string(it->second.size));
  g_live.erase(it);
  g_held.push_back(p);
}

// Blocks handed out to this thread and not freed.
size_t live_blocks() {
  std::lock_guard<std::mutex> lock(g_mu);
  size_t n = 0;
  for (const auto& [p, b] : g_live) n += b.owner == std::this_thread::get_id();
  return n;
}

void release_held() {
  std::lock_guard<std::mutex> lock(g_mu);
  for (void* p : g_held) std::free(p);
  g_held.clear();
}

// ---- the readouts ---------------------------------------------------------------

// A readout's outcome as text: the bits of each value, or the error's name.
using Readout = std::function<std::string()>;

std::string bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(b));
  return buf;
}
std::string text(const Stat<double>& s) { return s ? bits(*s) : std::string(stat_error_name(s.error())); }
std::string text(const Stat<std::vector<double>>& s) {
  if (!s) return std::string(stat_error_name(s.error()));
  std::string t;
  for (double v : *s) t += bits(v) + ",";
  return t;
}

double wide(std::mt19937_64& rnd, int spread) {
  std::uniform_real_distribution<double> m(1.0, 2.0);
  std::uniform_int_distribution<int> e(-spread, spread);
  return std::ldexp(m(rnd), e(rnd)) * (rnd() & 1 ? -1.0 : 1.0);
}

struct States {
  Moments moments;
  Moments tiny;  // a subnormal mean: exact integers evaluate it (a normal mean allocates nothing)
  Moments4 moments4;
  WeightedMoments weighted;
  PnMoments pn;
  Cov cov;
  CovMatrix small{*cov_layout(3)};
  CovMatrix large{*cov_layout(14)};

  States() {
    std::mt19937_64 rnd(7);
    for (int i = 0; i < 40; ++i) {
      const double x = wide(rnd, 120), y = wide(rnd, 120), w = std::fabs(wide(rnd, 120));
      moments.add(x);
      moments4.add(x);
      weighted.add(x, w);
      pn.add(x);
      if (i % 4 == 0) pn.remove(y);
      cov.add(x, y);
      tiny.add(std::ldexp(static_cast<double>(rnd() >> 12), -1074) * (rnd() & 1 ? -1.0 : 1.0));
    }
    for (int i = 0; i < 30; ++i) {
      std::vector<double> row(3);
      for (double& v : row) v = wide(rnd, 300);
      small.add(row, wide(rnd, 300));
    }
    for (int i = 0; i < 60; ++i) {
      std::vector<double> row(14);
      for (double& v : row) v = wide(rnd, 300);
      large.add(row, wide(rnd, 300));
    }
  }
};

std::vector<std::pair<std::string, Readout>> readouts(const States& s) {
  return {
      {"Moments.mean (subnormal)", [&] { return text(mean(s.tiny)); }},
      {"Moments.variance", [&] { return text(variance(s.moments)); }},
      {"Moments.sample_variance", [&] { return text(sample_variance(s.moments)); }},
      {"Moments.stddev", [&] { return text(stddev(s.moments)); }},
      {"Moments4.variance", [&] { return text(variance(s.moments4)); }},
      {"Moments4.kurtosis", [&] { return text(kurtosis(s.moments4)); }},
      {"Moments4.excess_kurtosis", [&] { return text(excess_kurtosis(s.moments4)); }},
      {"Moments4.skewness", [&] { return text(skewness(s.moments4)); }},
      {"WeightedMoments.mean", [&] { return text(mean(s.weighted)); }},
      {"WeightedMoments.variance", [&] { return text(variance(s.weighted)); }},
      {"PnMoments.mean", [&] { return text(mean(s.pn)); }},
      {"PnMoments.variance", [&] { return text(variance(s.pn)); }},
      {"Cov.covariance", [&] { return text(covariance(s.cov)); }},
      {"Cov.slope", [&] { return text(slope(s.cov)); }},
      {"Cov.intercept", [&] { return text(intercept(s.cov)); }},
      {"Cov.correlation", [&] { return text(correlation(s.cov)); }},
      {"CovMatrix.covariance", [&] { return text(s.small.covariance(0, 2)); }},
      {"CovMatrix.regression", [&] { return text(s.small.regression()); }},
      {"CovMatrix.regression_exact", [&] { return text(s.small.regression_exact()); }},
      {"CovMatrix(14).regression_exact", [&] { return text(s.large.regression_exact()); }},
      // Operands of a million bits: GMP's temporaries then come from the
      // heap (small ones live on the stack), and a refusal strands them.
      {"(big ExactInt).round_ratio", [] {
         const ExactInt a = (ExactInt(3) << 1'000'000) - ExactInt(12345);
         const ExactInt b = (ExactInt(5) << 999'000) + ExactInt(777);
         ExactInt q, r;
         ExactInt::divmod(a * a, b, q, r);
         return bits(round_ratio(q * b + r, a * b));
       }},
  };
}

// ---- the checks -------------------------------------------------------------------

std::atomic<int> g_failed_checks{0};

void check(bool ok, const std::string& what) {
  if (ok) return;
  if (++g_failed_checks <= 40) std::fprintf(stderr, "FAIL: %s\n", what.c_str());
}

void check_ledger(const std::string& where) {
  std::vector<std::string> errors;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    errors.swap(g_errors);
  }
  for (const auto& e : errors) check(false, where + ": " + e);
}

// Refuses each allocation of `r` in turn (every one up to `exhaustive`, then
// a spread of `sampled` more); returns the number of tries.
long refuse_each(const std::string& name, const Readout& r, long exhaustive, long sampled) {
  const size_t live_before = live_blocks();
  t_allocations = 0;
  const std::string expected = r();
  const long n = t_allocations;
  check(n > 0, name + ": allocates nothing");
  check(live_blocks() == live_before, name + ": keeps blocks after a plain readout");
  check_ledger(name + " (plain)");
  std::vector<long> ks;
  for (long k = 0; k < n && k < exhaustive; ++k) ks.push_back(k);
  if (n > exhaustive)
    for (long i = 0; i < sampled; ++i) ks.push_back(exhaustive + (n - exhaustive) * i / sampled);
  for (long k : ks) {
    const std::string where = name + ", allocation " + std::to_string(k) + " of " + std::to_string(n) + " refused";
    t_countdown = k;
    bool threw = false;
    try {
      (void)r();
    } catch (const std::bad_alloc&) {
      threw = true;
    } catch (...) {
      check(false, where + ": another exception");
    }
    t_countdown = -1;
    check(threw, where + ": no std::bad_alloc");
    check(live_blocks() == live_before, where + ": " + std::to_string(live_blocks() - live_before) + " blocks kept");
    check_ledger(where);
    release_held();
  }
  check(r() == expected, name + ": another result after the failures");
  check_ledger(name + " (after)");
  return static_cast<long>(ks.size());
}

// GMP as another extension uses it, with no readout running on this thread.
void foreign_use() {
  const long before = t_calls;
  mpz_t a, b;
  mpz_init_set_ui(a, 3);
  mpz_init(b);
  mpz_ui_pow_ui(b, 7, 5000);
  mpz_mul(a, a, b);
  mpz_clear(a);
  mpz_clear(b);
  check(t_calls - before >= 3, "GMP outside a readout does not reach the other extension's functions");
  check(live_blocks() == 0, "GMP outside a readout keeps blocks");
  check_ledger("outside a readout");
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  mp_set_memory_functions(&fake_alloc, &fake_realloc, &fake_free);
  const States states;
  const auto list = readouts(states);

  // A second thread reads out without failures all the while.
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::vector<std::string> expected;
  for (const auto& [name, r] : list) expected.push_back(r());
  std::thread other([&] {
    while (!stop) {
      for (size_t i = 0; i < list.size(); ++i)
        if (list[i].first.find('(') == std::string::npos)
          check(list[i].second() == expected[i], list[i].first + " on the other thread");
      ++rounds;
    }
  });

  long tries = 0;
  for (const auto& [name, r] : list) {
    const bool big = name.find("(14)") != std::string::npos || name.find("big") != std::string::npos;
    tries += refuse_each(name, r, big || quick ? 60 : 100000, big || quick ? 60 : 0);
  }
  foreign_use();
  stop = true;
  other.join();
  release_held();

  std::printf("%ld refused allocations over %zu readouts, %ld rounds on the other thread, %d failed checks\n", tries,
              list.size(), rounds.load(), g_failed_checks.load());
  return g_failed_checks == 0 ? 0 : 1;
}
