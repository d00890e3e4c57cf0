// The sequence reader: values converted item by item and owned. Lists,
// tuples and other sequences by the sequence rule (items converted as
// float in iteration order; the rows of a table each converted as a column
// of its own), and the object arrays of the buffer reader item by item
// (their nulls refused naming their place).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "batch_input_reader.h"

namespace tallix::py {

class SequenceReader {
 public:
  // A sequence: its items (a column) or its rows (a table, each row through
  // nested.read_row).
  bool take(PyObject* o, const Want& want, const Nested& nested);
  // An object array of the given shape (a buffer of format 'O').
  bool take_objects(PyObject* o, const Want& want, const std::vector<Py_ssize_t>& shape);
  bool open(Views& views, const Want& want, Batch& out);

 private:
  bool take_items(PyObject* o);
  bool take_rows(PyObject* o, const Nested& nested);
  bool take_row(PyObject* row, const Nested& nested, bool& stop);
  bool take_object_item(PyObject* item, const Want& want, size_t row, size_t col);

  std::vector<double> owned_;  // a table's row by row
  size_t rows_ = 0;
  size_t width_ = 0;
  std::optional<Table::Ragged> ragged_;
};

}  // namespace tallix::py
