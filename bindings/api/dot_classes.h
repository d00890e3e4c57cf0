// DotF64 and dot(): exact dot products, rounded once.
#pragma once

#include "declare.h"
#include "states/dot.h"

namespace tallix::api {

// The 282-byte ProductAccRecord.
inline Bytes product_record(const ProductAcc& a) { return encode_product_acc(a); }
using ProductForm = Form<ProductAcc, &product_record, &decode_product_acc, kProductAccRecordSize>;

// The exact sum rounded once, unless exactness was lost.
inline Stat<double> dot_value(const ProductAcc& acc) {
  // Tested before rounding, so a sum that is no longer exact surfaces as a ValueError named after
  // this status and never as a number.
  if (acc.exactness_lost) return StatError::ExactnessLost;
  return value_f64(acc.acc);
}

struct DotF64 : Class<ProductAcc, "DotF64", ProductForm> {
  static Fields describe(const ProductAcc& a) {
    // An accumulator count of 6 is therefore shown as 3.
    Fields f{{"count", a.acc.count / 2}};  // two terms per product
    // Same condition as in dot_value(), but repr() must not fail, so the flag takes the place of
    // the value.
    if (a.exactness_lost)
      f.push_back({"exactness_lost", {}});
    else
      f.push_back({"value", value_f64(a.acc)});
    return f;
  }
};

// Encode and Decode are not listed, yet the record is still needed: state_hash digests it.
template <>
inline constexpr auto methods<DotF64> = List<
    Method<"push", "a, b", +[](Mut<DotF64> s, double a, double b) { s->add_product(a, b); }>,
    Method<"extend", "xs, ys",
           +[](Mut<DotF64> s, const Floats& xs, const Floats& ys) {
             // Must come first: add_blocks sizes its work from xs alone, and a mismatch has to
             // throw before the state changes.
             check_pair_lengths(kDotLengths, xs.size(), ys.size());
             add_blocks(*s, xs, ys, [](ProductAcc& t, Block x, Block y, StopCheck& stop) { return add_all(t, x, y, stop); });
           }>,
    Merge<DotF64>,
    Method<"value", "", +[](Ro<DotF64> s) { return dot_value(*s); }>,
    StateHash<DotF64>>{};

inline Stat<double> dot(const Floats& xs, const Floats& ys) {
  check_pair_lengths(kDotLengths, xs.size(), ys.size());
  // The accumulator is local, so an interrupted batch throws and leaves nothing behind.
  ProductAcc acc;
  add_blocks(acc, xs, ys, [](ProductAcc& t, Block x, Block y, StopCheck& stop) { return add_all(t, x, y, stop); });
  return dot_value(acc);
}
using DotFunction = Function<"dot", "xs, ys", &dot>;

}  // namespace tallix::api
