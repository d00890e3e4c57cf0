// Exact solution of a square system of linear equations with integer
// coefficients, A x = r, as fractions over one common denominator.
//
// Two methods give the same rational vector (only its representation, the
// common denominator, may differ):
//
//  - Fraction-free elimination (small systems, and the fallback that decides
//    singularity exactly). Bareiss's elimination of [A | r] keeps every entry
//    a minor of the row-permuted augmented matrix, so each division is exact;
//    the last pivot is D = +-det A, and fraction-free back substitution gives
//    the integers N_c = D x_c from the last row upward:
//        N_{m-1} = U[m-1][m],
//        N_i = (D U[i][m] - sum_{j>i} U[i][j] N_j) / U[i][i]   (exact).
//    The work is O(m^3) operations on integers that grow to the size of D.
//
//  - p-adic lifting (Dixon), for larger systems. With p a prime near 2^62
//    that does not divide det A, A is factored once modulo p; then, with
//    b_0 = r, each step computes the next p-adic digit of x and divides it
//    out of the residual:
//        y_k = A^-1 b_k mod p,    b_{k+1} = (b_k - A y_k) / p   (exact),
//    so X = sum_k y_k p^k satisfies A X = r (mod p^s) after s steps. The
//    residuals stay about as large as the entries of A (|b_k| <= max(|r|,
//    2 m max|A|)), so each step costs O(m^2) word operations per word of an
//    entry. Hadamard's inequality bounds |det A| and every Cramer numerator
//    by H = prod_i ||row i of [A | r]||_2. Once p^s > 2 H^2 each coordinate
//    is the unique fraction a/b with |a| <= H, 0 < b <= H congruent to its
//    p-adic expansion, found by the extended Euclidean algorithm stopped at
//    the first remainder <= H (rational reconstruction). The common
//    denominator is built as the lcm L of the denominators found so far: a
//    coordinate whose L X_c (mod p^s, symmetric) is at most H in magnitude is
//    already the fraction (L X_c mods p^s) / L, by the same uniqueness, and
//    needs no reconstruction of its own.
//    When p divides det A (three primes are tried), or a reconstruction
//    does not meet its bounds, fraction-free elimination decides.
//
// The solution is a function of A and r alone, so results derived from it
// (each coefficient rounded once) do not depend on the method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/stop.h"
#include "exact/exact.h"
#include "exact/expected.h"

namespace tallix {

// x[c] = num[c] / den for every c; den is nonzero, of either sign.
struct RationalVector {
  std::vector<ExactInt> num;
  ExactInt den;
};

// Why a system has no solution here.
enum class SolveStop : uint8_t {
  Singular,     // det A = 0
  Interrupted,  // the StopCheck asked to stop
};

// The solution of A x = r for the m x m matrix `a` (row-major) and the
// m-vector `r`. Precondition: m >= 1, a holds m * m entries and r m. Both are
// consumed. The StopCheck is polled between elimination and lifting steps.
Expected<RationalVector, SolveStop> solve_exact(std::vector<ExactInt> a, std::vector<ExactInt> r, size_t m,
                                                const StopCheck& interrupt = StopCheck{});

}  // namespace tallix
