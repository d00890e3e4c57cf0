"""The one-shot reductions tallix.sum, mean, var and std: the readouts of
SumF64 and MomentsF64 on the kept values of every slice, along any axes of
arrays, frames and DataArrays, with nulls and NaN skipped on request."""
import math
import pathlib
import re
import tomllib

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tallix
from oracle import round_f64, same

np = pytest.importorskip("numpy")

FUNCS = ["sum", "mean", "var", "std"]
STAT_ERRORS = ("Empty", "NonFinite", "ExactnessLost", "Degenerate")


def readout(name, values, ddof=0):
    """The class readout the function must give on these values: a float, or
    the error name the class raises."""
    values = [float(v) for v in values]
    if name == "sum":
        s = tallix.SumF64()
        for v in values:
            s.add(v)
        return s.value()
    m = tallix.MomentsF64()
    for v in values:
        m.add(v)
    try:
        if name == "mean":
            return m.mean()
        if name == "var":
            return m.variance() if ddof == 0 else m.sample_variance()
        return m.stddev() if ddof == 0 else math.sqrt(m.sample_variance())
    except ValueError as e:
        return str(e)


def call(name, x, **kw):
    try:
        return getattr(tallix, name)(x, **kw)
    except ValueError as e:
        if str(e) in STAT_ERRORS:
            return str(e)
        raise


def expected_along(name, a, axis, ddof=0, keep=lambda v: True):
    """The readout of every slice of the numpy array `a` along the axes
    `axis` (a tuple), in C order of the other axes, and their shape."""
    kept = [d for d in range(a.ndim) if d not in axis]
    kept_shape = tuple(a.shape[d] for d in kept)
    out = []
    for idx in np.ndindex(*kept_shape):
        where = [slice(None)] * a.ndim
        for d, i in zip(kept, idx):
            where[d] = i
        values = np.asarray(a[tuple(where)]).ravel().tolist()
        out.append(readout(name, [v for v in values if keep(v)], ddof))
    return out, kept_shape


# ---- Module surface -----------------------------------------------------------------


def test_version_matches_package_metadata():
    root = pathlib.Path(__file__).resolve().parent.parent
    meta = tomllib.loads((root / "pyproject.toml").read_text())
    assert tallix.__version__ == meta["project"]["version"]
    assert "__version__" not in tallix.__all__


@pytest.mark.parametrize("name", FUNCS)
def test_functions_are_outside_all_and_keep_builtins(name):
    assert name not in tallix.__all__
    f = getattr(tallix, name)
    assert f.__module__ == "tallix" and f.__name__ == name
    ns = {}
    exec("from tallix import *", ns)
    assert name not in ns


@pytest.mark.parametrize("name, sig", [
    ("sum", "(x, axis=None, *, skipna=False, dim=None)"),
    ("mean", "(x, axis=None, *, skipna=False, dim=None)"),
    ("var", "(x, axis=None, *, ddof=0, skipna=False, dim=None)"),
    ("std", "(x, axis=None, *, ddof=0, skipna=False, dim=None)"),
])
def test_signatures(name, sig):
    import inspect
    assert str(inspect.signature(getattr(tallix, name))) == sig


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((), {}, TypeError, "sum() missing 1 required positional argument: 'x'"),
    (([1.0], 0, True), {}, TypeError, "sum() takes from 1 to 2 positional arguments but 3 were given"),
    (([1.0],), {"skip": True}, TypeError, "sum() got an unexpected keyword argument 'skip'"),
    (([1.0], 0), {"axis": 0}, TypeError, "sum() got multiple values for argument 'axis'"),
    (([1.0],), {"axis": "0"}, TypeError, "argument 'axis': 'str' object cannot be interpreted as an integer"),
    (([1.0],), {"axis": 1}, ValueError, "axis 1 is out of bounds for array of dimension 1"),
    (([[1.0]],), {}, TypeError, "argument 'x': "),
    (("ab",), {}, TypeError, "argument 'x': "),
    (([1.0],), {"dim": "t"}, TypeError, "dim= names dimensions of an xarray DataArray only"),
])
def test_argument_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        tallix.sum(*args, **kwargs)
    assert str(info.value).startswith(message)


def test_array_argument_errors():
    a = np.ones((2, 3))
    with pytest.raises(ValueError, match=r"^axis -3 is out of bounds for array of dimension 2$"):
        tallix.sum(a, axis=-3)
    with pytest.raises(ValueError, match=r"^duplicate value in 'axis'$"):
        tallix.sum(a, axis=(1, -1))


@pytest.mark.parametrize("ddof", [2, -1])
def test_other_ddof_is_refused(ddof):
    for name in ("var", "std"):
        with pytest.raises(ValueError, match=r"^ddof must be 0 or 1$"):
            getattr(tallix, name)([1.0, 2.0], ddof=ddof)
    with pytest.raises(TypeError, match="^sum\\(\\) got an unexpected keyword argument 'ddof'$"):
        tallix.sum([1.0], ddof=0)


def test_histogram_nan_count():
    h = tallix.HistogramF64([0.0, 1.0])
    for v in [0.5, float("nan"), -float("nan"), 2.0]:
        h.add(v)
    assert h.nan_count() == 2 and h.total() == 2
    assert tallix.HistogramF64.decode(h.encode()).nan_count() == 2


# ---- Values -----------------------------------------------------------------------------


@pytest.mark.parametrize("values", [
    [0.1, 0.2, 0.3],            # the mean is exactly the binary64 0.2
    [1e16, 1.0, -1e16],         # cancellation
    [1.0, 2.0, 3.0, 4.0],
    [5.0],                      # one value: sample variance Empty
    [],                         # nothing: Empty, the sum 0.0
    [float("nan"), 1.0],        # NonFinite
    [1e200, 1.0],               # square overflows: NonFinite for var, mean fine
    [1e-300],                   # square underflows: ExactnessLost
    [float("inf"), -float("inf")],
])
@pytest.mark.parametrize("name, ddof", [("sum", 0), ("mean", 0), ("var", 0), ("var", 1), ("std", 0), ("std", 1)])
def test_hard_cases_match_class_readouts(values, name, ddof):
    kw = {"ddof": ddof} if name in ("var", "std") else {}
    want = readout(name, values, ddof)
    for x in (values, np.array(values, dtype=np.float64)):
        assert same(call(name, x, **kw), want) if isinstance(want, float) else call(name, x, **kw) == want


def test_std_ddof1_is_the_root_of_sample_variance():
    xs = [0.1 * k for k in range(1, 40)]
    m = tallix.MomentsF64()
    m.extend(xs)
    assert tallix.std(xs, ddof=1) == math.sqrt(m.sample_variance())
    assert tallix.std(xs) == m.stddev()


def test_failing_slice_raises_with_a_note():
    a = np.array([[1.0, 2.0], [float("nan"), 3.0]])
    with pytest.raises(ValueError) as info:
        tallix.mean(a, axis=1)
    assert str(info.value) == "NonFinite"
    assert info.value.__notes__ == ["while reducing the values at index (1,) of the result"]
    with pytest.raises(ValueError) as info:
        tallix.var(np.ones((1, 2, 2)), axis=0, ddof=1)
    assert str(info.value) == "Empty"
    assert info.value.__notes__ == ["while reducing the values at index (0, 0) of the result"]
    # Without an axis, the class's error as it is.
    with pytest.raises(ValueError) as info:
        tallix.mean([])
    assert str(info.value) == "Empty" and not getattr(info.value, "__notes__", None)


# ---- Arrays: every axis, dtype and layout -------------------------------------------

FINITE = st.floats(allow_nan=False, allow_infinity=False, width=64)
VALUES = st.one_of(FINITE, st.sampled_from([0.0, -0.0, 1e300, -1e-300, 2.0 ** -1074, float("nan"),
                                            float("inf"), 1e16, -1e16, 0.1]))
DTYPES = ["float64", "float32", "int64", "int8", "bool", ">f8"]


@st.composite
def arrays(draw):
    ndim = draw(st.integers(1, 3))
    shape = tuple(draw(st.lists(st.integers(0, 5), min_size=ndim, max_size=ndim)))
    dtype = draw(st.sampled_from(DTYPES))
    n = int(np.prod(shape))
    vals = draw(st.lists(VALUES, min_size=n, max_size=n))
    with np.errstate(all="ignore"):
        a = np.array(vals, dtype=np.float64).reshape(shape)
        if dtype in ("int64", "int8"):
            a = np.nan_to_num(a, nan=0.0, posinf=7.0, neginf=-7.0).clip(-100, 100).astype(dtype)
        elif dtype == "bool":
            a = a > 0
        else:
            a = a.astype(dtype)
    layout = draw(st.sampled_from(["C", "F", "reversed", "strided"]))
    if layout == "F":
        a = np.asfortranarray(a)
    elif layout == "reversed":
        a = a[tuple(slice(None, None, -1) for _ in range(a.ndim))]
    elif layout == "strided":
        big = np.repeat(a, 2, axis=-1)
        a = big[..., ::2]
    return a


@st.composite
def axes_for(draw, ndim):
    kind = draw(st.sampled_from(["none", "int", "tuple"]))
    if kind == "none":
        return None
    if kind == "int":
        return draw(st.integers(-ndim, ndim - 1))
    return tuple(draw(st.lists(st.integers(0, ndim - 1), unique=True, max_size=ndim)))


@settings(max_examples=150, deadline=None)
@given(data=st.data(), name=st.sampled_from(FUNCS), ddof=st.sampled_from([0, 1]))
def test_arrays_along_any_axes_give_the_class_readouts(data, name, ddof):
    a = data.draw(arrays())
    axis = data.draw(axes_for(a.ndim))
    kw = {"ddof": ddof} if name in ("var", "std") else {}
    norm = tuple(range(a.ndim)) if axis is None else tuple(sorted(x % a.ndim for x in ((axis,) if isinstance(axis, int) else axis)))
    want, kept_shape = expected_along(name, a, norm, ddof)
    errors = [w for w in want if isinstance(w, str)]
    if errors:
        with pytest.raises(ValueError) as info:
            getattr(tallix, name)(a, axis=axis, **kw)
        assert str(info.value) == errors[0]
        return
    got = getattr(tallix, name)(a, axis=axis, **kw)
    if kept_shape == ():
        assert isinstance(got, float) and same(got, want[0])
    else:
        assert isinstance(got, np.ndarray) and got.shape == kept_shape and got.dtype == np.float64
        assert all(same(g, w) for g, w in zip(got.ravel().tolist(), want))


@settings(max_examples=60, deadline=None)
@given(data=st.data())
def test_skipna_drops_nan_along_axes(data):
    a = data.draw(arrays()).astype(np.float64)
    axis = data.draw(axes_for(a.ndim))
    name = data.draw(st.sampled_from(FUNCS))
    norm = tuple(range(a.ndim)) if axis is None else tuple(sorted(x % a.ndim for x in ((axis,) if isinstance(axis, int) else axis)))
    want, kept_shape = expected_along(name, a, norm, keep=lambda v: v == v)
    errors = [w for w in want if isinstance(w, str)]
    if errors:
        with pytest.raises(ValueError) as info:
            getattr(tallix, name)(a, axis=axis, skipna=True)
        assert str(info.value) == errors[0]
        return
    got = getattr(tallix, name)(a, axis=axis, skipna=True)
    got = [got] if kept_shape == () else np.asarray(got).ravel().tolist()
    assert all(same(g, w) for g, w in zip(got, want))


@pytest.mark.parametrize("scale", [1.0, 1e-20, 1e20, 1e300, 1e-310])
@pytest.mark.parametrize("order", ["C", "F"])
def test_large_matrices_match_extend(scale, order):
    """The in-place paths (columns read row after row, runs in lanes) against
    the batch path, on values whose windows move from block to block."""
    rng = np.random.default_rng(5)
    a = rng.standard_normal((700, 300)) * scale
    a[::97] *= 2.0 ** 40           # a row of larger values: windows reopen
    a[5, ::7] = 1e-300             # values far below a window
    a = np.asarray(a, order=order)
    for axis in (0, 1):
        got = tallix.sum(a, axis=axis)
        lines = a.T if axis == 0 else a
        for g, line in zip(got.tolist(), lines):
            s = tallix.FastSumF64()
            s.extend(line)
            assert same(g, s.finish().value())


def _spoil(a, how, at):
    """Puts into a matrix of N(0, 1) values, at the cells `at`, what leaves
    the window the earlier rows share."""
    value = {"nan": math.nan, "inf": -math.inf, "large": 2.0 ** 30, "tiny": 1e-20, "subnormal": 5e-324}[how]
    a[at] = value
    return a


# Shapes against the row blocks (65536 values / width, 16 ..= 2048 rows) and
# the windows (2048 rows): one block, several, a window that closes, widths
# and heights that are not multiples of four.
SHAPES = [(1003, 300), (3001, 37), (64, 1023), (2048, 16), (5, 3), (40, 2049)]
SPOILS = [None, "nan", "inf", "large", "tiny", "subnormal"]


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("how", SPOILS)
@pytest.mark.parametrize("name", ["sum", "mean"])
def test_matrices_that_leave_a_shared_window(shape, how, name):
    """Columns that share one window until a later row (a later block)
    leaves it, and lines that fit their windows beside lines that do not:
    every line still gives the class readout."""
    rows, cols = shape
    rng = np.random.default_rng(rows * cols)
    a = rng.standard_normal(shape)
    if how is not None:
        # A cell late in the matrix, and the first cell of every third row
        # of the second half: the columns share a window for a block or
        # more, and the lines along axis 1 alternate between fitting and not.
        _spoil(a, how, (rows - 1 - rows // 7, cols // 2))
        _spoil(a, how, (slice(rows // 2, rows, 3), 0))
    # The readouts of the lines, once for both layouts (the sums through the
    # batch path, the means value by value).
    want = {axis: [_fast_sum(line) if name == "sum" else readout(name, line.tolist())
                   for line in (a.T if axis == 0 else a)] for axis in (0, 1)}
    for order in ("C", "F"):
        m = np.asarray(a, order=order)
        for axis in (0, 1):
            errors = [w for w in want[axis] if isinstance(w, str)]
            if errors:
                with pytest.raises(ValueError) as info:
                    getattr(tallix, name)(m, axis=axis)
                assert str(info.value) == errors[0]
                continue
            got = getattr(tallix, name)(m, axis=axis).tolist()
            assert all(same(g, w) for g, w in zip(got, want[axis], strict=True)), (order, axis)
    # The same values as a frame's columns (summed across rows block by block).
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(a)
    for axis in (0, 1):
        errors = [w for w in want[axis] if isinstance(w, str)]
        if errors:
            with pytest.raises(ValueError):
                getattr(tallix, name)(frame, axis=axis)
            continue
        got = getattr(tallix, name)(frame, axis=axis).tolist()
        assert all(same(g, w) for g, w in zip(got, want[axis], strict=True)), ("frame", axis)


def _fast_sum(line):
    s = tallix.FastSumF64()
    s.extend(line)
    return s.finish().value()


@pytest.mark.parametrize("tiny", [2.0 ** -80, 3 * 2.0 ** -75, 2.0 ** -1074, 2.0 ** -1022])
@pytest.mark.parametrize("k", [0, 2])  # windows of 2^21 and of 2^23 (with headroom)
def test_values_below_a_window(tiny, k):
    """Lines whose largest value (2^20) opens a window with high parts in
    units of 2^(k-20), two low parts of 2^(k-21) that make 2^(k-20) and one
    value far below (or subnormal) at every lane position: the sum is that
    small value, which a window's low parts would round away. NaN lines
    beside."""
    rows = []
    p, q = 2.0 ** (k - 11) + 2.0 ** (k - 21), -(2.0 ** (k - 10) + 2.0 ** (k - 20))  # p + p + q == 0
    for at in range(20):
        line = [2.0 ** 20, p, p, q] + [0.0, -0.0] * 7 + [-(2.0 ** 20)] + [0.0] * 15
        line[4 + at] = tiny
        rows.append(line)
    rows.append([float("nan")] + [1.0] * 33)
    a = np.array(rows)
    assert tallix.sum(a[0]) == tiny
    for axis in (0, 1):
        got = tallix.sum(a, axis=axis)
        want = [readout("sum", line) for line in (a.T if axis == 0 else a)]
        assert all(same(g, w) for g, w in zip(got.tolist(), want))


def test_special_values_in_matrices():
    a = np.random.default_rng(2).standard_normal((300, 40))
    a[3, 1], a[7, 2], a[9, 3], a[10, 3] = np.inf, np.nan, np.inf, -np.inf
    a[:, 5] = 1.7976931348623157e308
    a[:, 6] = 0.0
    for axis in (0, 1):
        got = tallix.sum(a, axis=axis)
        want = [readout("sum", line) for line in (a.T if axis == 0 else a)]
        assert all(same(g, w) for g, w in zip(got.tolist(), want))


def test_other_inputs_give_lists_or_floats():
    import array
    assert tallix.sum(array.array("d", [0.1, 0.2])) == 0.30000000000000004
    m = memoryview(np.arange(6.0).reshape(2, 3)).cast("B").cast("d", (2, 3))
    assert tallix.sum(m, axis=0) == [3.0, 5.0, 7.0]
    assert tallix.sum(m, axis=()) == [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]
    assert tallix.sum((0.5, 0.25)) == 0.75
    assert tallix.sum([1.0, 2.0], axis=()) == [1.0, 2.0]


def test_nulls_are_refused_without_skipna_as_in_extend():
    ma = np.ma.masked_array([1.0, 2.0], mask=[False, True])
    with pytest.raises(TypeError, match="null at index 1"):
        tallix.sum(ma)


# ---- Nullable columns and frames ----------------------------------------------------------

def pandas():
    return pytest.importorskip("pandas")


NULL_PATTERNS = [[], [0], [3], [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], list(range(0, 10, 3))]


@pytest.mark.parametrize("nulls", NULL_PATTERNS, ids=str)
@pytest.mark.parametrize("dtype", ["Float64", "Int64", "boolean", "Float32"])
@pytest.mark.parametrize("name", FUNCS)
def test_pandas_masked_columns(nulls, dtype, name):
    pd = pandas()
    vals = [0.5 * k - 1.0 for k in range(10)]
    vals[4] = float("nan")  # a NaN that is not NA (pandas keeps it in the values)
    mask = np.array([i in nulls for i in range(10)])
    if dtype in ("Int64", "boolean"):
        vals = [int(v) if v == v else 0 for v in vals]
        if dtype == "boolean":
            vals = [v > 0 for v in vals]
        s = pd.Series(pd.array(vals, dtype=dtype))
        s[nulls] = pd.NA
    else:
        arr = np.array(vals, dtype=dtype.lower())
        vals = arr.astype(np.float64).tolist()
        s = pd.Series(pd.arrays.FloatingArray(arr, mask))
    kept = [float(v) for i, v in enumerate(vals) if i not in nulls]
    want = readout(name, [v for v in kept if v == v])
    got = call(name, s, skipna=True)
    assert same(got, want) if isinstance(want, float) else got == want
    if nulls:
        with pytest.raises(TypeError, match=f"^argument 'x': null at index {nulls[0]}: "):
            getattr(tallix, name)(s)
        with pytest.raises(TypeError, match=f"null at index {nulls[0]}"):
            tallix.MomentsF64().extend(s)
    else:
        want = readout(name, kept)
        got = call(name, s)
        assert same(got, want) if isinstance(want, float) else got == want
        acc = tallix.SumF64()
        acc.extend(s)
        assert same(acc.value(), readout("sum", kept))


@pytest.mark.parametrize("name", FUNCS)
def test_arrow_nulls_skipped(name):
    pa = pytest.importorskip("pyarrow")
    chunks = [[1.0, None, 2.5], [None, float("nan"), 4.0], [None]]
    arr = pa.chunked_array(chunks, type=pa.float64())
    kept = [v for c in chunks for v in c if v is not None and v == v]
    want = readout(name, kept)
    got = call(name, arr, skipna=True)
    assert same(got, want) if isinstance(want, float) else got == want
    sliced = pa.array([None, 1.0, None, 3.0, 5.0]).slice(1, 3)  # an offset into the validity bitmap
    assert tallix.sum(sliced, skipna=True) == 4.0
    assert tallix.sum(pa.nulls(3, type=pa.float64()), skipna=True) == 0.0
    with pytest.raises(TypeError, match="null at index 1"):
        getattr(tallix, name)(arr)


def test_frames_reduce_by_column_by_default():
    pd = pandas()
    df = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": pd.array([1, None, 2], dtype="Int64"),
                       "c": [0.1, 0.2, 0.3]})
    got = tallix.sum(df, skipna=True)
    assert isinstance(got, pd.Series) and list(got.index) == ["a", "b", "c"]
    assert got.tolist() == [6.0, 3.0, readout("sum", [0.1, 0.2, 0.3])]
    rows = tallix.mean(df, axis=1, skipna=True)
    assert list(rows.index) == [0, 1, 2]
    assert rows.tolist() == [readout("mean", [1.0, 1.0, 0.1]), readout("mean", [2.0, 0.2]),
                             readout("mean", [3.0, 2.0, 0.3])]
    assert tallix.sum(df, axis=None, skipna=True) == readout("sum", [1, 2, 3, 1, 2, 0.1, 0.2, 0.3])
    assert tallix.sum(df, axis="index", skipna=True).tolist() == got.tolist()
    assert tallix.mean(df, axis="columns", skipna=True).tolist() == rows.tolist()
    with pytest.raises(TypeError, match="^argument 'axis': 'str' object cannot be interpreted as an integer$"):
        tallix.sum(df, axis="diagonal", skipna=True)
    with pytest.raises(TypeError, match=r"null at row 1 of column 'b'|null at index 1"):
        tallix.sum(df)
    with pytest.raises(ValueError) as info:
        tallix.var(pd.DataFrame({"x": [1.0, 2.0], "y": pd.array([None, 1.0], dtype="Float64")}),
                   ddof=1, skipna=True)
    assert str(info.value) == "Empty"
    assert info.value.__notes__ == ["while reducing column 'y'"]


def test_arrow_tables_reduce_by_column():
    pa = pytest.importorskip("pyarrow")
    t = pa.table({"a": [1.0, None, 3.0], "b": [0.5, 0.25, None]})
    assert tallix.sum(t, skipna=True) == [4.0, 0.75]
    assert tallix.sum(t, axis=1, skipna=True) == [1.5, 0.25, 3.0]


def test_xarray_dims_and_coords():
    xr = pytest.importorskip("xarray")
    data = np.arange(24.0).reshape(2, 3, 4) * 0.1
    da = xr.DataArray(data, dims=("t", "y", "x"), coords={"t": [10, 20], "x": list("abcd")}, name="v")
    got = tallix.sum(da, dim="t")
    assert isinstance(got, xr.DataArray) and got.dims == ("y", "x") and got.name == "v"
    assert list(got.coords) == ["x"]
    want = [[readout("sum", data[:, i, j]) for j in range(4)] for i in range(3)]
    assert got.values.tolist() == want
    assert tallix.mean(da, dim=("t", "x")).dims == ("y",)
    assert tallix.sum(da, axis=2).dims == ("t", "y")
    assert tallix.sum(da) == readout("sum", data.ravel())
    with pytest.raises(ValueError, match="is not a dimension"):
        tallix.sum(da, dim="z")
    with pytest.raises(ValueError, match="not both"):
        tallix.sum(da, axis=0, dim="t")


def test_per_call_inputs_and_the_pool_agree():
    """A long column is split across the worker threads: the same value."""
    rng = np.random.default_rng(9)
    x = rng.standard_normal(3_000_000) * np.exp(rng.uniform(-30, 30, 3_000_000))
    m = tallix.MomentsF64()
    m.extend(x)
    assert tallix.var(x) == m.variance()
    s = tallix.SumF64()
    s.extend(x)
    assert tallix.sum(x) == s.value()
    x[::3] = np.nan
    kept = x[~np.isnan(x)]
    s = tallix.SumF64()
    s.extend(kept)
    assert tallix.sum(x, skipna=True) == s.value()
