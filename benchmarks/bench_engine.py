"""The batch engine at every size: FastSumF64.extend, dot, MomentsF64.extend
and SumF64.add against the peer that computes the same figure, and against
the machine's read limit.

Every row is a ratio measured in one run. A round times the peer (the
control) and then the workload on the same data, back to back, and the row
reports the median over rounds of the per-round ratio, so that a second core
taken by another job moves both sides of a ratio together.

The read limit is the fastest of a few plain numpy reductions of the same
large array (each reads every element once and does almost nothing else);
from memory it is the cost of reading alone.

Data: benign = standard normal values; adversarial = random bits with every
exponent and both signs (finite only); wide dot = factors with exponents
spread over 2^-480 .. 2^480 and random signs, so that products spread over
almost the whole range without overflowing or losing exactness.

The engine is measured on one core, as its single-core peers run: the
thread count is 1 unless TALLIX_NUM_THREADS says otherwise
(bench_threads.py measures the pool).

Data that spans many binades: log-uniform magnitudes over 1e-3 .. 1e3,
1e-10 .. 1e10 and 1e-30 .. 1e30 with random signs, lognormal with sigma 3
(positive), and N(0,1) beside them. numpy.dot runs on one BLAS thread
(threadpoolctl) in those rows.

The floors: benchmarks/native/engine_floor.cpp, built with the core's flags
(CMake option TALLIX_ENGINE_FLOOR), times per value (or pair) one 16-byte
load, two 64-bit lane additions and one 16-byte store into one of 2048 rows
chosen by the exponent bits, nothing else, on the same data in the same run,
its rounds interleaved with the workload's. It also prints the engine's
kernel table. Without cmake the floor rows are
skipped.

Usage: bench_engine.py [--quick] [--spread]   (--quick: fewer rounds, for a
smoke run; --spread: only the rows of spread data, the floors and the
kernel table)
"""
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("TALLIX_NUM_THREADS", "1")  # read when the first large call needs the pool

import tallix  # noqa: E402

try:
    from threadpoolctl import threadpool_limits
except ImportError:  # optional: without it the one-thread numpy.dot column is skipped
    threadpool_limits = None

ROUNDS = 3 if "--quick" in sys.argv else 9
ROUND_SECONDS = 0.02 if "--quick" in sys.argv else 0.05


def per_call(fn, seconds=ROUND_SECONDS):
    """Seconds per call of fn(), from enough calls to fill `seconds`."""
    fn()
    number = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        dt = time.perf_counter() - t0
        if dt >= seconds or number >= 1 << 20:
            return dt / number
        number = max(number * 2, int(number * seconds / max(dt, 1e-7) * 1.1))


def ratio(work, control, rounds=ROUNDS):
    """Median over rounds of time(work) / time(control), and the median
    seconds per call of each."""
    ratios, tw, tc = [], [], []
    for _ in range(rounds):
        c = per_call(control)
        w = per_call(work)
        ratios.append(w / c)
        tw.append(w)
        tc.append(c)
    return statistics.median(ratios), statistics.median(tw), statistics.median(tc)


def adversarial(rng, n):
    u = rng.integers(0, 2**63, n, dtype=np.uint64) | (rng.integers(0, 2, n, dtype=np.uint64) << np.uint64(63))
    e = (u >> np.uint64(52)) & np.uint64(0x7FF)
    e = np.where(e == 0x7FF, np.uint64(0x7FE), e)
    return ((u & np.uint64(0x800FFFFFFFFFFFFF)) | (e << np.uint64(52))).view(np.float64)


def wide_factors(rng, n):
    return rng.choice([-1.0, 1.0], n) * np.ldexp(1 + rng.random(n), rng.integers(-480, 480, n))


def loguniform(rng, n, decades):
    return rng.choice([-1.0, 1.0], n) * 10.0 ** rng.uniform(-decades, decades, n)


SPREAD_KINDS = {
    "N(0,1)": lambda rng, n: rng.standard_normal(n),
    "log-uniform 1e+-3": lambda rng, n: loguniform(rng, n, 3),
    "log-uniform 1e+-10": lambda rng, n: loguniform(rng, n, 10),
    "log-uniform 1e+-30": lambda rng, n: loguniform(rng, n, 30),
    "lognormal sigma=3": lambda rng, n: rng.lognormal(0.0, 3.0, n),
}

ROOT = pathlib.Path(__file__).resolve().parent.parent


def floor_tool():
    """The path of the floor helper, built on first use (None without cmake)."""
    if shutil.which("cmake") is None:
        return None
    build = ROOT / "build" / "engine-floor"
    configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DTALLIX_ENGINE_FLOOR=ON", "-DTALLIX_BUILD_PYTHON=OFF",
                 "-DCMAKE_BUILD_TYPE=Release"]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    for cmd in (configure, ["cmake", "--build", str(build), "--target", "engine_floor", "-j2"]):
        if subprocess.run(cmd, capture_output=True).returncode != 0:
            return None
    return build / "engine_floor"


class Floor:
    """The floor helper on these arrays, one timed round per call of
    round() (nanoseconds per value or pair), so that its rounds interleave
    with the workload's."""

    def __init__(self, tool, *arrays):
        self.dir = tempfile.TemporaryDirectory()
        paths = []
        for i, a in enumerate(arrays):
            path = os.path.join(self.dir.name, f"{i}.bin")
            np.ascontiguousarray(a, dtype=np.float64).tofile(path)
            paths.append(path)
        self.proc = subprocess.Popen([str(tool), "pairs" if len(arrays) == 2 else "values", *paths],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.kernels = self.proc.stdout.readline().strip()

    def round(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        return float(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()
        self.dir.cleanup()


def floor_ratio(work, floor, n, rounds=ROUNDS):
    """Median over rounds of (ns per value of work) / (the floor's), each
    round timing the floor then the work; and the medians of each."""
    ratios, tw, tf = [], [], []
    for _ in range(rounds):
        f = floor.round()
        w = per_call(work) / n * 1e9
        ratios.append(w / f)
        tw.append(w)
        tf.append(f)
    return statistics.median(ratios), statistics.median(tw), statistics.median(tf)


def spread_rows(t, rng, benign_all, adv_all):
    """The rows of data spanning many binades, and the per-value routes
    against their floors."""
    tool = floor_tool()
    if tool is not None:
        floor = Floor(tool, benign_all[:1000])
        print(f"   kernel table: {floor.kernels}", flush=True)
        floor.close()
    one_blas = threadpool_limits is not None
    if one_blas:
        from threadpoolctl import threadpool_info
        for lib in threadpool_info():
            if lib.get("user_api") == "blas":
                print(f"   BLAS: {lib.get('internal_api')} {lib.get('version')} {lib.get('architecture')}", flush=True)
    for label, make in SPREAD_KINDS.items():
        for n in (1_000_000, 10_000_000):
            xs = make(np.random.default_rng(n + len(label)), n)
            f = tallix.FastSumF64()
            r, tw, _ = ratio(lambda: f.extend(xs), lambda: xs.sum(), rounds=ROUNDS if n < 10_000_000 else 5)
            target = {"N(0,1)": "-", "log-uniform 1e+-3": "-", "log-uniform 1e+-30": "<= 2x" if n < 10_000_000 else
                      "<= 1.5x"}.get(label, "<= 1.5x" if n < 10_000_000 else "<= 1.2x")
            t.add(f"FastSumF64.extend {label} n={n:.0e}", f"{r:.2f}x numpy.sum", target,
                  f"{tw / n * 1e9:.2f} ns/value")
        xs = make(np.random.default_rng(5 + len(label)), 1_000_000)

        def moments(xs=xs):
            m = tallix.MomentsF64()
            m.extend(xs)
            return m.variance()

        r, tw, _ = ratio(moments, lambda xs=xs: np.var(xs))
        target = "<= 1.0x" if label in ("log-uniform 1e+-3", "lognormal sigma=3") else "-"
        t.add(f"MomentsF64.extend + variance() {label} n=1e6", f"{r:.2f}x numpy.var", target,
              f"{tw / 1e6 * 1e9:.2f} ns/value")
        if one_blas:
            ys = benign_all[:1_000_000].copy()
            with threadpool_limits(limits=1, user_api="blas"):
                r, tw, _ = ratio(lambda xs=xs: tallix.dot(xs, ys), lambda xs=xs: np.dot(xs, ys))
            target = {"N(0,1)": "<= 1.5x", "log-uniform 1e+-10": "<= 2x"}.get(label, "-")
            t.add(f"dot {label} x N(0,1) n=1e6", f"{r:.2f}x numpy.dot (1 thread)", target,
                  f"{tw / 1e6 * 1e9:.2f} ns/pair")
    # CovMatrixF64.extend of log-uniform 1e+-10 columns, against numpy.cov.
    full = loguniform(np.random.default_rng(9), 400_000 * 5, 10).reshape(400_000, 5)
    rows, ys = full[:, :4].copy(), full[:, 4].copy()

    def cov():
        c = tallix.CovMatrixF64(4)
        c.extend(rows, ys)
        return c

    if one_blas:
        with threadpool_limits(limits=1, user_api="blas"):
            r, tw, _ = ratio(cov, lambda: np.cov(full, rowvar=False))
        t.add("CovMatrixF64(4).extend log-uniform 1e+-10 rows=4e5, 4+1 columns", f"{r:.2f}x numpy.cov (1 thread)", "-",
              f"{tw / 4e5 * 1e9:.1f} ns/row")
    # Random bits, against the bare row update on the same data.
    if tool is None:
        return
    for n in (10_000, 1_000_000, 10_000_000):
        adv = adv_all[:n].copy() if n < 10_000_000 else adv_all
        f = tallix.FastSumF64()
        floor = Floor(tool, adv)
        r, tw, fl = floor_ratio(lambda: f.extend(adv), floor, n, rounds=ROUNDS if n < 10_000_000 else 5)
        floor.close()
        t.add(f"FastSumF64.extend adversarial n={n:.0e}", f"{r:.2f}x floor", "<= 1.4x floor",
              f"{tw:.2f} ns/value; floor {fl:.2f} ns/value")
    n = 1_000_000
    xw, yw = wide_factors(rng, n), wide_factors(rng, n)
    floor = Floor(tool, xw, yw)
    r, tw, fl = floor_ratio(lambda: tallix.dot(xw, yw), floor, n)
    floor.close()
    t.add("dot wide exponents n=1e6", f"{r:.2f}x floor", "<= 1.5x floor", f"{tw:.2f} ns/pair; floor {fl:.2f} ns/pair")


def read_limit(xs):
    """Seconds per pass of the fastest plain numpy reduction of xs."""
    u = xs.view(np.uint64)
    peers = [lambda: np.add.reduce(xs), lambda: np.maximum.reduce(xs), lambda: np.bitwise_or.reduce(u)]
    return min(statistics.median(per_call(p) for _ in range(3)) for p in peers)


class Table:
    def __init__(self):
        self.rows = []

    def add(self, workload, figure, target, note=""):
        self.rows.append((workload, figure, target, note))
        print(f"   {workload:<58s} {figure:>22s}   target {target:<22s} {note}", flush=True)


def main():
    np.seterr(all="ignore")
    rng = np.random.default_rng(17)
    big = 20_000_000
    benign_all = rng.standard_normal(big)
    adv_all = adversarial(rng, 10_000_000)
    t = Table()
    print(f"   median of {ROUNDS} rounds; each figure is a ratio to the control measured in the same round")
    if "--spread" in sys.argv:
        spread_rows(t, rng, benign_all, adv_all)
        return

    def fast_extend(xs):
        f = tallix.FastSumF64()
        return lambda: f.extend(xs)

    # FastSumF64.extend on benign data, in cache, against numpy.sum.
    for n in (1_000, 10_000, 100_000, 1_000_000):
        xs = benign_all[:n].copy()
        r, tw, _ = ratio(fast_extend(xs), lambda: xs.sum())
        target = "<= 1.2x" if n < 10_000 else "<= 1.15x"
        t.add(f"FastSumF64.extend benign n={n:.0e}", f"{r:.2f}x numpy.sum", target, f"{tw / n * 1e9:.2f} ns/value")

    # From memory, against the read limit and against numpy.sum.
    for n in (10_000_000, 20_000_000):
        xs = benign_all[:n]
        limit = read_limit(xs)
        f = tallix.FastSumF64()
        r, tw, _ = ratio(lambda: f.extend(xs), lambda: np.maximum.reduce(xs), rounds=max(3, ROUNDS // 2))
        tw_rel = tw / limit
        r_sum, _, _ = ratio(lambda: f.extend(xs), lambda: xs.sum(), rounds=max(3, ROUNDS // 2))
        t.add(f"FastSumF64.extend benign n={n:.0e} (from memory)", f"{tw_rel:.2f}x read limit", "<= 1.05x read limit",
              f"{r_sum:.2f}x numpy.sum; read limit {limit / n * 1e9:.2f} ns/value")

    # Adversarial data, against benign data of the same size.
    for n in (10_000, 100_000, 1_000_000, 10_000_000):
        adv = adv_all[:n].copy() if n < 10_000_000 else adv_all
        ben = benign_all[:n].copy() if n < 10_000_000 else benign_all[:n]
        fa, fb = tallix.FastSumF64(), tallix.FastSumF64()
        r, tw, _ = ratio(lambda: fa.extend(adv), lambda: fb.extend(ben), rounds=ROUNDS if n < 10_000_000 else 3)
        target = "<= 2.5x benign" if n < 100_000 else "<= 1.5x benign"
        r_np, _, _ = ratio(lambda: fa.extend(adv), lambda: ben.sum(), rounds=3)
        t.add(f"FastSumF64.extend adversarial n={n:.0e}", f"{r:.2f}x benign", target,
              f"{r_np:.2f}x numpy.sum; {tw / n * 1e9:.2f} ns/value")

    # SumF64.extend: the same engine, the same speed (no copy of the input).
    xs = benign_all[:1_000_000].copy()
    s = tallix.SumF64()
    f = tallix.FastSumF64()
    r, _, _ = ratio(lambda: s.extend(xs), lambda: f.extend(xs))
    t.add("SumF64.extend benign n=1e6", f"{r:.2f}x FastSumF64.extend", "~1x")

    # dot, against numpy.dot with its default threads and with one BLAS thread.
    n = 1_000_000
    x, y = benign_all[:n].copy(), benign_all[n:2 * n].copy()
    xw, yw = wide_factors(rng, n), wide_factors(rng, n)
    for label, (a, b), target in (("benign", (x, y), "<= 1.0x"), ("wide exponents", (xw, yw), "<= 2x")):
        work = lambda a=a, b=b: tallix.dot(a, b)  # noqa: E731
        r_def, tw, _ = ratio(work, lambda a=a, b=b: np.dot(a, b))
        note = f"default threads: {r_def:.2f}x numpy.dot; {tw / n * 1e9:.2f} ns/pair"
        if threadpool_limits is not None:
            with threadpool_limits(limits=1, user_api="blas"):
                r_one, _, _ = ratio(work, lambda a=a, b=b: np.dot(a, b))
            t.add(f"dot {label} n=1e6", f"{r_one:.2f}x numpy.dot (1 thread)", target, note)
        else:
            t.add(f"dot {label} n=1e6", "n/a (no threadpoolctl)", target, note)

    # MomentsF64.extend + variance() on N(0,1) data, against numpy.var.
    xs = benign_all[:1_000_000].copy()

    def moments():
        m = tallix.MomentsF64()
        m.extend(xs)
        return m.variance()

    r, _, _ = ratio(moments, lambda: np.var(xs))
    t.add("MomentsF64.extend + variance() N(0,1) n=1e6", f"{r:.2f}x numpy.var", "<= 0.5x")

    # SumF64.add(x) in a Python loop, against list.append; random signs.
    vals = benign_all[:200_000].tolist()
    acc = tallix.SumF64()
    out = []

    def add_loop():
        add = acc.add
        for v in vals:
            add(v)

    def append_loop():
        out.clear()
        app = out.append
        for v in vals:
            app(v)

    r, _, _ = ratio(add_loop, append_loop)
    t.add("SumF64.add(x) Python loop, random signs", f"{r:.2f}x list.append", "<= 1.2x")

    spread_rows(t, rng, benign_all, adv_all)


if __name__ == "__main__":
    main()
