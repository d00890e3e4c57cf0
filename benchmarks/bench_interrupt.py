"""Ctrl-C latency: the time from SIGINT to the KeyboardInterrupt that a long
call raises, for every kind of call that releases the interpreter lock and
for a long list conversion, on each kind of data (benign: standard normal;
spread: normal values scaled by 2**k, k uniform in +-900; adversarial: random
bits; wide: pairs whose products span the whole exponent range), with the
calling thread alone (TALLIX_NUM_THREADS=1) and with the pool (2 threads).

Each case is interrupted INTERRUPTS times (at a random moment 20-80 ms into
a call sized to last well beyond that) and the median and maximum latency
are printed. The inputs are chunked Arrow arrays that repeat one array, so a
long call needs little memory. Each thread count runs in its own process
(the count is read once per process). The control is the same measurement of
a call that polls nothing (time.sleep), whose latency is the interpreter's
own: what remains is the call's."""
import json
import os
import subprocess
import sys
import textwrap

INTERRUPTS = int(os.environ.get("BENCH_INTERRUPTS", "10"))
THREADS = os.environ.get("BENCH_INTERRUPT_THREADS", "1,2").split(",")

CHILD = textwrap.dedent("""
    import json, os, random, signal, statistics, subprocess, sys, threading, time
    import numpy as np
    import pyarrow as pa
    import tallix

    INTERRUPTS = int(sys.argv[1])
    only = set(sys.argv[2].split(",")) if len(sys.argv) > 2 and sys.argv[2] else None
    n = 1 << 20
    rng = np.random.default_rng(5)

    def kind(name, seed):
        r = np.random.default_rng(seed)
        if name == "benign":
            return r.standard_normal(n)
        if name == "spread":
            return r.standard_normal(n) * np.exp2(r.integers(-900, 901, n).astype(float))
        if name == "adversarial":
            return r.integers(0, 2**64, n, dtype=np.uint64, endpoint=False).view(np.float64)
        if name == "wide":  # each factor within +-500: products over the whole range
            return r.standard_normal(n) * np.exp2(r.integers(-500, 501, n).astype(float))
        raise ValueError(name)

    def chunked(x, k):
        return pa.chunked_array([pa.array(x)] * k)

    # The signal comes from another process (a thread of this one would need
    # the interpreter lock to send it, which a conversion holds): it sleeps
    # the delay it is sent, sends SIGINT and answers with the time it sent it
    # (time.monotonic, one clock for every process).
    helper = subprocess.Popen(
        [sys.executable, "-c",
         "import os, signal, sys, time\\n"
         "for line in sys.stdin:\\n"
         "    time.sleep(float(line))\\n"
         "    t = time.monotonic()\\n"
         "    os.kill(int(sys.argv[1]), signal.SIGINT)\\n"
         "    print(t, flush=True)\\n", str(os.getpid())],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ended(call):
        # A call's own refusal (dot of random bits: ExactnessLost) ends it too.
        try:
            call()
        except (ValueError, OverflowError):
            pass

    def interrupted(call):
        returned = False
        try:
            helper.stdin.write(f"{random.uniform(0.02, 0.08)}\\n")
            helper.stdin.flush()
            ended(call)
            returned = True
            time.sleep(1.0)  # the signal comes in here
        except KeyboardInterrupt:
            end = time.monotonic()
            sent = float(helper.stdout.readline())
            return None if returned else end - sent
        helper.stdout.readline()
        return None

    def sized(make, target=0.4):
        # A call of about `target` seconds (at least), from a timed short one.
        k = 4
        while True:
            call = make(k)
            t0 = time.perf_counter()
            ended(call)
            took = time.perf_counter() - t0
            if took >= target or k >= 1 << 14:
                return call
            k = min(1 << 14, max(k * 2, int(k * target / max(took, 1e-4)) + 1))

    def cases():
        for data in ("benign", "spread", "adversarial", "wide"):
            x, y = kind(data, 1), kind(data, 2)
            w = np.abs(y)
            yield f"SumF64.extend {data}", lambda k: (lambda X=chunked(x, k): tallix.SumF64().extend(X))
            yield f"FastSumF64.extend {data}", lambda k: (lambda X=chunked(x, k): tallix.FastSumF64().extend(X))
            yield f"MomentsF64.extend {data}", lambda k: (lambda X=chunked(x, k): tallix.MomentsF64().extend(X))
            yield f"Moments4F64.extend {data}", lambda k: (lambda X=chunked(x, k): tallix.Moments4F64().extend(X))
            yield f"CovF64.extend {data}", lambda k: (
                lambda X=chunked(x, k), Y=chunked(y, k): tallix.CovF64().extend(X, Y))
            yield f"WeightedMomentsF64.extend {data}", lambda k: (
                lambda X=chunked(x, k), W=chunked(w, k): tallix.WeightedMomentsF64().extend(X, W))
            yield f"DotF64.extend {data}", lambda k: (
                lambda X=chunked(x, k), Y=chunked(y, k): tallix.DotF64().extend(X, Y))
            yield f"dot {data}", lambda k: (lambda X=chunked(x, k), Y=chunked(y, k): tallix.dot(X, Y))
            yield f"HistogramF64.extend {data}", lambda k: (
                lambda X=chunked(x, k): tallix.HistogramF64([-1e300, -1.0, 0.0, 1.0, 1e300]).extend(X))
            d = 8
            m_rows = n // d

            def cov_rows(k, x=x, y=y):
                t = pa.table({str(j): chunked(np.roll(x, j)[:m_rows], k) for j in range(d)})
                Y = chunked(y[:m_rows], k)
                return lambda: tallix.CovMatrixF64(d).extend(t, Y)
            yield f"CovMatrixF64(8).extend {data}", cov_rows
        big = [12345] * (1 << 24)
        yield "SumF64.extend list of 16M ints", lambda k: (lambda: tallix.SumF64().extend(big))
        m = tallix.CovMatrixF64(240)
        rows = rng.standard_normal((600, 240))
        m.extend(rows, rows @ rng.standard_normal(240) + rng.standard_normal(600))
        yield "CovMatrixF64(240).regression_exact", lambda k: (lambda: m.regression_exact())
        h = tallix.CovMatrixF64(700)
        r2 = rng.standard_normal((50, 700))
        h.extend(r2, r2[:, 0])
        yield "CovMatrixF64(700).state_hash", lambda k: (lambda: h.state_hash())
        yield "control: time.sleep", lambda k: (lambda: time.sleep(0.5))

    out = {}
    for name, make in cases():
        if only and not any(name.startswith(o) for o in only):
            continue
        call = sized(make) if not name.startswith(("control", "CovMatrixF64(240)", "CovMatrixF64(700)")) else make(1)
        lat = []
        tries = 0
        while len(lat) < INTERRUPTS and tries < 3 * INTERRUPTS:
            tries += 1
            v = interrupted(call)
            if v is not None:
                lat.append(v * 1e3)
        out[name] = lat
        print(json.dumps({name: lat}), flush=True)
""")


def run(threads, extra_env=None):
    env = dict(os.environ, TALLIX_NUM_THREADS=threads)
    env.update(extra_env or {})
    args = [sys.executable, "-c", CHILD, str(INTERRUPTS), os.environ.get("BENCH_INTERRUPT_ONLY", "")]
    p = subprocess.run(args, env=env, capture_output=True, text=True, timeout=3600)
    if p.returncode != 0:
        print(p.stdout[-2000:], p.stderr[-3000:])
        raise SystemExit(1)
    result = {}
    for line in p.stdout.splitlines():
        result.update(json.loads(line))
    return result


def main():
    import statistics

    for threads in THREADS:
        print(f"TALLIX_NUM_THREADS={threads}: latency from SIGINT to KeyboardInterrupt, "
              f"ms over {INTERRUPTS} interrupts (median / max)")
        for name, lat in run(threads).items():
            if not lat:
                print(f"  {name:48s} call too short to interrupt")
                continue
            print(f"  {name:48s} {statistics.median(lat):7.1f} / {max(lat):7.1f}   (n={len(lat)})")


if __name__ == "__main__":
    main()
