// Class and function objects from their declarations (declare.h).
//
// A class becomes a heap type named "tallix.C" (so its __module__ is
// "tallix" and pickle, cloudpickle, Dask and joblib refer to it by name):
// its constructor (tp_new), its declared methods in order, then __reduce__
// and, for classes with a state hash, __dask_tokenize__; repr and
// deallocation slots; and the pickling reconstructor C._restore. Every
// method's docstring is its text signature ("name($self, params)\n--\n\n"),
// then its declared text.
#pragma once

#include <type_traits>

#include "dispatch.h"
#include "protocols.h"

namespace tallix::py {

// "name($self, x)\n--\n\nDoc" for a method, "name(x)\n--\n\nDoc" for a static
// method or a function.
template <class M>
constexpr auto method_doc() {
  if constexpr (M::access == api::Access::None)
    return api::kCat<M::name, "(", M::params, ")\n--\n\n", M::doc>;
  else if constexpr (M::arity == 0)
    return api::kCat<M::name, "($self)\n--\n\n", M::doc>;
  else
    return api::kCat<M::name, "($self, ", M::params, ")\n--\n\n", M::doc>;
}
template <class M>
inline constexpr auto kMethodDoc = method_doc<M>();

template <class C, class M>
PyMethodDef method_def() {
  if constexpr (M::access != api::Access::None && M::arity == 0)
    return {M::name.s, as_pycfunction(&noargs<C, M>), METH_NOARGS, kMethodDoc<M>.s};
  else
    return {M::name.s, as_pycfunction(&fastcall<C, M>),
            METH_FASTCALL | METH_KEYWORDS | (M::access == api::Access::None ? METH_STATIC : 0), kMethodDoc<M>.s};
}

template <class C>
using Extras = std::conditional_t<has_state_hash<C>, api::List<Reduce<C>, DaskToken<C>>, api::List<Reduce<C>>>;

template <class C, class... M, class... X>
PyMethodDef* method_table(api::List<M...>, api::List<X...>) {
  static PyMethodDef defs[] = {method_def<C, M>()..., method_def<C, X>()..., {nullptr, nullptr, 0, nullptr}};
  return defs;
}

template <class C>
void dealloc(PyObject* self) noexcept {
  using S = typename C::State;
  obj_of<C>(self)->state.~S();
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// Creates the type from `spec`, stores it in *type_out (kept for the life of
// the process) and attaches the reconstructor `restore` as `_restore`,
// stored in *restore_out. A new reference to the type, or NULL.
PyObject* make_class(PyObject* module, PyType_Spec& spec, PyTypeObject** type_out, PyMethodDef* restore,
                     PyObject** restore_out);

template <class C>
inline constexpr auto kTypeName = api::kCat<"tallix.", C::name>;
template <class C>
inline constexpr auto kClassDoc = api::kCat<C::name, "(", api::InitFor<C>::params, ")\n--\n\n">;

template <class C>
PyObject* create_class(PyObject* module) {
  static PyMethodDef restore{api::kCat<C::name, "._restore">.s, as_pycfunction(&fastcall<C, Restore<C>>),
                             METH_FASTCALL | METH_KEYWORDS, kMethodDoc<Restore<C>>.s};
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&tp_new<C>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<C>)},
      {Py_tp_doc, const_cast<char*>(kClassDoc<C>.s)},
      {Py_tp_methods, method_table<C>(api::MethodsOf<C>{}, Extras<C>{})},
      {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<C>)},
      {0, nullptr},
  };
  static PyType_Spec spec{kTypeName<C>.s, static_cast<int>(sizeof(ObjOf<C>)), 0, Py_TPFLAGS_DEFAULT, slots};
  return make_class(module, spec, &g_type<C>, &restore, &g_restore<C>);
}

// A function bound to the module (its __module__ the module's name).
PyObject* make_function(PyObject* module, PyMethodDef* def);

template <class F>
PyObject* create_function(PyObject* module) {
  static PyMethodDef def{F::name.s, as_pycfunction(&fastcall<void, F>), METH_FASTCALL | METH_KEYWORDS,
                         kMethodDoc<F>.s};
  return make_function(module, &def);
}

}  // namespace tallix::py
