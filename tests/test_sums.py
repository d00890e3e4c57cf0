"""SumF64 / SumF32: correctly rounded exact sums, independent of order and of
how the work was split and merged."""
import math
import random

import pytest
from hypothesis import given, strategies as st

import tallix
from oracle import (MAX, TINY, cancelling_lists, hard_finite, hard_floats, round_f32, same,
                    splits, sum_readout, to_f32)
from samples import filled, merge_tree

F64 = tallix.SumF64
F32 = tallix.SumF32


# Hard cases with their exact expectations, and what each exercises.
HARD_F64 = [
    ([], 0.0),                                        # empty reads +0.0
    ([-0.0], 0.0),                                    # a zero sum is +0.0, never -0.0
    ([-0.0, -0.0], 0.0),
    ([5.0, -5.0], 0.0),                               # exact cancellation
    ([0.1, 0.2], 0.30000000000000004),                # one rounding, like one addition
    ([1e16, 1.0, -1e16], 1.0),                        # catastrophic cancellation
    ([2.0 ** 53, 1.0], 2.0 ** 53),                    # tie to even (down)
    ([2.0 ** 53, 1.0, TINY], 2.0 ** 53 + 2),          # sticky bit breaks the tie
    ([2.0 ** 53 + 2, 1.0], 2.0 ** 53 + 4),            # tie to even (up)
    ([MAX, MAX], math.inf),                           # overflow to infinity
    ([MAX, 2.0 ** 970], math.inf),                    # tie above MAX goes to the even side: inf
    ([MAX, 2.0 ** 969], MAX),                         # below the tie stays at MAX
    ([-MAX, -(2.0 ** 970)], -math.inf),
    ([TINY, TINY, TINY], 3 * TINY),                   # subnormal sums are exact
    ([2.0 ** -1022, -TINY], 2.0 ** -1022 - TINY),      # normal/subnormal boundary
    ([TINY, -TINY * 2], -TINY),
    ([1.0, 2.0 ** -60, -1.0], 2.0 ** -60),            # carry across limbs and back
    ([2.0 ** 1000, -(2.0 ** 1000), 2.0 ** -1000], 2.0 ** -1000),
    ([-1.0] + [2.0 ** -1074] * 3, -1.0 + 3 * 2.0 ** -1074),
    ([MAX] * 4 + [-MAX] * 4 + [1.5], 1.5),           # headroom above the binary64 range
    ([math.inf, -math.inf], math.nan),                # both infinities: NaN
    ([math.nan, math.inf], math.nan),                 # NaN wins
    ([math.inf, 1.0, -MAX], math.inf),
    ([-math.inf, MAX], -math.inf),
]


@pytest.mark.parametrize("values,expected", HARD_F64)
def test_f64_hard_cases(values, expected):
    for order in (values, values[::-1]):
        assert same(filled(F64, order).value(), expected)


HARD_F32 = [
    ([0.1], 0.10000000149011612),                     # the binary32 nearest 0.1 is added
    ([1e39], math.inf),                               # beyond binary32: infinity before adding
    ([-1e39], -math.inf),
    ([-(2.0 ** -150)], 0.0),                           # the input rounds to -0.0; zero sums read +0.0
    ([2.0 ** 127, 2.0 ** 127], math.inf),             # sum beyond binary32 range
    ([3.4028234663852886e38, 2.0 ** 103], math.inf),  # tie above the largest binary32
    ([3.4028234663852886e38, 2.0 ** 102], 3.4028234663852886e38),
    ([2.0 ** -149, 2.0 ** -149], 2.0 ** -148),
    ([16777216.0, 1.0], 16777216.0),                  # tie to even in binary32
    ([16777216.0, 1.0, 2.0 ** -149], 16777218.0),
    ([math.nan], math.nan),
]


@pytest.mark.parametrize("values,expected", HARD_F32)
def test_f32_hard_cases(values, expected):
    assert same(filled(F32, values).value(), expected)


def test_f32_readout_rounds_sum_not_inputs():
    # Decoded states can hold values that are not binary32: the readout rounds
    # the exact sum once. -2^-150 - 2^-1074 lies just below the tie: -2^-149.
    s = F64()
    s.add(-(2.0 ** -150))
    s.add(-(2.0 ** -1074))
    assert same(F32.from_bytes(s.to_bytes()).value(), -(2.0 ** -149))
    t = F64()
    t.add(-(2.0 ** -150))
    assert same(F32.from_bytes(t.to_bytes()).value(), -0.0)


@given(st.lists(hard_floats, max_size=40))
def test_f64_value_is_correctly_rounded_exact_sum(values):
    assert same(filled(F64, values).value(), sum_readout(values))


@given(st.lists(hard_floats, max_size=40))
def test_f32_value_is_correctly_rounded_exact_sum(values):
    narrowed = [to_f32(v) for v in values]
    assert same(filled(F32, values).value(), sum_readout(narrowed, round_f32))


@given(cancelling_lists())
def test_f64_exact_under_cancellation(values):
    assert same(filled(F64, values).value(), sum_readout(values))


@given(st.lists(hard_floats, max_size=40), st.randoms(use_true_random=False),
       st.lists(st.integers(min_value=0), max_size=6))
def test_order_and_merge_tree_independence(values, rnd, cuts):
    reference = filled(F64, values)
    shuffled = list(values)
    rnd.shuffle(shuffled)
    merged = merge_tree([filled(F64, chunk) for chunk in splits(shuffled, cuts)], rnd)
    assert merged.to_bytes() == reference.to_bytes()
    assert merged.state_hash() == reference.state_hash()
    assert merged.count() == len(values)
    assert same(merged.value(), reference.value())


@given(st.lists(hard_finite, max_size=20), st.lists(hard_floats, max_size=20))
def test_unmerge_inverts_merge(a_values, b_values):
    a, b = filled(F64, a_values), filled(F64, b_values)
    before = a.to_bytes()
    a.merge(b)
    done = a.try_unmerge(b)
    flagged = any(math.isnan(v) or math.isinf(v) for v in b_values)
    assert done is (not flagged)
    if done:
        assert a.to_bytes() == before


def test_try_unmerge_refusals_change_nothing():
    a = filled(F64, [1.0, 2.0])
    state = a.to_bytes()
    assert a.try_unmerge(filled(F64, [math.nan])) is False
    assert a.try_unmerge(filled(F64, [math.inf])) is False
    assert a.try_unmerge(filled(F64, [1.0, 1.0, 1.0])) is False  # larger count
    assert a.to_bytes() == state
    assert a.try_unmerge(filled(F64, [0.5, 0.5])) is True  # equal counts are accepted
    assert a.count() == 0 and a.value() == 2.0


def test_unmerge_of_never_merged_state_leaves_exact_difference():
    a = filled(F64, [10.0, 1.0, 1.0])
    a.try_unmerge(filled(F64, [0.25]))
    assert a.value() == 11.75 and a.count() == 2


def test_flags_merge_and_stay():
    a = filled(F64, [1.0])
    a.merge(filled(F64, [math.inf]))
    assert a.value() == math.inf
    a.merge(filled(F64, [-math.inf]))
    assert math.isnan(a.value())
    assert a.count() == 3


def test_count_counts_every_value():
    s = filled(F64, [0.0, -0.0, math.nan, math.inf, 1.0])
    assert s.count() == 5
    s.add(x=2)  # int accepted by the float converter
    assert s.count() == 6 and math.isnan(s.value())


def test_count_saturates():
    rec = bytearray(F64().to_bytes())
    rec[273:281] = (2 ** 64 - 1).to_bytes(8, "little")
    s = F64.from_bytes(bytes(rec))
    s.add(1.0)
    assert s.count() == 2 ** 64 - 1
    s.merge(s.from_bytes(bytes(rec)))
    assert s.count() == 2 ** 64 - 1


def test_large_random_sums_match_fsum():
    rnd = random.Random(7)
    values = [rnd.uniform(-1, 1) * 10.0 ** rnd.randint(-300, 300) for _ in range(5000)]
    assert filled(F64, values).value() == math.fsum(values)
