// Large batches cut into pieces and summed on several threads (pool.h).
//
// add_in_pieces(target, n, plan, add_piece, stop) adds the elements [0, n)
// of a batch to `target`: each worker fills a partial state of its own
// (zero_like(target), batch.h) with add_piece(part, range) for the pieces it
// takes from a shared counter, and the parts join `target` (absorb(), batch.h)
// once every piece is in. Partial states of any split of an input merge into
// the state of one pass over it, so the bytes, hash and readouts of the
// result never depend on the number of threads, on which thread took which
// piece, or on the order of the merges.
//
// All or nothing: when `stop` asks to stop (polled by the calling thread
// between its pieces and while it waits, about every pool::kWaitPoll), the
// workers leave off after their current piece, the parts are dropped and the
// result is kCancelled with `target` unchanged; when a piece throws (for want
// of memory), the others stop likewise, and the first exception is rethrown
// on the calling thread with `target` unchanged.
//
// Plan: a batch is split across threads only when it pays (kSplitWork units
// of work or more, at least kWorkPerThread per thread), and its pieces hold
// about kPieceWork units: short enough for a timely stop and for the threads
// to share out a batch evenly when one of them is slowed down, long enough
// for a piece's overhead to vanish. A unit is one value (or pair) of a sum;
// a row of a covariance matrix is as many units as it has sums.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <vector>

#include "columns/columns.h"
#include "engine/pool.h"
#include "engine/sum_engine.h"

namespace tallix {

inline constexpr size_t kSplitWork = size_t{1} << 20;
inline constexpr size_t kWorkPerThread = size_t{1} << 19;
inline constexpr size_t kPieceWork = size_t{1} << 18;

// How a batch of n elements of `cost` units each is cut: pieces of at least
// `min_piece` elements.
struct Plan {
  size_t cost = 1;
  size_t min_piece = 1;
};

// The number of threads for `work` units of work.
inline unsigned threads_for(size_t work) {
  if (work < kSplitWork) return 1;
  const size_t by_work = work / kWorkPerThread;
  return static_cast<unsigned>(std::min<size_t>(pool::thread_count(), by_work));
}

template <class State, class AddPiece>
BatchOutcome add_in_pieces(State& target, size_t n, Plan plan, AddPiece&& add_piece, StopCheck& stop) {
  if (n == 0) return BatchOutcome::kDone;
  const size_t cost = std::max<size_t>(plan.cost, 1);
  const size_t work = n > SIZE_MAX / cost ? SIZE_MAX : n * cost;
  const size_t piece = std::max({kPieceWork / cost, plan.min_piece, size_t{1}});
  const size_t pieces = n / piece + (n % piece != 0);
  const unsigned workers = static_cast<unsigned>(std::min<size_t>(threads_for(work), pieces));

  if (workers == 1) {  // on this thread alone
    State part = zero_like(target);
    for (size_t begin = 0; begin < n; begin += piece) {
      add_piece(part, Walker::Range{begin, std::min(n, begin + piece)});
      if (begin + piece < n && stop.requested()) return BatchOutcome::kCancelled;
    }
    absorb(target, part);
    return BatchOutcome::kDone;
  }

  std::vector<State> parts;  // before anything is read: std::bad_alloc leaves target as it was
  parts.reserve(workers);
  for (unsigned k = 0; k < workers; ++k) parts.push_back(zero_like(target));

  std::atomic<size_t> next{0};
  std::atomic<bool> quit{false};
  bool stopped = false;  // the calling thread's only
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto task = [&](unsigned k) noexcept {
    try {
      for (;;) {
        if (quit.load(std::memory_order_relaxed)) return;
        const size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= pieces) return;
        const size_t begin = i * piece;
        add_piece(parts[k], Walker::Range{begin, std::min(n, begin + piece)});
        if (k == 0 && stop.requested()) {
          stopped = true;
          quit.store(true, std::memory_order_relaxed);
        }
      }
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      quit.store(true, std::memory_order_relaxed);
    }
  };
  auto waiting = [&]() noexcept {
    if (!stopped && stop.requested()) {
      stopped = true;
      quit.store(true, std::memory_order_relaxed);
    }
  };
  pool::run(workers, task, waiting);
  if (failure) std::rethrow_exception(failure);
  if (stopped) return BatchOutcome::kCancelled;
  for (const State& part : parts) absorb(target, part);
  return BatchOutcome::kDone;
}

}  // namespace tallix
