"""The sequence-of-floats converter's fast paths (lists, tuples, float64 and
float32 buffers) yield exactly the values of item-by-item conversion, and
stay correct when conversion runs Python code."""
import array
import math
import random

import pytest

import tallix

np = pytest.importorskip("numpy")


class Generic:
    """A plain Python sequence over the same items: forces item-by-item
    conversion of whatever iterating the wrapped object yields."""

    def __init__(self, obj):
        self.items = list(iter(obj))

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def fingerprint(xs):
    """Exact, order-sensitive fingerprint of the converted values: an exact
    dot product with distinct weights, plus the plain exact sum."""
    n = len(xs)
    rnd = random.Random(n)
    weights = [rnd.uniform(1, 2) * 2.0 ** rnd.randrange(-20, 20) for _ in range(n)]
    d = tallix.DotF64()
    d.extend(xs, weights)
    f = tallix.FastSumF64()
    f.extend(xs)
    return d.state_hash(), f.finish().to_bytes()


def values(n=3000, seed=0):
    rnd = random.Random(seed)
    out = [rnd.choice([-1, 1]) * math.ldexp(rnd.random(), rnd.randrange(-1070, 1020)) for _ in range(n)]
    out[:6] = [0.0, -0.0, 5e-324, -1.5, 1e308, 3.4e38]
    return out


def np_cases():
    base = np.array(values())
    with np.errstate(over="ignore"):
        f32 = base.astype(np.float32)  # overflows to inf where too large, rounds elsewhere
    return {
        "f64": base,
        "f64 strided": base[::3],
        "f64 reversed": base[::-1],
        "f64 big-endian": base.astype(">f8"),
        "f64 big-endian strided": base.astype(">f8")[::-2],
        "f64 little-endian explicit": base.astype("<f8"),
        "f64 empty": base[:0],
        "f64 one": base[3:4],
        "f64 unaligned": np.frombuffer(b"\0" + base.tobytes(), dtype=np.float64, offset=1),
        "f64 column of 2-D": np.ascontiguousarray(np.stack([base, -base], axis=1))[:, 1],
        "f32": f32,
        "f32 strided reversed": f32[::-2],
        "f32 big-endian": f32.astype(">f4"),
        "int64 (generic)": np.arange(-50, 50, dtype=np.int64),
        "float16 (generic)": np.array([0.5, -2.0, 65504.0], dtype=np.float16),
        "bool (generic)": np.array([True, False, True]),
    }


@pytest.mark.parametrize("name", list(np_cases()))
def test_numpy_arrays_match_item_by_item(name):
    arr = np_cases()[name]
    assert fingerprint(arr) == fingerprint(Generic(arr))


def test_non_native_values_are_the_array_values():
    base = np.array(values(50))
    for dtype in (">f8", ">f4", "<f4"):
        with np.errstate(over="ignore"):
            conv = base.astype(dtype)
        assert fingerprint(conv) == fingerprint([float(v) for v in conv])
        assert fingerprint(memoryview(conv)) == fingerprint([float(v) for v in conv])


def array_cases():
    v = values(500, seed=3)
    d = array.array("d", v)
    f = array.array("f", [x for x in v if abs(x) < 3e38])
    raw = memoryview(d.tobytes()).cast("d")
    return {
        "array d": d,
        "array f": f,
        "memoryview d": memoryview(d),
        "memoryview d strided": memoryview(d)[1::4],
        "memoryview d reversed": memoryview(d)[::-1],
        "memoryview f reversed": memoryview(f)[::-1],
        "memoryview cast bytes->d": raw,
        "bytes (generic)": b"\x00\x01\xff",
        "memoryview B (generic)": memoryview(b"abc"),
        "array i (generic)": array.array("i", [1, -2, 3]),
        "range (generic)": range(-5, 100, 7),
    }


@pytest.mark.parametrize("name", list(array_cases()))
def test_arrays_and_memoryviews_match_item_by_item(name):
    obj = array_cases()[name]
    assert fingerprint(obj) == fingerprint(Generic(obj))


class F(float):
    def __float__(self):  # not called: a float subclass converts by value
        return 99.0


class Idx:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Fl:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


def mixed_items():
    return [1.5, 2, -3, 2 ** 60 + 1, 10 ** 20, F(0.25), Idx(7), Fl(-0.125), np.float32(0.1), np.float64(-2.5),
            np.int64(-9), True, -0.0, math.inf]


@pytest.mark.parametrize("container", [list, tuple])
def test_lists_and_tuples_of_mixed_items(container):
    items = mixed_items()
    assert fingerprint(container(items)) == fingerprint(Generic(items))
    assert fingerprint(container(items)) == fingerprint([float(x) if not isinstance(x, F) else x.real for x in items])


def mutating_list(action):
    lst = [1.0, 2.0, None, 4.0, 8.0, 16.0]

    class Mutator:
        def __float__(self):
            action(lst)
            return 0.5

    lst[2] = Mutator()
    return lst


@pytest.mark.parametrize("action", [
    lambda l: l.clear(),
    lambda l: l.pop(),
    lambda l: l.append(32.0),
    lambda l: l.extend([64.0] * 100),
    lambda l: l.__setitem__(slice(3, None), [128.0]),
    lambda l: l.__setitem__(0, 1000.0),
])
def test_list_mutated_by_float_follows_list_iteration(action):
    expected = [float(x) for x in mutating_list(action)]  # list iteration re-reads the size
    got = tallix.FastSumF64()
    got.extend(mutating_list(action))
    ref = tallix.SumF64()
    for x in expected:
        ref.add(x)
    assert got.finish().to_bytes() == ref.to_bytes()


class Boom:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


@pytest.mark.parametrize("container", [list, tuple, Generic])
@pytest.mark.parametrize("exc, kind", [(TypeError("nope"), TypeError), (ValueError("bad"), ValueError),
                                       (OverflowError("big"), OverflowError)])
def test_failing_item_leaves_state_unchanged(container, exc, kind):
    f = tallix.FastSumF64()
    f.add(1.0)
    before = f.finish().to_bytes()
    with pytest.raises(kind) as info:
        f.extend(container([1.0, Boom(exc), 3.0]))
    if kind is TypeError:
        assert str(info.value) == "argument 'xs': nope" and info.value.__cause__ is exc
    else:
        assert info.value is exc
    with pytest.raises(OverflowError):
        f.extend(container([1.0, 10 ** 400]))
    assert f.finish().to_bytes() == before and f.count() == 1


def test_buffers_are_read_after_every_argument_is_converted():
    """No buffer view is held while a later argument's Python code runs: that
    code may write into or resize an earlier argument's array, and the call
    reads the values the arrays hold once every argument is converted."""
    arr = np.array([1.0, 2.0])
    grow = array.array("d", [3.0])

    class Writer:
        def __float__(self):
            arr[0] = 1000.0
            grow.append(5.0)  # no export of ours refuses the resize
            return 1.0

    assert tallix.dot(arr, [Writer(), 1.0]) == 1002.0
    assert arr[0] == 1000.0 and len(grow) == 2
    d = tallix.DotF64()
    arr[0] = 1.0
    d.extend(arr, Generic([Writer(), 1.0]))
    assert d.value() == 1002.0
    del grow[2:]
    with pytest.raises(BaseException, match=r"as many targets as rows \(got 2 and 3\)"):  # an internal failure
        tallix.CovMatrixF64(1).extend([[1.0], [Writer()]], grow)


def test_buffer_changed_by_a_later_argument_is_refused_unchanged():
    arr = np.array([1.0, 2.0])

    class Retype:
        def __float__(self):
            arr.resize((2, 1), refcheck=False)  # the same values, now a column of a 2-D array
            return 1.0

    d = tallix.DotF64()
    d.push(1.0, 1.0)
    before = d.state_hash()
    with pytest.raises(TypeError, match="^argument 'xs': the array changed while the other arguments were converted$"):
        d.extend(arr, [Retype(), 1.0])
    assert d.state_hash() == before


def test_ndarray_subclass_is_read_through_its_buffer():
    # Subclasses that keep ndarray's buffer methods (np.memmap among them)
    # are read in place; their own iteration plays no part.
    class Odd(np.ndarray):
        def __iter__(self):
            return iter([42.0] * len(self))

    odd = np.arange(3.0).view(Odd)
    f = tallix.FastSumF64()
    f.extend(odd)
    assert f.finish().value() == 3.0


def test_other_classes_see_the_same_values():
    arr = np.array(values(200, seed=9))
    s = tallix.SumF64()
    for x in arr.tolist():
        s.add(x)
    f = tallix.FastSumF64()
    f.extend(arr)
    f.extend(arr[::-1].copy())
    s2 = tallix.SumF64()
    s2.merge(s)
    s2.merge(s)
    assert f.finish().to_bytes() == s2.to_bytes()


@pytest.mark.parametrize("obj", [np.zeros((2, 2)), np.float64(1.0), np.array(1.0)])
def test_non_one_dimensional_buffers_fail_like_iteration(obj):
    f = tallix.FastSumF64()
    with pytest.raises(TypeError):
        f.extend(obj)
    assert f.count() == 0
