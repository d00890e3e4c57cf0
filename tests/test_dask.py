"""Sharded statistics on a dask.distributed LocalCluster (worker processes,
loopback only), merged in a tree, equal the one-process result bit for bit."""
import os
import pathlib
import sys

import pytest

pytest.importorskip("dask.distributed")

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"


@pytest.fixture
def example(monkeypatch):
    """The example module, importable by name here and in the worker processes."""
    monkeypatch.syspath_prepend(str(EXAMPLES))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(EXAMPLES), *sys.path]))
    import dask_sharded
    return dask_sharded


def test_tree_merge_on_worker_processes_equals_one_process(example):
    from dask.distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        results = example.run(client, example.make_rows(4000), shards=7)
    for kind, (cluster_fp, local_fp) in results.items():
        assert cluster_fp == local_fp, kind


def test_dask_tokens_follow_the_state():
    from dask.base import tokenize

    import tallix

    a, b = tallix.SumF64(), tallix.SumF64()
    for x in (1.0, 2.0):
        a.add(x)
    for x in (2.0, 1.0):
        b.add(x)
    assert tokenize(a) == tokenize(b)
    b.add(0.0)
    assert tokenize(a) != tokenize(b)
