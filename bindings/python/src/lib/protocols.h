// What every class offers beyond its declared methods, generated from its
// declaration: pickling and copying through its byte form, repr from its
// describe(), and a Dask token (its state hash) for classes that list
// StateHash.
#pragma once

#include <optional>
#include <string>

#include "dispatch.h"

namespace tallix::py {

// ---- Pickling and copying ------------------------------------------------------
//
// obj.__reduce_ex__(protocol) returns (C._restore, (byte form,)). _restore
// is a function bound to the module and stored on the class; its name
// "C._restore" lets pickle find it by qualified name inside the module.
// Protocols below 4 cannot name it and are refused clearly.

// C._restore, set when the class is created.
template <class C>
inline PyObject* g_restore = nullptr;

[[noreturn]] void raise_pickling_error(const char* class_name);

// (restore, (form,)), consuming nothing.
Owned reduce_value(PyObject* restore, const Bytes& form);

template <class C>
Owned reduce_ex(api::Ro<C> s, U64 protocol) {
  if (protocol.v < 4) raise_pickling_error(C::name.s);
  return reduce_value(g_restore<C>, api::byte_form<C>(*s));
}

template <class C>
using ReduceEx = api::Method<"__reduce_ex__", "protocol", &reduce_ex<C>>;

template <class C>
using Restore = api::Method<"_restore", "b", &api::decode_body<C>, "Rebuilds an object from its pickled byte form.">;

// ---- repr ----------------------------------------------------------------------

// "<tallix.NAME field=value ...>", "<tallix.NAME (being modified)>" for an
// object held by a modifying call, "<tallix.NAME>" when `fields` is empty or
// absent.
PyObject* repr_text(const char* name, bool busy, const api::Fields* fields) noexcept;

// Never raises: a failure to describe the state shows no fields.
template <class C>
PyObject* repr_slot(PyObject* self) noexcept {
  auto* ob = obj_of<C>(self);
  const bool busy = ob->borrow < 0;
  std::optional<api::Fields> fields;
  prepare_thread();
  if (!busy) {
    try {
      fields = C::describe(ob->state);
    } catch (...) {
      PyErr_Clear();
    }
  }
  return repr_text(C::name.s, busy, fields ? &*fields : nullptr);
}

// ---- Dask ----------------------------------------------------------------------

// __dask_tokenize__: the state hash, so that equal states get equal tokens.
template <class C>
using DaskToken = api::Method<"__dask_tokenize__", "", &api::state_hash_body<C>>;

template <class C>
inline constexpr bool has_state_hash = api::has_method<api::StateHash<C>>(api::MethodsOf<C>{});

}  // namespace tallix::py
