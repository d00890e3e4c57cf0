// The batch-input converter: a sequence of floats (api::Floats, one column)
// or a table of floats (api::Rows: rows by columns) from any kind of input,
// one path for both.
//
// Kinds of input, in this order of preference:
//   1. a list or tuple: the sequence rule (items converted as float; rows
//      converted one by one, each as a sequence of floats);
//   2. the buffer of an exporter implemented in C (numpy arrays and their
//      subclasses such as np.memmap, array.array, memoryview, bytes): every
//      real numeric format (float16/32/64, long double, signed and unsigned
//      integers of 8 to 64 bits, bool) in any layout and byte order, read in
//      place; object arrays item by item;
//   3. an object that declares a numpy dtype (pandas Series and Index of a
//      numpy dtype, xarray) and a frame whose columns all have one numpy
//      dtype: its __array__, read as in 2 (pandas' own Arrow export would
//      turn NaN into nulls and copy);
//   4. a frame whose columns differ in dtype or are not numpy's (pandas
//      with nullable or Arrow dtypes): column by column, each by 1 to 7;
//   5. the Arrow PyCapsule interface (__arrow_c_array__, __arrow_c_stream__:
//      pyarrow, polars, pandas with Arrow dtypes), read in place (arrow.h);
//   6. __array__ of any other numpy-like object, read as in 2;
//   7. the sequence rule for any other sequence (iteration).
// Values that have no float value (complex, datetime, strings, ...) are
// refused with a TypeError naming their dtype or Arrow type; nulls (Arrow
// validity bitmaps, pandas' NA and None in object arrays, the mask of a
// numpy masked array) with a TypeError naming the first one's place; a
// column given where a table is expected, and the reverse, with a TypeError
// naming the shape.
//
// Conversion runs in two steps (views.h): take() may run Python code and
// holds no buffer view; open() takes the views and runs none. Buffers are
// read in place, by the body, block by block (columns.h); only item-by-item
// conversions (lists, tuples, other sequences, object arrays) are copied.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "arrow.h"
#include "columns.h"
#include "py.h"
#include "views.h"

namespace tallix::py {

struct MaskedParts;

class BatchInput {
 public:
  enum Dims { kColumn = 1, kTable = 2 };

  // `label`: the column label ('b') when this input is one column of a
  // table, for the places that messages name.
  explicit BatchInput(Dims dims, std::string label = {}) : dims_(dims), label_(std::move(label)) {}
  BatchInput(BatchInput&&) noexcept = default;
  BatchInput(const BatchInput&) = delete;
  BatchInput& operator=(const BatchInput&) = delete;
  BatchInput& operator=(BatchInput&&) = delete;

  // Step 1: converts o; false with an exception set when it cannot.
  bool take(PyObject* o);
  // Step 2: takes the buffer views (into `views`) and makes the column or
  // table. Runs no Python code; false, with nothing set, when a buffer no
  // longer has the type and shape it had in step 1 (report_changed() then
  // sets the error, once the views are released).
  bool open(Views& views);
  static void report_changed();

  const Column& column() const { return column_; }
  const Table& table() const { return table_; }

 private:
  enum class Kind { None, Owned, Buffer, Arrow, Frame };

  bool take_any(PyObject* o, bool allow_array);
  int take_buffer(PyObject* o);  // 1 taken, 0 not a readable buffer (nothing set), -1 error
  bool take_array(PyObject* o);
  bool take_masked(const MaskedParts& parts);
  bool take_objects(PyObject* o, const std::vector<Py_ssize_t>& shape);
  bool take_items(PyObject* o);
  bool take_rows(PyObject* o);
  bool take_row(PyObject* row, bool& stop);
  bool take_frame(PyObject* o);
  bool take_arrow(PyObject* o);
  bool take_object_item(PyObject* item, size_t row, size_t col);
  bool shape_error(const std::vector<Py_ssize_t>& shape) const;
  const std::string* label() const { return label_.empty() ? nullptr : &label_; }

  Dims dims_;
  std::string label_;
  Kind kind_ = Kind::None;
  // Owned: values converted item by item (a table's row by row).
  std::vector<double> owned_;
  size_t rows_ = 0;
  size_t width_ = 0;
  std::optional<Table::Ragged> ragged_;
  // Buffer: the exporter whose buffer step 2 reads, and its element type.
  Ref exporter_;
  Elem elem_ = Elem::F64;
  bool swapped_ = false;
  // Arrow: the imported data and its columns, in place.
  ArrowData arrow_;
  std::vector<Column> arrow_columns_;
  // Frame: its columns.
  std::vector<BatchInput> parts_;

  Column column_;
  Table table_;
};

// Whether o's buffer export runs no Python code and yields what iterating o
// would: exporters implemented in C (the interpreter's types, numpy arrays,
// array.array, memoryview) and their subclasses that leave the buffer
// methods alone.
bool trusted_exporter(PyObject* o);

// The element type and byte order of a buffer format of numbers (struct
// module syntax, one item), or nothing for any other format.
struct NumberFormat {
  Elem elem;
  bool swapped;
};
std::optional<NumberFormat> number_format(const char* format, Py_ssize_t itemsize);

// The TypeErrors of batch inputs (errors.h), each returning false: values of
// a kind without float values (`column`: the table column they are in, if
// any) and a null at `index` (of `column`, if any).
bool refuse_kind(const std::string* column, const std::string& kind);
bool refuse_null(const std::string* column, size_t index);

}  // namespace tallix::py
