"""Exact rational evaluation: the reading of accumulator limbs as signed
integers and the once-rounded quotient, observed through the statistics.

A CovF64 state decoded with one pair, zero sums of x and y and product sums
P (of x*y) and Q (of x*x) has slope() = P/Q rounded once, for any 2176-bit
two's complement P and Q; a MomentsF64 state with count 1 has mean() = N *
2^-1074 for the integer N of its sum."""
import math
from fractions import Fraction

import pytest
from hypothesis import given
from hypothesis import strategies as st

import tallix
from moment_oracle import acc_record, product_record
from oracle import MAX, TINY, round_f64, same

LO, HI = -(2 ** 2175), 2 ** 2175 - 1
TOP_BIT = 1 << 2175  # only bit 63 of limb 33: -2^2175
BIT_2174 = 1 << 2174  # only bit 62 of limb 33
ALL_ONES = 2 ** 2176 - 1  # every limb all ones: -1


def ratio(num: int, den: int) -> float:
    """round_ratio(num, den) through CovF64.slope()."""
    b = (acc_record(0, 1) + acc_record(0, 1) + product_record(den, 2) + product_record(0, 2)
         + product_record(num, 2))
    return tallix.CovF64.from_bytes(b).slope()


def mean_of_limbs(n: int) -> float:
    return tallix.MomentsF64.from_bytes(acc_record(n, 1) + product_record()).mean()


@pytest.mark.parametrize(
    "limbs, value",
    [
        (ALL_ONES, -TINY),  # -1
        (0, 0.0),
        (1, TINY),
        (TOP_BIT, -math.inf),  # -2^2175 * 2^-1074 = -2^1101
        (BIT_2174, math.inf),
        (2 ** 1074 * 3, 3.0),
        (2 ** 2176 - 2 ** 1074, -1.0),
    ],
)
def test_limbs_as_twos_complement(limbs, value):
    assert same(mean_of_limbs(limbs), value)


def test_limbs_extremes_exactly():
    assert ratio(ALL_ONES, 1) == -1.0
    assert ratio(TOP_BIT, BIT_2174) == -2.0
    assert ratio(BIT_2174, 2 ** 1200) == 2.0 ** 974
    assert ratio(TOP_BIT, TOP_BIT) == 1.0
    assert ratio(TOP_BIT - 1, 1) == math.inf  # 2^2175 - 1, the largest positive


@pytest.mark.parametrize(
    "num, den, want",
    [
        (0, -5, 0.0),  # zero is +0.0 whatever the signs
        (0, 5, 0.0),
        (1, 3, 1.0 / 3.0),
        (-1, 3, -1.0 / 3.0),
        (1, -3, -1.0 / 3.0),
        (-1, -3, 1.0 / 3.0),
        (1, 2 ** 1074, TINY),  # smallest subnormal
        (1, 2 ** 1075, 0.0),  # tie between 0 and TINY: the even 0
        (3, 2 ** 1076, TINY),  # 0.75 * TINY rounds up
        (-1, 2 ** 1076, -0.0),  # negative values that round to zero keep the sign
        (1, -(2 ** 1076), -0.0),
        (2 ** 1024 - 2 ** 970, 1, math.inf),  # tie above the largest finite goes to even: overflow
        (2 ** 1024 - 2 ** 971, 1, MAX),
        (-(2 ** 1024 - 2 ** 970) + 1, 1, -MAX),  # just below the tie
        (2 ** 53 + 1, 1, 2.0 ** 53),  # tie to even
        (2 ** 53 + 3, 1, 2.0 ** 53 + 4),
        (2 ** 54 - 1, 1, 2.0 ** 54),  # rounding up carries into the next binade
        (2 ** 52 - 1, 2 ** 1074, 2.0 ** -1022 - TINY),  # the largest subnormal
        (2 ** 53 - 1, 2 ** 1075, 2.0 ** -1022),  # half-way above it: the even neighbour is the smallest normal
        (2 ** 53 - 3, 2 ** 1075, 2.0 ** -1022 - 2 * TINY),  # half-way, odd neighbour above: rounds down
        (2 ** 1100, 2 ** 76, math.inf),  # exactly 2^1024
        (-(2 ** 2000), 2 ** 975, -math.inf),
        (1, 2 ** 2175 - 1, 0.0),
        (7, 7, 1.0),
        (10 ** 600, 10 ** 300, 1e300),
    ],
)
def test_round_ratio_hard_cases(num, den, want):
    assert same(ratio(num, den), want), (ratio(num, den), want)


def _ints():
    edge = st.builds(
        lambda k, d, s: s * (2 ** k + d), st.integers(0, 2174), st.integers(-3, 3), st.sampled_from([1, -1])
    )
    # 54-bit odd significands: exact ties when divided by a power of two
    tie = st.builds(lambda t, j: (2 ** 53 + 2 * t + 1) << j, st.integers(0, 2 ** 52 - 1), st.integers(0, 2100))
    return st.one_of(st.integers(LO, HI), edge, tie, st.integers(-(2 ** 64), 2 ** 64)).filter(
        lambda v: LO <= v <= HI
    )


def _pow2():
    return st.integers(0, 2174).map(lambda k: 2 ** k)


@given(_ints(), st.one_of(_ints(), _pow2()).filter(lambda d: d != 0))
def test_round_ratio_is_the_correctly_rounded_quotient(num, den):
    assert same(ratio(num, den), round_f64(Fraction(num, den)))


@given(_ints())
def test_mean_of_limbs_is_the_rounded_sum(n):
    assert same(mean_of_limbs(n), round_f64(Fraction(n, 2 ** 1074)))
