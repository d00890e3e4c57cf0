"""Memory stays flat: every public method, error paths included, called many
times; and sizes that cannot be had fail cleanly instead of allocating.

Python objects are watched with tracemalloc (a leaked object per round would
add at least 16 bytes per round); native memory with the resident set size
from /proc/self/statm over enough rounds that a leaked state, record or value
array per round shows as megabytes. The RSS check is skipped under
AddressSanitizer, whose quarantine keeps freed memory resident by design."""
import contextlib
import gc
import math
import os
import pickle
import struct
import tracemalloc

import numpy as np
import pytest

import tallix

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def expect_error(fn, exc=Exception):
    try:
        fn()
    except exc:
        return
    except BaseException as e:  # the internal-failure exception derives from BaseException
        if exc is BaseException or isinstance(e, exc):
            return
        raise
    raise AssertionError("no error")


ROW = [0.5 * i for i in range(64)]
EDGES = [float(i) for i in range(2000)]


class _Bad:
    def __float__(self):
        raise ZeroDivisionError


def _hostile_float():
    # One class for every round: creating a class per round retains memory in
    # the interpreter itself and would read as a leak.
    return _Bad()


def work_sums():
    for cls in (tallix.SumF64, tallix.SumF32):
        s = cls()
        s.add(1.5)
        s.add(math.nan)
        expect_error(lambda: s.add("x"))
        expect_error(lambda: s.add(_hostile_float()))
        expect_error(lambda: s.add(10**400))
        s.merge(cls.from_bytes(s.to_bytes()))
        expect_error(lambda: s.merge(s))
        expect_error(lambda: cls.from_bytes(b"x"))
        expect_error(lambda: cls.from_bytes(bytes(272) + b"\x08" + bytes(8)))
        s.value(), s.count(), s.state_hash(), repr(s)
        if cls is tallix.SumF64:
            s.try_unmerge(tallix.SumF64())
    f = tallix.FastSumF64()
    f.extend(ROW)
    f.extend(np.array(ROW))
    f.extend(np.array(ROW, dtype=">f8"))
    f.extend(tuple(ROW))
    expect_error(lambda: f.extend([1.0, "x"]))
    expect_error(lambda: f.extend("abc"))
    f.add(2.0), f.count(), f.finish()
    d = tallix.DotF64()
    d.extend(ROW, ROW)
    d.push(1.0, 2.0)
    expect_error(lambda: d.extend(ROW, ROW[:-1]), BaseException)
    d.merge(tallix.DotF64())
    d.value(), d.state_hash()
    tallix.dot(ROW, np.array(ROW))
    expect_error(lambda: tallix.dot(ROW, "ab"))
    ds = tallix.DeltasSum()
    ds.add(1.0), ds.value()


def work_moments():
    for cls, args in ((tallix.MomentsF64, (1.5,)), (tallix.Moments4F64, (1.5,)), (tallix.CovF64, (1.5, 2.0)),
                      (tallix.WeightedMomentsF64, (1.5, 2.0)), (tallix.PnMomentsF64, (1.5,))):
        m = cls()
        for name in dir(m):
            if name.startswith("_") or name in ("add", "extend", "merge", "remove", "from_bytes", "to_bytes"):
                continue
            try:
                getattr(m, name)()  # readouts of an empty state: error paths
            except ValueError:
                pass
        m.add(*args)
        m.add(*args[:-1], 3.0)
        expect_error(lambda: m.add(*args[:-1], "x"))
        m.extend(*([np.array([1.0, 2.0])] * len(args)))
        expect_error(lambda: m.extend(*([[1.0, "x"]] * len(args))))
        m.merge(cls.from_bytes(m.to_bytes()))
        expect_error(lambda: cls.from_bytes(bytes(len(m.to_bytes()))[:-1]))
        for name in dir(m):
            if not name.startswith("_") and name not in ("add", "extend", "merge", "remove", "from_bytes"):
                try:
                    getattr(m, name)()
                except ValueError:
                    pass
        if cls is tallix.PnMomentsF64:
            m.remove(1.5)


def work_covmat():
    m = tallix.CovMatrixF64(3)
    expect_error(lambda: m.regression())
    m.add([1.0, 2.0, 4.0], 3.0)
    m.add(np.array([2.0, 1.0, 0.5]), 1.0)
    for row in ([0.5, 3.0, 1.0], [4.0, 1.5, 2.0], [1.0, 1.0, 8.0]):
        m.add(row, sum(row))
    expect_error(lambda: m.add([1.0], 1.0), BaseException)
    expect_error(lambda: m.add([1.0, 2.0, "x"], 1.0))
    m.covariance(0, 1), m.regression(), m.regression_exact(), m.count(), m.state_hash()
    expect_error(lambda: m.covariance(7, 0))
    other = tallix.CovMatrixF64.decode(m.encode())
    m.merge(other)
    m.sub(other)
    expect_error(lambda: m.sub(tallix.CovMatrixF64(2)))
    expect_error(lambda: tallix.CovMatrixF64.decode(m.encode()[:-1]))
    big = tallix.CovMatrixF64(24)  # 300 product records: a leak here is large
    big.encode()
    expect_error(lambda: tallix.CovMatrixF64(2**40))
    expect_error(lambda: tallix.CovMatrixF64(-1))


def work_dist():
    h = tallix.HistogramF64(EDGES)
    for x in (0.5, -1.0, 1e9, math.nan):
        h.add(x)
    h.counts(), h.edges(), h.total(), h.quantile_bounds(0.5), h.state_hash()
    expect_error(lambda: h.quantile_bounds(2.0))
    expect_error(lambda: tallix.HistogramF64(EDGES[::-1]))
    expect_error(lambda: tallix.HistogramF64([1.0]))
    expect_error(lambda: tallix.HistogramF64([0.0, "x"]))
    tallix.HistogramF64.decode(h.encode())
    expect_error(lambda: tallix.HistogramF64.decode(h.encode()[:-1]))
    expect_error(lambda: tallix.HistogramF64.decode(struct.pack("<IB", 2**32 - 1, 0)))
    h.merge(tallix.HistogramF64.decode(h.encode()))
    expect_error(lambda: h.merge(tallix.HistogramF64(EDGES[:-1])))
    expect_error(lambda: h.merge(h))
    e = tallix.ExtremaF64()
    expect_error(lambda: e.min())
    e.add(1.0), e.add(-2.0), e.min(), e.max(), e.range(), e.state_hash()
    e.merge(tallix.ExtremaF64.from_bytes(e.to_bytes()))
    tallix.ExtremaF64.from_bytes(e.to_bytes())
    expect_error(lambda: tallix.ExtremaF64.from_bytes(bytes(16) + b"\x04" + bytes(8)))


def work_keyed():
    for cls in (tallix.SumMap, tallix.MomentsMap):
        m = cls()
        for i in range(20):
            m.add(f"key {i}", float(i))
        expect_error(lambda: m.add("\ud800", 1.0))
        expect_error(lambda: m.add(1, 1.0))
        expect_error(lambda: m.add("fresh", "x"))
        expect_error(lambda: m.merge(m))
        m.merge(cls())
        m.encode(), m.len(), m.keys()
        m.merge(cls.decode(m.encode()))
        expect_error(lambda: cls.decode(m.encode()[:-1]))
        expect_error(lambda: cls.decode(struct.pack("<II", 1, 1) + b"\xff" + struct.pack("<I", 281) + bytes(281)))
        keys = [f"key {i % 7}" for i in range(40)]
        m.extend(keys, ROW[:40])
        m.extend(np.array(keys), np.array(ROW[:40]))
        m.extend(np.array(keys, dtype=object), ROW[:40])
        expect_error(lambda: m.extend(keys[:-1] + [None], ROW[:40]))
        expect_error(lambda: m.extend(keys, ROW[:39]))
        expect_error(lambda: m.extend(list(range(40)), ROW[:40]))
        expect_error(lambda: m.extend(keys[:-1] + ["\ud800"], ROW[:40]))
        expect_error(lambda: m.extend(keys, ROW[:39] + ["x"]))
        with contextlib.suppress(ImportError):
            import pyarrow as pa

            m.extend(pa.array(keys).dictionary_encode(), ROW[:40])
            m.extend(pa.chunked_array([keys[:20], keys[20:]], pa.string_view()), ROW[:40])
            expect_error(lambda: m.extend(pa.array(keys[:-1] + [None]), ROW[:40]))
        m.counts()
        if cls is tallix.SumMap:
            m.value("key 3"), m.count(), m.values()
            expect_error(lambda: m.value("missing"))
        else:
            m.mean("key 3"), m.variance("key 3"), m.sample_variance("key 3"), m.stddev("key 3")
            m.means(), m.variances(), m.sample_variances()
            expect_error(lambda: m.mean("missing"))
    r = tallix.ReplicatedSum()
    for i in range(10):
        r.add(i, 1.0)
    expect_error(lambda: r.add(-1, 1.0))
    r.join(tallix.ReplicatedSum())
    r.value(), r.encode()
    r.join(tallix.ReplicatedSum.decode(r.encode()))
    expect_error(lambda: tallix.ReplicatedSum.decode(r.encode() + b"\x00"))


WORKLOADS = [work_sums, work_moments, work_covmat, work_dist, work_keyed]


class _Discard:
    """A stderr that keeps nothing: internal-failure reports would otherwise
    pile up in the test runner's captured output."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def quiet_stderr():
    return contextlib.redirect_stderr(_Discard())


def _traced_growth(work, rounds, windows=8):
    """The smallest growth of traced memory over up to `windows` successive
    runs of `rounds` rounds. A leak grows every window; caches that fill up
    (pickle's, numpy's and pyarrow's, the interpreter's free lists) settle and
    show a quiet window. They can take several windows to settle after a long
    test session, with the growth shrinking from one window to the next."""
    for _ in range(20):
        work()
    gc.collect()
    tracemalloc.start()
    try:
        growths = []
        last = tracemalloc.get_traced_memory()[0]
        for _ in range(windows):
            for _ in range(rounds):
                work()
            gc.collect()
            now = tracemalloc.get_traced_memory()[0]
            growths.append(now - last)
            last = now
            if growths[-1] < 8 * rounds:
                break
        return min(growths)
    finally:
        tracemalloc.stop()


def _rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("work", WORKLOADS, ids=lambda w: w.__name__)
def test_python_objects_do_not_accumulate(work):
    rounds = 300
    with quiet_stderr():
        growth = _traced_growth(work, rounds)
    # One leaked object per round would retain at least 16 bytes per round.
    assert growth < 8 * rounds, f"{growth} bytes retained over {rounds} rounds"


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's quarantine keeps freed memory resident")
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.parametrize("work", WORKLOADS, ids=lambda w: w.__name__)
def test_native_memory_stays_flat(work):
    with quiet_stderr():
        for _ in range(100):
            work()
        gc.collect()
        before = _rss()
        for _ in range(600):
            work()
        gc.collect()
        growth = _rss() - before
    # Every workload handles at least one state or array of >= 281 bytes per
    # round; leaking any of them would add > 160 KB. Allow allocator noise.
    assert growth < 4 * 2**20 or growth < 600 * 281, f"resident set grew by {growth} bytes"


# ---- sizes that cannot be had ----------------------------------------------------

@pytest.mark.parametrize("d, exc", [
    (2**32, OverflowError),  # beyond the 4-byte dimension of the encoded form
    (2**31, OverflowError),  # 2^61 product records: the size overflows 64 bits
    (2**20, MemoryError),  # about 160 TB of state: the allocation is refused
    (2**64, OverflowError),
    (-1, OverflowError),
])
def test_covariance_matrix_too_large_to_allocate(d, exc):
    with pytest.raises(exc):
        tallix.CovMatrixF64(d)


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer aborts on a failing operator new instead of throwing")
def test_values_that_must_be_held_whole_fail_with_memory_error():
    # Histogram edges are kept: 2^41 of them cannot be had.
    with pytest.raises(MemoryError):
        tallix.HistogramF64(np.broadcast_to(np.float64(1.5), (2**41,)))


def test_huge_buffers_are_never_copied():
    # A batch is read in place, block by block: a broadcast array claiming
    # 2^41 values is neither copied nor read to check its length.
    huge = np.broadcast_to(np.float64(1.5), (2**41,))
    with pytest.raises(BaseException, match="equal-length") as info:
        tallix.dot([1.0], huge)
    assert not isinstance(info.value, Exception)  # the internal failure of unequal lengths
    f = tallix.FastSumF64()
    f.extend(np.broadcast_to(np.float32(1.5), (2**22,)))
    assert f.finish().value() == 1.5 * 2**22


def work_pickle():
    for make in (tallix.SumF64, tallix.MomentsF64, lambda: tallix.CovMatrixF64(2)):
        obj = make()
        pickle.loads(pickle.dumps(obj, 4))
        pickle.loads(pickle.dumps(obj, 2))
        pickle.loads(pickle.dumps(type(obj), 0))


def test_pickling_does_not_accumulate():
    # pickle's own caches churn for a while, so this runs longer rounds.
    rounds = 1500
    with quiet_stderr():
        growth = _traced_growth(work_pickle, rounds)
    assert growth < 8 * rounds, f"{growth} bytes retained over {rounds} rounds"
