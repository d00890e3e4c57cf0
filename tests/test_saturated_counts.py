"""Counts saturate at 2^64 - 1; a statistic whose formula uses a count has no
value once that count has saturated, and fails with its class's error for a
readout without a value instead of returning a wrong number. Doubling a data
set (merging a state into a copy of itself) leaves its mean, variance,
covariance and regression unchanged, so the state one doubling before
saturation must still read the original statistics, and the saturated one
must fail. Sums and counts themselves keep reading."""
import copy
import math
import re

import pytest

import tallix
from samples import filled

CMAX = 2**64 - 1
DEGENERATE = "Degenerate"
UNDEF = "undefined (insufficient data or invalid input)"


def doubled(obj, times):
    """obj merged into a copy of itself `times` times (2^times copies of its data)."""
    for _ in range(times):
        obj.merge(copy.copy(obj))
    return obj


def build(cls, calls, *args):
    obj = cls(*args)
    for name, *a in calls:
        getattr(obj, name)(*a)
    return obj


def covmat():
    m = tallix.CovMatrixF64(2)
    for x, y in [([1.0, 2.0], 3.0), ([2.0, 4.0], 5.0), ([3.0, 7.0], 9.0), ([0.5, 1.0], -1.0)]:
        m.add(x, y)
    return m


def moments_map():
    m = tallix.MomentsMap()
    for x in (1e8, 1e8 + 1):
        m.add("k", x)
    return m


# (name, make, the fewest doublings that saturate the count, the readouts
# that use it). 2 or 3 values saturate after 63 doublings, 4 after 62.
CASES = [
    ("MomentsF64", lambda: build(tallix.MomentsF64, [("add", 1e8), ("add", 1e8 + 1)]), 63,
     ["mean", "variance", "stddev"]),
    ("Moments4F64", lambda: build(tallix.Moments4F64, [("add", x) for x in (1.0, 2.0, 3.0, 10.0)]), 62,
     ["mean", "variance", "kurtosis", "excess_kurtosis", "skewness_squared", "skewness"]),
    ("CovF64", lambda: build(tallix.CovF64, [("add", x, 2 * x + 1) for x in (1.0, 2.0, 5.0)]), 63,
     ["covariance", "slope", "intercept", "r_squared", "correlation"]),
    ("PnMomentsF64 added", lambda: build(tallix.PnMomentsF64, [("add", 1.0), ("add", 2.0), ("add", 4.0),
                                                             ("remove", 4.0)]), 63, ["mean", "variance"]),
    ("CovMatrixF64", covmat, 62,
     [lambda m: m.covariance(0, 1), lambda m: m.covariance(1, 1), "regression", "regression_exact"]),
    ("MomentsMap", moments_map, 63, [lambda m: m.mean("k"), lambda m: m.variance("k")]),
]


def readout(obj, r):
    return r(obj) if callable(r) else getattr(obj, r)()


@pytest.mark.parametrize("name, make, times, readouts", CASES, ids=[c[0] for c in CASES])
def test_statistics_fail_once_their_count_has_saturated(name, make, times, readouts):
    original = make()
    expected = [readout(original, r) for r in readouts]
    # Doubling never changes these statistics while the count still holds.
    below = doubled(make(), times - 1)
    assert [readout(below, r) for r in readouts] == expected
    saturated = doubled(make(), times)
    for r in readouts:
        with pytest.raises(ValueError, match=f"^{DEGENERATE}$"):
            readout(saturated, r)


@pytest.mark.parametrize("cls", [tallix.MomentsF64, tallix.Moments4F64, tallix.CovF64])
def test_count_itself_still_reads_when_saturated(cls):
    obj = doubled(build(cls, [("add", *([1.0] * (2 if cls is tallix.CovF64 else 1)))]), 64)
    assert obj.count() == CMAX


def test_moments_of_a_self_merged_state():
    m = tallix.MomentsF64()
    m.add(1e8)
    m.add(1e8 + 1)
    for _ in range(64):
        m.merge(tallix.MomentsF64.from_bytes(m.to_bytes()))
    for stat in (m.mean, m.variance, m.sample_variance, m.stddev):
        with pytest.raises(ValueError, match=DEGENERATE):
            stat()


# The saturation check comes after the checks of each class's fixed order.
EARLIER_ERRORS = [
    (lambda: build(tallix.MomentsF64, [("add", 1.0), ("add", math.nan)]), "variance", "NonFinite"),
    (lambda: build(tallix.MomentsF64, [("add", 1.0), ("add", 1e-300)]), "variance", "ExactnessLost"),
    (lambda: build(tallix.Moments4F64, [("add", 1e-70)]), "kurtosis", "ExactnessLost"),
    (lambda: build(tallix.CovF64, [("add", 1e200, 1.0)]), "slope", "NonFinite"),
    (lambda: build(tallix.CovMatrixF64, [("add", [math.inf], 1.0)], 1), "regression_exact", "NonFinite"),
    (lambda: build(tallix.PnMomentsF64, [("add", math.nan)]), "mean", "NonFinite"),
]


@pytest.mark.parametrize("make, stat, err", EARLIER_ERRORS)
def test_saturated_state_reports_earlier_errors_first(make, stat, err):
    obj = doubled(make(), 64)
    with pytest.raises(ValueError, match=f"^{err}$"):
        getattr(obj, stat)()


# PnMomentsF64: either count saturated. (added, removed) as value lists.
PN_CASES = [
    # Only `added` saturates: the live count would be wrong.
    ([1.0, 2.0, 4.0], [4.0], DEGENERATE),
    # Both saturate: equal counts no longer mean that nothing is live.
    ([1.0, 2.0], [1.0, 2.0], DEGENERATE),
    # Only `removed` saturates: more removed than added, as before.
    ([1.0], [1.0, 2.0, 4.0], DEGENERATE),
]


@pytest.mark.parametrize("added, removed, err", PN_CASES)
def test_pn_moments_with_a_saturated_half(added, removed, err):
    p = doubled(filled(filled(tallix.PnMomentsF64, added), removed, "remove"), 64)
    with pytest.raises(ValueError, match=re.escape(UNDEF)):
        p.live_count()
    for stat in (p.mean, p.variance):
        with pytest.raises(ValueError, match=f"^{err}$"):
            stat()
    assert "live_count" not in repr(p)


def test_pn_moments_both_halves_just_below_saturation():
    p = build(tallix.PnMomentsF64, [("add", 1.0), ("add", 2.0), ("remove", 1.0), ("remove", 2.0)])
    doubled(p, 62)
    assert p.live_count() == 0
    with pytest.raises(ValueError, match="^Empty$"):
        p.mean()


def test_weighted_moments_do_not_use_the_count():
    # The weighted statistics divide by sums of weights, which stay exact:
    # a saturated count changes nothing.
    w = build(tallix.WeightedMomentsF64, [("add", 1.0, 1.0), ("add", 3.0, 3.0)])
    expected = (w.mean(), w.variance())
    doubled(w, 64)
    assert w.count() == CMAX
    assert (w.mean(), w.variance()) == expected == (2.5, 0.75)


def test_sums_do_not_use_the_count():
    s = build(tallix.SumF64, [("add", 1.5)])
    doubled(s, 64)
    assert s.count() == CMAX and s.value() == 1.5 * 2.0**64
