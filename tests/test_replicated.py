"""ReplicatedSum: per-replica exact sums combined by the count-based join."""
import math
import struct

import pytest
from hypothesis import given, strategies as st

import tallix
from oracle import hard_floats, same, sum_readout

R = tallix.ReplicatedSum
U64MAX = 2**64 - 1


def ids_in(enc):
    (n,) = struct.unpack_from("<I", enc, 0)
    assert len(enc) == 4 + 293 * n
    out = []
    for i in range(n):
        rid, rlen = struct.unpack_from("<QI", enc, 4 + 293 * i)
        assert rlen == 281
        out.append(rid)
    return out


def test_join_takes_the_more_advanced_replica():
    a, b = R(), R()
    a.add(1, 1.0)
    b.add(1, 1.0)
    b.add(1, 2.0)
    a.join(b)
    assert a.value() == 3.0
    assert a.encode() == b.encode()


def test_equal_counts_keep_the_receivers_state():
    a, b = R(), R()
    a.add(1, 1.0)
    b.add(1, 5.0)
    a.join(b)
    b.join(a)
    assert a.value() == 1.0 and b.value() == 5.0


def test_disjoint_replicas_join_symmetrically():
    a, b = R(), R()
    a.add(1, 1.0)
    b.add(2, 2.0)
    a.join(b)
    b.join(a)
    assert a.value() == b.value() == 3.0
    assert a.encode() == b.encode()


def test_ids_in_numeric_order():
    s = R()
    for rid in (5, 1, U64MAX):
        s.add(rid, 1.0)
    enc = s.encode()
    assert len(enc) == 883
    assert ids_in(enc) == [1, 5, U64MAX]
    acc = tallix.SumF64()
    acc.add(1.0)
    assert enc[16:297] == acc.to_bytes()


@pytest.mark.parametrize(
    "adds, expected",
    [
        ([], 0.0),
        ([(1, 1e308), (2, 1e308), (3, -1e308)], 1e308),  # exact across replicas
        ([(1, math.inf), (2, -math.inf)], math.nan),
        ([(1, math.inf), (2, 1.0)], math.inf),
        ([(1, math.nan), (2, 1.0)], math.nan),
        ([(1, 0.1)] * 5 + [(2, 0.1)] * 5, 1.0),  # rounded once, not per replica
        ([(1, -0.0)], 0.0),
    ],
)
def test_value(adds, expected):
    s = R()
    for rid, x in adds:
        s.add(rid, x)
    assert same(s.value(), expected)


def test_empty():
    assert R().encode() == bytes(4)
    assert same(R().value(), 0.0)


def test_failed_calls_leave_state():
    s = R()
    s.add(1, 1.0)
    before = s.encode()
    with pytest.raises(OverflowError):
        s.add(-1, 1.0)
    with pytest.raises(OverflowError):
        s.add(2**64, 1.0)
    with pytest.raises(TypeError, match="^argument 'replica': "):
        s.add(1.0, 1.0)
    with pytest.raises(TypeError, match="^argument 'x': "):
        s.add(3, "x")
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        s.join(s)
    with pytest.raises(TypeError, match="^argument 'other': 'SumF64' object cannot be converted to 'ReplicatedSum'$"):
        s.join(tallix.SumF64())
    assert s.encode() == before


# ---- join laws, for single-writer replicas --------------------------------
#
# Each replica id has one writer with a fixed history of values; a state
# holds, per id, some prefix of that history. Joining keeps the longer prefix.

histories = st.dictionaries(st.integers(0, 2**64 - 1) | st.integers(0, 4), st.lists(hard_floats, min_size=1, max_size=6),
                            min_size=1, max_size=5)


@st.composite
def states(draw, hist):
    """A state: for some ids, a non-empty prefix length of their history."""
    return {rid: draw(st.integers(1, len(vs))) for rid, vs in hist.items() if draw(st.booleans())}


def build(hist, prefixes):
    s = R()
    for rid, n in prefixes.items():
        for v in hist[rid][:n]:
            s.add(rid, v)
    return s


def joined(*ss):
    out = R()
    for s in ss:
        out.join(s)
    return out


@given(st.data())
def test_join_laws(data):
    hist = data.draw(histories)
    pa, pb, pc = (data.draw(states(hist)) for _ in range(3))
    a, b, c = build(hist, pa), build(hist, pb), build(hist, pc)

    # idempotent
    a2 = joined(a)
    a2.join(a)
    assert a2.encode() == a.encode()

    # commutative
    ab, ba = joined(a, b), joined(b, a)
    assert ab.encode() == ba.encode()

    # associative
    left = joined(a, b)
    left.join(c)
    bc = joined(b, c)
    right = joined(a)
    right.join(bc)
    assert left.encode() == right.encode()

    # the joined state is the longer prefix per id; its value is the exact total
    longest = {}
    for p in (pa, pb, pc):
        for rid, n in p.items():
            longest[rid] = max(longest.get(rid, 0), n)
    assert left.encode() == build(hist, longest).encode()
    assert ids_in(left.encode()) == sorted(longest)
    values = [v for rid, n in longest.items() for v in hist[rid][:n]]
    assert same(left.value(), sum_readout(values))

    # joining leaves the argument unchanged
    before = b.encode()
    a.join(b)
    assert b.encode() == before


@given(st.lists(st.tuples(st.integers(0, 3), hard_floats), max_size=30))
def test_value_is_the_exact_total_rounded_once(adds):
    s = R()
    for rid, x in adds:
        s.add(rid, x)
    assert same(s.value(), sum_readout([x for _, x in adds]))


# ---- decode ----------------------------------------------------------------------

def _entry(rid, record=bytes(281)):
    return struct.pack("<QI", rid, len(record)) + record


@given(st.data())
def test_states_sent_as_bytes_join_like_the_originals(data):
    hist = data.draw(histories)
    a, b, c = (build(hist, data.draw(states(hist))) for _ in range(3))
    sent = [R.decode(s.encode()) for s in (a, b, c)]
    assert [s.encode() for s in sent] == [s.encode() for s in (a, b, c)]
    assert joined(*sent).encode() == joined(a, b, c).encode()
    assert same(joined(*sent).value(), joined(a, b, c).value())


def test_decode_reads_every_id_and_accumulator():
    s = R()
    for rid, x in [(U64MAX, 1e308), (0, math.inf), (5, 0.1), (5, 0.2)]:
        s.add(rid, x)
    d = R().decode(s.encode())  # static, callable on an instance
    assert ids_in(d.encode()) == [0, 5, U64MAX] and d.encode() == s.encode()
    assert d.value() == math.inf
    d.add(5, 1.0)  # the decoded accumulators go on counting
    s.add(5, 1.0)
    assert d.encode() == s.encode()


@pytest.mark.parametrize("form", [
    b"", b"\x00\x00\x00",                                          # no count
    struct.pack("<I", 1),                                          # a missing entry
    struct.pack("<I", 0xFFFFFFFF),                                 # a huge count, no entries
    struct.pack("<I", 1) + _entry(5) + b"\x00",                     # a trailing byte
    struct.pack("<I", 2) + _entry(5) + _entry(5),                   # a repeated id
    struct.pack("<I", 2) + _entry(6) + _entry(5),                   # ids out of order
    struct.pack("<I", 1) + _entry(5, bytes(280)),                   # a record of another size
    struct.pack("<I", 1) + _entry(5, bytes(272) + b"\x08" + bytes(8)),  # flags no record has
])
def test_decode_rejects_malformed_forms(form):
    with pytest.raises(ValueError, match=r"^undefined \(insufficient data or invalid input\)$"):
        R.decode(form)


def test_decode_argument_must_be_bytes():
    with pytest.raises(TypeError, match="^argument 'b': 'memoryview' object cannot be converted to 'PyBytes'$"):
        R.decode(memoryview(bytes(4)))
    assert R.decode(bytes(4)).encode() == bytes(4)
