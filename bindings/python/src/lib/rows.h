// The rows argument of a covariance matrix's batch add: a table of floats,
// either a two-dimensional buffer of float64 or float32 items (a numpy array
// of shape (n, d) in any layout, a two-dimensional memoryview) read without a
// Python object per item, or a sequence of rows, each converted like a
// sequence of floats.
//
// The values are copied row by row into owned storage, so a later argument's
// conversion (which may run Python code) cannot change them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "py.h"

namespace tallix::py {

struct Rows {
  std::vector<double> values;  // row-major: row i is values[i*width .. (i+1)*width)
  size_t n = 0;                // rows taken
  size_t width = 0;            // length of the first row
  // A sequence whose row `index` has `length` != width: the rows before it
  // were taken, nothing after it.
  struct Ragged {
    size_t index;
    size_t length;
  };
  std::optional<Ragged> ragged;

  std::span<const double> span() const { return values; }
};

// TypeError "'T' object cannot be converted to 'Rows'" for a str, an object
// that is not a sequence, and a float buffer that is not two-dimensional; a
// row that does not convert: that row's error.
bool convert(PyObject* o, Rows& out);

}  // namespace tallix::py
