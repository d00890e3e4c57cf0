"""Exact statistics of a large column, and an exact group-by, on Spark.

Each partition of a DataFrame reaches Python as Arrow record batches
(`mapInArrow`), so no Python float is made per row: the batches go straight
into a tallix state (a sum and moments of the column `x`; a sum and moments
per `key`, with `SumMap.extend(keys, xs)` and `MomentsMap.extend(keys, xs)` on
each batch). Every partition sends back one row holding the byte forms of its
states. The rows then become tallix objects on the executors (Spark pickles
them, the classes by name) and are merged pairwise in a tree there
(`treeReduce`). The merged states have the bytes and state hash of one process
adding the whole column, whatever the partitioning; Spark's own `sum` of the
same column is rounded after every addition and depends on the partitioning.

Also shown: an RDD of Python floats summed exactly through `mapPartitions`,
where a partition is an iterator and `extend` takes `list(it)`.

The task functions import what they use from tallix, as functions written in
a script or a notebook do; Spark sends them to its Python workers by value.
The workers must be able to import tallix (installed, or on PYTHONPATH).

Run:  python examples/spark_sharded.py [rows]      (pyspark, Java 17 or later)
"""
import functools
import os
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


def generate(batches):
    """mapInArrow: row ids to rows (id, x, key), a batch at a time."""
    import pyarrow as pa

    for batch in batches:
        ids = batch.column(0)
        x, keys = column(ids.to_numpy())
        yield pa.RecordBatch.from_arrays([ids, pa.array(x), pa.array(keys)], names=["id", "x", "key"])


def partial_states(kinds, batches):
    """mapInArrow: one partition's batches to one row of byte forms, a binary
    column per kind. The Arrow columns are read in place."""
    import pyarrow as pa

    states = [state_class(kind)() for kind in kinds]
    for batch in batches:
        x, keys = batch.column("x"), batch.column("key")
        for kind, state in zip(kinds, states):
            add_columns(state, kind, x, keys)
    yield pa.RecordBatch.from_arrays([pa.array([to_bytes(kind, state)], pa.binary())
                                      for kind, state in zip(kinds, states)], names=list(kinds))


def decoded(kinds, row):
    """A row of byte forms to a tuple of states (which Spark pickles by class name)."""
    return tuple(from_bytes(kind, bytes(b)) for kind, b in zip(kinds, row))


def merged(a, b):
    """One merge of the tree, on an executor."""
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


def frame(spark, rows, partitions):
    """The DataFrame (id, x, key), built on the executors."""
    return spark.range(0, rows, numPartitions=partitions).mapInArrow(generate, "id long, x double, key string")


def run(spark, rows, partitions=8, kinds=KINDS):
    """The states of every kind, computed by Spark and merged in a tree on the
    executors: {kind: state}."""
    df = frame(spark, rows, partitions)
    schema = ", ".join(f"{kind} binary" for kind in kinds)
    states = df.mapInArrow(functools.partial(partial_states, kinds), schema)
    total = states.rdd.map(functools.partial(decoded, kinds)).treeReduce(merged, depth=2)
    return dict(zip(kinds, total))


def partition_sum(values):
    """An RDD partition is an iterator: `extend` takes a column or a sequence, so list(it)."""
    from tallix import SumF64

    s = SumF64()
    s.extend(list(values))
    yield s


def rdd_sums(sc, values, slices):
    """(Spark's rdd.sum(), the exact sum through mapPartitions) of an RDD of Python floats."""
    rdd = sc.parallelize(values, slices)
    exact = rdd.mapPartitions(partition_sum).treeReduce(merged_pair)
    return rdd.sum(), exact.value()


def merged_pair(a, b):
    a.merge(b)
    return a


def session(cores=2):
    """A small local Spark: `cores` executor threads, 1 GB, no web UI."""
    from pyspark.sql import SparkSession

    # The Python workers run this interpreter (Spark's default is `python3` on PATH).
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    spark = (SparkSession.builder.master(f"local[{cores}]").appName("tallix example")
             .config("spark.driver.memory", "1g")
             .config("spark.sql.shuffle.partitions", "4")
             .config("spark.ui.enabled", "false")
             .config("spark.ui.showConsoleProgress", "false")
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def main(rows=1_000_000, partitions=8, spark=None):
    """Prints what is identical and the rounded sums; True when every merged state equals one
    process's. Runs on `spark` when given, else on a session of its own."""
    from pyspark.sql import functions as F

    own = spark is None
    if own:
        spark = session()
    try:
        got = run(spark, rows, partitions)
        spark_sum = frame(spark, rows, partitions).agg(F.sum("x")).first()[0]
        naive, exact = rdd_sums(spark.sparkContext, [1e20] * 1000 + [1.0] * 1000 + [-1e20] * 1000, 3)
    finally:
        if own:
            spark.stop()
    ok = True
    for kind, one in one_process(rows).items():
        cluster_fp, local_fp = fingerprint(got[kind]), fingerprint(one)
        same = cluster_fp == local_fp
        ok &= same
        state, digest, readout = cluster_fp
        print(f"{kind:>10}: {'identical' if same else 'DIFFERENT'}, {len(state)} bytes"
              + (f", state hash {digest.hex()[:16]}…" if digest else "") + f", readout {readout!r:.60}")
    print(f"Spark's sum(x): {spark_sum!r}; exact: {got['sum'].value()!r}")
    print(f"rdd.sum() of 1000 × (1e20, 1.0, -1e20): {naive!r}; exact: {exact!r}")
    return ok and exact == 1000.0


if __name__ == "__main__":
    sys.exit(0 if main(*map(int, sys.argv[1:2])) else 1)
