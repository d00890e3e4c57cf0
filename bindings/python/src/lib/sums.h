// The tag types of the plain sum classes, shared with the classes that
// return a SumF64 (FastSumF64.finish).
#pragma once

#include "acc.h"
#include "classdef.h"

namespace tallix::py {

using SumF64 = PyClass<ExactAcc, "SumF64">;

using SumF32 = PyClass<ExactAcc, "SumF32">;

}  // namespace tallix::py
