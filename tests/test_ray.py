"""examples/ray_sharded.py on a local Ray instance (two worker processes):
shard states from Ray tasks merged in a tree of tasks, and block states from
Ray Data's Arrow batches, equal one process bit for bit. The task functions
are loaded under a module name the workers cannot import, so Ray sends them
by value, as it sends the functions of a script or a notebook."""
import pathlib
import runpy
import types

import pytest

from cluster_tools import engine

engine("ray")
engine("pyarrow")

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "ray_sharded.py"
KIND_GROUPS = [("sum", "moments"), ("summap", "momentsmap")]


@pytest.fixture(scope="module")
def example():
    return types.SimpleNamespace(**runpy.run_path(str(EXAMPLE), run_name="tallix_example"))


@pytest.fixture(scope="module")
def ray_instance(example):
    import ray

    example.start()
    yield ray
    ray.shutdown()


@pytest.mark.parametrize("kinds", KIND_GROUPS, ids=["column", "by_key"])
@pytest.mark.parametrize("shards, seed", [(5, 1), (2, 2)])
def test_tree_of_tasks_equals_one_process(example, ray_instance, kinds, shards, seed):
    got = example.run_tasks(100_000, shards, kinds=kinds, seed=seed)
    one = example.one_process(100_000, kinds=kinds)
    for kind in kinds:
        assert example.fingerprint(got[kind]) == example.fingerprint(one[kind]), kind


@pytest.mark.parametrize("kinds", KIND_GROUPS, ids=["column", "by_key"])
def test_dataset_blocks_equal_one_process(example, ray_instance, kinds):
    got = example.run_data(100_000, blocks=6, kinds=kinds)
    one = example.one_process(100_000, kinds=kinds)
    for kind in kinds:
        assert example.fingerprint(got[kind]) == example.fingerprint(one[kind]), kind


def test_states_cross_the_object_store_by_class_name(ray_instance):
    """An object put in the store and fetched back is a new object of the same class, same bytes."""
    import tallix

    s = tallix.SumF64()
    s.extend([0.1, 1e300, -1e300])
    back = ray_instance.get(ray_instance.put(s))
    assert type(back) is tallix.SumF64 and back is not s and back.to_bytes() == s.to_bytes()


def test_the_example_prints_identical_states(example, ray_instance, capsys):
    """What a user runs: every kind, through tasks and through Ray Data."""
    assert example.main(60_000)
    out = capsys.readouterr().out
    lines = [line for line in out.splitlines() if "bytes" in line]
    assert len(lines) == 8 and all("identical" in line for line in lines), out
