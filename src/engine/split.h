// The splitting of batches: large batches cut into pieces and summed on
// several threads (pool.h), and columns read block by block (columns.h).
// Every batch of the module's classes goes through here: a state's batch
// entry (add_all, src/states/) is handed one block at a time.
//
// add_in_pieces(target, n, plan, add_piece, stop) adds the elements [0, n)
// of a batch to `target`: each worker fills a partial state of its own
// (zero_like(target), batch.h) with add_piece(part, range, piece_stop) for
// the pieces it takes from a shared counter, and the parts join `target`
// (absorb(), batch.h) once every piece is in. Partial states of any split of an input merge into
// the state of one pass over it, so the bytes, hash and readouts of the
// result never depend on the number of threads, on which thread took which
// piece, or on the order of the merges.
//
// All or nothing: when `stop` asks to stop, the parts are dropped and the
// result is kCancelled with `target` unchanged; when a piece throws (for want
// of memory), the others stop likewise, and the first exception is rethrown
// on the calling thread with `target` unchanged.
//
// Stopping. `stop` may run code that calls back into the engine on this
// thread (a Python signal handler), so it is asked only between batches,
// never from inside one: the calling thread cuts each piece it takes into
// spans of about kSpanTime of work, sized from the time its spans took so
// far (the cost of a value varies a hundredfold between routes), and asks
// `stop` between spans, and about every pool::kWaitPoll while it waits for
// the other workers. When `stop` says stop it raises a flag that every
// worker's piece_stop looks at (add_piece(part, range, piece_stop) passes it
// on to the engine, which looks at it after every block): the workers leave
// off within one block, not at the end of their piece. A piece that ends
// early on its piece_stop leaves its part unspecified, which is why the parts
// are then dropped.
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
#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "columns/columns.h"
#include "engine/batch.h"
#include "engine/pool.h"
#include "engine/stop.h"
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

// Work of one span of the calling thread, between two asks of the stop.
inline constexpr auto kSpanTime = std::chrono::milliseconds(2);

// The spans of the calling thread: adds [range) to `part` span by span,
// asking `ask` between them; false once it said stop. Each span is sized
// from the time per element of the spans before it.
class Spans {
 public:
  Spans(size_t first, size_t min_span) : span_(std::max(first, min_span)), min_span_(std::max<size_t>(min_span, 1)) {}

  template <class State, class AddPiece, class Ask>
  bool add(State& part, Walker::Range range, AddPiece& add_piece, StopCheck& piece_stop, Ask&& ask) {
    for (size_t begin = range.begin; begin < range.end;) {
      const size_t end = range.end - begin <= span_ ? range.end : begin + span_;
      const auto t0 = std::chrono::steady_clock::now();
      add_piece(part, Walker::Range{begin, end}, piece_stop);
      const auto took = std::chrono::steady_clock::now() - t0;
      resize(end - begin, took);
      begin = end;
      if (ask()) return false;
    }
    return true;
  }

 private:
  // The next span: kSpanTime at the pace of the last one, changing by at
  // most a factor of 4 at a time (a span slowed down by the machine does
  // not shrink the next ones to nothing).
  void resize(size_t done, std::chrono::steady_clock::duration took) {
    if (done < span_) return;  // a piece's short end says little
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    const double target = std::chrono::duration_cast<std::chrono::nanoseconds>(kSpanTime).count();
    const double want = ns <= 0 ? 4.0 * static_cast<double>(span_) : static_cast<double>(done) * target / ns;
    const double lo = static_cast<double>(span_) / 4, hi = static_cast<double>(span_) * 4;
    span_ = std::max(min_span_, static_cast<size_t>(std::clamp(want, lo, hi)));
  }

  size_t span_;
  size_t min_span_;
};

template <class State, class AddPiece>
BatchOutcome add_in_pieces(State& target, size_t n, Plan plan, AddPiece&& add_piece, StopCheck& stop) {
  if (n == 0) return BatchOutcome::kDone;
  const size_t cost = std::max<size_t>(plan.cost, 1);
  const size_t work = n > SIZE_MAX / cost ? SIZE_MAX : n * cost;
  const size_t piece = std::max({kPieceWork / cost, plan.min_piece, size_t{1}});
  const size_t pieces = n / piece + (n % piece != 0);
  const unsigned workers = static_cast<unsigned>(std::min<size_t>(threads_for(work), pieces));

  std::atomic<bool> quit{false};  // raised to end every worker's piece
  const StopCheck flag(quit);
  bool stopped = false;  // `stop` said stop; the calling thread's only
  auto ask = [&] {
    if (!stopped && stop.requested()) {
      stopped = true;
      quit.store(true, std::memory_order_relaxed);
    }
    return stopped;
  };
  // The calling thread's pieces: span by span when `stop` may ever ask.
  Spans spans(kPollValues / 16 / cost, plan.min_piece);
  auto own_piece = [&](State& part, Walker::Range r) {
    StopCheck piece_stop = flag;
    if (!stop.can_stop()) {
      add_piece(part, r, piece_stop);
      return true;
    }
    return spans.add(part, r, add_piece, piece_stop, ask);
  };

  if (workers == 1) {  // on this thread alone
    State part = zero_like(target);
    for (size_t begin = 0; begin < n; begin += piece)
      if (!own_piece(part, Walker::Range{begin, std::min(n, begin + piece)})) return BatchOutcome::kCancelled;
    absorb(target, part);
    return BatchOutcome::kDone;
  }

  std::vector<State> parts;  // before anything is read: std::bad_alloc leaves target as it was
  parts.reserve(workers);
  for (unsigned k = 0; k < workers; ++k) parts.push_back(zero_like(target));

  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto task = [&](unsigned k) noexcept {
    try {
      for (;;) {
        if (quit.load(std::memory_order_relaxed)) return;
        const size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= pieces) return;
        const size_t begin = i * piece;
        const Walker::Range r{begin, std::min(n, begin + piece)};
        if (k == 0) {
          if (!own_piece(parts[0], r) || ask()) return;
        } else {
          StopCheck piece_stop = flag;
          add_piece(parts[k], r, piece_stop);
        }
      }
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      quit.store(true, std::memory_order_relaxed);
    }
  };
  auto waiting = [&]() noexcept { ask(); };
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
// a walk. Ends early, with kCancelled, when a use() returns it (a use() may
// also return nothing: it then never ends the walk).
template <size_t N, class Use>
BatchOutcome for_blocks(const Column* const (&cols)[N], Walker::Range range, Use&& use_block) {
  auto use = [&](auto... blocks) {
    if constexpr (std::is_void_v<decltype(use_block(blocks...))>) {
      use_block(blocks...);
      return BatchOutcome::kDone;
    } else {
      return use_block(blocks...);
    }
  };
  const size_t len = range.end - range.begin;
  std::optional<Block> whole[N];
  bool in_place = true;
  for (size_t j = 0; j < N; ++j) in_place = in_place && (whole[j] = cols[j]->in_place()).has_value();
  if (in_place)
    return [&]<size_t... J>(std::index_sequence<J...>) { return use(whole[J]->subspan(range.begin, len)...); }(
        std::make_index_sequence<N>{});
  Walker w(cols, range);
  while (const size_t m = w.next())
    if ([&]<size_t... J>(std::index_sequence<J...>) { return use(Block(w.block(J), m)...); }(
            std::make_index_sequence<N>{}) == BatchOutcome::kCancelled)
      return BatchOutcome::kCancelled;
  return BatchOutcome::kDone;
}

// Adds the values of xs with add(state, block, piece_stop): all or nothing,
// split across threads when large (add_in_pieces), polling `stop`; `add`
// returns kCancelled when piece_stop ended it early.
template <class S, class Add>
BatchOutcome add_blocks(S& s, const Column& xs, Add&& add, StopCheck& stop) {
  const Column* cols[] = {&xs};
  return add_in_pieces(
      s, xs.size(), Plan{},
      [&](S& part, Walker::Range r, StopCheck& piece_stop) {
        for_blocks(cols, r, [&](Block b) { return add(part, b, piece_stop); });
      },
      stop);
}

// The same for paired columns of equal length: add(state, xs block, ys block,
// piece_stop).
template <class S, class Add>
BatchOutcome add_blocks(S& s, const Column& xs, const Column& ys, Add&& add, StopCheck& stop) {
  ensure(xs.size() == ys.size(), "add_blocks: columns of unequal length");
  const Column* cols[] = {&xs, &ys};
  return add_in_pieces(
      s, xs.size(), Plan{},
      [&](S& part, Walker::Range r, StopCheck& piece_stop) {
        for_blocks(cols, r, [&](Block x, Block y) { return add(part, x, y, piece_stop); });
      },
      stop);
}

// add_all(state, blocks..., stop), the stoppable batch entry of the state
// when it has one (src/states/), else add_all(state, blocks...), which runs
// to the end of the block.
template <class S, class... B>
BatchOutcome add_stoppable(S& s, StopCheck& stop, B... blocks) {
  if constexpr (requires { add_all(s, blocks..., stop); }) {
    return add_all(s, blocks..., stop);
  } else {
    add_all(s, blocks...);
    return BatchOutcome::kDone;
  }
}

// The batch of a state whose entry is add_all(state, values...) (src/states/).
template <class S>
BatchOutcome extend_all(S& s, const Column& xs, StopCheck& stop) {
  return add_blocks(s, xs, [](S& t, Block b, StopCheck& st) { return add_stoppable(t, st, b); }, stop);
}
template <class S>
BatchOutcome extend_all(S& s, const Column& xs, const Column& ys, StopCheck& stop) {
  return add_blocks(
      s, xs, ys, [](S& t, Block x, Block y, StopCheck& st) { return add_stoppable(t, st, x, y); }, stop);
}

}  // namespace tallix
