#include "classes.h"

namespace tallix::py {

PyObject* make_class(PyObject* module, PyType_Spec& spec, PyTypeObject** type_out, PyMethodDef* restore,
                     PyObject** restore_out) {
  Ref type{PyType_FromSpec(&spec)};
  if (!type) return nullptr;
  Ref fn{make_function(module, restore)};
  if (!fn || PyObject_SetAttrString(type.get(), "_restore", fn.get()) < 0) return nullptr;
  *restore_out = fn.release();  // kept for the life of the process
  Py_INCREF(type.get());        // the class object lives for the rest of the process
  *type_out = reinterpret_cast<PyTypeObject*>(type.get());
  return type.release();
}

PyObject* make_function(PyObject* module, PyMethodDef* def) {
  Ref modname{PyModule_GetNameObject(module)};
  if (!modname) return nullptr;
  return PyCFunction_NewEx(def, module, modname.get());
}

}  // namespace tallix::py
