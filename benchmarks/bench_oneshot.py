"""The one-shot reductions (tallix.sum, mean, var, std) against the same work
through the classes, against numpy's reductions along an axis, and pandas'
nullable Float64 columns against the same values in a float64 Series; one
tallix thread, every ratio against its control measured in the same run.

Targets: tallix.sum(x) / tallix.var(x) on 1M values at most 1.1x the class
call; tallix.sum(A, axis=0 / 1) of 1000 x 1000 at most 1.5x numpy.sum; a
Float64 Series of 1e7 values without NA at most 1.5x the float64 Series
(tallix.sum and FastSumF64.extend), with 10% NA and skipna=True at most 2x;
a 10-value call on a Float64 Series at most 2x the numpy-backed one."""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("TALLIX_NUM_THREADS", "1")

import tallix  # noqa: E402
from timing import best_times  # noqa: E402


def ratio_rows(title, pairs, repeat=7, number=1):
    """pairs: (name, fn, control name, control fn); prints each ratio."""
    print(f"-- {title}")
    for name, fn, cname, cfn in pairs:
        t, c = best_times([fn, cfn], repeat=repeat, number=number)
        print(f"   {name:<52s} {t * 1e3:9.3f} ms  {t / c:6.2f}x  {cname} ({c * 1e3:.3f} ms)")


def main():
    rng = np.random.default_rng(0)
    x = rng.standard_normal(1_000_000)

    def fast(v):
        f = tallix.FastSumF64()
        f.extend(v)
        return f.finish().value()

    def moments(v):
        m = tallix.MomentsF64()
        m.extend(v)
        return m.variance()

    ratio_rows("1M float64 values: the function against the class", [
        ("tallix.sum(x)", lambda: tallix.sum(x), "FastSumF64().extend", lambda: fast(x)),
        ("tallix.var(x)", lambda: tallix.var(x), "MomentsF64().extend", lambda: moments(x)),
    ], repeat=9)

    a = rng.standard_normal((1000, 1000))
    ratio_rows("1000 x 1000 C-ordered float64 along an axis", [
        ("tallix.sum(A, axis=0)", lambda: tallix.sum(a, axis=0), "numpy.sum(A, axis=0)", lambda: np.sum(a, axis=0)),
        ("tallix.sum(A, axis=1)", lambda: tallix.sum(a, axis=1), "numpy.sum(A, axis=1)", lambda: np.sum(a, axis=1)),
        ("tallix.mean(A, axis=0)", lambda: tallix.mean(a, axis=0), "numpy.mean(A, axis=0)",
         lambda: np.mean(a, axis=0)),
        ("tallix.var(A, axis=1)", lambda: tallix.var(a, axis=1), "numpy.var(A, axis=1)", lambda: np.var(a, axis=1)),
    ], repeat=9)

    try:
        import pandas as pd
    except ImportError:
        print("   (pandas not installed: its rows are skipped)")
        return
    v = rng.standard_normal(10_000_000)
    plain = pd.Series(v)
    nullable = pd.Series(v, dtype="Float64")
    holes = nullable.copy()
    holes[::10] = pd.NA
    ratio_rows("pandas Float64 Series of 1e7 values", [
        ("tallix.sum(Float64, no NA)", lambda: tallix.sum(nullable), "tallix.sum(float64)", lambda: tallix.sum(plain)),
        ("FastSumF64().extend(Float64, no NA)", lambda: fast(nullable), "the same, float64", lambda: fast(plain)),
        ("tallix.sum(Float64, 10% NA, skipna=True)", lambda: tallix.sum(holes, skipna=True),
         "tallix.sum(float64)", lambda: tallix.sum(plain)),
        ("tallix.mean(Float64, 10% NA, skipna=True)", lambda: tallix.mean(holes, skipna=True),
         "tallix.mean(float64)", lambda: tallix.mean(plain)),
    ], repeat=5)

    frame = pd.DataFrame(rng.standard_normal((200_000, 8)), columns=list("abcdefgh"))
    ratio_rows("pandas DataFrame of 200,000 x 8 float64 (no target)", [
        ("tallix.sum(df, axis=1)", lambda: tallix.sum(frame, axis=1), "df.sum(axis=1)", lambda: frame.sum(axis=1)),
        ("tallix.sum(df)", lambda: tallix.sum(frame), "df.sum()", lambda: frame.sum()),
    ], repeat=7)

    small, small_nullable = pd.Series(v[:10]), pd.Series(v[:10], dtype="Float64")
    ratio_rows("a 10-value call (per call)", [
        ("tallix.sum(Float64 Series of 10)", lambda: tallix.sum(small_nullable),
         "tallix.sum(float64 Series of 10)", lambda: tallix.sum(small)),
        ("FastSumF64().extend(Float64 Series of 10)", lambda: fast(small_nullable),
         "the same, float64", lambda: fast(small)),
    ], repeat=9, number=2000)


if __name__ == "__main__":
    main()
