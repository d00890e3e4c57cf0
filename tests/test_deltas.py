"""DeltasSum: the correctly rounded exact sum of values added one at a time."""
import math

import pytest
from hypothesis import given, strategies as st

import tallix
from oracle import cancelling_lists, hard_floats, same, sum_readout


def deltas(values):
    d = tallix.DeltasSum()
    for v in values:
        d.add(v)
    return d


@pytest.mark.parametrize(
    "values, expected",
    [
        ([], 0.0),
        ([1e308, 1e308, -1e308], 1e308),
        ([-1e308, 1e308, 1e308], 1e308),
        ([0.1] * 10, 1.0),  # one rounding; naive summation gives 0.9999999999999999
        ([math.inf, 1.0], math.inf),
        ([math.inf, 1.0, -math.inf], math.nan),
        ([-math.inf, -1.0], -math.inf),
        ([math.nan, 1.0], math.nan),
        ([-0.0], 0.0),
        ([1.0, -1.0], 0.0),
    ],
)
def test_value(values, expected):
    d = deltas(values)
    assert same(d.value(), expected)
    assert same(d.value(), expected)  # reading does not change the state


@given(st.one_of(st.lists(hard_floats, max_size=40), cancelling_lists()), st.randoms())
def test_value_is_the_exact_sum_in_any_order(values, rnd):
    shuffled = values[:]
    rnd.shuffle(shuffled)
    assert same(deltas(shuffled).value(), sum_readout(values))


def test_argument_errors():
    d = deltas([2.0])
    with pytest.raises(TypeError, match="^argument 'x': "):
        d.add("1")
    with pytest.raises(OverflowError):
        d.add(10**400)
    with pytest.raises(TypeError, match=r"^DeltasSum.__new__\(\) takes 0 positional arguments but 1 was given$"):
        tallix.DeltasSum(1)
    d.add(x=1)
    assert d.value() == 3.0
