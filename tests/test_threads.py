"""Threads: long calls release the interpreter lock, large batches are summed
on several worker threads with results that never depend on how many, a
pending Ctrl-C stops a long call and leaves its object as it was, and the
module refuses subinterpreters without using up its one initialisation."""
import json
import math
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import tallix


def child_env(threads=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(tallix.__file__), *sys.path]))
    env.pop("TALLIX_NUM_THREADS", None)
    if threads is not None:
        env["TALLIX_NUM_THREADS"] = str(threads)
    return env


def run_child(code, threads=None, timeout=600):
    """Runs `code` in a new interpreter and returns what it printed as JSON."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         env=child_env(threads), timeout=timeout)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---- Results do not depend on the number of threads ---------------------------

# Every batch entry point on inputs large enough to be split across threads
# (several pieces per thread), of values that go every way through the
# engine: exponents over the whole range, subnormals, signed zeros, NaN and
# infinities at random places; inputs in place and converted (float32,
# strided, int64, Arrow chunks). Each state's bytes (or readouts) are printed.
STATES = """
import hashlib, json, numpy as np, tallix
rng = np.random.default_rng(20261216)
n = 3_000_000

def hard(n, specials=True):
    v = rng.standard_normal(n) * np.exp2(rng.integers(-1074, 1000, n).astype(float))
    v[rng.integers(0, n, n // 50)] = rng.choice([0.0, -0.0, 5e-324, -2.2e-308, 1.0, -1.0], n // 50)
    if specials:
        v[rng.integers(0, n, 3)] = [np.nan, np.inf, -np.inf]
    return v

x, y, w = hard(n), hard(n), np.abs(hard(n, specials=False))
finite = hard(n, specials=False)
inputs = {"f64": x, "f32": x.astype(np.float32), "strided": hard(2 * n)[::2],
          "i64": rng.integers(-2**62, 2**62, n), "finite": finite}
try:
    import pyarrow as pa
    inputs["arrow"] = pa.chunked_array([pa.array(x[i:i + 700_001]) for i in range(0, n, 700_001)])
except ImportError:
    pass

def digest(b):
    return hashlib.sha256(b).hexdigest()

out = {}
for kind, data in inputs.items():
    for cls in (tallix.FastSumF64, tallix.SumF64, tallix.MomentsF64):
        s = cls()
        s.extend(data)
        out[f"{cls.__name__}/{kind}"] = digest((s.finish() if cls is tallix.FastSumF64 else s).to_bytes())
for cls in (tallix.SumF32, tallix.Moments4F64, tallix.PnMomentsF64, tallix.ExtremaF64):
    s = cls()
    s.extend(x)
    out[cls.__name__] = digest(s.to_bytes())
d = tallix.DeltasSum(); d.extend(finite); out["DeltasSum"] = d.value().hex()
for cls, other in ((tallix.CovF64, y), (tallix.WeightedMomentsF64, w)):
    s = cls()
    s.extend(x, other)
    out[cls.__name__] = digest(s.to_bytes())
h = tallix.HistogramF64(sorted(set(np.round(rng.standard_normal(40), 3))))
h.extend(np.concatenate([rng.standard_normal(n), x[:1000]]))
out["HistogramF64"] = digest(h.encode())
p = tallix.DotF64(); p.extend(x, y); out["DotF64"] = p.state_hash().hex()
a, b = (rng.standard_normal(n) * np.exp2(rng.integers(-200, 200, n).astype(float)) for _ in range(2))
out["dot"] = tallix.dot(a, b).hex()
for d_ in (3, 40):
    rows = 1_000_000 // d_
    m = tallix.CovMatrixF64(d_)
    m.extend(hard(rows * d_, specials=False).reshape(rows, d_), hard(rows, specials=False))
    out[f"CovMatrixF64({d_})"] = digest(m.encode())

# The one-shot functions, along axes and not.
a = finite[: 2_000_000].reshape(2000, 1000)
out["sum/axis0"] = digest(tallix.sum(a, axis=0).tobytes())
out["sum/axis1"] = digest(tallix.sum(a, axis=1).tobytes())
out["mean/axis0"] = digest(tallix.mean(a, axis=0).tobytes())
out["var/axis1"] = digest(tallix.var(np.random.default_rng(3).standard_normal((2000, 1000)), axis=1).tobytes())
out["mean/all"] = tallix.mean(finite).hex()
# The same sums from slices too short to be split, merged.
s = tallix.FastSumF64()
for i in range(0, n, 300_000):
    s.extend(x[i:i + 300_000])
out["FastSumF64/slices"] = digest(s.finish().to_bytes())
print(json.dumps(out))
"""


def test_states_identical_for_every_thread_count():
    runs = {t: run_child(STATES, threads=t) for t in (1, 2, 3, 8)}
    assert runs[1]["FastSumF64/slices"] == runs[1]["FastSumF64/f64"]
    for t in (2, 3, 8):
        differ = [k for k in runs[1] if runs[t][k] != runs[1][k]]
        assert not differ, f"{t} threads: {differ}"


def test_large_split_sums_are_correctly_rounded():
    # The exact oracle on a batch split across every thread there is.
    rng = np.random.default_rng(5)
    n = 3_000_000
    v = rng.standard_normal(n) * np.exp2(rng.integers(-1074, 960, n).astype(float))
    v[::7] = -v[::7]
    s = tallix.FastSumF64()
    s.extend(v)
    assert s.finish().value() == math.fsum(v.tolist())
    # Products whose error term could fall below the subnormals lose
    # exactness: the dot product's values stay above them.
    w = v * 2.0 ** 40
    w[np.abs(w) < 2.0 ** -900] = 0.0
    assert tallix.dot(w, np.ones(n)) == math.fsum(w.tolist())


@pytest.mark.parametrize("setting, pool_threads", [
    ("1", 0), ("3", 2), ("0", None), ("-2", None), ("two", None), ("", None), ("100000", None),
])
def test_thread_count_from_environment(setting, pool_threads):
    # The pool's threads appear with the first large call: the setting's
    # number less the calling thread; an unusable setting means the
    # processors this process may use (here: two, by its affinity).
    code = """
    import json, os, numpy as np
    cpus = sorted(os.sched_getaffinity(0))[:2]
    os.sched_setaffinity(0, cpus)
    import tallix
    x = np.ones(4_000_000)
    before = len(os.listdir("/proc/self/task"))
    tallix.FastSumF64().extend(x[:1000])
    small = len(os.listdir("/proc/self/task"))
    tallix.FastSumF64().extend(x)
    print(json.dumps([before, small, len(os.listdir("/proc/self/task")), len(cpus)]))
    """
    before, small, after, cpus = run_child(code, threads=setting)
    expected = pool_threads if pool_threads is not None else cpus - 1
    assert small == before and after - before == expected


def test_pool_recreated_in_forked_child():
    code = """
    import json, os, numpy as np, tallix
    x = np.random.default_rng(3).standard_normal(4_000_000)
    s = tallix.FastSumF64(); s.extend(x)
    expected = s.finish().to_bytes()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        c = tallix.FastSumF64(); c.extend(x)
        os.write(w, b"1" if c.finish().to_bytes() == expected else b"0")
        os._exit(0)
    os.waitpid(pid, 0)
    print(json.dumps(os.read(r, 1).decode()))
    """
    assert run_child(code, threads=2, timeout=120) == "1"


# ---- The interpreter lock -------------------------------------------------------

def steps_during(call):
    """Runs call() on another thread; how many steps this thread made meanwhile."""
    done = threading.Event()
    failed = []

    def target():
        try:
            call()
        except BaseException as e:  # noqa: BLE001 - raised below
            failed.append(e)
        finally:
            done.set()

    t = threading.Thread(target=target)
    steps = 0
    t.start()
    while not done.is_set():
        steps += 1
    t.join()
    if failed:
        raise failed[0]
    return steps


def max_steps(call, tries=3):
    best = 0
    for _ in range(tries):
        best = max(best, steps_during(call))
        if best >= 50:
            break
    return best


def adversarial(n, seed=1):
    rng = np.random.default_rng(seed)
    return rng.standard_normal(n) * np.exp2(rng.integers(-1000, 1000, n).astype(float))


def test_long_calls_let_other_threads_run():
    x = adversarial(4_000_000)
    m = tallix.CovMatrixF64(120)
    rng = np.random.default_rng(2)
    m.extend(rng.standard_normal((240, 120)) * np.exp2(rng.integers(-60, 60, (240, 120))), rng.standard_normal(240))
    calls = {
        "extend": lambda: tallix.Moments4F64().extend(x),
        "DotF64.extend": lambda: tallix.DotF64().extend(x, x),
        "CovMatrixF64.extend": lambda: tallix.CovMatrixF64(4).extend(x.reshape(-1, 4), x[:1_000_000]),
        "regression_exact": m.regression_exact,
        "decode": lambda: tallix.CovMatrixF64.decode(wide),
    }
    wide = tallix.CovMatrixF64(400).encode()  # 23 MB
    # Holding the lock, a call lets the other thread make a step or two at
    # its start and end; without it, many (a loaded machine may keep this
    # thread waiting for a core: three tries).
    slow = {name: steps for name, call in calls.items() if (steps := max_steps(call)) < 50}
    assert not slow


def test_object_in_a_long_call_is_borrowed_not_half_done():
    # While one thread extends, the object is borrowed: other threads get
    # the borrow error, and every readout they do get is of the whole state
    # before or after, never of a part.
    x = adversarial(3_000_000)
    for _ in range(3):
        s = tallix.MomentsF64()
        seen, errors = set(), set()
        t = threading.Thread(target=s.extend, args=(x,))
        t.start()
        while t.is_alive():
            for call in (s.count, lambda: s.merge(tallix.MomentsF64())):
                try:
                    seen.add(call())
                except RuntimeError as e:
                    errors.add(str(e))
        t.join()
        assert errors <= {"Already mutably borrowed"}
        assert seen <= {0, len(x), None}
        assert s.count() == len(x)
        if errors:
            return
    pytest.skip("the other thread never ran during the call")


def test_shared_objects_end_as_some_serial_order():
    # Several threads add their own arrays to shared objects, retrying when
    # the object is borrowed, while others read them: the end states are the
    # states of adding every array once, in any order (all orders give the
    # same state).
    rng = np.random.default_rng(11)
    arrays = [adversarial(400_000, seed=k) for k in range(6)]
    arrays[2][17] = np.nan
    arrays[4][5] = -np.inf
    ys = [rng.standard_normal(a.size) for a in arrays]

    def fresh():
        return {"fast": tallix.FastSumF64(), "moments": tallix.MomentsF64(), "dot": tallix.DotF64(),
                "cov": tallix.CovMatrixF64(2), "hist": tallix.HistogramF64([-1.0, 0.0, 1.0])}

    def add(objs, a, y):
        objs["fast"].extend(a)
        objs["moments"].extend(a)
        objs["dot"].extend(a, y)
        objs["cov"].extend(np.stack([a, y], axis=1), y)
        objs["hist"].extend(a)

    def state(objs):
        return {k: (o.finish().to_bytes() if k == "fast" else o.encode() if k in ("cov", "hist") else
                    o.state_hash() if k == "dot" else o.to_bytes()) for k, o in objs.items()}

    serial = fresh()
    for a, y in zip(arrays, ys):
        add(serial, a, y)
    shared = fresh()
    failures = []

    def writer(k):
        try:
            for name, obj in shared.items():
                a, y = arrays[k], ys[k]
                call = {"fast": lambda: obj.extend(a), "moments": lambda: obj.extend(a),
                        "dot": lambda: obj.extend(a, y), "cov": lambda: obj.extend(np.stack([a, y], axis=1), y),
                        "hist": lambda: obj.extend(a)}[name]
                while True:
                    try:
                        call()
                        break
                    except RuntimeError:
                        time.sleep(0)
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)

    def reader(stop):
        while not stop.is_set():
            try:
                c = shared["moments"].count()
                assert c % 400_000 == 0
            except RuntimeError:
                pass
            except BaseException as e:  # noqa: BLE001
                failures.append(e)
                return

    stop = threading.Event()
    threads = [threading.Thread(target=writer, args=(k,)) for k in range(len(arrays))]
    readers = [threading.Thread(target=reader, args=(stop,)) for _ in range(2)]
    for t in threads + readers:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    for t in readers:
        t.join()
    assert not failures
    assert state(shared) == state(serial)
    assert math.isnan(shared["fast"].finish().value())


# ---- Ctrl-C -----------------------------------------------------------------------

# A long call interrupted by SIGINT sent from a timer thread: the call raises
# KeyboardInterrupt, the object's bytes are those from before the call, and
# the object works on. Prints the latency and what was found.
INTERRUPTED = """
import json, os, signal, threading, time, numpy as np, tallix
rng = np.random.default_rng(7)

def adversarial(n):
    return rng.standard_normal(n) * np.exp2(rng.integers(-1000, 1000, n).astype(float))

def interrupt(call, state, after=0.3):
    before = state()
    sent = []
    timer = threading.Timer(after, lambda: (sent.append(time.perf_counter()), os.kill(os.getpid(), signal.SIGINT)))
    timer.start()
    try:
        call()
        return {"raised": False}
    except KeyboardInterrupt:
        latency = time.perf_counter() - sent[0]
    timer.join()
    return {"raised": True, "latency": latency, "unchanged": state() == before}

kind = %r
if kind == "extend":
    x = adversarial(2_000_000)
    try:
        import pyarrow as pa
        data = pa.chunked_array([pa.array(x)] * 100)  # 200M values
    except ImportError:
        data = np.tile(x, 10)
    m = tallix.Moments4F64()
    m.extend(x[:1000])
    r = interrupt(lambda: m.extend(data), m.to_bytes)
    m.add(1.0)
    r["usable"] = m.count() == 1001
elif kind in ("oneshot", "oneshot_axis"):
    # Functions change no state: the call stops, and the next one works.
    x = adversarial(2_000_000)
    if kind == "oneshot":
        try:
            import pyarrow as pa
            data = pa.chunked_array([pa.array(x)] * 100)  # 200M values
        except ImportError:
            data = np.tile(x, 10)
        r = interrupt(lambda: tallix.var(data), lambda: None)
    else:
        row = x[:1000]
        data = np.lib.stride_tricks.as_strided(row, shape=(200_000, 1000), strides=(0, 8))  # every row the same
        r = interrupt(lambda: tallix.var(data, axis=0), lambda: None)
    r["usable"] = tallix.sum(x[:3]) == tallix.sum(list(x[:3]))
elif kind == "regression_exact":
    d = 240
    c = tallix.CovMatrixF64(d)
    c.extend(rng.standard_normal((2 * d, d)) * np.exp2(rng.integers(-60, 60, (2 * d, d))), rng.standard_normal(2 * d))
    r = interrupt(c.regression_exact, c.encode)
    c.add([1.0] * d, 2.0)
    r["usable"] = c.count() == 2 * d + 1
print(json.dumps(r))
"""


def test_signal_handler_calling_the_module_during_a_long_call():
    # A handler that does not raise lets the call go on; the handler's own
    # calls work (a long one too), and the object of the running call is
    # borrowed to it.
    code = """
    import json, os, signal, threading, time, numpy as np, tallix
    rng = np.random.default_rng(9)
    x = rng.standard_normal(2_000_000) * np.exp2(rng.integers(-1000, 1000, 2_000_000).astype(float))
    try:
        import pyarrow as pa
        data = pa.chunked_array([pa.array(x)] * 20)
    except ImportError:
        data = np.tile(x, 20)
    seen = []
    other = tallix.Moments4F64()  # long enough to ask for signals itself
    m = tallix.Moments4F64()

    def handler(signum, frame):
        other.extend(x)
        try:
            m.count()
        except RuntimeError as e:
            seen.append(str(e))

    signal.signal(signal.SIGUSR1, handler)
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1))
    timer.start()
    t0 = time.perf_counter()
    m.extend(data)
    took = time.perf_counter() - t0
    timer.join()
    serial = tallix.Moments4F64()
    for _ in range(20):
        part = tallix.Moments4F64()
        part.extend(x)
        serial.merge(part)
    alone = tallix.Moments4F64()
    alone.extend(x)
    print(json.dumps([took, seen, m.to_bytes() == serial.to_bytes(), other.to_bytes() == alone.to_bytes()]))
    """
    took, seen, same, other_same = run_child(code, timeout=300)
    assert same and other_same
    if took > 0.5:  # the signal came during the call
        assert seen == ["Already mutably borrowed"]


@pytest.mark.parametrize("kind", ["extend", "regression_exact", "oneshot", "oneshot_axis"])
def test_ctrl_c_stops_long_call_leaving_object_unchanged(kind):
    r = run_child(INTERRUPTED % kind, timeout=300)
    assert r["raised"], "the call ended before the signal came"
    assert r["unchanged"] and r["usable"]
    # Within ~50 ms of work on an idle machine; a loaded one may take longer.
    assert r["latency"] < 1.5


# ---- Subinterpreters ----------------------------------------------------------------

def test_refused_in_subinterpreter_then_imported_in_main():
    code = """
    import json, sys
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters
    i = interpreters.create()
    try:
        r = interpreters.run_string(i, "import tallix")
        refused = r is not None and "ImportError" in str(r)
    except Exception as e:
        refused = "ImportError" in str(e)
    interpreters.destroy(i)
    import tallix
    s = tallix.SumF64()
    s.extend([0.5, 0.25])
    del sys.modules["tallix"]
    try:
        import tallix
        again = "imported"
    except ImportError as e:
        again = str(e)
    print(json.dumps([refused, s.value(), again]))
    """
    try:
        import _interpreters  # noqa: F401
    except ImportError:
        pytest.importorskip("_xxsubinterpreters")
    refused, value, again = run_child(code, timeout=120)
    assert refused and value == 0.75
    assert again == "tallix may only be initialised once per interpreter process"
