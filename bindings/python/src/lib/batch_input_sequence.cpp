#include "batch_input_sequence.h"

#include <string>
#include <string_view>

#include "batch_input_refusals.h"
#include "convert.h"

namespace tallix::py {

bool SequenceReader::take(PyObject* o, const Want& want, const Nested& nested) {
  return want.dims == kColumn ? take_items(o) : take_rows(o, nested);
}

// The sequence rule: items converted as float in iteration order. Exact
// floats and ints convert without running Python code; after any other item
// (whose __float__ may shrink or grow a list, as list iteration allows) a
// list's size is read again.
bool SequenceReader::take_items(PyObject* o) {
  width_ = 1;
  if (PyList_Check(o)) {
    Py_ssize_t n = PyList_Size(o);
    owned_.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!no_signal_at(static_cast<size_t>(i))) return false;
      PyObject* item = PyList_GetItem(o, i);  // borrowed
      if (!item) return false;
      if (PyFloat_CheckExact(item)) {
        owned_.push_back(PyFloat_AsDouble(item));
        continue;
      }
      Ref hold{(Py_INCREF(item), item)};  // __float__ may drop the list's reference
      double d;
      if (!convert(item, d)) return false;
      owned_.push_back(d);
      n = PyList_Size(o);
    }
  } else if (PyTuple_Check(o)) {
    const Py_ssize_t n = PyTuple_Size(o);
    owned_.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      double d;
      if (!no_signal_at(static_cast<size_t>(i))) return false;
      if (!convert(PyTuple_GetItem(o, i), d)) return false;  // borrowed; the tuple holds it
      owned_.push_back(d);
    }
  } else {
    Ref it{PyObject_GetIter(o)};
    if (!it) return false;
    while (Ref item{PyIter_Next(it.get())}) {
      double d;
      if (!no_signal_at(owned_.size())) return false;
      if (!convert(item.get(), d)) return false;
      owned_.push_back(d);
    }
    if (PyErr_Occurred()) return false;
  }
  rows_ = owned_.size();
  return true;
}

// One row of a sequence of rows, converted as a column of its own and copied
// (its buffer, if any, is read and released at once: no Python code runs in
// between). A row whose length differs from the first one's ends the table.
bool SequenceReader::take_row(PyObject* row, const Nested& nested, bool& stop) {
  if (PyErr_CheckSignals() != 0) return false;  // a long table: Ctrl-C between its rows
  const size_t at = owned_.size();
  if (!nested.read_row(row, owned_)) return false;
  const size_t n = owned_.size() - at;
  if (rows_ == 0) {
    width_ = n;
  } else if (n != width_) {
    owned_.resize(at);
    ragged_ = Table::Ragged{rows_, n};
    stop = true;
    return true;
  }
  ++rows_;
  return true;
}

// Rows of a list are read again after every row: converting a row may run
// Python code that changes the list, exactly as iterating it would see.
bool SequenceReader::take_rows(PyObject* o, const Nested& nested) {
  bool stop = false;
  if (PyList_Check(o)) {
    for (Py_ssize_t i = 0; !stop && i < PyList_Size(o); ++i) {
      PyObject* row = PyList_GetItem(o, i);  // borrowed
      if (!row) return false;
      Ref hold{(Py_INCREF(row), row)};
      if (!take_row(row, nested, stop)) return false;
    }
    return true;
  }
  if (PyTuple_Check(o)) {
    const Py_ssize_t n = PyTuple_Size(o);
    for (Py_ssize_t i = 0; !stop && i < n; ++i)
      if (!take_row(PyTuple_GetItem(o, i), nested, stop)) return false;
    return true;
  }
  Ref it{PyObject_GetIter(o)};
  if (!it) return false;
  while (!stop) {
    Ref row{PyIter_Next(it.get())};
    if (!row) break;
    if (!take_row(row.get(), nested, stop)) return false;
  }
  return !PyErr_Occurred();
}

namespace {

// pandas' missing-value markers NA and NaT (whose float() fails).
bool is_pandas_missing(PyObject* item) {
  PyTypeObject* t = Py_TYPE(item);
  Ref name{PyType_GetName(t)};
  Ref module{PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__")};
  if (!name || !module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t n;
  const char* m = PyUnicode_AsUTF8AndSize(module.get(), &n);
  if (!m) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(m, static_cast<size_t>(n)).starts_with("pandas") &&
         (PyUnicode_CompareWithASCIIString(name.get(), "NAType") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "NaTType") == 0);
}

}  // namespace

// An object array's item: its float value; a null (None, pandas' NA and
// NaT) or an item that does not convert is refused naming its place.
bool SequenceReader::take_object_item(PyObject* item, const Want& want, size_t row, size_t col) {
  if (PyFloat_Check(item)) {
    owned_.push_back(PyFloat_AsDouble(item));
    return true;
  }
  const double d = PyFloat_AsDouble(item);
  if (!(d == -1.0 && PyErr_Occurred())) {
    owned_.push_back(d);
    return true;
  }
  const std::string column = std::to_string(col);
  const std::string* where = want.dims == kTable ? &column : want.label;
  if (item == Py_None || is_pandas_missing(item)) {
    PyErr_Clear();
    return refuse_null(where, row);
  }
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return false;
  return refuse_item(where, row);
}

bool SequenceReader::take_objects(PyObject* o, const Want& want, const std::vector<Py_ssize_t>& shape) {
  rows_ = static_cast<size_t>(shape[0]);
  width_ = want.dims == kTable ? static_cast<size_t>(shape[1]) : 1;
  owned_.reserve(rows_ * width_);
  Ref it{PyObject_GetIter(o)};
  if (!it) return false;
  size_t i = 0;
  while (Ref item{PyIter_Next(it.get())}) {
    if (PyErr_CheckSignals() != 0) return false;
    if (want.dims == kColumn) {
      if (!take_object_item(item.get(), want, i, 0)) return false;
    } else {
      Ref row_it{PyObject_GetIter(item.get())};
      if (!row_it) return false;
      size_t j = 0;
      while (Ref x{PyIter_Next(row_it.get())}) {
        if (!take_object_item(x.get(), want, i, j)) return false;
        ++j;
      }
      if (PyErr_Occurred()) return false;
      if (j != width_) return refuse_changed();
    }
    ++i;
  }
  if (PyErr_Occurred()) return false;
  if (i != rows_) return refuse_changed();
  return true;
}

bool SequenceReader::open(Views&, const Want& want, Batch& out) {
  if (want.dims == kColumn) {
    out.column = Column(owned_);
  } else {
    out.table = Table::of_rows(owned_.data(), rows_, width_);
    out.table.ragged = ragged_;
  }
  return true;
}

}  // namespace tallix::py
