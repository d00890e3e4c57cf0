"""Batch inputs from the array ecosystem: every kind of container (numpy
arrays of every real dtype, layout and byte order, memmaps and subclasses,
array.array, memoryview, pandas, polars, pyarrow, xarray) gives the states
that adding its values one by one gives; frames are read as their values,
columns as variables, never transposed and never by their labels; shapes,
kinds without float values and nulls are refused with a TypeError that
names them, and a refused call changes nothing."""
import array
import importlib
import math
import random

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import classes
import tallix
from oracle import hard_floats


def optional(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


pd, pl, pa, xr = (optional(m) for m in ("pandas", "polars", "pyarrow", "xarray"))
needs = {name: pytest.mark.skipif(mod is None, reason=f"{name} is not installed for this interpreter")
         for name, mod in (("pandas", pd), ("polars", pl), ("pyarrow", pa), ("xarray", xr))}

# ---- the states one column gives ---------------------------------------------------

# Every class whose batch takes one column: how to make one, and how to read
# its whole state.
ONE_COLUMN_CLASSES = [(lambda c=c: classes.new(c), classes.state) for c in classes.ONE_COLUMN]


def states(xs):
    """The states of every class whose batch takes one column, after extend(xs),
    and an order-sensitive exact fingerprint (a dot product with distinct
    weights)."""
    out = []
    for make, read in ONE_COLUMN_CLASSES:
        s = make()
        s.extend(xs)
        out.append(read(s))
    n = len(xs)
    rnd = random.Random(n)
    weights = [rnd.uniform(1, 2) * 2.0 ** rnd.randrange(-20, 20) for _ in range(n)]
    d = tallix.DotF64()
    d.extend(xs, weights)
    out.append(d.state_hash())
    return out


def one_by_one(values):
    """The same states, every value added on its own (its float())."""
    out = []
    for make, read in ONE_COLUMN_CLASSES:
        s = make()
        for v in values:
            s.add(float(v))
        out.append(read(s))
    n = len(values)
    rnd = random.Random(n)
    weights = [rnd.uniform(1, 2) * 2.0 ** rnd.randrange(-20, 20) for _ in range(n)]
    d = tallix.DotF64()
    for v, w in zip(values, weights):
        d.push(float(v), w)
    out.append(d.state_hash())
    return out


# ---- float containers ----------------------------------------------------------------

def _memmap(v, tmp):
    mm = np.memmap(tmp / "values.f8", dtype=np.float64, mode="w+", shape=(len(v),)) if len(v) else np.zeros(0)
    mm[:] = v
    return mm


class Sub(np.ndarray):
    """An ndarray subclass that keeps ndarray's buffer methods."""


def _chunked(v, rnd):
    cuts = sorted(rnd.sample(range(len(v) + 1), min(4, len(v) + 1)))
    parts = [v[a:b] for a, b in zip([0, *cuts], [*cuts, len(v)])]
    return pa.chunked_array([pa.array(p, type=pa.float64()) for p in parts], type=pa.float64())


# name -> (builder of a container from a float64 ndarray, marks). Each container
# holds exactly those values.
FLOAT_KINDS = {
    "list": (lambda v, t, r: v.tolist(), []),
    "tuple": (lambda v, t, r: tuple(v.tolist()), []),
    "ndarray": (lambda v, t, r: v, []),
    "strided": (lambda v, t, r: np.repeat(v, 3)[::3], []),
    "reversed": (lambda v, t, r: v[::-1].copy()[::-1], []),
    "column of a C-ordered 2-D array": (lambda v, t, r: np.stack([v, -v, v], axis=1)[:, 1] * -1, []),
    "unaligned": (lambda v, t, r: np.frombuffer(b"\0" + v.tobytes(), dtype=np.float64, offset=1), []),
    "big-endian": (lambda v, t, r: v.astype(">f8"), []),
    "big-endian reversed": (lambda v, t, r: v[::-1].astype(">f8")[::-1], []),
    "little-endian explicit": (lambda v, t, r: v.astype("<f8"), []),
    "memmap": (lambda v, t, r: _memmap(v, t), []),
    "ndarray subclass": (lambda v, t, r: v.view(Sub), []),
    "array.array": (lambda v, t, r: array.array("d", v.tolist()), []),
    "memoryview strided": (lambda v, t, r: memoryview(np.repeat(v, 2))[::2], []),
    "pandas Series (index not 0..n-1)": (lambda v, t, r: pd.Series(v, index=np.arange(len(v))[::-1] * 3), [needs["pandas"]]),
    "pandas Series of Float64": (lambda v, t, r: pd.Series(pd.array(v, dtype="Float64")), [needs["pandas"]]),
    "pandas Series of double[pyarrow]": (lambda v, t, r: pd.Series(v, dtype="double[pyarrow]"), [needs["pandas"], needs["pyarrow"]]),
    "pandas Index": (lambda v, t, r: pd.Index(v), [needs["pandas"]]),
    "polars Series": (lambda v, t, r: pl.Series(v), [needs["polars"]]),
    "pyarrow array": (lambda v, t, r: pa.array(v), [needs["pyarrow"]]),
    "pyarrow sliced array": (lambda v, t, r: pa.array(np.concatenate([[9.0, 9.0], v, [9.0]]))[2:2 + len(v)], [needs["pyarrow"]]),
    "pyarrow chunked array": (lambda v, t, r: _chunked(v, r), [needs["pyarrow"]]),
    "xarray DataArray": (lambda v, t, r: xr.DataArray(v), [needs["xarray"]]),
}

def nan_free_for(kind, v):
    # pandas takes NaN for a null when it builds masked and Arrow-backed series.
    if kind in ("pandas Series of Float64", "pandas Series of double[pyarrow]"):
        return v[~np.isnan(v)]
    return v


@pytest.mark.parametrize("kind", [pytest.param(k, marks=m) for k, (_, m) in FLOAT_KINDS.items()])
@settings(max_examples=40)
@given(values=st.lists(hard_floats, max_size=60), seed=st.integers(0, 2**32 - 1))
def test_float_containers_give_the_states_of_their_values_one_by_one(kind, values, seed, tmp_path_factory):
    v = nan_free_for(kind, np.array(values, dtype=np.float64))
    container = FLOAT_KINDS[kind][0](v, tmp_path_factory.mktemp("mm"), random.Random(seed))
    assert states(container) == one_by_one(v.tolist())


# ---- numeric dtypes ------------------------------------------------------------------

INT_DTYPES = ["i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", ">i2", ">i4", ">i8", ">u8", "<u4"]


@pytest.mark.parametrize("dtype", INT_DTYPES)
@settings(max_examples=30)
@given(data=st.data())
def test_integer_arrays_are_read_as_float_of_each_integer(dtype, data):
    info = np.iinfo(np.dtype(dtype))
    ints = data.draw(st.lists(st.one_of(st.integers(int(info.min), int(info.max)),
                                        st.sampled_from([int(info.min), int(info.max), 0, 2**53 + 1 if info.max > 2**53 else 1])),
                              max_size=50))
    arr = np.array(ints, dtype=dtype)
    expected = [float(i) for i in ints]  # integers above 2^53 round like float(int)
    assert states(arr) == one_by_one(expected)
    assert states(arr[::-2]) == one_by_one(expected[::-2])


@pytest.mark.parametrize("dtype", ["f2", ">f2", "f4", ">f4", "<f4", np.longdouble, "?"])
def test_other_real_dtypes_are_read_as_float_of_each_item(dtype):
    rng = np.random.default_rng(3)
    with np.errstate(over="ignore"):
        arr = (rng.standard_normal(3000) * 1e3).astype(dtype)
    if arr.dtype.kind == "f":
        arr[::37] = np.inf
        arr[::41] = np.nan
        arr[5] = -0.0
    expected = [float(x) for x in arr]
    assert states(arr) == one_by_one(expected)
    assert states(arr[::-3]) == one_by_one(expected[::-3])


def test_int64_beyond_2_to_the_53_rounds_to_nearest_even():
    ints = [2**53 + 1, 2**53 + 3, -(2**63), 2**63 - 1, 2**62 + 2**9 + 1]
    arr = np.array(ints, dtype=np.int64)
    assert states(arr) == one_by_one([float(i) for i in ints])
    assert states(np.array([2**64 - 1, 2**63 + 1], dtype=np.uint64)) == one_by_one([float(2**64 - 1), float(2**63 + 1)])


# Long arrays go through the vectorised conversion: every magnitude, and
# integers halfway between two doubles (rounded to the even one) or just off
# halfway, in native and swapped byte order, contiguous and strided.
@pytest.mark.parametrize("dtype", ["i8", "u8", ">i8", ">u8"])
def test_64_bit_integers_in_long_arrays_round_like_float(dtype):
    rng = np.random.default_rng(11)
    info = np.iinfo(np.dtype(dtype))
    bits = rng.integers(0, 2**63, 3000, dtype=np.uint64) >> rng.integers(0, 63, 3000).astype(np.uint64)
    ints = [int(b) * (-1 if info.min < 0 and i % 2 else 1) for i, b in enumerate(bits)]
    for e in range(53, 64):
        for k in (1, 3):  # 2^e + k 2^(e - 53) lies halfway between two doubles
            for v in (2**e + k * 2 ** (e - 53) + d for d in (-1, 0, 1)):
                ints += [v, -v] if info.min < 0 else [v]
    ints = [min(max(v, int(info.min)), int(info.max)) for v in ints]
    arr = np.array(ints, dtype=dtype)
    expected = [float(i) for i in ints]
    assert states(arr) == one_by_one(expected)
    assert states(arr[::3]) == one_by_one(expected[::3])


@needs["pyarrow"]
@pytest.mark.parametrize("typ", ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
                                 "float16", "float32", "float64", "bool"])
def test_arrow_numeric_types_in_chunks_and_slices(typ):
    rng = np.random.default_rng(11)
    if typ == "bool":
        raw = rng.integers(0, 2, 5000).astype(bool)
    elif typ.startswith("float"):
        raw = (rng.standard_normal(5000) * 100).astype(typ)
    else:
        info = np.iinfo(typ)
        raw = rng.integers(int(info.min), int(info.max), 5000, dtype=typ, endpoint=True)
    expected = [float(x) for x in raw]
    arr = pa.array(raw)
    assert states(arr) == one_by_one(expected)
    # A slice starts inside a byte of the bit-packed booleans and of the validity bitmap.
    assert states(arr[13:4000]) == one_by_one(expected[13:4000])
    chunks = pa.chunked_array([arr[:3], arr[3:3000], arr[3000:3001], arr[3001:]])
    assert states(chunks) == one_by_one(expected)


def test_blocks_and_chunks_of_every_length():
    # Lengths around the walker's blocks and the summation runs, in a
    # converted kind (float32), in place (float64) and mixed in pairs.
    rng = np.random.default_rng(5)
    for n in [1, 511, 1023, 1024, 2047, 2048, 2049, 8191, 8192, 8193, 20000]:
        v = rng.standard_normal(n) * 2.0 ** rng.integers(-60, 60, n)
        f = v.astype(np.float32)
        assert states(f) == one_by_one([float(x) for x in f]), n
        d = tallix.DotF64()
        d.extend(f[::-1], v)
        ref = tallix.DotF64()
        for a, b in zip(f[::-1].tolist(), v.tolist()):
            ref.push(a, b)
        assert d.state_hash() == ref.state_hash(), n


@needs["pyarrow"]
def test_pairs_of_differently_chunked_columns():
    rng = np.random.default_rng(9)
    v, w = rng.standard_normal(30000), rng.standard_normal(30000)
    xs = pa.chunked_array([v[:100], v[100:150], v[150:20000], v[20000:]])  # tiny chunks gathered, long ones in place
    ys = pa.chunked_array([w[:9000], w[9000:]])
    d = tallix.DotF64()
    d.extend(xs, ys)
    ref = tallix.DotF64()
    ref.extend(v.tolist(), w.tolist())
    assert d.state_hash() == ref.state_hash()
    c = tallix.CovF64()
    c.extend(xs, w[::-1].copy()[::-1])
    cref = tallix.CovF64()
    cref.extend(v.tolist(), w.tolist())
    assert c.to_bytes() == cref.to_bytes()


def test_zero_stride_arrays_are_read_in_place():
    v = np.broadcast_to(np.float64(0.1), (5000,))
    assert states(v) == one_by_one([0.1] * 5000)
    assert states(np.broadcast_to(np.float32(0.1), (3,))) == one_by_one([float(np.float32(0.1))] * 3)


def test_nan_stays_a_value():
    cases = [np.array([1.0, math.nan])]
    if pd:
        cases.append(pd.Series([1.0, math.nan]))
    if pl:
        cases.append(pl.Series([1.0, math.nan]))  # NaN, not null
    if pa:
        cases.append(pa.array([1.0, math.nan]))
    for xs in cases:
        s = tallix.SumF64()
        s.extend(xs)
        assert math.isnan(s.value()) and s.count() == 2, type(xs)


# ---- tables ---------------------------------------------------------------------------

def matrix_one_by_one(rows, ys):
    m = tallix.CovMatrixF64(len(rows[0]) if len(rows) else 0)
    for x, y in zip(rows, ys):
        m.add([float(v) for v in x], float(y))
    return m.encode()


def matrix_extend(d, rows, ys):
    m = tallix.CovMatrixF64(d)
    m.extend(rows, ys)
    return m.encode()


def _table_kinds():
    """name -> builder of (rows container, ys container) from X (n x d float64) and y."""
    kinds = {
        "list of lists": lambda X, y: (X.tolist(), y.tolist()),
        "list of arrays": lambda X, y: (list(X), tuple(y.tolist())),
        "C-ordered": lambda X, y: (np.ascontiguousarray(X), y),
        "Fortran-ordered": lambda X, y: (np.asfortranarray(X), y),
        "rows and columns strided": lambda X, y: (np.repeat(np.repeat(X, 2, axis=0), 3, axis=1)[::2, ::3], y),
        "columns reversed twice": lambda X, y: (X[:, ::-1].copy()[:, ::-1], y[::-1].copy()[::-1]),
        "big-endian": lambda X, y: (X.astype(">f8"), y.astype(">f8")),
        "float32 rows": lambda X, y: (X.astype(np.float32), y),
        "ndarray subclass": lambda X, y: (X.view(Sub), y.view(Sub)),
    }
    if pd is not None:
        kinds["pandas DataFrame (index not 0..n-1)"] = lambda X, y: (
            pd.DataFrame(X, columns=[f"c{k}" for k in range(X.shape[1])], index=np.arange(len(X))[::-1] + 7),
            pd.Series(y, index=np.arange(len(y)) * 2))
        kinds["pandas DataFrame of mixed dtypes"] = lambda X, y: (
            pd.DataFrame({f"c{k}": (X[:, k].astype(np.float32) if k % 2 else X[:, k]) for k in range(X.shape[1])},
                         index=pd.Index([f"r{i}" for i in range(len(X))])), y)
        kinds["pandas DataFrame of Float64 and double[pyarrow]"] = lambda X, y: (
            pd.DataFrame({f"c{k}": pd.array(X[:, k], dtype="Float64" if k % 2 else "double[pyarrow]")
                          for k in range(X.shape[1])}), pd.Series(y, dtype="Float64"))
    if pl is not None:
        kinds["polars DataFrame"] = lambda X, y: (pl.DataFrame({f"c{k}": X[:, k] for k in range(X.shape[1])}),
                                                  pl.Series(y))
    if pa is not None:
        kinds["pyarrow Table in chunks"] = lambda X, y: (
            pa.concat_tables([pa.table({f"c{k}": X[a:b, k] for k in range(X.shape[1])})
                              for a, b in [(0, len(X) // 3), (len(X) // 3, len(X))]]),
            pa.chunked_array([y[:5], y[5:]]) if len(y) > 5 else pa.array(y))
        kinds["pyarrow RecordBatch"] = lambda X, y: (pa.record_batch({f"c{k}": X[:, k] for k in range(X.shape[1])}),
                                                     pa.array(y))
    if xr is not None:
        kinds["xarray DataArray"] = lambda X, y: (xr.DataArray(X, dims=("row", "col")), xr.DataArray(y))
    return kinds


TABLE_KINDS = _table_kinds()


@pytest.mark.parametrize("kind", list(TABLE_KINDS))
@pytest.mark.parametrize("n, d", [(1, 3), (7, 2), (600, 3), (9000, 4)])
def test_tables_are_rows_of_columns_never_transposed(kind, n, d):
    rng = np.random.default_rng(n * 10 + d)
    X = rng.standard_normal((n, d)) * 2.0 ** rng.integers(-30, 30, (n, d))
    X[0, 0] = 0.0
    y = rng.standard_normal(n)
    rows, ys = TABLE_KINDS[kind](X, y)
    Xv = X.astype(np.float32).astype(np.float64) if kind == "float32 rows" else X
    if kind == "pandas DataFrame of mixed dtypes":
        Xv = X.copy()
        Xv[:, 1::2] = X[:, 1::2].astype(np.float32)
    assert matrix_extend(d, rows, ys) == matrix_one_by_one(Xv.tolist(), y.tolist())


def test_frames_are_read_as_their_values_not_their_labels():
    # The wrong results of reading a frame as a sequence: its column labels
    # summed, or its rows and columns swapped.
    X = np.array([[1.0, 10.0], [2.0, 30.0]])
    y = np.array([5.0, 6.0])
    frames = [X]
    if pd is not None:
        frames.append(pd.DataFrame(X))
    if pl is not None:
        frames.append(pl.DataFrame({"a": X[:, 0], "b": X[:, 1]}))
    if pa is not None:
        frames.append(pa.table({"a": X[:, 0], "b": X[:, 1]}))
    for f in frames:
        m = tallix.CovMatrixF64(2)
        m.extend(f, y)
        assert m.covariance(0, 0) == 0.25 and m.covariance(1, 1) == 100.0, type(f)
        s = tallix.SumF64()
        with pytest.raises(TypeError, match=r"^argument 'xs': expected a one-dimensional sequence of floats, "
                                            r"got shape \(2, 2\)$"):
            s.extend(f)
        assert s.count() == 0
        with pytest.raises(TypeError, match="got shape"):
            tallix.dot(f, f)


def test_single_column_frame_is_refused_by_one_column_methods():
    X = np.ones((3, 1))
    cases = [X] + ([pd.DataFrame(X)] if pd is not None else []) + ([pl.DataFrame({"a": [1.0] * 3})] if pl else [])
    for f in cases:
        with pytest.raises(TypeError, match=r"got shape \(3, 1\)"):
            tallix.SumF64().extend(f)


# ---- refusals ---------------------------------------------------------------------------

def _refusals():
    """(name, method call on a fresh object, exception message regex)."""
    out = [
        ("2-D array", lambda s: s.extend(np.zeros((2, 3))),
         r"^argument 'xs': expected a one-dimensional sequence of floats, got shape \(2, 3\)$"),
        ("0-d array", lambda s: s.extend(np.array(1.5)), r"got shape \(\)$"),
        ("numpy scalar", lambda s: s.extend(np.float64(1.5)), r"got shape \(\)$"),
        ("complex", lambda s: s.extend(np.array([1 + 2j])),
         r"^argument 'xs': values of dtype 'complex128' have no float value$"),
        ("datetime", lambda s: s.extend(np.array(["2024-01-01"], dtype="datetime64[s]")),
         r"^argument 'xs': values of dtype 'datetime64\[s\]' have no float value$"),
        ("timedelta", lambda s: s.extend(np.array([1], dtype="timedelta64[ms]")), r"dtype 'timedelta64\[ms\]'"),
        ("str array", lambda s: s.extend(np.array(["a", "b"])), r"dtype '<U1' have no float value"),
        ("bytes array", lambda s: s.extend(np.array([b"ab"])), r"dtype '\|S2' have no float value"),
        ("structured", lambda s: s.extend(np.zeros(2, dtype=[("a", "f8")])), r"have no float value"),
        ("object item", lambda s: s.extend(np.array([1.0, "x"], dtype=object)),
         r"^argument 'xs': the item at index 1 \(dtype 'object'\) has no float value: must be real number, not str$"),
        ("object None", lambda s: s.extend(np.array([1.0, 2.0, None], dtype=object)),
         r"^argument 'xs': null at index 2: nulls must be dropped or filled first$"),
        ("masked array", lambda s: s.extend(np.ma.masked_array([1.0, 2.0, 3.0], mask=[0, 0, 1])),
         r"^argument 'xs': null at index 2: nulls must be dropped or filled first$"),
        ("memoryview of unicode", lambda s: s.extend(memoryview(array.array("w" if hasattr(array, "typecodes") and "w" in array.typecodes else "u", "ab"))),
         r"have no float value"),
    ]
    if pa is not None:
        out += [
            ("Arrow null in a later chunk", lambda s: s.extend(pa.chunked_array([[1.0, 2.0], [3.0, None]])),
             r"^argument 'xs': null at index 3: nulls must be dropped or filled first$"),
            ("Arrow null in a slice", lambda s: s.extend(pa.array([None, 1.0, 2.0, None])[1:]),
             r"null at index 2:"),
            ("Arrow null type", lambda s: s.extend(pa.nulls(3)), r"null at index 0:"),
            ("Arrow string", lambda s: s.extend(pa.array(["a"])), r"^argument 'xs': values of Arrow type 'string' have no float value$"),
            ("Arrow timestamp", lambda s: s.extend(pa.array([1], type=pa.timestamp("ns"))), r"Arrow type 'timestamp'"),
            ("Arrow dictionary", lambda s: s.extend(pa.array(["a", "b"]).dictionary_encode()), r"Arrow type 'dictionary'"),
            ("Arrow decimal", lambda s: s.extend(pa.array([1], type=pa.decimal128(5, 2))), r"Arrow type 'decimal'"),
            ("Arrow list", lambda s: s.extend(pa.array([[1.0]])), r"Arrow type 'list'"),
            ("Arrow table to a column", lambda s: s.extend(pa.table({"a": [1.0], "b": [2.0]})), r"got shape \(1, 2\)"),
        ]
    if pd is not None:
        out += [
            ("pandas NA in Float64", lambda s: s.extend(pd.Series([1.0, None, 3.0], dtype="Float64")),
             r"^argument 'xs': null at index 1: nulls must be dropped or filled first$"),
            ("pandas NA in Int64", lambda s: s.extend(pd.Series([1, 2, None], dtype="Int64")), r"null at index 2:"),
            ("pandas NA in object", lambda s: s.extend(pd.Series([1.0, pd.NA], dtype=object)), r"null at index 1:"),
            ("pandas NaT", lambda s: s.extend(np.array([1.0, pd.NaT], dtype=object)), r"null at index 1:"),
            ("pandas strings", lambda s: s.extend(pd.Series(["a", "b"])), r"have no float value"),
            ("pandas datetimes", lambda s: s.extend(pd.Series(pd.to_datetime(["2024-01-01"]))), r"dtype 'datetime64"),
            ("pandas categories", lambda s: s.extend(pd.Series([1.0, 2.0], dtype="category")), r"Arrow type 'dictionary'"),
        ]
    if pl is not None:
        out += [
            ("polars null", lambda s: s.extend(pl.Series([1.0, 2.0, None])), r"null at index 2:"),
            ("polars strings", lambda s: s.extend(pl.Series(["a"])), r"have no float value"),
        ]
    return out


REFUSALS = _refusals()


@pytest.mark.parametrize("name, call, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refused_inputs_raise_type_error_and_change_nothing(name, call, message):
    for make, read in [(tallix.SumF64, lambda s: s.to_bytes()), (tallix.FastSumF64, lambda s: s.finish().to_bytes()),
                       (tallix.MomentsF64, lambda s: s.to_bytes())]:
        s = make()
        s.add(2.5)
        before = read(s)
        with pytest.raises(TypeError, match=message):
            call(s)
        assert read(s) == before


def _table_refusals():
    out = [
        ("1-D array", np.ones(3), r"^argument 'rows': expected a two-dimensional table of floats \(rows by columns\), "
                                  r"got shape \(3,\)$"),
        ("3-D array", np.ones((3, 2, 1)), r"got shape \(3, 2, 1\)$"),
        ("complex", np.ones((3, 2), dtype=complex), r"dtype 'complex128' have no float value"),
        ("object None", np.array([[1.0, 2.0], [None, 1.0], [1.0, 1.0]], dtype=object),
         r"^argument 'rows': null at row 1 of column 0: nulls must be dropped or filled first$"),
        ("object str", np.array([[1.0, 2.0], [1.0, "x"], [1.0, 1.0]], dtype=object),
         r"the item at row 1 of column 1 \(dtype 'object'\) has no float value"),
    ]
    if pa is not None:
        out += [
            ("Arrow null", pa.table({"a": [1.0, 2.0, 3.0], "b": [1.0, None, 3.0]}),
             r"^argument 'rows': null at row 1 of column 'b': nulls must be dropped or filled first$"),
            ("Arrow string column", pa.table({"a": [1.0, 2.0, 3.0], "name": ["x", "y", "z"]}),
             r"^argument 'rows': values of column 'name' \(Arrow type 'string'\) have no float value$"),
            ("Arrow array", pa.array([1.0, 2.0, 3.0]), r"got shape \(3,\)$"),
        ]
    if pd is not None:
        out += [
            ("pandas NA", pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": pd.array([1.0, 2.0, None], dtype="Float64")}),
             r"^argument 'rows': null at row 2 of column 'b': nulls must be dropped or filled first$"),
            ("pandas string column", pd.DataFrame({"a": [1.0, 2.0, 3.0], "s": ["x", "y", "z"]}),
             r"column 's' \(Arrow type '\w+'\) have no float value"),
            ("pandas datetime column", pd.DataFrame({"a": [1.0, 2.0, 3.0],
                                                     "t": pd.to_datetime(["2024-01-01"] * 3)}),
             r"column 't' \(dtype 'datetime64\[\w+\]'\) have no float value"),
        ]
    if pl is not None:
        out += [("polars null", pl.DataFrame({"a": [1.0, None, 3.0], "b": [1.0, 2.0, 3.0]}), r"null at row 1 of column 'a'")]
    return out


TABLE_REFUSALS = _table_refusals()


@pytest.mark.parametrize("name, rows, message", TABLE_REFUSALS, ids=[r[0] for r in TABLE_REFUSALS])
def test_refused_tables_raise_type_error_and_change_nothing(name, rows, message):
    m = tallix.CovMatrixF64(2)
    m.add([1.0, 2.0], 3.0)
    before = m.encode()
    with pytest.raises(TypeError, match=message):
        m.extend(rows, [1.0, 2.0, 3.0])
    assert m.encode() == before


def test_width_other_than_d_fails_before_anything_changes():
    m = tallix.CovMatrixF64(3)
    m.add([1.0, 2.0, 3.0], 4.0)
    before = m.encode()
    wide = [np.ones((4, 2))] + ([pa.table({"a": [1.0] * 4, "b": [2.0] * 4})] if pa is not None else [])
    for rows in wide:
        with pytest.raises(BaseException, match=r"row length must equal dim\(\): row length 2, dim\(\) 3"):
            m.extend(rows, np.ones(4))
    assert m.encode() == before


def test_object_items_that_convert_go_item_by_item():
    items = [1.5, 2, np.float32(0.25), np.int64(-7), True, 10**20]
    arr = np.array(items, dtype=object)
    assert states(arr) == one_by_one([float(x) for x in items])
    with pytest.raises(OverflowError):  # the item's own error, when not a TypeError
        tallix.SumF64().extend(np.array([1.0, 10**400], dtype=object))


def test_refused_item_keeps_its_error_as_the_cause():
    with pytest.raises(TypeError) as info:
        tallix.SumF64().extend(np.array([1.0, "x"], dtype=object))
    cause = info.value.__cause__
    assert isinstance(cause, TypeError) and isinstance(cause.__cause__, TypeError)


# ---- producers that run Python code ------------------------------------------------

@pytest.mark.skipif(not hasattr(memoryview, "__buffer__"), reason="Python classes export buffers from 3.12 on")
def test_buffers_exported_by_python_code_are_read_as_sequences():
    class Exporter:
        def __init__(self, v):
            self.v = array.array("d", v)

        def __buffer__(self, flags):
            return memoryview(self.v)

        def __len__(self):
            return len(self.v)

        def __getitem__(self, i):
            return -self.v[i]

    s = tallix.SumF64()
    s.extend(Exporter([1.0, 2.0]))  # by iteration: no view is taken from Python code
    assert s.value() == -3.0


@needs["pyarrow"]
def test_arrow_streams_from_python_generators():
    schema = pa.schema([("a", pa.float64()), ("b", pa.int32())])

    def batches():
        yield pa.record_batch({"a": [1.0, 2.0], "b": pa.array([10, 30], pa.int32())}, schema=schema)
        yield pa.record_batch({"a": [4.0], "b": pa.array([20], pa.int32())}, schema=schema)

    m = tallix.CovMatrixF64(2)
    m.extend(pa.RecordBatchReader.from_batches(schema, batches()), [1.0, 2.0, 3.0])
    assert m.encode() == matrix_one_by_one([[1.0, 10.0], [2.0, 30.0], [4.0, 20.0]], [1.0, 2.0, 3.0])

    def failing():
        yield pa.record_batch({"a": [1.0], "b": pa.array([1], pa.int32())}, schema=schema)
        raise OSError("the source went away")

    m2 = tallix.CovMatrixF64(2)
    with pytest.raises(ValueError, match="^the Arrow producer failed: .*the source went away"):
        m2.extend(pa.RecordBatchReader.from_batches(schema, failing()), [1.0, 2.0])
    assert m2.count() == 0
