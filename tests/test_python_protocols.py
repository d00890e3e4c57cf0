"""pickle, copy, repr and Dask tokens for every class: an independent object
with an identical state, by reference to names inside tallix."""
import copy
import pickle

import pytest

import tallix
from samples import available

SAMPLES = available()
NAMES = sorted(SAMPLES)


@pytest.fixture(params=NAMES)
def sample(request):
    make, state = SAMPLES[request.param]
    return request.param, make(), state


@pytest.mark.parametrize("protocol", [4, 5])
def test_pickle_round_trip(sample, protocol):
    name, obj, state = sample
    data = pickle.dumps(obj, protocol=protocol)
    assert b"tallix" in data and name.encode() in data  # by reference, inside the module
    back = pickle.loads(data)
    assert type(back) is type(obj) and back is not obj
    assert state(back) == state(obj)
    if hasattr(obj, "state_hash"):
        assert back.state_hash() == obj.state_hash()


@pytest.mark.parametrize("protocol", [0, 1, 2, 3])
def test_old_protocols_fail_clearly(sample, protocol):
    name, obj, _ = sample
    with pytest.raises(pickle.PicklingError, match=f"{name} objects need pickle protocol 4 or higher"):
        pickle.dumps(obj, protocol=protocol)


@pytest.mark.parametrize("clone", [copy.copy, copy.deepcopy])
def test_copies_are_independent(sample, clone):
    name, obj, state = sample
    twin = clone(obj)
    assert state(twin) == state(obj)
    before = state(obj)
    adder = {"CovF64": (1.0, 1.0), "WeightedMomentsF64": (1.0, 1.0), "CovMatrixF64": ([1.0, 1.0], 1.0)}
    twin.add(*adder.get(name, (42.0,)))
    assert state(obj) == before and state(twin) != before


def test_pickle_with_cloudpickle():
    cloudpickle = pytest.importorskip("cloudpickle")
    for name, (make, state) in SAMPLES.items():
        obj = make()
        assert state(cloudpickle.loads(cloudpickle.dumps(obj))) == state(obj)


def test_restore_rejects_bad_bytes_like_the_decoder(sample):
    name, obj, _ = sample
    with pytest.raises(ValueError):
        type(obj)._restore(b"\x01")
    with pytest.raises(TypeError, match="argument 'b'"):
        type(obj)._restore("not bytes")


def test_repr_shows_kind_and_state(sample):
    name, obj, _ = sample
    text = repr(obj)
    assert text.startswith(f"<tallix.{name} ") and text.endswith(">")
    assert "count=" in text


def test_repr_never_raises_while_the_object_is_busy():
    s = tallix.SumF64()
    seen = []

    class Probe:
        def __float__(self):
            seen.append(repr(s))
            return 1.0

    s.add(Probe())
    assert seen == ["<tallix.SumF64 (being modified)>"]


def test_repr_of_empty_and_non_finite_states():
    assert repr(tallix.SumF64()) == "<tallix.SumF64 count=0 value=0.0>"
    s = tallix.SumF64()
    s.add(float("nan"))
    assert repr(s) == "<tallix.SumF64 count=1 value=nan>"
    assert repr(tallix.MomentsF64()) == "<tallix.MomentsF64 count=0>"


def test_dask_token_is_the_state_hash(sample):
    name, obj, _ = sample
    if not hasattr(obj, "state_hash"):
        pytest.skip(f"{name} has no state hash")
    assert obj.__dask_tokenize__() == obj.state_hash()
