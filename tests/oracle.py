"""Exact reference computations (fractions.Fraction) and hypothesis strategies
shared by the tests."""
from __future__ import annotations

import math
import struct
from fractions import Fraction

from hypothesis import strategies as st

MAX = 1.7976931348623157e308
TINY = 5e-324  # smallest subnormal
MIN_NORMAL = 2.2250738585072014e-308


def bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def from_bits(b: int) -> float:
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def same(a: float, b: float) -> bool:
    """Bit equality for binary64 values (NaN equal to NaN, 0.0 != -0.0)."""
    if math.isnan(a) and math.isnan(b):
        return True
    return bits(a) == bits(b)


def round_f64(q: Fraction) -> float:
    """q rounded to the nearest binary64, ties to even, overflow to infinity."""
    try:
        return float(q)  # int / int true division is correctly rounded
    except OverflowError:
        return math.inf if q > 0 else -math.inf


def round_binary(q: Fraction, p: int, emin: int, emax: int) -> float:
    """q rounded to a binary format with p fraction bits (ties to even); the
    result as a Python float. A negative value that rounds to zero is -0.0."""
    if q == 0:
        return 0.0
    neg = q < 0
    a = -q if neg else q
    k = a.numerator.bit_length() - a.denominator.bit_length()
    if Fraction(2) ** k > a:
        k -= 1
    elif Fraction(2) ** (k + 1) <= a:
        k += 1
    e = max(k, emin)
    scaled = a / Fraction(2) ** (e - p)
    r = scaled.numerator // scaled.denominator
    rem = scaled - r
    if rem > Fraction(1, 2) or (rem == Fraction(1, 2) and r % 2 == 1):
        r += 1
    if r >= 2 ** (p + 1):
        r //= 2
        e += 1
    if e > emax:
        v = math.inf
    else:
        v = math.ldexp(float(r), e - p)
    return -v if neg else v


def round_f32(q: Fraction) -> float:
    return round_binary(q, 23, -126, 127)


def to_f32(x: float) -> float:
    """The binary32 nearest to x (as the binary32 converter does)."""
    if math.isnan(x) or math.isinf(x):
        return x
    return round_f32(Fraction(x)) if x != 0 else x


def exact_sum(values) -> Fraction:
    return sum((Fraction(v) for v in values), Fraction(0))


def sum_readout(values, rounder=round_f64) -> float:
    """The specified readout of an exact sum: NaN, then both infinities (NaN),
    +inf, -inf, then the correctly rounded finite sum (a zero sum is +0.0)."""
    has_nan = any(math.isnan(v) for v in values)
    pos = any(v == math.inf for v in values)
    neg = any(v == -math.inf for v in values)
    if has_nan or (pos and neg):
        return math.nan
    if pos:
        return math.inf
    if neg:
        return -math.inf
    s = exact_sum(values)
    if s == 0:
        return 0.0
    return rounder(s)


# ---- strategies -----------------------------------------------------------

SPECIAL_VALUES = [
    0.0, -0.0, TINY, -TINY, MIN_NORMAL, -MIN_NORMAL, MAX, -MAX,
    2.0 ** 511, -(2.0 ** 511), 2.0 ** -511, 2.0 ** 256, 2.0 ** -256, -(2.0 ** -256),
    1.0, -1.0, 0.1, 1e16, -1e16, 2.0 ** 53, 2.0 ** -1022 - TINY,
]
NON_FINITE = [math.nan, math.inf, -math.inf]

finite_floats = st.floats(allow_nan=False, allow_infinity=False)
ordinary_floats = st.floats(min_value=-1e6, max_value=1e6, allow_nan=False, allow_infinity=False)
hard_finite = st.one_of(finite_floats, st.sampled_from(SPECIAL_VALUES), ordinary_floats)
hard_floats = st.one_of(hard_finite, st.sampled_from(NON_FINITE))


@st.composite
def cancelling_lists(draw, elements=hard_finite, max_size=30):
    """Lists that include exact cancellations (x and -x) among other values."""
    base = draw(st.lists(elements, max_size=max_size))
    mirrored = draw(st.lists(st.sampled_from(base), max_size=len(base))) if base else []
    return base + [-v for v in mirrored]


def splits(values, cuts):
    """Splits `values` into consecutive chunks at the sorted cut points."""
    cuts = sorted({c % (len(values) + 1) for c in cuts}) if values else []
    out, prev = [], 0
    for c in cuts:
        out.append(values[prev:c])
        prev = c
    out.append(values[prev:])
    return out


def total_order_key(x: float) -> int:
    """IEEE 754 totalOrder as a signed integer key on the bit pattern."""
    b = bits(x)
    s = b - (1 << 64) if b >> 63 else b
    return s ^ ((1 << 63) - 1) if s < 0 else s


def product_loses_exactness(a: float, b: float) -> bool:
    """Whether a product of two nonzero finite factors sets exactness_lost: its
    rounded value is below 2^-1022, or below 2^-969 with an exact value that is
    not a multiple of 2^-1074 (so its rounding error is not a binary64)."""
    if a == 0 or b == 0 or not (math.isfinite(a) and math.isfinite(b)):
        return False
    p = abs(a * b)
    if p >= 2.0 ** -969:
        return False
    return p < MIN_NORMAL or (Fraction(a) * Fraction(b) * 2 ** 1074).denominator != 1
