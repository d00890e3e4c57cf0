"""The moment classes: statistics against an exact oracle, the order of their
failures, order and merge independence of the state, and the byte forms."""
import math
import random

import pytest
from hypothesis import given
from hypothesis import strategies as st

import moment_oracle as mo
import tallix
from fractions import Fraction

from oracle import hard_finite, round_f64, same, splits
from samples import filled, merge_tree

MAX = 1.7976931348623157e308

STATS = {
    tallix.MomentsF64: ("count", "mean", "variance", "sample_variance", "stddev"),
    tallix.Moments4F64: ("count", "mean", "variance", "kurtosis", "excess_kurtosis", "skewness_squared", "skewness"),
    tallix.CovF64: ("count", "covariance", "slope", "intercept", "r_squared", "correlation"),
    tallix.WeightedMomentsF64: ("count", "mean", "variance"),
    tallix.PnMomentsF64: ("live_count", "mean", "variance"),
}
SIZES = {
    tallix.MomentsF64: 563,
    tallix.WeightedMomentsF64: 846,
    tallix.PnMomentsF64: 1126,
    tallix.Moments4F64: 1128,
    tallix.CovF64: 1408,
}


def read(obj, name):
    """A statistic, or the message of the ValueError it raises."""
    try:
        return getattr(obj, name)()
    except ValueError as e:
        return str(e).replace("undefined (insufficient data or invalid input)", "undefined")


def check_against(obj, expected):
    for name, want in expected.items():
        got = read(obj, name)
        if isinstance(want, float):
            assert isinstance(got, float) and same(got, want), (name, got, want)
        else:
            assert got == want, (name, got, want)


# ---- values from the definitions -------------------------------------------------


@pytest.mark.parametrize(
    "cls, items, expected",
    [
        (tallix.MomentsF64, [1.0, 2.0, 3.0, 4.0],
         dict(count=4, mean=2.5, variance=1.25, sample_variance=1.6666666666666667, stddev=1.118033988749895)),
        # the exact mean of the three inputs, not the naive 0.19999999999999998
        (tallix.MomentsF64, [0.1, 0.2, 0.3], dict(mean=0.2, variance=0.006666666666666665)),
        (tallix.MomentsF64, [5.0], dict(mean=5.0, variance=0.0, stddev=0.0, sample_variance="Empty")),
        (tallix.MomentsF64, [1e200], dict(mean=1e200, variance="NonFinite", stddev="NonFinite")),
        (tallix.MomentsF64, [1e-300], dict(mean=1e-300, variance="ExactnessLost")),
        (tallix.MomentsF64, [0.0, -0.0], dict(mean=0.0, variance=0.0, sample_variance=0.0)),
        (tallix.MomentsF64, [math.nan, 1.0], dict(count=2, mean="NonFinite", variance="NonFinite")),
        # 1e9 offsets: naive one-pass formulas cancel catastrophically here
        (tallix.MomentsF64, [1e9 + 1, 1e9 + 2, 1e9 + 3], dict(mean=1e9 + 2, variance=2 / 3, sample_variance=1.0)),
        (tallix.Moments4F64, [1.0, 2.0, 3.0, 4.0],
         dict(variance=1.25, kurtosis=1.64, excess_kurtosis=-1.36, skewness_squared=0.0, skewness=0.0)),
        (tallix.Moments4F64, [10.0, 3.0, 1.0, 2.0],
         dict(variance=12.5, kurtosis=2.2304, excess_kurtosis=-0.7696, skewness_squared=1.0368,
              skewness=1.0182337649086284)),
        (tallix.Moments4F64, [-1.0, -2.0, -3.0, -10.0],
         dict(skewness_squared=-1.0368, skewness=-1.0182337649086284)),
        (tallix.Moments4F64, [7.0, 7.0], dict(variance=0.0, kurtosis="Degenerate", excess_kurtosis="Degenerate",
                                              skewness_squared="Degenerate", skewness="Degenerate")),
        (tallix.Moments4F64, [1e80], dict(mean=1e80, variance="NonFinite")),
        (tallix.Moments4F64, [1e-70], dict(mean=1e-70, variance="ExactnessLost")),
        (tallix.Moments4F64, [0.0, 1.0], dict(variance=0.25)),
        (tallix.CovF64, [(1, 2), (2, 4), (3, 5), (4, 9)],
         dict(covariance=2.75, slope=2.2, intercept=-0.5, r_squared=0.9307692307692308,
              correlation=0.9647638212377322)),
        (tallix.CovF64, [(1, 9), (2, 5), (3, 4), (4, 2)],
         dict(covariance=-2.75, slope=-2.2, intercept=10.5, r_squared=0.9307692307692308,
              correlation=-0.9647638212377322)),
        (tallix.CovF64, [(1, 2), (2, 4), (3, 6)], dict(slope=2.0, intercept=0.0, r_squared=1.0, correlation=1.0)),
        (tallix.CovF64, [(1, 2)], dict(covariance=0.0, slope="Degenerate", intercept="Degenerate")),
        (tallix.CovF64, [(1, 3), (2, 3)], dict(slope=0.0, intercept=3.0, r_squared="Degenerate",
                                               correlation="Degenerate")),
        (tallix.CovF64, [(1e200, 1.0)], dict(covariance="NonFinite", slope="NonFinite")),
        (tallix.CovF64, [(1e-300, 5.0)], dict(covariance="ExactnessLost")),
        (tallix.CovF64, [(0.0, 1e-300)], dict(covariance="ExactnessLost")),
        (tallix.WeightedMomentsF64, [(1.0, 1.0), (3.0, 3.0)], dict(mean=2.5, variance=0.75)),
        (tallix.WeightedMomentsF64, [(1.0, 0.0), (2.0, 0.0)], dict(count=2, mean="Degenerate", variance="Degenerate")),
        (tallix.WeightedMomentsF64, [(1.0, 2.0), (5.0, -2.0)], dict(mean="Degenerate")),
        # negative weights are accepted; the variance can then be negative
        (tallix.WeightedMomentsF64, [(1.0, 2.0), (5.0, -1.0)], dict(mean=-3.0, variance=-32.0)),
        (tallix.WeightedMomentsF64, [(1e-300, 1.0)], dict(mean="ExactnessLost", variance="ExactnessLost")),
        (tallix.WeightedMomentsF64, [(0.0, 5.0)], dict(mean=0.0, variance=0.0)),
    ],
)
def test_documented_values(cls, items, expected):
    check_against(filled(cls, items), expected)


@pytest.mark.parametrize(
    "added, removed, expected",
    [
        ([1.0, 2.0, 3.0, 100.0], [100.0], dict(live_count=3, mean=2.0, variance=0.6666666666666666)),
        ([5.0], [5.0], dict(live_count=0, mean="Empty", variance="Empty")),
        ([], [1.0], dict(live_count="undefined", mean="Degenerate", variance="Degenerate")),
        ([math.inf, 1.0], [math.inf], dict(live_count=1, mean="NonFinite")),
        # removing a value never added leaves the exact difference
        ([1.0, 2.0], [4.0], dict(live_count=1, mean=-1.0, variance=-12.0)),
    ],
)
def test_pn_documented_values(added, removed, expected):
    p = tallix.PnMomentsF64()
    for x in added:
        p.add(x)
    for x in removed:
        p.remove(x)
    check_against(p, expected)


def test_pn_removal_changes_bytes_not_statistics():
    p = filled(tallix.PnMomentsF64, [1.0, 2.0, 3.0, 100.0])
    p.remove(100.0)
    q = filled(tallix.PnMomentsF64, [1.0, 2.0, 3.0])
    assert p.to_bytes() != q.to_bytes()
    assert (p.mean(), p.variance()) == (q.mean(), q.variance())


@pytest.mark.parametrize("cls", list(STATS))
def test_new_object_is_empty(cls):
    obj = cls()
    assert obj.to_bytes() == bytes(SIZES[cls])
    for name in STATS[cls]:
        if name in ("count", "live_count"):
            assert getattr(obj, name)() == 0
        else:
            with pytest.raises(ValueError, match="^Empty$"):
                getattr(obj, name)()


def test_square_error_below_the_subnormal_grid_is_detected():
    # x^2 rounds to a normal value, but its rounding error 2^-1126 lies
    # between multiples of 2^-1074: the sum of squares cannot hold it.
    x = (1 + 2.0 ** -52) * 2.0 ** -511
    for cls in (tallix.MomentsF64, tallix.Moments4F64):
        with pytest.raises(ValueError, match="^ExactnessLost$"):
            filled(cls, [x]).variance()
    with pytest.raises(ValueError, match="^ExactnessLost$"):
        filled(tallix.WeightedMomentsF64, [(x, 1.0)]).mean()
    with pytest.raises(ValueError, match="^ExactnessLost$"):
        filled(tallix.CovF64, [(x, 1.0)]).covariance()
    # squares in the same range whose error terms are on the grid stay exact
    for y in (2.0 ** -500, 3 * 2.0 ** -500, 2.0 ** -511):
        assert filled(tallix.MomentsF64, [y, -y]).variance() == y * y


# ---- the order of failures -----------------------------------------------------------


def moments_bytes(sum_x=b"", sum_xx=b""):
    return (sum_x or mo.acc_record()) + (sum_xx or mo.product_record())


@pytest.mark.parametrize(
    "cls, items, stat, error",
    [
        # empty comes before the flags (a decoded state can carry flags with count 0)
        (tallix.MomentsF64, mo.acc_record(flags=1) + mo.product_record(lost=1), "variance", "Empty"),
        (tallix.MomentsF64, mo.acc_record(flags=1) + mo.product_record(), "mean", "Empty"),
        # sum_x is read before sum_xx
        (tallix.MomentsF64, [math.nan, 1e-300], "variance", "NonFinite"),
        # within a product sum, lost exactness comes before its value flags
        (tallix.MomentsF64, [1e-300, 1e200], "variance", "ExactnessLost"),
        (tallix.MomentsF64, mo.acc_record(count=1) + mo.product_record(flags=1, lost=1), "variance", "ExactnessLost"),
        # the mean does not read the squares
        (tallix.MomentsF64, [1e-300, 1e200], "mean", 1e200 / 2),
        # the sample variance's n < 2 comes after the sums are read
        (tallix.MomentsF64, [math.inf], "sample_variance", "NonFinite"),
        (tallix.MomentsF64, [1e-300], "sample_variance", "ExactnessLost"),
        # square_lost comes before the value flags of every sum
        (tallix.Moments4F64, [math.nan, 1e-300], "variance", "ExactnessLost"),
        (tallix.Moments4F64, [1e-300, 1e300], "kurtosis", "ExactnessLost"),
        (tallix.Moments4F64, [1e100], "variance", "NonFinite"),
        # failures of the sums come before Degenerate
        (tallix.Moments4F64, [1e-300], "kurtosis", "ExactnessLost"),
        (tallix.Moments4F64, [2.0 ** 300], "skewness", "NonFinite"),
        (tallix.WeightedMomentsF64, [(1e-300, math.nan)], "mean", "ExactnessLost"),
        (tallix.WeightedMomentsF64, [(1.0, math.nan), (1e-100, 1e-250)], "mean", "NonFinite"),
        # w*x underflows (sum_wx) while x^2 overflows (sum_wxx): sum_wx is read first
        (tallix.WeightedMomentsF64, [(1e10, 1e-320), (1e300, 1.0)], "mean", "ExactnessLost"),
        (tallix.WeightedMomentsF64, [(1e200, 0.0)], "mean", "NonFinite"),
        (tallix.WeightedMomentsF64, [(1e200, -1.0)], "variance", "NonFinite"),
        # the x*x of CovF64 is read before y*y and x*y
        (tallix.CovF64, [(1e-300, 1e300)], "covariance", "ExactnessLost"),
        (tallix.CovF64, [(1e300, 1e-300)], "covariance", "NonFinite"),
        (tallix.CovF64, [(1.0, math.nan)], "slope", "NonFinite"),
        (tallix.CovF64, [(1.0, 1e-300)], "slope", "ExactnessLost"),
        (tallix.CovF64, [(1.0, 1e-300), (1.0, 2.0)], "r_squared", "ExactnessLost"),
    ],
    ids=lambda v: "record" if isinstance(v, bytes) else None,
)
def test_order_of_failures(cls, items, stat, error):
    obj = cls.from_bytes(items) if isinstance(items, bytes) else filled(cls, items)
    want = error if isinstance(error, str) else float(error)
    check_against(obj, {stat: want})


def test_pn_order_of_failures():
    p = tallix.PnMomentsF64()
    p.remove(math.nan)
    p.remove(1e-300)
    assert read(p, "mean") == "Degenerate"  # before any sum is read
    p.add(1.0)
    p.add(2.0)
    assert read(p, "variance") == "Empty"
    p.add(1e-300)
    assert read(p, "mean") == "NonFinite"  # removed.sum_x, before the squares
    q = tallix.PnMomentsF64()
    q.add(1e200)
    q.remove(1e-300)
    q.add(1.0)
    assert read(q, "mean") == "NonFinite"  # added.sum_xx's flag before removed.sum_xx's loss


# ---- exact oracle ------------------------------------------------------------------------


@given(mo.moment_lists())
def test_moments_match_oracle(xs):
    check_against(filled(tallix.MomentsF64, xs), mo.moments(xs))


@given(st.lists(hard_finite, min_size=1, max_size=8), st.integers(0, 3000))
def test_mean_is_the_exact_mean_rounded_once(xs, zeros):
    """The mean against the exact quotient over counts well beyond the values
    (zeros added), where the quotient's rounding and its subnormal range are
    reached from every kind of sum."""
    m = tallix.MomentsF64()
    for x in xs + [0.0] * zeros:
        m.add(x)
    want = round_f64(sum(Fraction(x) for x in xs) / (len(xs) + zeros))
    assert same(m.mean(), want)


@pytest.mark.parametrize("xs, zeros, want", [
    ([1.0, 2.0 ** -53], 0, 0.5),                                   # a tie, kept even
    ([1.0 + 2.0 ** -52, 2.0 ** -53], 0, 0.5 + 2.0 ** -52),         # a tie, rounded up to even
    ([1.0 + 2.0 ** -52, 2.0 ** -53 + 2.0 ** -200], 0, 0.5 + 2.0 ** -52),
    ([2.0, 2.0 ** -52, 2.0 ** -1073], 1, 0.5 + 2.0 ** -53),       # just above a tie
    ([2.0 ** -1021], 3, 2.0 ** -1023),                              # subnormal quotient
    ([2.0 ** -1020], 2, float(Fraction(2) ** -1020 / 3)),          # normal, at the edge
    ([-3.0], 2, -1.0),
    ([MAX, MAX, MAX], 1, 0.75 * MAX),
    ([5e-324] * 3, 0, 5e-324),
])
def test_mean_roundings(xs, zeros, want):
    m = tallix.MomentsF64()
    for x in xs + [0.0] * zeros:
        m.add(x)
    assert same(m.mean(), want)
    assert same(tallix.mean(xs + [0.0] * zeros), want)


@given(mo.moment_lists(max_size=8))
def test_moments4_match_oracle(xs):
    check_against(filled(tallix.Moments4F64, xs), mo.moments4(xs))


@given(mo.moment_lists(max_size=8), st.randoms(use_true_random=False))
def test_cov_matches_oracle(xs, rnd):
    ys = list(xs)
    rnd.shuffle(ys)
    if rnd.random() < 0.3:
        ys = [2.5 * y - 1.0 for y in xs]  # an exact or near line
    pairs = list(zip(xs, ys))
    check_against(filled(tallix.CovF64, pairs), mo.cov(pairs))


@given(st.lists(st.tuples(mo.moment_floats, st.one_of(mo.moment_floats, st.sampled_from([0.0, 1.0, -1.0, 2.0]))),
                max_size=10))
def test_weighted_matches_oracle(pairs):
    check_against(filled(tallix.WeightedMomentsF64, pairs), mo.weighted(pairs))


@given(mo.moment_lists(), st.data())
def test_pn_matches_oracle(added, data):
    removed = data.draw(st.lists(st.one_of(st.sampled_from(added), mo.moment_floats) if added else mo.moment_floats,
                                 max_size=len(added) + 2))
    p = tallix.PnMomentsF64()
    for x in added:
        p.add(x)
    for x in removed:
        p.remove(x)
    check_against(p, mo.pn_moments(added, removed))


@given(mo.moment_lists(elements=mo.moment_finite.filter(lambda v: v == 0 or 2.0 ** -400 < abs(v) < 2.0 ** 500)))
def test_weights_of_one_give_plain_moments(xs):
    w = filled(tallix.WeightedMomentsF64, [(x, 1.0) for x in xs])
    m = filled(tallix.MomentsF64, xs)
    for name in ("mean", "variance"):
        a, b = read(w, name), read(m, name)
        assert same(a, b) if xs else a == b == "Empty"


# ---- order, merge and bytes ------------------------------------------------------------


def items_strategy(cls):
    if cls in (tallix.CovF64, tallix.WeightedMomentsF64):
        return st.lists(st.tuples(mo.moment_floats, mo.moment_floats), max_size=12)
    if cls is tallix.PnMomentsF64:
        return st.lists(st.tuples(st.booleans(), mo.moment_floats), max_size=12)
    return mo.moment_lists()


def feed(obj, items):
    for item in items:
        if isinstance(obj, tallix.PnMomentsF64):
            (obj.add if item[0] else obj.remove)(item[1])
        elif isinstance(item, tuple):
            obj.add(*item)
        else:
            obj.add(item)


@pytest.mark.parametrize("cls", list(STATS))
@given(data=st.data())
def test_state_independent_of_order_and_merging(cls, data):
    items = data.draw(items_strategy(cls))
    one = cls()
    feed(one, items)
    shuffled = data.draw(st.permutations(items))
    parts = []
    for chunk in splits(shuffled, data.draw(st.lists(st.integers(0, 50), max_size=4))):
        part = cls()
        feed(part, chunk)
        parts.append(part)
    merged = merge_tree(parts, random.Random(data.draw(st.integers(0, 2 ** 32))))
    assert merged.to_bytes() == one.to_bytes()
    assert merged.state_hash() == one.state_hash()
    copy = cls.from_bytes(one.to_bytes())
    assert copy.to_bytes() == one.to_bytes() and copy.state_hash() == one.state_hash()
    for name in STATS[cls]:
        a, b = read(copy, name), read(merged, name)
        assert same(a, b) if isinstance(a, float) else a == b


@pytest.mark.parametrize("cls", list(STATS))
def test_state_hash_is_sha256_of_bytes(cls):
    import hashlib

    obj = cls()
    feed(obj, [(True, 1.5), (False, 2.0)] if cls is tallix.PnMomentsF64 else
         [(1.5, 2.0), (3.0, 4.0)] if cls in (tallix.CovF64, tallix.WeightedMomentsF64) else [1.5, 3.0])
    assert obj.state_hash() == hashlib.sha256(obj.to_bytes()).digest()
    before = obj.to_bytes()
    obj.add(0.0) if cls not in (tallix.CovF64, tallix.WeightedMomentsF64) else obj.add(0.0, 0.0)
    assert obj.to_bytes() != before  # a zero still counts


def test_moments_byte_layout():
    m = filled(tallix.MomentsF64, [-1.0, 1e-300])
    b = m.to_bytes()
    assert b[273:281] == (2).to_bytes(8, "little")  # count of sum_x
    assert b[554:562] == (4).to_bytes(8, "little")  # count of sum_xx: two terms per value
    assert b[562] == 1  # exactness_lost of sum_xx
    assert b[272] == 0 and b[553] == 0


# Record offsets: flags bytes of each AccRecord and the exactness_lost bytes
# of each ProductAccRecord, and the trailing square_lost byte.
RECORD_FLAG_BYTES = {
    tallix.MomentsF64: ([272, 553], [562], None),
    tallix.WeightedMomentsF64: ([272, 553, 835], [562, 844], 845),
    tallix.PnMomentsF64: ([272, 553, 835, 1116], [562, 1125], None),
    tallix.Moments4F64: ([272, 553, 835, 1117], [562, 844, 1126], 1127),
    tallix.CovF64: ([272, 553, 834, 1116, 1398], [843, 1125, 1407], None),
}


@pytest.mark.parametrize("cls", list(STATS))
def test_from_bytes_rejections(cls):
    size = SIZES[cls]
    for n in (0, size - 1, size + 1):
        with pytest.raises(ValueError, match="^wrong byte length$"):
            cls.from_bytes(bytes(n))
    flags, lost, square = RECORD_FLAG_BYTES[cls]
    for off in flags:
        ok = bytearray(size)
        ok[off] = 7
        assert cls.from_bytes(bytes(ok)).to_bytes() == bytes(ok)
        ok[off] = 8
        with pytest.raises(ValueError, match=r"^undefined \(insufficient data or invalid input\)$"):
            cls.from_bytes(bytes(ok))
    for off in lost + ([square] if square else []):
        ok = bytearray(size)
        ok[off] = 1
        assert cls.from_bytes(bytes(ok)).to_bytes() == bytes(ok)
        ok[off] = 2
        with pytest.raises(ValueError, match=r"^undefined \(insufficient data or invalid input\)$"):
            cls.from_bytes(bytes(ok))
    with pytest.raises(TypeError, match="^argument 'b': 'bytearray' object cannot be converted to 'PyBytes'$"):
        cls.from_bytes(bytearray(size))


def test_from_bytes_keeps_inconsistent_counts():
    # counts are taken as they are: here sum_xx claims no terms at all
    b = mo.acc_record(2 ** 1074 * 3, count=2) + mo.product_record(2 ** 1074 * 5, count=0)
    m = tallix.MomentsF64.from_bytes(b)
    assert m.to_bytes() == b
    assert m.mean() == 1.5 and m.variance() == 0.25
    # a state no additions produce: negative centred sum gives a negative
    # variance and a NaN standard deviation
    m = tallix.MomentsF64.from_bytes(mo.acc_record(2 ** 1074 * 2, count=1) + mo.product_record(0))
    assert m.variance() == -4.0 and math.isnan(m.stddev())


# ---- binding conventions ----------------------------------------------------------------


def test_merge_conventions():
    m = filled(tallix.MomentsF64, [1.0, 2.0])
    before = m.to_bytes()
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        m.merge(m)
    assert m.to_bytes() == before
    with pytest.raises(TypeError, match="^argument 'o': 'SumF64' object cannot be converted to 'MomentsF64'$"):
        m.merge(tallix.SumF64())
    m.merge(o=tallix.MomentsF64())
    assert m.to_bytes() == before


@pytest.mark.parametrize(
    "cls, args, name",
    [(tallix.CovF64, ("a", 1.0), "x"), (tallix.CovF64, (1.0, "a"), "y"),
     (tallix.WeightedMomentsF64, ("a", 1.0), "x"), (tallix.WeightedMomentsF64, (1.0, None), "w")],
)
def test_pair_arguments_are_named(cls, args, name):
    obj = cls()
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        obj.add(*args)
    assert obj.to_bytes() == bytes(SIZES[cls])


def test_signatures():
    assert tallix.CovF64.add.__text_signature__ == "($self, x, y)"
    assert tallix.WeightedMomentsF64.add.__text_signature__ == "($self, x, w)"
    assert tallix.PnMomentsF64.remove.__text_signature__ == "($self, x)"
    assert tallix.MomentsF64.from_bytes.__text_signature__ == "(b)"
    assert not hasattr(tallix.PnMomentsF64, "count")
    ours = ["MomentsF64", "Moments4F64", "CovF64", "WeightedMomentsF64", "PnMomentsF64"]
    assert [n for n in tallix.__all__ if n in ours] == ours
    p = tallix.PnMomentsF64()
    p.add(x=1.0)
    p.remove(x=1.0)
    tallix.CovF64().add(y=1.0, x=2.0)
