"""Threads: the interpreter lock released during long calls, several cores
inside one call, and the latency of Ctrl-C. Every figure is a ratio measured
in one run, beside a control: a compute-only loop (SHA-256 of a buffer, which
releases the lock) in two threads against the same work one after the other,
whose speed-up says how much of a second core the machine gave us meanwhile.

Each configuration runs in its own process, since the thread count
(TALLIX_NUM_THREADS) is read once per process; the processes run in turns,
ROUNDS times, and the medians are printed."""
import json
import os
import statistics
import subprocess
import sys
import textwrap

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))

PRELUDE = """
import gc, hashlib, json, os, signal, threading, time
import numpy as np
import tallix

def best(fn, repeat=5):
    b = float("inf")
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        b = min(b, time.perf_counter() - t0)
    return b

def in_threads(fns):
    ts = [threading.Thread(target=f) for f in fns]
    for t in ts:
        t.start()
    for t in ts:
        t.join()

def two_threads_speedup(f, g):
    seq = best(lambda: (f(), g()))
    par = best(lambda: in_threads([f, g]))
    return seq / par

def adversarial(n, seed):
    rng = np.random.default_rng(seed)
    return rng.standard_normal(n) * np.exp2(rng.integers(-1000, 1000, n).astype(float))

buf = bytes(24_000_000)
control = lambda: two_threads_speedup(lambda: hashlib.sha256(buf).digest(), lambda: hashlib.sha256(buf).digest())
out = {}
"""

# Two Python threads, each extending its own 20M array, against one after
# the other; numpy.sum the same way. One thread per call, so that the pool
# does not already use the second core in the sequential run.
TWO_CALLERS = """
a, b = (np.random.default_rng(k).standard_normal(20_000_000) for k in (1, 2))
out["control"] = control()
out["tallix"] = two_threads_speedup(lambda: tallix.FastSumF64().extend(a), lambda: tallix.FastSumF64().extend(b))
out["numpy"] = two_threads_speedup(lambda: np.sum(a), lambda: np.sum(b))
out["control_after"] = control()
"""

# One call on the pool: times of a 20M adversarial extend and a 10M dot.
ONE_CALL = """
x = adversarial(20_000_000, 3)
p, q = (np.random.default_rng(k).standard_normal(10_000_000) for k in (4, 5))
out["control"] = control()
out["extend"] = best(lambda: tallix.FastSumF64().extend(x))
out["dot"] = best(lambda: tallix.dot(p, q))
"""

# dask.array: 40M values in 8 chunks, one accumulator per chunk, merged.
DASK = """
import dask, dask.array as da

def chunk_sum(block):
    s = tallix.FastSumF64()
    s.extend(block.ravel())
    return np.array([s.finish()], dtype=object)

def total(parts):
    t = tallix.SumF64()
    for p in parts:
        t.merge(p)
    return t.value()

arr = da.from_array(adversarial(40_000_000, 6), chunks=5_000_000).persist()
def run(scheduler):
    parts = arr.map_blocks(chunk_sum, dtype=object, chunks=(1,)).compute(scheduler=scheduler)
    return total(parts)
out["control"] = control()
sync, threaded = best(lambda: run("synchronous"), 3), best(lambda: run("threads"), 3)
out["tallix"] = sync / threaded
sync_np, threaded_np = best(lambda: arr.sum().compute(scheduler="synchronous"), 3), best(lambda: arr.sum().compute(scheduler="threads"), 3)
out["numpy"] = sync_np / threaded_np
"""

# Ctrl-C: SIGINT from a timer thread during a 200M-value extend (Arrow
# chunks of one array, or numpy tiles) and during regression_exact; the
# latency from the signal to the KeyboardInterrupt.
CTRL_C = """
def latency(call, after):
    sent = []
    timer = threading.Timer(after, lambda: (sent.append(time.perf_counter()), os.kill(os.getpid(), signal.SIGINT)))
    timer.start()
    try:
        call()
    except KeyboardInterrupt:
        return time.perf_counter() - sent[0]
    finally:
        timer.join()
    return None  # ended before the signal
x = adversarial(2_000_000, 7)
try:
    import pyarrow as pa
    big = pa.chunked_array([pa.array(x)] * 100)
except ImportError:
    big = np.tile(x, 100)
rng = np.random.default_rng(8)
d = 240
c = tallix.CovMatrixF64(d)
c.extend(rng.standard_normal((2 * d, d)) * np.exp2(rng.integers(-60, 60, (2 * d, d))), rng.standard_normal(2 * d))
out["FastSumF64.extend"] = latency(lambda: tallix.FastSumF64().extend(big), 0.03)
out["Moments4F64.extend"] = latency(lambda: tallix.Moments4F64().extend(big), 0.3)
out["regression_exact"] = latency(c.regression_exact, 0.3)
"""


def child(body, threads):
    env = dict(os.environ)
    env.pop("TALLIX_NUM_THREADS", None)
    if threads is not None:
        env["TALLIX_NUM_THREADS"] = str(threads)
    code = textwrap.dedent(PRELUDE) + textwrap.dedent(body) + "\nprint(json.dumps(out))\n"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise RuntimeError(r.stderr)
    return json.loads(r.stdout.strip().splitlines()[-1])


def medians(runs):
    keys = runs[0].keys()
    return {k: statistics.median(r[k] for r in runs if r[k] is not None) if any(r[k] is not None for r in runs)
            else None for k in keys}


def main():
    two, one, pooled, dask_runs, ctrl = [], [], [], [], []
    have_dask = subprocess.run([sys.executable, "-c", "import dask.array"], capture_output=True).returncode == 0
    for _ in range(ROUNDS):
        two.append(child(TWO_CALLERS, 1))
        one.append(child(ONE_CALL, 1))
        pooled.append(child(ONE_CALL, 2))
        if have_dask:
            dask_runs.append(child(DASK, 1))
        ctrl.append(child(CTRL_C, None))
    t, o, p = medians(two), medians(one), medians(pooled)
    print(f"-- medians of {ROUNDS} rounds; control = speed-up of a compute-only loop in two threads")
    print(f"   two Python threads, FastSumF64.extend of 20M each: speed-up {t['tallix']:.2f}x, "
          f"numpy.sum {t['numpy']:.2f}x; ratio {t['tallix'] / t['numpy']:.2f} (target >= 0.9); "
          f"control {t['control']:.2f}x / {t['control_after']:.2f}x")
    print(f"   FastSumF64.extend, 20M adversarial: 2 threads {p['extend'] * 1e3:.1f} ms / 1 thread "
          f"{o['extend'] * 1e3:.1f} ms = {p['extend'] / o['extend']:.2f} (target <= 0.6 with two free cores); "
          f"control {p['control']:.2f}x")
    print(f"   dot, two 10M arrays: 2 threads {p['dot'] * 1e3:.1f} ms / 1 thread {o['dot'] * 1e3:.1f} ms = "
          f"{p['dot'] / o['dot']:.2f}")
    if dask_runs:
        k = medians(dask_runs)
        print(f"   dask.array, 40M values in 8 chunks: threaded / synchronous speed-up {k['tallix']:.2f}x "
              f"(numpy sum {k['numpy']:.2f}x; target >= 1.6 with two free cores); control {k['control']:.2f}x")
    c = medians(ctrl)
    for name in ("FastSumF64.extend", "Moments4F64.extend", "regression_exact"):
        v = c[name]
        print(f"   Ctrl-C during {name}: " + ("ended before the signal" if v is None else f"{v * 1e3:.0f} ms")
              + " (target <= 200 ms)")


if __name__ == "__main__":
    main()
