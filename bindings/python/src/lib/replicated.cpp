// ReplicatedSum: one exact sum per replica id, combined by a count-based join.
#include "classdef.h"
#include "encoded.h"
#include "replicated.h"

namespace tallix::py {

using ReplicatedSumClass = PyClass<ReplicatedSum, "ReplicatedSum">;

namespace {

using RS = ReplicatedSumClass;

// Gives the same bytes as the encode method below; pickling and encode share one format.
Bytes replicated_bytes(const ReplicatedSum& s) { return encoded(s.encode()); }
// Rebuilds an instance from replicated_bytes output, so ReplicatedSum::decode must keep reading
// what encode writes or existing pickles stop loading.
New<RS> replicated_from_bytes(BytesArg b) {
  return New<RS>{defined(ReplicatedSum::decode(b.v))};
}
std::string describe_replicated(const ReplicatedSum& s) {
  return "replicas=" + std::to_string(s.replicas.size()) + " value=" + float_repr(s.value());
}

ClassExtras replicated_extras() {
  ClassExtras x;
  add_pickling<RS, &replicated_bytes, &replicated_from_bytes>(x);
  add_repr<RS, &describe_replicated>(x);
  return x;
}

// Registration runs while this namespace-scope constant is initialised, before any caller needs
// the class. The unary + turns each captureless lambda into a plain function pointer, which can be
// passed as a template argument.
const int kReplicatedSum = register_class<RS, "", +[]() { return ReplicatedSum{}; }>(
    15, {
            method<RS, "add", "replica, x", +[](Mut<RS> s, U64 r, double x) { s->add(r.v, x); }>(),
            method<RS, "join", "other", +[](Mut<RS> s, const In<RS>& o) { s->join(*o); }>(),
            method<RS, "value", "", +[](Ro<RS> s) { return s->value(); }>(),
            method<RS, "encode", "", +[](Ro<RS> s) { return encoded(s->encode()); }>(),
        },
    replicated_extras());

}  // namespace
}  // namespace tallix::py
