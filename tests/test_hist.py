"""HistogramF64: bins and quantile brackets in total order, the encoded record
and its decoder."""
import hashlib
import math
import pickle
import random
import re
import struct

import pytest
from hypothesis import given, strategies as st

import tallix
from oracle import MAX, TINY, bits, from_bits, hard_floats, same, splits, total_order_key
from samples import filled, merge_tree

H = tallix.HistogramF64
UNDEF = "undefined (insufficient data or invalid input)"
BAD_EDGES = "edges must be sorted, finite, len>=2"
EDGES_DIFFER = "histograms with different edges cannot be merged"
CMAX = 2**64 - 1
NEG_NAN = from_bits(0xFFF8000000000000)


def record(edges, counts, nan_count=0, invalid=0, n=None):
    n = len(edges) if n is None else n
    return (struct.pack("<IB", n, invalid) + b"".join(struct.pack("<d", e) for e in edges)
            + b"".join(struct.pack("<Q", c) for c in counts) + struct.pack("<Q", nan_count))


def bin_of(h, x):
    before = h.counts()
    h.add(x)
    diff = [i for i, (a, b) in enumerate(zip(before, h.counts())) if a != b]
    assert len(diff) == 1
    return diff[0]


@pytest.mark.parametrize(
    "edges, x, expected",
    [
        ([0.0, 1.0, 2.0], 1.0, 2),  # a value on an edge starts that edge's bin
        ([0.0, 1.0, 2.0], 2.0, 3),
        ([0.0, 1.0, 2.0], 0.999999, 1),
        ([0.0, 1.0, 2.0], -5.0, 0),
        ([0.0, 1.0, 2.0], -math.inf, 0),
        ([0.0, 1.0, 2.0], math.inf, 3),
        ([0.0, 1.0], -0.0, 0),  # -0.0 is below the edge +0.0
        ([0.0, 1.0], 0.0, 1),
        ([-0.0, 0.0, 1.0], 0.0, 2),
        ([-0.0, 0.0, 1.0], -0.0, 1),
        ([-0.0, 0.0, 1.0], -TINY, 0),
        ([-MAX, MAX], MAX, 2),
        ([-MAX, MAX], -MAX, 1),
        ([1.0, 2.0, 3.0, 4.0, 5.0], 4.5, 4),
    ],
)
def test_bin_of_value(edges, x, expected):
    assert bin_of(H(edges), x) == expected


@given(
    st.lists(st.floats(allow_nan=False, allow_infinity=False), min_size=2, max_size=12, unique_by=total_order_key),
    st.lists(hard_floats, max_size=30),
)
def test_bin_is_number_of_edges_at_or_below(edges, values):
    edges = sorted(edges, key=total_order_key)
    h = H(edges)
    expected = [0] * (len(edges) + 1)
    nans = 0
    for v in values:
        h.add(v)
        if math.isnan(v):
            nans += 1
        else:
            expected[sum(total_order_key(e) <= total_order_key(v) for e in edges)] += 1
    assert h.counts() == expected
    assert h.total() == len(values) - nans
    assert struct.unpack("<Q", h.encode()[-8:])[0] == nans


def fixed_search(edges, x):
    """The defined bin of x for any edge list, sorted or not."""
    base, size, k = 0, len(edges), total_order_key(x)
    while size > 1:
        half = size // 2
        if total_order_key(edges[base + half]) <= k:
            base += half
        size -= half
    return base + 1 if total_order_key(edges[base]) <= k else base


@given(st.lists(hard_floats, min_size=1, max_size=9), st.lists(hard_floats, max_size=20))
def test_decoded_unsorted_edges_use_the_fixed_search(edges, values):
    h = H.decode(record(edges, [0] * (len(edges) + 1)))
    assert all(same(a, b) for a, b in zip(h.edges(), edges))
    expected = [0] * (len(edges) + 1)
    for v in values:
        h.add(v)
        if not math.isnan(v):
            expected[fixed_search(edges, v)] += 1
    assert h.counts() == expected


def test_nan_touches_only_nan_count():
    h = H([0.0, 1.0])
    h.add(0.5)
    enc = h.encode()
    h.add(math.nan)
    h.add(NEG_NAN)
    assert h.counts() == [0, 1, 0] and h.total() == 1
    assert h.encode()[:-8] == enc[:-8]
    assert struct.unpack("<Q", h.encode()[-8:])[0] == 2


@pytest.mark.parametrize(
    "edges",
    [[1.0], [], [1.0, 1.0], [2.0, 1.0], [0.0, math.inf], [0.0, math.nan], [-math.inf, 0.0],
     [0.0, -0.0], [0.0, 1.0, 1.0], [0.0, 2.0, 1.0]],
)
def test_constructor_refuses_bad_edges(edges):
    with pytest.raises(ValueError, match=f"^{re.escape(BAD_EDGES)}$"):
        H(edges)


def test_constructor_arguments():
    assert H.__text_signature__ == "(edges)"
    assert H((0.0, 1.0)).edges() == [0.0, 1.0]
    with pytest.raises(TypeError, match="^argument 'edges': "):
        H("ab")
    with pytest.raises(TypeError, match="^argument 'edges': "):
        H(5)
    with pytest.raises(TypeError, match="^argument 'edges': "):
        H([0.0, "x"])


def test_fresh_histogram():
    h = H([0.0, 1.0, 2.0])
    assert h.total() == 0
    assert h.counts() == [0, 0, 0, 0]
    with pytest.raises(ValueError, match=re.escape(UNDEF)):
        h.quantile_bounds(0.5)


@pytest.fixture
def four_values():
    h = H([0.0, 1.0, 2.0])
    for v in [0.5, 1.5, 1.5, 1.5]:
        h.add(v)
    return h


@pytest.mark.parametrize(
    "q, bounds",
    [(0.25, (0.0, 1.0)), (0.26, (1.0, 2.0)), (0.0, (0.0, 1.0)), (-0.0, (0.0, 1.0)), (1.0, (1.0, 2.0)),
     (0.5, (1.0, 2.0))],
)
def test_quantile_bounds(four_values, q, bounds):
    assert four_values.quantile_bounds(q) == bounds
    assert four_values.quantile_bounds(q=q) == bounds


@pytest.mark.parametrize("q", [-0.1, 1.0000001, math.nan, math.inf, -math.inf, -TINY])
def test_quantile_outside_unit_interval_fails(four_values, q):
    before = four_values.encode()
    with pytest.raises(ValueError, match=re.escape(UNDEF)):
        four_values.quantile_bounds(q)
    assert four_values.encode() == before


def test_quantile_in_outer_bins_fails():
    h = H([0.0, 1.0])
    h.add(5.0)
    for q in [0.0, 0.5, 1.0]:
        with pytest.raises(ValueError, match=re.escape(UNDEF)):
            h.quantile_bounds(q)
    h = H([0.0, 1.0, 2.0])
    h.add(-1.0)
    h.add(0.5)
    h.add(3.0)
    with pytest.raises(ValueError):
        h.quantile_bounds(0.0)  # below the first edge
    assert h.quantile_bounds(0.5) == (0.0, 1.0)
    with pytest.raises(ValueError):
        h.quantile_bounds(1.0)  # at or above the last edge


@given(
    st.lists(st.integers(-20, 20), min_size=2, max_size=8, unique=True),
    st.lists(st.floats(-25, 25), min_size=1, max_size=40),
    st.floats(0, 1),
)
def test_quantile_brackets_the_ranked_value(edges, values, q):
    edges = sorted(float(e) for e in edges)
    h = H(edges)
    for v in values:
        h.add(v)
    total = len(values)
    rank = math.ceil(float(total) * q)
    target = 1 if rank == 0 else min(rank, total)
    v = sorted(values, key=total_order_key)[target - 1]
    k = sum(total_order_key(e) <= total_order_key(v) for e in edges)
    if 0 < k < len(edges):
        assert h.quantile_bounds(q) == (edges[k - 1], edges[k])
    else:
        with pytest.raises(ValueError):
            h.quantile_bounds(q)


@pytest.mark.parametrize("counts", [
    [0, CMAX, CMAX, 0],  # saturated bins
    [0, CMAX, 0, 0],  # one saturated bin, the others empty
    [0, 2**63, 2**63, 0],  # no bin saturated, but their total does
    [1, 2**64 - 3, 1, 0],  # the total reaches 2^64 - 1 exactly: indistinguishable from saturation
])
def test_quantile_fails_once_the_total_has_saturated(counts):
    # The ranks of a saturated total are lost: no bracket is reported, while
    # the counters themselves still read back.
    h = H.decode(record([0.0, 1.0, 2.0], counts))
    assert h.total() == CMAX and h.counts() == counts
    for q in (0.0, 0.5, 1.0):
        with pytest.raises(ValueError, match=re.escape(UNDEF)):
            h.quantile_bounds(q)


def test_quantile_just_below_saturation():
    h = H.decode(record([0.0, 1.0, 2.0], [0, 2**63, 2**63 - 2, 0]))
    assert h.total() == CMAX - 1
    assert h.quantile_bounds(0.5) == (0.0, 1.0)
    assert h.quantile_bounds(1.0) == (1.0, 2.0)


def test_counters_saturate():
    h = H.decode(record([0.0, 1.0], [CMAX, 0, 5], nan_count=CMAX))
    h.add(-1.0)
    h.add(math.nan)
    assert h.counts() == [CMAX, 0, 5]
    assert h.total() == CMAX
    assert h.encode()[-8:] == b"\xff" * 8


def test_encode_layout_and_round_trip(four_values):
    enc = four_values.encode()
    assert enc == record([0.0, 1.0, 2.0], [0, 1, 3, 0])
    assert len(H([0.0, 1.0]).encode()) == 53
    d = H.decode(enc)
    assert d.edges() == four_values.edges()
    assert d.counts() == four_values.counts()
    assert d.total() == four_values.total()
    assert d.state_hash() == four_values.state_hash() == hashlib.sha256(enc).digest()
    assert d.encode() == enc


def test_signed_zero_edges_round_trip():
    enc = H([-0.0, 0.0]).encode()
    assert [bits(e) for e in H.decode(enc).edges()] == [1 << 63, 0]


@pytest.mark.parametrize(
    "rec",
    [
        b"",
        b"\x02\x00\x00\x00",  # shorter than the header
        record([0.0, 1.0], [0, 0, 0], invalid=2),
        record([0.0, 1.0], [0, 0, 0], invalid=255),
        record([], [0]),  # n = 0
        struct.pack("<IB", 0, 0),
        record([0.0, 1.0], [0, 0, 0]) + b"\x00",
        record([0.0, 1.0], [0, 0, 0])[:-1],
        record([0.0, 1.0], [0, 0, 0], n=3),
        record([0.0, 1.0], [0, 0, 0], n=1),
        # a header that claims 2^32 - 1 edges must be refused before anything is reserved
        record([0.0, 1.0], [0, 0, 0], n=0xFFFFFFFF),
        struct.pack("<IB", 0xFFFFFFFF, 0),
        struct.pack("<IB", 0x10000000, 0) + bytes(16),  # 21 + 16n is 21 modulo 2^32
    ],
)
def test_decode_rejects(rec):
    with pytest.raises(ValueError, match=f"^{re.escape(UNDEF)}$"):
        H.decode(rec)


@given(st.binary(max_size=80))
def test_decode_accepts_exactly_the_well_formed(rec):
    ok = len(rec) >= 5 and rec[4] <= 1 and (n := struct.unpack("<I", rec[:4])[0]) > 0 and len(rec) == 21 + 16 * n
    if ok:
        assert H.decode(rec).encode() == rec
    else:
        with pytest.raises(ValueError):
            H.decode(rec)


def test_decode_argument_must_be_bytes():
    with pytest.raises(TypeError, match="^argument 'b': 'bytearray' object cannot be converted to 'PyBytes'$"):
        H.decode(bytearray(53))
    assert H([0.0, 1.0]).decode(H([0.0, 1.0]).encode()).total() == 0  # callable on an instance


def test_one_edge_record():
    rec = record([3.0], [4, 5])
    assert len(rec) == 37
    h = H.decode(rec)
    assert h.edges() == [3.0] and h.counts() == [4, 5] and h.total() == 9
    h.add(3.0)
    h.add(-1.0)
    assert h.counts() == [5, 6]
    for q in [0.0, 0.5, 1.0]:
        with pytest.raises(ValueError):
            h.quantile_bounds(q)


def test_invalid_record():
    rec = record([0.0, 1.0], [1, 2, 3], nan_count=4, invalid=1)
    h = H.decode(rec)
    with pytest.raises(ValueError, match=re.escape(UNDEF)):
        h.counts()
    with pytest.raises(ValueError, match=re.escape(UNDEF)):
        h.quantile_bounds(0.5)
    assert h.edges() == [0.0, 1.0]
    assert h.total() == 6
    assert h.encode() == rec and h.state_hash() == hashlib.sha256(rec).digest()
    h.add(0.5)
    assert h.total() == 7
    assert h.encode() == record([0.0, 1.0], [1, 3, 3], nan_count=4, invalid=1)


def test_failed_add_leaves_state(four_values):
    before = four_values.encode()
    with pytest.raises(TypeError, match="^argument 'x': "):
        four_values.add("1.0")
    with pytest.raises(OverflowError):
        four_values.add(10**400)
    assert four_values.encode() == before


def test_add_reentry_is_refused(four_values):
    h = four_values

    class Sneaky:
        def __float__(self):
            h.total()
            return 1.0

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        h.add(Sneaky())
    assert h.counts() == [0, 1, 3, 0]


# ---- merge ---------------------------------------------------------------------

EDGES = [-1.0, -0.0, 0.0, 2.0, 8.0]


@given(st.lists(hard_floats, max_size=40), st.lists(st.integers(0, 40), max_size=4), st.randoms())
def test_merged_shards_equal_one_histogram(values, cuts, rnd):
    whole = filled(H(EDGES), values)
    parts = [filled(H(EDGES), part) for part in splits(values, cuts)]
    assert merge_tree(parts, rnd).encode() == whole.encode()


def test_merge_adds_every_bin_and_nan_count_saturating():
    a = H.decode(record([0.0, 1.0], [CMAX - 1, 7, CMAX], nan_count=CMAX - 2))
    b = H.decode(record([0.0, 1.0], [1, 2, 1], nan_count=5))
    a.merge(b)
    assert a.encode() == record([0.0, 1.0], [CMAX, 9, CMAX], nan_count=CMAX)
    assert b.encode() == record([0.0, 1.0], [1, 2, 1], nan_count=5)  # the other is read only


def test_merge_of_decoded_edges_compares_bit_patterns():
    # Decoded edges are kept as stored (a NaN, unsorted): equal patterns merge.
    rec = record([math.nan, 3.0, 1.0], [1, 2, 3, 4], nan_count=1)
    a, b = H.decode(rec), H.decode(rec)
    a.merge(b)
    assert a.encode() == record([math.nan, 3.0, 1.0], [2, 4, 6, 8], nan_count=2)


@pytest.mark.parametrize("mine, theirs, message", [
    (record([0.0, 1.0], [1, 1, 1]), record([-0.0, 1.0], [0, 0, 0]), EDGES_DIFFER),   # -0.0 is not +0.0
    (record([0.0, 1.0], [1, 1, 1]), record([0.0, 1.0, 2.0], [0, 0, 0, 0]), EDGES_DIFFER),
    (record([0.0, 1.0, 2.0], [1, 1, 1, 1]), record([0.0, 1.0], [0, 0, 0]), EDGES_DIFFER),
    (record([0.0, 1.0], [1, 1, 1]), record([0.0, 1.0 + 2**-52], [0, 0, 0]), EDGES_DIFFER),
    (record([math.nan], [1, 1]), record([NEG_NAN], [0, 0]), EDGES_DIFFER),  # NaNs of other bits
    (record([0.0, 1.0], [1, 1, 1]), record([0.0, 1.0], [0, 0, 0], invalid=1), UNDEF),
    (record([0.0, 1.0], [1, 1, 1], invalid=1), record([0.0, 1.0], [0, 0, 0]), UNDEF),
    (record([0.0, 1.0], [1, 1, 1], invalid=1), record([0.0, 1.0], [0, 0, 0], invalid=1), UNDEF),
    (record([0.0, 1.0], [1, 1, 1], invalid=1), record([5.0], [0, 0]), UNDEF),  # invalid is checked first
])
def test_merge_refusals_change_nothing(mine, theirs, message):
    a, b = H.decode(mine), H.decode(theirs)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        a.merge(b)
    assert a.encode() == mine and b.encode() == theirs


def test_merge_argument_errors():
    h = H([0.0, 1.0])
    h.add(0.5)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        h.merge(h)
    with pytest.raises(TypeError, match="^argument 'other': 'ExtremaF64' object cannot be converted to 'HistogramF64'$"):
        h.merge(tallix.ExtremaF64())
    assert h.counts() == [0, 1, 0]


# ---- counting many values at once ---------------------------------------------
#
# extend() counts large batches through a search built once from the edges: an
# arithmetic guess corrected against neighbouring keys for equal-width edges,
# a table of cells for uneven ones, the fixed search otherwise. Every path
# must give exactly the bins of the defined fixed search.


def expected_bins(edges, values):
    """(counts, nan_count) by the fixed search, one value at a time."""
    counts = [0] * (len(edges) + 1)
    nans = 0
    for v in values:
        if math.isnan(v):
            nans += 1
        else:
            counts[fixed_search(edges, v)] += 1
    return counts, nans


def values_around(edges, rnd, n):
    """n values: most inside the edges' range, the edges themselves and their
    neighbours, signed zeros, infinities, NaNs of both signs, extremes."""
    finite_edges = [e for e in edges if math.isfinite(e)] or [0.0]
    lo, hi = min(finite_edges), max(finite_edges)
    specials = [0.0, -0.0, math.inf, -math.inf, math.nan, NEG_NAN, from_bits(0x7FF0000000000001), MAX, -MAX,
                TINY, -TINY]
    out = []
    for _ in range(n):
        r = rnd.random()
        if r < 0.6:
            out.append(rnd.uniform(lo, hi) if math.isfinite(hi - lo) else rnd.uniform(-1.0, 1.0) * hi)
        elif r < 0.85:
            e = rnd.choice(edges)
            out.append(rnd.choice([e, math.nextafter(e, math.inf), math.nextafter(e, -math.inf)]))
        else:
            out.append(rnd.choice(specials))
    return out


def uniform_edges(lo, width, n):
    return [lo + width * i for i in range(n)]


def normal_quantiles(n, seed):
    rnd = random.Random(seed)
    return sorted({rnd.gauss(0.0, 1.0) for _ in range(n)})


EDGE_SETS = {
    "equal width": [-4.0 + 8.0 * i / 100 for i in range(101)],
    "equal width, two edges": [0.0, 1.0],
    "equal width, steps of one ulp": [1.0 + k * 2.0**-52 for k in range(40)],
    "equal width across zero": uniform_edges(-3.0, 0.25, 25),
    "equal width of subnormals": [TINY * k for k in range(0, 64, 3)],
    "span beyond the binary64 range": [-MAX, MAX],
    "span beyond the binary64 range, three edges": [-MAX, 0.0, MAX],
    "signed zeros": [-1.0, -0.0, 0.0, 1.0],
    "uneven": normal_quantiles(100, 1),
    "uneven, many": normal_quantiles(3000, 2),
    "clustered (powers of two)": [2.0**k for k in range(-60, 60)],
    "clustered and spread": [-1e300, -1.0, -1e-300, 0.0, 1e-300, 1.0, 1e300],
    "near-equal width": [i + (1e-9 if i % 7 == 3 else 0.0) for i in range(50)],
}


@pytest.mark.parametrize("name", EDGE_SETS)
def test_extend_counts_by_the_fixed_search(name):
    edges = EDGE_SETS[name]
    rnd = random.Random(name)
    values = values_around(edges, rnd, max(2000, 40 * len(edges)))
    counts, nans = expected_bins(edges, values)
    h = H(edges)
    h.extend(values)
    assert h.counts() == counts
    assert struct.unpack("<Q", h.encode()[-8:])[0] == nans
    # one at a time, through the same search
    one = H(edges)
    for v in values[:500]:
        one.add(v)
    assert one.counts() == expected_bins(edges, values[:500])[0]


DECODED_EDGES = {
    "unsorted": [3.0, 1.0, 2.0, -5.0, 0.5],
    "repeated": [0.0, 1.0, 1.0, 1.0, 2.0],
    "non-finite": [-math.inf, -1.0, 0.0, 1.0, math.inf],
    "NaN edges": [math.nan, 0.0, NEG_NAN, 1.0, 2.0, math.nan],
    "one edge": [0.25],
    "descending": [float(-k) for k in range(40)],
}


@pytest.mark.parametrize("name", DECODED_EDGES)
def test_extend_on_decoded_edges_counts_by_the_fixed_search(name):
    edges = DECODED_EDGES[name]
    values = values_around(edges, random.Random(name), 3000)
    counts, nans = expected_bins(edges, values)
    h = H.decode(record(edges, [0] * (len(edges) + 1)))
    h.extend(values)
    assert h.counts() == counts
    assert struct.unpack("<Q", h.encode()[-8:])[0] == nans


@given(
    st.floats(-1e6, 1e6),
    st.floats(1e-6, 1e3),
    st.integers(2, 40),
    st.integers(0, 2**32),
)
def test_extend_on_equal_width_edges(lo, width, n, seed):
    edges = uniform_edges(lo, width, n)
    if any(a >= b for a, b in zip(edges, edges[1:])):
        return
    values = values_around(edges, random.Random(seed), 20 * (n + 2))
    h = H(edges)
    h.extend(values)
    assert (h.counts(), struct.unpack("<Q", h.encode()[-8:])[0]) == expected_bins(edges, values)


@given(
    st.lists(st.floats(-1e3, 1e3), min_size=2, max_size=60, unique_by=total_order_key),
    st.integers(0, 2**32),
)
def test_extend_on_uneven_edges(edges, seed):
    edges = sorted(edges, key=total_order_key)
    values = values_around(edges, random.Random(seed), 20 * (len(edges) + 2))
    h = H(edges)
    h.extend(values)
    assert (h.counts(), struct.unpack("<Q", h.encode()[-8:])[0]) == expected_bins(edges, values)


def test_extend_saturates_like_add():
    h = H.decode(record([0.0, 1.0], [CMAX - 5, 0, 0], nan_count=CMAX - 1))
    values = [-1.0] * 1000 + [0.5] * 10 + [math.nan] * 100
    h.extend(values)
    assert h.counts() == [CMAX, 10, 0]
    assert h.encode()[-8:] == b"\xff" * 8


def test_search_is_rebuilt_by_decode_and_pickle():
    for edges in (EDGE_SETS["equal width"], EDGE_SETS["uneven"], EDGE_SETS["clustered (powers of two)"]):
        values = values_around(edges, random.Random(7), 5000)
        h = H(edges)
        h.extend(values[:100])
        for other in (H.decode(h.encode()), pickle.loads(pickle.dumps(h))):
            assert other.state_hash() == h.state_hash()
            other.extend(values)
        h.extend(values)
        assert other.encode() == h.encode()
        assert h.counts() == [a + b for a, b in zip(expected_bins(edges, values[:100])[0],
                                                     expected_bins(edges, values)[0])]
