"""ExtremaF64: minimum, maximum and range in total order, and the 25-byte record."""
import hashlib
import math
import re
import struct

import pytest
from hypothesis import given, strategies as st

import tallix
from oracle import MAX, TINY, bits, from_bits, hard_finite, hard_floats, same, splits, total_order_key
from samples import filled, merge_tree

E = tallix.ExtremaF64
UNDEF = re.escape("undefined (insufficient data or invalid input)")
NEG_NAN = from_bits(0xFFF8000000000000)


def rec(lo=0.0, hi=0.0, flags=0, count=0):
    return struct.pack("<ddBQ", lo, hi, flags, count)


@pytest.mark.parametrize(
    "values, lo, hi, rng",
    [
        ([0.0, -0.0], -0.0, 0.0, 0.0),
        ([-0.0, 0.0], -0.0, 0.0, 0.0),
        ([-0.0, -0.0], -0.0, -0.0, 0.0),
        ([5.0], 5.0, 5.0, 0.0),
        ([-math.inf, 3.0], -math.inf, 3.0, math.inf),
        ([math.inf], math.inf, math.inf, math.nan),
        ([-MAX, MAX], -MAX, MAX, math.inf),  # the subtraction overflows
        ([TINY, -TINY, 0.0], -TINY, TINY, 2 * TINY),
        ([3.0, 1.0, 2.0], 1.0, 3.0, 2.0),
    ],
)
def test_readouts(values, lo, hi, rng):
    for order in (values, values[::-1]):
        e = filled(E, order)
        assert same(e.min(), lo) and same(e.max(), hi) and same(e.range(), rng)


@given(st.lists(hard_finite, min_size=1, max_size=30), st.randoms())
def test_order_independent(values, rnd):
    e = filled(E, values)
    shuffled = values[:]
    rnd.shuffle(shuffled)
    f = filled(E, shuffled)
    assert e.to_bytes() == f.to_bytes()
    ordered = sorted(values, key=total_order_key)
    assert same(e.min(), ordered[0]) and same(e.max(), ordered[-1])
    assert same(e.range(), ordered[-1] - ordered[0])


@given(st.lists(hard_floats, max_size=20))
def test_state_matches_the_record(values):
    e = filled(E, values)
    b = e.to_bytes()
    lo, hi, flags, count = struct.unpack("<ddBQ", b)
    non_nan = [v for v in values if not math.isnan(v)]
    assert count == len(values)
    assert flags == 2 * bool(non_nan) + any(math.isnan(v) for v in values)
    if non_nan:
        ordered = sorted(non_nan, key=total_order_key)
        assert bits(lo) == bits(ordered[0]) and bits(hi) == bits(ordered[-1])
    else:
        assert bits(lo) == bits(hi) == 0
    assert E.from_bytes(b).to_bytes() == b
    assert e.state_hash() == hashlib.sha256(b).digest()


@pytest.mark.parametrize("values", [[], [math.nan], [1.0, math.nan, 2.0], [NEG_NAN, 1.0]])
def test_readouts_undefined(values):
    e = filled(E, values)
    for readout in (e.min, e.max, e.range):
        with pytest.raises(ValueError, match=f"^{UNDEF}$"):
            readout()


def test_records_of_special_states():
    assert E().to_bytes() == bytes(25)
    assert filled(E, [1.0, math.nan, 2.0]).to_bytes() == rec(1.0, 2.0, 3, 3)
    only_nan = filled(E, [math.nan]).to_bytes()
    assert only_nan == rec(0.0, 0.0, 1, 1)
    assert E.from_bytes(only_nan).to_bytes() == only_nan


def test_nan_still_counts_after_it_was_seen():
    e = filled(E, [math.nan])
    e.add(4.0)
    e.add(math.nan)
    assert e.to_bytes() == rec(4.0, 4.0, 3, 3)


def test_equal_extreme_keeps_the_first_bit_pattern():
    e = filled(E, [1.0, 1.0])
    assert e.to_bytes() == rec(1.0, 1.0, 2, 2)


def test_count_saturates():
    e = E.from_bytes(rec(1.0, 2.0, 2, 2**64 - 1))
    e.add(3.0)
    assert e.to_bytes() == rec(1.0, 3.0, 2, 2**64 - 1)


@pytest.mark.parametrize("n", [0, 24, 26, 50])
def test_from_bytes_wrong_length(n):
    with pytest.raises(ValueError, match="^wrong byte length$"):
        E.from_bytes(bytes(n))


@pytest.mark.parametrize(
    "b",
    [
        rec(flags=4),
        rec(flags=255),
        rec(lo=3.0, flags=0),
        rec(hi=3.0, flags=1),
        rec(lo=-0.0, flags=0),  # -0.0 is a non-zero pattern
    ],
)
def test_from_bytes_rejects(b):
    with pytest.raises(ValueError, match=f"^{UNDEF}$"):
        E.from_bytes(b)


def test_from_bytes_accepts_unchecked_content():
    e = E.from_bytes(rec(3.0, 1.0, 2, 0))
    assert e.min() == 3.0 and e.max() == 1.0 and e.range() == -2.0
    n = E.from_bytes(rec(math.nan, 1.0, 2, 7))
    assert math.isnan(n.min())
    assert E.from_bytes(rec(0.0, 0.0, 0, 99)).to_bytes() == rec(0.0, 0.0, 0, 99)


def test_from_bytes_round_trip_hash():
    e = filled(E, [2.5, -7.0, 0.0])
    d = E.from_bytes(e.to_bytes())
    assert d.state_hash() == e.state_hash()
    assert E().from_bytes(e.to_bytes()).min() == -7.0  # static, callable on an instance


def test_argument_errors_leave_state():
    e = filled(E, [1.0])
    with pytest.raises(TypeError, match="^argument 'x': "):
        e.add("2")
    with pytest.raises(TypeError, match="^argument 'b': 'bytearray' object cannot be converted to 'PyBytes'$"):
        E.from_bytes(bytearray(25))
    assert e.to_bytes() == rec(1.0, 1.0, 2, 1)


# IEEE 754 leaves the sign and payload of a NaN result to the processor: inf -
# inf is -NaN on x86-64 and +NaN on aarch64, and with a signaling and a quiet
# operand the two return different payloads. range() returns the one quiet
# NaN 0x7FF8000000000000 instead, so its bits are the same on every machine.
@pytest.mark.parametrize("lo, hi", [
    (math.inf, math.inf),
    (-math.inf, -math.inf),
    (from_bits(0x7FF0000000000001), from_bits(0x7FF8000000000002)),
    (from_bits(0x7FF0000000000001), math.inf),
    (math.inf, NEG_NAN),
    (1.0, from_bits(0x7FF8000000000005)),
])
def test_nan_range_is_the_canonical_nan(lo, hi):
    assert bits(E.from_bytes(rec(lo, hi, flags=2, count=1)).range()) == 0x7FF8000000000000


@pytest.mark.parametrize("value", [math.inf, -math.inf])
def test_range_of_one_infinity_is_the_canonical_nan(value):
    e = E()
    e.add(value)
    e.add(value)
    assert bits(e.range()) == 0x7FF8000000000000


# ---- merge ---------------------------------------------------------------------

@given(st.lists(hard_floats, max_size=40), st.lists(st.integers(0, 40), max_size=4), st.randoms())
def test_merged_shards_equal_one_accumulator(values, cuts, rnd):
    # NaN, signed zeros and empty shards included: the record is that of one
    # accumulator that saw every value.
    parts = [filled(E, part) for part in splits(values, cuts)]
    assert merge_tree(parts, rnd).to_bytes() == filled(E, values).to_bytes()


@pytest.mark.parametrize("mine, theirs, merged", [
    (rec(), rec(), rec()),                                          # nothing on either side
    (rec(), rec(-0.0, 0.0, 2, 2), rec(-0.0, 0.0, 2, 2)),              # an empty side takes the other's
    (rec(-0.0, 0.0, 2, 2), rec(), rec(-0.0, 0.0, 2, 2)),
    (rec(0.0, 0.0, 2, 1), rec(-0.0, -0.0, 2, 1), rec(-0.0, 0.0, 2, 2)),  # -0.0 below +0.0
    (rec(flags=1, count=3), rec(1.0, 2.0, 2, 1), rec(1.0, 2.0, 3, 4)),   # NaN seen: flags combine
    (rec(3.0, 1.0, 2, 1), rec(2.0, 2.5, 2, 1), rec(2.0, 2.5, 2, 2)),     # decoded min > max
    (rec(1.0, 2.0, 2, 1), rec(NEG_NAN, math.nan, 2, 1), rec(NEG_NAN, math.nan, 2, 2)),  # NaN extremes
    (rec(1.0, 2.0, 2, 2**64 - 2), rec(0.5, 1.5, 2, 5), rec(0.5, 2.0, 2, 2**64 - 1)),  # count saturates
])
def test_merge_table(mine, theirs, merged):
    for a, b in ((mine, theirs), (theirs, mine)):
        e, o = E.from_bytes(a), E.from_bytes(b)
        e.merge(o)
        assert e.to_bytes() == merged and o.to_bytes() == b


def test_merge_argument_errors():
    e = filled(E, [1.0])
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        e.merge(e)
    with pytest.raises(TypeError, match="^argument 'other': 'SumF64' object cannot be converted to 'ExtremaF64'$"):
        e.merge(tallix.SumF64())
    assert e.to_bytes() == rec(1.0, 1.0, 2, 1)
