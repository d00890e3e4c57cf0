// The summation engine: exact sums of arrays of values, of products of
// pairs and of squares, for every batch path of the module (FastSumF64,
// every extend, dot; each class builds its batch entry on it, src/states/).
//
// Routes. An array is taken in blocks of kNarrowBlock values (sum_kernels.h):
//   - narrow route: one pass per block sums the values inside a window of
//     exponents guessed from the previous block (an exact split into high
//     and low parts, summed in doubles) and hands the rest back as
//     exceptions, which go in one by one or, when many, through the bins
//     (values) or the product table (pairs);
//   - spread route: a block whose values span more binades than one window
//     but at most about 230 is summed in one pass in levels of 40 binades
//     each (sum_kernels.h), from a top and a number of levels set by the
//     block before, and tested at its end; a block that fails goes to the
//     bins (values) or the product table (pairs, squares);
//   - bins: 2048 rows, one per biased exponent, each holding the exact sum
//     of its values' significands in two signed words, folded into the
//     register at the end (and before a row could overflow);
//   - product table: the exact 106-bit product of a pair's integer
//     significands, added once into 256 rows of 128 bits indexed by the
//     product's bit position, in four interleaved copies, folded likewise.
// A block with many exceptions is a miss: the first one re-guesses from all
// of the block's values and tries again; after a second, the next blocks
// skip the narrow route (values to the bins, pairs to the table), 8 of them
// and twice as many after each further miss in a row, up to 128, before it
// is tried again with a fresh guess. Guesses decide speed only: each route is
// exact, so the state is the one that adding each value (or pair) on its own
// gives.
//
// The register is a pair of carry-save magnitudes (positive and negative
// contributions) with the sticky flags; its sum goes into the caller's
// accumulator once, at the end.
//
// Reading. Every input element enters the result through exactly one read
// (a narrow block that a kernel reads twice counts only its second read,
// sum_kernels.h), so that a writer racing with the batch (another thread
// filling the array) can only change which value of an element is read,
// never make the result something other than the exact sum of one value per
// element, with the flags of exactly those values. (Pairs and squares
// likewise: a product is formed from one read of each factor, and a value
// and its square from one read.)
//
// Slices, threads and cancellation. Each operation adds a slice of the input
// to a partial state `part` (normally a fresh zero state); the partial
// states of any split of an input, merged with the accumulators' exact
// merge, give the same state as one call over the whole input, so a caller
// may cut a large input into slices, sum each on its own thread and merge
// the parts in any order. The engine keeps its scratch space per thread
// (about 150 KiB, allocated on a thread's first batch, and for cross sums
// room for a copy of each column of a block, allocated on a thread's first
// block of that many columns: the only places where an operation can throw,
// std::bad_alloc, before it has touched `part`).
// An operation polls `stop` after every block (stop.h: its flag after each
// block, its function every kPollValues values, a millisecond of work or a
// few on the slowest routes) and, when it asks to stop, returns kCancelled
// at once; `part` then holds an unspecified partial sum and must
// be discarded, which leaves the caller's own state as it was.
//
// Preconditions (ensure(), invariant.h): paired arrays have equal length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/stop.h"
#include "exact/acc.h"

namespace tallix {

namespace engine {

// part.add(x) for each x (limbs, flags, saturating count).
BatchOutcome add_values(ExactAcc& part, std::span<const double> xs, StopCheck& stop);

// part.add_product(xs[i], ys[i]) for each i (limbs, flags, exactness flag,
// count 2 per pair). Precondition: xs.size() == ys.size().
BatchOutcome add_products(ProductAcc& part, std::span<const double> xs, std::span<const double> ys,
                          StopCheck& stop);

// sum_x.add(x) and sum_xx.add_product(x, x) for each x, x read once.
BatchOutcome add_squares(ExactAcc& sum_x, ProductAcc& sum_xx, std::span<const double> xs, StopCheck& stop);

// Columns a block of cross sums may have (kMaxCrossColumns), and one sum
// of it: the products of columns a and b go to *part.
inline constexpr size_t kMaxCrossColumns = 128;
struct ColumnPair {
  size_t a, b;
  ProductAcc* part;
};

// The sums and cross sums of a block of columns: sums[c]->add(cols[c][i])
// for every column c whose sums[c] is not null (sums: empty, or one per
// column), and part->add_product(cols[a][i], cols[b][i]) for every pair,
// for every i < n. The columns are the caller's own copies (each value is
// read once per sum it is in); pairs with the same column a, one after
// another, share its reads. On kCancelled the accumulators hold some of the
// rows. Preconditions: cols.size() <= kMaxCrossColumns, every a and b below
// cols.size().
BatchOutcome add_cross_products(std::span<const double* const> cols, size_t n, std::span<ExactAcc* const> sums,
                                std::span<const ColumnPair> pairs, StopCheck& stop);

// The name of the kernel table in use ("avx512", "avx2" or "generic").
const char* kernel_name();

}  // namespace engine
}  // namespace tallix
