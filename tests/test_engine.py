"""The batch engine against the per-value path: every extend (and dot) must
leave exactly the state that adding the same values one by one leaves, on data
that drives each route of the engine (narrow blocks, exceptions, bins, the
product table, the switches between them), at lengths and positions around
the block boundaries; and under a writer racing with the read, the state of
one value read per element.

The module runs once per kernel table this machine has (TALLIX_KERNELS caps
the table; see test_every_kernel_table)."""
import math
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import tallix
from machine import kernel_tables, lesser_kernel_tables, refusal
from oracle import MAX, MIN_NORMAL, TINY

BLOCK = 2048  # values per narrow block
W = 8  # the widest vector: positions around a boundary cover a whole vector

# Lengths on both sides of every threshold: the per-value path below 64, one
# block, several blocks, the skip stretch after a miss (8 blocks), the bins'
# classification blocks (512) and the product table's (512).
LENGTHS = sorted({n for base in (64, 512, BLOCK, 2 * BLOCK, 10 * BLOCK) for n in range(base - W - 1, base + W + 2)}
                 | {1, 7, 8, 9, 1000, 3 * BLOCK + 513})

# Positions around the first block boundaries, for planted values.
POSITIONS = sorted({p for b in (0, BLOCK, 2 * BLOCK) for p in range(b - W - 1, b + W + 1) if p >= 0})

SPECIALS = [math.nan, math.inf, -math.inf, 0.0, -0.0, TINY, -TINY, MIN_NORMAL, MAX, -MAX, 2.0 ** 511, 2.0 ** -511,
            2.0 ** -1022 - TINY, 1e300, -1e-300]


def adversarial(rng, n):
    """Random bits: every finite exponent, subnormals, both signs."""
    u = rng.integers(0, 2 ** 64, n, dtype=np.uint64)
    e = (u >> np.uint64(52)) & np.uint64(0x7FF)
    u = np.where(e == 0x7FF, u & ~np.uint64(1 << 62), u)
    return u.view(np.float64)


def drift(rng, n, per_value):
    """Exponents drifting by `per_value` binades per value, random signs."""
    e = np.clip(np.round(np.arange(n) * per_value) - 40, -1000, 1000).astype(np.int64)
    return rng.choice([-1.0, 1.0], n) * np.ldexp(1 + rng.random(n), e)


def window_edges(rng, n):
    """Blocks whose exponents span exactly the narrow window (30 binades below
    the top a guess leaves) and one binade more, with the largest low parts."""
    top = rng.integers(-20, 20)
    span = np.where(np.arange(n) // BLOCK % 2 == 0, 28, 31)
    e = top - rng.integers(0, span + 1)
    return rng.choice([-1.0, 1.0], n) * np.ldexp(2 - 2.0 ** -52, e)


def loguniform(rng, n, decades):
    """Random signs, magnitudes log-uniform over 10**-decades .. 10**decades."""
    return rng.choice([-1.0, 1.0], n) * 10.0 ** rng.uniform(-decades, decades, n)


def level_edges(rng, n):
    """Blocks for the spread route, on both sides of its window: blocks A
    span the most binades that L levels take (L = 2 .. 6 in turn) below a
    largest value of exponent t, with the largest low parts; each block B
    after two A has values exactly at, just inside and just outside the
    window that A leaves (its bottom and its top)."""
    x = np.empty(n)
    t = int(rng.integers(-30, 30))
    for b in range(0, n, BLOCK):
        m = min(BLOCK, n - b)
        k = b // BLOCK
        levels = 2 + (k // 3) % 5  # with the variant below, every pair in 20 triples
        s0 = 40 * levels - 16
        e = t - rng.integers(0, s0 + 1, m)
        v = np.ldexp(2 - 2.0 ** -52 * rng.integers(1, 4, m), e)
        v[0] = np.ldexp(2 - 2.0 ** -52, t)
        if m > 1:
            v[1] = np.ldexp(1.5, t - s0)
        if k % 3 == 2 and m > 3:
            variant = (k // 3) % 4
            bottom = t - s0 - 4
            v[2] = [np.ldexp(1 + 2.0 ** -52, bottom), np.ldexp(1.0, bottom), np.ldexp(2 - 2.0 ** -52, bottom - 1),
                    np.ldexp(1 + 2.0 ** -52, bottom)][variant]
            v[3] = [np.ldexp(2 - 2.0 ** -52, t + 2), np.ldexp(2 - 2.0 ** -52, t + 2), np.ldexp(2 - 2.0 ** -52, t + 2),
                    np.ldexp(1.0, t + 3)][variant]
        x[b:b + m] = v * rng.choice([-1.0, 1.0], m)
    return x


def spread_specials(rng, n):
    """Log-uniform data over 1e+-10 with a special value at every position
    around the block boundaries."""
    x = loguniform(rng, n, 10)
    for i, p in enumerate(q for q in POSITIONS if q < n):
        x[p] = SPECIALS[i % len(SPECIALS)]
    return x


def planted(rng, n):
    """Normal data with a special value at every position around the block
    boundaries."""
    x = rng.standard_normal(n)
    for i, p in enumerate(q for q in POSITIONS if q < n):
        x[p] = SPECIALS[i % len(SPECIALS)]
    return x


KINDS = {
    "normal": lambda rng, n: rng.standard_normal(n),
    "adversarial": adversarial,
    "drift_up": lambda rng, n: drift(rng, n, 0.05),
    "drift_down": lambda rng, n: drift(rng, n, 0.05)[::-1].copy(),
    "drift_fast": lambda rng, n: drift(rng, n, 0.7),
    "window_edges": window_edges,
    "planted": planted,
    "sparse": lambda rng, n: np.where(rng.random(n) < 0.05, rng.standard_normal(n), 0.0),
    "integers": lambda rng, n: rng.integers(-1000, 1000, n).astype(np.float64),
    "tiny": lambda rng, n: rng.standard_normal(n) * 1e-160,
    "vanishing": lambda rng, n: rng.standard_normal(n) * 1e-200,  # squares and products underflow to zero
    "huge": lambda rng, n: rng.standard_normal(n) * 1e160,
    "subnormal": lambda rng, n: rng.standard_normal(n) * 1e-310,
    "loguniform_3": lambda rng, n: loguniform(rng, n, 3),
    "loguniform_10": lambda rng, n: loguniform(rng, n, 10),
    "loguniform_30": lambda rng, n: loguniform(rng, n, 30),
    "lognormal": lambda rng, n: rng.lognormal(0.0, 3.0, n),
    "level_edges": level_edges,
    "spread_specials": spread_specials,
    "spread_drift": lambda rng, n: loguniform(rng, n, 10) * 2.0 ** np.round(np.arange(n) * 0.02),
    "spread_tiny": lambda rng, n: loguniform(rng, n, 10) * 1e-280,
}


def data(kind, n, seed):
    return np.ascontiguousarray(KINDS[kind](np.random.default_rng(seed), n), dtype=np.float64)


def one_by_one(cls, method, *columns):
    obj = cls()
    add = getattr(obj, method)
    for item in zip(*columns):
        add(*item)
    return obj


def check_values(xs):
    ref = one_by_one(tallix.SumF64, "add", xs.tolist()).to_bytes()
    f = tallix.FastSumF64()
    f.extend(xs)
    assert f.finish().to_bytes() == ref
    s = tallix.SumF64()
    s.extend(xs)
    assert s.to_bytes() == ref


def check_pairs(xs, ys):
    ref = one_by_one(tallix.DotF64, "push", xs.tolist(), ys.tolist())
    d = tallix.DotF64()
    d.extend(xs, ys)
    assert d.state_hash() == ref.state_hash()


def check_squares(xs):
    ref = one_by_one(tallix.MomentsF64, "add", xs.tolist()).to_bytes()
    m = tallix.MomentsF64()
    m.extend(xs)
    assert m.to_bytes() == ref


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_differential_values_at_every_length(kind):
    for i, n in enumerate(LENGTHS):
        check_values(data(kind, n, 1000 + i))


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_differential_squares_at_every_length(kind):
    for i, n in enumerate(LENGTHS):
        check_squares(data(kind, n, 2000 + i))


@pytest.mark.parametrize("kind_x, kind_y", [(k, k) for k in sorted(KINDS)] + [
    ("normal", "adversarial"), ("normal", "tiny"), ("huge", "huge"), ("tiny", "tiny"), ("sparse", "planted"),
    ("integers", "integers"), ("drift_up", "drift_down"), ("subnormal", "huge"), ("window_edges", "normal"),
    ("loguniform_10", "normal"), ("lognormal", "loguniform_3"), ("level_edges", "normal"),
    ("loguniform_3", "spread_specials"), ("spread_tiny", "loguniform_10")])
def test_differential_pairs_at_every_length(kind_x, kind_y):
    for i, n in enumerate(LENGTHS):
        check_pairs(data(kind_x, n, 3000 + i), data(kind_y, n, 4000 + i))


@pytest.mark.parametrize("kind", ["level_edges", "loguniform_10", "spread_specials"])
def test_differential_spread_route_over_many_blocks(kind):
    # Long enough for every level count and edge of level_edges (60 blocks),
    # with the blocks shifted against the engine's at a few offsets.
    base = data(kind, 62 * BLOCK, 6)
    for off in (0, 1, W - 1):
        xs = base[off:off + 60 * BLOCK + off]
        check_values(xs)
        check_squares(xs)
        check_pairs(xs, data("normal", len(xs), 7))


@pytest.mark.parametrize("kind", ["normal", "adversarial", "planted", "drift_fast", "level_edges", "loguniform_10"])
def test_differential_at_every_start_alignment(kind):
    # The same values read from every offset of a buffer (unaligned starts).
    base = data(kind, 3 * BLOCK + 3 * W, 5)
    for off in range(W):
        xs = base[off:off + 3 * BLOCK + W]
        check_values(xs)
        check_squares(xs)
        check_pairs(xs, base[W - off:W - off + len(xs)])


@pytest.mark.parametrize("kind", ["normal", "adversarial", "planted", "huge"])
def test_differential_multi_array_states_across_chunks(kind):
    # The states that copy a chunk (2^14 values) of each input before summing.
    n = (1 << 14) + 3 * BLOCK + 5
    xs, ys = data(kind, n, 6), data("normal", n, 7)
    for cls, cols in ((tallix.CovF64, (xs, ys)), (tallix.WeightedMomentsF64, (xs, ys)), (tallix.Moments4F64, (xs,))):
        ref = one_by_one(cls, "add", *(c.tolist() for c in cols))
        obj = cls()
        obj.extend(*cols)
        assert obj.to_bytes() == ref.to_bytes(), cls.__name__
    f32 = one_by_one(tallix.SumF32, "add", xs.tolist())
    s = tallix.SumF32()
    s.extend(xs)
    assert s.to_bytes() == f32.to_bytes()


def test_differential_rows_in_column_blocks():
    d, n = 3, 2048 + 5
    rows = np.concatenate([data("planted", n, 8).reshape(n, 1), data("adversarial", n, 9).reshape(n, 1) * 1e-250,
                           data("normal", n, 10).reshape(n, 1)], axis=1)
    ys = data("drift_up", n, 11)
    ref = tallix.CovMatrixF64(d)
    for row, y in zip(rows.tolist(), ys.tolist()):
        ref.add(row, y)
    m = tallix.CovMatrixF64(d)
    m.extend(rows, ys)
    assert m.encode() == ref.encode()


def check_rows(rows, ys):
    ref = tallix.CovMatrixF64(rows.shape[1])
    for row, y in zip(rows.tolist(), ys.tolist()):
        ref.add(row, y)
    m = tallix.CovMatrixF64(rows.shape[1])
    m.extend(rows, ys)
    assert m.encode() == ref.encode()


def outliers(rng, n, count, exponent):
    """Normal data with `count` values near 2^exponent at random rows (the
    rows taken out of a block's copy, or too many of them)."""
    x = rng.standard_normal(n)
    x[rng.choice(n, min(count, n), replace=False)] = rng.choice([-1.0, 1.0], min(count, n)) * np.ldexp(
        1 + rng.random(min(count, n)), exponent)
    return x


# Columns for the cross sums of a block of rows: those whose products fit one
# window, those with a few values far below the others (at and past the
# column's span), with too many of them, with values whose products leave the
# window's range, and the engine's other kinds of data.
ROW_COLUMNS = {
    "normal": KINDS["normal"],
    "zeros": lambda rng, n: np.zeros(n),
    "sparse": KINDS["sparse"],
    "few_small": lambda rng, n: outliers(rng, n, 3, -20),
    "span_edge": lambda rng, n: outliers(rng, n, 5, -13),
    "many_small": lambda rng, n: outliers(rng, n, 200, -25),
    "few_subnormal": lambda rng, n: outliers(rng, n, 2, -1060),
    "planted": KINDS["planted"],
    "adversarial": KINDS["adversarial"],
    "vanishing": KINDS["vanishing"],
    "huge": KINDS["huge"],
    "near_max": lambda rng, n: (1 + rng.random(n)) * 2.0 ** 1016,  # above every window of values
    "scaled_down": lambda rng, n: rng.standard_normal(n) * 2.0 ** -40,
    "window_edges": KINDS["window_edges"],
    "loguniform_10": KINDS["loguniform_10"],
    "loguniform_30": KINDS["loguniform_30"],
    "lognormal": KINDS["lognormal"],
    "level_edges": KINDS["level_edges"],
    "spread_tiny": KINDS["spread_tiny"],
}


def row_table(kinds, n, seed):
    rng = np.random.default_rng(seed)
    return np.ascontiguousarray(np.stack([ROW_COLUMNS[k](rng, n) for k in kinds], axis=1))


@pytest.mark.parametrize("kinds", [
    ("normal", "normal", "normal"),
    ("normal", "zeros", "few_small"),
    ("span_edge", "few_small", "normal"),
    ("many_small", "normal", "few_subnormal"),
    ("planted", "normal", "sparse"),
    ("adversarial", "normal", "few_small"),
    ("vanishing", "huge", "normal"),
    ("near_max", "scaled_down", "few_small"),
    ("window_edges", "window_edges", "span_edge"),
    ("loguniform_10", "normal", "lognormal"),
    ("loguniform_30", "loguniform_10", "few_small"),
    ("level_edges", "spread_tiny", "loguniform_10"),
])
@pytest.mark.parametrize("n", [511, 2048 + 5, 8192 + 17, 3 * 8192 + 100])
def test_differential_rows_cross_sums(kinds, n):
    table = row_table(kinds, n, n)
    check_rows(table[:, :-1], table[:, -1].copy())
    check_rows(table, table[:, 0].copy())  # y also a column: pairs of equal columns


@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_differential_rows_at_the_window_limits(sign):
    # Products at the top of their window with the largest low parts, all of
    # one sign, and one product 2 * kColumnSpan + 1 = 29 binades below them
    # with its last bit set: the finest grid the sums of a block must keep.
    n = 2048
    big = sign * (2.0 - 2.0 ** -52)
    a = np.full(n, big)
    b = np.full(n, 2.0 - 2.0 ** -52)
    a[n // 2] = sign * math.ldexp(1.0 + 2.0 ** -52, -14)
    b[n // 2] = math.ldexp(1.0 + 2.0 ** -52, -14)
    check_rows(np.stack([a, b], axis=1), b.copy())


def test_extends_interleaved_with_adds_keep_no_residue():
    # Each batch leaves the thread's bins and table empty: a batch after a
    # wide one, and single adds between them, see nothing of it.
    rng = np.random.default_rng(12)
    f, ref = tallix.FastSumF64(), tallix.SumF64()
    d, dref = tallix.DotF64(), tallix.DotF64()
    for kind in ["adversarial", "normal", "drift_fast", "planted", "adversarial", "sparse"]:
        xs = data(kind, int(rng.integers(60, 5 * BLOCK)), int(rng.integers(1 << 30)))
        f.extend(xs)
        d.extend(xs, xs[::-1].copy())
        for v in xs.tolist():
            ref.add(v)
        for a, b in zip(xs.tolist(), xs[::-1].tolist()):
            dref.push(a, b)
        f.add(1.5)
        ref.add(1.5)
    assert f.finish().to_bytes() == ref.to_bytes()
    assert d.state_hash() == dref.state_hash()


# ---- every kernel table --------------------------------------------------------

@pytest.mark.skipif(os.environ.get("TALLIX_KERNELS") is not None, reason="already running under a chosen table")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="under the sanitizers every table runs in the native check (test_engine_native.py)")
@pytest.mark.parametrize("table", lesser_kernel_tables())
def test_every_kernel_table(table):
    # The lesser tables of this machine run the differential tests above in a
    # process of their own (the table is chosen once per process).
    env = dict(os.environ, TALLIX_KERNELS=table, TALLIX_HYPOTHESIS_PROFILE="quick",
               PYTHONPATH=os.pathsep.join([os.path.dirname(tallix.__file__), *sys.path]))
    here = os.path.dirname(os.path.abspath(__file__))
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", "-k", "differential",
                        os.path.join(here, "test_engine.py")], env=env, capture_output=True, text=True, cwd=here)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]


# ---- TALLIX_KERNELS, read at import ------------------------------------------------

ALL_TABLES = ["avx512", "avx2", "generic"]


@pytest.mark.parametrize("setting", ["no-such-table", "AVX2", "avx2 ", "generic,avx2", "sse2"])
def test_an_unknown_table_refuses_the_import(setting):
    runs = ", ".join(kernel_tables())
    assert refusal(setting) == f"TALLIX_KERNELS={setting}: no such kernel table; this machine runs {runs}"


@pytest.mark.parametrize("table", ALL_TABLES)
def test_a_table_this_machine_cannot_run_refuses_the_import(table):
    if table in kernel_tables():
        assert refusal(table) is None
    else:
        runs = ", ".join(kernel_tables())
        assert refusal(table) == f"TALLIX_KERNELS={table}: this machine cannot run that kernel table; it runs {runs}"


def test_an_empty_setting_is_no_setting():
    assert refusal("") is None


def test_the_tables_are_a_ladder():
    # Best first, always ending with the portable table.
    tables = kernel_tables()
    assert tables == [t for t in ALL_TABLES if t in tables] and tables[-1] == "generic"


# ---- a writer racing with the read -------------------------------------------------
#
# numpy releases the interpreter lock while it copies, so another thread can
# refill an array while an extend reads it. Whatever the interleaving, each
# element must be read once: the state is that of one value per element,
# with the flags of exactly those values, and every sum of a state (a value
# and its square, x and x*y) is formed from the same reads. The writer's
# stores are not atomic per element (a copy may store bytes in any order), so
# an element may also read as a byte-wise mixture of its old and new value:
# the fills are chosen so that the mixtures are few and known.

UNIT = 2 ** 1074  # N of the value 1.0


def acc_record(record):
    """(N / 2^1074 as a Fraction, flags byte, count) of a 281-byte AccRecord."""
    from fractions import Fraction
    n = int.from_bytes(record[:272], "little", signed=True)
    return Fraction(n, UNIT), record[272], int.from_bytes(record[273:281], "little")


class Flipper:
    """A thread that keeps overwriting the whole array with one of two fills."""

    def __init__(self, arr, fills):
        self.arr, self.fills, self.stop = arr, fills, False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop:
            for f in self.fills:
                np.copyto(self.arr, f)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()


NAN, POS_INF = 1, 2  # flag bits


def test_racing_writer_all_ones_or_all_nan():
    # Elements read as 1.0 or NaN, or as their byte mixtures 1.5 (0x3FF8...)
    # and +inf (0x7FF0...). The finite values read sum to k1 + 1.5 k15; a
    # value and its square come from one read, so the sums of the values and
    # of their squares (k1 + 2.25 k15) give the same counts and the same
    # flags. The first bug this catches: a sum of n values that are all 1.0
    # or NaN coming out finite and below n (a NaN read for the flags, a 1.0
    # for the sum).
    n = 1 << 20
    a = np.ones(n)
    ones = np.ones(n)
    overlapped = 0
    with Flipper(a, [np.full(n, np.nan), ones]):
        for _ in range(40):
            f = tallix.FastSumF64()
            f.extend(a)
            s, flags, count = acc_record(f.finish().to_bytes())
            assert count == n and flags & ~(NAN | POS_INF) == 0
            k15 = 2 * (s - n) if flags == 0 else None  # all n read finite: s = n + k15 / 2
            assert k15 is None or (k15.denominator == 1 and 0 <= k15 <= n)
            overlapped += 0 < s < n

            v = tallix.dot(a, ones)
            assert math.isnan(v) or v == math.inf or n <= v <= 1.5 * n

            m = tallix.MomentsF64()
            m.extend(a)
            b = m.to_bytes()
            sx, fx, cx = acc_record(b[:281])
            sxx, fxx, cxx = acc_record(b[281:562])
            assert cx == n and cxx == 2 * n and fx == fxx
            k15 = (sxx - sx) * 4 / 3
            k1 = sx - k15 * 3 / 2
            assert k15.denominator == 1 and k1.denominator == 1 and k15 >= 0 and k1 >= 0 and k1 + k15 <= n
            assert fx == 0 or k1 + k15 < n
            overlapped += 0 < k1 + k15 < n
    # The test is only as good as the overlap it got (which a single core may
    # not give).
    assert overlapped > 0 or (os.cpu_count() or 1) < 2


def test_racing_writer_two_values_sum_of_one_read_each():
    # Fills that differ in their last byte only (1 and 1 + 255 * 2^-52), so
    # that no mixture is a third value: the sums of a state must be those of
    # k ones and n - k of the other value for one k, the same k for every sum.
    from fractions import Fraction
    n = 1 << 20
    other = 1.0 + 255 * 2.0 ** -52
    d, d2 = Fraction(other) - 1, Fraction(other) ** 2 - 1
    a = np.ones(n)
    ones = np.ones(n)
    with Flipper(a, [np.full(n, other), ones]):
        for _ in range(30):
            m = tallix.MomentsF64()
            m.extend(a)
            b = m.to_bytes()
            sx, _, _ = acc_record(b[:281])
            sxx, _, _ = acc_record(b[281:562])
            j = (sx - n) / d  # values read as `other`
            assert j.denominator == 1 and 0 <= j <= n and sxx == n + j * d2

            c = tallix.CovF64()
            c.extend(a, ones)
            b = c.to_bytes()
            cx, _, _ = acc_record(b[:281])
            cxx, _, _ = acc_record(b[562:843])
            cxy, _, _ = acc_record(b[1126:1407])
            j = (cx - n) / d
            assert j.denominator == 1 and 0 <= j <= n and cxx == n + j * d2 and cxy == cx

            f = tallix.FastSumF64()
            f.extend(a)
            s, _, _ = acc_record(f.finish().to_bytes())
            assert ((s - n) / d).denominator == 1


def test_racing_writer_spread_blocks_sum_of_one_read_each():
    # Every block spans 80 binades (the spread route): 2^40 and 1.5 * 2^-40
    # in turn, and the writer changes the last byte of the large ones only
    # (2^40 + 255 * 2^-12), so that each sum must be that of j changed values
    # for one j, the same j for the values, their squares and the products
    # (by ones).
    from fractions import Fraction
    n = 1 << 20
    big, other, small = 2.0 ** 40, 2.0 ** 40 + 255 * 2.0 ** -12, 1.5 * 2.0 ** -40
    pattern = np.where(np.arange(n) % 2 == 0, big, small)
    changed = np.where(np.arange(n) % 2 == 0, other, small)
    base = (n // 2) * (Fraction(big) + Fraction(small))
    base2 = (n // 2) * (Fraction(big) ** 2 + Fraction(small) ** 2)
    d, d2 = Fraction(other) - Fraction(big), Fraction(other) ** 2 - Fraction(big) ** 2
    a = pattern.copy()
    ones = np.ones(n)
    with Flipper(a, [changed, pattern]):
        for _ in range(20):
            f = tallix.FastSumF64()
            f.extend(a)
            s, flags, _ = acc_record(f.finish().to_bytes())
            j = (s - base) / d
            assert flags == 0 and j.denominator == 1 and 0 <= j <= n // 2

            m = tallix.MomentsF64()
            m.extend(a)
            b = m.to_bytes()
            sx, _, _ = acc_record(b[:281])
            sxx, _, _ = acc_record(b[281:562])
            j = (sx - base) / d
            assert j.denominator == 1 and 0 <= j <= n // 2 and sxx == base2 + j * d2

            c = tallix.CovF64()
            c.extend(a, ones)
            b = c.to_bytes()
            cx, _, _ = acc_record(b[:281])
            cxx, _, _ = acc_record(b[562:843])
            cxy, _, _ = acc_record(b[1126:1407])
            j = (cx - base) / d
            assert j.denominator == 1 and 0 <= j <= n // 2 and cxx == base2 + j * d2 and cxy == cx


# The worst case for the low parts of a narrow block, at the window a guess
# gives: a first block of values in [1, 2) makes the next block's window
# reach two binades higher (top binade [4, 8)) and 30 binades below that top.
# In the second block every large value leaves almost the largest low part
# (half a unit of the split, 2^-38), all of one sign, and one small value
# with its last bit set fixes the finest grid the total must keep: at the
# window's bottom binade the sums are still exact; one binade lower the value
# must go its own way. The bottom binade's first value (exactly its power of
# two) and the largest value below it sit on the edge of the block's range
# test; a subnormal whose bits fit in 32 is nonzero with no exponent at all.
@pytest.mark.parametrize("small", [math.ldexp(1.0 + 2.0 ** -52, -28), math.ldexp(1.0 + 2.0 ** -52, -29),
                                   math.ldexp(1.0 + 2.0 ** -52, -30), math.ldexp(1.0, -28),
                                   math.ldexp(2.0 - 2.0 ** -52, -29), 2.0 ** -1050, TINY])
@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_window_limits_with_largest_low_parts(small, sign):
    first = [sign * (1.0 + 2.0 ** -40 - 2.0 ** -52)] * BLOCK
    big = sign * (4.0 + 2.0 ** -38 - 2.0 ** -50)
    small = sign * small
    for pos in (0, W - 1, BLOCK // 2, BLOCK - 1):
        second = [big] * BLOCK
        second[pos] = small
        check_values(np.array(first + second))


# Small values among normal data: a power of two and the largest value below
# it, for every binade that the bottom of a window of squares (or of
# products with a normal factor) can fall on, so that some sit exactly on
# the bound below which a value leaves its block, and some just under it.
@pytest.mark.parametrize("scale", [1.0, 2.0 ** -300, 2.0 ** 300])
def test_small_values_around_the_bottom_of_a_window(scale):
    rng = np.random.default_rng(7)
    x = rng.standard_normal(4 * BLOCK)
    planted = [s * v for k in range(-40, 4) for v in (2.0 ** k, math.nextafter(2.0 ** k, 0)) for s in (1.0, -1.0)]
    x[rng.choice(len(x), len(planted), replace=False)] = planted
    x *= scale
    check_values(x)
    check_squares(x)
    check_pairs(x, rng.standard_normal(len(x)))


# A block without a guess whose first values span more binades than the
# most levels take is summed by the bins (the product table) alone; the
# blocks after it go back to the other routes. Spans on both sides of the
# limits (110 binades for values with their squares, 229 for products, 230
# for values), at the start of a batch and after blocks of random bits.
@pytest.mark.parametrize("span", [109, 110, 111, 228, 229, 230, 231, 2000])
@pytest.mark.parametrize("where", [0, 3 * BLOCK])
def test_a_first_block_too_wide_for_any_levels(span, where):
    rng = np.random.default_rng(span + where)
    x = rng.standard_normal(20 * BLOCK)
    x[:where] = adversarial(rng, where)
    x[where] = math.ldexp(1.5, span // 2)
    x[where + 7] = -math.ldexp(1.25, span // 2 - span)
    x[where + 1000] = math.inf if span == 2000 else 3.0
    check_values(x)
    check_squares(x)
    check_pairs(x, rng.standard_normal(len(x)))


# The product table takes the pairs of normal factors whose exact product is
# (Ma Mb) 2^pos units of 2^-1074 with 1 <= pos <= 1992 (pos = Ea + Eb -
# 1076): products from 2^-969 up to the largest that rounds to a finite
# value. Pairs on both sides of both limits, with the smallest and the
# largest significands, zero factors and subnormal ones, planted among
# factors whose products spread over the whole range, so that the batch goes
# through the table; products that overflow and special factors apart, as
# their flags would hide a wrong sum.
def limit_pairs(positions, significands):
    pairs = []
    for pos in positions:
        for ma, mb in significands:
            for ea in (1, 1023, 2046):
                eb = pos + 1076 - ea
                if 1 <= eb <= 2046:
                    pairs.append((ma * 2.0 ** (ea - 1023), mb * 2.0 ** (eb - 1023)))
    return pairs


SMALLEST, LARGEST = (1.0, 1.0), (2 - 2.0 ** -52, 2 - 2.0 ** -52)
TABLE_LIMITS = {
    "bottom": limit_pairs((-1, 0, 1, 2), (SMALLEST, LARGEST, (1.0, 2 - 2.0 ** -52))),
    "top": limit_pairs((1991, 1992, 1993, 1994), (SMALLEST, (1.0, 1.5))),
    "top, largest": limit_pairs((1991, 1992), (LARGEST,)),
    "overflow": limit_pairs((1993,), (LARGEST,)),
    "zeros and subnormals": [(0.0, 3.0), (-0.0, -MAX), (0.0, 2.0 ** 1000), (TINY, MAX), (MIN_NORMAL / 2, 2.0 ** 1000),
                             (MIN_NORMAL, 2.0 ** 60), (MIN_NORMAL / 2, MIN_NORMAL)],
    "specials": [(0.0, math.inf), (math.inf, -0.0), (math.nan, 1.0), (-math.inf, 2.0 ** -1000)],
}


@pytest.mark.parametrize("group", sorted(TABLE_LIMITS))
def test_pairs_at_the_limits_of_the_product_table(group):
    rng = np.random.default_rng(17)
    n = 6 * BLOCK
    a = rng.choice([-1.0, 1.0], n) * np.ldexp(1 + rng.random(n), rng.integers(-480, 480, n))
    b = rng.choice([-1.0, 1.0], n) * np.ldexp(1 + rng.random(n), rng.integers(-480, 480, n))
    planted = TABLE_LIMITS[group]
    where = rng.choice(np.arange(BLOCK, n), len(planted) * 4, replace=False)
    for k, i in enumerate(where):  # each pair four times: in both orders, three times with a plus sign
        x, y = planted[k % len(planted)]
        s = -1.0 if k // len(planted) == 3 else 1.0
        a[i], b[i] = (s * x, y) if k // len(planted) % 2 else (y, s * x)
    check_pairs(a, b)
