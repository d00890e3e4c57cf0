// CovMatrixF64: exact sums and cross sums of rows (x[0..d-1], y), with
// covariances and least-squares regression in a binary64 and an exact tier.
#include <string>

#include "batch.h"
#include "classdef.h"
#include "extend.h"
#include "rows.h"
#include "covmat.h"
#include "state_hash.h"

namespace tallix::py {

using CovMatrixF64 = PyClass<CovMatrix, "CovMatrixF64">;

namespace {

// Sizes are checked before anything is allocated; a block that cannot be had
// surfaces as MemoryError (std::bad_alloc at the boundary).
CovMatrix make_covmat(U64 d) {
  auto layout = cov_layout(d.v);
  // d already fits in 64 bits: the U64 converter has raised its own error for a negative or wider
  // int. This error is left for values that fit but for which cov_layout() gives no layout.
  if (!layout) throw Raise{PyExc_OverflowError, "dimension too large for a covariance matrix"};
  return CovMatrix(*layout);
}

// The default argument is evaluated at the call site, so `where` names the line in add_row or
// extend_rows that found the bad row, not this helper. Pass no explicit location, or that is lost.
[[noreturn]] void wrong_row_length(uint64_t length, uint64_t d,
                                   std::source_location where = std::source_location::current()) {
  throw InternalFailure{
      "row length must equal dim(): row length " + std::to_string(length) + ", dim() " + std::to_string(d), where};
}

void add_row(Mut<CovMatrixF64> s, const Floats& x, double y) {
  // Tested before the state is touched, so a wrong row leaves the sums as they were. A row of 2
  // values with dim() 3 reports "row length 2, dim() 3".
  if (x.size() != s->dim()) wrong_row_length(x.size(), s->dim());
  const bool added = s->add(x.span(), y);
  ensure(added, "row length must equal dim()");
}

// Every row is checked against dim() (the first wrong one is reported as
// add() reports it), then the number of targets, before any row is added.
void extend_rows(Mut<CovMatrixF64> s, const Rows& rows, const Floats& ys) {
  const uint64_t d = s->dim();
  // An empty table has no row to compare, so its width is ignored: with n = 0 it passes for any d,
  // and the target count below must then be 0 too.
  if (rows.n > 0 && rows.width != d) wrong_row_length(rows.width, d);
  // Reached once width equals d, or with no rows. With d = 3, width 3 and a ragged row of 2, the
  // message gives 2 and 3.
  if (rows.ragged) wrong_row_length(rows.ragged->length, d);
  // Comes after the row lengths, so when a row and the target count are both wrong, the row is
  // what gets reported.
  check_pair_lengths("extend() requires as many targets as rows", rows.n, ys.size());
  const bool added = add_rows(*s, rows.span(), ys.span());
  ensure(added, "rows must have dim() values each");
}

New<CovMatrixF64> decode_covmat(BytesArg b) {
  // defined() turns an empty decode result into ValueError. b.v points into the caller's bytes
  // object, valid during this call.
  return New<CovMatrixF64>{defined(CovMatrix::decode(b.v))};
}

Bytes covmat_bytes(const CovMatrix& m) { return m.encode(); }
// Hashes the same bytes that encode() returns, so states that encode alike hash alike. It serves
// both state_hash() and the Dask token.
Bytes covmat_hash(const CovMatrix& m) { return state_hash(m.encode()); }
std::string describe_covmat(const CovMatrix& m) {
  return "d=" + std::to_string(m.dim()) + " count=" + std::to_string(m.count());
}

ClassExtras covmat_extras() {
  ClassExtras x;
  // Pickles are written by covmat_bytes and read back by decode_covmat, so the two must stay
  // inverses of each other.
  add_pickling<CovMatrixF64, &covmat_bytes, &decode_covmat>(x);
  add_repr<CovMatrixF64, &describe_covmat>(x);
  add_dask_token<CovMatrixF64, &covmat_hash>(x);
  return x;
}

const int kCovMatrixF64 = register_class<CovMatrixF64, "d", &make_covmat>(
    10,
    {
        method<CovMatrixF64, "count", "", +[](Ro<CovMatrixF64> s) { return s->count(); }>(),
        method<CovMatrixF64, "add", "x, y", &add_row>(),
        method<CovMatrixF64, "extend", "rows, ys", &extend_rows, kExtendRowsDoc>(),
        method<CovMatrixF64, "merge", "o", +[](Mut<CovMatrixF64> s, const In<CovMatrixF64>& o) { s->merge(*o); }>(),
        method<CovMatrixF64, "covariance", "i, j",
               +[](Ro<CovMatrixF64> s, U64 i, U64 j) { return s->covariance(i.v, j.v); }>(),
        method<CovMatrixF64, "sub", "o",
               +[](Mut<CovMatrixF64> s, const In<CovMatrixF64>& o) {
                 // A refusal arrives as a bare false, so the causes listed in the docstring all
                 // raise the same StatError.
                 if (!s->sub(*o)) raise_stat(StatError::Degenerate);
               },
               "Exactly remove a previously merged contribution (downdating /\n"
               "unlearning). All-or-nothing; raises on dimension mismatch, on\n"
               "non-finite-flagged subtrahends, or on count underflow.">(),
        method<CovMatrixF64, "regression", "", +[](Ro<CovMatrixF64> s) { return s->regression(); }>(),
        method<CovMatrixF64, "regression_exact", "", +[](Ro<CovMatrixF64> s) { return s->regression_exact(); },
               "Exact tier: correctly rounded coefficients \u2014 the normal equations are\n"
               "solved in exact integer arithmetic and each coefficient rounded once.\n"
               "Bit-identical on any machine by mathematical definition.">(),
        method<CovMatrixF64, "encode", "", +[](Ro<CovMatrixF64> s) { return s->encode(); }>(),
        method<CovMatrixF64, "decode", "b", &decode_covmat>(),
        method<CovMatrixF64, "state_hash", "", +[](Ro<CovMatrixF64> s) { return covmat_hash(*s); }>(),
    },
    covmat_extras());

}  // namespace
}  // namespace tallix::py
