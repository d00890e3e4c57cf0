// The module object: one initialisation per process, then the entries of
// the module table (module_table.h) in order, each name appended to __all__
// before its attribute is set; then InternalError, the internal-failure type,
// outside __all__.
#include "classes.h"
#include "cpu/kernel_level.h"
#include "long_work.h"
#include "module_table.h"
#include "reduce.h"

namespace tallix::py {

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tallix", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The package's version (pyproject.toml), given by the build.
#ifndef TALLIX_VERSION
#error "TALLIX_VERSION is defined by the build (CMakeLists.txt)"
#endif
constexpr const char* kVersion = TALLIX_VERSION;

bool g_initialised = false;
PyObject* g_module = nullptr;  // kept for the life of the process

// Whether the module made by the first initialisation never reached an
// import: the import machinery gives every module it imports its __spec__.
// (A subinterpreter's import runs the initialisation in the main interpreter
// and drops the module when the subinterpreter then refuses it.)
bool never_imported(PyObject* module) {
  Ref spec{PyObject_GetAttrString(module, "__spec__")};
  if (!spec) {
    PyErr_Clear();
    return false;
  }
  return spec.get() == Py_None;
}

// Appends `name` to __all__ (creating it on first use), then sets the attribute.
bool add_export(PyObject* module, PyObject* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      return false;
    }
  }
  Ref all_ref{all};
  if (PyList_Append(all, name) < 0) return false;
  return PyObject_SetAttr(module, name, value) == 0;
}

// Creates entry E of the table and adds it under its __name__.
template <class E>
bool add_entry(PyObject* module) {
  Ref obj;
  if constexpr (api::is_function<E>)
    obj = Ref{create_function<E>(module)};
  else
    obj = Ref{create_class<E>(module)};
  if (!obj) return false;
  Ref name{PyObject_GetAttrString(obj.get(), "__name__")};
  if (!name) return false;
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, api::kNameNotStr);
    return false;
  }
  return add_export(module, name.get(), obj.get());
}

template <class... E>
bool add_entries(PyObject* module, api::List<E...>) {
  return (add_entry<E>(module) && ...);
}

PyObject* init_module() {
  // The classes are the process's, created once, so the module lives in the
  // main interpreter only. A refusal elsewhere (which the interpreter may
  // also make itself, after this function) leaves the one initialisation of
  // the process to the main interpreter.
  if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
    PyErr_SetString(PyExc_ImportError, api::kNotMainInterpreter);
    return nullptr;
  }
  // The kernel level of every vector path is chosen here, once: a
  // TALLIX_KERNELS that cannot be followed refuses the import.
  if (const std::string& wrong = kernel_setting_error(); !wrong.empty()) {
    PyErr_SetString(PyExc_ImportError, wrong.c_str());
    return nullptr;
  }
  if (g_initialised) {
    // A module that no import took is handed to this one, which makes its
    // one initialisation count.
    if (never_imported(g_module)) {
      Py_INCREF(g_module);
      return g_module;
    }
    PyErr_SetString(PyExc_ImportError, api::kInitialisedTwice);
    return nullptr;
  }
  if (!create_internal_error_type() || !install_runner()) return nullptr;
  Ref module{PyModule_Create(&module_def)};
  if (!module) return nullptr;
  if (!add_entries(module.get(), api::ModuleTable{})) return nullptr;
  // After the names of __all__, outside it: the one-shot reductions (whose
  // names would shadow builtins under `from tallix import *`), the version,
  // and InternalError, the internal-failure type (reachable by name, so that
  // it pickles).
  if (!add_reductions(module.get())) return nullptr;
  if (PyModule_AddStringConstant(module.get(), "__version__", kVersion) < 0) return nullptr;
  if (PyModule_AddObjectRef(module.get(), "InternalError", internal_error_type()) < 0) return nullptr;
  g_initialised = true;
  g_module = module.get();
  Py_INCREF(g_module);
  return module.release();
}

}  // namespace
}  // namespace tallix::py

PyMODINIT_FUNC PyInit_tallix(void) {
  try {
    return tallix::py::init_module();
  } catch (...) {
    return tallix::py::translate_current_exception();
  }
}
