// The one-shot reductions tallix.sum, mean, var and std: module functions
// that reduce an input (anything extend() takes, arrays of any number of
// dimensions, frames, xarray DataArrays) along axes, with the readouts of
// SumF64 and MomentsF64.
//
// Unlike the class methods they take optional and keyword-only parameters
// (args.h), and they are added after the names of __all__, outside it, so
// that `from tallix import *` never shadows the builtin sum.
#pragma once

#include "py.h"

namespace tallix::py {

// Adds sum, mean, var and std to the module (not to __all__).
bool add_reductions(PyObject* module);

}  // namespace tallix::py
