"""Sharded statistics on a Dask cluster of worker processes.

Each worker accumulates its shard of the rows into a tallix state (a sum,
moments, a covariance matrix with regression, a histogram, the extremes and
per-key sums), the partial states travel between processes (pickled through
their byte forms, the classes by name), are merged pairwise in a tree on the
workers, and the result has the same bytes, state hash and readout as one
process adding every row. The task functions import what they use from
tallix, as functions written in a script or a notebook do; Dask sends them to
the workers by value and tallix's classes by name.

Run:  python examples/dask_sharded.py
"""
import random
import sys

KINDS = ("sum", "moments", "covmatrix", "histogram", "extrema", "summap")
EDGES = [-3.0, -1.0, -0.0, 0.0, 0.5, 1.0, 3.0]


def shard(kind, rows):
    """Accumulates one shard on a worker and returns the partial state."""
    from tallix import CovMatrixF64, ExtremaF64, HistogramF64, MomentsF64, SumF64, SumMap

    xs = [r[0] for r in rows]
    if kind == "sum":
        acc = SumF64()
        acc.extend(xs)
    elif kind == "moments":
        acc = MomentsF64()
        acc.extend(xs)
    elif kind == "covmatrix":
        acc = CovMatrixF64(2)
        acc.extend([[x0, x1] for x0, x1, _, _ in rows], [y for _, _, y, _ in rows])
    elif kind == "histogram":
        acc = HistogramF64(EDGES)
        acc.extend([r[1] for r in rows])
    elif kind == "extrema":
        acc = ExtremaF64()
        acc.extend([r[2] for r in rows])
    else:
        acc = SumMap()
        for x, _, _, key in rows:
            acc.add(key, x)
    return acc


def merged(a, b):
    """One merge of the tree, on a worker."""
    a.merge(b)
    return a


def fingerprint(acc):
    """What must be identical: the state's bytes, its hash and a readout."""
    from tallix import CovMatrixF64, ExtremaF64, HistogramF64, MomentsF64, SumF64, SumMap

    if isinstance(acc, SumF64):
        return acc.to_bytes(), acc.state_hash(), acc.value()
    if isinstance(acc, MomentsF64):
        return acc.to_bytes(), acc.state_hash(), acc.variance()
    if isinstance(acc, CovMatrixF64):
        return acc.encode(), acc.state_hash(), acc.regression_exact()
    if isinstance(acc, HistogramF64):
        return acc.encode(), acc.state_hash(), acc.quantile_bounds(0.5)
    if isinstance(acc, ExtremaF64):
        return acc.to_bytes(), acc.state_hash(), (acc.min(), acc.max())
    if isinstance(acc, SumMap):
        return acc.encode(), None, [(k, acc.value(k)) for k in acc.keys()]
    raise TypeError(f"no fingerprint for {type(acc).__name__}")


def make_rows(n, seed=11):
    """Rows (x0, x1, y, key): x0 spread over many binades, y = 3 x1 - 2e-7 x0 + noise."""
    rnd = random.Random(seed)
    rows = []
    for _ in range(n):
        x0 = rnd.uniform(-1e6, 1e6) * rnd.choice([1e-9, 1.0, 1e9])
        x1 = rnd.gauss(0.0, 1.0)
        y = 3.0 * x1 - 2e-7 * x0 + rnd.gauss(0.0, 1e-3)
        rows.append((x0, x1, y, rnd.choice(["north", "south", "east", "west", "Zürich", ""])))
    return rows


def run(client, rows, shards=16, seed=5, timeout=300):
    """For each kind: (fingerprint of the tree-merged result of the cluster,
    fingerprint of one process adding every row)."""
    rnd = random.Random(seed)
    cuts = sorted(rnd.sample(range(1, len(rows)), shards - 1))
    pieces = [rows[a:b] for a, b in zip([0] + cuts, cuts + [len(rows)])]
    results = {}
    for kind in KINDS:
        level = [client.submit(shard, kind, piece, pure=False) for piece in pieces]
        while len(level) > 1:  # pairwise merges, on the workers
            nxt = [client.submit(merged, level[i], level[i + 1], pure=False) for i in range(0, len(level) - 1, 2)]
            level = nxt + ([level[-1]] if len(level) % 2 else [])
        results[kind] = (fingerprint(level[0].result(timeout=timeout)), fingerprint(shard(kind, rows)))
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
        state, digest, readout = cluster_fp
        print(f"{kind:>10}: {'identical' if same else 'DIFFERENT'}, {len(state)} bytes"
              + (f", state hash {digest.hex()[:16]}…" if digest else "") + f", readout {readout!r:.60}")
    return ok


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
