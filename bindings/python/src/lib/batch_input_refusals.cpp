/*
 * Builds the messages for unreadable input and raises them as TypeErrors. The refusing functions
 * return false, so a reader can refuse and return in one statement. Small helpers render the
 * variable parts, a place or a shape, which then fill the fixed message formats.
 */
#include "batch_input_refusals.h"

#include <cmath>
#include <utility>

#include "convert.h"
#include "errors.h"

namespace tallix::py {

namespace {

// The label goes in as given, so a caller passes it with any quotes it needs: 'b' in quotes, or a
// bare 1.
std::string place(const std::string* column, size_t index) {
  if (column) return "row " + std::to_string(index) + " of column " + *column;
  return "index " + std::to_string(index);
}

std::string shape_text(const std::vector<Py_ssize_t>& shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  // One dimension gets Python's trailing comma: {3} gives (3,) while {3, 2} gives (3, 2).
  return s + (shape.size() == 1 ? ",)" : ")");
}

}  // namespace

bool refuse_type(PyObject* o, Dims dims) {
  return cannot_convert(o, dims == kColumn ? api::kSequenceType : api::kRowsType);
}

bool refuse_str(PyObject* o, Dims dims) {
  if (dims == kTable) return cannot_convert(o, api::kRowsType);
  PyErr_SetString(PyExc_TypeError, api::kStrIsNotASequence);
  return false;
}

bool refuse_shape(Dims dims, const std::vector<Py_ssize_t>& shape) {
  PyErr_Format(PyExc_TypeError, dims == kColumn ? api::kExpectedColumn : api::kExpectedTable,
               shape_text(shape).c_str());
  return false;
}

bool refuse_kind(const std::string* column, const std::string& kind) {
  const std::string what = column ? "column " + *column + " (" + kind + ")" : kind;
  PyErr_Format(PyExc_TypeError, api::kNoFloatValue, what.c_str());
  return false;
}

bool refuse_null(const std::string* column, size_t index) {
  PyErr_Format(PyExc_TypeError, api::kNull, place(column, index).c_str());
  return false;
}

bool refuse_item(const std::string* column, size_t index) {
  // The pending exception is taken first, because PyObject_Str may run Python code and must not be
  // called with an exception set.
  Ref cause = fetch_error();
  Ref text{PyObject_Str(cause.get())};
  Py_ssize_t n;
  const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
  Ref msg{s ? PyUnicode_FromFormat(api::kObjectItem, place(column, index).c_str(), s) : nullptr};
  // If the text cannot be built, the error from building it stands in place of the refusal.
  if (!msg) return false;
  return raise_caused(PyExc_TypeError, msg.get(), std::move(cause));
}

bool refuse_changed() {
  PyErr_SetString(PyExc_TypeError, api::kBufferChanged);
  return false;
}

bool refuse_key_kind(const std::string& kind) {
  PyErr_Format(PyExc_TypeError, api::kKeysNotStr, kind.c_str());
  return false;
}

bool refuse_key_shape(const std::string& what) {
  PyErr_Format(PyExc_TypeError, api::kKeysNotColumn, what.c_str());
  return false;
}

namespace {

// Whether a key item marks a missing value: None, a float NaN, pandas' NA or
// NaT.
bool is_missing_key(PyObject* item) {
  if (item == Py_None) return true;
  // Subclasses of float count too, so a numpy float64 NaN is recognised here.
  if (PyFloat_Check(item)) return std::isnan(PyFloat_AsDouble(item));
  Ref name{PyType_GetName(Py_TYPE(item))};
  if (!name) {
    // A failed name lookup counts as not missing; refuse_key_item() then asks for the name again
    // and reports a failure itself.
    PyErr_Clear();
    return false;
  }
  // Comparing type names recognises the pandas markers without importing pandas.
  return PyUnicode_CompareWithASCIIString(name.get(), "NAType") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "NaTType") == 0;
}

}  // namespace

bool refuse_key_item(PyObject* item, size_t index) {
  // Keys are a single column, so the place is given as an index with no column label.
  if (is_missing_key(item)) return refuse_null(nullptr, index);
  Ref name{PyType_GetName(Py_TYPE(item))};
  if (!name) return false;
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (!s) return false;
  PyErr_Format(PyExc_TypeError, api::kKeyItemNotStr, index, s);
  return false;
}

}  // namespace tallix::py
