#include "convert.h"

#include <utility>

namespace tallix::py {

bool cannot_convert(PyObject* o, const char* what) {
  Ref name{PyType_GetName(Py_TYPE(o))};
  if (!name) return false;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name.get(), what);
  return false;
}

Ref fetch_error() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref{value};
}

bool raise_caused(PyObject* type, PyObject* message, Ref cause) {
  Ref err{PyObject_CallFunctionObjArgs(type, message, nullptr)};
  if (!err) return false;
  PyException_SetCause(err.get(), cause.release());  // steals
  PyErr_SetObject(type, err.get());
  return false;
}

void prefix_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  Ref cause = fetch_error();
  Ref text{PyObject_Str(cause.get())};
  if (!text) return;  // the new error (from str()) is already set
  Ref msg{PyUnicode_FromFormat("argument '%s': %U", name, text.get())};
  if (!msg) return;
  raise_caused(PyExc_TypeError, msg.get(), std::move(cause));
}

bool convert_double_slow(PyObject* o, double& out) {
  // A float subclass: its value is read without calling __float__.
  if (PyFloat_Check(o)) {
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
  out = F32::of(d);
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

bool convert(PyObject* o, BytesArg& out) {
  if (!PyBytes_Check(o)) return cannot_convert(o, api::kBytesType);
  char* data;
  Py_ssize_t n;
  if (PyBytes_AsStringAndSize(o, &data, &n) < 0) return false;
  out.v = std::string_view(data, static_cast<size_t>(n));
  return true;
}

bool convert(PyObject* o, Key& out) {
  if (!PyUnicode_Check(o)) return cannot_convert(o, api::kKeyType);
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return false;
  out.v = std::string_view(s, static_cast<size_t>(n));
  return true;
}

}  // namespace tallix::py
