// The frame reader: a frame (pandas-like: dtypes, items() and __array__)
// whose columns are not all of one numpy dtype (pandas with nullable or
// Arrow dtypes), read column by column, each column a batch input of its
// own (Nested::column) labelled with repr() of its name. A frame of one
// numpy dtype is read through its __array__ instead (array_like()).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "batch_input_reader.h"

namespace tallix::py {

// How an object with __array__ is read: through __array__ when it declares a
// numpy dtype (a pandas Series or Index, xarray) or is a frame whose columns
// all have one numpy dtype (pandas' own Arrow export would turn NaN into
// nulls and copy); by the frame reader when it is a frame of other columns;
// otherwise as any other object. kError with an exception set.
enum class ArrayLike { kArray, kFrame, kOther, kError };
ArrayLike array_like(PyObject* o);

class FrameReader {
 public:
  bool take(PyObject* o, const Want& want, const Nested& nested);
  bool open(Views& views, const Want& want, Batch& out);

 private:
  size_t rows_ = 0;
  std::vector<std::unique_ptr<ColumnPart>> parts_;
};

}  // namespace tallix::py
