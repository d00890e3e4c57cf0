// FastSumF64's state: the exact register with its count and flags. add()
// goes straight into the register; extend() adds its array through the
// summation engine (sum_engine.h), so no value is ever pending between
// calls and finish() is a copy.
#pragma once

#include <span>

#include "exact/acc.h"

namespace tallix {

struct FastSum {
  ExactAcc acc;

  void add(double x) { acc.add(x); }
  // All or nothing (batch.h: add_all).
  void extend(std::span<const double> xs);
  uint64_t count() const { return acc.count; }
  ExactAcc finish() const { return acc; }
};

}  // namespace tallix
