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
from machine import lesser_kernel_tables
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
    ("integers", "integers"), ("drift_up", "drift_down"), ("subnormal", "huge"), ("window_edges", "normal")])
def test_differential_pairs_at_every_length(kind_x, kind_y):
    for i, n in enumerate(LENGTHS):
        check_pairs(data(kind_x, n, 3000 + i), data(kind_y, n, 4000 + i))


@pytest.mark.parametrize("kind", ["normal", "adversarial", "planted", "drift_fast"])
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
    env = dict(os.environ, TALLIX_KERNELS=table, TALLIX_HYPOTHESIS_PROFILE="quick")
    here = os.path.dirname(os.path.abspath(__file__))
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", "-k", "differential",
                        os.path.join(here, "test_engine.py")], env=env, capture_output=True, text=True, cwd=here)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]


# ---- a writer racing with the read -------------------------------------------------

UNIT = 2 ** 1074  # N of the value 1.0


def limbs_of(record):
    """(N / 2^1074, flags byte, count) of a 281-byte AccRecord whose value is an
    integer."""
    n = int.from_bytes(record[:272], "little", signed=True)
    assert n % UNIT == 0
    return n // UNIT, record[272], int.from_bytes(record[273:281], "little")


class Flipper:
    """A thread that keeps overwriting the whole array with one of two fills
    (numpy releases the interpreter lock while it copies)."""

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


NAN_FLAG = 1


def test_racing_writer_all_ones_or_all_nan():
    # Every element reads as 1.0 or as NaN: the exact sum of the values read
    # is k (the 1.0 count) with the NaN flag set exactly when k < n, so the
    # value is n or NaN, and a value and its square come from the same read.
    n = 1 << 20
    a = np.ones(n)
    ones = np.ones(n)
    mixed = 0
    with Flipper(a, [np.full(n, np.nan), ones]):
        for _ in range(40):
            f = tallix.FastSumF64()
            f.extend(a)
            k, flags, count = limbs_of(f.finish().to_bytes())
            assert count == n and 0 <= k <= n and flags == (NAN_FLAG if k < n else 0)
            mixed += 0 < k < n

            v = tallix.dot(a, ones)
            assert math.isnan(v) or v == n

            m = tallix.MomentsF64()
            m.extend(a)
            b = m.to_bytes()
            kx, fx, cx = limbs_of(b[:281])
            kxx, fxx, cxx = limbs_of(b[281:562])
            assert cx == n and cxx == 2 * n
            assert kx == kxx and fx == fxx == (NAN_FLAG if kx < n else 0)
            mixed += 0 < kx < n
    # The test is only as good as the overlap it got.
    assert mixed > 0


def test_racing_writer_two_values_sum_of_one_read_each():
    # Elements flip between 1.0 and 2.0: every sum must be that of k ones and
    # n - k twos for one k, the same k for every sum of the state.
    n = 1 << 20
    a = np.ones(n)
    ones = np.ones(n)
    with Flipper(a, [np.full(n, 2.0), ones]):
        for _ in range(30):
            m = tallix.MomentsF64()
            m.extend(a)
            b = m.to_bytes()
            s1, _, _ = limbs_of(b[:281])
            s2, _, _ = limbs_of(b[281:562])
            k1 = 2 * n - s1  # sum = k + 2 (n - k)
            k2 = (4 * n - s2) / 3  # sum of squares = k + 4 (n - k)
            assert 0 <= k1 <= n and k1 == k2

            c = tallix.CovF64()
            c.extend(a, ones)
            b = c.to_bytes()
            sx, _, _ = limbs_of(b[:281])
            sxx, _, _ = limbs_of(b[562:843])
            sxy, _, _ = limbs_of(b[1126:1407])
            kx = 2 * n - sx
            assert 4 * n - sxx == 3 * kx and 2 * n - sxy == kx

            v = tallix.dot(a, ones)
            assert v == int(v) and n <= v <= 2 * n


# The worst case for the low parts of a narrow block, at the window a guess
# gives: a first block of values in [1, 2) makes the next block's window
# reach two binades higher (top binade [4, 8)) and 30 binades below that top.
# In the second block every large value leaves almost the largest low part
# (half a unit of the split, 2^-38), all of one sign, and one small value
# with its last bit set fixes the finest grid the total must keep: at the
# window's bottom binade the sums are still exact; one binade lower the value
# must go its own way.
@pytest.mark.parametrize("small_exponent", [-28, -29, -30])
@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_window_limits_with_largest_low_parts(small_exponent, sign):
    first = [sign * (1.0 + 2.0 ** -40 - 2.0 ** -52)] * BLOCK
    big = sign * (4.0 + 2.0 ** -38 - 2.0 ** -50)
    small = sign * math.ldexp(1.0 + 2.0 ** -52, small_exponent)
    for pos in (0, W - 1, BLOCK // 2, BLOCK - 1):
        second = [big] * BLOCK
        second[pos] = small
        check_values(np.array(first + second))

