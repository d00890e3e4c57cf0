// ReplicatedSum: one exact sum per replica id, combined by a count-based join.
#include "classdef.h"
#include "encoded.h"
#include "replicated.h"

namespace tallix::py {

struct ReplicatedSumClass {
  using State = ReplicatedSum;
  static constexpr const char* name = "ReplicatedSum";
  static inline PyTypeObject* type = nullptr;
};

namespace {

using RS = ReplicatedSumClass;

const int kReplicatedSum = register_class<RS, "", +[]() { return ReplicatedSum{}; }>(
    15, {
            method<RS, "add", "replica, x", +[](Mut<RS> s, U64 r, double x) { s->add(r.v, x); }>(),
            method<RS, "join", "other", +[](Mut<RS> s, const In<RS>& o) { s->join(*o); }>(),
            method<RS, "value", "", +[](Ro<RS> s) { return s->value(); }>(),
            method<RS, "encode", "", +[](Ro<RS> s) { return encoded(s->encode()); }>(),
        });

}  // namespace
}  // namespace tallix::py
