"""SumMap and MomentsMap: exact per-key states under str keys, kept in UTF-8
byte order; merge in any order and grouping gives the same encoding."""
import math
import re
import struct
from fractions import Fraction

import pytest
from hypothesis import given, strategies as st

import tallix
from oracle import hard_floats, round_f64, same, splits, sum_readout
from samples import filled, merge_tree

UNDEF = re.escape("undefined (insufficient data or invalid input)")
MAPS = [(tallix.SumMap, 281), (tallix.MomentsMap, 563)]
map_classes = pytest.mark.parametrize("cls, rsize", MAPS, ids=["SumMap", "MomentsMap"])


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
    return filled(tallix.SumMap, pairs)


@map_classes
def test_keys_in_byte_order(cls, rsize):
    m = filled(cls, [("b", 1.0), ("a", 2.0), ("ab", 3.0)])
    assert [k for k, _ in entries(m.encode(), rsize)] == [b"a", b"ab", b"b"]


@map_classes
def test_non_ascii_keys_sort_by_utf8_bytes(cls, rsize):
    # Byte order puts U+E000 (EE 80 80) before U+10000 (F0 90 80 80), unlike
    # UTF-16 code unit order; é (C3 A9) sorts after z (7A).
    keys = ["z", "é", "", "\U00010000", "\ue000", "a\x00", "a", "\x7f", "\x80"]
    m = filled(cls, [(k, 1.0) for k in keys])
    got = [k for k, _ in entries(m.encode(), rsize)]
    assert got == sorted(k.encode() for k in keys)
    assert got[0] == b"" and got.index("é".encode()) > got.index(b"z")
    assert got.index("\ue000".encode()) < got.index("\U00010000".encode())


key_text = st.text(st.characters(blacklist_categories=("Cs",)), max_size=4)
pairs_strategy = st.lists(st.tuples(st.sampled_from(["", "a", "ab", "b", "é", "z", "\U0001f600"]) | key_text, hard_floats),
                          max_size=30)


@map_classes
@given(pairs=pairs_strategy, cuts=st.lists(st.integers(0, 40), max_size=4), rnd=st.randoms())
def test_encoding_independent_of_order_and_split(cls, rsize, pairs, cuts, rnd):
    whole = filled(cls, pairs).encode()
    shuffled = pairs[:]
    rnd.shuffle(shuffled)
    parts = [filled(cls, chunk) for chunk in splits(shuffled, cuts)]
    rnd.shuffle(parts)
    acc = parts[0]
    for p in parts[1:]:
        acc.merge(p)
    assert acc.encode() == whole
    # and grouped the other way: fold from the right
    right = cls()
    for p in reversed([filled(cls, chunk) for chunk in splits(shuffled, cuts)]):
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


@pytest.mark.parametrize(
    "cls, readout", [(tallix.SumMap, "value"), (tallix.MomentsMap, "mean"), (tallix.MomentsMap, "variance")]
)
def test_missing_key(cls, readout):
    m = filled(cls, [("a", 1.0)])
    before = m.encode()
    with pytest.raises(ValueError, match=f"^{UNDEF}$"):
        getattr(m, readout)("missing")
    with pytest.raises(ValueError, match=f"^{UNDEF}$"):
        getattr(m, readout)("A")
    assert m.encode() == before


@map_classes
def test_encoding_sizes(cls, rsize):
    assert cls().encode() == bytes(4)
    assert len(filled(cls, [("a", 1.0)]).encode()) == 4 + 8 + 1 + rsize  # 294 and 576
    assert len(filled(cls, [("é", 1.0), ("", 2.0)]).encode()) == 4 + 8 + 2 + rsize + 8 + rsize


@map_classes
def test_merge_copies_and_leaves_other_unchanged(cls, rsize):
    a = filled(cls, [("a", 1.0)])
    b = filled(cls, [("a", 2.0), ("b", 3.0)])
    before = b.encode()
    a.merge(b)
    assert b.encode() == before
    expected = a.encode()
    b.add("b", 4.0)  # the copied state is not shared
    assert a.encode() == expected
    assert a.encode() == filled(cls, [("a", 1.0), ("a", 2.0), ("b", 3.0)]).encode()


@pytest.mark.parametrize(
    "cls, other",
    [(tallix.SumMap, tallix.MomentsMap()), (tallix.MomentsMap, tallix.SumMap()), (tallix.SumMap, tallix.SumF64())],
)
def test_merge_errors_leave_map_unchanged(cls, other):
    m = filled(cls, [("a", 1.0)])
    before = m.encode()
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        m.merge(m)
    name = type(other).__name__
    with pytest.raises(TypeError, match=f"^argument 'other': '{name}' object cannot be converted to '{cls.__name__}'$"):
        m.merge(other)
    assert m.encode() == before


class StrKey(str):
    pass


@map_classes
def test_key_conversion(cls, rsize):
    m = cls()
    m.add(StrKey("k"), 1.0)
    m.add(key="k", x=2.0)
    assert m.encode() == filled(cls, [("k", 1.0), ("k", 2.0)]).encode()
    before = m.encode()
    with pytest.raises(TypeError, match="^argument 'key': 'int' object cannot be converted to 'PyString'$"):
        m.add(1, 2.0)
    with pytest.raises(TypeError, match="^argument 'key': 'bytes' object cannot be converted to 'PyString'$"):
        m.add(b"k", 2.0)
    with pytest.raises(UnicodeEncodeError):
        m.add("\ud800", 1.0)
    with pytest.raises(TypeError, match="^argument 'x': "):
        m.add("new", "x")
    assert m.encode() == before
    assert m.len() == 1


@pytest.mark.parametrize(
    "cls, readout", [(tallix.SumMap, "value"), (tallix.MomentsMap, "mean"), (tallix.MomentsMap, "variance")]
)
def test_readout_key_conversion(cls, readout):
    m = filled(cls, [("3", 1.0)])
    with pytest.raises(TypeError, match="^argument 'key': 'int' object cannot be converted to 'PyString'$"):
        getattr(m, readout)(3)
    assert getattr(m, readout)(key="3") in (1.0, 0.0)


@map_classes
def test_value_conversion_reentry_is_refused(cls, rsize):
    m = cls()

    class Sneaky:
        def __float__(self):
            m.len()
            return 1.0

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        m.add("k", Sneaky())
    assert m.len() == 0


# ---- MomentsMap readouts ----------------------------------------------------


def moments_of(values):
    m = tallix.MomentsF64()
    for v in values:
        m.add(v)
    return m


def outcome(fn):
    try:
        return ("value", fn())
    except ValueError as e:
        return ("error", str(e))


@given(st.lists(st.tuples(st.sampled_from(["a", "b", "é"]), hard_floats), max_size=30))
def test_moments_map_matches_moments_per_key(pairs):
    m = filled(tallix.MomentsMap, pairs)
    by_key = {}
    for k, v in pairs:
        by_key.setdefault(k, []).append(v)
    assert m.len() == len(by_key)
    recs = dict(entries(m.encode(), 563))
    for k, vs in by_key.items():
        ref = moments_of(vs)
        assert recs[k.encode()] == ref.to_bytes()
        for name in ("mean", "variance"):
            got, want = outcome(lambda: getattr(m, name)(k)), outcome(getattr(ref, name))
            assert got[0] == want[0]
            assert same(got[1], want[1]) if got[0] == "value" else got[1] == want[1]


# Magnitudes whose squares stay normal, so no exactness is lost.
moderate = st.one_of(st.just(0.0), st.just(-0.0), st.floats(1e-100, 1e100), st.floats(-1e100, -1e-100))


@given(st.lists(moderate, min_size=1, max_size=20))
def test_moments_map_exact_readouts(values):
    m = filled(tallix.MomentsMap, [("k", v) for v in values])
    n = len(values)
    s1 = sum(Fraction(v) for v in values)
    s2 = sum(Fraction(v) ** 2 for v in values)
    assert same(m.mean("k"), round_f64(s1 / n))
    var = (n * s2 - s1 * s1) / (n * n)
    if var == 0:
        assert same(m.variance("k"), 0.0)
    else:
        assert same(m.variance("k"), round_f64(var))


@pytest.mark.parametrize(
    "values, message",
    [([math.nan], "NonFinite"), ([math.inf, 1.0], "NonFinite"), ([1e-170, 1.0], "ExactnessLost")],
)
def test_moments_map_passes_statistic_errors(values, message):
    m = filled(tallix.MomentsMap, [("k", v) for v in values])
    ref = moments_of(values)
    assert outcome(lambda: m.variance("k")) == outcome(ref.variance)
    with pytest.raises(ValueError, match=f"^{message}$"):
        m.variance("k")


# ---- keys read back from an encoded form ------------------------------------------

def encoded(key: bytes, record_size: int) -> bytes:
    """A one-key form whose key is the raw bytes `key`, with an empty state."""
    return struct.pack("<II", 1, len(key)) + key + struct.pack("<I", record_size) + bytes(record_size)


@map_classes
@pytest.mark.parametrize("key", [
    b"\xff\xfe",  # bytes that never occur in UTF-8
    b"\x80",  # a continuation byte first
    b"a\xc3",  # a sequence cut short
    b"\xe2\x82",
    b"\xc0\xaf",  # overlong forms
    b"\xe0\x80\xaf",
    b"\xf0\x80\x80\xaf",
    b"\xed\xa0\x80",  # a surrogate (no str encodes to it)
    b"\xf4\x90\x80\x80",  # above U+10FFFF
    b"\xf5\x80\x80\x80",
])
@pytest.mark.parametrize("reader", ["decode", "_restore"])
def test_decoding_rejects_keys_that_are_not_utf8(cls, rsize, key, reader):
    with pytest.raises(ValueError, match=f"^{UNDEF}$"):
        getattr(cls, reader)(encoded(key, rsize))
    # also after a good key
    with pytest.raises(ValueError, match=f"^{UNDEF}$"):
        getattr(cls, reader)(struct.pack("<III", 2, 0, rsize) + bytes(rsize) + encoded(key, rsize)[4:])


@map_classes
@pytest.mark.parametrize("text", ["", "a", "\x7f", "\x80", "é", "\u07ff", "\u0800", "\ud7ff", "\ue000", "\uffff",
                                  "\U00010000", "\U0010ffff"])
def test_decoding_accepts_every_utf8_boundary(cls, rsize, text):
    m = cls.decode(encoded(text.encode(), rsize))
    assert m.keys() == [text] and m.encode() == encoded(text.encode(), rsize)
    # The key is found by its str: a zero sum, or moments without values.
    if cls is tallix.SumMap:
        assert m.value(text) == 0.0
    else:
        with pytest.raises(ValueError, match="^Empty$"):
            m.mean(text)


# Random bytes, and the UTF-8 of random text with one byte changed.
def _flipped(text_and_pos):
    raw, (pos, byte) = bytearray(text_and_pos[0].encode("utf-8", "surrogatepass")), text_and_pos[1]
    if raw:
        raw[pos % len(raw)] = byte
    return bytes(raw)


keys = st.one_of(st.binary(max_size=8),
                 st.tuples(st.text(max_size=4), st.tuples(st.integers(0, 15), st.integers(0, 255))).map(_flipped))


@given(keys)
def test_decoded_keys_are_exactly_the_utf8_ones(key):
    # Python's strict UTF-8 decoder (which refuses surrogates) is the oracle.
    try:
        text = key.decode("utf-8")
    except UnicodeDecodeError:
        text = None
    if text is None:
        with pytest.raises(ValueError, match=f"^{UNDEF}$"):
            tallix.SumMap._restore(encoded(key, 281))
    else:
        assert tallix.SumMap._restore(encoded(key, 281)).value(text) == 0.0


# ---- keys() and decode() ---------------------------------------------------------

@map_classes
@given(pairs=pairs_strategy)
def test_keys_are_the_keys_in_utf8_byte_order(cls, rsize, pairs):
    m = filled(cls, pairs)
    keys = m.keys()
    assert keys == sorted({k for k, _ in pairs}, key=str.encode)
    assert [k.encode() for k in keys] == [k for k, _ in entries(m.encode(), rsize)]
    assert all(type(k) is str for k in keys)


@map_classes
@given(pairs=pairs_strategy, cuts=st.lists(st.integers(0, 40), max_size=4), rnd=st.randoms())
def test_decoded_shards_merge_to_the_whole(cls, rsize, pairs, cuts, rnd):
    """Partial maps sent as bytes, read back and merged: the encoding of one
    map that took every pair."""
    parts = [cls.decode(filled(cls, chunk).encode()) for chunk in splits(pairs, cuts)]
    merged = merge_tree(parts, rnd)
    whole = filled(cls, pairs)
    assert merged.encode() == whole.encode()
    assert merged.keys() == whole.keys()


def test_decoded_maps_read_like_the_originals():
    s = filled(tallix.SumMap, [("a", 0.1), ("é", 1e308), ("é", 1e308), ("", math.nan)])
    d = tallix.SumMap.decode(s.encode())
    assert (d.len(), d.count(), d.keys()) == (3, 4, ["", "a", "é"])
    assert all(same(d.value(k), s.value(k)) for k in s.keys())
    m = filled(tallix.MomentsMap, [("x", 1.0), ("x", 4.0), ("y", math.inf)])
    e = tallix.MomentsMap().decode(m.encode())  # static, callable on an instance
    assert e.mean("x") == 2.5 and e.variance("x") == 2.25
    with pytest.raises(ValueError, match="^NonFinite$"):
        e.mean("y")


def _entry(key, record):
    return struct.pack("<I", len(key)) + key + struct.pack("<I", len(record)) + record


def _form(*entries_):
    return struct.pack("<I", len(entries_)) + b"".join(entries_)


@map_classes
@pytest.mark.parametrize("form", [
    b"", b"\x01\x00\x00",                            # no count
    struct.pack("<I", 1),                             # a missing entry
    struct.pack("<I", 0xFFFFFFFF),                    # a huge count, no entries
    _form(_entry(b"b", bytes(0))),                    # a record of another size
    _form(_entry(b"b", bytes(281 + 563))),
])
def test_decode_rejects_malformed_forms(cls, rsize, form):
    with pytest.raises(ValueError, match=f"^{UNDEF}$"):
        cls.decode(form)


@map_classes
def test_decode_rejects_misordered_and_trailing(cls, rsize):
    rec = bytes(rsize)
    for form in (_form(_entry(b"b", rec), _entry(b"a", rec)), _form(_entry(b"a", rec), _entry(b"a", rec)),
                 _form(_entry(b"a", rec)) + b"\x00", _form(_entry(b"a", rec[:-1]))):
        with pytest.raises(ValueError, match=f"^{UNDEF}$"):
            cls.decode(form)
    with pytest.raises(TypeError, match="^argument 'b': 'bytearray' object cannot be converted to 'PyBytes'$"):
        cls.decode(bytearray(4))
    assert cls.decode(bytes(4)).encode() == bytes(4)
