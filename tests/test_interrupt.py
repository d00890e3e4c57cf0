"""Ctrl-C during every kind of long call, on every kind of data, with the
calling thread alone and with the worker pool: SIGINT (sent by another
process, at a moment when the call is running) stops the call with
KeyboardInterrupt well under a second later, and the object is exactly as it
was before the call (or, when the signal comes just as the call returns, as
the whole call leaves it: never in between). (How fast, within that bound, is measured by
benchmarks/bench_interrupt.py, not asserted here.)"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = textwrap.dedent("""
    import json, os, signal, subprocess, sys, time
    import numpy as np
    import pyarrow as pa
    import tallix

    n = 1 << 18
    def kind(name, seed):
        r = np.random.default_rng(seed)
        if name == "benign":
            return r.standard_normal(n)
        if name == "spread":
            return r.standard_normal(n) * np.exp2(r.integers(-900, 901, n).astype(float))
        if name == "adversarial":
            return r.integers(0, 2**64, n, dtype=np.uint64).view(np.float64)
        return r.standard_normal(n) * np.exp2(r.integers(-500, 501, n).astype(float))  # wide products

    helper = subprocess.Popen(
        [sys.executable, "-c",
         "import os, signal, sys, time\\n"
         "for line in sys.stdin:\\n"
         "    time.sleep(float(line))\\n"
         "    t = time.monotonic()\\n"
         "    os.kill(int(sys.argv[1]), signal.SIGINT)\\n"
         "    print(t, flush=True)\\n", str(os.getpid())],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    call_returned = [False]

    def returning(f):
        def g():
            try:
                f()
            except ValueError:  # dot of random bits: ExactnessLost
                pass
            call_returned[0] = True
        return g

    def interrupt(make, state):
        # make(k): (object or None, call) for an input k times larger; k
        # grows until the call is still running when the signal comes (a
        # signal that comes after the call returned is caught in the sleep).
        k = 16
        while True:
            obj, call = make(k)
            before = state(obj)
            call_returned[0] = False
            helper.stdin.write("0.03\\n")
            helper.stdin.flush()
            try:
                call()
                time.sleep(5)
            except KeyboardInterrupt:
                end = time.monotonic()
                sent = float(helper.stdout.readline())
                after = state(obj)
                if not call_returned[0] and after != before:
                    # The signal may also come as the call returns, done:
                    # then the state is the whole call's, never a part.
                    whole, done = make(k)
                    done()
                    call_returned[0] = after == state(whole)
                    if not call_returned[0]:
                        return {"latency": end - sent, "unchanged": False}
                if call_returned[0]:
                    k *= 4
                    continue
                return {"latency": end - sent, "unchanged": True}

    def chunked(x, k):
        return pa.chunked_array([pa.array(x)] * k)

    def seeded(cls, *args):
        # An object with a state of its own, to be found unchanged.
        o = cls(*args)
        if cls is tallix.CovMatrixF64:
            o.add([1.5] * args[0], 2.0)
        elif cls in (tallix.CovF64, tallix.WeightedMomentsF64):
            o.add(1.5, 2.0)
        else:
            o.add(1.5)
        return o

    def state(o):
        if o is None:
            return b""
        if isinstance(o, tallix.FastSumF64):
            return o.finish().to_bytes()
        if isinstance(o, (tallix.CovMatrixF64, tallix.HistogramF64)):
            return o.encode()
        if isinstance(o, tallix.DotF64):
            return o.state_hash()
        return o.to_bytes()

    results = {}
    for data in sys.argv[1].split(","):
        x, y = kind(data, 1), kind(data, 2)
        w = np.abs(y)
        one = {
            "SumF64": lambda k: (lambda o: (o, returning(lambda: o.extend(chunked(x, k)))))(seeded(tallix.SumF64)),
            "FastSumF64": lambda k: (lambda o: (o, returning(lambda: o.extend(chunked(x, k)))))(seeded(tallix.FastSumF64)),
            "MomentsF64": lambda k: (lambda o: (o, returning(lambda: o.extend(chunked(x, k)))))(seeded(tallix.MomentsF64)),
            "Moments4F64": lambda k: (lambda o: (o, returning(lambda: o.extend(chunked(x, k)))))(seeded(tallix.Moments4F64)),
            "CovF64": lambda k: (lambda o: (o, returning(lambda: o.extend(chunked(x, k), chunked(y, k)))))(seeded(tallix.CovF64)),
            "WeightedMomentsF64": lambda k: (lambda o: (o, returning(lambda: o.extend(chunked(x, k), chunked(w, k)))))(
                seeded(tallix.WeightedMomentsF64)),
            "DotF64": lambda k: (lambda o: (o, returning(lambda: o.extend(chunked(x, k), chunked(y, k)))))(tallix.DotF64()),
            "dot": lambda k: (None, returning(lambda: tallix.dot(chunked(x, k), chunked(y, k)))),
            "HistogramF64": lambda k: (lambda o: (o, returning(lambda: o.extend(chunked(x, k)))))(
                seeded(tallix.HistogramF64, [-1e300, -1.0, 0.0, 1.0, 1e300])),
            "CovMatrixF64": lambda k: (lambda o: (o, returning(lambda: o.extend(
                pa.table({str(j): chunked(np.roll(x, j), k) for j in range(4)}), chunked(y, k)))))(
                seeded(tallix.CovMatrixF64, 4)),
        }
        for name, make in one.items():
            results[f"{name} {data}"] = interrupt(make, state)
    lists = {}
    def long_list(k):  # floats and ints, made before the call
        lists.clear()
        lists[k] = [1.5, 2] * (k << 16)
        return lists[k]
    results["SumF64 list"] = interrupt(
        lambda k: (lambda o, xs: (o, returning(lambda: o.extend(xs))))(seeded(tallix.SumF64), long_list(k)), state)
    print(json.dumps(results), flush=True)
    # A signal that the helper sent late (on a stalled machine, after the
    # round it was meant for) must not end this process as it exits: SIGINT
    # is ignored from here, and the helper finishes first.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    helper.stdin.close()
    helper.wait()
""")


def _child_env(threads):
    env = dict(os.environ, TALLIX_NUM_THREADS=str(threads))
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


@pytest.mark.parametrize("threads", [1, 2])
def test_sigint_stops_every_long_call_and_leaves_the_object_unchanged(threads):
    pytest.importorskip("pyarrow")
    pytest.importorskip("numpy")
    kinds = "benign,spread,adversarial,wide"
    out = subprocess.run([sys.executable, "-c", CHILD, kinds], capture_output=True, text=True,
                         env=_child_env(threads), timeout=900)
    assert out.returncode == 0, out.stderr[-3000:]
    results = json.loads(out.stdout.strip().splitlines()[-1])
    assert len(results) == 41
    slow = {name: r for name, r in results.items() if "error" in r or r["latency"] >= 1.0}
    assert not slow, slow
    changed = [name for name, r in results.items() if not r["unchanged"]]
    assert not changed, changed
