"""tallix with joblib's default backend (loky: a pool of worker processes,
functions sent with cloudpickle): partial states built in the workers come
back and merge to the bytes of one process."""
import os

import pytest

joblib = pytest.importorskip("joblib")

import tallix
from oracle import splits

VALUES = [((i * 7919) % 1009) * 1e-3 - (1e15 if i % 89 == 0 else 0.0) for i in range(4000)]
CUTS = [100, 1234, 1235, 2900, 3999]
ROWS = [[x, ((i * 31) % 17) * 0.5] for i, x in enumerate(VALUES)]
TARGETS = [3.0 * r[1] - 2e-3 * r[0] for r in ROWS]


def _state(obj):
    return obj.__reduce__()[1][0]  # the byte form a pickle carries


@pytest.fixture(scope="module")
def parallel():
    # Two worker processes, reused by every test (loky keeps an idle pool for
    # 300 s); a generous limit per task for a busy machine.
    with joblib.Parallel(n_jobs=2, backend="loky", timeout=300) as p:
        yield p


def test_default_backend_is_loky():
    with joblib.parallel_config():
        assert type(joblib.Parallel()._backend).__name__ == "LokyBackend"


def test_partial_states_from_worker_processes_merge_to_one_process(parallel):
    # A function the workers cannot import (defined here, not at module
    # level): loky sends it by value, and the classes it names by name.
    def partial(kind, lo, hi):
        from tallix import CovMatrixF64, ExtremaF64, HistogramF64, MomentsF64, SumMap

        if kind == "moments":
            acc = MomentsF64()
            acc.extend(VALUES[lo:hi])
        elif kind == "covmatrix":
            acc = CovMatrixF64(2)
            acc.extend(ROWS[lo:hi], TARGETS[lo:hi])
        elif kind == "histogram":
            acc = HistogramF64([-1e15, -1.0, 0.0, 0.25, 0.5, 1.0])
            acc.extend(VALUES[lo:hi])
        elif kind == "extrema":
            acc = ExtremaF64()
            acc.extend(VALUES[lo:hi])
        else:
            acc = SumMap()
            for i in range(lo, hi):
                acc.add(str(i % 7), VALUES[i])
        return os.getpid(), acc

    bounds = [(a, b) for a, b in zip([0] + CUTS, CUTS + [len(VALUES)])]
    for kind in ("moments", "covmatrix", "histogram", "extrema", "summap"):
        results = parallel(joblib.delayed(partial)(kind, lo, hi) for lo, hi in bounds)
        assert os.getpid() not in {pid for pid, _ in results}
        whole = partial(kind, 0, len(VALUES))[1]
        merged = results[0][1]
        for _, part in results[1:]:
            merged.merge(part)
        assert type(merged) is type(whole) and _state(merged) == _state(whole), kind


def test_states_and_classes_travel_both_ways(parallel):
    parts = [tallix.SumF64() for _ in range(4)]
    for part, chunk in zip(parts, splits(VALUES, CUTS[:3])):
        part.extend(chunk)

    def combine(cls, states):
        total = cls()
        for s in states:
            total.merge(s)
        return total

    halves = parallel(joblib.delayed(combine)(tallix.SumF64, group) for group in (parts[:2], parts[2:]))
    total = combine(tallix.SumF64, halves)
    one = tallix.SumF64()
    one.extend(VALUES)
    assert total.to_bytes() == one.to_bytes() and total.value() == one.value()
