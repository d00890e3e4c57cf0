// The splitting of batches: large batches cut into pieces and summed on
// several threads (pool.h), and columns read block by block (columns.h).
// Every batch of the module's classes goes through here: a state's batch
// entry (add_all, src/states/) is handed one block at a time.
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
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "columns/columns.h"
#include "engine/batch.h"
#include "engine/pool.h"
#include "engine/sum_engine.h"
#include "exact/invariant.h"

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

// The units of work of a batch of n elements (saturating).
inline size_t work_units(size_t n, Plan plan = {}) {
  const size_t cost = std::max<size_t>(plan.cost, 1);
  return n > SIZE_MAX / cost ? SIZE_MAX : n * cost;
}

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
  const size_t work = work_units(n, plan);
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

// ---- Columns, block by block ------------------------------------------------

using Block = std::span<const double>;

// Calls use(blocks...) for the values [range.begin, range.end) of columns of
// equal length, block by block (columns.h): in one piece when every column is
// held in place in one piece (as lists and float64 arrays are), else through
// a walk.
template <size_t N, class Use>
void for_blocks(const Column* const (&cols)[N], Walker::Range range, Use&& use) {
  const size_t len = range.end - range.begin;
  std::optional<Block> whole[N];
  bool in_place = true;
  for (size_t j = 0; j < N; ++j) in_place = in_place && (whole[j] = cols[j]->in_place()).has_value();
  if (in_place) {
    [&]<size_t... J>(std::index_sequence<J...>) { use(whole[J]->subspan(range.begin, len)...); }(
        std::make_index_sequence<N>{});
    return;
  }
  Walker w(cols, range);
  while (const size_t m = w.next())
    [&]<size_t... J>(std::index_sequence<J...>) { use(Block(w.block(J), m)...); }(std::make_index_sequence<N>{});
}

// Adds the values of xs with add(state, block): all or nothing, split across
// threads when large (add_in_pieces), polling `stop`.
template <class S, class Add>
BatchOutcome add_blocks(S& s, const Column& xs, Add&& add, StopCheck& stop) {
  const Column* cols[] = {&xs};
  return add_in_pieces(
      s, xs.size(), Plan{},
      [&](S& part, Walker::Range r) { for_blocks(cols, r, [&](Block b) { add(part, b); }); }, stop);
}

// The same for paired columns of equal length: add(state, xs block, ys block).
template <class S, class Add>
BatchOutcome add_blocks(S& s, const Column& xs, const Column& ys, Add&& add, StopCheck& stop) {
  ensure(xs.size() == ys.size(), "add_blocks: columns of unequal length");
  const Column* cols[] = {&xs, &ys};
  return add_in_pieces(
      s, xs.size(), Plan{},
      [&](S& part, Walker::Range r) { for_blocks(cols, r, [&](Block x, Block y) { add(part, x, y); }); }, stop);
}

// The batch of a state whose entry is add_all(state, values...) (src/states/).
template <class S>
BatchOutcome extend_all(S& s, const Column& xs, StopCheck& stop) {
  return add_blocks(s, xs, [](S& t, Block b) { add_all(t, b); }, stop);
}
template <class S>
BatchOutcome extend_all(S& s, const Column& xs, const Column& ys, StopCheck& stop) {
  return add_blocks(s, xs, ys, [](S& t, Block x, Block y) { add_all(t, x, y); }, stop);
}

}  // namespace tallix
