// SumMap and MomentsMap: exact per-key states under str keys, kept in
// UTF-8 byte order.
#include "classdef.h"
#include "encoded.h"
#include "keyed.h"

namespace tallix::py {

using SumMapClass = PyClass<SumMap, "SumMap">;

using MomentsMapClass = PyClass<MomentsMap, "MomentsMap">;

namespace {

// The state of `key`, or ValueError when the key is absent.
template <class M>
const typename M::State& present(const M& m, const Key& key) {
  // raise_undefined() has to leave the function, because the next line dereferences s. The
  // reference returned is read at once by value_f64(), mean() or variance(), inside the call that
  // borrows the map.
  const auto* s = m.find(key.v);
  if (!s) raise_undefined();
  return *s;
}

// Pickling goes through encode() and a private decoder of the same form.
template <class C>
Bytes map_bytes(const typename C::State& m) {
  return encoded(m.encode());
}

// Reads back what map_bytes() wrote, so encode() and decode() of the state have to keep the same
// form.
template <class C>
New<C> map_from_bytes(BytesArg b) {
  return New<C>{defined(C::State::decode(b.v))};
}

// Gives the number of keys and no key or value: a map of two keys reads "keys=2".
template <class C>
std::string describe_map(const typename C::State& m) {
  return "keys=" + std::to_string(m.size());
}

// Adds no Dask token, unlike moment_extras() in moments.cpp.
template <class C>
ClassExtras map_extras() {
  ClassExtras x;
  add_pickling<C, &map_bytes<C>, &map_from_bytes<C>>(x);
  add_repr<C, &describe_map<C>>(x);
  return x;
}

using SM = SumMapClass;

// Registration is a side effect of initialising this constant, so it happens during static
// initialisation. len is the number of keys, while count asks total_count() about the whole map.
const int kSumMap = register_class<SM, "", +[]() { return SumMap{}; }>(
    13, {
            method<SM, "add", "key, x", +[](Mut<SM> m, const Key& k, double x) { m->add(k.v, x); }>(),
            method<SM, "value", "key", +[](Ro<SM> m, const Key& k) { return value_f64(present(*m, k)); }>(),
            method<SM, "merge", "other", +[](Mut<SM> m, const In<SM>& o) { m->merge(*o); }>(),
            method<SM, "len", "", +[](Ro<SM> m) { return static_cast<uint64_t>(m->size()); }>(),
            method<SM, "count", "", +[](Ro<SM> m) { return total_count(*m); }>(),
            method<SM, "encode", "", +[](Ro<SM> m) { return encoded(m->encode()); }>(),
        },
    map_extras<SM>());

using MM = MomentsMapClass;

// mean and variance both look the key up through present(), so an absent key raises instead of
// giving the statistic of an empty state.
const int kMomentsMap = register_class<MM, "", +[]() { return MomentsMap{}; }>(
    14, {
            method<MM, "add", "key, x", +[](Mut<MM> m, const Key& k, double x) { m->add(k.v, x); }>(),
            method<MM, "mean", "key", +[](Ro<MM> m, const Key& k) { return mean(present(*m, k)); }>(),
            method<MM, "variance", "key", +[](Ro<MM> m, const Key& k) { return variance(present(*m, k)); }>(),
            method<MM, "merge", "other", +[](Mut<MM> m, const In<MM>& o) { m->merge(*o); }>(),
            method<MM, "len", "", +[](Ro<MM> m) { return static_cast<uint64_t>(m->size()); }>(),
            method<MM, "encode", "", +[](Ro<MM> m) { return encoded(m->encode()); }>(),
        },
    map_extras<MM>());

}  // namespace
}  // namespace tallix::py
