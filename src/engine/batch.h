// The forms of a batch, which every state's batch entry follows (each state
// declares its own next to it, src/states/), and the helpers they are built
// with. Each entry adds whole arrays (or pairs of arrays, or rows) and
// leaves exactly the state that calling the class's single-value add() on
// each element in order would leave, byte for byte: limbs, flags,
// saturating counts and the sticky exactness flags. Sums, products and
// squares go through the summation engine (sum_engine.h).
//
// Every input element is read once (sum_engine.h: Reading). States that take
// several arrays, or derive more sums from each value than the engine's
// fused routes do, copy a chunk of each input first (the one read) and sum
// the copies (CopyChunks).
//
// Forms:
//   add_all(target, inputs...) runs the whole batch on this thread, all or
//     nothing: a zero state of the same shape is filled and merged into
//     `target` at the end. If the engine's scratch space or a copy cannot be
//     allocated, std::bad_alloc leaves `target` as it was.
//   add_all(target, inputs..., stop) is the same batch polling `stop`
//     between blocks (sum_engine.h: StopCheck, at least every kPollValues
//     values); when it asks to stop the batch returns kCancelled at once and
//     `target` is as it was.
//   add_slice(part, inputs..., stop) adds a slice to a partial state `part`
//     (normally a fresh zero state: zero_like(target)) and polls `stop`
//     between blocks. Partial states of any split of an input, merged into
//     the target with absorb() in any order, give the state of one add_all
//     over the whole input, so a thread pool may sum slices on several
//     threads and merge them (split.h). On kCancelled `part` holds an
//     unspecified partial sum: discard it, and the target is unchanged. Only
//     a thread's first batch allocates (std::bad_alloc before `part` is
//     touched), besides the chunk copies of the multi-array states.
//
// Preconditions (ensure(), invariant.h; callers check and report first):
// paired arrays have equal length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "engine/sum_engine.h"

namespace tallix {

// The partial state of a slice for `target` (a zero state of its shape), and
// the join of such a part into `target`: the state that adding the part's
// values to `target` gives. A state whose zero state has a shape, or whose
// parts join otherwise than by merge(), overloads them next to its batch.
template <class State>
State zero_like(const State&) {
  return State{};
}
template <class State>
void absorb(State& target, const State& part) {
  target.merge(part);
}

// Fills the zero state `part` and merges it into `target` unless the batch
// was cancelled.
template <class State, class Fill>
BatchOutcome all_or_nothing(State& target, State part, StopCheck& stop, Fill fill) {
  const BatchOutcome out = fill(part, stop);
  if (out == BatchOutcome::kDone) target.merge(part);
  return out;
}

// The same for a caller that cannot cancel.
template <class State, class Fill>
void all_or_nothing(State& target, State part, Fill fill) {
  StopCheck never;
  all_or_nothing(target, std::move(part), never, fill);
}

// Values per round of the states that copy their inputs (three arrays of
// them stay in the second-level cache).
inline constexpr size_t kCopyChunk = size_t{1} << 14;

// Room for one chunk of each of `arrays` inputs.
class CopyChunks {
 public:
  CopyChunks(size_t arrays, size_t n) : stride_(std::min(n, kCopyChunk)), buf_(arrays * stride_) {}
  double* operator[](size_t k) { return buf_.data() + k * stride_; }

 private:
  size_t stride_;
  std::vector<double> buf_;
};

// Runs body(start, len) over the chunks of n values until it is cancelled.
template <class Body>
BatchOutcome by_chunks(size_t n, Body body) {
  for (size_t start = 0; start < n; start += kCopyChunk)
    if (body(start, std::min(kCopyChunk, n - start)) == BatchOutcome::kCancelled) return BatchOutcome::kCancelled;
  return BatchOutcome::kDone;
}

// Runs each step in turn until one is cancelled.
template <class... Steps>
BatchOutcome in_turn(Steps... steps) {
  BatchOutcome out = BatchOutcome::kDone;
  ((out = out == BatchOutcome::kDone ? steps() : out), ...);
  return out;
}

}  // namespace tallix
