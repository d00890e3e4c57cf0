#include "batch_input_masked.h"

#include "batch_input_refusals.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tallix::py {

namespace {

// pandas' base class of the masked arrays, once pandas has been imported by
// anyone (no masked array exists before); nullptr before then, or for a
// pandas too old for the attributes read here. Kept for the life of the
// process once found.
PyObject* masked_base() {
  static PyObject* type = nullptr;
  static bool refused = false;
  if (type || refused) return type;
  Ref name{PyUnicode_FromString("pandas")};
  Ref pd{name ? PyImport_GetModule(name.get()) : nullptr};
  if (!pd) {
    PyErr_Clear();
    return nullptr;  // asked again later: pandas may be imported by then
  }
  Ref version{PyObject_GetAttrString(pd.get(), "__version__")};
  const char* v = version && PyUnicode_Check(version.get()) ? PyUnicode_AsUTF8AndSize(version.get(), nullptr) : nullptr;
  if (!v || std::atoi(v) < 1) {
    PyErr_Clear();
    refused = true;
    return nullptr;
  }
  Ref mod_name{PyUnicode_FromString("pandas.core.arrays.masked")};
  Ref mod{mod_name ? PyImport_GetModule(mod_name.get()) : nullptr};
  PyObject* t = mod ? PyObject_GetAttrString(mod.get(), "BaseMaskedArray") : nullptr;
  if (!t || !PyType_Check(t)) {
    PyErr_Clear();
    Py_XDECREF(t);
    refused = true;
    return nullptr;
  }
  type = t;
  return type;
}

// A 1-D trusted buffer's length, or -1 (nothing set) when it is not one.
Py_ssize_t length_1d(PyObject* o, Py_ssize_t itemsize) {
  if (!PyObject_CheckBuffer(o) || (PyType_GetFlags(Py_TYPE(o)) & Py_TPFLAGS_HEAPTYPE)) return -1;
  Py_buffer v;
  if (PyObject_GetBuffer(o, &v, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return -1;
  }
  const Py_ssize_t n = v.ndim == 1 && (itemsize == 0 || v.itemsize == itemsize) ? v.shape[0] : -1;
  PyBuffer_Release(&v);
  return n;
}

}  // namespace

int masked_parts(PyObject* o, MaskedParts& out) {
  PyObject* base = masked_base();
  if (!base) return 0;
  Ref arr;
  int is = PyObject_IsInstance(o, base);
  if (is < 0) return -1;
  if (is) {
    arr = Ref{(Py_INCREF(o), o)};
  } else {
    // A Series or an Index: its `array`. Other objects are not asked (an
    // attribute of theirs could run code with a meaning of its own).
    Ref module{PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__")};
    if (!module) return PyErr_Clear(), 0;
    const char* m = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8AndSize(module.get(), nullptr) : nullptr;
    if (!m) return PyErr_Clear(), 0;
    if (!std::string_view(m).starts_with("pandas")) return 0;
    arr = Ref{PyObject_GetAttrString(o, "array")};
    if (!arr) return PyErr_Clear(), 0;
    is = PyObject_IsInstance(arr.get(), base);
    if (is <= 0) return is;
  }
  Ref data{PyObject_GetAttrString(arr.get(), "_data")};
  Ref mask{data ? PyObject_GetAttrString(arr.get(), "_mask") : nullptr};
  if (!mask) return PyErr_Clear(), 0;
  const Py_ssize_t n = length_1d(data.get(), 0);
  if (n < 0 || length_1d(mask.get(), 1) != n) return 0;
  out.data = std::move(data);
  out.mask = std::move(mask);
  return 1;
}

std::optional<size_t> first_set(const char* p, ptrdiff_t stride, size_t n) {
  if (stride == 1) {
    // Eight bytes at a time: a mask without NAs costs one pass of loads.
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w != 0) break;
    }
    for (; i < n; ++i)
      if (p[i]) return i;
    return std::nullopt;
  }
  for (size_t i = 0; i < n; ++i)
    if (p[static_cast<ptrdiff_t>(i) * stride]) return i;
  return std::nullopt;
}

std::optional<size_t> first_set(PyObject* mask, bool& failed) {
  Py_buffer v;
  failed = PyObject_GetBuffer(mask, &v, PyBUF_RECORDS_RO) != 0;
  if (failed) return std::nullopt;
  auto at = first_set(static_cast<const char*>(v.buf), v.strides[0], static_cast<size_t>(v.shape[0]));
  PyBuffer_Release(&v);
  return at;
}

MaskedReader::Took MaskedReader::take(PyObject* o, const Want& want) {
  MaskedParts parts;
  const int r = masked_parts(o, parts);
  if (r == 0) return kNotMasked;
  if (r < 0) return kFailed;
  bool failed = false;
  if (auto at = first_set(parts.mask.get(), failed)) return refuse_null(want.label, *at), kFailed;
  if (failed) return kFailed;
  switch (data_.take(parts.data.get(), want)) {
    case BufferReader::kTaken:
      return kTaken;
    case BufferReader::kFailed:
      return kFailed;
    default:
      return refuse_type(o, want.dims), kFailed;
  }
}

}  // namespace tallix::py
