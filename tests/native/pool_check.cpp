// Checks of the worker pool and of batches split across it (split.h), run
// by tests/test_pool_native.py, normally built with ThreadSanitizer:
//   - a split batch gives the bytes of one pass on the calling thread, for
//     sums, products, covariance rows and histograms, in place and converted;
//   - several callers at once (each splitting its own batches) all do;
//   - a stop request leaves the target as it was, whichever thread is busy;
//   - a piece that throws stops the others, and the exception reaches the
//     caller with the target as it was;
//   - a forked child starts a pool of its own.
// Exits 0 when every check holds, 1 after printing the first that does not.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "states/covmat.h"
#include "states/dot.h"
#include "states/fast.h"
#include "states/hist.h"
#include "engine/pool.h"
#include "engine/split.h"

using namespace tallix;

namespace {

int g_failures = 0;

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::printf("FAILED: %s\n", what.c_str());
  ++g_failures;
}

std::vector<double> hard_values(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> exponent(-1074, 1000);
  std::vector<double> v(n);
  for (double& x : v) x = std::ldexp(normal(rng), exponent(rng));
  v[n / 3] = NAN;
  v[n / 2] = INFINITY;
  return v;
}

Plan plain() { return Plan{}; }

template <class State, class AddPiece>
State split(State s, size_t n, Plan plan, AddPiece add) {
  StopCheck never;
  check(add_in_pieces(s, n, plan, add, never) == BatchOutcome::kDone, "a batch without a stop was stopped");
  return s;
}

void sums_and_products(unsigned seed) {
  const size_t n = 3'000'000;
  const auto x = hard_values(n, seed), y = hard_values(n, seed + 1);
  ExactAcc one;
  add_all(one, x);
  const ExactAcc parts = split(ExactAcc{}, n, plain(), [&](ExactAcc& p, Walker::Range r, StopCheck& stop) {
    add_slice(p, std::span(x).subspan(r.begin, r.end - r.begin), stop);
  });
  check(encode_acc(parts) == encode_acc(one), "split sum");

  // Converted from float32, through a walk of each piece.
  std::vector<float> f(x.begin(), x.end());
  Column col;
  col.append(Chunk{f.data(), sizeof(float), n, Elem::F32});
  std::vector<double> widened(f.begin(), f.end());
  ExactAcc one_f;
  add_all(one_f, widened);
  const ExactAcc parts_f = split(ExactAcc{}, n, plain(), [&](ExactAcc& p, Walker::Range r, StopCheck& stop) {
    const Column* cols[] = {&col};
    Walker w(cols, r);
    while (const size_t m = w.next()) add_slice(p, std::span<const double>(w.block(0), m), stop);
  });
  check(encode_acc(parts_f) == encode_acc(one_f), "split sum of converted values");

  ProductAcc pone;
  add_products(pone, x, y);
  const ProductAcc pparts = split(ProductAcc{}, n, plain(), [&](ProductAcc& p, Walker::Range r, StopCheck& stop) {
    const size_t len = r.end - r.begin;
    add_slice(p, std::span(x).subspan(r.begin, len), std::span(y).subspan(r.begin, len), stop);
  });
  check(encode_product_acc(pparts) == encode_product_acc(pone), "split products");
}

void covariance_rows() {
  for (const size_t d : {size_t{3}, size_t{40}}) {
    const size_t rows = 1'200'000 / d;
    const auto v = hard_values(rows * d, 7), ys = hard_values(rows, 8);
    const Table t = Table::of_rows(v.data(), rows, d);
    const Column yc{std::span<const double>(ys)};
    CovMatrix one(*cov_layout(d));
    check(add_rows(one, t, yc), "rows fit");
    CovMatrix target(*cov_layout(d));
    const Plan plan{target.row_sums(), target.batch_rows()};
    StopCheck never;
    check(add_in_pieces(target, rows, plan,
                        [&](CovMatrix& p, Walker::Range r, StopCheck& stop) { add_rows_slice(p, t, yc, r, stop); },
                        never) == BatchOutcome::kDone,
          "rows not stopped");
    check(target.encode() == one.encode(), "split rows, d = " + std::to_string(d));
  }
}

void histograms() {
  const auto x = hard_values(2'000'000, 11);
  const double edges[] = {-1.0, -1e-300, 0.0, 1e-300, 1.0, 1e300};
  Histogram one = *Histogram::make(edges);
  one.add_all(x);
  Histogram target = *Histogram::make(edges);
  target = split(std::move(target), x.size(), plain(), [&](Histogram& p, Walker::Range r, StopCheck& stop) {
    p.add_all(std::span(x).subspan(r.begin, r.end - r.begin));
  });
  check(*target.encode() == *one.encode(), "split histogram");
}

void callers_at_once() {
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (unsigned k = 0; k < 4; ++k) {
    callers.emplace_back([k, &wrong] {
      const auto x = hard_values(1'500'000, 100 + k);
      ExactAcc one;
      add_all(one, x);
      for (int round = 0; round < 3; ++round) {
        ExactAcc s;
        StopCheck never;
        add_in_pieces(s, x.size(), Plan{}, [&](ExactAcc& p, Walker::Range r, StopCheck& stop) {
          add_slice(p, std::span(x).subspan(r.begin, r.end - r.begin), stop);
        }, never);
        if (encode_acc(s) != encode_acc(one)) ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  check(wrong == 0, "callers at once");
}

void stops_and_failures() {
  const auto x = hard_values(4'000'000, 21);
  ExactAcc target;
  add_all(target, std::span(x).first(1000));
  const auto before = encode_acc(target);
  ExactAcc whole = target;
  add_all(whole, x);
  for (int polls : {0, 1, 3}) {
    struct Ctx {
      std::atomic<int> left;
    } ctx{polls};
    StopCheck stop(+[](void* c) { return static_cast<Ctx*>(c)->left.fetch_sub(1) <= 0; }, &ctx);
    ExactAcc t = target;
    const auto out = add_in_pieces(t, x.size(), Plan{}, [&](ExactAcc& p, Walker::Range r, StopCheck& piece_stop) {
      add_slice(p, std::span(x).subspan(r.begin, r.end - r.begin), piece_stop);
    }, stop);
    // The calling thread polls after each piece it takes and while it waits,
    // so the first poll always comes; later ones may not, when the workers
    // take the rest of the batch first (a slow or crowded machine): then the
    // batch is simply done.
    if (polls == 0 || out == BatchOutcome::kCancelled) {
      check(out == BatchOutcome::kCancelled, "a stop after " + std::to_string(polls) + " polls");
      check(encode_acc(t) == before, "a stopped batch left its target as it was");
    } else {
      check(encode_acc(t) == encode_acc(whole), "a batch not stopped in time is whole");
    }
  }
  // A stop that asks at once: the calling thread asks it after its first
  // span, a small part of its first piece, and the flag it raises ends the
  // other workers' pieces (each piece reads its range in parts, leaving off
  // at the first part the flag cut short).
  {
    StopCheck stop(+[](void*) { return true; }, nullptr);
    ExactAcc t = target;
    std::atomic<size_t> values_read{0};
    const auto out = add_in_pieces(t, x.size(), Plan{}, [&](ExactAcc& p, Walker::Range r, StopCheck& s) {
      const auto span = std::span(x).subspan(r.begin, r.end - r.begin);
      for (size_t at = 0; at < span.size(); at += kPollValues / 4) {
        const auto part = span.subspan(at, std::min(kPollValues / 4, span.size() - at));
        values_read += part.size();
        if (add_slice(p, part, s) == BatchOutcome::kCancelled) return;
      }
    }, stop);
    check(out == BatchOutcome::kCancelled, "a stop asked inside a piece");
    check(values_read < kPieceWork + x.size() / 2, "a stopped batch went on");
    check(encode_acc(t) == before, "a batch stopped inside a piece left its target as it was");
  }
  std::atomic<size_t> pieces{0};
  bool thrown = false;
  try {
    StopCheck never;
    add_in_pieces(target, x.size(), Plan{}, [&](ExactAcc& p, Walker::Range r, StopCheck& stop) {
      if (pieces.fetch_add(1) == 5) throw std::runtime_error("piece 5");
      add_slice(p, std::span(x).subspan(r.begin, r.end - r.begin), stop);
    }, never);
  } catch (const std::runtime_error& e) {
    thrown = std::string(e.what()) == "piece 5";
  }
  check(thrown, "a piece's exception reaches the caller");
  check(encode_acc(target) == before, "a failed batch left its target as it was");
}

void forked_child() {
  const auto x = hard_values(2'000'000, 31);
  ExactAcc one;
  add_all(one, x);
  auto split_sum = [&] {
    return split(ExactAcc{}, x.size(), plain(), [&](ExactAcc& p, Walker::Range r, StopCheck& stop) {
      add_slice(p, std::span(x).subspan(r.begin, r.end - r.begin), stop);
    });
  };
  split_sum();  // the parent's pool is running
  const pid_t pid = fork();
  if (pid == 0) _exit(encode_acc(split_sum()) == encode_acc(one) ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a forked child's split batch");
}

}  // namespace

int main() {
  std::printf("threads %u\n", pool::thread_count());
  sums_and_products(1);
  covariance_rows();
  histograms();
  callers_at_once();
  stops_and_failures();
  forked_child();
  return g_failures == 0 ? 0 : 1;
}
