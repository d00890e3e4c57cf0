// Exact sums of the columns of a row-major block of binary64 values, read
// row after row (as a row-major array is laid out), without a transposed
// copy, and of many short runs of values: the reductions of a matrix along
// either of its axes, with a fixed cost per column or run of a few
// additions.
//
// Each column keeps a window: the binade 2^E above every value seen since
// the window was opened. A value x of magnitude at least 2^(E-32) splits
// exactly into h = (x + C) - C, C = 1.5 * 2^(E+11) (x rounded to a multiple
// of 2^(E-41)), and l = x - h (|l| <= 2^(E-42), a multiple of 2^(E-84)).
// Up to kWindowRows values of each kind sum exactly in a double: the h sum
// stays below 2^(E+11) in units of 2^(E-41), the l sum below 2^(E-31) in
// units of 2^(E-84), 53 bits each. The two sums go into the column's
// accumulator when the window closes (a larger value, or kWindowRows rows).
// The block of rows that opens a window sets E from its largest magnitude;
// a column whose block holds a value at or above 2^E or below 2^(E-32) (not
// zero), an infinity or a NaN, or whose window would leave the range where
// C is a normal finite number, takes that block's values one by one instead
// (and opens a new window with the next block). Either way
// the accumulator holds exactly the state that adding each value gives.
// While the values of every column fit one window, the columns share it:
// the rows are read once, in the order they are laid out, and one range
// is taken per block instead of one per column.
//
// Reading. A block may be read more than once (its range to choose a
// window, then its sums, or again column by column), but sums are kept only
// from a read whose own values were tested against the window they were
// summed in, and each element enters a result through exactly one read: a
// thread writing the array meanwhile can change which value of an element
// is summed, never make a sum inexact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/sum_engine.h"
#include "exact/acc.h"

namespace tallix {

// Values a window takes before its sums go into the accumulator (2^11).
inline constexpr size_t kWindowRows = size_t{1} << 11;

// sums[j].add(row_i[j]) for every row i < rows and column j < sums.size(),
// row i being the sums.size() native binary64 values laid end to end at
// base + i * row_stride bytes. Polls `stop` between blocks of rows; on
// kCancelled the sums hold some of the rows.
BatchOutcome add_columns(std::span<ExactAcc> sums, const char* base, ptrdiff_t row_stride, size_t rows,
                         StopCheck& stop);

// sums[r].add(x) for each x of runs[r][0 .. len), every run a line of
// native binary64 values laid end to end: the same split, each run's values
// summed in independent lanes, a window at most kWindowRows values long,
// read once with the window of the run before (with headroom) when they fit
// it, else with their own. Values that fit no window go one by one. Polls
// `stop` between runs.
BatchOutcome add_runs(std::span<ExactAcc> sums, std::span<const double* const> runs, size_t len, StopCheck& stop);

// The sums of columns or runs that one window holds whole, without an
// accumulator: h + l is then the sum of the values exactly (each part
// exact), and h + l rounded once (a binary64 addition) its correctly
// rounded value; zero is +0, as the accumulator reads it.
//
// Columns: the rows are rows.size() lines of w native binary64 values laid
// end to end (the rows of a matrix, or a block of each of a frame's
// columns, to be summed across). Fits when rows.size() <= kWindowRows and
// every value fits a window shared by all of them (h[j], l[j] for column
// j; zeros when they do not fit). Polls `stop` between blocks of rows.
BatchOutcome window_column_sums(std::span<const double* const> rows, size_t w, double* h, double* l, bool& fits,
                                StopCheck& stop);
// Runs: fits[r] = 1 when len <= kWindowRows and run r fits a window (the
// run before's, with headroom, or one of its own); h[r], l[r] its sums,
// zeros when it does not fit. Polls `stop` between runs.
BatchOutcome window_run_sums(std::span<const double* const> runs, size_t len, double* h, double* l, uint8_t* fits,
                             StopCheck& stop);

// out[i] = x[i], or 0.0 where x[i] is NaN or mask[i] == na (mask may be
// null); the number of values made zero. Zeros add nothing to an exact sum
// or sum of squares: a sum that skips values adds the block and takes the
// zeros back out of its count.
size_t zero_skipped(const double* x, const double* mask, double na, size_t m, double* out);
// The same with a mask of bytes, non-zero where the value is missing (a
// pandas mask, read in place).
size_t zero_missing(const double* x, const uint8_t* missing, size_t m, double* out);

}  // namespace tallix
