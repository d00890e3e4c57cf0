// The refusals of batch inputs, in one place: every TypeError a reader (and
// the Arrow import, arrow.h) raises for an input it cannot read, built from
// the fixed messages of errors.h. Each sets the exception and returns false.
//
// Messages name what they refuse: a shape "(3, 2)"; a place "index 5" in a
// column, "row 5 of column 'b'" in a table; a kind "dtype 'complex128'",
// "Arrow type 'string'", and in a table "column 'b' (dtype 'complex128')".
// `column` is the table column the values are in, if any.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "batch_input_reader.h"
#include "py.h"

namespace tallix::py {

// An object no reader takes: "'T' object cannot be converted to
// 'Sequence'" ('Rows' for a table); a str given for a column has its own
// message.
bool refuse_type(PyObject* o, Dims dims);
bool refuse_str(PyObject* o, Dims dims);
// A column given where a table is expected, and the reverse.
bool refuse_shape(Dims dims, const std::vector<Py_ssize_t>& shape);
// Values of a kind without float values.
bool refuse_kind(const std::string* column, const std::string& kind);
// A null at `index`.
bool refuse_null(const std::string* column, size_t index);
// An item of an object array without a float value (the pending exception
// becomes the cause).
bool refuse_item(const std::string* column, size_t index);
// A buffer that changed between the two steps, set once its views are
// released.
bool refuse_changed();

// The refusals of key columns (key_input.h): keys of a kind that is not str
// (`kind` as above, or "bytes"); an item that is not a str at `index` (a null
// marker there, None, NaN, pandas' NA or NaT, is refused as a null); an
// input that is not one column (`what`: "a str", "an array of shape (1, 2)").
bool refuse_key_kind(const std::string& kind);
bool refuse_key_item(PyObject* item, size_t index);
bool refuse_key_shape(const std::string& what);

}  // namespace tallix::py
