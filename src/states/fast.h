// FastSumF64's state: the exact register with its count and flags. add()
// goes straight into the register; extend() adds its array through the
// summation engine (sum_engine.h), so no value is ever pending between
// calls and finish() is a copy.
#pragma once

#include <span>

#include "engine/batch.h"
#include "exact/acc.h"

namespace tallix {

struct FastSum {
  ExactAcc acc;

  void add(double x) { acc.add(x); }
  // All or nothing (add_all below).
  void extend(std::span<const double> xs);
  uint64_t count() const { return acc.count; }
  ExactAcc finish() const { return acc; }
};

// The batch entries of the exact sums (engine/batch.h: forms).
// acc.add(x) for each x.
void add_all(ExactAcc& acc, std::span<const double> xs);
BatchOutcome add_all(ExactAcc& acc, std::span<const double> xs, StopCheck& stop);
BatchOutcome add_slice(ExactAcc& part, std::span<const double> xs, StopCheck& stop);

// acc.add(double(float(x))) for each x: each value rounded to binary32 first
// (ties to even; beyond the binary32 range to infinity).
void add_all_f32(ExactAcc& acc, std::span<const double> xs);
BatchOutcome add_all_f32(ExactAcc& acc, std::span<const double> xs, StopCheck& stop);
BatchOutcome add_slice_f32(ExactAcc& part, std::span<const double> xs, StopCheck& stop);

}  // namespace tallix
