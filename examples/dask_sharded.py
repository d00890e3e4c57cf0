"""Sharded statistics on a Dask cluster: each worker process accumulates its
shard, the partial states travel between processes (pickled through their
byte forms), are merged pairwise in a tree on the workers, and the result has
the same value, bytes and state hash as one process adding everything.

Run:  python examples/dask_sharded.py
"""
import random
import sys

import tallix


def shard(kind, rows):
    """Accumulates one shard on a worker and returns the partial state."""
    if kind == "sum":
        acc = tallix.SumF64()
        for x, *_ in rows:
            acc.add(x)
    elif kind == "moments":
        acc = tallix.MomentsF64()
        for x, *_ in rows:
            acc.add(x)
    else:
        acc = tallix.CovMatrixF64(2)
        for x0, x1, y in rows:
            acc.add([x0, x1], y)
    return acc


def merged(a, b):
    a.merge(b)
    return a


def fingerprint(acc):
    state = acc.encode() if hasattr(acc, "encode") else acc.to_bytes()
    readout = acc.regression_exact() if hasattr(acc, "regression_exact") else acc.value() if hasattr(acc, "value") else acc.variance()
    return state, acc.state_hash(), readout


def make_rows(n, seed=11):
    rnd = random.Random(seed)
    rows = []
    for _ in range(n):
        x0 = rnd.uniform(-1e6, 1e6) * rnd.choice([1e-9, 1.0, 1e9])
        x1 = rnd.gauss(0.0, 1.0)
        rows.append((x0, x1, 3.0 * x1 - 2e-7 * x0 + rnd.gauss(0.0, 1e-3)))
    return rows


def run(client, rows, shards=16, seed=5):
    """For each kind: the tree-merged result on the cluster and the one-process result."""
    rnd = random.Random(seed)
    cuts = sorted(rnd.sample(range(1, len(rows)), shards - 1))
    pieces = [rows[a:b] for a, b in zip([0] + cuts, cuts + [len(rows)])]
    results = {}
    for kind in ("sum", "moments", "covmatrix"):
        level = [client.submit(shard, kind, piece, pure=False) for piece in pieces]
        while len(level) > 1:  # pairwise merges, on the workers
            nxt = [client.submit(merged, level[i], level[i + 1], pure=False) for i in range(0, len(level) - 1, 2)]
            level = nxt + ([level[-1]] if len(level) % 2 else [])
        results[kind] = (fingerprint(level[0].result(timeout=120)), fingerprint(shard(kind, rows)))
    return results


def main(n_workers=2, rows=50_000):
    from dask.distributed import Client, LocalCluster

    with LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                      host="127.0.0.1", dashboard_address=None) as cluster, Client(cluster) as client:
        results = run(client, make_rows(rows))
    ok = True
    for kind, (cluster_fp, local_fp) in results.items():
        same = cluster_fp == local_fp
        ok &= same
        print(f"{kind:>10}: {'identical' if same else 'DIFFERENT'} value {cluster_fp[2]!r}, "
              f"state hash {cluster_fp[1].hex()[:16]}…")
    return ok


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
