// From the failures of errors.h (and C++ exceptions in general) to Python
// exceptions, and the internal-failure exception type.
#pragma once

#include "errors.h"
#include "py.h"

namespace tallix::py {

using tallix::InternalFailure;

// Thrown when a Python exception is already set (for example by a helper
// that called into the interpreter).
struct ErrorAlreadySet {};

// Creates the internal-failure exception type (derived from BaseException),
// once per process.
bool create_internal_error_type();

// Reports `f` on standard error and sets the internal-failure exception.
void set_internal_failure(const InternalFailure& f);

// Translates the exception in flight inside a catch(...) into a Python error.
// Returns nullptr for convenience.
PyObject* translate_current_exception() noexcept;

}  // namespace tallix::py
