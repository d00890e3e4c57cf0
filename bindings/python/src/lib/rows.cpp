// The table converter of convert.h: a two-dimensional float buffer read in
// place, or a sequence of rows converted one by one.
#include <bit>
#include <cstdint>
#include <cstring>

#include "convert.h"

namespace tallix::py {

namespace {

// The buffer path: 1 if the rows were read from a float buffer, 0 if the
// object is not a float buffer (nothing set), -1 with an error set.
int take_table(PyObject* o, Rows& out) {
  if (!PyObject_CheckBuffer(o) || !trusted_exporter(o)) return 0;
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();  // the sequence path reports whatever is wrong
    return 0;
  }
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  const FloatFormat fmt = float_format(view.format, view.itemsize);
  if (!fmt.kind || view.suboffsets) return 0;
  if (view.ndim != 2) {
    cannot_convert(o, api::kRowsType);
    return -1;
  }
  const size_t n = static_cast<size_t>(view.shape[0]);
  const size_t d = static_cast<size_t>(view.shape[1]);
  out.values.resize(n * d);  // n * d items are in the buffer: no overflow
  const char* base = static_cast<const char*>(view.buf);
  double* dst = out.values.data();
  for (size_t i = 0; d != 0 && i < n; ++i) {  // rows of width 0 hold nothing to copy
    const char* row = base + static_cast<Py_ssize_t>(i) * view.strides[0];
    if (fmt.kind == 'd' && !fmt.swapped && view.strides[1] == 8) {
      std::memcpy(dst, row, d * sizeof(double));
      dst += d;
      continue;
    }
    for (size_t j = 0; j < d; ++j) *dst++ = float_item(row + static_cast<Py_ssize_t>(j) * view.strides[1], fmt);
  }
  out.n = n;
  out.width = d;
  return 1;
}

// Appends one row; false with an error set when it does not convert.
bool take_row(PyObject* row, Rows& out, bool& stop) {
  FloatArray xs;
  if (!convert(row, xs)) return false;
  if (out.n == 0) {
    out.width = xs.size();
  } else if (xs.size() != out.width) {
    out.ragged = Rows::Ragged{out.n, xs.size()};
    stop = true;
    return true;
  }
  out.values.insert(out.values.end(), xs.data(), xs.data() + xs.size());
  ++out.n;
  return true;
}

// Rows of a list, read again after every row: converting a row may run
// Python code that changes the list, exactly as iterating it would see.
bool take_list(PyObject* list, Rows& out) {
  bool stop = false;
  for (Py_ssize_t i = 0; !stop && i < PyList_Size(list); ++i) {
    PyObject* row = PyList_GetItem(list, i);  // borrowed
    if (!row) return false;
    Ref hold{(Py_INCREF(row), row)};
    if (!take_row(row, out, stop)) return false;
  }
  return true;
}

bool take_tuple(PyObject* tuple, Rows& out) {
  bool stop = false;
  const Py_ssize_t n = PyTuple_Size(tuple);
  for (Py_ssize_t i = 0; !stop && i < n; ++i)
    if (!take_row(PyTuple_GetItem(tuple, i), out, stop)) return false;
  return true;
}

bool take_iter(PyObject* seq, Rows& out) {
  before_python_code();
  Ref it{PyObject_GetIter(seq)};
  if (!it) return false;
  bool stop = false;
  while (!stop) {
    Ref row{PyIter_Next(it.get())};
    if (!row) break;
    if (!take_row(row.get(), out, stop)) return false;
  }
  return !PyErr_Occurred();
}

}  // namespace

bool convert(PyObject* o, Rows& out) {
  out = Rows{};
  if (PyUnicode_Check(o)) return cannot_convert(o, api::kRowsType);
  if (PyList_Check(o)) return take_list(o, out);
  if (PyTuple_Check(o)) return take_tuple(o, out);
  if (!PySequence_Check(o)) return cannot_convert(o, api::kRowsType);
  const int r = take_table(o, out);
  if (r != 0) return r > 0;
  return take_iter(o, out);
}

}  // namespace tallix::py
