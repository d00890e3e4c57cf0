"""Every decoder of the module with valid sample records, a mutation engine for
hostile records and the contract each decoder must keep on any input.

Shared by tests/test_fuzz_decoders.py (bounded runs in the test suite) and
scripts/fuzz_decoders.py (long runs, `make fuzz`).

The contract, for any bytes object given to a decoder:
  * it raises ValueError with one of the decoder's documented messages, or
  * it returns an object whose byte form is exactly the input, and every
    readout of that object returns a value or raises a documented ValueError;
  * the pickling reconstructor `_restore`, where the class has one, agrees.
"""
import math
import struct
from dataclasses import dataclass, field

import tallix
from samples import filled

UNDEFINED = "undefined (insufficient data or invalid input)"
WRONG_LENGTH = "wrong byte length"
STAT_ERRORS = {"Empty", "NonFinite", "ExactnessLost", "Degenerate", UNDEFINED}

ACC = 281  # AccRecord
PROD = 282  # ProductAccRecord

INTERESTING_BYTES = [0, 1, 2, 3, 4, 7, 8, 0x7F, 0x80, 0xFE, 0xFF]
INTERESTING_U32 = [0, 1, 2, 3, 4, 5, 0xFF, 0x100, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF]
INTERESTING_U64 = [0, 1, 2, 2**32, 2**63 - 1, 2**63, 2**64 - 2, 2**64 - 1]


def _record_hot_offsets(layout, start=0):
    """Offsets of the flag bytes and count fields of a sequence of records."""
    hot, off = [], start
    for kind in layout:
        if kind == "acc" or kind == "prod":
            hot += [off + 272] + list(range(off + 273, off + 281))
            hot += [off + 0, off + 135, off + 271]  # lowest limb, a middle and the sign limb
            if kind == "prod":
                hot.append(off + 281)
            off += ACC if kind == "acc" else PROD
        else:  # one byte
            hot.append(off)
            off += 1
    return hot, off


@dataclass
class Case:
    name: str
    cls: type
    samples: list  # valid records
    fixed_length: int = None  # None for the variable-size forms
    hot: list = field(default_factory=list)  # offsets worth mutating often
    readouts: tuple = ()  # (method name, args) called on every accepted record

    @property
    def decode(self):
        return getattr(self.cls, "decode" if self.fixed_length is None else "from_bytes")

    @property
    def encode_name(self):
        return "encode" if self.fixed_length is None else "to_bytes"

    @property
    def restore(self):
        return getattr(self.cls, "_restore", None)

    @property
    def messages(self):
        return {UNDEFINED} if self.fixed_length is None else {UNDEFINED, WRONG_LENGTH}


def _states(make, rowsets):
    return [filled(make(), rows) for rows in rowsets]


VALUES = [
    [],
    [1.5],
    [1.5, -0.25, 1e16, 3.0, -1e16, 2.0**-1074, 7.0],
    [1.7976931348623157e308, -1.7976931348623157e308, 2.0**-1074, -0.0],
    [math.nan, 1.0],
    [math.inf, -math.inf, 2.0],
    [1e-200, 3e-170, -1e-300],  # squares underflow: exactness lost
]
PAIRS = [
    [],
    [(1.0, 2.0)],
    [(1.0, 2.0), (2.5, -1.0), (3.0, 0.5), (1e9, 4.0)],
    [(math.nan, 1.0), (1.0, math.inf)],
    [(1e-200, 1e-170), (2.0, 3.0)],
]


def _pn_states():
    out = _states(tallix.PnMomentsF64, VALUES)
    p = filled(tallix.PnMomentsF64(), [1.0, 2.0, 3.0])
    p.remove(2.0)
    p.remove(5.0)
    return out + [p]


def _covmat_states():
    out = [tallix.CovMatrixF64(d) for d in (0, 1, 2, 3)]
    m = tallix.CovMatrixF64(2)
    filled(m, [([1.0, 2.0], 3.0), ([2.0, 0.5], 1.0), ([-1.0, 4.0], 2.5), ([0.0, 1.0], 0.0)])
    out.append(m)
    out.append(filled(tallix.CovMatrixF64(1), [([math.nan], 1.0), ([1e-200], 1e-170)]))
    bad = tallix.CovMatrixF64(1)
    bad.merge(tallix.CovMatrixF64(2))  # sets the dimension-mismatch flag
    out.append(bad)
    return out


def _hist_states():
    out = [
        filled(tallix.HistogramF64([0.0, 1.0]), [0.5, -1.0, 2.0, math.nan]),
        filled(tallix.HistogramF64([-2.0, -0.0, 0.0, 1.5, 1e300]), [-3.0, -1.0, 0.0, 1.0, 1e301, 1.0]),
    ]
    one_edge = struct.pack("<IB", 1, 0) + struct.pack("<d", 1.0) + struct.pack("<QQQ", 4, 5, 6)
    out.append(tallix.HistogramF64.decode(one_edge))
    return out


def _extrema_states():
    return _states(tallix.ExtremaF64, [[], [1.0], [3.0, -2.0, 7.5], [math.nan], [math.nan, -0.0, 0.0], [math.inf]])


def _keyed_states(cls):
    return [cls(), filled(cls(), [("a", 1.5), ("é", -0.25), ("", 3.0), ("a", 2.0)]),
            filled(cls(), [("\U0001f600", math.nan), ("z", 1e308), ("z", 1e308), ("z", 1e-200)])]


def _replicated_states():
    r = filled(tallix.ReplicatedSum(), [(0, 1.5), (7, -0.25), (2**64 - 1, math.inf), (7, 1e16)])
    return [tallix.ReplicatedSum(), r]


def build_cases():
    fixed = [
        ("SumF64", tallix.SumF64, VALUES, ["acc"]),
        ("SumF32", tallix.SumF32, VALUES, ["acc"]),
        ("MomentsF64", tallix.MomentsF64, VALUES, ["acc", "prod"]),
        ("WeightedMomentsF64", tallix.WeightedMomentsF64, PAIRS, ["acc", "prod", "prod", "byte"]),
        ("PnMomentsF64", tallix.PnMomentsF64, None, ["acc", "prod", "acc", "prod"]),
        ("Moments4F64", tallix.Moments4F64, VALUES, ["acc", "prod", "prod", "prod", "byte"]),
        ("CovF64", tallix.CovF64, PAIRS, ["acc", "acc", "prod", "prod", "prod"]),
    ]
    readouts = {
        "SumF64": ["value", "count", "state_hash"],
        "SumF32": ["value", "count", "state_hash"],
        "MomentsF64": ["count", "mean", "variance", "sample_variance", "stddev", "state_hash"],
        "WeightedMomentsF64": ["count", "mean", "variance", "state_hash"],
        "PnMomentsF64": ["live_count", "mean", "variance", "state_hash"],
        "Moments4F64": ["count", "mean", "variance", "skewness", "skewness_squared", "kurtosis",
                        "excess_kurtosis", "state_hash"],
        "CovF64": ["count", "covariance", "slope", "intercept", "r_squared", "correlation", "state_hash"],
    }
    cases = []
    for name, cls, rowsets, layout in fixed:
        states = _pn_states() if rowsets is None else _states(cls, rowsets)
        hot, length = _record_hot_offsets(layout)
        samples = [s.to_bytes() for s in states]
        assert all(len(b) == length for b in samples)
        cases.append(Case(name, cls, samples, length, hot, tuple((m, ()) for m in readouts[name])))

    covmats = [m.encode() for m in _covmat_states()]
    cov_hot = [0, 1, 2, 3, 4]
    for d in (1, 2):
        hot, _ = _record_hot_offsets(["acc"] * (d + 1) + ["prod"] * (d * (d + 3) // 2), start=5)
        cov_hot += hot
    cases.append(Case("CovMatrixF64", tallix.CovMatrixF64, covmats, None, sorted(set(cov_hot)),
                      (("count", ()), ("covariance", (0, 0)), ("covariance", (1, 0)), ("regression", ()),
                       ("regression_exact", ()), ("state_hash", ()))))
    hists = [h.encode() for h in _hist_states()]
    cases.append(Case("HistogramF64", tallix.HistogramF64, hists, None, [0, 1, 2, 3, 4, 5, 12, 13, 21],
                      (("edges", ()), ("counts", ()), ("total", ()), ("quantile_bounds", (0.0,)),
                       ("quantile_bounds", (0.5,)), ("quantile_bounds", (1.0,)), ("state_hash", ()))))
    ext = [e.to_bytes() for e in _extrema_states()]
    cases.append(Case("ExtremaF64", tallix.ExtremaF64, ext, 25, [0, 7, 8, 15, 16, 17, 24],
                      (("min", ()), ("max", ()), ("range", ()), ("state_hash", ()))))
    # Keyed maps: the header, the first key's length and bytes (UTF-8 checks),
    # the record length after it.
    for cls, readouts in ((tallix.SumMap, (("len", ()), ("keys", ()), ("count", ()), ("value", ("a",)))),
                          (tallix.MomentsMap, (("len", ()), ("keys", ()), ("mean", ("a",)), ("variance", ("z",))))):
        maps = [m.encode() for m in _keyed_states(cls)]
        cases.append(Case(cls.__name__, cls, maps, None, [0, 3, 4, 7, 8, 9, 10, 11, 12], readouts))
    reps = [r.encode() for r in _replicated_states()]
    cases.append(Case("ReplicatedSum", tallix.ReplicatedSum, reps, None, [0, 4, 11, 12, 15, 16 + 272, 16 + 273],
                      (("value", ()),)))
    return cases


CASES = build_cases()
CASE_BY_NAME = {c.name: c for c in CASES}


# ---- mutations ----------------------------------------------------------------
# A hostile record is a valid sample with a few edits. Each edit is a tuple
# whose positions are taken modulo the current length, so any tuple applies
# to any record (and hypothesis can shrink them freely).

def apply_edits(base, edits, hot):
    data = bytearray(base)
    for edit in edits:
        op = edit[0]
        n = len(data)
        if op == "set" and n:
            data[edit[1] % n] = edit[2]
        elif op == "flip" and n:
            data[edit[1] % n] ^= 1 << (edit[2] % 8)
        elif op == "hot" and hot:
            pos = hot[edit[1] % len(hot)]
            if pos < n:
                data[pos] = edit[2]
        elif op == "u32" and n:
            pos = edit[1] % n
            data[pos:pos + 4] = struct.pack("<I", edit[2])
        elif op == "u64" and n:
            pos = edit[1] % n
            data[pos:pos + 8] = struct.pack("<Q", edit[2])
        elif op == "header":  # the 4-byte count at the start of variable forms
            data[0:4] = struct.pack("<I", edit[1])
        elif op == "truncate":
            del data[edit[1] % (n + 1):]
        elif op == "extend":
            data += edit[1]
        elif op == "splice" and n:  # repeat or drop a slice
            a, b = sorted((edit[1] % n, edit[2] % n))
            data[a:a] = data[a:b] if edit[3] else b""
    return bytes(data)


def random_edits(rng):
    """Edits for one hostile record, drawn with a random.Random."""
    edits = []
    for _ in range(rng.choice((1, 1, 1, 2, 2, 3, 5))):
        op = rng.choice(("set", "set", "flip", "flip", "hot", "hot", "hot", "u32", "u64", "header",
                         "truncate", "extend", "splice"))
        if op == "set":
            edits.append((op, rng.getrandbits(16), rng.choice(INTERESTING_BYTES + [rng.getrandbits(8)])))
        elif op in ("flip",):
            edits.append((op, rng.getrandbits(16), rng.getrandbits(3)))
        elif op == "hot":
            edits.append((op, rng.getrandbits(16), rng.choice(INTERESTING_BYTES + [rng.getrandbits(8)])))
        elif op == "u32":
            edits.append((op, rng.getrandbits(16), rng.choice(INTERESTING_U32 + [rng.getrandbits(32)])))
        elif op == "u64":
            edits.append((op, rng.getrandbits(16), rng.choice(INTERESTING_U64 + [rng.getrandbits(64)])))
        elif op == "header":
            edits.append((op, rng.choice(INTERESTING_U32 + [rng.getrandbits(32)])))
        elif op == "truncate":
            edits.append((op, rng.getrandbits(16)))
        elif op == "extend":
            edits.append((op, bytes(rng.getrandbits(8) for _ in range(rng.choice((1, 1, 8, 16, 281))))))
        else:
            edits.append((op, rng.getrandbits(16), rng.getrandbits(16), rng.getrandbits(1)))
    return edits


def random_record(rng, case):
    if rng.random() < 0.05:  # plain noise of a plausible length
        n = rng.choice((0, 1, 4, 5, 20, 21, 36, 37, 53, rng.getrandbits(12)))
        return rng.randbytes(n) if hasattr(rng, "randbytes") else bytes(rng.getrandbits(8) for _ in range(n))
    return apply_edits(rng.choice(case.samples), random_edits(rng), case.hot)


# ---- the contract ---------------------------------------------------------------

def check(case, data):
    """Decodes `data` and checks the contract; returns True if it was accepted."""
    try:
        obj = case.decode(data)
    except ValueError as e:
        assert str(e) in case.messages, (case.name, str(e))
        if case.restore is not None:
            try:
                case.restore(data)
            except ValueError as e2:
                assert str(e2) == str(e)
            else:
                raise AssertionError(f"{case.name}._restore accepted a record that the decoder rejects")
        return False
    assert type(obj) is case.cls
    assert getattr(obj, case.encode_name)() == data, f"{case.name}: accepted record does not round-trip"
    if case.restore is not None:
        assert getattr(case.restore(data), case.encode_name)() == data
    for name, args in case.readouts:
        try:
            getattr(obj, name)(*args)
        except ValueError as e:
            assert str(e) in STAT_ERRORS, (case.name, name, str(e))
    assert getattr(obj, case.encode_name)() == data, f"{case.name}: a readout changed the state"
    combine = "merge" if hasattr(obj, "merge") else "join" if hasattr(obj, "join") else None
    if combine:  # merging a hostile state never crashes; a refusal changes nothing
        twin = case.decode(data)
        try:
            getattr(twin, combine)(obj)
        except ValueError as e:
            assert str(e) in STAT_ERRORS and getattr(twin, case.encode_name)() == data, (case.name, str(e))
        getattr(twin, case.encode_name)()
    return True
