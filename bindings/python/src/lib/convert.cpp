#include "convert.h"

#include <bit>
#include <cmath>
#include <cstring>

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

bool convert_double_slow(PyObject* o, double& out) {
  // A float (or float subclass: its value is read without calling
  // __float__) and an exact int convert without running Python code.
  if (PyFloat_Check(o)) {
    out = PyFloat_AsDouble(o);
    return true;
  }
  if (!PyLong_CheckExact(o)) before_python_code();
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
  if (!PyLong_CheckExact(o)) before_python_code();
  Ref idx{PyNumber_Index(o)};
  if (!idx) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out.v = v;
  return true;
}

// ---- FloatArray ------------------------------------------------------------

namespace {

FloatArray* g_live_views = nullptr;  // guarded by the interpreter lock

}  // namespace

void before_python_code() {
  while (g_live_views) g_live_views->detach();
}

void FloatArray::detach() {
  if (!has_view_) return;
  values_.assign(data_, data_ + size_);
  release_view();
  set_owned();
}

void FloatArray::release_view() {
  if (!has_view_) return;
  if (prev_live_)
    prev_live_->next_live_ = next_live_;
  else
    g_live_views = next_live_;
  if (next_live_) next_live_->prev_live_ = prev_live_;
  prev_live_ = next_live_ = nullptr;
  has_view_ = false;
  PyBuffer_Release(&view_);
}

void FloatArray::reset() {
  release_view();
  values_.clear();
  set_owned();
}

namespace {

// Items of a list. Exact floats and ints convert without running Python
// code, so the list cannot change under them; after any other item (whose
// __float__ may shrink or grow the list, exactly as list iteration allows)
// the size is read again.
bool gather_list(PyObject* list, std::vector<double>& out) {
  Py_ssize_t n = PyList_Size(list);
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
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
    n = PyList_Size(list);
  }
  return true;
}

bool gather_tuple(PyObject* tuple, std::vector<double>& out) {
  const Py_ssize_t n = PyTuple_Size(tuple);
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GetItem(tuple, i);  // borrowed; the tuple holds it
    if (PyFloat_CheckExact(item)) {
      out.push_back(PyFloat_AsDouble(item));
      continue;
    }
    double d;
    if (!convert(item, d)) return false;
    out.push_back(d);
  }
  return true;
}

bool gather_iter(PyObject* seq, std::vector<double>& out) {
  before_python_code();  // __iter__ and __next__ may be Python code
  Ref it{PyObject_GetIter(seq)};
  if (!it) return false;
  while (Ref item{PyIter_Next(it.get())}) {
    double d;
    if (!convert(item.get(), d)) return false;
    out.push_back(d);
  }
  return !PyErr_Occurred();
}

// The array.array type, once the array module has been imported by anyone
// (no array.array instance can exist before that).
PyObject* array_type() {
  static PyObject* type = nullptr;  // kept for the life of the process
  if (type) return type;
  Ref name{PyUnicode_FromString("array")};
  Ref mod{name ? PyImport_GetModule(name.get()) : nullptr};
  if (!mod) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* t = PyObject_GetAttrString(mod.get(), "array");
  if (!t || !PyType_Check(t)) {
    PyErr_Clear();
    Py_XDECREF(t);
    return nullptr;
  }
  type = t;
  return type;
}


}  // namespace

// Exporters whose buffer export runs no Python code and whose iteration
// yields exactly the buffer's items: memoryview, array.array, and the
// interpreter's and extensions' static types (numpy.ndarray). Python
// subclasses (heap types) may override iteration or __buffer__ and take the
// generic path.
bool trusted_exporter(PyObject* o) {
  if (PyMemoryView_Check(o)) return true;
  PyTypeObject* t = Py_TYPE(o);
  if (!(PyType_GetFlags(t) & Py_TPFLAGS_HEAPTYPE)) return true;
  return reinterpret_cast<PyObject*>(t) == array_type();
}

FloatFormat float_format(const char* f, Py_ssize_t itemsize) {
  FloatFormat r;
  if (!f) return r;
  char order = '@';
  if (*f == '@' || *f == '=' || *f == '<' || *f == '>' || *f == '!') order = *f++;
  if ((f[0] != 'd' && f[0] != 'f') || f[1] != '\0') return r;
  if (itemsize != (f[0] == 'd' ? 8 : 4)) return r;
  constexpr bool native_little = std::endian::native == std::endian::little;
  const bool little = order == '<' || ((order == '@' || order == '=') && native_little);
  r.kind = f[0];
  r.swapped = little != native_little;
  return r;
}

namespace {

template <class U>
U byte_swapped(U u) {
  U r = 0;
  for (size_t i = 0; i < sizeof u; ++i, u >>= 8) r = static_cast<U>((r << 8) | (u & 0xFF));
  return r;
}

template <class U>
U load(const char* p, bool swapped) {
  U u;
  std::memcpy(&u, p, sizeof u);
  return swapped ? byte_swapped(u) : u;
}

}  // namespace

double float_item(const char* p, FloatFormat fmt) {
  if (fmt.kind == 'd') return std::bit_cast<double>(load<uint64_t>(p, fmt.swapped));
  return static_cast<double>(std::bit_cast<float>(load<uint32_t>(p, fmt.swapped)));
}


namespace {

// The buffer path: whether the values were taken from a one-dimensional
// float buffer (false, with nothing set, for any other object). A
// contiguous native float64 buffer is kept in `view` (keep_view) and read in
// place; any other is copied into `v` and released.
bool take_float_buffer(PyObject* o, std::vector<double>& v, Py_buffer& view, bool& keep_view) {
  keep_view = false;
  if (!PyObject_CheckBuffer(o) || !trusted_exporter(o)) return false;
  if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();  // the generic path reports whatever is wrong
    return false;
  }
  const FloatFormat fmt = float_format(view.format, view.itemsize);
  if (view.ndim != 1 || view.suboffsets || !fmt.kind) {
    PyBuffer_Release(&view);
    return false;
  }
  const Py_ssize_t n = view.shape[0];
  const Py_ssize_t stride = view.strides[0];
  const char* base = static_cast<const char*>(view.buf);
  if (fmt.kind == 'd' && !fmt.swapped && stride == 8 && n > 0 &&
      reinterpret_cast<uintptr_t>(base) % alignof(double) == 0) {
    keep_view = true;
    return true;
  }
  try {
    v.resize(static_cast<size_t>(n));
  } catch (...) {
    PyBuffer_Release(&view);
    throw;
  }
  for (Py_ssize_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = float_item(base + i * stride, fmt);
  PyBuffer_Release(&view);
  return true;
}

}  // namespace

bool convert(PyObject* o, FloatArray& out) {
  out.reset();
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, api::kStrIsNotASequence);
    return false;
  }
  std::vector<double>& v = out.values_;
  bool ok;
  if (PyList_Check(o)) {
    ok = gather_list(o, v);
  } else if (PyTuple_Check(o)) {
    ok = gather_tuple(o, v);
  } else if (!PySequence_Check(o)) {
    return cannot_convert(o, api::kSequenceType);
  } else {
    bool keep_view = false;
    const bool from_buffer = take_float_buffer(o, v, out.view_, keep_view);
    if (keep_view) {
      out.has_view_ = true;
      out.data_ = static_cast<const double*>(out.view_.buf);
      out.size_ = static_cast<size_t>(out.view_.shape[0]);
      out.next_live_ = g_live_views;
      if (g_live_views) g_live_views->prev_live_ = &out;
      g_live_views = &out;
      return true;
    }
    ok = from_buffer || gather_iter(o, v);
  }
  out.set_owned();
  return ok;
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
