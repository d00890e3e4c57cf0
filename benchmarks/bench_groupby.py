"""Group-by: SumMap.extend and MomentsMap.extend (with their whole-map
readouts) against pandas' and polars' group-by on the same keys and values,
N(0,1) values. One tallix thread (TALLIX_NUM_THREADS=1), one polars thread
(POLARS_MAX_THREADS=1): the script runs itself in a child process with both
set when they are not.

Workloads: 1M rows with 1,000 keys (categorical or Arrow dictionary keys,
then Arrow string or object keys), and 10M rows with 100,000 keys (object
keys, then categorical keys beside a native floor: np.bincount, one random
update of one double per row), then the same string keys read in record
batches of 65,536 rows into one map, as a file is read. Every tallix figure includes the readouts
(values(), or means() and sample_variances()). Ratios are to pandas on the
same column."""
import os
import subprocess
import sys

WANT = {"TALLIX_NUM_THREADS": "1", "POLARS_MAX_THREADS": "1"}

if any(os.environ.get(k) != v for k, v in WANT.items()):
    sys.exit(subprocess.call([sys.executable, os.path.abspath(__file__), *sys.argv[1:]], env={**os.environ, **WANT}))

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tallix  # noqa: E402
from timing import best_times, one_blas_thread  # noqa: E402

try:
    import pandas as pd
except ImportError:
    pd = None
try:
    import pyarrow as pa
except ImportError:
    pa = None
try:
    import polars as pl
except ImportError:
    pl = None


def sums(keys, xs):
    m = tallix.SumMap()
    m.extend(keys, xs)
    return m.values()


def moments(keys, xs):
    m = tallix.MomentsMap()
    m.extend(keys, xs)
    return m.means(), m.sample_variances()


def table(title, rows, base, repeat):
    """rows: (name, fn); prints each best time and its ratio to `base`'s."""
    names = [n for n, _ in rows]
    times = best_times([f for _, f in rows], repeat=repeat)
    ref = times[names.index(base)]
    print(f"-- {title}")
    for name, t in zip(names, times):
        print(f"   {name:<58s} {t * 1e3:10.2f} ms   {t / ref:6.2f}x {base}")


def workloads(n, n_keys, repeat, big):
    rng = np.random.default_rng(20261217)
    pool = np.array([f"key{i:07d}" for i in range(n_keys)], dtype=object)
    codes = rng.integers(0, n_keys, n)
    obj = pool[codes]
    xs = rng.standard_normal(n)
    frame = pd.DataFrame({"k": obj, "v": xs})
    cat_frame = frame.assign(k=frame["k"].astype("category"))
    cat = cat_frame["k"].array
    arrow_str = pa.array(obj, pa.string()) if pa else None
    arrow_dict = arrow_str.dictionary_encode() if pa else None
    pl_str = pl.DataFrame({"k": pl.Series(obj.tolist(), dtype=pl.String), "v": xs}) if pl else None
    pl_cat = pl_str.with_columns(pl.col("k").cast(pl.Categorical)) if pl else None
    where = f"{n:,} rows, {n_keys:,} keys"

    def pandas_sum(df):
        return df.groupby("k", observed=True, sort=False)["v"].sum()

    def pandas_moments(df):
        return df.groupby("k", observed=True, sort=False)["v"].agg(["mean", "var"])

    def polars_sum(df):
        return df.group_by("k").agg(pl.col("v").sum())

    def polars_moments(df):
        return df.group_by("k").agg(pl.col("v").mean().alias("m"), pl.col("v").var().alias("s"))

    if not big:
        rows = [("pandas groupby().sum(), categorical", lambda: pandas_sum(cat_frame)),
                ("SumMap.extend + values(), pandas Categorical", lambda: sums(cat, xs))]
        if pa:
            rows.append(("SumMap.extend + values(), Arrow dictionary", lambda: sums(arrow_dict, xs)))
        if pl:
            rows.append(("polars group_by().agg(sum), Categorical", lambda: polars_sum(pl_cat)))
        table(f"keyed sums, categorical keys ({where})", rows, "pandas groupby().sum(), categorical", repeat)

        rows = [("pandas groupby().sum(), object", lambda: pandas_sum(frame)),
                ("SumMap.extend + values(), object array of str", lambda: sums(obj, xs))]
        if pa:
            rows.append(("SumMap.extend + values(), Arrow string", lambda: sums(arrow_str, xs)))
        if pl:
            rows.append(("polars group_by().agg(sum), String", lambda: polars_sum(pl_str)))
        table(f"keyed sums, string keys ({where})", rows, "pandas groupby().sum(), object", repeat)

    rows = [('pandas groupby().agg(["mean", "var"]), object', lambda: pandas_moments(frame)),
            ("MomentsMap.extend + means() + sample_variances(), object", lambda: moments(obj, xs))]
    if big:
        rows.append(("SumMap.extend + values(), object", lambda: sums(obj, xs)))
        rows.append(("pandas groupby().sum(), object", lambda: pandas_sum(frame)))
    if pl:
        rows.append(("polars group_by().agg(mean, var), String", lambda: polars_moments(pl_str)))
    table(f"keyed moments, object keys ({where})", rows, 'pandas groupby().agg(["mean", "var"]), object', repeat)

    if big:
        rows = [('pandas groupby().agg(["mean", "var"]), categorical', lambda: pandas_moments(cat_frame)),
                ("MomentsMap.extend + means() + sample_variances(), Categorical", lambda: moments(cat, xs)),
                ("SumMap.extend + values(), Categorical", lambda: sums(cat, xs)),
                ("pandas groupby().sum(), categorical", lambda: pandas_sum(cat_frame)),
                ("native floor: np.bincount(codes, weights=xs)", lambda: np.bincount(codes, xs, n_keys))]
        if pl:
            rows.append(("polars group_by().agg(mean, var), Categorical", lambda: polars_moments(pl_cat)))
        table(f"keyed moments, categorical keys ({where})", rows,
              'pandas groupby().agg(["mean", "var"]), categorical', repeat)

        # A column read in record batches (as a file is): every batch into
        # one map that already holds most keys.
        if pa:
            step = 65_536
            batches = [(arrow_str[i:i + step], xs[i:i + step]) for i in range(0, n, step)]

            def in_batches(cls):
                m = cls()
                for k, v in batches:
                    m.extend(k, v)
                return m

            rows = [('pandas groupby().agg(["mean", "var"]), object', lambda: pandas_moments(frame)),
                    ("MomentsMap.extend per batch + means() + sample_variances()",
                     lambda: (lambda m: (m.means(), m.sample_variances()))(in_batches(tallix.MomentsMap))),
                    ("SumMap.extend per batch + values()", lambda: in_batches(tallix.SumMap).values())]
            table(f"keyed moments, Arrow string keys in batches of {step:,} rows ({where})", rows,
                  'pandas groupby().agg(["mean", "var"]), object', repeat)


def main():
    if pd is None:
        print("pandas is not installed: nothing to compare with")
        return
    with one_blas_thread():
        workloads(1_000_000, 1_000, repeat=7, big=False)
        if "--quick" not in sys.argv:
            workloads(10_000_000, 100_000, repeat=3, big=True)


if __name__ == "__main__":
    main()
