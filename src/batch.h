// Batch accumulation: every function here adds a whole array (or pairs of
// arrays, or rows) and leaves exactly the state that calling the single-value
// add() on each element in order would leave, byte for byte: limbs, flags,
// saturating counts and the sticky exactness flags.
//
// Sums go through the exponent bins of fast.h (add_batch) and products
// through the batch of dot.h (add_products); everything else is a plain loop.
// Because every accumulator is an exact integer register, the order in which
// the sums of one state are fed does not matter.
//
// States made of several accumulators are updated on a copy that replaces the
// original only when everything is in, so a failed allocation of a batch's
// scratch space changes nothing.
//
// Preconditions (callers check and report): paired arrays have equal length.
#pragma once

#include <cstddef>
#include <span>

#include "acc.h"
#include "covmat.h"
#include "extrema.h"
#include "hist.h"
#include "moments.h"

namespace tallix {

// acc.add(x) for each x.
void add_all(ExactAcc& acc, std::span<const double> xs);
// acc.add(double(float(x))) for each x: each value rounded to binary32 first
// (ties to even; beyond the binary32 range to infinity).
void add_all_f32(ExactAcc& acc, std::span<const double> xs);
// acc.add_product(xs[i], ys[i]) for each i, exactness flag included.
void add_products_all(ProductAcc& acc, std::span<const double> xs, std::span<const double> ys);

void add_all(Moments& m, std::span<const double> xs);
void add_all(Moments4& m, std::span<const double> xs);
void add_all(WeightedMoments& m, std::span<const double> xs, std::span<const double> ws);
void add_all(Cov& c, std::span<const double> xs, std::span<const double> ys);
void add_all(Histogram& h, std::span<const double> xs);
void add_all(Extrema& e, std::span<const double> xs);

}  // namespace tallix
