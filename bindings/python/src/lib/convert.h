// Argument converters. Each converter turns one Python object into a C++
// value, returning false with a Python exception set when it cannot.
// convert_arg() adds the "argument 'NAME': " prefix to a TypeError, keeping
// the original error as __cause__; other exception types pass unchanged.
//
// Converters may run Python code (__float__, __index__, __iter__), so they
// run before any state changes and never keep raw pointers into a container
// across such a call.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "borrow.h"
#include "py.h"

namespace tallix::py {

// binary32 argument: the float value rounded to the nearest binary32.
struct F32 {
  float v = 0.0f;
};

// Unsigned 64-bit integer argument (int or __index__).
struct U64 {
  uint64_t v = 0;
};

// A sequence of floats, gathered into a contiguous binary64 array.
class Floats {
 public:
  std::span<const double> span() const { return {values_.data(), values_.size()}; }
  size_t size() const { return values_.size(); }
  const double* data() const { return values_.data(); }
  double operator[](size_t i) const { return values_[i]; }
  std::vector<double>& storage() { return values_; }

 private:
  std::vector<double> values_;
};

// A bytes object's contents; valid while the argument is alive (the call).
struct BytesArg {
  std::string_view v;
};

// A str key's UTF-8 bytes; valid while the argument is alive (the call).
struct Key {
  std::string_view v;
};

bool convert(PyObject* o, double& out);
bool convert(PyObject* o, F32& out);
bool convert(PyObject* o, U64& out);
bool convert(PyObject* o, Floats& out);
bool convert(PyObject* o, BytesArg& out);
bool convert(PyObject* o, Key& out);

// Sets TypeError "'T' object cannot be converted to 'WHAT'".
bool cannot_convert(PyObject* o, const char* what);

// Rewrites a pending TypeError as "argument 'NAME': <message>" with the
// original as its cause.
void prefix_argument_error(const char* name);

template <class T>
bool convert_arg(PyObject* o, const char* name, T& out) {
  if (convert(o, out)) return true;
  prefix_argument_error(name);
  return false;
}

}  // namespace tallix::py
