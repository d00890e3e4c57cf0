// FastSumF64: the exact sum of SumF64, computed in batches; finish() hands
// the state over as a new SumF64.
#pragma once

#include "declare.h"
#include "states/fast.h"
#include "sum_classes.h"

namespace tallix::api {

// The AccRecord of its exact sum (finish()); nothing else is state.
inline Bytes fast_record(const FastSum& s) { return encode_acc(s.finish()); }
inline std::optional<FastSum> fast_of_record(std::string_view b) {
  auto acc = decode_acc(b);
  if (!acc) return std::nullopt;
  return FastSum{*acc};
}
using FastForm = Form<FastSum, &fast_record, &fast_of_record, kAccRecordSize>;

struct FastSumF64 : Class<FastSum, "FastSumF64", FastForm> {
  static Fields describe(const FastSum& s) { return {{"count", s.count()}, {"value", value_f64(s.finish())}}; }
};

template <>
inline constexpr auto methods<FastSumF64> = List<
    Method<"add", "x", +[](Mut<FastSumF64> s, double x) { s->add(x); }>,
    Method<"extend", "xs", +[](Mut<FastSumF64> s, const Floats& xs) { add_sum(s->acc, xs); }>,
    Method<"count", "", +[](Ro<FastSumF64> s) { return s->count(); }>,
    Method<"finish", "", +[](Ro<FastSumF64> s) { return New<SumF64>{s->finish()}; }>>{};

}  // namespace tallix::api
