// The Arrow reader: the Arrow PyCapsule interface (__arrow_c_array__,
// __arrow_c_stream__: pyarrow, polars, pandas with Arrow dtypes), read in
// place. The C data itself is imported and read by arrow.h; this reader
// checks the shape (a primitive array is a column, a struct array a table)
// and hands the columns over.
#pragma once

#include <vector>

#include "arrow.h"
#include "batch_input_reader.h"

namespace tallix::py {

class ArrowReader {
 public:
  // Whether o offers the interface.
  static bool offered_by(PyObject* o) { return ArrowData::offered_by(o); }
  bool take(PyObject* o, const Want& want);
  bool open(Views& views, const Want& want, Batch& out);

 private:
  ArrowData data_;
  std::vector<Column> columns_;
};

}  // namespace tallix::py
