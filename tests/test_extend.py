"""extend(): a whole sequence in one call leaves exactly the state that add()
on each value in order leaves (byte form, or readouts where there is none),
for every input form; a failing call changes nothing."""
import array
import math
import pickle

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import classes
import tallix
from oracle import MIN_NORMAL, hard_floats

# name -> (constructor, state readout) of the classes whose batch entry takes
# one column, and of those whose batch entry takes two paired columns.
SINGLE = {c.__name__: (lambda c=c: classes.new(c), classes.state) for c in classes.ONE_COLUMN}
PAIRS = {c.__name__: (lambda c=c: classes.new(c), classes.state) for c in classes.PAIRED}

# Values whose squares or products sit where the exactness rules change:
# below 2^-1022, and just above it with an error term finer than 2^-1074.
EDGE_PRODUCTS = [
    1e-160, -1e-160, math.ldexp(1 + 2**-52, -511), math.ldexp(1 + 2**-52, -500),
    math.ldexp(1 + 2**-52, -522), 2.0**-537, 1e200, -1e200,
]
values = st.one_of(hard_floats, st.sampled_from(EDGE_PRODUCTS))


def one_by_one(make, state, *columns):
    obj = make()
    for item in zip(*columns):
        obj.add(*item)
    return state(obj)


def with_extend(make, state, *args):
    obj = make()
    assert obj.extend(*args) is None
    return state(obj)


# Every form of a sequence of floats, each yielding the given values.
FORMS = {
    "list": list,
    "tuple": tuple,
    "ndarray": lambda v: np.array(v, dtype=np.float64),
    "strided": lambda v: np.repeat(np.array(v, dtype=np.float64), 2)[::2],
    "reversed": lambda v: np.array(v[::-1], dtype=np.float64)[::-1],
    "array.array": lambda v: array.array("d", v),
    "memoryview": lambda v: memoryview(array.array("d", v)),
    "iterable": lambda v: MySeq(v),
}


class MySeq:
    """A sequence that is neither list, tuple nor buffer."""

    def __init__(self, v):
        self.v = list(v)

    def __len__(self):
        return len(self.v)

    def __getitem__(self, i):
        return self.v[i]


@st.composite
def batches(draw, n_columns=1):
    """Columns of equal length; sometimes tiled beyond the length where the
    core switches to its batch loops."""
    n = draw(st.integers(0, 40))
    cols = [draw(st.lists(values, min_size=n, max_size=n)) for _ in range(n_columns)]
    reps = draw(st.sampled_from([1, 1, 80]))
    return [c * reps for c in cols]


@pytest.mark.parametrize("name", SINGLE)
@settings(max_examples=60)
@given(data=batches())
def test_extend_equals_add_one_by_one(name, data):
    make, state = SINGLE[name]
    (xs,) = data
    expected = one_by_one(make, state, xs)
    for form, convert in FORMS.items():
        assert with_extend(make, state, convert(xs)) == expected, form


@pytest.mark.parametrize("name", PAIRS)
@settings(max_examples=60)
@given(data=batches(2))
def test_extend_pairs_equals_add_one_by_one(name, data):
    make, state = PAIRS[name]
    xs, ys = data
    expected = one_by_one(make, state, xs, ys)
    for form in ["list", "ndarray", "strided", "reversed", "array.array"]:
        # each argument in the form, the other one a list or a tuple
        assert with_extend(make, state, FORMS[form](xs), list(ys)) == expected, form
        assert with_extend(make, state, tuple(xs), FORMS[form](ys)) == expected, form


@pytest.mark.parametrize("name", [*SINGLE, *PAIRS])
def test_float32_input_is_read_as_its_exact_values(name):
    make, state = {**SINGLE, **PAIRS}[name]
    rng = np.random.default_rng(7)
    f32 = (rng.standard_normal(3000) * 1e3).astype(np.float32)
    f32[::97] = np.float32(1e-30)  # squares below the binary64 normal range
    widened = [float(v) for v in f32]
    args = [f32, f32[::-1]][: 2 if name in PAIRS else 1]
    columns = [widened, widened[::-1]][: len(args)]
    assert with_extend(make, state, *args) == one_by_one(make, state, *columns)
    as_array = [array.array("f", f32.tobytes()), array.array("f", f32[::-1].tobytes())][: len(args)]
    assert with_extend(make, state, *as_array) == one_by_one(make, state, *columns)


def test_sumf32_rounds_each_value_to_binary32_first():
    xs = [1.0, 2.0**-30, 1e39, -1e-50, 0.1] * 500  # 2500 values: the batch path
    a, b = tallix.SumF32(), tallix.SumF32()
    a.extend(np.array(xs))
    for x in xs:
        b.add(x)
    assert a.to_bytes() == b.to_bytes()
    assert a.count() == len(xs)


@pytest.mark.parametrize("name", ["Moments4F64", "WeightedMomentsF64"])
def test_long_input_across_the_core_chunks(name):
    """More values than one round of the derived-array loops holds."""
    make, state = {**SINGLE, **PAIRS}[name]
    rng = np.random.default_rng(3)
    xs = rng.standard_normal(70_001) * 10.0 ** rng.integers(-200, 200, 70_001)
    xs[12345] = math.ldexp(1 + 2**-52, -511)  # an inexact square, late in the input
    cols = [xs, rng.standard_normal(xs.size)][: 2 if name in PAIRS else 1]
    assert with_extend(make, state, *cols) == one_by_one(make, state, *[c.tolist() for c in cols])


@pytest.mark.parametrize("name", ["MomentsF64", "CovF64", "WeightedMomentsF64"])
def test_product_exactness_flag_matches_add(name):
    """A square just above 2^-1022 whose error term is finer than 2^-1074
    makes the readout fail the same way through either path."""
    make, state = {**SINGLE, **PAIRS}[name]
    xs = [1.0] * 3000
    xs[1500] = math.ldexp(1 + 2**-52, -511)
    assert xs[1500] ** 2 >= MIN_NORMAL
    cols = [xs, [2.0] * 3000][: 2 if name in PAIRS else 1]
    obj = make()
    obj.extend(*cols)
    assert state(obj) == one_by_one(make, state, *cols)
    with pytest.raises(ValueError, match="ExactnessLost"):
        obj.covariance() if name == "CovF64" else obj.variance()


@pytest.mark.parametrize("name", [*SINGLE, *PAIRS])
@settings(max_examples=30)
@given(data=batches(2), cut=st.integers(0, 40))
def test_mixing_extend_and_add(name, data, cut):
    make, state = {**SINGLE, **PAIRS}[name]
    arity = 2 if name in PAIRS else 1
    cols = data[:arity]
    obj = make()
    obj.extend(*[np.array(c[:cut]) for c in cols])
    for item in zip(*[c[cut : cut + 3] for c in cols]):
        obj.add(*item)
    obj.extend(*[c[cut + 3 :] for c in cols])
    assert state(obj) == one_by_one(make, state, *cols)


@pytest.mark.parametrize("name", [*SINGLE, *PAIRS])
def test_empty_input_changes_nothing(name):
    make, state = {**SINGLE, **PAIRS}[name]
    arity = 2 if name in PAIRS else 1
    for empty in ([], (), np.empty(0), array.array("d")):
        assert with_extend(make, state, *[empty] * arity) == state(make())


class Bomb:
    """Converts to a float only until armed."""

    def __float__(self):
        raise ZeroDivisionError("boom")


def prepared(name):
    make, state = {**SINGLE, **PAIRS}[name]
    obj = make()
    obj.extend(*[[1.5, -2.0, 3.25]] * (2 if name in PAIRS else 1))
    return obj, state


@pytest.mark.parametrize(
    "bad, exc, message",
    [
        ("abc", TypeError, "argument '{p}': a str cannot be converted"),
        (5, TypeError, "argument '{p}': 'int' object cannot be converted to 'Sequence'"),
        (None, TypeError, "argument '{p}': 'NoneType' object cannot be converted to 'Sequence'"),
        ([1.0, 2.0, "x", 4.0], TypeError, "argument '{p}': must be real number"),
        ([1.0] * 5000 + [Bomb()], ZeroDivisionError, "boom"),
        ([1.0, 10**400], OverflowError, "too large"),
    ],
    ids=["str", "int", "None", "str item", "raising item", "huge int"],
)
@pytest.mark.parametrize("name", [*SINGLE, *PAIRS])
def test_failed_conversion_leaves_the_object_unchanged(name, bad, exc, message):
    obj, state = prepared(name)
    before = state(obj)
    params = ["xs"] if name in SINGLE else ["xs", "ws" if name == "WeightedMomentsF64" else "ys"]
    for i, p in enumerate(params):
        args = [[1.0, 2.0, 3.0, 4.0]] * len(params)
        args[i] = bad
        with pytest.raises(exc) as info:
            obj.extend(*args)
        assert message.format(p=p) in str(info.value)
        assert state(obj) == before


def internal_error_type():
    try:
        tallix.DotF64().extend([1.0], [])
    except BaseException as e:  # noqa: BLE001 - the type is what we want
        return type(e)


@pytest.mark.parametrize("name", PAIRS)
@pytest.mark.parametrize("lengths", [(3, 2), (0, 1), (2049, 2048)])
def test_unequal_pair_lengths_fail_like_dot_before_any_change(name, lengths):
    obj, state = prepared(name)
    before = state(obj)
    err = internal_error_type()
    assert not issubclass(err, Exception)
    with pytest.raises(err, match=rf"equal length \(got {lengths[0]} and {lengths[1]}\)"):
        obj.extend(np.ones(lengths[0]), [2.0] * lengths[1])
    assert state(obj) == before


@pytest.mark.parametrize("name", [*SINGLE, *PAIRS])
def test_extend_takes_exclusive_access(name):
    obj, state = prepared(name)
    before = state(obj)

    class Peek:
        def __float__(self):
            state(obj)  # reading the receiver from inside its own extend()
            return 1.0

    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        obj.extend(*[[1.0, Peek()]] * (2 if name in PAIRS else 1))
    assert state(obj) == before


def test_pn_moments_extend_adds_and_removes_nothing():
    a, b = tallix.PnMomentsF64(), tallix.PnMomentsF64()
    a.extend([1.0, 2.0, 4.0])
    b.add(1.0), b.add(2.0), b.add(4.0)
    a.remove(2.0), b.remove(2.0)
    assert a.to_bytes() == b.to_bytes()
    assert a.live_count() == 2


@pytest.mark.parametrize(
    "cls, sig",
    [
        (tallix.SumF64, "($self, xs)"),
        (tallix.CovF64, "($self, xs, ys)"),
        (tallix.WeightedMomentsF64, "($self, xs, ws)"),
        (tallix.CovMatrixF64, "($self, rows, ys)"),
    ],
)
def test_signature_and_docstring(cls, sig):
    assert cls.extend.__text_signature__ == sig
    assert "the same state as calling add() on each" in cls.extend.__doc__


def test_keyword_arguments():
    w = tallix.WeightedMomentsF64()
    w.extend(ws=[1.0, 3.0], xs=[2.0, 4.0])
    assert w.mean() == 3.5


# ---- CovMatrixF64: rows ------------------------------------------------------


def matrix_one_by_one(d, rows, ys):
    m = tallix.CovMatrixF64(d)
    for row, y in zip(rows, ys):
        m.add(row, y)
    return m.encode()


def matrix_extend(d, rows, ys):
    m = tallix.CovMatrixF64(d)
    assert m.extend(rows, ys) is None
    return m.encode()


ROW_FORMS = {
    "C order": lambda a: np.ascontiguousarray(a),
    "F order": lambda a: np.asfortranarray(a),
    "strided": lambda a: np.repeat(np.repeat(a, 2, axis=0), 3, axis=1)[::2, ::3],
    "reversed": lambda a: np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1],
    "float32": lambda a: a.astype(np.float32),
    "big-endian": lambda a: a.astype(">f8"),
    "memoryview": lambda a: memoryview(np.ascontiguousarray(a)),
    "list of lists": lambda a: a.tolist(),
    "tuple of arrays": lambda a: tuple(np.ascontiguousarray(a)),
    "list of tuples": lambda a: [tuple(r) for r in a.tolist()],
    "int array": lambda a: np.round(a).astype(np.int64),
}


@settings(max_examples=80)
@given(
    d=st.integers(0, 4),
    n=st.integers(0, 12),
    seed=st.integers(0, 2**32 - 1),
    specials=st.lists(values, max_size=6),
)
def test_rows_equal_add_one_by_one(d, n, seed, specials):
    rng = np.random.default_rng(seed)
    table = rng.standard_normal((n, d)) * 10.0 ** rng.integers(-5, 5, (n, d))
    flat = table.reshape(-1)
    flat[: len(specials)] = specials[: flat.size]
    table = flat.reshape(n, d)
    ys = rng.standard_normal(n)
    for form, convert in ROW_FORMS.items():
        with np.errstate(all="ignore"):  # float32 overflow, NaN to int: whatever the cast gives
            given_rows = convert(table)
        expected_rows = np.asarray(given_rows, dtype=np.float64).reshape(n, d).tolist()
        assert matrix_extend(d, given_rows, ys) == matrix_one_by_one(d, expected_rows, ys.tolist()), form


@pytest.mark.parametrize("d, n", [(3, 20_000), (1, 2048), (65, 2048)], ids=["blocks", "one block", "wide"])
def test_many_rows_equal_add_one_by_one(d, n):
    """Long inputs, across the core's row blocks, with values whose products
    are non-finite or lose exactness somewhere in the middle."""
    rng = np.random.default_rng(d)
    table = rng.standard_normal((n, d)) * 10.0 ** rng.integers(-100, 100, (n, d))
    ys = rng.standard_normal(n)
    table[n // 2, 0] = math.ldexp(1 + 2**-52, -511)  # inexact square, rounded above 2^-1022
    table[n - 3, d - 1] = 1e300  # its square overflows
    ys[17] = math.nan
    assert matrix_extend(d, table, ys) == matrix_one_by_one(d, table.tolist(), ys.tolist())
    assert matrix_extend(d, table[::-1], ys[::-1]) == matrix_one_by_one(d, table.tolist(), ys.tolist())


def test_rows_then_add_then_rows():
    rng = np.random.default_rng(5)
    table, ys = rng.standard_normal((50, 3)), rng.standard_normal(50)
    m = tallix.CovMatrixF64(3)
    m.extend(table[:20], ys[:20])
    m.add(table[20].tolist(), ys[20])
    m.extend(table[21:].tolist(), ys[21:])
    assert m.encode() == matrix_one_by_one(3, table.tolist(), ys.tolist())
    assert m.regression() == tallix.CovMatrixF64.decode(matrix_one_by_one(3, table.tolist(), ys.tolist())).regression()


@pytest.mark.parametrize(
    "rows, ys, message",
    [
        (np.ones((4, 2)), [1.0] * 4, r"row length must equal dim\(\): row length 2, dim\(\) 3"),
        ([[1.0, 2.0, 3.0], [1.0, 2.0]], [1.0, 2.0], r"row length 2, dim\(\) 3"),
        ([[1.0, 2.0], [1.0, 2.0, 3.0]], [1.0, 2.0], r"row length 2, dim\(\) 3"),
        ([[1.0, 2.0, 3.0]] * 3 + [[1.0, 2.0, 3.0, 4.0]], [1.0] * 4, r"row length 4, dim\(\) 3"),
        (np.ones((4, 3)), [1.0] * 3, r"as many targets as rows \(got 4 and 3\)"),
        ([], [1.0], r"as many targets as rows \(got 0 and 1\)"),
    ],
    ids=["array width", "ragged short", "first row short", "ragged long", "too few targets", "no rows"],
)
def test_wrong_shapes_are_internal_failures_before_any_change(rows, ys, message):
    err = internal_error_type()
    m = tallix.CovMatrixF64(3)
    m.add([1.0, 2.0, 3.0], 4.0)
    before = m.encode()
    with pytest.raises(err, match=message):
        m.extend(rows, ys)
    assert m.encode() == before
    # the same exception as add() raises for such a row
    with pytest.raises(err, match=r"row length must equal dim\(\)"):
        m.add([1.0, 2.0], 1.0)


@pytest.mark.parametrize(
    "rows, message",
    [
        ("abc", "'str' object cannot be converted to 'Rows'"),
        (3.0, "'float' object cannot be converted to 'Rows'"),
        (np.ones(6), "expected a two-dimensional table of floats (rows by columns), got shape (6,)"),
        (np.ones((2, 3, 1)), "got shape (2, 3, 1)"),
        (np.float64(2.0), "got shape ()"),
        ([[1.0, 2.0, 3.0], "abc"], "a str cannot be converted"),
        ([[1.0, 2.0, 3.0], 7.0], "'float' object cannot be converted to 'Sequence'"),
        ([[1.0, 2.0, "x"]], "must be real number"),
    ],
    ids=["str", "float", "1-D array", "3-D array", "numpy scalar", "str row", "float row", "str item"],
)
def test_rows_that_do_not_convert_raise_type_error(rows, message):
    m = tallix.CovMatrixF64(3)
    m.add([1.0, 2.0, 3.0], 4.0)
    before = m.encode()
    with pytest.raises(TypeError, match="^argument 'rows': ") as info:
        m.extend(rows, [1.0, 2.0])
    assert message in str(info.value)
    assert m.encode() == before


def test_rows_are_read_after_the_targets_are_converted():
    """A target's __float__ that writes into the rows array: the rows are read
    in place once every argument is converted, so they hold what it wrote."""
    table = np.ones((2, 2))

    class Writer:
        def __float__(self):
            table[:] = 99.0
            return 1.0

    m = tallix.CovMatrixF64(2)
    m.extend(table, [Writer(), 2.0])
    assert m.encode() == matrix_one_by_one(2, [[99.0, 99.0], [99.0, 99.0]], [1.0, 2.0])


def test_a_row_list_that_shrinks_while_read():
    rows = [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]

    class Shrink:
        def __float__(self):
            del rows[1:]
            return 0.5

    rows[0][1] = Shrink()
    m = tallix.CovMatrixF64(2)
    with pytest.raises(BaseException, match=r"as many targets as rows \(got 1 and 3\)"):
        m.extend(rows, [1.0, 2.0, 3.0])
    assert m.count() == 0


def test_pickled_state_after_extend_round_trips():
    m = tallix.MomentsF64()
    m.extend(np.linspace(-1.0, 1.0, 5000))
    assert pickle.loads(pickle.dumps(m)).to_bytes() == m.to_bytes()


@pytest.mark.parametrize("rows", [np.ones((3, 0)), np.ones((3, 0), order="F"), [[], [], []]],
                         ids=["C array", "F array", "list"])
def test_rows_of_width_zero(rows):
    m = tallix.CovMatrixF64(0)
    m.extend(rows, [1.0, 2.0, 4.0])
    one = tallix.CovMatrixF64(0)
    for y in (1.0, 2.0, 4.0):
        one.add([], y)
    assert m.encode() == one.encode() and m.count() == 3
