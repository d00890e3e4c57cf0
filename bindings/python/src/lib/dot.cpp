// DotF64 and dot(): exact dot products, rounded once.
#include <string>

#include "classdef.h"
#include "dot.h"
#include "state_hash.h"

namespace tallix::py {

using DotF64 = PyClass<ProductAcc, "DotF64">;

namespace {

// Both arrays must have the same length; checked before anything is added.
void check_lengths(const Floats& xs, const Floats& ys) {
  if (xs.size() == ys.size()) return;
  // A mismatch such as 3 against 2 surfaces as the internal-failure exception, not as a
  // ValueError, and the message carries both lengths.
  throw InternalFailure{"dot product requires equal-length slices (got " + std::to_string(xs.size()) + " and " +
                            std::to_string(ys.size()) + ")",
                        std::source_location::current()};
}

double readout(const ProductAcc& acc) {
  // The flag is tested before the rounding: once exactness is lost the caller gets a ValueError
  // instead of a number. Both value() and dot() read their result through here.
  if (acc.exactness_lost) raise_stat(StatError::ExactnessLost);
  return value_f64(acc.acc);
}

Bytes dot_bytes(const ProductAcc& a) { return encode_product_acc(a); }
// Hashes the same bytes that pickling writes, so states with equal encodings have equal hashes.
Bytes dot_hash(const ProductAcc& a) { return state_hash(encode_product_acc(a)); }
New<DotF64> dot_from_bytes(BytesArg b) {
  return New<DotF64>{defined(decode_product_acc(b.v))};
}
std::string describe_dot(const ProductAcc& a) {
  // The inner accumulator's count is halved for display: a count of 6 there prints as count=3.
  std::string out = "count=" + std::to_string(a.acc.count / 2);
  // Unlike readout(), the repr names the lost exactness instead of raising.
  if (a.exactness_lost) return out + " exactness_lost";
  return out + " value=" + float_repr(value_f64(a.acc));
}

ClassExtras dot_extras() {
  ClassExtras x;
  add_pickling<DotF64, &dot_bytes, &dot_from_bytes>(x);
  add_repr<DotF64, &describe_dot>(x);
  add_dask_token<DotF64, &dot_hash>(x);
  return x;
}

const int kDotF64 = register_class<DotF64, "", +[]() { return ProductAcc{}; }>(
    4, {
           method<DotF64, "push", "a, b", +[](Mut<DotF64> s, double a, double b) { s->add_product(a, b); }>(),
           method<DotF64, "extend", "xs, ys",
                  +[](Mut<DotF64> s, const Floats& xs, const Floats& ys) {
                    // Must come before add_products(), so that a mismatch leaves the accumulator
                    // untouched.
                    check_lengths(xs, ys);
                    add_products(*s, xs.span(), ys.span());
                  }>(),
           method<DotF64, "merge", "other", +[](Mut<DotF64> s, const In<DotF64>& o) { s->merge(*o); }>(),
           method<DotF64, "value", "", +[](Ro<DotF64> s) { return readout(*s); }>(),
           method<DotF64, "state_hash", "", +[](Ro<DotF64> s) { return dot_hash(*s); }>(),
       },
    dot_extras());

const int kDot = register_function<"dot", "xs, ys", +[](const Floats& xs, const Floats& ys) {
  check_lengths(xs, ys);
  return readout(dot_state(xs.span(), ys.span()));
}>(17);

}  // namespace
}  // namespace tallix::py
