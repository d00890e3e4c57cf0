"""Batch inputs from the array ecosystem: FastSumF64.extend on 1M values held
by each kind of container, against the same call on a contiguous float64
ndarray of the same values; the extra memory each call needs; and
CovMatrixF64.extend of 100k x 10 rows from frames and arrays, against
numpy's Gram matrix and against the same sums of products as separate dot
calls."""
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# One thread, as numpy's peers here run (bench_threads.py measures the pool).
os.environ.setdefault("TALLIX_NUM_THREADS", "1")

import tallix  # noqa: E402
from timing import best_time, best_times, one_blas_thread, report, threadpool_limits  # noqa: E402

N = 1_000_000
ROWS, D = 100_000, 10
CONTROL = "float64 ndarray (contiguous)"


def optional(name):
    try:
        return __import__(name)
    except ImportError:
        print(f"   ({name} not installed: its rows are skipped)")
        return None


def fast_sum(xs):
    f = tallix.FastSumF64()
    f.extend(xs)
    return f


def columns(z, tmp):
    """name -> a container of the values of z (1M float64 values, or the
    integers and booleans for those kinds)."""
    pd, pl, pa, xr = (optional(m) for m in ("pandas", "polars", "pyarrow", "xarray"))
    mm = np.memmap(os.path.join(tmp, "values.f8"), dtype=np.float64, mode="w+", shape=z.shape)
    mm[:] = z
    out = {CONTROL: z, "np.memmap": mm, "ndarray subclass (view)": z.view(np.recarray)}
    if pd:
        out["pandas Series"] = pd.Series(z, index=np.arange(N)[::-1])
    if pl:
        out["polars Series"] = pl.Series(z)
    if pa:
        out["pyarrow array"] = pa.array(z)
        out["pyarrow chunked array (10 chunks)"] = pa.chunked_array(np.array_split(z, 10))
    if xr:
        out["xarray DataArray"] = xr.DataArray(z)
    ints = np.round(z * 1e6).astype(np.int64)
    out["int64 ndarray"] = ints
    out["bool ndarray"] = z > 0
    wide = np.empty(2 * N)
    wide[::2] = z
    out["strided float64 (every 2nd)"] = wide[::2]
    out["float32 ndarray"] = z.astype(np.float32)
    out["byte-swapped float64"] = z.astype(">f8")
    return out


def peak_extra_bytes(kind):
    """Extra resident memory at the peak of one extend call on the 10M-value
    input of `kind`, measured in a fresh process (Linux: the peak is reset
    through /proc/self/clear_refs before the call)."""
    code = f"""
import numpy as np, tallix
z = np.random.default_rng(1).standard_normal(10_000_000)
if {kind!r} == "strided":
    w = np.empty(2 * z.size); w[::2] = z; x = w[::2]; del z
elif {kind!r} == "float32":
    x = z.astype(np.float32); del z
elif {kind!r} == "byte-swapped":
    x = z.astype(">f8"); del z
else:
    x = z
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
f = tallix.FastSumF64(); f.extend(x[:10])
open("/proc/self/clear_refs", "w").write("5")
before = status("VmRSS:")
f.extend(x)
print(status("VmHWM:") - before, x.nbytes)
"""
    try:
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                             env=dict(os.environ))
    except (subprocess.CalledProcessError, OSError):
        return None
    extra, nbytes = map(int, out.stdout.split())
    return extra, nbytes


def bench_columns():
    rng = np.random.default_rng(2025)
    z = rng.standard_normal(N)
    with tempfile.TemporaryDirectory() as tmp:
        kinds = columns(z, tmp)
        rows = [(name, best_time(lambda x=x: fast_sum(x), repeat=7)) for name, x in kinds.items()]
        report(f"FastSumF64.extend, {N} values from each container (the readout excluded)", rows, CONTROL)
        del kinds
    print("-- extra memory at the peak of extend on 10M values (80 MB of float64)")
    for kind in ("contiguous", "strided", "float32", "byte-swapped"):
        got = peak_extra_bytes(kind)
        if got is None:
            print(f"   {kind:<40s} (not measurable here)")
            continue
        extra, nbytes = got
        print(f"   {kind:<40s} {extra / 2**20:8.2f} MB   peak {1 + extra / nbytes:5.3f}x the input")


def bench_matrix():
    pd, pl, pa = (optional(m) for m in ("pandas", "polars", "pyarrow"))
    rng = np.random.default_rng(7)
    X = rng.standard_normal((ROWS, D))
    y = 0.5 + X @ rng.uniform(-2, 2, D) + 0.1 * rng.standard_normal(ROWS)
    # The peers: numpy's Gram matrix of [1 | X | y] (one BLAS thread), and the
    # same sums of products as separate tallix.dot calls on contiguous columns.
    X1 = np.hstack([np.ones((ROWS, 1)), X, y[:, None]])
    cols = [np.ascontiguousarray(X[:, k]) for k in range(D)]
    pairs = [(cols[a], cols[b]) for a in range(D) for b in range(a, D)] + [(c, y) for c in cols]

    def dots():
        for a, b in pairs:
            tallix.dot(a, b)

    def extend(rows, ys):
        m = tallix.CovMatrixF64(D)
        m.extend(rows, ys)
        return m

    if threadpool_limits is None:
        print("   (threadpoolctl not installed: the Gram matrix runs with numpy's default threads)")
    XF = np.asfortranarray(X)
    base = "C-ordered float64 ndarray"
    labels = [f"x{k}" for k in range(D)]
    # Idle BLAS threads spin and steal the core the other rows run on: every
    # row runs with one BLAS thread.
    with one_blas_thread():
        # The headline rows in turns, so that a burst of load hits them alike.
        gram, dot_calls, ext = best_times([lambda: X1.T @ X1, dots, lambda: extend(X, y)], repeat=9)
        rows = [
            ("numpy X1.T @ X1 of [1 | X | y], one BLAS thread", gram),
            (f"{len(pairs)} tallix.dot calls on contiguous columns", dot_calls),
            (base, ext),
            ("Fortran-ordered float64 ndarray", best_time(lambda: extend(XF, y), repeat=5)),
        ]
        if pd:
            df = pd.DataFrame(X, columns=labels, index=np.arange(ROWS)[::-1])
            ys = pd.Series(y, index=df.index)
            rows.append(("pandas DataFrame", best_time(lambda: extend(df, ys), repeat=5)))
        if pl:
            pf = pl.DataFrame({k: X[:, i] for i, k in enumerate(labels)})
            ys_pl = pl.Series(y)
            rows.append(("polars DataFrame", best_time(lambda: extend(pf, ys_pl), repeat=5)))
        if pa:
            t = pa.table({k: X[:, i] for i, k in enumerate(labels)})
            ys_pa = pa.array(y)
            rows.append(("pyarrow Table", best_time(lambda: extend(t, ys_pa), repeat=5)))
    report(f"CovMatrixF64({D}).extend, {ROWS} rows (the readout excluded)", rows, base)
    print(f"   {base}: {ext / gram:.2f}x the Gram matrix (target <= 2x), {ext / dot_calls:.2f}x the dot calls "
          "(target <= 1x)")


def main():
    bench_columns()
    bench_matrix()


if __name__ == "__main__":
    main()
