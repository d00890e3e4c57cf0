// Common include for the module layer: Python.h under the stable ABI, a
// small owning reference type, and the types of other modules.
#pragma once

#ifndef Py_LIMITED_API
#error "the module is built against the stable ABI (Py_LIMITED_API)"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>

namespace tallix::py {

// Owns one strong reference (or none).
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* o) : o_(o) {}  // steals
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& r) noexcept : o_(std::exchange(r.o_, nullptr)) {}
  Ref& operator=(Ref&& r) noexcept {
    if (this != &r) {
      Py_XDECREF(o_);
      o_ = std::exchange(r.o_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }
  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// The type `module.attr`, once the module has been imported by anyone (no
// instance of the type can exist before that); nullptr before then. A new
// reference, meant to be kept for the life of the process.
inline PyObject* type_of_imported(const char* module, const char* attr) {
  Ref name{PyUnicode_FromString(module)};
  Ref mod{name ? PyImport_GetModule(name.get()) : nullptr};
  if (!mod) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* t = PyObject_GetAttrString(mod.get(), attr);
  if (!t || !PyType_Check(t)) {
    PyErr_Clear();
    Py_XDECREF(t);
    return nullptr;
  }
  return t;
}

// str(o.dtype): 1 when o has a dtype, 0 when not (nothing set), -1 error.
inline int dtype_text(PyObject* o, std::string& out) {
  Ref dt{PyObject_GetAttrString(o, "dtype")};
  if (!dt) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  Ref text{PyObject_Str(dt.get())};
  if (!text) return -1;
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (!s) return -1;
  out.assign(s, static_cast<size_t>(n));
  return 1;
}

}  // namespace tallix::py
