// CovMatrixF64: exact sums and cross sums of rows (x[0..d-1], y), with
// covariances and least-squares regression in a binary64 and an exact tier.
#pragma once

#include <algorithm>
#include <string>

#include "states/covmat.h"
#include "declare.h"

namespace tallix::api {

// Sizes are checked before anything is allocated; a block that cannot be had
// surfaces as MemoryError (std::bad_alloc).
inline CovMatrix make_covmat(U64 d) {
  auto layout = cov_layout(d.v);
  if (!layout) throw Refused{Refused::Overflow, kDimensionTooLarge};
  return CovMatrix(*layout);
}

[[noreturn]] inline void wrong_row_length(uint64_t length, uint64_t d,
                                          std::source_location where = std::source_location::current()) {
  throw InternalFailure{
      std::string(kRowLength) + ": row length " + std::to_string(length) + ", dim() " + std::to_string(d), where};
}

// Written under the stop of the long work it runs in (byte_form), if any.
inline Bytes covmat_form(const CovMatrix& m) {
  if (t_running == nullptr) return m.encode();
  auto b = m.encode(*t_running);
  if (!b) throw Interrupted{};
  return std::move(*b);
}
using CovForm = Form<CovMatrix, &covmat_form, &CovMatrix::decode>;

struct CovMatrixF64 : Class<CovMatrix, "CovMatrixF64", CovForm, Init<"d", &make_covmat>> {
  static Fields describe(const CovMatrix& m) { return {{"d", m.dim()}, {"count", m.count()}}; }
  static uint64_t encoded_size(const CovMatrix& m) { return cov_encoded_size(m.dim()).value_or(UINT64_MAX); }
};

// The work of a regression in units (long_work): both tiers read every sum
// into an exact integer (kUnitsPerSum each); the exact tier's solve then
// grows as (d + 1)^3 steps (kUnitsPerStep each) on integers hundreds of bits
// long. The side of that cube is capped at kMaxCubeSide, so that the product
// stays far inside size_t (and far above kLongWork) for any dimension.
inline constexpr size_t kUnitsPerSum = 64;
inline constexpr size_t kUnitsPerStep = 64;
inline constexpr uint64_t kMaxCubeSide = uint64_t{1} << 16;
inline size_t regression_units(const CovMatrix& m, bool exact) {
  const size_t k = static_cast<size_t>(std::min<uint64_t>(m.dim() + 1, kMaxCubeSide));
  return m.row_sums() * kUnitsPerSum + (exact ? k * k * k * kUnitsPerStep : 0);
}

// The regression of the exact tier, stopped with Interrupted when `stop`
// asks (between the steps of the solve).
inline Stat<std::vector<double>> regression_exact(const CovMatrix& m) {
  return long_work(regression_units(m, true), [&](StopCheck& stop) {
    auto r = m.regression_exact(stop);
    if (!r) throw Interrupted{};
    return std::move(*r);
  });
}

inline void add_row(Mut<CovMatrixF64> s, const Floats& x, double y) {
  if (x.size() != s->dim()) wrong_row_length(x.size(), s->dim());
  ensure(s->add(x.values(), y), kRowLength);
}

// Every row is checked against dim() (the first wrong one is reported as
// add() reports it), then the number of targets, before any row is added.
inline void extend_rows(Mut<CovMatrixF64> s, const Rows& rows, const Floats& ys) {
  const uint64_t d = s->dim();
  if (rows.n > 0 && rows.width != d) wrong_row_length(rows.width, d);
  if (rows.ragged) wrong_row_length(rows.ragged->length, d);
  check_pair_lengths(kTargetCount, rows.n, ys.size());
  ensure(s->add_rows_fit(rows, ys), kRowsLength);
  add_pieces(*s, rows.n, Plan{s->row_sums(), s->batch_rows()},
             [&](CovMatrix& part, Walker::Range r, StopCheck& stop) { add_rows_slice(part, rows, ys, r, stop); });
}

inline constexpr Str kSubDoc =
    "Exactly remove a previously merged contribution (downdating /\n"
    "unlearning). All-or-nothing; raises on dimension mismatch, on\n"
    "non-finite-flagged subtrahends, or on count underflow.";
inline constexpr Str kRegressionExactDoc =
    "Exact tier: correctly rounded coefficients \u2014 the normal equations are\n"
    "solved in exact integer arithmetic and each coefficient rounded once.\n"
    "Bit-identical on any machine by mathematical definition.";

template <>
inline constexpr auto methods<CovMatrixF64> = List<
    Method<"count", "", +[](Ro<CovMatrixF64> s) { return s->count(); }>,
    Method<"add", "x, y", &add_row>,
    Method<"extend", "rows, ys", &extend_rows, kExtendRowsDoc>,
    Merge<CovMatrixF64, "o">,
    Method<"covariance", "i, j", +[](Ro<CovMatrixF64> s, U64 i, U64 j) { return s->covariance(i.v, j.v); }>,
    Method<"sub", "o",
           +[](Mut<CovMatrixF64> s, In<CovMatrixF64> o) {
             if (!s->sub(*o)) raise_stat(StatError::Degenerate);
           },
           kSubDoc>,
    Method<"regression", "",
           +[](Ro<CovMatrixF64> s) {
             return long_work(regression_units(*s, false), [&](StopCheck& stop) {
               auto r = s->regression(stop);
               if (!r) throw Interrupted{};
               return std::move(*r);
             });
           }>,
    Method<"regression_exact", "", +[](Ro<CovMatrixF64> s) { return regression_exact(*s); }, kRegressionExactDoc>,
    Encode<CovMatrixF64>, Decode<CovMatrixF64>, StateHash<CovMatrixF64>>{};

}  // namespace tallix::api
