// Declarative binding of core states as Python classes.
//
// A class is a tag type naming its state and Python name:
//
//   using SumF64 = PyClass<tallix::ExactAcc, "SumF64">;
//
// and each method is one declaration: its name, its parameter list (which is
// also its text signature) and a body whose parameter types choose the access
// and the converters:
//
//   method<SumF64, "add", "x", +[](Mut<SumF64> s, double x) { s->add(x); }>()
//
//   receiver    Mut<C> (exclusive access), Ro<C> (shared access), or none for
//               static methods, constructors and module functions;
//   arguments   double (float), F32 (binary32), U64 (unsigned integer),
//               Floats (sequence of floats), BytesArg (bytes), Key (str key),
//               In<C> (instance of C, taken with shared access);
//   result      anything to_py() accepts, New<C> for a new instance, Stat<T>
//               for a statistic, or void for None.
//
// The generated wrapper runs the fixed call sequence: parse, take access to
// the receiver, convert the arguments in order, run the body, convert the
// result; every access is released on every path, and C++ exceptions become
// Python exceptions at the boundary (errors.h).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "args.h"
#include "borrow.h"
#include "convert.h"
#include "errors.h"
#include "results.h"

namespace tallix::py {

// A string usable as a template argument.
template <size_t N>
struct Str {
  char s[N]{};
  constexpr Str(const char (&a)[N]) {
    for (size_t i = 0; i < N; ++i) s[i] = a[i];
  }
  constexpr std::string_view view() const { return {s, N - 1}; }
  constexpr size_t params() const {  // number of comma-separated names
    size_t n = 0;
    bool any = false;
    for (size_t i = 0; i + 1 < N; ++i) {
      if (s[i] == ',') ++n;
      if (s[i] != ' ' && s[i] != ',') any = true;
    }
    return any ? n + 1 : 0;
  }
};

// The tag of a Python class: its core state, its name, and its type object
// once the module has created it.
template <class S, Str Name>
struct PyClass {
  using State = S;
  static constexpr const char* name = Name.s;
  static inline PyTypeObject* type = nullptr;
};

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

template <class C>
bool is_instance(PyObject* o) {
  return C::type && Py_TYPE(o) == C::type;  // the classes cannot be subclassed
}

// Receivers.
template <class C>
struct Mut {
  typename C::State& s;
  PyObject* self;
  typename C::State* operator->() const { return &s; }
  typename C::State& operator*() const { return s; }
};
template <class C>
struct Ro {
  const typename C::State& s;
  PyObject* self;
  const typename C::State* operator->() const { return &s; }
  const typename C::State& operator*() const { return s; }
};

// An argument that must be an instance of C, held with shared access.
template <class C>
struct In {
  const typename C::State* p = nullptr;
  PyObject* obj = nullptr;
  Access access;
  const typename C::State* operator->() const { return p; }
  const typename C::State& operator*() const { return *p; }
};

template <class C>
bool convert(PyObject* o, In<C>& out) {
  if (!is_instance<C>(o)) return cannot_convert(o, C::name);
  if (!out.access.shared(obj_of<C>(o)->borrow)) return false;
  out.p = &obj_of<C>(o)->state;
  out.obj = o;
  return true;
}

// A new instance of C holding `state`.
template <class C>
struct New {
  typename C::State state;
};

template <class C>
PyObject* make_instance(PyTypeObject* type, typename C::State&& state) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* o = alloc(type, 0);
  if (!o) return nullptr;
  auto* ob = obj_of<C>(o);
  new (&ob->state) typename C::State(std::move(state));
  ob->borrow = 0;
  return o;
}

template <class C>
PyObject* to_py(New<C>&& n) {
  return make_instance<C>(C::type, std::move(n.state));
}

template <class C>
void dealloc(PyObject* self) {
  using S = typename C::State;
  obj_of<C>(self)->state.~S();
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

namespace detail {

template <class F>
struct fn_traits;
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
  using ret = R;
  using args = std::tuple<A...>;
  static constexpr size_t arity = sizeof...(A);
};

template <class T>
struct receiver {
  static constexpr int kind = 0;  // none
};
template <class C>
struct receiver<Mut<C>> {
  static constexpr int kind = 2;  // exclusive
  using cls = C;
};
template <class C>
struct receiver<Ro<C>> {
  static constexpr int kind = 1;  // shared
  using cls = C;
};

template <class T>
struct is_stat : std::false_type {};
template <class T>
struct is_stat<Stat<T>> : std::true_type {};

template <class T>
constexpr int receiver_kind_of() {
  if constexpr (std::tuple_size_v<T> == 0)
    return 0;
  else
    return receiver<std::decay_t<std::tuple_element_t<0, T>>>::kind;
}

// Converts the result; a failure to build the result object is an internal
// failure (the state has already changed and the caller must not retry).
template <class R>
PyObject* result(R&& r) {
  PyObject* o;
  if constexpr (is_stat<std::decay_t<R>>::value)
    o = to_py(unwrap(std::move(r)));
  else
    o = to_py(std::forward<R>(r));
  if (!o && !PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyErr_Clear();
    throw InternalFailure{"failed to create the result object", std::source_location::current()};
  }
  return o;
}

// Converts objs[I] into the body's argument types, in order, then runs it.
template <auto Body, size_t Skip, class Args, class Recv, size_t... I>
PyObject* convert_and_run(const Signature& sig, PyObject* const* objs, Recv* recv, std::index_sequence<I...>) {
  using R = typename fn_traits<decltype(Body)>::ret;
  std::tuple<std::decay_t<std::tuple_element_t<I + Skip, Args>>...> vals;
  if (!(convert_arg(objs[I], sig.names[I].c_str(), std::get<I>(vals)) && ...)) return nullptr;
  if constexpr (Skip == 1) {
    if constexpr (std::is_void_v<R>) {
      Body(*recv, std::get<I>(vals)...);
      Py_RETURN_NONE;
    } else {
      return result(Body(*recv, std::get<I>(vals)...));
    }
  } else {
    if constexpr (std::is_void_v<R>) {
      Body(std::get<I>(vals)...);
      Py_RETURN_NONE;
    } else {
      return result(Body(std::get<I>(vals)...));
    }
  }
}

// Takes access to the receiver (if any) and runs the body on parsed objects.
template <auto Body>
PyObject* dispatch(const Signature& sig, PyObject* self, PyObject* const* objs) {
  using T = fn_traits<decltype(Body)>;
  using Args = typename T::args;
  constexpr int kind = receiver_kind_of<Args>();
  if constexpr (kind == 0) {
    return convert_and_run<Body, 0, Args, void>(sig, objs, nullptr, std::make_index_sequence<T::arity>{});
  } else {
    using C = typename receiver<std::decay_t<std::tuple_element_t<0, Args>>>::cls;
    if (!is_instance<C>(self)) return cannot_convert(self, C::name), nullptr;
    auto* ob = obj_of<C>(self);
    Access access;
    if (!(kind == 2 ? access.exclusive(ob->borrow) : access.shared(ob->borrow))) return nullptr;
    using RecvT = std::decay_t<std::tuple_element_t<0, Args>>;
    RecvT recv{ob->state, self};
    return convert_and_run<Body, 1, Args, RecvT>(sig, objs, &recv, std::make_index_sequence<T::arity - 1>{});
  }
}

inline constexpr size_t kMaxParams = 8;

template <class Qual, Str Params, auto Body>
constexpr void check_arity() {
  using T = fn_traits<decltype(Body)>;
  constexpr size_t recv = receiver_kind_of<typename T::args>() != 0 ? 1 : 0;
  static_assert(T::arity - recv == Params.params(), "parameter names do not match the body");
  static_assert(Params.params() <= kMaxParams);
}

}  // namespace detail

// The qualified name used in argument errors: "Class.method()".
template <class C, Str Name>
std::string qualname() {
  return std::string(C::name) + "." + std::string(Name.view()) + "()";
}

template <class C, Str Name, Str Params, auto Body>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  try {
    static const Signature sig(qualname<C, Name>(), Params.view());
    PyObject* buf[detail::kMaxParams + 1];
    PyObject* const* objs = parse_args(sig, args, nargs, kwnames, buf);
    if (!objs) return nullptr;
    return detail::dispatch<Body>(sig, self, objs);
  } catch (...) {
    return translate_current_exception();
  }
}

template <class C, Str Name, auto Body>
PyObject* noargs(PyObject* self, PyObject*) noexcept {
  try {
    static const Signature sig(qualname<C, Name>(), "");
    return detail::dispatch<Body>(sig, self, nullptr);
  } catch (...) {
    return translate_current_exception();
  }
}

template <class Fn>
PyCFunction as_pycfunction(Fn f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

// Docstrings live as long as the process; PyMethodDef keeps a pointer.
const char* keep_string(std::string s);

// A method of class C. Static when the body takes no receiver.
template <class C, Str Name, Str Params, auto Body, Str Doc = "">
PyMethodDef method() {
  using T = detail::fn_traits<decltype(Body)>;
  constexpr bool is_static = detail::receiver_kind_of<typename T::args>() == 0;
  detail::check_arity<C, Params, Body>();
  std::string sig = std::string(Name.view()) + "(";
  if (!is_static) sig += Params.params() ? "$self, " : "$self";
  sig += std::string(Params.view()) + ")\n--\n\n" + std::string(Doc.view());
  const char* doc = keep_string(std::move(sig));
  if constexpr (!is_static && Params.params() == 0)
    return {Name.s, as_pycfunction(&noargs<C, Name, Body>), METH_NOARGS, doc};
  else
    return {Name.s, as_pycfunction(&fastcall<C, Name, Params, Body>),
            METH_FASTCALL | METH_KEYWORDS | (is_static ? METH_STATIC : 0), doc};
}

// The constructor: Body takes the converted arguments and returns the state.
template <class C, Str Params, auto Body>
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  try {
    static const Signature sig(std::string(C::name) + ".__new__()", Params.view());
    detail::check_arity<C, Params, Body>();
    PyObject* objs[detail::kMaxParams + 1];
    if (!parse_tuple_dict(sig, args, kwargs, objs)) return nullptr;
    using T = detail::fn_traits<decltype(Body)>;
    static_assert(detail::receiver_kind_of<typename T::args>() == 0);
    static_assert(std::is_same_v<typename T::ret, typename C::State>, "a constructor returns the state");
    return [&]<size_t... I>(std::index_sequence<I...>) -> PyObject* {
      std::tuple<std::decay_t<std::tuple_element_t<I, typename T::args>>...> vals;
      if (!(convert_arg(objs[I], sig.names[I].c_str(), std::get<I>(vals)) && ...)) return nullptr;
      return make_instance<C>(type, Body(std::get<I>(vals)...));
    }(std::make_index_sequence<T::arity>{});
  } catch (...) {
    return translate_current_exception();
  }
}

// What the module body needs to create one class or function.
struct Registration {
  int order;          // position in the module's attribute table (1-based)
  const char* name;   // attribute name (for functions, checked against __name__)
  PyObject* (*create)(PyObject* module, const void* data);
  const void* data;
};

// Adds an entry to the module's table; called from static initialisers.
int register_entry(Registration r);
const std::vector<Registration>& registrations();

// What a class offers beyond its own methods: pickling and copying, repr,
// Dask tokens. `restore` is a reconstructor bound to the module and stored on
// the class as `_restore`; its name "C._restore" lets pickle find it by
// qualified name inside the module.
struct ClassExtras {
  std::vector<PyMethodDef> methods;
  std::vector<PyType_Slot> slots;
  PyMethodDef* restore = nullptr;
  PyObject** restore_out = nullptr;
};

struct ClassData {
  std::string type_name;  // "builtins." + name
  std::string doc;        // "Name(params)\n--\n\n"
  std::vector<PyMethodDef> methods;
  std::vector<PyType_Slot> slots;
  int basicsize;
  PyTypeObject** type_out;
  PyMethodDef* restore;
  PyObject** restore_out;
};

PyObject* create_class(PyObject* module, const void* data);

// Registers class C at `order` with its constructor and methods. Extra slots
// (for example Py_tp_repr) may be given.
template <class C, Str CtorParams, auto CtorBody>
int register_class(int order, std::vector<PyMethodDef> methods, ClassExtras extras = {}) {
  auto* d = new ClassData;  // lives as long as the process, like the class
  d->type_name = std::string("builtins.") + C::name;
  d->doc = std::string(C::name) + "(" + std::string(CtorParams.view()) + ")\n--\n\n";
  d->methods = std::move(methods);
  for (const auto& m : extras.methods) d->methods.push_back(m);
  d->methods.push_back({nullptr, nullptr, 0, nullptr});
  d->restore = extras.restore;
  d->restore_out = extras.restore_out;
  const auto& extra = extras.slots;
  d->slots = {{Py_tp_new, reinterpret_cast<void*>(&tp_new<C, CtorParams, CtorBody>)},
              {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<C>)},
              {Py_tp_doc, const_cast<char*>(d->doc.c_str())},
              {Py_tp_methods, d->methods.data()}};
  for (const auto& s : extra) d->slots.push_back(s);
  d->slots.push_back({0, nullptr});
  d->basicsize = static_cast<int>(sizeof(ObjOf<C>));
  d->type_out = &C::type;
  return register_entry({order, C::name, &create_class, d});
}

// ---- Python protocols: pickle/copy, repr, Dask tokens ----------------------

template <class C>
inline PyObject* g_restore = nullptr;  // C._restore, set when the class is created

// Raises pickle.PicklingError(message).
[[noreturn]] void raise_pickling_error(const std::string& message);

// "1.5", "inf", "nan": Python's repr of a float.
std::string float_repr(double x);

template <class C, auto Decode>
PyObject* restore_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  try {
    static const Signature sig(std::string(C::name) + "._restore()", "b");
    PyObject* buf[2];
    PyObject* const* objs = parse_args(sig, args, nargs, kwnames, buf);
    if (!objs) return nullptr;
    return detail::dispatch<Decode>(sig, nullptr, objs);
  } catch (...) {
    return translate_current_exception();
  }
}

// Pickling and copying through the byte form written by Encode(state) and
// read by Decode(BytesArg) -> New<C>. Protocols below 4 cannot name the
// reconstructor (a dotted name inside the module) and are refused clearly.
template <class C, auto Encode>
Owned reduce_ex(Ro<C> s, U64 protocol) {
  if (protocol.v < 4) raise_pickling_error(std::string(C::name) + " objects need pickle protocol 4 or higher");
  Ref bytes{to_py(Encode(*s))};
  if (!bytes) throw ErrorAlreadySet{};
  PyObject* t = Py_BuildValue("(O(O))", g_restore<C>, bytes.get());
  if (!t) throw ErrorAlreadySet{};
  return Owned{t};
}

template <class C, auto Encode, auto Decode>
void add_pickling(ClassExtras& x) {
  x.methods.push_back(method<C, "__reduce_ex__", "protocol", &reduce_ex<C, Encode>>());
  x.restore = new PyMethodDef{keep_string(std::string(C::name) + "._restore"),
                              as_pycfunction(&restore_call<C, Decode>), METH_FASTCALL | METH_KEYWORDS,
                              keep_string("_restore(b)\n--\n\nRebuilds an object from its pickled byte form.")};
  x.restore_out = &g_restore<C>;
}

// repr: "<tallix.C key=value ...>" from Describe(state) -> std::string. It
// never raises for a busy object: one held by a modifying call shows as such.
template <class C, auto Describe>
PyObject* repr_slot(PyObject* self) noexcept {
  std::string text = std::string("<tallix.") + C::name;
  auto* ob = obj_of<C>(self);
  if (ob->borrow < 0) {
    text += " (being modified)";
  } else {
    try {
      std::string d = Describe(ob->state);
      if (!d.empty()) text += " " + d;
    } catch (...) {
      PyErr_Clear();
    }
  }
  text += ">";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

template <class C, auto Describe>
void add_repr(ClassExtras& x) {
  x.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&repr_slot<C, Describe>)});
}

// __dask_tokenize__: the state hash, so equal states get equal tokens.
template <class C, auto Hash>
Bytes dask_token(Ro<C> s) {
  return Hash(*s);
}

template <class C, auto Hash>
void add_dask_token(ClassExtras& x) {
  x.methods.push_back(method<C, "__dask_tokenize__", "", &dask_token<C, Hash>>());
}

// A module-level function (bound to the module, __module__ = module name).
template <Str Name, Str Params, auto Body>
PyObject* function_call(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  try {
    static const Signature sig(std::string(Name.view()) + "()", Params.view());
    PyObject* buf[detail::kMaxParams + 1];
    PyObject* const* objs = parse_args(sig, args, nargs, kwnames, buf);
    if (!objs) return nullptr;
    (void)module;
    return detail::dispatch<Body>(sig, nullptr, objs);
  } catch (...) {
    return translate_current_exception();
  }
}

PyObject* create_function(PyObject* module, const void* data);

template <Str Name, Str Params, auto Body>
int register_function(int order) {
  static_assert(detail::receiver_kind_of<typename detail::fn_traits<decltype(Body)>::args>() == 0,
                "a module function has no receiver");
  auto* def = new PyMethodDef{Name.s, as_pycfunction(&function_call<Name, Params, Body>),
                              METH_FASTCALL | METH_KEYWORDS,
                              keep_string(std::string(Name.view()) + "(" + std::string(Params.view()) + ")\n--\n\n")};
  return register_entry({order, Name.s, &create_function, def});
}

}  // namespace tallix::py
