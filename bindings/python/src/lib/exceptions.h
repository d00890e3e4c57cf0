// From the failures of errors.h (and C++ exceptions in general) to Python
// exceptions, and the internal-failure exception type.
#pragma once

#include <exception>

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

// The internal-failure type (a borrowed reference; nullptr before it is
// created). The module offers it as tallix.InternalError, so that pickle
// finds it by name: a failure raised in a worker process (concurrent.futures,
// joblib, dask.distributed) comes back to the caller with its message.
PyObject* internal_error_type();

// Reports `f` on standard error and sets the internal-failure exception.
void set_internal_failure(const InternalFailure& f);

// Translates the exception in flight inside a catch(...) into a Python error.
// Returns nullptr for convenience.
PyObject* translate_current_exception() noexcept;

// Called before any C++ code of a call runs. The C++ runtime keeps its
// per-thread exception state in thread-local storage, which the C library
// allocates on first use in a module loaded at run time, and it ends the
// process when it cannot: that first use must not be the first exception
// thrown, for want of memory, when memory has run out. Reaching that storage
// on every call would cost more than many a call, so it is reached once per
// thread state in a row (a thread whose state reuses the address of the
// last one prepared is not prepared again; it gets its storage at its first
// exception, as it would without this).
inline void prepare_thread() noexcept {
  static PyThreadState* prepared = nullptr;  // guarded by the interpreter lock
  PyThreadState* const here = PyThreadState_Get();
  if (here == prepared) [[likely]]
    return;
  [[maybe_unused]] volatile int touched = std::uncaught_exceptions();  // declared pure: keep the call
  prepared = here;
}

}  // namespace tallix::py
