// The tag types of the plain sum classes, shared with the classes that
// return a SumF64 (FastSumF64.finish).
#pragma once

#include "acc.h"
#include "classdef.h"

namespace tallix::py {

using SumF64 = PyClass<ExactAcc, "SumF64">;

using SumF32 = PyClass<ExactAcc, "SumF32">;

// A 281-byte AccRecord as a new instance of C (any class whose state is an
// ExactAcc).
template <class C>
New<C> acc_from_bytes(BytesArg b) {
  if (b.v.size() != kAccRecordSize) raise_value(kWrongByteLength);
  return New<C>{defined(decode_acc(b.v))};
}

}  // namespace tallix::py
