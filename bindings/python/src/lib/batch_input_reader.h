// What every reader of a batch input is (batch_input.h chooses among them):
// one kind of input each, converted in the two steps of views.h.
//
//   batch_input_sequence.*  lists, tuples, other sequences and object
//                           arrays: values converted item by item and owned
//   batch_input_buffer.*    buffers of exporters implemented in C, read in place
//   batch_input_arrow.*     the Arrow PyCapsule interface, read in place (arrow.h)
//   batch_input_frame.*     frames of mixed columns: one batch input per column
//
// A reader is a class with
//   bool take(PyObject* o, const Want& want, ...);
//       step 1: may run Python code and holds no buffer view; false with an
//       exception set (a refusal of batch_input_refusals.h) when o cannot
//       be read;
//   bool open(Views& views, const Want& want, Batch& out);
//       step 2: takes the buffer views and makes the column or the table
//       (out.column when want.dims is kColumn, else out.table); runs no
//       Python code; false, with nothing set, when a buffer no longer has
//       the type and shape it had in step 1.
// A reader keeps nothing of the batch input that holds it: what it is asked
// for comes in `want` on each call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "columns/columns.h"
#include "py.h"
#include "views.h"

namespace tallix::py {

// One column of floats (api::Floats) or a table (api::Rows: rows by columns).
enum Dims { kColumn = 1, kTable = 2 };

// What a batch input is asked for: its dimensions, and the column label
// ('b') when it is one column of a table, for the places messages name.
struct Want {
  Dims dims;
  const std::string* label = nullptr;
};

// What step 2 makes.
struct Batch {
  Column column;
  Table table;
};

// A column converted by the batch input's whole order of preference, for
// the readers whose parts are batch inputs of their own.
class ColumnPart {
 public:
  virtual ~ColumnPart() = default;
  virtual bool take(PyObject* o) = 0;
  virtual bool open(Views& views) = 0;
  virtual const Column& column() const = 0;
};

// The batch input's own conversions, handed down to the readers made of
// parts (the rows of a sequence, the columns of a frame), so that no reader
// depends on the batch input.
struct Nested {
  // Converts one row as a column and appends its values to `out`; false
  // with an exception set.
  bool (*read_row)(PyObject* row, std::vector<double>& out);
  // A column that messages name `label`, converted in two steps.
  std::unique_ptr<ColumnPart> (*column)(std::string label);
};

}  // namespace tallix::py
