"""Exact oracles for the moment classes.

Each oracle follows the state an accumulator keeps (which flags its sums
carry) and evaluates the defining formula of each statistic in
fractions.Fraction over the binary64 inputs, rounding once. A statistic is
either a float or the name of the error it raises."""
from __future__ import annotations

import math
import struct
from fractions import Fraction

from hypothesis import strategies as st

from oracle import SPECIAL_VALUES, product_loses_exactness, round_f64

MIN_NORMAL = 2.0 ** -1022


class Prod:
    """Flags of a product accumulator fed with (a, b) pairs."""

    def __init__(self):
        self.lost = False
        self.nonfinite = False

    def add(self, a: float, b: float) -> None:
        p = a * b
        if not math.isfinite(p):
            self.nonfinite = True
            return
        if product_loses_exactness(a, b):
            self.lost = True

    def error(self):
        if self.lost:
            return "ExactnessLost"
        if self.nonfinite:
            return "NonFinite"
        return None


def square_pair(x: float):
    """(c, a): the rounded square and the fma error term."""
    c = x * x
    if math.isnan(x) or math.isinf(x):
        return c, math.nan
    if math.isinf(c):
        return c, -math.inf
    return c, float(Fraction(x) ** 2 - Fraction(c))


def square_lost(x: float) -> bool:
    return product_loses_exactness(x, x)


def nonfinite(values) -> bool:
    return any(not math.isfinite(v) for v in values)


def power_sum(values, k) -> Fraction:
    return sum((Fraction(v) ** k for v in values), Fraction(0))


def first_error(*checks):
    for c in checks:
        if c:
            return c
    return None


def signed_sqrt_of_ratio(v: float, negative: bool) -> float:
    r = math.sqrt(v)
    return -r if negative else r


# ---- per class -----------------------------------------------------------------


def moments(xs) -> dict:
    n = len(xs)
    sq = Prod()
    for x in xs:
        sq.add(x, x)
    out = {"count": n}
    if n == 0:
        return dict(out, mean="Empty", variance="Empty", sample_variance="Empty", stddev="Empty")
    x1_err = "NonFinite" if nonfinite(xs) else None
    s1 = None if x1_err else power_sum(xs, 1)
    out["mean"] = x1_err or round_f64(s1 / n)
    err = x1_err or sq.error()
    if err:
        return dict(out, variance=err, sample_variance=err, stddev=err)
    d = n * power_sum(xs, 2) - s1 * s1
    var = round_f64(d / (n * n))
    out["variance"] = var
    out["stddev"] = math.sqrt(var) if var >= 0 else math.nan
    out["sample_variance"] = "Empty" if n < 2 else round_f64(d / (n * (n - 1)))
    return out


def weighted(pairs) -> dict:
    n = len(pairs)
    out = {"count": n}
    wx, wxx = Prod(), Prod()
    lost = False
    for x, w in pairs:
        wx.add(x, w)
        c, a = square_pair(x)
        wxx.add(w, c)
        wxx.add(w, a)
        lost = lost or square_lost(x)
    err = first_error(
        "Empty" if n == 0 else None,
        "ExactnessLost" if lost else None,
        "NonFinite" if nonfinite([w for _, w in pairs]) else None,
        wx.error(),
        wxx.error(),
    )
    if not err:
        W = sum((Fraction(w) for _, w in pairs), Fraction(0))
        if W <= 0:
            err = "Degenerate"
    if err:
        return dict(out, mean=err, variance=err)
    WX = sum((Fraction(x) * Fraction(w) for x, w in pairs), Fraction(0))
    WXX = sum((Fraction(x) ** 2 * Fraction(w) for x, w in pairs), Fraction(0))
    return dict(out, mean=round_f64(WX / W), variance=round_f64((W * WXX - WX * WX) / (W * W)))


def pn_moments(added, removed) -> dict:
    na, nr = len(added), len(removed)
    out = {"live_count": "undefined" if nr > na else na - nr}
    sq_a, sq_r = Prod(), Prod()
    for x in added:
        sq_a.add(x, x)
    for x in removed:
        sq_r.add(x, x)
    err = first_error(
        "Degenerate" if na < nr else None,
        "Empty" if na == nr else None,
        "NonFinite" if nonfinite(added) else None,
        "NonFinite" if nonfinite(removed) else None,
        sq_a.error(),
        sq_r.error(),
    )
    if err:
        return dict(out, mean=err, variance=err)
    live = na - nr
    x1 = power_sum(added, 1) - power_sum(removed, 1)
    x2 = power_sum(added, 2) - power_sum(removed, 2)
    return dict(out, mean=round_f64(x1 / live), variance=round_f64((live * x2 - x1 * x1) / (live * live)))


def moments4(xs) -> dict:
    n = len(xs)
    out = {"count": n}
    p2, p3, p4 = Prod(), Prod(), Prod()
    lost = False
    for x in xs:
        c, a = square_pair(x)
        p2.add(x, x)
        lost = lost or square_lost(x)
        p3.add(x, c)
        p3.add(x, a)
        p4.add(c, c)
        p4.add(c, a)
        p4.add(c, a)
        p4.add(a, a)
    names = ("variance", "kurtosis", "excess_kurtosis", "skewness_squared", "skewness")
    if n == 0:
        return dict(out, mean="Empty", **{k: "Empty" for k in names})
    x1_err = "NonFinite" if nonfinite(xs) else None
    out["mean"] = x1_err or round_f64(power_sum(xs, 1) / n)
    err = first_error("ExactnessLost" if lost else None, x1_err, p2.error(), p3.error(), p4.error())
    if err:
        return dict(out, **{k: err for k in names})
    s1, s2, s3, s4 = (power_sum(xs, k) for k in (1, 2, 3, 4))
    a2 = n * s2 - s1 ** 2
    a3 = n * n * s3 - 3 * n * s2 * s1 + 2 * s1 ** 3
    a4 = n ** 3 * s4 - 4 * n * n * s3 * s1 + 6 * n * s2 * s1 ** 2 - 3 * s1 ** 4
    out["variance"] = round_f64(a2 / (n * n))
    if a2 == 0:
        return dict(out, **{k: "Degenerate" for k in names[1:]})
    out["kurtosis"] = round_f64(a4 / a2 ** 2)
    out["excess_kurtosis"] = round_f64((a4 - 3 * a2 ** 2) / a2 ** 2)
    v = round_f64(a3 ** 2 / a2 ** 3)
    s = -v if a3 < 0 else v
    out["skewness_squared"] = s
    out["skewness"] = -math.sqrt(-s) if s < -s else math.sqrt(s)
    return out


def cov(pairs) -> dict:
    n = len(pairs)
    out = {"count": n}
    xs = [x for x, _ in pairs]
    ys = [y for _, y in pairs]
    pxx, pyy, pxy = Prod(), Prod(), Prod()
    for x, y in pairs:
        pxx.add(x, x)
        pyy.add(y, y)
        pxy.add(x, y)
    names = ("covariance", "slope", "intercept", "r_squared", "correlation")
    err = first_error(
        "Empty" if n == 0 else None,
        "NonFinite" if nonfinite(xs) or nonfinite(ys) else None,
        pxx.error(),
        pyy.error(),
        pxy.error(),
    )
    if err:
        return dict(out, **{k: err for k in names})
    sx, sy = power_sum(xs, 1), power_sum(ys, 1)
    sxy = sum((Fraction(x) * Fraction(y) for x, y in pairs), Fraction(0))
    cxy = n * sxy - sx * sy
    cxx = n * power_sum(xs, 2) - sx * sx
    cyy = n * power_sum(ys, 2) - sy * sy
    out["covariance"] = round_f64(cxy / (n * n))
    if cxx == 0:
        return dict(out, **{k: "Degenerate" for k in names[1:]})
    out["slope"] = round_f64(cxy / cxx)
    out["intercept"] = round_f64((sy * cxx - sx * cxy) / (n * cxx))
    if cyy == 0:
        return dict(out, r_squared="Degenerate", correlation="Degenerate")
    r = round_f64(cxy * cxy / (cxx * cyy))
    out["r_squared"] = r
    out["correlation"] = -math.sqrt(r) if cxy < 0 else math.sqrt(r)
    return out


# ---- byte records ------------------------------------------------------------------


def acc_record(n: int = 0, count: int = 0, flags: int = 0) -> bytes:
    """An AccRecord holding the integer n (two's complement in 2176 bits)."""
    return (n % 2 ** 2176).to_bytes(272, "little") + bytes([flags]) + struct.pack("<Q", count)


def product_record(n: int = 0, count: int = 0, flags: int = 0, lost: int = 0) -> bytes:
    return acc_record(n, count, flags) + bytes([lost])


# ---- strategies ----------------------------------------------------------------------

NON_FINITE = [math.nan, math.inf, -math.inf]

# Values at the edges that matter to moments: squares near the overflow and
# underflow thresholds (2^512, 2^-511, and up to 2^-484, where the error term
# of a square can fall between multiples of 2^-1074), cubes and fourth powers
# near overflow (2^341, 2^256), large offsets with small spread.
_edges = st.one_of(
    st.floats(min_value=2.0 ** -530, max_value=2.0 ** -480),
    st.floats(min_value=2.0 ** 250, max_value=2.0 ** 520),
    st.floats(min_value=2.0 ** -280, max_value=2.0 ** -230),
).flatmap(lambda v: st.sampled_from([v, -v]))
_offset = st.floats(min_value=-8.0, max_value=8.0, allow_nan=False).map(lambda v: 1e9 + v)
_ordinary = st.floats(min_value=-1e6, max_value=1e6, allow_nan=False)
_small_ints = st.integers(-20, 20).map(float)
moment_finite = st.one_of(
    _ordinary, _small_ints, _offset, _edges, st.sampled_from(SPECIAL_VALUES),
    st.floats(allow_nan=False, allow_infinity=False),
)
# Non-finite values are rare so that most lists reach the arithmetic.
moment_floats = st.one_of(*([moment_finite] * 12), st.sampled_from(NON_FINITE))


@st.composite
def moment_lists(draw, elements=moment_floats, max_size=12):
    """Lists with exact cancellations and repeated values among other values."""
    base = draw(st.lists(elements, max_size=max_size))
    extra = draw(st.lists(st.sampled_from(base), max_size=len(base))) if base else []
    negate = draw(st.booleans())
    return base + ([-v for v in extra] if negate else extra)
