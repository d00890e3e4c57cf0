"""extend(): a whole numpy array in one call, against the peer that computes
the same statistic on the same values (1M values; 100k rows of d = 10 for the
covariance matrix). Each tallix figure includes the readout."""
import math
import os
import statistics
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tallix  # noqa: E402
from timing import best_time, report  # noqa: E402

N = 1_000_000
ROWS, D = 100_000, 10


def moments(xs):
    m = tallix.MomentsF64()
    m.extend(xs)
    return m.variance()


def cov(xs, ys):
    c = tallix.CovF64()
    c.extend(xs, ys)
    return c.covariance()


def regression(X, y):
    m = tallix.CovMatrixF64(D)
    m.extend(X, y)
    return m.regression()


def regression_exact(X, y):
    m = tallix.CovMatrixF64(D)
    m.extend(X, y)
    return m.regression_exact()


def histogram(xs, edges):
    h = tallix.HistogramF64(edges)
    h.extend(xs)
    return h.counts()


def total(xs):
    s = tallix.SumF64()
    s.extend(xs)
    return s.value()


def main():
    rng = np.random.default_rng(2024)
    xs = 1e9 + rng.uniform(-1.0, 1.0, N)  # a large offset: one-pass float formulas lose digits
    ys = 3.0 * xs + rng.standard_normal(N)
    xs_list = xs.tolist()
    X = rng.standard_normal((ROWS, D))
    y = 0.5 + X @ rng.uniform(-2, 2, D) + 0.1 * rng.standard_normal(ROWS)
    X1 = np.hstack([np.ones((ROWS, 1)), X])
    z = rng.standard_normal(N)
    edges = np.linspace(-4.0, 4.0, 101)
    print(f"   {N} values; {ROWS} rows x {D} columns for the matrix")

    report("MomentsF64.extend + variance()", [
        ("numpy.var", best_time(lambda: np.var(xs))),
        ("statistics.pvariance (list)", best_time(lambda: statistics.pvariance(xs_list), repeat=1)),
        ("tallix (ndarray)", best_time(lambda: moments(xs))),
        ("tallix (list)", best_time(lambda: moments(xs_list), repeat=3)),
    ], "numpy.var")
    report("CovF64.extend + covariance()", [
        ("numpy.cov", best_time(lambda: np.cov(xs, ys, bias=True)[0, 1])),
        ("tallix", best_time(lambda: cov(xs, ys))),
    ], "numpy.cov")
    report("CovMatrixF64.extend + regression", [
        ("numpy.linalg.lstsq", best_time(lambda: np.linalg.lstsq(X1, y, rcond=None))),
        ("tallix regression()", best_time(lambda: regression(X, y), repeat=3)),
        ("tallix regression_exact()", best_time(lambda: regression_exact(X, y), repeat=3)),
    ], "numpy.linalg.lstsq")
    report("HistogramF64.extend (100 bins)", [
        ("numpy.histogram", best_time(lambda: np.histogram(z, bins=edges))),
        ("tallix", best_time(lambda: histogram(z, edges))),
    ], "numpy.histogram")
    report("SumF64.extend + value()", [
        ("numpy.sum", best_time(lambda: np.sum(z))),
        ("math.fsum (ndarray)", best_time(lambda: math.fsum(z), repeat=3)),
        ("tallix", best_time(lambda: total(z))),
    ], "numpy.sum")
    exact = statistics.pvariance(xs_list)
    print(f"   variance: tallix == statistics.pvariance: {moments(xs) == exact};"
          f" numpy.var relative error {abs(float(np.var(xs)) - exact) / exact:.2e}")
    print(f"   sum: tallix == math.fsum: {total(z) == math.fsum(z)}")


if __name__ == "__main__":
    main()
