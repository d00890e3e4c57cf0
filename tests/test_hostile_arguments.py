"""Hostile arguments: conversions that call back into the receiver or mutate it,
iterators that fail midway, lists that change size while they are read, objects
passed to their own methods, and buffers of every layout. Each gives a defined
exception or result, and a failed call leaves every object byte for byte as it
was."""
import array
import math

import numpy as np
import pytest

import tallix

BUSY_MUT = "Already mutably borrowed"
BUSY_SHARED = "Already borrowed"


def state(obj):
    """The full comparable state of any instance."""
    for name in ("to_bytes", "encode", "state_hash"):
        if hasattr(obj, name):
            return getattr(obj, name)()
    if isinstance(obj, tallix.FastSumF64):
        return obj.finish().to_bytes()
    return obj.value()  # DeltasSum


def filled(cls, *ctor):
    obj = cls(*ctor)
    feed = {
        tallix.SumF64: lambda o: o.add(1.5), tallix.SumF32: lambda o: o.add(1.5),
        tallix.FastSumF64: lambda o: o.add(1.5), tallix.DotF64: lambda o: o.push(1.5, 2.0),
        tallix.MomentsF64: lambda o: o.add(1.5), tallix.Moments4F64: lambda o: o.add(1.5),
        tallix.CovF64: lambda o: o.add(1.5, 2.0), tallix.WeightedMomentsF64: lambda o: o.add(1.5, 2.0),
        tallix.PnMomentsF64: lambda o: o.add(1.5), tallix.CovMatrixF64: lambda o: o.add([1.5], 2.0),
        tallix.HistogramF64: lambda o: o.add(1.5), tallix.ExtremaF64: lambda o: o.add(1.5),
        tallix.SumMap: lambda o: o.add("k", 1.5), tallix.MomentsMap: lambda o: o.add("k", 1.5),
        tallix.ReplicatedSum: lambda o: o.add(1, 1.5), tallix.DeltasSum: lambda o: o.add(1.5),
    }[cls]
    feed(obj)
    return obj


class Hostile:
    """A number whose __float__ and __index__ first run `action`."""

    def __init__(self, action, value=2):
        self.action, self.value = action, value

    def __float__(self):
        self.action()
        return float(self.value)

    def __index__(self):
        self.action()
        return int(self.value)


H = object()  # placeholder for the hostile argument in the call table

# (class, constructor args, method, arguments with H, whether the method modifies)
CALLS = [
    (tallix.SumF64, (), "add", (H,), True),
    (tallix.SumF32, (), "add", (H,), True),
    (tallix.FastSumF64, (), "add", (H,), True),
    (tallix.FastSumF64, (), "extend", ([1.0, H, 3.0],), True),
    (tallix.DotF64, (), "push", (1.0, H), True),
    (tallix.DotF64, (), "extend", ([1.0, 2.0], (3.0, H)), True),
    (tallix.MomentsF64, (), "add", (H,), True),
    (tallix.Moments4F64, (), "add", (H,), True),
    (tallix.CovF64, (), "add", (1.0, H), True),
    (tallix.WeightedMomentsF64, (), "add", (1.0, H), True),
    (tallix.PnMomentsF64, (), "add", (H,), True),
    (tallix.PnMomentsF64, (), "remove", (H,), True),
    (tallix.CovMatrixF64, (1,), "add", ([H], 1.0), True),
    (tallix.CovMatrixF64, (1,), "add", ([1.0], H), True),
    (tallix.HistogramF64, ([0.0, 4.0],), "add", (H,), True),
    (tallix.ExtremaF64, (), "add", (H,), True),
    (tallix.SumMap, (), "add", ("k", H), True),
    (tallix.MomentsMap, (), "add", ("j", H), True),
    (tallix.ReplicatedSum, (), "add", (H, 1.0), True),
    (tallix.ReplicatedSum, (), "add", (3, H), True),
    (tallix.DeltasSum, (), "add", (H,), True),
    (tallix.CovMatrixF64, (1,), "covariance", (H, 0), False),
    (tallix.HistogramF64, ([0.0, 4.0],), "quantile_bounds", (H,), False),
]


# The hostile argument's value where the default (2) is out of the method's range.
HOSTILE_VALUE = {"covariance": 0, "quantile_bounds": 0.5}


def _reader(obj):
    return lambda: state(obj)


PLAIN_WRITE = {
    tallix.DotF64: ("push", (1.0, 1.0)), tallix.CovF64: ("add", (1.0, 1.0)),
    tallix.WeightedMomentsF64: ("add", (1.0, 1.0)), tallix.CovMatrixF64: ("add", ([1.0], 1.0)),
    tallix.SumMap: ("add", ("z", 1.0)), tallix.MomentsMap: ("add", ("z", 1.0)),
    tallix.ReplicatedSum: ("add", (9, 1.0)),
}


def _writer(obj):
    name, args = PLAIN_WRITE.get(type(obj), ("add", (1.0,)))
    return lambda: getattr(obj, name)(*args)


def _bind(args, hostile):
    def sub(a):
        if a is H:
            return hostile
        if isinstance(a, list):
            return [sub(x) for x in a]
        if isinstance(a, tuple):
            return tuple(sub(x) for x in a)
        return a
    return tuple(sub(a) for a in args)


def _call_id(c):
    return f"{c[0].__name__}.{c[2]}-{c[3].index(H) if H in c[3] else 'seq'}"


@pytest.mark.parametrize("call", CALLS, ids=[_call_id(c) for c in CALLS])
@pytest.mark.parametrize("kind", ["read", "write"])
def test_callback_into_the_receiver(call, kind):
    cls, ctor, method, args, modifies = call
    obj = filled(cls, *ctor)
    before = state(obj)
    inner = []

    def action():
        try:
            (_reader if kind == "read" else _writer)(obj)()
        except RuntimeError as e:
            inner.append(str(e))
            raise

    expected = BUSY_MUT if modifies else (BUSY_SHARED if kind == "write" else None)
    if expected is None:  # a reader called back from a reader's argument is fine
        getattr(obj, method)(*_bind(args, Hostile(action, HOSTILE_VALUE.get(method, 2))))
        assert state(obj) == before
        return
    with pytest.raises(RuntimeError, match=f"^{expected}$"):
        getattr(obj, method)(*_bind(args, Hostile(action, HOSTILE_VALUE.get(method, 2))))
    assert inner == [expected]
    assert state(obj) == before
    # The object is free again and fully usable afterwards.
    _writer(obj)()


@pytest.mark.parametrize("call", [c for c in CALLS if c[4]], ids=[_call_id(c) for c in CALLS if c[4]])
def test_callback_error_swallowed_gives_the_plain_result(call):
    """A callback whose re-entrant call fails and is caught: the outer call
    completes as if the argument had been a plain number."""
    cls, ctor, method, args, _ = call
    obj, plain = filled(cls, *ctor), filled(cls, *ctor)

    def action():
        with pytest.raises(RuntimeError, match=BUSY_MUT):
            _writer(obj)()

    getattr(obj, method)(*_bind(args, Hostile(action)))
    getattr(plain, method)(*_bind(args, 2))
    assert state(obj) == state(plain)


class Boom(Exception):
    pass


def _raise():
    raise Boom


class FailingSequence:
    """A sequence whose iteration raises after two items."""

    def __len__(self):
        return 4

    def __getitem__(self, i):
        if i >= 2:
            raise Boom
        return float(i)


@pytest.mark.parametrize("cls, ctor, method, args, exc", [
    (tallix.FastSumF64, (), "extend", (FailingSequence(),), Boom),
    (tallix.DotF64, (), "extend", ([1.0, 2.0, 3.0, 4.0], FailingSequence()), Boom),
    (tallix.DotF64, (), "extend", ([1.0, 2.0, Hostile(_raise)], [1.0, 2.0, 3.0]), Boom),
    (tallix.CovMatrixF64, (1,), "add", (FailingSequence(), 1.0), Boom),
    (tallix.CovMatrixF64, (1,), "add", ([1.0], "y"), TypeError),
    (tallix.CovF64, (), "add", (1.0, Hostile(_raise)), Boom),
    (tallix.WeightedMomentsF64, (), "add", (1.0, "w"), TypeError),
    (tallix.SumMap, (), "add", ("new key", "x"), TypeError),
    (tallix.MomentsMap, (), "add", ("new key", Hostile(_raise)), Boom),
    (tallix.ReplicatedSum, (), "add", (7, "x"), TypeError),
    (tallix.ReplicatedSum, (), "add", (-1, 1.0), OverflowError),
    (tallix.ReplicatedSum, (), "add", (2**64, 1.0), OverflowError),
    (tallix.SumF64, (), "add", (Hostile(lambda: (_ for _ in ()).throw(KeyboardInterrupt)),), KeyboardInterrupt),
    (tallix.FastSumF64, (), "extend", (np.zeros((2, 2)),), TypeError),
    (tallix.FastSumF64, (), "extend", (np.float64(1.0) * np.ones(()),), TypeError),
    (tallix.FastSumF64, (), "extend", (memoryview(bytes(16)).cast("B", (4, 4)),), NotImplementedError),
])
def test_failed_conversion_changes_nothing(cls, ctor, method, args, exc):
    obj = filled(cls, *ctor)
    before = state(obj)
    with pytest.raises(exc):
        getattr(obj, method)(*args)
    assert state(obj) == before


@pytest.mark.parametrize("cls, ctor, method, exc", [
    (tallix.DotF64, (), "extend", BaseException),  # unequal lengths: the internal-failure exception
    (tallix.CovMatrixF64, (2,), "add", BaseException),  # wrong row length
])
def test_invariant_failures_change_nothing(cls, ctor, method, exc):
    obj = cls(*ctor)
    before = state(obj)
    with pytest.raises(exc) as info:
        getattr(obj, method)([1.0, 2.0, 3.0], [1.0] if cls is tallix.DotF64 else 1.0)
    assert not isinstance(info.value, Exception)
    assert state(obj) == before


# ---- lists that change while they are read --------------------------------------

def _shrinking(n_keep):
    lst = [1.0, 2.0, 3.0, 4.0, 5.0]
    lst[1] = Hostile(lambda: lst.__delitem__(slice(n_keep, None)), 10)
    return lst


def _growing():
    lst = [1.0, 2.0]
    lst[1] = Hostile(lambda: lst.extend([100.0, Hostile(lambda: lst.append(7.0), 3)]) if len(lst) < 6 else None, 10)
    return lst


def _replacing():
    lst = [1.0, 2.0, 3.0]
    lst[0] = Hostile(lambda: lst.__setitem__(slice(None), [Hostile(lambda: None, 5)] * 5), 20)
    return lst


@pytest.mark.parametrize("make", [lambda: _shrinking(0), lambda: _shrinking(2), lambda: _shrinking(3),
                                  _growing, _replacing], ids=["clear", "shrink-to-2", "shrink-to-3", "grow",
                                                              "replace"])
def test_list_changing_size_reads_as_list_iteration_does(make):
    expected = tallix.SumF64()
    for v in make():  # Python's own list iteration is the reference
        expected.add(v)
    fast = tallix.FastSumF64()
    fast.extend(make())
    assert fast.finish().to_bytes() == expected.to_bytes()
    xs = make()
    reference = [float(v) for v in make()]
    assert tallix.dot(xs, [1.0] * len(reference)) == math.fsum(reference)


# ---- objects passed to their own methods ----------------------------------------

SELF_CALLS = [
    (tallix.SumF64, (), "merge"), (tallix.SumF64, (), "try_unmerge"), (tallix.SumF32, (), "merge"),
    (tallix.DotF64, (), "merge"), (tallix.MomentsF64, (), "merge"), (tallix.Moments4F64, (), "merge"),
    (tallix.CovF64, (), "merge"), (tallix.WeightedMomentsF64, (), "merge"), (tallix.PnMomentsF64, (), "merge"),
    (tallix.CovMatrixF64, (1,), "merge"), (tallix.CovMatrixF64, (1,), "sub"), (tallix.SumMap, (), "merge"),
    (tallix.MomentsMap, (), "merge"), (tallix.ReplicatedSum, (), "join"),
]


@pytest.mark.parametrize("cls, ctor, method", SELF_CALLS, ids=[f"{c[0].__name__}.{c[2]}" for c in SELF_CALLS])
def test_object_passed_to_its_own_method(cls, ctor, method):
    obj = filled(cls, *ctor)
    before = state(obj)
    with pytest.raises(RuntimeError, match=f"^{BUSY_MUT}$"):
        getattr(obj, method)(obj)
    assert state(obj) == before


@pytest.mark.parametrize("call", [
    lambda s: s.add(s), lambda s: tallix.SumF64.from_bytes(s), lambda s: s.merge(tallix.SumF32()),
    lambda s: tallix.dot([s], [1.0]), lambda s: tallix.FastSumF64().extend([1.0, s]),
])
def test_wrong_objects_are_type_errors(call):
    s = filled(tallix.SumF64)
    before = state(s)
    with pytest.raises(TypeError, match="^argument '"):
        call(s)
    assert state(s) == before


# ---- buffers of every layout ----------------------------------------------------

VALUES = [1.5, -2.25, 1e16, 3.0, -1e16, 0.125, 7.0, -0.0]


def _unaligned(values):
    raw = b"\0" + np.array(values, dtype="<f8").tobytes()
    return np.frombuffer(raw, dtype="<f8", offset=1)


def _readonly(values):
    a = np.array(values)
    a.flags.writeable = False
    return a


BUFFERS = {
    "numpy f8": lambda v: np.array(v),
    "numpy read-only": _readonly,
    "numpy strided": lambda v: np.repeat(np.array(v), 2)[::2],
    "numpy reversed": lambda v: np.array(v[::-1])[::-1],
    "numpy big-endian": lambda v: np.array(v, dtype=">f8"),
    "numpy unaligned": _unaligned,
    "numpy f4": lambda v: np.array(v, dtype=np.float32),
    "numpy f4 big-endian strided": lambda v: np.repeat(np.array(v, dtype=">f4"), 3)[::3],
    "numpy f2": lambda v: np.array([x for x in v if not abs(x) > 6e4], dtype=np.float16),
    "numpy i8": lambda v: np.array([int(x) for x in v if math.isfinite(x)], dtype=np.int64),
    "numpy object": lambda v: np.array(v, dtype=object),
    "array d": lambda v: array.array("d", v),
    "array f": lambda v: array.array("f", v),
    "array q": lambda v: array.array("q", [int(x) for x in v if math.isfinite(x)]),
    "memoryview d": lambda v: memoryview(array.array("d", v)),
    "memoryview read-only": lambda v: memoryview(array.array("d", v).tobytes()).cast("d"),
    "memoryview strided": lambda v: memoryview(array.array("d", [x for x in v for _ in (0, 1)]))[::2],
    "memoryview bytes": lambda v: memoryview(bytes(int(abs(x)) % 256 for x in v if math.isfinite(x))),
}


@pytest.mark.parametrize("kind", list(BUFFERS))
@pytest.mark.parametrize("values", [VALUES, [], [math.nan, math.inf, 2.0**-1074]], ids=["values", "empty", "special"])
def test_buffers_read_as_their_items(kind, values):
    buf = BUFFERS[kind](values)
    items = [float(x) for x in buf]  # what item-by-item conversion gives
    ref = tallix.SumF64()
    for x in items:
        ref.add(x)
    fast = tallix.FastSumF64()
    fast.extend(buf)
    assert fast.finish().to_bytes() == ref.to_bytes()
    d = tallix.DotF64()
    d.extend(buf, [2.0] * len(items))
    ref_d = tallix.DotF64()
    for x in items:
        ref_d.push(x, 2.0)
    assert d.state_hash() == ref_d.state_hash()
    if len(items) >= 2 and all(math.isfinite(x) for x in items):
        ordered = sorted(set(items))
        if len(ordered) >= 2 and ordered == items[:len(ordered)]:
            assert tallix.HistogramF64(BUFFERS[kind](ordered)).edges() == ordered


def test_buffer_written_by_a_later_argument_keeps_its_values():
    """dot(a, ys): ys's conversion writes into a, which was read first."""
    a = np.array([1.0, 2.0, 3.0])
    ys = [1.0, Hostile(lambda: a.__setitem__(slice(None), 1e300), 1), 1.0]
    assert tallix.dot(a, ys) == 6.0
    b = array.array("d", [1.0, 2.0, 3.0])
    ys = [1.0, Hostile(lambda: (b.append(5.0), b.__setitem__(0, -7.0)), 1), 1.0]
    d = tallix.DotF64()
    d.extend(b, ys)
    assert d.value() == 6.0 and list(b) == [-7.0, 2.0, 3.0, 5.0]


def test_buffer_written_during_histogram_construction_and_row_add():
    m = tallix.CovMatrixF64(2)
    x = np.array([1.0, 2.0])
    m.add(x, Hostile(lambda: x.__setitem__(0, 1e300), 3))
    ref = tallix.CovMatrixF64(2)
    ref.add([1.0, 2.0], 3.0)
    assert m.encode() == ref.encode()
