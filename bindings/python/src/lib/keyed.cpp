// SumMap (and MomentsMap): exact per-key states under str keys, kept in
// UTF-8 byte order.
#include "classdef.h"
#include "encoded.h"
#include "keyed.h"

namespace tallix::py {

struct SumMapClass {
  using State = SumMap;
  static constexpr const char* name = "SumMap";
  static inline PyTypeObject* type = nullptr;
};

namespace {

template <class State>
const typename State::State& present(const State& m, const Key& key) {
  const auto* s = m.find(key.v);
  if (!s) raise_undefined();
  return *s;
}

using SM = SumMapClass;

const int kSumMap = register_class<SM, "", +[]() { return SumMap{}; }>(
    13, {
            method<SM, "add", "key, x", +[](Mut<SM> m, const Key& k, double x) { m->add(k.v, x); }>(),
            method<SM, "value", "key", +[](Ro<SM> m, const Key& k) { return value_f64(present(*m, k)); }>(),
            method<SM, "merge", "other", +[](Mut<SM> m, const In<SM>& o) { m->merge(*o); }>(),
            method<SM, "len", "", +[](Ro<SM> m) { return static_cast<uint64_t>(m->size()); }>(),
            method<SM, "count", "", +[](Ro<SM> m) { return total_count(*m); }>(),
            method<SM, "encode", "", +[](Ro<SM> m) { return encoded(m->encode()); }>(),
        });

}  // namespace
}  // namespace tallix::py
