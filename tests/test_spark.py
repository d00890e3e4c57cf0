"""examples/spark_sharded.py on Spark in local mode (local[2], Python
workers in other processes): the partition states, read from Arrow batches,
merged in a tree on the executors, equal one process bit for bit. The task
functions are loaded under a module name the workers cannot import, so Spark
sends them by value, as it sends the functions of a script or a notebook."""
import pathlib
import runpy
import types

import pytest

from cluster_tools import engine, java

engine("pyspark")
engine("pyarrow")
java()

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "spark_sharded.py"


@pytest.fixture(scope="module")
def example():
    return types.SimpleNamespace(**runpy.run_path(str(EXAMPLE), run_name="tallix_example"))


@pytest.fixture(scope="module")
def spark(example):
    session = example.session()
    yield session
    session.stop()


@pytest.mark.parametrize("kinds, partitions", [
    (("sum", "moments"), 7),
    (("summap", "momentsmap"), 3),
], ids=["column", "by_key"])
def test_merged_partition_states_equal_one_process(example, spark, kinds, partitions):
    got = example.run(spark, 100_000, partitions, kinds=kinds)
    one = example.one_process(100_000, kinds=kinds)
    for kind in kinds:
        assert example.fingerprint(got[kind]) == example.fingerprint(one[kind]), kind


def test_rdd_partitions_are_iterators(example, spark):
    values = [1e20] * 1000 + [1.0] * 1000 + [-1e20] * 1000
    _, exact = example.rdd_sums(spark.sparkContext, values, 3)
    assert exact == 1000.0


def test_the_example_prints_identical_states(example, spark, capsys):
    """What a user runs: every kind on 8 partitions, and the rounded sums beside the exact ones."""
    assert example.main(60_000, spark=spark)
    out = capsys.readouterr().out
    lines = [line for line in out.splitlines() if line.lstrip().startswith(("sum:", "moments:", "summap:", "momentsmap:"))]
    assert len(lines) == 4 and all("identical" in line for line in lines), out
    assert "rdd.sum() of 1000 × (1e20, 1.0, -1e20): " in out and "exact: 1000.0" in out
