// The batch-input converter: a sequence of floats (api::Floats, one column)
// or a table of floats (api::Rows: rows by columns) from any kind of input,
// one path for both. It chooses the reader (batch_input_reader.h) of each
// kind of input, in this order of preference:
//   1. a list or tuple: the sequence reader (items converted as float; rows
//      converted one by one, each as a sequence of floats);
//   2. the buffer of an exporter implemented in C: the buffer reader, read
//      in place; object arrays item by item by the sequence reader;
//   3. an object that declares a numpy dtype (pandas Series and Index of a
//      numpy dtype, xarray) and a frame whose columns all have one numpy
//      dtype: its __array__, read as in 2;
//   3a. a pandas masked array (nullable dtypes), or a Series or Index of
//      one: the masked-array reader, its values read in place once its mask
//      shows no NA;
//   4. a frame whose columns differ in dtype or are not numpy's (pandas
//      with nullable or Arrow dtypes): the frame reader, column by column,
//      each by 1 to 7;
//   5. the Arrow PyCapsule interface: the Arrow reader, read in place;
//   6. __array__ of any other numpy-like object, read as in 2;
//   7. the sequence reader for any other sequence (iteration).
// Anything else, and what a reader cannot read, is refused with a TypeError
// of batch_input_refusals.h: values without a float value (complex,
// datetime, strings, ...) naming their dtype or Arrow type; nulls (Arrow
// validity bitmaps, pandas' NA and None in object arrays, the mask of a
// numpy masked array) naming the first one's place; a column given where a
// table is expected, and the reverse, naming the shape.
//
// Conversion runs in two steps (views.h): take() may run Python code and
// holds no buffer view; open() takes the views and runs none. Buffers are
// read in place, by the body, block by block (columns.h); only item-by-item
// conversions (lists, tuples, other sequences, object arrays) are copied.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "batch_input_arrow.h"
#include "batch_input_buffer.h"
#include "batch_input_frame.h"
#include "batch_input_masked.h"
#include "batch_input_reader.h"
#include "batch_input_refusals.h"
#include "batch_input_sequence.h"
#include "py.h"
#include "views.h"

namespace tallix::py {

class BatchInput {
 public:
  using Dims = py::Dims;
  static constexpr Dims kColumn = py::kColumn;
  static constexpr Dims kTable = py::kTable;

  // `label`: the column label ('b') when this input is one column of a
  // table, for the places that messages name.
  explicit BatchInput(Dims dims, std::string label = {}) : dims_(dims), label_(std::move(label)) {}
  BatchInput(const BatchInput&) = delete;
  BatchInput& operator=(const BatchInput&) = delete;

  // Step 1: converts o; false with an exception set when it cannot.
  bool take(PyObject* o) { return take_any(o, true); }
  // Step 2: takes the buffer views (into `views`) and makes the column or
  // table. Runs no Python code; false, with nothing set, when a buffer no
  // longer has the type and shape it had in step 1 (report_changed() then
  // sets the error, once the views are released).
  bool open(Views& views);
  static void report_changed() { refuse_changed(); }

  const Column& column() const { return out_.column; }
  const Table& table() const { return out_.table; }

 private:
  bool take_any(PyObject* o, bool allow_array);
  bool take_array(PyObject* o);
  Want want() const { return Want{dims_, label_.empty() ? nullptr : &label_}; }

  Dims dims_;
  std::string label_;
  std::variant<std::monostate, SequenceReader, BufferReader, MaskedReader, ArrowReader, FrameReader> reader_;
  Batch out_;
};

}  // namespace tallix::py
