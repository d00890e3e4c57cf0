"""pickle, copy, repr and Dask tokens for every class: an independent object
with an identical state, by reference to names inside tallix."""
import copy
import pickle
import pickletools

import pytest

import classes
import tallix
from samples import add_one, available

SAMPLES = available()
NAMES = sorted(SAMPLES)


def test_every_class_has_a_sample():
    assert set(NAMES) == set(classes.NAMES)


@pytest.fixture(params=NAMES)
def sample(request):
    make, state = SAMPLES[request.param]
    return request.param, make(), state


PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
EXPORTS = [getattr(tallix, n) for n in tallix.__all__]


def _globals(data):
    """The (module, name) pairs a pickle refers to."""
    found, strings = [], []
    for op, arg, _ in pickletools.genops(data):
        if op.name in ("GLOBAL", "INST"):
            found.append(tuple(arg.split(" ", 1)))
        elif op.name == "STACK_GLOBAL":
            found.append((strings[-2], strings[-1]))
        if isinstance(arg, str):
            strings.append(arg)
    return found


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_pickle_round_trip(sample, protocol):
    name, obj, state = sample
    data = pickle.dumps(obj, protocol=protocol)
    # By reference to the class inside the module, its state as its byte form.
    assert any(mod == "tallix" and qual.split(".")[0] == name for mod, qual in _globals(data))
    back = pickle.loads(data)
    assert type(back) is type(obj) and back is not obj
    assert state(back) == state(obj)
    if hasattr(obj, "state_hash"):
        assert back.state_hash() == obj.state_hash()


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("export", EXPORTS, ids=lambda e: e.__name__)
def test_classes_and_dot_pickle_by_name(export, protocol):
    data = pickle.dumps(export, protocol=protocol)
    assert _globals(data) == [("tallix", export.__name__)]
    assert pickle.loads(data) is export


def test_classes_cloudpickle_by_reference():
    cloudpickle = pytest.importorskip("cloudpickle")
    for export in EXPORTS:
        data = cloudpickle.dumps(export)
        assert len(data) < 100, f"{export.__name__} was copied by value"
        assert cloudpickle.loads(data) is export


def test_pickles_written_before_stay_readable():
    """Protocol 4 and 5 pickles name C._restore inside tallix, as they always
    did: stored bytes keep loading, and new ones are the same bytes."""
    stored = bytes.fromhex(
        "80049542000000000000008c0674616c6c6978948c1345787472656d614636342e5f726573746f7265949394"
        "431900000000000000c0000000000000f83f02020000000000000094859452942e")
    e = tallix.ExtremaF64.from_bytes(bytes.fromhex("000000000000" "00c0" "000000000000f83f" "02" "0200000000000000"))
    assert pickle.loads(stored).to_bytes() == e.to_bytes()
    assert pickle.dumps(e, protocol=4) == stored


@pytest.mark.parametrize("clone", [copy.copy, copy.deepcopy])
def test_copies_are_independent(sample, clone):
    name, obj, state = sample
    twin = clone(obj)
    assert state(twin) == state(obj)
    before = state(obj)
    add_one(name, twin)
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


# The pickled byte forms of fixed size, those without a public decoder
# (FastSumF64, DotF64, DeltasSum) included.
FIXED_FORMS = {"SumF64": 281, "SumF32": 281, "FastSumF64": 281, "DotF64": 282, "DeltasSum": 281,
               "MomentsF64": 563, "WeightedMomentsF64": 846, "PnMomentsF64": 1126, "Moments4F64": 1128,
               "CovF64": 1408, "ExtremaF64": 25}


def test_restore_applies_the_byte_form_rules(sample):
    """A fixed form of another length is "wrong byte length", a variable one
    that is cut short "undefined", for every class alike."""
    name, obj, _ = sample
    _, (form,) = obj.__reduce_ex__(4)
    restore = type(obj)._restore
    if name in FIXED_FORMS:
        assert len(form) == FIXED_FORMS[name]
        for bad in (form[:-1], form + b"\0", b""):
            with pytest.raises(ValueError, match="^wrong byte length$"):
                restore(bad)
    else:
        with pytest.raises(ValueError, match=r"^undefined \(insufficient data or invalid input\)$"):
            restore(form[:-1])


def test_repr_shows_kind_and_state(sample):
    name, obj, _ = sample
    text = repr(obj)
    assert text.startswith(f"<tallix.{name} ") and text.endswith(">")
    assert "=" in text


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


def _entry(key: bytes, record: bytes) -> bytes:
    return len(key).to_bytes(4, "little") + key + len(record).to_bytes(4, "little") + record


ACC = bytes(281)


@pytest.mark.parametrize("form", [
    b"",                                                      # no count
    (1).to_bytes(4, "little"),                                # a missing entry
    (1).to_bytes(4, "little") + _entry(b"a", ACC) + b"\x00",  # trailing byte
    (2).to_bytes(4, "little") + _entry(b"b", ACC) + _entry(b"a", ACC),  # keys out of order
    (2).to_bytes(4, "little") + _entry(b"a", ACC) + _entry(b"a", ACC),  # duplicate key
    (1).to_bytes(4, "little") + _entry(b"a", ACC[:-1]),       # record of another size
    (1).to_bytes(4, "little") + _entry(b"a", ACC[:272] + b"\x08" + ACC[273:]),  # bad flags
    (0xFFFFFFFF).to_bytes(4, "little"),                       # huge count, no entries
])
def test_sum_map_reconstructor_rejects_malformed_forms(form):
    with pytest.raises(ValueError, match=r"^undefined \(insufficient data or invalid input\)$"):
        tallix.SumMap._restore(form)


@pytest.mark.parametrize("form", [
    (1).to_bytes(4, "little") + (5).to_bytes(8, "little") + (281).to_bytes(4, "little") + ACC + b"\x00",
    (2).to_bytes(4, "little") + ((5).to_bytes(8, "little") + (281).to_bytes(4, "little") + ACC) * 2,
    (1).to_bytes(4, "little") + (5).to_bytes(8, "little") + (280).to_bytes(4, "little") + ACC[:-1],
    (3).to_bytes(4, "little"),
])
def test_replicated_reconstructor_rejects_malformed_forms(form):
    with pytest.raises(ValueError):
        tallix.ReplicatedSum._restore(form)


def test_map_reconstructors_accept_exactly_what_encode_writes():
    for name in ("SumMap", "MomentsMap", "ReplicatedSum"):
        make, state = SAMPLES[name]
        obj = make()
        back = type(obj)._restore(obj.encode())
        assert back.encode() == obj.encode()
    assert tallix.SumMap._restore(tallix.SumMap().encode()).encode() == bytes(4)
