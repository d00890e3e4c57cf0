// Argument converters. Each converter turns one Python object into a C++
// value, returning false with a Python exception set when it cannot (the
// caller adds the "argument 'NAME': " prefix, prefix_argument_error()).
//
// Converters may run Python code (__float__, __index__, __iter__), so they
// run before any state changes and never keep raw pointers into a container
// across such a call. The batch inputs (sequences and tables of floats) are
// converted by batch_input.h.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "borrow.h"
#include "declare.h"
#include "py.h"

namespace tallix::py {

using api::BytesArg;
using api::F32;
using api::Key;
using api::U64;

bool convert_double_slow(PyObject* o, double& out);
// A float argument: an exact float inline, anything else out of line.
inline bool convert(PyObject* o, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AsDouble(o);  // cannot fail for a float
    return true;
  }
  return convert_double_slow(o, out);
}
bool convert(PyObject* o, F32& out);
bool convert(PyObject* o, U64& out);
bool convert(PyObject* o, BytesArg& out);  // a bytes object (or subclass): its contents, valid during the call
bool convert(PyObject* o, Key& out);       // a str (or subclass): its UTF-8 bytes, valid during the call

// Items of a long conversion between two looks for a pending signal: a long
// list is converted with the interpreter lock held and no bytecode running,
// so Ctrl-C would otherwise wait for its end. Looking costs a load when no
// signal is pending.
inline constexpr size_t kSignalItems = size_t{1} << 12;

// False, with the handler's exception set (KeyboardInterrupt for Ctrl-C),
// when `done` is a whole number of kSignalItems and a signal handler raised.
inline bool no_signal_at(size_t done) {
  return (done & (kSignalItems - 1)) != 0 || PyErr_CheckSignals() == 0;
}

// Sets TypeError "'T' object cannot be converted to 'WHAT'".
bool cannot_convert(PyObject* o, const char* what);

// Rewrites a pending TypeError as "argument 'NAME': <message>" with the
// original as its cause; other exception types pass unchanged.
void prefix_argument_error(const char* name);

// The pending exception, normalised, with its traceback attached (nothing
// is pending afterwards).
Ref fetch_error();

// Raises type(message) with `cause` as its __cause__; returns false.
bool raise_caused(PyObject* type, PyObject* message, Ref cause);

}  // namespace tallix::py
