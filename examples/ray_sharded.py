"""Exact statistics of a large column, and an exact group-by, on Ray.

Two ways, one result:
- Ray tasks: each task builds the states of one shard of the rows (a sum and
  moments of the column `x`; a sum and moments per `key`, with
  `SumMap.extend(keys, xs)` and `MomentsMap.extend(keys, xs)`) and returns the
  tallix objects themselves (Ray pickles them, the classes by name); the
  partial states are merged pairwise in a tree of tasks.
- Ray Data: `map_batches` hands each block to Python as an Arrow table, which
  goes straight into the states, with no Python float made per row; each
  block gives one row of byte forms, and the driver merges the few partial
  states.

Either way the merged states have the bytes and state hash of one process
adding the whole column, whatever the split.

The task functions import what they use from tallix, as functions written in
a script or a notebook do; Ray sends them to its workers by value. The
workers must be able to import tallix (installed, or on PYTHONPATH).

Run:  python examples/ray_sharded.py [rows]
"""
import functools
import sys

import numpy as np

KINDS = ("sum", "moments", "summap", "momentsmap")
MAPS = ("summap", "momentsmap")
KEYS = np.array(["north", "south", "east", "west", "Zürich", ""])
SCALES = np.array([1e-9, 1.0, 1e9, 1e15])


def column(ids):
    """The values `x` and keys of rows `ids` (an integer array): a hash of the
    row id spreads `x` over 24 binades, both signs, so that rounded sums lose
    digits. The same rows give the same values on every worker."""
    z = np.asarray(ids).astype(np.uint64) * np.uint64(0x9E3779B97F4A7C15)
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    z ^= z >> np.uint64(31)
    unit = (z >> np.uint64(11)).astype(np.float64) / 2.0**53 - 0.5
    x = unit * SCALES[(z & np.uint64(3)).astype(np.intp)]
    keys = KEYS[((z >> np.uint64(2)) % np.uint64(len(KEYS))).astype(np.intp)]
    return x, keys


def state_class(kind):
    import tallix

    return {"sum": tallix.SumF64, "moments": tallix.MomentsF64, "summap": tallix.SumMap,
            "momentsmap": tallix.MomentsMap}[kind]


def add_columns(state, kind, x, keys):
    """Adds a batch: any column that `extend` takes (Arrow, numpy, pandas)."""
    if kind in MAPS:
        state.extend(keys, x)
    else:
        state.extend(x)


def to_bytes(kind, state):
    return state.encode() if kind in MAPS else state.to_bytes()


def from_bytes(kind, b):
    cls = state_class(kind)
    return cls.decode(b) if kind in MAPS else cls.from_bytes(b)


def merged(a, b):
    """One merge of the tree: tuples of states, merged kind by kind."""
    for x, y in zip(a, b):
        x.merge(y)
    return a


def fingerprint(state):
    """What must be identical: the byte form, the state hash where the class has one, a readout."""
    from tallix import MomentsF64, MomentsMap, SumF64, SumMap

    if isinstance(state, SumF64):
        return state.to_bytes(), state.state_hash(), state.value()
    if isinstance(state, MomentsF64):
        return state.to_bytes(), state.state_hash(), (state.mean(), state.variance())
    if isinstance(state, SumMap):
        return state.encode(), None, list(zip(state.keys(), state.values()))
    if isinstance(state, MomentsMap):
        return state.encode(), None, list(zip(state.keys(), state.means(), state.variances()))
    raise TypeError(f"no fingerprint for {type(state).__name__}")


def one_process(rows, kinds=KINDS):
    """The reference: one process adding the whole column (numpy arrays, str keys)."""
    x, keys = column(np.arange(rows))
    states = [state_class(kind)() for kind in kinds]
    for kind, state in zip(kinds, states):
        add_columns(state, kind, x, keys)
    return dict(zip(kinds, states))


# Ray tasks.

def shard_states(kinds, lo, hi):
    """A task: the states of rows lo..hi-1, returned as objects."""
    x, keys = column(np.arange(lo, hi))
    states = tuple(state_class(kind)() for kind in kinds)
    for kind, state in zip(kinds, states):
        add_columns(state, kind, x, keys)
    return states


def run_tasks(rows, shards=8, kinds=KINDS, seed=5):
    """Shards cut at random rows, one task each, merged pairwise in a tree of tasks: {kind: state}."""
    import ray

    shard, merge = ray.remote(shard_states), ray.remote(merged)
    cuts = sorted(np.random.default_rng(seed).choice(np.arange(1, rows), shards - 1, replace=False).tolist())
    level = [shard.remote(kinds, lo, hi) for lo, hi in zip([0] + cuts, cuts + [rows])]
    while len(level) > 1:  # pairwise merges, on the workers
        nxt = [merge.remote(level[i], level[i + 1]) for i in range(0, len(level) - 1, 2)]
        level = nxt + ([level[-1]] if len(level) % 2 else [])
    return dict(zip(kinds, ray.get(level[0])))


# Ray Data.

def generate(batch):
    """map_batches: row ids to rows (id, x, key), an Arrow table at a time."""
    import pyarrow as pa

    x, keys = column(batch.column("id").to_numpy())
    return pa.table({"id": batch.column("id"), "x": x, "key": pa.array(keys)})


def partial_states(batch, kinds):
    """map_batches: an Arrow table to one row of byte forms, a binary column
    per kind. The Arrow columns (of any number of chunks) are read in place."""
    import pyarrow as pa

    x, keys = batch.column("x"), batch.column("key")
    out = {}
    for kind in kinds:
        state = state_class(kind)()
        add_columns(state, kind, x, keys)
        out[kind] = pa.array([to_bytes(kind, state)], pa.binary())
    return pa.table(out)


def run_data(rows, blocks=8, kinds=KINDS):
    """A Ray Dataset of rows, a state per block, merged on the driver: {kind: state}."""
    import ray.data

    ray.data.DataContext.get_current().enable_progress_bars = False
    ds = (ray.data.range(rows, override_num_blocks=blocks)
          .map_batches(generate, batch_format="pyarrow")
          .map_batches(partial_states, batch_format="pyarrow", fn_kwargs={"kinds": kinds}))
    parts = [tuple(from_bytes(kind, row[kind]) for kind in kinds) for row in ds.take_all()]
    return dict(zip(kinds, functools.reduce(merged, parts)))


def start(cpus=2):
    """A local Ray instance: `cpus` workers, a small object store, no dashboard."""
    import ray

    ray.init(num_cpus=cpus, object_store_memory=100 * 2**20, include_dashboard=False)


def main(rows=1_000_000):
    """Prints what is identical; True when every merged state equals one process's. Runs on
    the Ray instance this process is connected to, else on a local one of its own."""
    import ray

    own = not ray.is_initialized()
    if own:
        start()
    try:
        results = {"tasks": run_tasks(rows), "ray.data": run_data(rows)}
    finally:
        if own:
            ray.shutdown()
    ok = True
    for kind, one in one_process(rows).items():
        local_fp = fingerprint(one)
        for way, got in results.items():
            cluster_fp = fingerprint(got[kind])
            same = cluster_fp == local_fp
            ok &= same
            state, digest, readout = cluster_fp
            print(f"{kind:>10} ({way:>8}): {'identical' if same else 'DIFFERENT'}, {len(state)} bytes"
                  + (f", state hash {digest.hex()[:16]}…" if digest else "") + f", readout {readout!r:.50}")
    return ok


if __name__ == "__main__":
    sys.exit(0 if main(*map(int, sys.argv[1:2])) else 1)
