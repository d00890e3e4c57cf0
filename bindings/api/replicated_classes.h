// ReplicatedSum: one exact sum per replica id, combined by a count-based join.
#pragma once

#include "declare.h"
#include "states/replicated.h"

namespace tallix::api {

// The encoded form of replicated.h.
inline std::optional<Bytes> replicated_form(const tallix::ReplicatedSum& s) { return s.encode(); }
using ReplicatedForm = Form<tallix::ReplicatedSum, &replicated_form, &tallix::ReplicatedSum::decode>;

struct ReplicatedSum : Class<tallix::ReplicatedSum, "ReplicatedSum", ReplicatedForm> {
  static Fields describe(const tallix::ReplicatedSum& s) {
    return {{"replicas", s.replicas.size()}, {"value", s.value()}};
  }
};

template <>
inline constexpr auto methods<ReplicatedSum> = List<
    Method<"add", "replica, x", +[](Mut<ReplicatedSum> s, U64 r, double x) { s->add(r.v, x); }>,
    Method<"join", "other", +[](Mut<ReplicatedSum> s, In<ReplicatedSum> o) { s->join(*o); }>,
    Method<"value", "", +[](Ro<ReplicatedSum> s) { return s->value(); }>,
    Encode<ReplicatedSum>, Decode<ReplicatedSum>>{};

}  // namespace tallix::api
