"""SumMap: exact sums per str key, kept in UTF-8 byte order; merge in any
order and grouping gives the same encoding."""
import math
import re
import struct

import pytest
from hypothesis import given, strategies as st

import tallix
from oracle import hard_floats, same, splits, sum_readout

UNDEF = re.escape("undefined (insufficient data or invalid input)")


def entries(enc, record_size):
    """Parses an encoded map into [(key bytes, record bytes)]."""
    (n,) = struct.unpack_from("<I", enc, 0)
    pos, out = 4, []
    for _ in range(n):
        (klen,) = struct.unpack_from("<I", enc, pos)
        key = enc[pos + 4 : pos + 4 + klen]
        (rlen,) = struct.unpack_from("<I", enc, pos + 4 + klen)
        assert rlen == record_size
        out.append((key, enc[pos + 8 + klen : pos + 8 + klen + rlen]))
        pos += 8 + klen + rlen
    assert pos == len(enc)
    return out


def sum_map(pairs):
    m = tallix.SumMap()
    for k, v in pairs:
        m.add(k, v)
    return m


def test_keys_in_byte_order():
    m = sum_map([("b", 1.0), ("a", 2.0), ("ab", 3.0)])
    assert [k for k, _ in entries(m.encode(), 281)] == [b"a", b"ab", b"b"]


def test_non_ascii_keys_sort_by_utf8_bytes():
    # Byte order puts U+E000 (EE 80 80) before U+10000 (F0 90 80 80), unlike
    # UTF-16 code unit order; é (C3 A9) sorts after z (7A).
    keys = ["z", "é", "", "\U00010000", "\ue000", "a\x00", "a", "\x7f", "\x80"]
    m = sum_map([(k, 1.0) for k in keys])
    got = [k for k, _ in entries(m.encode(), 281)]
    assert got == sorted(k.encode() for k in keys)
    assert got[0] == b"" and got.index("é".encode()) > got.index(b"z")
    assert got.index("\ue000".encode()) < got.index("\U00010000".encode())


key_text = st.text(st.characters(blacklist_categories=("Cs",)), max_size=4)
pairs_strategy = st.lists(st.tuples(st.sampled_from(["", "a", "ab", "b", "é", "z", "\U0001f600"]) | key_text, hard_floats),
                          max_size=30)


@given(pairs_strategy, st.lists(st.integers(0, 40), max_size=4), st.randoms())
def test_encoding_independent_of_order_and_split(pairs, cuts, rnd):
    whole = sum_map(pairs).encode()
    shuffled = pairs[:]
    rnd.shuffle(shuffled)
    parts = [sum_map(chunk) for chunk in splits(shuffled, cuts)]
    rnd.shuffle(parts)
    acc = parts[0]
    for p in parts[1:]:
        acc.merge(p)
    assert acc.encode() == whole
    # and grouped the other way: fold from the right
    right = sum_map([])
    for p in reversed([sum_map(chunk) for chunk in splits(shuffled, cuts)]):
        p.merge(right)
        right = p
    assert right.encode() == whole


@given(pairs_strategy)
def test_values_are_the_exact_sums(pairs):
    m = sum_map(pairs)
    by_key = {}
    for k, v in pairs:
        by_key.setdefault(k, []).append(v)
    assert m.len() == len(by_key)
    assert m.count() == len(pairs)
    for k, vs in by_key.items():
        assert same(m.value(k), sum_readout(vs))
    # each record is the byte form of a SumF64 that saw the same values
    recs = dict(entries(m.encode(), 281))
    for k, vs in by_key.items():
        s = tallix.SumF64()
        for v in vs:
            s.add(v)
        assert recs[k.encode()] == s.to_bytes()


@pytest.mark.parametrize(
    "values, expected",
    [
        ([math.nan], math.nan),
        ([math.inf, -math.inf], math.nan),
        ([1e308, 1e308, -1e308], 1e308),
        ([0.1] * 10, 1.0),
        ([-0.0], 0.0),
    ],
)
def test_value_readout(values, expected):
    m = sum_map([("k", v) for v in values])
    assert same(m.value("k"), expected)
    assert m.len() == 1


def test_count_and_len():
    m = sum_map([("x", 1.0)] * 3 + [("y", math.nan)] * 2)
    assert m.count() == 5 and m.len() == 2


def test_missing_key():
    m = sum_map([("a", 1.0)])
    with pytest.raises(ValueError, match=f"^{UNDEF}$"):
        m.value("missing")
    assert m.len() == 1


def test_encoding_sizes():
    assert tallix.SumMap().encode() == bytes(4)
    assert len(sum_map([("a", 1.0)]).encode()) == 294
    assert len(sum_map([("é", 1.0), ("", 2.0)]).encode()) == 4 + 289 + 2 + 289


def test_merge_copies_and_leaves_other_unchanged():
    a = sum_map([("a", 1.0)])
    b = sum_map([("a", 2.0), ("b", 3.0)])
    before = b.encode()
    a.merge(b)
    assert b.encode() == before
    b.add("b", 4.0)  # the copied state is not shared
    assert a.value("b") == 3.0 and a.value("a") == 3.0


def test_merge_errors_leave_map_unchanged():
    m = sum_map([("a", 1.0)])
    before = m.encode()
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        m.merge(m)
    with pytest.raises(TypeError, match="^argument 'other': 'SumF64' object cannot be converted to 'SumMap'$"):
        m.merge(tallix.SumF64())
    assert m.encode() == before


class StrKey(str):
    pass


def test_key_conversion():
    m = tallix.SumMap()
    m.add(StrKey("k"), 1.0)
    m.add(key="k", x=2.0)
    assert m.value("k") == 3.0
    before = m.encode()
    with pytest.raises(TypeError, match="^argument 'key': 'int' object cannot be converted to 'PyString'$"):
        m.add(1, 2.0)
    with pytest.raises(TypeError, match="^argument 'key': 'bytes' object cannot be converted to 'PyString'$"):
        m.add(b"k", 2.0)
    with pytest.raises(UnicodeEncodeError):
        m.add("\ud800", 1.0)
    with pytest.raises(TypeError, match="^argument 'x': "):
        m.add("new", "x")
    with pytest.raises(TypeError, match="^argument 'key': "):
        m.value(3)
    assert m.encode() == before
    with pytest.raises(ValueError):
        m.value("new")


def test_value_conversion_reentry_is_refused():
    m = tallix.SumMap()

    class Sneaky:
        def __float__(self):
            m.len()
            return 1.0

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        m.add("k", Sneaky())
    assert m.len() == 0
