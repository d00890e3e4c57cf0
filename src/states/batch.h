// Batch accumulation for every class: each function adds whole arrays (or
// pairs of arrays, or rows) and leaves exactly the state that calling the
// class's single-value add() on each element in order would leave, byte for
// byte: limbs, flags, saturating counts and the sticky exactness flags. Sums,
// products and squares go through the summation engine (sum_engine.h); the
// histogram and the extrema are plain loops.
//
// Every input element is read once (sum_engine.h: Reading). States that take
// several arrays, or derive more sums from each value than the engine's
// fused routes do, copy a chunk of each input first (the one read) and sum
// the copies.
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
//     (normally a fresh zero state: `State{}`, or `zero_like(m)` for a
//     CovMatrix) and polls `stop` between blocks. Partial states of any split
//     of an input, merged into the target with the class's merge() in any
//     order, give the state of one add_all over the whole input, so a thread
//     pool may sum slices on several threads and merge them. On kCancelled
//     `part` holds an unspecified partial sum: discard it, and the target is
//     unchanged. Only a thread's first batch allocates (std::bad_alloc before
//     `part` is touched), besides the chunk copies of the multi-array states.
//
// Preconditions (ensure(), invariant.h; callers check and report first):
// paired arrays have equal length.
#pragma once

#include <cstddef>
#include <span>

#include "exact/acc.h"
#include "columns/columns.h"
#include "states/covmat.h"
#include "states/extrema.h"
#include "states/hist.h"
#include "states/moments.h"
#include "engine/sum_engine.h"

namespace tallix {

// acc.add(x) for each x.
void add_all(ExactAcc& acc, std::span<const double> xs);
BatchOutcome add_all(ExactAcc& acc, std::span<const double> xs, StopCheck& stop);
BatchOutcome add_slice(ExactAcc& part, std::span<const double> xs, StopCheck& stop);

// acc.add(double(float(x))) for each x: each value rounded to binary32 first
// (ties to even; beyond the binary32 range to infinity).
void add_all_f32(ExactAcc& acc, std::span<const double> xs);
BatchOutcome add_all_f32(ExactAcc& acc, std::span<const double> xs, StopCheck& stop);
BatchOutcome add_slice_f32(ExactAcc& part, std::span<const double> xs, StopCheck& stop);

// acc.add_product(xs[i], ys[i]) for each i, exactness flag included (the
// form without a StopCheck is add_products, dot.h).
BatchOutcome add_all(ProductAcc& acc, std::span<const double> xs, std::span<const double> ys, StopCheck& stop);
BatchOutcome add_slice(ProductAcc& part, std::span<const double> xs, std::span<const double> ys, StopCheck& stop);

void add_all(Moments& m, std::span<const double> xs);
BatchOutcome add_all(Moments& m, std::span<const double> xs, StopCheck& stop);
BatchOutcome add_slice(Moments& part, std::span<const double> xs, StopCheck& stop);

void add_all(Moments4& m, std::span<const double> xs);
BatchOutcome add_all(Moments4& m, std::span<const double> xs, StopCheck& stop);
BatchOutcome add_slice(Moments4& part, std::span<const double> xs, StopCheck& stop);

void add_all(WeightedMoments& m, std::span<const double> xs, std::span<const double> ws);
BatchOutcome add_all(WeightedMoments& m, std::span<const double> xs, std::span<const double> ws, StopCheck& stop);
BatchOutcome add_slice(WeightedMoments& part, std::span<const double> xs, std::span<const double> ws,
                       StopCheck& stop);

void add_all(Cov& c, std::span<const double> xs, std::span<const double> ys);
BatchOutcome add_all(Cov& c, std::span<const double> xs, std::span<const double> ys, StopCheck& stop);
BatchOutcome add_slice(Cov& part, std::span<const double> xs, std::span<const double> ys, StopCheck& stop);

void add_all(Histogram& h, std::span<const double> xs);
void add_all(Extrema& e, std::span<const double> xs);

// m.add(row i, ys[i]) for each i, the rows laid out one after another in
// `rows` (row i is rows[i*d .. (i+1)*d), d = m.dim()). Returns false and
// changes nothing unless rows.size() == ys.size() * d.
bool add_rows(CovMatrix& m, std::span<const double> rows, std::span<const double> ys);
// The same with a StopCheck: kCancelled leaves m unchanged; the shape is the
// caller's to check (ensure()).
BatchOutcome add_rows(CovMatrix& m, std::span<const double> rows, std::span<const double> ys, StopCheck& stop);
BatchOutcome add_rows_slice(CovMatrix& part, std::span<const double> rows, std::span<const double> ys,
                            StopCheck& stop);
// The same over a table of any layout (columns.h): false, changing nothing,
// unless it has m.dim() columns of as many values as ys; the StopCheck form
// leaves the shape to the caller (ensure()). The slice adds the rows
// [range.begin, range.end) only.
bool add_rows(CovMatrix& m, const Table& rows, const Column& ys);
BatchOutcome add_rows(CovMatrix& m, const Table& rows, const Column& ys, StopCheck& stop);
BatchOutcome add_rows_slice(CovMatrix& part, const Table& rows, const Column& ys, Walker::Range range,
                            StopCheck& stop);
// A zero state of m's dimension, for add_rows_slice.
CovMatrix zero_like(const CovMatrix& m);

// The partial state of a slice for `target` (a zero state of its shape), and
// the join of such a part into `target`: the state that adding the part's
// values to `target` gives (split.h).
template <class State>
State zero_like(const State&) {
  return State{};
}
template <class State>
void absorb(State& target, const State& part) {
  target.merge(part);
}
// A histogram with the same edges and no values; its counts join the target
// whatever the target's validity (as add() counts them).
Histogram zero_like(const Histogram& h);
void absorb(Histogram& target, const Histogram& part);

}  // namespace tallix
