"""An exact group-by on a Dask DataFrame: per-key count, mean and variance.

Each partition builds one MomentsMap from its key and value columns with a
single extend() call (the keys are read in place, whatever their dtype:
object, str / string[pyarrow], category); the partial maps travel between
the worker processes (pickled through their byte form) and are merged
pairwise in a tree on the workers. The merged map has exactly the bytes of
one process adding every row, whatever the partitioning and the shape of the
tree, so results computed on different clusters can be compared bit for bit.

Why not dd.Aggregation: its chunk step must return one value per group of a
partition (a Series indexed by the group keys), and its agg step reduces
those values with another pandas group-by. A partition's whole map is one
object, not one value per group, so it does not fit; one MomentsF64 per group
would, but it would be built by a Python call per group and partition, and
merged by a Python call per group at every level. A tree of merges over the
partitions' maps (below, with dask.delayed) carries one state per partition
and stays at columnar speed.

Run:  python examples/dask_groupby.py
"""
import sys


def partition_moments(df, key, value):
    """The MomentsMap of one partition (a pandas DataFrame), on a worker."""
    from tallix import MomentsMap

    m = MomentsMap()
    m.extend(df[key], df[value])  # nulls must be dropped first: df.dropna(subset=[key, value])
    return m


def merged(a, b):
    """One merge of the tree, on a worker."""
    a.merge(b)
    return a


def groupby_moments(ddf, key, value, split_every=2):
    """A delayed MomentsMap of ddf grouped by `key`: per-partition maps merged
    in a tree of `split_every`-way merges."""
    from dask import delayed

    level = [delayed(partition_moments)(part, key, value) for part in ddf[[key, value]].to_delayed()]
    while len(level) > 1:
        nxt = []
        for i in range(0, len(level), split_every):
            group = level[i : i + split_every]
            acc = group[0]
            for other in group[1:]:
                acc = delayed(merged)(acc, other)
            nxt.append(acc)
        level = nxt
    return level[0]


def as_frame(m):
    """The readouts of a MomentsMap as a pandas DataFrame indexed by key (NaN
    where a statistic has no value, as pandas gives it)."""
    import pandas as pd

    return pd.DataFrame(
        {"count": m.counts(), "mean": m.means(), "var": m.sample_variances()},
        index=pd.Index(m.keys(), name="key"),
    )


def make_frame(n, n_keys=50, seed=5):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    keys = np.array([f"sensor-{i:03d}" for i in range(n_keys)] + ["é", ""], dtype=object)
    return pd.DataFrame({"key": keys[rng.integers(0, len(keys), n)], "v": rng.standard_normal(n) * 1e3 + 1e9})


def run(client, frame, partitions=8, timeout=300):
    """(encoded map from the cluster, encoded map of one process)."""
    import dask.dataframe as dd
    from tallix import MomentsMap

    ddf = dd.from_pandas(frame, npartitions=partitions)
    on_cluster = client.compute(groupby_moments(ddf, "key", "v")).result(timeout=timeout)
    one = MomentsMap()
    one.extend(frame["key"].to_numpy(dtype=object), frame["v"].to_numpy())
    return on_cluster, one


def main():
    from dask.distributed import Client, LocalCluster

    frame = make_frame(200_000)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        on_cluster, one = run(client, frame, partitions=16)
    assert on_cluster.encode() == one.encode(), "the cluster's map differs from one process's"
    print(as_frame(on_cluster).head(8))
    print(f"{on_cluster.len()} keys, identical to one process: {on_cluster.encode() == one.encode()}")
    naive = frame.groupby("key")["v"].mean()
    exact = as_frame(on_cluster)["mean"]
    differ = int((naive.reindex(exact.index) != exact).sum())
    print(f"pandas' floating-point means differ from the exact ones in {differ} of {len(exact)} keys")
    return 0


if __name__ == "__main__":
    sys.exit(main())
