// Result conversions: one overload of to_py() per kind of core result.
// Each returns a new reference, or NULL with an exception set. (Statistics,
// optional readouts and new instances are unwrapped by dispatch.h.)
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "declare.h"
#include "py.h"

namespace tallix::py {

inline PyObject* to_py(double d) { return PyFloat_FromDouble(d); }
inline PyObject* to_py(float f) { return PyFloat_FromDouble(static_cast<double>(f)); }
inline PyObject* to_py(bool b) { return PyBool_FromLong(b); }
inline PyObject* to_py(uint64_t u) { return PyLong_FromUnsignedLongLong(u); }
inline PyObject* to_py(const std::string& b) {
  return PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size()));
}
inline PyObject* to_py(const api::Text& t) {
  return PyUnicode_DecodeUTF8(t.s.data(), static_cast<Py_ssize_t>(t.s.size()), "strict");
}

template <class T>
PyObject* to_py(const std::vector<T>& v) {
  Ref list{PyList_New(static_cast<Py_ssize_t>(v.size()))};
  if (!list) return nullptr;
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* item = to_py(v[i]);
    if (!item) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list.release();
}

template <class A, class B>
PyObject* to_py(const std::pair<A, B>& p) {
  Ref first{to_py(p.first)};
  Ref second{first ? to_py(p.second) : nullptr};
  if (!second) return nullptr;
  return PyTuple_Pack(2, first.get(), second.get());
}

// An already-built Python object (new reference).
struct Owned {
  PyObject* o;
};
inline PyObject* to_py(Owned o) { return o.o; }

}  // namespace tallix::py
