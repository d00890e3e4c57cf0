"""The exact accumulator's width: sums are held modulo 2^2176 (two's complement,
unit 2^-1074), so a running sum whose magnitude reaches 2^1101 wraps around.
Only repeated self-merging (or more than 2^77 additions of the largest finite
value) gets there. Because the arithmetic is modular, an intermediate
wrap-around is harmless as long as the final sum is back in range."""
from fractions import Fraction

import pytest

import tallix
from oracle import round_f64

MAX = 1.7976931348623157e308
WIDTH = 2176
UNIT = Fraction(1, 2**1074)


def wrapped(total):
    """The value the register holds for an exact sum `total`."""
    n = int(total / UNIT)
    n = (n + 2 ** (WIDTH - 1)) % 2**WIDTH - 2 ** (WIDTH - 1)
    return n * UNIT


def doubled(x, times):
    s = tallix.SumF64()
    s.add(x)
    for _ in range(times):
        s.merge(tallix.SumF64.from_bytes(s.to_bytes()))
    return s


@pytest.mark.parametrize("times", [76, 77, 78, 79, 80, 100])
def test_doubling_the_largest_value_wraps_past_2_to_the_1101(times):
    s = doubled(MAX, times)
    exact = Fraction(MAX) * 2**times
    held = wrapped(exact)
    if exact < 2**1101:
        assert held == exact and s.value() == float("inf")  # in range: overflows to +inf as documented
    else:
        assert held != exact
        assert s.value() == round_f64(held)
    assert s.count() == min(2**times, 2**64 - 1)  # the count saturates


def test_wrap_then_cancel_is_exact():
    times = 90  # both partial sums have wrapped many times over
    up, down = doubled(MAX, times), doubled(-MAX, times)
    assert up.value() == round_f64(wrapped(Fraction(MAX) * 2**times))  # not +inf: the sum has wrapped
    up.merge(down)
    assert up.value() == 0.0
    extra = tallix.SumF64()
    extra.add(1.5)
    extra.add(2.0**-1074)
    up.merge(extra)
    assert up.value() == 1.5
    up.try_unmerge(extra)
    assert up.value() == 0.0


def test_single_value_doubling_back_in_range():
    """2^k copies of 2^-1074 merged, then cancelled by the same number of
    copies of its negation that had wrapped: the sum is exact again."""
    tiny = doubled(2.0**-1074, 2200)  # 2^2200 units: far beyond the register
    neg = doubled(-(2.0**-1074), 2200)
    assert tiny.value() == round_f64(wrapped(Fraction(2) ** (2200 - 1074)))
    tiny.merge(neg)
    assert tiny.value() == 0.0
