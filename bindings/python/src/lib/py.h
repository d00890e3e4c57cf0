// Common include for the module layer: Python.h under the stable ABI, a
// small owning reference type, and the types of other modules.
#pragma once

#ifndef Py_LIMITED_API
#error "the module is built against the stable ABI (Py_LIMITED_API)"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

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

}  // namespace tallix::py
