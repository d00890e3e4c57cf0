// The module object: one initialisation per process, then the classes and
// the function `dot` in the order of the registration table, each name
// appended to __all__ before its attribute is set.
#include <algorithm>
#include <deque>

#include "classdef.h"

namespace tallix::py {

namespace {
std::vector<Registration>& table() {
  static std::vector<Registration> t;  // filled by static initialisers
  return t;
}
std::deque<std::string>& kept_strings() {
  static std::deque<std::string> s;  // stable addresses
  return s;
}
}  // namespace

int register_entry(Registration r) {
  table().push_back(r);
  return r.order;
}

const std::vector<Registration>& registrations() {
  auto& t = table();
  std::stable_sort(t.begin(), t.end(), [](const Registration& a, const Registration& b) { return a.order < b.order; });
  return t;
}

const char* keep_string(std::string s) { return kept_strings().emplace_back(std::move(s)).c_str(); }

PyObject* create_class(PyObject* module, const void* data) {
  const auto* d = static_cast<const ClassData*>(data);
  PyType_Spec spec{d->type_name.c_str(), d->basicsize, 0, Py_TPFLAGS_DEFAULT,
                   const_cast<PyType_Slot*>(d->slots.data())};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) return nullptr;
  Ref owned{type};
  if (d->restore) {
    Ref modname{PyModule_GetNameObject(module)};
    if (!modname) return nullptr;
    Ref fn{PyCFunction_NewEx(d->restore, module, modname.get())};
    if (!fn || PyObject_SetAttrString(type, "_restore", fn.get()) < 0) return nullptr;
    *d->restore_out = fn.release();  // kept for the life of the process
  }
  Py_INCREF(type);  // the class object lives for the rest of the process
  *d->type_out = reinterpret_cast<PyTypeObject*>(type);
  return owned.release();
}

void raise_pickling_error(const std::string& message) {
  Ref pickle{PyImport_ImportModule("pickle")};
  if (!pickle) throw ErrorAlreadySet{};
  Ref error{PyObject_GetAttrString(pickle.get(), "PicklingError")};
  if (!error) throw ErrorAlreadySet{};
  PyErr_SetString(error.get(), message.c_str());
  throw ErrorAlreadySet{};
}

std::string float_repr(double x) {
  char* s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (!s) throw ErrorAlreadySet{};
  std::string out(s);
  PyMem_Free(s);
  return out;
}

PyObject* create_function(PyObject* module, const void* data) {
  auto* def = const_cast<PyMethodDef*>(static_cast<const PyMethodDef*>(data));
  Ref modname{PyModule_GetNameObject(module)};
  if (!modname) return nullptr;
  return PyCFunction_NewEx(def, module, modname.get());
}

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tallix", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bool g_initialised = false;
PyObject* g_module = nullptr;  // kept for the life of the process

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

PyObject* init_module() {
  if (g_initialised) {
    PyErr_SetString(PyExc_ImportError, kInitialisedTwice);
    return nullptr;
  }
  if (!create_internal_error_type()) return nullptr;
  Ref module{PyModule_Create(&module_def)};
  if (!module) return nullptr;
  for (const Registration& r : registrations()) {
    Ref obj{r.create(module.get(), r.data)};
    if (!obj) return nullptr;
    Ref name{PyObject_GetAttrString(obj.get(), "__name__")};
    if (!name) return nullptr;
    if (!PyUnicode_Check(name.get())) {
      PyErr_SetString(PyExc_TypeError, "__name__ must be a str");
      return nullptr;
    }
    if (!add_export(module.get(), name.get(), obj.get())) return nullptr;
  }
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
