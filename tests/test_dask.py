"""tallix on a dask.distributed LocalCluster of worker processes (loopback
only): task functions written as in a script or a notebook (sent to the
workers by value, importing from tallix inside), partial states merged in a
tree on the workers, equal the one-process result bit for bit; the classes
themselves travel by name. One small cluster serves the whole module."""
import pathlib
import runpy
import types

import pytest

pytest.importorskip("dask.distributed")

import tallix

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
# Generous: the machine may be busy with other builds.
TIMEOUT = 300
SLOW_MACHINE = {"distributed.comm.timeouts.connect": "120s", "distributed.comm.timeouts.tcp": "300s",
                "distributed.deploy.lost-worker-timeout": "120s"}


@pytest.fixture(scope="module")
def client():
    import dask
    from dask.distributed import Client, LocalCluster

    with dask.config.set(SLOW_MACHINE), \
            LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                         dashboard_address=None, memory_limit=0) as cluster, \
            Client(cluster, timeout=TIMEOUT) as c:
        yield c


@pytest.fixture(scope="module")
def example():
    """The example's functions, loaded from its file under a module name that
    the workers cannot import: Dask sends them by value, as it sends the
    functions of a script or a notebook."""
    return types.SimpleNamespace(**runpy.run_path(str(EXAMPLES / "dask_sharded.py"), run_name="tallix_example"))


# A notebook cell: the class is imported once at the top, and the task
# function refers to it as a global. Dask sends the function by value and the
# class by name (a class it cannot find by name it tries to copy, and fails).
NOTEBOOK_CELL = """
from tallix import SumF64, HistogramF64

def partial_sum(values):
    s = SumF64()
    s.extend(values)
    return s

def partial_histogram(values):
    h = HistogramF64([0.0, 0.25, 0.5, 0.75])
    h.extend(values)
    return h
"""


def test_tree_merge_on_worker_processes_equals_one_process(client, example):
    results = example.run(client, example.make_rows(3000), shards=7, timeout=TIMEOUT)
    assert set(results) == set(example.KINDS)
    for kind, (cluster_fp, local_fp) in results.items():
        assert cluster_fp == local_fp, kind


def test_notebook_functions_with_module_level_imports(client):
    cell = {"__name__": "__main__"}
    exec(compile(NOTEBOOK_CELL, "<notebook cell>", "exec"), cell)
    chunks = [[((i * 37) % 101) / 101.0 - (1e16 if i == 7 else 0.0) for i in range(k, k + 50)] for k in (0, 50, 100)]
    for name, merge_into in (("partial_sum", tallix.SumF64()), ("partial_histogram", tallix.HistogramF64([0.0, 0.25, 0.5, 0.75]))):
        one = cell[name]([x for c in chunks for x in c])
        for part in [f.result(timeout=TIMEOUT) for f in client.map(cell[name], chunks, pure=False)]:
            merge_into.merge(part)
        assert merge_into.__reduce__()[1] == one.__reduce__()[1], name


def test_workers_run_in_other_processes(client):
    import os

    pids = client.run(os.getpid)
    assert len(pids) == 2 and os.getpid() not in pids.values()


def test_classes_travel_by_name(client):
    def build(cls, *args):
        obj = cls(*args)
        return type(obj), obj

    for cls, args in [(tallix.SumF64, ()), (tallix.HistogramF64, ([0.0, 1.0],)), (tallix.SumMap, ())]:
        back_cls, obj = client.submit(build, cls, *args, pure=False).result(timeout=TIMEOUT)
        assert back_cls is cls and type(obj) is cls
    assert client.submit(lambda f: f([1.0, 2.0], [3.0, 4.0]), tallix.dot).result(timeout=TIMEOUT) == 11.0


def test_bag_reduction_equals_one_process(client):
    """The Dask idiom for a mergeable state: a per-partition state, then a
    merge of the partial states."""
    import dask.bag as db

    def per_partition(values):
        from tallix import MomentsF64

        m = MomentsF64()
        m.extend(list(values))
        return m

    def merge_all(parts):
        from tallix import MomentsF64

        total = MomentsF64()
        for p in parts:
            total.merge(p)
        return total

    values = [((i * 7919) % 1009) * 1e-3 + (1e12 if i % 97 == 0 else 0.0) for i in range(5000)]
    got = db.from_sequence(values, npartitions=6).reduction(per_partition, merge_all).compute(timeout=TIMEOUT)
    one = tallix.MomentsF64()
    one.extend(values)
    assert got.to_bytes() == one.to_bytes() and got.variance() == one.variance()


def test_dask_tokens_follow_the_state():
    from dask.base import tokenize

    a, b = tallix.SumF64(), tallix.SumF64()
    for x in (1.0, 2.0):
        a.add(x)
    for x in (2.0, 1.0):
        b.add(x)
    assert tokenize(a) == tokenize(b)
    b.add(0.0)
    assert tokenize(a) != tokenize(b)


def test_dataframe_groupby_tree_equals_one_process(client):
    # examples/dask_groupby.py: per-partition MomentsMap.extend, merged in a
    # tree on the workers; small enough to stay fast.
    pytest.importorskip("dask.dataframe")
    ex = types.SimpleNamespace(**runpy.run_path(str(EXAMPLES / "dask_groupby.py"), run_name="tallix_groupby_example"))
    frame = ex.make_frame(3000, n_keys=20)
    on_cluster, one = ex.run(client, frame, partitions=5, timeout=TIMEOUT)
    assert on_cluster.encode() == one.encode()
    table = ex.as_frame(on_cluster)
    assert list(table.index) == one.keys() and int(table["count"].sum()) == len(frame)


def test_internal_failure_comes_back_with_its_message(client):
    """A broken contract on a worker (a BaseException) reaches the caller by
    name, with its message, instead of being lost. (The client's
    Future.result() cannot raise an exception that is not an Exception: its
    event loop only passes Exceptions on, and waits forever for others. The
    failure is read with Future.exception().)"""
    def broken():
        tallix.CovF64().extend([1.0] * 3, [1.0] * 2)

    try:
        broken()
    except tallix.InternalError as e:
        message = str(e)
    fut = client.submit(broken, pure=False)
    err = fut.exception(timeout=60)
    assert type(err) is tallix.InternalError and str(err) == message
    assert fut.status == "error"
