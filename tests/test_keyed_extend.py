"""SumMap.extend and MomentsMap.extend: row i adds xs[i] under keys[i], giving
the map (and the bytes of encode()) of adding pair by pair, from every kind of
key column; the whole-map readouts; the refusals, which leave the map as it was."""
import math
import re

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import tallix
from oracle import hard_floats, same, splits

pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")
pl = pytest.importorskip("polars")

MAPS = pytest.mark.parametrize("cls", [tallix.SumMap, tallix.MomentsMap], ids=["SumMap", "MomentsMap"])


def pairwise(cls, keys, xs):
    m = cls()
    for k, x in zip(keys, xs):
        m.add(k, x)
    return m


def chunked(arrays):
    return pa.chunked_array(arrays) if arrays else pa.chunked_array([], pa.string())


# Every kind of key column, built from a list of str and the cut points of a
# chunking (used by the Arrow kinds that can be chunked).
KINDS = {
    "list": lambda keys, cuts: list(keys),
    "tuple": lambda keys, cuts: tuple(keys),
    "numpy str_": lambda keys, cuts: np.array(keys, dtype=str) if keys else np.array([], dtype="<U1"),
    "numpy object": lambda keys, cuts: np.array(keys, dtype=object),
    "pandas Categorical": lambda keys, cuts: pd.Categorical(keys),
    "pandas category Series": lambda keys, cuts: pd.Series(keys, dtype="category"),
    "pandas object Series": lambda keys, cuts: pd.Series(keys, dtype=object),
    "pandas str Series": lambda keys, cuts: pd.Series(keys, dtype="str"),
    "pandas string[pyarrow]": lambda keys, cuts: pd.Series(keys, dtype="string[pyarrow]"),
    "pandas ArrowDtype": lambda keys, cuts: pd.Series(keys, dtype=pd.ArrowDtype(pa.large_string())),
    "pandas CategoricalIndex": lambda keys, cuts: pd.CategoricalIndex(keys),
    "pandas object Index": lambda keys, cuts: pd.Index(keys, dtype=object),
    "arrow string": lambda keys, cuts: chunked([pa.array(c, pa.string()) for c in splits(keys, cuts)]),
    "arrow large_string": lambda keys, cuts: chunked([pa.array(c, pa.large_string()) for c in splits(keys, cuts)]),
    "arrow string_view": lambda keys, cuts: pa.array(keys, pa.string_view()),
    "arrow dictionary": lambda keys, cuts: chunked(
        [pa.array(c, pa.string()).dictionary_encode() for c in splits(keys, cuts)]
    ) if keys else pa.array([], pa.string()).dictionary_encode(),
    "arrow dictionary int8 sliced": lambda keys, cuts: pa.array(["pad"] + list(keys) + ["pad"], pa.string())
    .dictionary_encode()
    .slice(1, len(keys)),
    "polars String": lambda keys, cuts: pl.Series(keys, dtype=pl.String),
    "polars Categorical": lambda keys, cuts: pl.Series(keys, dtype=pl.Categorical),
    "polars Enum": lambda keys, cuts: pl.Series(keys, dtype=pl.Enum(sorted(set(keys)) or ["x"])),
}

# numpy's str_ drops trailing NUL characters, as str(a[i]) does: such keys
# are left out of its tests.
NO_TRAILING_NUL = {"numpy str_"}

key_text = st.text(st.characters(blacklist_categories=("Cs",)), max_size=6)
keys_strategy = st.one_of(
    st.sampled_from(["", "a", "ab", "b", "é", "z", "\U0001f600", "Ω", "key with blanks", "x" * 300]),
    key_text,
)
rows_strategy = st.lists(st.tuples(keys_strategy, hard_floats), max_size=40)


@MAPS
@pytest.mark.parametrize("kind", list(KINDS))
@settings(max_examples=25, deadline=None)
@given(rows=rows_strategy, cuts=st.lists(st.integers(0, 40), max_size=3))
def test_extend_equals_pairwise_for_every_key_kind(cls, kind, rows, cuts):
    if kind in NO_TRAILING_NUL:
        rows = [(k, x) for k, x in rows if not k.endswith("\x00")]
    keys = [k for k, _ in rows]
    xs = [x for _, x in rows]
    m = cls()
    m.extend(KINDS[kind](keys, cuts), xs)
    assert m.encode() == pairwise(cls, keys, xs).encode()


@MAPS
@given(rows=rows_strategy, cuts=st.lists(st.integers(0, 40), max_size=4), rnd=st.randoms())
def test_extend_in_any_split_and_order_equals_pairwise(cls, rows, cuts, rnd):
    whole = pairwise(cls, [k for k, _ in rows], [x for _, x in rows]).encode()
    shuffled = rows[:]
    rnd.shuffle(shuffled)
    parts = []
    for piece in splits(shuffled, cuts):
        p = cls()
        p.extend([k for k, _ in piece], np.array([x for _, x in piece], dtype=float))
        parts.append(p)
    m = cls()
    for p in parts:
        m.merge(p)
    assert m.encode() == whole
    # extend on a map that already holds keys adds to them
    first = cls()
    half = len(shuffled) // 2
    for k, x in shuffled[:half]:
        first.add(k, x)
    first.extend([k for k, _ in shuffled[half:]], [x for _, x in shuffled[half:]])
    assert first.encode() == whole


@MAPS
def test_many_distinct_and_long_keys(cls):
    rng = np.random.default_rng(3)
    pool = [f"k{i}" for i in range(5000)] + ["é" * 1000 + str(i) for i in range(50)] + ["", "\U0010ffff"]
    idx = rng.integers(0, len(pool), 40_000)
    keys = [pool[i] for i in idx]
    xs = rng.standard_normal(len(keys)) * np.exp2(rng.integers(-60, 60, len(keys)))
    want = pairwise(cls, keys, xs).encode()
    for kind in ("list", "numpy str_", "arrow string", "arrow string_view", "arrow dictionary", "pandas Categorical"):
        m = cls()
        m.extend(KINDS[kind](keys, [10_000, 25_000]), xs)
        assert m.encode() == want, kind


@MAPS
@pytest.mark.parametrize("batch", [
    ["a", "k0500", "k0500x", "zz"],                      # few keys beside the map: found by search
    ["k0001", "k0999", ""],                               # present keys only, and the empty key
    [f"k{i:04d}" for i in range(0, 2000, 3)],             # many: found by walking the map
    [f"k{i:04d}x" for i in range(0, 1000, 2)] + ["~"],    # many new keys between the present ones
], ids=["few", "present", "many", "many new"])
def test_extend_into_a_map_that_holds_many_keys(cls, batch):
    """A batch's keys are found among a map's many keys (present ones merged,
    new ones put in their places) as adding pair by pair finds them."""
    held = [f"k{i:04d}" for i in range(1000)]
    keys = batch * 2
    xs = [0.25 * i - 3.0 for i in range(len(keys))]
    m = cls()
    m.extend(held, [1.0] * len(held))
    m.extend(keys, xs)
    want = pairwise(cls, held + keys, [1.0] * len(held) + xs)
    assert m.encode() == want.encode()
    assert m.keys() == want.keys()


@MAPS
@pytest.mark.parametrize("n_keys", [1, 3, 40])
def test_batches_summed_in_runs_per_key_equal_pairwise(cls, n_keys):
    # Many rows per key: the values are sorted by key and each key's run is
    # summed as a batch; hard values (every binade, subnormals, specials).
    rng = np.random.default_rng(n_keys)
    n = 6000
    keys = [f"r{i}" for i in rng.integers(0, n_keys, n)]
    xs = rng.standard_normal(n) * np.exp2(rng.integers(-1074, 1000, n).astype(float))
    xs[rng.integers(0, n, 20)] = rng.choice([0.0, -0.0, 5e-324, 1e-300, np.nan, np.inf, -np.inf], 20)
    m = cls()
    m.extend(pd.Categorical(keys), xs[::-1].copy()[::-1])
    assert m.encode() == pairwise(cls, keys, xs).encode()


@MAPS
def test_large_batch_on_threads_equals_slices(cls):
    # Large enough to be split across the worker threads; slices too short to
    # be split give the same bytes.
    rng = np.random.default_rng(11)
    n = 1 << 21
    pool = np.array([f"s{i}" for i in range(3000)], dtype=object)
    keys = pool[rng.integers(0, len(pool), n)]
    xs = rng.standard_normal(n) * np.exp2(rng.integers(-300, 300, n))
    xs[rng.integers(0, n, 3)] = [np.nan, np.inf, 1e-310]
    whole = cls()
    whole.extend(pa.array(keys, pa.string()), xs)
    parts = cls()
    for i in range(0, n, 1 << 17):
        p = cls()
        p.extend(keys[i : i + (1 << 17)], xs[i : i + (1 << 17)])
        parts.merge(p)
    assert whole.encode() == parts.encode()


def test_unused_categories_make_no_keys():
    cat = pd.Categorical(["b", "a", "b"], categories=["a", "b", "c", "unused"])
    m = tallix.SumMap()
    m.extend(cat, [1.0, 2.0, 3.0])
    assert m.keys() == ["a", "b"] and m.values() == [2.0, 4.0]
    d = pa.DictionaryArray.from_arrays(pa.array([1, 1], pa.int32()), pa.array(["x", "y", "z"]))
    m.extend(d, [5.0, 6.0])
    assert m.keys() == ["a", "b", "y"]


# ---- Whole-map readouts ---------------------------------------------------------

def per_key_or_nan(fn, key):
    try:
        return fn(key)
    except ValueError:
        return math.nan


def test_moments_readouts_are_the_per_key_readouts_or_nan():
    m = tallix.MomentsMap()
    m.extend(
        ["one", "two", "two", "nan", "inf", "tiny", "big", "four", "four", "four", "four"],
        [5.0, 1.0, 2.0, math.nan, math.inf, 1e-300, 1e200, 1.0, 2.0, 3.0, 4.0],
    )
    keys = m.keys()
    assert keys == ["big", "four", "inf", "nan", "one", "tiny", "two"]
    assert m.counts() == [1, 4, 1, 1, 1, 1, 2]
    for whole, one in ((m.means(), m.mean), (m.variances(), m.variance), (m.sample_variances(), m.sample_variance)):
        assert len(whole) == len(keys)
        for k, v in zip(keys, whole):
            assert same(v, per_key_or_nan(one, k)), k
    assert m.mean("four") == 2.5 and m.variance("four") == 1.25
    assert m.sample_variance("four") == 1.6666666666666667 and m.stddev("four") == 1.118033988749895
    assert math.isnan(m.sample_variances()[keys.index("one")])
    with pytest.raises(ValueError, match="^Empty$"):
        m.sample_variance("one")
    with pytest.raises(ValueError, match="^NonFinite$"):
        m.stddev("nan")
    with pytest.raises(ValueError, match="^ExactnessLost$"):
        m.stddev("tiny")
    for fn in (m.sample_variance, m.stddev):
        with pytest.raises(ValueError, match=re.escape("undefined (insufficient data or invalid input)")):
            fn("missing")


def test_sum_readouts():
    m = tallix.SumMap()
    m.extend(["b", "a", "b", "n", "i", "j"], [1e16, 0.5, 1.0, math.nan, math.inf, -math.inf])
    m.add("j", math.inf)
    assert m.keys() == ["a", "b", "i", "j", "n"]
    for k, v in zip(m.keys(), m.values()):
        assert same(v, m.value(k))
    assert m.counts() == [1, 2, 1, 2, 1] and m.count() == 7
    assert tallix.SumMap().values() == [] and tallix.MomentsMap().means() == []


# ---- Refusals -------------------------------------------------------------------

NULL = "null at index {}: nulls must be dropped or filled first"
CONVERT = r"\.astype\(str\)"


def bad_utf8_string():
    return pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(np.array([0, 1, 3], np.int32)), pa.py_buffer(b"a\xc3\x28")])


def decreasing_offsets():
    return pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(np.array([0, 3, 1], np.int32)), pa.py_buffer(b"abc")])


def index_out_of_range():
    return pa.DictionaryArray.from_arrays(pa.array([0, 7], pa.int32()), pa.array(["a", "b"]), safe=False)


def null_in_dictionary():
    return pa.DictionaryArray.from_arrays(pa.array([0, 1], pa.int32()), pa.array(["a", None]))


# (keys of two rows, exception type, message pattern)
REFUSALS = {
    "ints": ([1, 2], TypeError, r"key at index 0 is of type 'int'.*" + CONVERT),
    "bytes items": ([b"a", b"b"], TypeError, r"key at index 0 is of type 'bytes'"),
    "str then float": (["a", 2.5], TypeError, r"key at index 1 is of type 'float'"),
    "numpy ints": (np.array([1, 2]), TypeError, r"not dtype 'int64'.*" + CONVERT),
    "numpy floats": (np.array([1.0, 2.0]), TypeError, r"not dtype 'float64'"),
    "numpy bytes": (np.array([b"a", b"b"]), TypeError, r"not dtype '\|S1'"),
    "pandas ints": (pd.Series([1, 2]), TypeError, r"not dtype 'int64'"),
    "int categories": (pd.Categorical([1, 2]), TypeError, r"not categories of dtype 'int64'"),
    "arrow ints": (pa.array([1, 2]), TypeError, r"not Arrow type 'int64'.*" + CONVERT),
    "arrow binary": (pa.array([b"a", b"b"]), TypeError, r"not Arrow type 'binary'"),
    "arrow int dictionary": (pa.array([1, 2]).dictionary_encode(), TypeError, r"dictionary' of Arrow type 'int64'"),
    "polars ints": (pl.Series([1, 2]), TypeError, r"not Arrow type 'int64'"),
    "bytes": (b"ab", TypeError, r"keys must be str, not bytes"),
    "a str": ("ab", TypeError, r"one column of str, got a str"),
    "2-d": (np.array([["a", "b"]]), TypeError, r"got an array of shape \(1, 2\)"),
    "a table": (pa.table({"k": ["a", "b"], "j": ["c", "d"]}), TypeError, r"got a table of 2 columns"),
    "None": (["a", None], TypeError, NULL.format(1)),
    "NaN": ([math.nan, "a"], TypeError, NULL.format(0)),
    "object None": (np.array(["a", None], dtype=object), TypeError, NULL.format(1)),
    "pandas NA": (pd.Series(["a", None], dtype="string[python]"), TypeError, NULL.format(1)),
    "missing category": (pd.Categorical(["a", None]), TypeError, NULL.format(1)),
    "arrow null": (pa.array(["a", None]), TypeError, NULL.format(1)),
    "arrow null in second chunk": (pa.chunked_array([["a"], [None]]), TypeError, NULL.format(1)),
    "arrow dictionary null": (pa.array(["a", None]).dictionary_encode(), TypeError, NULL.format(1)),
    "null dictionary entry": (null_in_dictionary(), TypeError, NULL.format(1)),
    "polars null": (pl.Series(["a", None]), TypeError, NULL.format(1)),
    "not UTF-8": (bad_utf8_string(), ValueError, r"key at index 1 is not valid UTF-8"),
    "offsets decrease": (decreasing_offsets(), ValueError, r"malformed Arrow data"),
    "index out of range": (index_out_of_range(), ValueError, r"malformed Arrow data: a dictionary index out of range"),
    "surrogate": (["a", "\ud800"], UnicodeEncodeError, r"surrogate"),
    "numpy surrogate": (np.array(["a", "\ud800"]), ValueError, r"key at index 1 is not valid UTF-8"),
    "unequal lengths": (["a", "b", "c"], ValueError, r"differ in length: 3 keys, 2 values"),
}


@MAPS
@pytest.mark.parametrize("case", list(REFUSALS))
def test_refusals_leave_the_map_unchanged(cls, case):
    keys, exc, pattern = REFUSALS[case]
    m = cls()
    m.extend(["a", "z"], [1.0, 2.0])
    before = m.encode()
    with pytest.raises(exc, match=pattern):
        m.extend(keys, [1.0, 2.0])
    assert m.encode() == before


@MAPS
def test_bad_values_leave_the_map_unchanged(cls):
    m = cls()
    m.extend(["a"], [1.0])
    before = m.encode()
    with pytest.raises(TypeError, match=NULL.format(1)):
        m.extend(["a", "new"], pa.array([1.0, None]))
    with pytest.raises(TypeError, match="argument 'xs'"):
        m.extend(["a", "new"], [1.0, "x"])
    assert m.encode() == before


def test_keys_list_changed_by_a_value_conversion():
    # Converting xs runs Python code that empties the keys list: the keys
    # already taken stay valid.
    keys = [f"key{i}" * 3 for i in range(5)]

    class Shrinker:
        def __float__(self):
            keys.clear()
            return 1.0

    m = tallix.SumMap()
    m.extend(keys, [Shrinker()] + [2.0] * 4)
    assert m.keys() == sorted(f"key{i}" * 3 for i in range(5)) and m.count() == 5


INTERRUPTED = """
import json, os, signal, threading, numpy as np, pyarrow as pa, tallix
rng = np.random.default_rng(5)
n = 2_000_000
keys = pa.array([f"k{i}" for i in rng.integers(0, 50_000, n)]).dictionary_encode()
x = pa.array(rng.standard_normal(n))
m = tallix.MomentsMap()
m.extend(["a"], [1.0])
before = m.encode()
threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    m.extend(pa.chunked_array([keys] * 12), pa.chunked_array([x] * 12))
    out = {"raised": False}
except KeyboardInterrupt:
    out = {"raised": True, "unchanged": m.encode() == before}
m.add("a", 2.0)
out["usable"] = m.counts() == [2]
print(json.dumps(out))
"""


def test_ctrl_c_stops_a_long_extend_and_leaves_the_map_unchanged():
    import json
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(tallix.__file__), *sys.path]))
    out = subprocess.run([sys.executable, "-c", INTERRUPTED], capture_output=True, text=True, env=env, timeout=600)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout.strip().splitlines()[-1]) == {"raised": True, "unchanged": True, "usable": True}


THREADED = """
import hashlib, json, numpy as np, pyarrow as pa, tallix
rng = np.random.default_rng(8)
n = 1 << 21
xs = rng.standard_normal(n) * np.exp2(rng.integers(-1074, 1000, n).astype(float))
xs[rng.integers(0, n, 3)] = [np.nan, np.inf, -np.inf]
out = {}
for n_keys in (300, 300_000):  # many rows per key (runs), few (row by row)
    keys = pa.array([f"k{i}" for i in rng.integers(0, n_keys, n)])
    for cls in (tallix.SumMap, tallix.MomentsMap):
        m = cls()
        m.extend(keys, xs)
        out[f"{cls.__name__}/{n_keys}"] = hashlib.sha256(m.encode()).hexdigest()
print(json.dumps(out))
"""


def test_same_bytes_for_every_thread_count():
    import json
    import os
    import subprocess
    import sys

    runs = {}
    for threads in (1, 3):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(tallix.__file__), *sys.path]),
                   TALLIX_NUM_THREADS=str(threads))
        out = subprocess.run([sys.executable, "-c", THREADED], capture_output=True, text=True, env=env, timeout=600)
        assert out.returncode == 0, out.stderr
        runs[threads] = json.loads(out.stdout.strip().splitlines()[-1])
    assert runs[1] == runs[3]
