// Every fixed message of the module and the mapping from core failures to
// Python exceptions.
#pragma once

#include <optional>
#include <source_location>
#include <string>

#include "exact.h"
#include "py.h"

namespace tallix::py {

inline constexpr const char* kUndefined = "undefined (insufficient data or invalid input)";
inline constexpr const char* kWrongByteLength = "wrong byte length";
inline constexpr const char* kAlreadyBorrowed = "Already borrowed";
inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr const char* kInitialisedTwice =
    "tallix may only be initialised once per interpreter process";
inline constexpr const char* kStrIsNotASequence =
    "a str cannot be converted to a sequence of floats";

// Thrown inside a method body to raise `type(message)` at the boundary.
struct Raise {
  PyObject* type;
  std::string message;
};

// Thrown when a Python exception is already set (for example by a helper
// that called into the interpreter).
struct ErrorAlreadySet {};

// An internal invariant failure: raised as the internal-failure exception,
// after a short report on standard error.
struct InternalFailure {
  std::string message;
  std::source_location where;
};

[[noreturn]] inline void raise_value(std::string msg) { throw Raise{PyExc_ValueError, std::move(msg)}; }
[[noreturn]] inline void raise_undefined() { raise_value(kUndefined); }
[[noreturn]] inline void raise_stat(StatError e) { raise_value(std::string(stat_error_name(e))); }

// The value, or ValueError "undefined (...)" when there is none: a rejected
// byte record, a missing key.
template <class T>
T defined(std::optional<T>&& v) {
  if (!v) raise_undefined();
  return std::move(*v);
}

// Checks an invariant; a failure ends the call with the internal-failure
// exception and leaves the object as it was (check before mutating).
inline void ensure(bool cond, const char* message,
                   std::source_location where = std::source_location::current()) {
  if (!cond) [[unlikely]]
    throw InternalFailure{message, where};
}

// Value of a statistic, or ValueError named after its StatError.
template <class T>
T unwrap(Stat<T>&& s) {
  if (!s) raise_stat(s.error());
  return std::move(s).value();
}

// The internal-failure exception type (derives from BaseException).
PyObject* internal_error_type();
bool create_internal_error_type();

// Reports `f` on standard error and sets the internal-failure exception.
void set_internal_failure(const InternalFailure& f);

// Translates the exception in flight inside a catch(...) into a Python error.
// Returns nullptr for convenience.
PyObject* translate_current_exception() noexcept;

}  // namespace tallix::py
