"""CovMatrixF64: cost of add per row and of both regression tiers, beside
numpy.linalg.lstsq on the same rows (with an intercept column)."""
import os
import random
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tallix  # noqa: E402
from timing import best_time, report  # noqa: E402

N_ROWS = 2000
PEER = "numpy.linalg.lstsq"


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


def main():
    bench_add(10)
    for d in (2, 10, 30):
        bench_regression(d)


if __name__ == "__main__":
    main()
