"""dot and DotF64: the exact dot product rounded once, with the ExactnessLost
and infinity rules; unequal lengths fail before anything changes."""
import math
import random
import struct
from fractions import Fraction

import pytest
from hypothesis import given, strategies as st

import tallix
from oracle import product_loses_exactness, round_f64, same



def dot_oracle(xs, ys):
    """The specified readout: products p and errors e enter exactly; an
    infinite p counts alone; exactness is lost for a nonzero pair whose rounding
    error cannot be held exactly."""
    nan = pos = neg = lost = False
    total = Fraction(0)
    for a, b in zip(xs, ys):
        p = a * b
        if math.isinf(p):
            pos |= p > 0
            neg |= p < 0
            continue
        if math.isnan(p):
            nan = True
            continue
        if product_loses_exactness(a, b):
            lost = True
        total += Fraction(a) * Fraction(b)  # p + e, exact when not lost
    if lost:
        return "lost"
    if nan or (pos and neg):
        return math.nan
    if pos:
        return math.inf
    if neg:
        return -math.inf
    return 0.0 if total == 0 else round_f64(total)


def call_dot(xs, ys):
    try:
        return tallix.dot(xs, ys)
    except ValueError as e:
        assert str(e) == "ExactnessLost"
        return "lost"

def assert_batch_equals_pairwise(xs, ys):
    """extend() over all pairs leaves the same state as push() pair by pair."""
    one = tallix.DotF64()
    for a, b in zip(xs, ys):
        one.push(a, b)
    batch = tallix.DotF64()
    batch.extend(xs, ys)
    assert one.state_hash() == batch.state_hash()
    return batch


def assert_matches_oracle(xs, ys):
    """dot equals the exact oracle (a value, or the ExactnessLost refusal)."""
    want = dot_oracle(xs, ys)
    assert want == call_dot(xs, ys) if isinstance(want, str) else same(call_dot(xs, ys), want)
    return want



# Products of these stay at or above 1e-280 (> 2^-969), where no error term
# can need bits below 2^-1074.
moderate = st.floats(min_value=-1e150, max_value=1e150, allow_nan=False).filter(
    lambda v: v == 0 or abs(v) > 1e-140)
any_float = st.floats()


@given(st.lists(st.tuples(moderate, moderate), max_size=40))
def test_dot_is_exact_product_sum_rounded_once(pairs):
    xs, ys = [a for a, _ in pairs], [b for _, b in pairs]
    got, want = call_dot(xs, ys), dot_oracle(xs, ys)
    assert want != "lost" and same(got, want)


@given(st.lists(st.tuples(any_float, any_float), max_size=30))
def test_dot_rules_for_any_values(pairs):
    xs, ys = [a for a, _ in pairs], [b for _, b in pairs]
    got, want = call_dot(xs, ys), dot_oracle(xs, ys)
    assert got == want if isinstance(want, str) else same(got, want)


def wide(n, seed, lo=-600, hi=600):
    rnd = random.Random(seed)
    return [rnd.choice([-1, 1]) * math.ldexp(1 + rnd.random(), rnd.randrange(lo, hi)) for _ in range(n)]


# Long arrays take the batched path; products spread over a wide range go
# through the product table. Specials are planted at given positions.
@pytest.mark.parametrize("n", [1023, 1024, 4091, 4092, 4093, 10000])
@pytest.mark.parametrize("plant", [None, (math.inf, 2.0), (-1e200, 1e200), (math.nan, 0.0), (math.inf, 0.0),
                                   (0.0, 1e-300), (1e-200, 1e-200)])
def test_batched_path_matches_pairwise_and_oracle(n, plant):
    xs, ys = wide(n, n), wide(n, n + 1)
    if plant:
        xs[n // 2], ys[n // 2] = plant
    assert_matches_oracle(xs, ys)
    assert_batch_equals_pairwise(xs, ys)


@pytest.mark.parametrize("xs, ys, want", [
    ([], [], 0.0),
    ([1e16, 1.0, -1e16], [1.0, 1.0, 1.0], 1.0),
    ([1 + 2 ** -30, -1.0], [1 + 2 ** -30, 1 + 2 ** -29], 2.0 ** -60),
    ([0.0], [1e-300], 0.0),
    ([1e200], [1e200], math.inf),
    ([1e200, 1e200], [1e200, -1e200], math.nan),
    ([math.inf], [0.0], math.nan),
])
def test_documented_cases(xs, ys, want):
    assert same(tallix.dot(xs, ys), want)
    d = tallix.DotF64()
    d.extend(xs, ys)
    assert same(d.value(), want)


def test_exactness_lost_is_sticky_through_merge():
    with pytest.raises(ValueError, match="^ExactnessLost$"):
        tallix.dot([1e-200], [1e-200])
    bad = tallix.DotF64()
    bad.push(1e-200, 1e-200)
    h = bad.state_hash()
    assert len(h) == 32
    with pytest.raises(ValueError, match="^ExactnessLost$"):
        bad.value()
    good = tallix.DotF64()
    good.push(2.0, 3.0)
    good.merge(bad)
    with pytest.raises(ValueError, match="^ExactnessLost$"):
        good.value()
    assert bad.state_hash() == h


def test_merge_of_halves_equals_one_pass():
    xs, ys = wide(3000, 5, -300, 300), wide(3000, 6, -300, 300)
    whole = tallix.DotF64()
    whole.extend(xs, ys)
    a, b = tallix.DotF64(), tallix.DotF64()
    a.extend(xs[:1700], ys[:1700])
    b.extend(xs[1700:], ys[1700:])
    a.merge(b)
    assert a.state_hash() == whole.state_hash() and same(a.value(), whole.value())


@pytest.mark.parametrize("xs, ys", [([1.0, 2.0], [3.0]), ([1.0], []), ([], [1.0])])
def test_unequal_lengths_raise_internal_failure_before_any_change(xs, ys):
    d = tallix.DotF64()
    d.push(1.5, 2.0)
    before = d.state_hash()
    for call in (lambda: d.extend(xs, ys), lambda: tallix.dot(xs, ys)):
        with pytest.raises(BaseException) as info:
            call()
        assert not isinstance(info.value, Exception)
        assert type(info.value).__bases__ == (BaseException,)
        msg = str(info.value)
        assert "dot product requires equal-length slices" in msg
        assert str(len(xs)) in msg and str(len(ys)) in msg
    assert d.state_hash() == before


def test_argument_errors():
    with pytest.raises(TypeError, match="^argument 'ys': "):
        tallix.dot([1.0], "ab")
    d = tallix.DotF64()
    with pytest.raises(TypeError, match="^argument 'other': 'SumF64' object cannot be converted to 'DotF64'"):
        d.merge(tallix.SumF64())
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        d.merge(d)
    assert tallix.dot(xs=[2.0], ys=[4.0]) == 8.0
    assert tallix.dot.__text_signature__ == "(xs, ys)"
    assert tallix.DotF64.push.__text_signature__ == "($self, a, b)"


# Long arrays (batched path) whose products all lie in [2^-1022, 2^-969):
# exactness is lost exactly when some product's error needs bits below
# 2^-1074, as pair by pair.
@pytest.mark.parametrize("n", [600, 5000])
@pytest.mark.parametrize("exact_errors", [True, False])
def test_batched_products_just_above_the_normal_range(n, exact_errors):
    rnd = random.Random(n)
    if exact_errors:  # few significant bits: every error is a multiple of 2^-1074
        pairs = [(math.ldexp(1 + rnd.randrange(8) / 8, -500), math.ldexp(1 + rnd.randrange(8) / 8, -505))
                 for _ in range(n)]
    else:
        pairs = [(math.ldexp(1 + rnd.random(), -500), math.ldexp(1 + rnd.random(), -505)) for _ in range(n)]
    xs, ys = [a for a, _ in pairs], [b for _, b in pairs]
    want = assert_matches_oracle(xs, ys)
    assert (want == "lost") == (not exact_errors)
    assert_batch_equals_pairwise(xs, ys)


# A product of normal magnitude (here about 2^-1000) whose rounding error
# needs bits below 2^-1074 is flagged by the pairwise and the batched path
# alike, so push and extend of the same pairs give the same state.
@pytest.mark.parametrize("n", [1, 1023, 1024, 5000])
def test_inexact_error_term_is_flagged_on_every_path(n):
    a = float.fromhex("0x1.0000000000001p-500")
    xs, ys = [1.0] * n, [0.5] * n
    xs[n // 2], ys[n // 2] = a, -a
    batch = assert_batch_equals_pairwise(xs, ys)
    for readout in (batch.value, lambda: tallix.dot(xs, ys)):
        with pytest.raises(ValueError, match="^ExactnessLost$"):
            readout()


# Factors of a few binades: the products, and separately their errors, are
# summed as narrow blocks, with specials planted among them.
@pytest.mark.parametrize("n", [2048, 4101])
@pytest.mark.parametrize("plant", [None, (math.inf, 2.0), (math.nan, 0.0), (1e-200, 1e-200), (1e300, 1e10)])
def test_batched_narrow_factors_match_pairwise_and_oracle(n, plant):
    xs, ys = wide(n, 3 * n, -4, 4), wide(n, 3 * n + 1, -4, 4)
    if plant:
        xs[n - 3], ys[n - 3] = plant
    assert_matches_oracle(xs, ys)
    assert_batch_equals_pairwise(xs, ys)


# Errors that are mostly zero (exact products of short factors), or zero
# throughout, beside products of a few binades.
@pytest.mark.parametrize("short_every", [1, 2, 50])
def test_batched_exact_products_among_narrow_ones(short_every):
    rnd = random.Random(short_every)
    n = 4100
    xs, ys = wide(n, 11, -3, 3), wide(n, 12, -3, 3)
    for i in range(0, n, short_every):
        xs[i], ys[i] = rnd.randrange(1, 64) / 8, -rnd.randrange(1, 64) / 16
    assert same(call_dot(xs, ys), dot_oracle(xs, ys))
    assert_batch_equals_pairwise(xs, ys)


# Long dot products go block by block (2048 pairs), each block guessing from
# the previous ones where its products and errors lie. These put, into one
# block well inside a long batch, what no guess allows for: specials, tiny
# products, and a jump of the whole block's magnitude up or down.
@pytest.mark.parametrize("event", [
    None,
    ("plant", (math.inf, 2.0)),
    ("plant", (math.nan, 1.0)),
    ("plant", (1e-200, 1e-200)),     # product underflows: exactness lost
    ("plant", (1e-160, 1e-160)),     # product below 2^-969 with an exact error
    ("plant", (1e300, 1e10)),        # product overflows
    ("plant", (0.0, 5.0)),
    ("scale", 2.0 ** 40),
    ("scale", 2.0 ** -40),
    ("scale", 2.0 ** 3),
    ("short", None),                 # a block of exact products: errors all zero
    ("top", 1), ("top", 2), ("top", 3), ("top", 4), ("top", 5), ("top", 6),  # one sign, all near 2^k times the earlier largest product
])
@pytest.mark.parametrize("block", [2, 7])
def test_long_batched_dot_with_an_unexpected_block(event, block):
    n = 2048 * 10 + 5
    xs, ys = wide(n, 40 + block, -1, 1), wide(n, 41 + block, -1, 1)
    lo, hi = 2048 * block, 2048 * (block + 1)
    if event is not None:
        kind, arg = event
        if kind == "plant":
            xs[lo + 100], ys[lo + 100] = arg
        elif kind == "scale":
            xs[lo:hi] = [x * arg for x in xs[lo:hi]]
        elif kind == "top":
            top = max(abs(x * y) for x, y in zip(xs[:lo], ys[:lo]))
            rnd = random.Random(arg)
            xs[lo:hi] = [math.ldexp(2 - rnd.random() * 2.0 ** -8, math.frexp(top)[1] + arg - 1) for _ in range(hi - lo)]
            ys[lo:hi] = [1 + rnd.random() * 2.0 ** -9 for _ in range(hi - lo)]
        else:
            xs[lo:hi] = [float(i % 50 - 25) for i in range(hi - lo)]
            ys[lo:hi] = [float(i % 7 + 1) / 4 for i in range(hi - lo)]
    assert_matches_oracle(xs, ys)
    assert_batch_equals_pairwise(xs, ys)


# Every block made of exact products (errors zero throughout), then ordinary
# blocks again.
def test_long_batched_dot_of_exact_products():
    n = 2048 * 6
    xs = [float(i % 101 - 50) for i in range(n)] + wide(4096, 51, -2, 2)
    ys = [float(i % 13 + 1) / 8 for i in range(n)] + wide(4096, 52, -2, 2)
    assert_matches_oracle(xs, ys)
    assert_batch_equals_pairwise(xs, ys)
