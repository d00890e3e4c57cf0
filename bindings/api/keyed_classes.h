// SumMap and MomentsMap: exact per-key states under str keys, kept in
// UTF-8 byte order.
#pragma once

#include "declare.h"
#include "states/keyed.h"

namespace tallix::api {

// The state of `key`, or ValueError "undefined (...)" when the key is absent.
template <class M>
const typename M::State& present(const M& m, Key key) {
  const auto* s = m.find(key.v);
  if (!s) raise_undefined();
  return *s;
}

// The keys in their (UTF-8 byte) order.
template <class M>
std::vector<Text> keys_of(const M& m) {
  std::vector<Text> out;
  out.reserve(m.size());
  for (const auto& entry : m.entries()) out.push_back(Text{entry.first});
  return out;
}

// The encoded form of keyed.h.
template <class M>
std::optional<Bytes> keyed_form(const M& m) {
  return m.encode();
}
template <class M>
using KeyedForm = Form<M, &keyed_form<M>, &M::decode>;

struct SumMap : Class<tallix::SumMap, "SumMap", KeyedForm<tallix::SumMap>> {
  static Fields describe(const tallix::SumMap& m) { return {{"keys", m.size()}}; }
};

struct MomentsMap : Class<tallix::MomentsMap, "MomentsMap", KeyedForm<tallix::MomentsMap>> {
  static Fields describe(const tallix::MomentsMap& m) { return {{"keys", m.size()}}; }
};

template <>
inline constexpr auto methods<SumMap> = List<
    Method<"add", "key, x", +[](Mut<SumMap> m, Key k, double x) { m->add(k.v, x); }>,
    Method<"value", "key", +[](Ro<SumMap> m, Key k) { return value_f64(present(*m, k)); }>,
    Merge<SumMap>,
    Method<"len", "", +[](Ro<SumMap> m) { return uint64_t{m->size()}; }>,
    Method<"keys", "", +[](Ro<SumMap> m) { return keys_of(*m); }>,
    Method<"count", "", +[](Ro<SumMap> m) { return total_count(*m); }>,
    Encode<SumMap>, Decode<SumMap>>{};

template <>
inline constexpr auto methods<MomentsMap> = List<
    Method<"add", "key, x", +[](Mut<MomentsMap> m, Key k, double x) { m->add(k.v, x); }>,
    Method<"mean", "key", +[](Ro<MomentsMap> m, Key k) { return mean(present(*m, k)); }>,
    Method<"variance", "key", +[](Ro<MomentsMap> m, Key k) { return variance(present(*m, k)); }>,
    Merge<MomentsMap>,
    Method<"len", "", +[](Ro<MomentsMap> m) { return uint64_t{m->size()}; }>,
    Method<"keys", "", +[](Ro<MomentsMap> m) { return keys_of(*m); }>,
    Encode<MomentsMap>, Decode<MomentsMap>>{};

}  // namespace tallix::api
