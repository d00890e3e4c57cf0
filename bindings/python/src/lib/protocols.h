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
// obj.__reduce__() returns (C._restore, (byte form,)). _restore is a
// function bound to the module and stored on the class, whose name
// "C._restore" pickle finds inside the module "tallix": protocols 4 and 5
// name it directly, protocols 0 to 3 as getattr(tallix.C, "_restore"). The
// class itself pickles by name like any class of an importable module.

// C._restore, set when the class is created.
template <class C>
inline PyObject* g_restore = nullptr;

// (restore, (form,)), consuming nothing.
Owned reduce_value(PyObject* restore, const Bytes& form);

template <class C>
Owned reduce(api::Ro<C> s) {
  return reduce_value(g_restore<C>, api::byte_form<C>(*s));
}

template <class C>
using Reduce = api::Method<"__reduce__", "", &reduce<C>>;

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
