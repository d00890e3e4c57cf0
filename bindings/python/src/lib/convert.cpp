#include "convert.h"

#include <cmath>

namespace tallix::py {

bool cannot_convert(PyObject* o, const char* what) {
  Ref name{PyType_GetName(Py_TYPE(o))};
  if (!name) return false;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name.get(), what);
  return false;
}

void prefix_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  Ref cause{value};
  Ref text{PyObject_Str(cause.get())};
  if (!text) return;  // the new error (from str()) is already set
  Ref msg{PyUnicode_FromFormat("argument '%s': %U", name, text.get())};
  if (!msg) return;
  Ref err{PyObject_CallFunctionObjArgs(PyExc_TypeError, msg.get(), nullptr)};
  if (!err) return;
  PyException_SetCause(err.get(), cause.release());  // steals
  PyErr_SetObject(PyExc_TypeError, err.get());
}

bool convert(PyObject* o, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AsDouble(o);
    return true;
  }
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) return false;
  out = d;
  return true;
}

bool convert(PyObject* o, F32& out) {
  double d;
  if (!convert(o, d)) return false;
  // Round to nearest, ties to even; beyond the binary32 range -> infinity.
  out.v = static_cast<float>(d);
  return true;
}

bool convert(PyObject* o, U64& out) {
  Ref idx{PyNumber_Index(o)};
  if (!idx) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out.v = v;
  return true;
}

namespace {

// Items of a list, re-reading the size before every item: an item's
// __float__ may shrink or grow the list, exactly as list iteration allows.
bool gather_list(PyObject* list, std::vector<double>& out) {
  out.reserve(static_cast<size_t>(PyList_Size(list)));
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItem(list, i);  // borrowed
    if (!item) return false;
    if (PyFloat_CheckExact(item)) {
      out.push_back(PyFloat_AsDouble(item));
      continue;
    }
    Ref hold{(Py_INCREF(item), item)};  // __float__ may drop the list's reference
    double d;
    if (!convert(item, d)) return false;
    out.push_back(d);
  }
  return true;
}

bool gather_tuple(PyObject* tuple, std::vector<double>& out) {
  const Py_ssize_t n = PyTuple_Size(tuple);
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    double d;
    if (!convert(PyTuple_GetItem(tuple, i), d)) return false;
    out.push_back(d);
  }
  return true;
}

bool gather_iter(PyObject* seq, std::vector<double>& out) {
  Ref it{PyObject_GetIter(seq)};
  if (!it) return false;
  while (Ref item{PyIter_Next(it.get())}) {
    double d;
    if (!convert(item.get(), d)) return false;
    out.push_back(d);
  }
  return !PyErr_Occurred();
}

}  // namespace

bool convert(PyObject* o, Floats& out) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, kStrIsNotASequence);
    return false;
  }
  std::vector<double>& v = out.storage();
  v.clear();
  if (PyList_Check(o)) return gather_list(o, v);
  if (PyTuple_Check(o)) return gather_tuple(o, v);
  if (!PySequence_Check(o)) return cannot_convert(o, "Sequence");
  return gather_iter(o, v);
}

bool convert(PyObject* o, BytesArg& out) {
  if (!PyBytes_Check(o)) return cannot_convert(o, "PyBytes");
  char* data;
  Py_ssize_t n;
  if (PyBytes_AsStringAndSize(o, &data, &n) < 0) return false;
  out.v = std::string_view(data, static_cast<size_t>(n));
  return true;
}

bool convert(PyObject* o, Key& out) {
  if (!PyUnicode_Check(o)) return cannot_convert(o, "PyString");
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return false;
  out.v = std::string_view(s, static_cast<size_t>(n));
  return true;
}

}  // namespace tallix::py
