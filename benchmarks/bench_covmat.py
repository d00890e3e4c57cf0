"""CovMatrixF64: cost of add per row and of both regression tiers, beside
numpy.linalg.lstsq on the same rows (with an intercept column), and the exact
tier beside python-flint's exact rational solver (fmpz_mat.solve) on the same
integer normal equations."""
import os
import random
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tallix  # noqa: E402
from timing import best_time, best_times, one_blas_thread, report  # noqa: E402

try:
    import flint
except ImportError:  # a benchmark tool only; its rows are skipped without it
    flint = None

N_ROWS = 2000
PEER = "numpy.linalg.lstsq"
EXACT_PEER = "flint fmpz_mat.solve"


def dataset(d, n, seed):
    rnd = random.Random(seed)
    beta = [rnd.uniform(-2, 2) for _ in range(d)]
    rows = []
    for _ in range(n):
        x = [rnd.gauss(0.0, 1.0) for _ in range(d)]
        rows.append((x, 0.5 + sum(b * v for b, v in zip(beta, x)) + rnd.gauss(0.0, 0.1)))
    return rows


def design(rows):
    X = np.array([[1.0] + x for x, _ in rows])
    y = np.array([y for _, y in rows])
    return X, y


def filled(d, rows):
    m = tallix.CovMatrixF64(d)
    for x, y in rows:
        m.add(x, y)
    return m


def bench_add(d):
    rows = dataset(d, N_ROWS, seed=d)
    X, y = design(rows)
    per_k = 1000 / N_ROWS  # figures are per 1000 rows
    fill = best_time(lambda: filled(d, rows), repeat=3)
    fit = best_time(lambda: np.linalg.lstsq(X, y, rcond=None), repeat=5)
    build_np = best_time(lambda: design(rows), repeat=3)
    results = [
        (f"CovMatrixF64({d}).add, 1000 rows", fill * per_k),
        (f"{PEER}, per 1000 rows of the fit", fit * per_k),
        ("numpy design matrix from the rows, 1000 rows", build_np * per_k),
        ("add all rows + regression()", (fill + best_time(filled(d, rows).regression)) * per_k),
        (f"design matrix + {PEER}", (build_np + fit) * per_k),
    ]
    report(f"add, d = {d}, {N_ROWS} rows (per 1000 rows)", results, f"{PEER}, per 1000 rows of the fit")


def bench_regression(d):
    rows = dataset(d, N_ROWS, seed=100 + d)
    X, y = design(rows)
    m = filled(d, rows)
    exact_repeat = 2 if d >= 30 else 5
    results = [
        ("regression() (float tier)", best_time(m.regression, repeat=5)),
        ("regression_exact() (exact tier)", best_time(m.regression_exact, repeat=exact_repeat)),
        (PEER, best_time(lambda: np.linalg.lstsq(X, y, rcond=None), repeat=5)),
    ]
    report(f"regression, d = {d}, {N_ROWS} rows (solve only; the state is already accumulated)", results, PEER)
    lst = np.linalg.lstsq(X, y, rcond=None)[0]
    worst = max(abs(a - b) for a, b in zip(m.regression_exact(), lst))
    print(f"   max |exact tier - lstsq| = {worst:.3g}")


def signed(record):
    """The integer of an accumulator record (272 bytes of two's complement limbs)."""
    u = int.from_bytes(record[:272], "little")
    return u - (1 << 2176) if u >> 2175 else u


def normal_equations(m):
    """The integer system the exact tier solves, read from the encoded state:
    A = 2^1074 X'X and r = 2^1074 X'y of the design [1 | x], each equation
    divided by the largest power of two common to it."""
    enc = m.encode()
    d = int.from_bytes(enc[:4], "little")
    off = 5
    sums = [signed(enc[off + 281 * k:]) for k in range(d + 1)]
    off += 281 * (d + 1)
    prods = [signed(enc[off + 282 * i:]) for i in range(d * (d + 3) // 2)]

    def pair(a, b):
        a, b = min(a, b), max(a, b)
        return prods[a * (2 * d - a + 1) // 2 + (b - a)]

    A = [[m.count() << 1074] + sums[:d]] + [[sums[a]] + [pair(a, b) for b in range(d)] for a in range(d)]
    r = [sums[d]] + [prods[d * (d + 1) // 2 + k] for k in range(d)]
    for i in range(d + 1):
        nonzero = [v for v in A[i] + [r[i]] if v]
        shift = min((v & -v).bit_length() - 1 for v in nonzero) if nonzero else 0
        A[i] = [v >> shift for v in A[i]]
        r[i] >>= shift
    return A, r


def bench_exact(d):
    m = filled(d, dataset(d, N_ROWS, seed=200 + d))
    repeat = 7 if d >= 30 else 15
    if flint is None:
        rows = [("regression_exact()", best_time(m.regression_exact, repeat=repeat))]
        base = "regression_exact()"
    else:
        A, r = normal_equations(m)
        fa, fr = flint.fmpz_mat(A), flint.fmpz_mat([[v] for v in r])
        # the same rational solution, coefficient by coefficient
        x = fa.solve(fr)
        assert m.regression_exact() == [float(x[i, 0]) for i in range(d + 1)]
        base = f"{EXACT_PEER} (same integers)"
        ours, peer = best_times([m.regression_exact, lambda: fa.solve(fr)], repeat=repeat)
        rows = [("regression_exact()", ours), (base, peer)]
    bits = max(v.bit_length() for row in normal_equations(m)[0] for v in row)
    report(f"exact regression, d = {d}, {N_ROWS} rows (entries up to {bits} bits)", rows, base)


def main():
    with one_blas_thread():
        bench_add(10)
        for d in (2, 10, 30):
            bench_regression(d)
        if flint is None:
            print("-- python-flint unavailable: the exact solver's peer is skipped")
        for d in (10, 20, 30):
            bench_exact(d)


if __name__ == "__main__":
    main()
