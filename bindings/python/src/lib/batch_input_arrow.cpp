/*
 * Reads Arrow input in two steps: take() imports it, refuses a table where a column is wanted and
 * the reverse, then extracts the columns, which open() copies into the batch without using any
 * view.
 */
#include "batch_input_arrow.h"

#include "batch_input_refusals.h"

namespace tallix::py {

bool ArrowReader::take(PyObject* o, const Want& want) {
  if (!data_.import(o)) return false;
  const Py_ssize_t rows = static_cast<Py_ssize_t>(data_.rows());
  if (want.dims == kColumn && data_.is_table())
    return refuse_shape(want.dims, {rows, static_cast<Py_ssize_t>(data_.width())});
  if (want.dims == kTable && !data_.is_table()) return refuse_shape(want.dims, {rows});
  return data_.columns(columns_, want.label);
}

bool ArrowReader::open(Views&, const Want& want, Batch& out) {
  if (want.dims == kColumn) {
    out.column = columns_[0];
  } else {
    out.table.n = data_.rows();
    out.table.width = columns_.size();
    out.table.columns = columns_;
  }
  return true;
}

}  // namespace tallix::py
