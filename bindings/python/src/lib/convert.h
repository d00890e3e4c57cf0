// Argument converters. Each converter turns one Python object into a C++
// value, returning false with a Python exception set when it cannot (the
// caller adds the "argument 'NAME': " prefix, prefix_argument_error()).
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
#include "declare.h"
#include "py.h"

namespace tallix::py {

using api::BytesArg;
using api::F32;
using api::Key;
using api::Rows;
using api::U64;

// A sequence of floats as a contiguous binary64 array.
//
// Lists and tuples are read item by item (exact floats directly); objects
// that export a one-dimensional buffer of float64 or float32 items (numpy
// arrays, array.array, memoryview) are read without a Python object per
// item; anything else is iterated. Every path yields the values the item-by-
// item float conversion would.
//
// A contiguous native float64 buffer is not copied: the FloatArray holds the
// exporter's buffer (which also keeps the exporter alive and, for resizable
// exporters, its size fixed) until it is destroyed. Because a later
// argument's conversion can run Python code that writes into that buffer,
// every converter calls before_python_code() before anything that may run
// Python code; it copies the values of every live view into owned storage
// first, so each argument's values are those it had when it was converted.
class FloatArray {
 public:
  FloatArray() = default;
  FloatArray(const FloatArray&) = delete;  // a live view is registered by address
  FloatArray& operator=(const FloatArray&) = delete;
  ~FloatArray() { release_view(); }

  std::span<const double> span() const { return {data_, size_}; }
  size_t size() const { return size_; }
  const double* data() const { return data_; }

  // Copies a viewed buffer into owned storage and releases the buffer.
  void detach();

 private:
  friend bool convert(PyObject* o, FloatArray& out);
  void reset();
  void set_owned() {
    data_ = values_.data();
    size_ = values_.size();
  }
  void release_view();

  std::vector<double> values_;
  const double* data_ = nullptr;
  size_t size_ = 0;
  bool has_view_ = false;
  Py_buffer view_{};
  FloatArray* prev_live_ = nullptr;  // intrusive list of live views
  FloatArray* next_live_ = nullptr;
};

// Detaches every live FloatArray view (see FloatArray). Call before anything that
// may run Python code while arguments are being converted.
void before_python_code();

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
bool convert(PyObject* o, FloatArray& out);
bool convert(PyObject* o, BytesArg& out);  // a bytes object (or subclass): its contents, valid during the call
bool convert(PyObject* o, Key& out);       // a str (or subclass): its UTF-8 bytes, valid during the call

// A table of floats (rows.cpp): a two-dimensional buffer of float64 or
// float32 items (a numpy array of shape (n, d) in any layout) read without a
// Python object per item, or a sequence of rows, each converted like a
// sequence of floats, taken up to the first row whose length differs from
// the first one's (Rows::ragged). The values are copied into owned storage,
// so a later argument's conversion cannot change them. TypeError "'T' object
// cannot be converted to 'Rows'" for a str, an object that is not a
// sequence, and a float buffer that is not two-dimensional.
bool convert(PyObject* o, Rows& out);

// ---- Float buffers (numpy arrays, array.array, memoryview) ----------------

// The item type of a buffer format: 'd' (binary64) or 'f' (binary32) with
// whether its bytes are in the other order than ours; kind 0 for any other
// format.
struct FloatFormat {
  char kind = 0;
  bool swapped = false;
};
FloatFormat float_format(const char* format, Py_ssize_t itemsize);

// The item at p, widened exactly to binary64.
double float_item(const char* p, FloatFormat fmt);

// Exporters whose buffer export runs no Python code and whose iteration
// yields exactly the buffer's items; only those are read through the buffer.
bool trusted_exporter(PyObject* o);

// Sets TypeError "'T' object cannot be converted to 'WHAT'".
bool cannot_convert(PyObject* o, const char* what);

// Rewrites a pending TypeError as "argument 'NAME': <message>" with the
// original as its cause; other exception types pass unchanged.
void prefix_argument_error(const char* name);

}  // namespace tallix::py
