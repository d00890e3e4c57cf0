// The tag types of the plain sum classes, shared with the classes that
// return a SumF64 (FastSumF64.finish).
#pragma once

#include "acc.h"
#include "classdef.h"

namespace tallix::py {

struct SumF64 {
  using State = ExactAcc;
  static constexpr const char* name = "SumF64";
  static inline PyTypeObject* type = nullptr;
};

struct SumF32 {
  using State = ExactAcc;
  static constexpr const char* name = "SumF32";
  static inline PyTypeObject* type = nullptr;
};

}  // namespace tallix::py
