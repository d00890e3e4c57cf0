"""FastSumF64: any mix of add and extend gives exactly the SumF64 state of the
same values (bytes, hash, value), across the batch boundaries."""
import math

import pytest
from hypothesis import given, strategies as st

import tallix
from oracle import MAX, TINY, hard_floats, same, sum_readout


def sum_f64(values):
    s = tallix.SumF64()
    for v in values:
        s.add(v)
    return s


def fast_of(parts):
    """parts: list of ("add", x) or ("extend", [xs])."""
    f = tallix.FastSumF64()
    for kind, v in parts:
        if kind == "add":
            f.add(v)
        else:
            f.extend(v)
    return f


def assert_same_state(f, values):
    ref = sum_f64(values)
    got = f.finish()
    assert type(got) is tallix.SumF64
    assert got.to_bytes() == ref.to_bytes()
    assert got.state_hash() == ref.state_hash()
    assert same(got.value(), ref.value())
    assert same(got.value(), sum_readout(values))
    assert f.count() == len(values)


@st.composite
def add_extend_mixes(draw):
    parts, values = [], []
    for _ in range(draw(st.integers(0, 6))):
        if draw(st.booleans()):
            x = draw(hard_floats)
            parts.append(("add", x))
            values.append(x)
        else:
            xs = draw(st.lists(hard_floats, max_size=40))
            parts.append(("extend", xs))
            values.extend(xs)
    return parts, values


@given(add_extend_mixes())
def test_any_mix_of_add_and_extend_equals_sumf64(mix):
    parts, values = mix
    assert_same_state(fast_of(parts), values)


@given(st.lists(hard_floats, min_size=1, max_size=12), st.integers(0, 2**32))
def test_long_batches_equal_sumf64(pattern, seed):
    # Long extends take the binned path; build them from a small pattern so
    # the oracle stays cheap while every value kind reaches the bins.
    import random
    rnd = random.Random(seed)
    values = [rnd.choice(pattern) * rnd.choice([1.0, -1.0]) for _ in range(5000)]
    assert_same_state(fast_of([("extend", values)]), values)


def spread(n, seed=1):
    """n finite values with exponents over the whole range and random signs."""
    import random
    import struct
    rnd = random.Random(seed)
    out = []
    for _ in range(n):
        e = rnd.randrange(0, 2047)
        bits_ = (rnd.getrandbits(1) << 63) | (e << 52) | rnd.getrandbits(52)
        out.append(struct.unpack("<d", struct.pack("<Q", bits_))[0])
    return out


# Sizes around the regime and block boundaries of extend (below 64 values a
# batch goes value by value; blocks of 2048, classified 512 at a time), with
# exponents spread over the whole range.
@pytest.mark.parametrize("n", [0, 1, 511, 512, 2047, 2048, 4096, 4097, 8175, 8176, 8177, 16353, 20000])
def test_extend_sizes_equal_one_by_one(n):
    values = spread(n, seed=n)
    assert_same_state(fast_of([("extend", values)]), values)


@pytest.mark.parametrize("adds", [511, 512, 513, 1023, 1024])
def test_adds_then_extend(adds):
    head = spread(adds, seed=adds)
    tail = spread(4097, seed=adds + 1)
    f = fast_of([("add", x) for x in head])
    before = f.finish().to_bytes()
    assert before == sum_f64(head).to_bytes()
    f.extend(tail)
    assert_same_state(f, head + tail)


def test_finish_twice_gives_equal_distinct_objects_and_leaves_state():
    f = fast_of([("extend", [0.1, 0.2, 0.3])])
    a, b = f.finish(), f.finish()
    assert a is not b and a.to_bytes() == b.to_bytes()
    assert f.count() == 3
    f.add(1.0)
    assert f.finish().value() == sum_readout([0.1, 0.2, 0.3, 1.0])
    assert a.count() == 3  # the earlier result is independent


def test_extend_empty_changes_nothing():
    f = tallix.FastSumF64()
    f.add(1.5)
    before = f.finish().to_bytes()
    f.extend([])
    assert f.finish().to_bytes() == before and f.count() == 1


@pytest.mark.parametrize("through", ["add", "extend"])
def test_largest_finite_overflows_only_in_rounding(through):
    f = tallix.FastSumF64()
    for x in (MAX, -MAX):
        if through == "add":
            for _ in range(10_000):
                f.add(x)
        else:
            f.extend([x] * 10_000)
        if x > 0:
            assert f.finish().value() == math.inf
    assert f.finish().value() == 0.0
    assert f.count() == 20_000


@pytest.mark.parametrize("specials", [[math.nan], [math.inf], [-math.inf], [math.inf, -math.inf],
                                      [-math.nan, 1.0]])
@pytest.mark.parametrize("n", [10, 9000])
def test_non_finite_values_set_flags_like_add(specials, n):
    values = spread(n, seed=7)
    for i, s in enumerate(specials):
        values[(i * 7919) % n] = s
    assert_same_state(fast_of([("extend", values)]), values)
    assert fast_of([("extend", values)]).finish().to_bytes() == fast_of([("add", v) for v in values]).finish().to_bytes()


def test_subnormals_and_zeros_in_long_batches():
    values = [TINY, -TINY, 0.0, -0.0, 2.0 ** -1022, -(2.0 ** -1030)] * 2000
    assert_same_state(fast_of([("extend", values)]), values)


def test_errors_leave_state_unchanged():
    f = fast_of([("add", 1.0)])
    before = f.finish().to_bytes()
    with pytest.raises(TypeError, match="^argument 'xs': "):
        f.extend([1.0, "x"])
    with pytest.raises(TypeError, match="^argument 'xs': "):
        f.extend("123")
    with pytest.raises(TypeError, match="^argument 'xs': 'int' object cannot be converted to 'Sequence'"):
        f.extend(5)
    assert f.finish().to_bytes() == before and f.count() == 1


def test_reentry_from_float_conversion_is_refused():
    f = tallix.FastSumF64()

    class Sneaky:
        def __float__(self):
            f.count()
            return 1.0

    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        f.extend([Sneaky()])
    assert f.count() == 0


def test_docstrings_are_bare_signatures():
    assert tallix.FastSumF64.extend.__doc__ is None
    assert tallix.FastSumF64.extend.__text_signature__ == "($self, xs)"
    assert tallix.FastSumF64.finish.__text_signature__ == "($self)"


# One value repeated: a narrow block of equal values, or (for the largest and
# the subnormal values, outside every window) one row of the bins taking the
# whole batch, whose word sums must be carried into the register exactly (the
# highest exponent reaches the register's top words).
@pytest.mark.parametrize("x", [MAX, -MAX, 2.0 - 2.0 ** -52, -(2.0 ** -1022) * (2 - 2.0 ** -52), TINY * (2 ** 52 - 1)])
def test_one_bin_taking_a_long_batch(x):
    values = [x] * 70000
    assert_same_state(fast_of([("extend", values)]), values)


def test_batches_leave_no_residue_for_the_next():
    # Non-finite values and cancelling magnitudes in one batch must not leak
    # into a later batch of another accumulator.
    dirty = spread(5000, seed=3) + [math.inf, -math.inf, math.nan] * 3 + [MAX, -MAX] * 700
    fast_of([("extend", dirty)])
    tallix.DotF64().extend(dirty, [1.0] * len(dirty))
    clean = spread(3000, seed=4)
    assert_same_state(fast_of([("extend", clean)]), clean)


def block_of(top, low, n, seed):
    """n values with full random significands and random signs, exponents in
    [low, top) (values of 2**(e-1) to 2**e), the top binade always present,
    plus a few zeros."""
    import random

    rng = random.Random(seed)
    out = []
    for i in range(n):
        e = top if i % 97 == 0 else rng.randrange(low, top + 1)
        m = rng.getrandbits(52) | (1 << 52)
        out.append(rng.choice([-1.0, 1.0]) * math.ldexp(m, e - 53))
    for i in range(0, n, 301):
        out[i] = 0.0
    return out


# Blocks whose exponents span a few binades are summed with exact double
# arithmetic relative to the block's largest value; these put the largest
# value and the span on both sides of where that stops applying.
@pytest.mark.parametrize("top, low", [
    (1, -28),        # 30 binades in all: summed as narrow blocks
    (1, -29),        # 31 binades: the widest narrow blocks
    (1, -30),        # one binade further: the bins
    (1, -31),
    (1, 0),          # one binade
    (1011, 980),     # largest top with room above it
    (1012, 1000),    # no room above: falls back
    (1024, 1020),    # up to the largest finite values
    (-1000, -1021),  # near the subnormal range
    (-1000, -1022),  # the smallest values subnormal
    (-1000, -1074),  # subnormal range
])
@pytest.mark.parametrize("n", [2048, 2 * 2048 + 13])
def test_narrow_blocks_equal_sumf64(top, low, n):
    values = block_of(top, low, n, seed=top * 7 + low)
    f = tallix.FastSumF64()
    f.extend(values)
    assert_same_state(f, values)


def test_narrow_block_cancelling_to_zero_and_one_ulp():
    xs = block_of(3, -20, 4096, seed=5)
    values = xs + [-x for x in xs] + [2.0 ** -70, 1.0, -1.0]
    f = tallix.FastSumF64()
    f.extend(values)
    assert_same_state(f, values)


# The worst case for the low parts of a narrow block: every large value
# leaves almost the largest low part (about 2^-40 below values in [1, 2)),
# all of one sign, and one small value with its last bit set fixes the finest
# grid the total must keep.
@pytest.mark.parametrize("span", [29, 30, 31])
@pytest.mark.parametrize("sign", [1.0, -1.0])
@pytest.mark.parametrize("n", [2048, 4096])
def test_narrow_block_largest_low_parts(span, sign, n):
    big = sign * (1.0 + 2.0 ** -40 - 2.0 ** -52)
    small = math.ldexp(1.0 + 2.0 ** -52, -span)
    values = [big] * (n - 1) + [small]
    f = tallix.FastSumF64()
    f.extend(values)
    assert_same_state(f, values)


def runs_of(kinds, seed):
    """Runs of 2048 values, one per letter of `kinds`: n narrow (one binade
    around 1), w wide (exponents over the whole range)."""
    import random
    rnd = random.Random(seed)
    out = []
    for i, kind in enumerate(kinds):
        if kind == "n":
            out.extend(rnd.uniform(-2.0, 2.0) for _ in range(2048))
        else:
            out.extend(spread(2048, seed=seed * 1000 + i))
    return out


# After a run that is not narrow, the following runs go to the bins without
# the narrow test; batches that switch between the two kinds of runs at every
# offset of that stretch must still give the exact state.
@pytest.mark.parametrize("kinds", ["nwn", "wnnnnnnnnnnw", "w" * 12 + "n" * 3, "nw" * 8, "wwnwwwnnnnnnnnnnnw"])
def test_batches_switching_between_narrow_and_wide_runs(kinds):
    values = runs_of(kinds, seed=len(kinds))
    for cut in (len(values), len(values) - 1000):
        assert_same_state(fast_of([("extend", values[:cut])]), values[:cut])


# The bins are folded sixteen rows (exponents) at a time; these fill whole
# groups of rows, at the group edges and at both ends of the range, with
# largest significands of one sign, so that the group sums are as large as
# a batch can make them.
@pytest.mark.parametrize("exponents", [
    range(-1074, -1074 + 20),   # subnormals and the first normal rows
    range(-1023 + 14, -1023 + 19),
    range(-1023 + 30, -1023 + 66),
    range(-10, 40),
    range(960, 1024),
])
@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_full_row_groups_fold_exactly(exponents, sign):
    top = [sign * math.ldexp(2 ** 53 - 1, e - 52) for e in exponents]
    values = [v for v in top if v != 0.0] * (80000 // len(top))
    assert_same_state(fast_of([("extend", values)]), values)
