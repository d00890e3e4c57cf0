// The Python front end of a method declaration (declare.h): the entry
// points the interpreter calls, each running the fixed call sequence
//   1. parse the arguments against the parameter names (args.h);
//   2. take shared or exclusive access to the receiver (borrow.h);
//   3. convert each argument in order (convert.h, batch_input.h, through
//      Holder<T>), then take the buffer views the batch inputs read in
//      place (views.h: no Python code runs while one is live);
//   4. run the body, and release the views;
//   5. convert the result and release every access, also on failure.
// C++ exceptions (the failures of errors.h among them) become Python
// exceptions at the boundary: every entry point is noexcept.
#pragma once

#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "args.h"
#include "batch_input.h"
#include "borrow.h"
#include "convert.h"
#include "declare.h"
#include "exceptions.h"
#include "key_input.h"
#include "results.h"
#include "views.h"

namespace tallix::py {

// ---- Instances ----------------------------------------------------------------

// Instance layout: object header, the state, the access counter.
template <class State>
struct Obj {
  PyObject ob_base;
  State state;
  Py_ssize_t borrow;  // 0 free, n > 0 shared, -1 exclusive
};

template <class C>
using ObjOf = Obj<typename C::State>;

template <class C>
ObjOf<C>* obj_of(PyObject* o) {
  return reinterpret_cast<ObjOf<C>*>(o);
}

// The type object of class C, once the module has created it.
template <class C>
inline PyTypeObject* g_type = nullptr;

template <class C>
bool is_instance(PyObject* o) {
  // The classes cannot be subclassed; before the module has created C's type
  // (g_type null) no object's type is null, so nothing matches.
  return Py_TYPE(o) == g_type<C>;
}

// A new instance of C holding `state`; NULL with MemoryError set when it
// cannot be allocated.
template <class C>
PyObject* make_instance(typename C::State&& state) {
  PyTypeObject* type = g_type<C>;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* o = alloc(type, 0);
  if (!o) return nullptr;
  auto* ob = obj_of<C>(o);
  new (&ob->state) typename C::State(std::move(state));
  ob->borrow = 0;
  return o;
}

template <class C>
PyObject* to_py(api::New<C>&& n) {
  return make_instance<C>(std::move(n.state));
}

// ---- Arguments ----------------------------------------------------------------

// What an argument of the body's parameter type T is converted into, and
// what the body is given: T itself for plain values; the batch inputs keep
// their converted values, imported data or exporter here, and take their
// buffer views in open(), once every argument is converted.
template <class T>
struct Holder {
  T v{};
  bool take(PyObject* o) { return convert(o, v); }
  template <class Vs>
  bool open(Vs&) {
    return true;
  }
  T& get() { return v; }
};

// Whether an argument of parameter type T reads buffers in place (through
// Views); a call with none of them takes no views at all.
template <class T>
inline constexpr bool reads_views = false;
template <>
inline constexpr bool reads_views<api::Floats> = true;
template <>
inline constexpr bool reads_views<api::Rows> = true;
template <>
inline constexpr bool reads_views<api::Keys> = true;

// The views of a call that takes none.
struct NoViews {
  void release() {}
};

template <>
struct Holder<api::Floats> {
  BatchInput in{BatchInput::kColumn};
  bool take(PyObject* o) { return in.take(o); }
  bool open(Views& views) { return in.open(views); }
  const api::Floats& get() const { return in.column(); }
};

template <>
struct Holder<api::Rows> {
  BatchInput in{BatchInput::kTable};
  bool take(PyObject* o) { return in.take(o); }
  bool open(Views& views) { return in.open(views); }
  const api::Rows& get() const { return in.table(); }
};

template <>
struct Holder<api::Keys> {
  KeyInput in;
  bool take(PyObject* o) { return in.take(o); }
  bool open(Views& views) { return in.open(views); }
  const api::Keys& get() const { return in.column(); }
};

// An instance of C, held with shared access until the call ends.
template <class C>
struct Holder<api::In<C>> {
  api::In<C> v;
  Borrow borrow;
  bool take(PyObject* o) {
    if (!is_instance<C>(o)) return cannot_convert(o, C::name.s);
    if (!borrow.shared(obj_of<C>(o)->borrow)) return false;
    v.p = &obj_of<C>(o)->state;
    return true;
  }
  template <class Vs>
  bool open(Vs&) {
    return true;
  }
  api::In<C>& get() { return v; }
};

// Converts `o` for parameter i of sig, prefixing a TypeError with its name.
template <class H>
bool take_arg(PyObject* o, const Signature* sig, size_t i, H& h) {
  if (h.take(o)) [[likely]]
    return true;
  prefix_argument_error(sig->names[i].c_str());
  return false;
}

// Takes the buffer views of the parameter `name`; when a buffer is no longer
// what it was (Python code of a later argument changed it), every view is
// released before the error is raised.
template <class H, class Vs>
bool open_arg(const char* name, H& h, Vs& views) {
  if (h.open(views)) return true;
  views.release();
  BatchInput::report_changed();
  prefix_argument_error(name);
  return false;
}

// ---- Results ------------------------------------------------------------------

// The Python result: a statistic's error and a missing readout raise
// ValueError (errors.h). A result object that cannot be built for want of
// memory raises the interpreter's MemoryError (the body's work stands: only
// readers and try_unmerge return values); any other failure to build one is
// an internal failure.
template <class R>
PyObject* to_result(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (api::is_stat<T>) {
    return to_result(api::unwrap(std::move(r)));
  } else if constexpr (api::is_optional<T>) {
    return to_result(api::defined(std::move(r)));
  } else {
    PyObject* o = to_py(std::forward<R>(r));
    if (!o && !PyErr_ExceptionMatches(PyExc_MemoryError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      throw InternalFailure{api::kResultNotCreated, std::source_location::current()};
    }
    return o;
  }
}

// Step 4 and 5: the body runs here, on converted values only (its long work
// runs without the interpreter lock, through long_work(): work.h); the
// buffer views are released before the result is converted.
template <auto Body, class Vs, class... A>
PyObject* run_body(Vs& views, A&&... a) {
  using R = decltype(Body(std::forward<A>(a)...));
  if constexpr (std::is_void_v<R>) {
    Body(std::forward<A>(a)...);
    views.release();
    Py_RETURN_NONE;
  } else {
    R r = Body(std::forward<A>(a)...);
    views.release();
    return to_result(std::move(r));
  }
}

// ---- The call -----------------------------------------------------------------

template <class C, class M>
inline constexpr bool is_constructor = false;
template <class C, class M>
  requires(!std::is_void_v<C>)
inline constexpr bool is_constructor<C, M> = std::is_same_v<M, api::InitFor<C>>;

// Steps 2 to 5 for method M of class C (C is void for a module function) on
// the parsed arguments objs[0 .. M::arity).
template <class C, class M>
PyObject* run(PyObject* self, const Signature* sig, PyObject* const* objs) {
  // Steps 3 to 5, after the receiver (if any) has been taken.
  auto convert_and_run = [&]<size_t... I>(std::index_sequence<I...>, auto&... recv) -> PyObject* {
    std::tuple<Holder<std::tuple_element_t<I, typename M::Params>>...> args;
    if (!(take_arg(objs[I], sig, I, std::get<I>(args)) && ...)) return nullptr;
    // Released before the arguments (Arrow data) are.
    std::conditional_t<(reads_views<std::tuple_element_t<I, typename M::Params>> || ...), Views, NoViews> views;
    if (!(open_arg(sig->names[I].c_str(), std::get<I>(args), views) && ...)) return nullptr;
    if constexpr (is_constructor<C, M>) {
      auto made = M::body(std::get<I>(args).get()...);
      views.release();
      return to_py(std::move(made));  // MemoryError if the instance cannot be had
    } else {
      return run_body<M::body>(views, recv..., std::get<I>(args).get()...);
    }
  };
  constexpr auto params = std::make_index_sequence<M::arity>{};
  if constexpr (M::access == api::Access::None) {
    return convert_and_run(params);
  } else {
    static_assert(std::is_same_v<typename M::Cls, C>, "the receiver is of another class");
    if (!is_instance<C>(self)) return cannot_convert(self, C::name.s), nullptr;
    auto* ob = obj_of<C>(self);
    Borrow access;
    if (!(M::access == api::Access::Exclusive ? access.exclusive(ob->borrow) : access.shared(ob->borrow)))
      return nullptr;
    typename M::Receiver recv{ob->state};
    return convert_and_run(params, recv);
  }
}

// The qualified name in argument errors: "Class.method()", or "function()".
template <class C, class M>
std::string qualname() {
  std::string q;
  if constexpr (!std::is_void_v<C>) q = std::string(C::name.view()) + ".";
  return q + std::string(M::name.view()) + "()";
}

// Built on the first call (interned names need the interpreter); inlined so
// that later calls cost one test of the guard.
template <class C, class M>
[[gnu::always_inline]] inline const Signature& signature() {
  static const Signature sig(qualname<C, M>(), M::params.view());
  return sig;
}

// Every entry point runs its steps through this one guard.
template <class F>
PyObject* guarded(F&& steps) noexcept {
  prepare_thread();
  try {
    return steps();
  } catch (...) {
    return translate_current_exception();
  }
}

// METH_FASTCALL | METH_KEYWORDS: methods with parameters, static methods and
// module functions (whose `self`, the module, is not used).
template <class C, class M>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    const Signature& sig = signature<C, M>();
    PyObject* buf[api::kMaxParams];
    PyObject* const* objs = parse_args<M::arity>(sig, args, nargs, kwnames, buf);
    if (!objs) return nullptr;
    return run<C, M>(self, &sig, objs);
  });
}

// METH_NOARGS: methods whose only parameter is the receiver.
template <class C, class M>
PyObject* noargs(PyObject* self, PyObject*) noexcept {
  static_assert(M::arity == 0);
  return guarded([&] { return run<C, M>(self, nullptr, nullptr); });
}

// tp_new: the constructor, called with an argument tuple and dict. (The
// classes cannot be subclassed: the type is always C's.)
template <class C>
PyObject* tp_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  using M = api::InitFor<C>;
  return guarded([&]() -> PyObject* {
    const Signature& sig = signature<C, M>();
    PyObject* objs[api::kMaxParams];
    if (!parse_tuple_dict(sig, args, kwargs, objs)) return nullptr;
    return run<C, M>(nullptr, &sig, objs);
  });
}

template <class Fn>
PyCFunction as_pycfunction(Fn f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

}  // namespace tallix::py
