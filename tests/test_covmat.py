"""CovMatrixF64: exact sums and cross sums of rows, covariances, the binary64
and exact regression tiers, merge / sub, and the encoded form."""
import hashlib
import math
import random
import struct
from fractions import Fraction

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tallix
from oracle import round_f64, same
from samples import filled, merge_tree

CovMatrixF64 = tallix.CovMatrixF64


@pytest.fixture(scope="module")
def internal_error():
    m = CovMatrixF64(2)
    try:
        m.add([1.0], 2.0)
    except BaseException as e:  # noqa: BLE001 - the type is what we want
        return type(e)
    pytest.fail("a short row was accepted")


# ---- exact oracles ----------------------------------------------------------


class Sums:
    """The exact state of a set of rows as Fractions."""

    def __init__(self, d, rows=()):
        self.d = d
        self.n = 0
        self.s = [Fraction(0)] * d
        self.sy = Fraction(0)
        self.p = [[Fraction(0)] * d for _ in range(d)]
        self.q = [Fraction(0)] * d
        for x, y in rows:
            self.n += 1
            fx = [Fraction(v) for v in x]
            fy = Fraction(y)
            for a in range(d):
                self.s[a] += fx[a]
                self.q[a] += fx[a] * fy
                for b in range(d):
                    self.p[a][b] += fx[a] * fx[b]
            self.sy += fy


def float_regression(st_):
    """The prescribed binary64 Gauss-Jordan elimination, step by step (Python
    floats are binary64 and never contract a*b-c)."""
    d, n = st_.d, st_.n
    if n == 0:
        return "Empty"
    mean = lambda v: round_f64(v / n)  # noqa: E731
    M = [[0.0] * (d + 2) for _ in range(d + 1)]
    M[0][0] = 1.0
    for k in range(d):
        M[0][k + 1] = M[k + 1][0] = mean(st_.s[k])
    M[0][d + 1] = mean(st_.sy)
    for t in range(d):
        for j in range(t, d):
            M[t + 1][j + 1] = M[j + 1][t + 1] = mean(st_.p[t][j])
        M[t + 1][d + 1] = mean(st_.q[t])
    for u in range(d + 1):
        p = u
        for r in range(u + 1, d + 1):
            if abs(M[r][u]) > abs(M[p][u]):
                p = r
        M[u], M[p] = M[p], M[u]
        if M[u][u] == 0.0:
            return "Degenerate"
        for j in range(d + 1):
            if j == u:
                continue
            f = M[j][u] / M[u][u]
            if f == 0.0:
                continue
            for k in range(u, d + 2):
                prod = M[u][k] * f
                M[j][k] = M[j][k] - prod
    return [M[k][d + 1] / M[k][k] for k in range(d + 1)]


def exact_regression(st_):
    """The least-squares solution of the normal equations in Fractions,
    each coefficient rounded once."""
    d, n = st_.d, st_.n
    if n == 0:
        return "Empty"
    m = d + 1
    A = [[Fraction(n)] + list(st_.s)] + [[st_.s[a]] + list(st_.p[a]) for a in range(d)]
    r = [st_.sy] + list(st_.q)
    aug = [A[i] + [r[i]] for i in range(m)]
    for c in range(m):
        piv = next((i for i in range(c, m) if aug[i][c] != 0), None)
        if piv is None:
            return "Degenerate"
        aug[c], aug[piv] = aug[piv], aug[c]
        for i in range(m):
            if i != c and aug[i][c] != 0:
                f = aug[i][c] / aug[c][c]
                aug[i] = [a - f * b for a, b in zip(aug[i], aug[c])]
    return [round_f64(aug[i][m] / aug[i][i]) for i in range(m)]


def covariance_oracle(st_, i, j):
    n = st_.n
    return round_f64((n * st_.p[i][j] - st_.s[i] * st_.s[j]) / (n * n))


def outcome(fn):
    try:
        return fn()
    except ValueError as e:
        return str(e)


def same_list(a, b):
    if isinstance(a, str) or isinstance(b, str):
        return a == b
    return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))


# ---- strategies -------------------------------------------------------------

# Values with no product below 2^-1022: small integers (ties, exact
# cancellations, singular systems) mixed with ordinary floats.
values = st.one_of(
    st.integers(-6, 6).map(float),
    st.floats(-1e3, 1e3, allow_nan=False, allow_subnormal=False).map(lambda v: v if abs(v) > 1e-100 else 0.0),
)


@st.composite
def datasets(draw, max_d=3, max_rows=8):
    """(d, rows); columns may be constant or multiples of another column."""
    d = draw(st.integers(0, max_d))
    n = draw(st.integers(0, max_rows))
    rows = [([draw(values) for _ in range(d)], draw(values)) for _ in range(n)]
    # A centred column (exact sum zero) makes leading minors of the Cramer
    # numerators vanish, which forces row exchanges in the determinants.
    if n and draw(st.booleans()):
        ys = [float(draw(st.integers(-6, 6))) for _ in range(n - 1)]
        rows = [(x, v) for (x, _), v in zip(rows, ys + [-sum(ys)])]
    for k in range(d):
        kind = draw(st.sampled_from(["free", "free", "constant", "multiple", "centred"]))
        if kind == "centred" and n:
            xs = [float(draw(st.integers(-6, 6))) for _ in range(n - 1)]
            for (x, _), v in zip(rows, xs + [-sum(xs)]):
                x[k] = v
        elif kind == "constant":
            c = draw(values)
            for x, _ in rows:
                x[k] = c
        elif kind == "multiple" and k > 0:
            src = draw(st.integers(0, k - 1))
            c = draw(st.sampled_from([2.0, -3.0, 0.5]))
            for x, _ in rows:
                x[k] = x[src] * c
    return d, rows


def regroup(rows, rnd):
    """A random permutation split into random chunks."""
    rows = rows[:]
    rnd.shuffle(rows)
    cuts = sorted(rnd.randrange(len(rows) + 1) for _ in range(rnd.randrange(4)))
    out, prev = [], 0
    for c in cuts + [len(rows)]:
        out.append(rows[prev:c])
        prev = c
    return out


# ---- construction and add ---------------------------------------------------


def test_class_surface():
    assert CovMatrixF64.__text_signature__ == "(d)"
    assert CovMatrixF64.sub.__doc__ == (
        "Exactly remove a previously merged contribution (downdating /\n"
        "unlearning). All-or-nothing; raises on dimension mismatch, on\n"
        "non-finite-flagged subtrahends, or on count underflow."
    )
    assert CovMatrixF64.regression_exact.__doc__ == (
        "Exact tier: correctly rounded coefficients \u2014 the normal equations are\n"
        "solved in exact integer arithmetic and each coefficient rounded once.\n"
        "Bit-identical on any machine by mathematical definition."
    )
    assert CovMatrixF64.add.__text_signature__ == "($self, x, y)"
    assert CovMatrixF64.decode.__text_signature__ == "(b)"


@pytest.mark.parametrize("d", [0, 1, 3, 7])
def test_fresh_object(d):
    m = CovMatrixF64(d)
    assert m.count() == 0
    with pytest.raises(ValueError, match="^Empty$"):
        m.covariance(0, 0)
    for method in (m.regression, m.regression_exact):
        with pytest.raises(ValueError, match="^Empty$"):
            method()


@pytest.mark.parametrize(
    "d, exc",
    [
        (2**64 - 1, OverflowError),  # d + 1 overflows
        (2**32, OverflowError),  # the product count overflows the byte sizes
        (2**31, OverflowError),
        (10**7, MemoryError),  # sizes fit but the state cannot be allocated
        (-1, OverflowError),
        (2**64, OverflowError),
        (1.0, TypeError),
    ],
)
def test_unallocatable_or_invalid_dimension(d, exc):
    with pytest.raises(exc):
        CovMatrixF64(d)


def test_wrong_row_length_is_an_internal_failure(internal_error):
    assert not issubclass(internal_error, Exception)
    m = filled(CovMatrixF64(2), [([1.0, 2.0], 3.0)])
    before = m.encode()
    for row in ([1.0], [1.0, 2.0, 3.0], []):
        with pytest.raises(internal_error, match=r"row length must equal dim\(\)") as info:
            m.add(row, 2.0)
        assert str(len(row)) in str(info.value) and "2" in str(info.value)
    assert m.encode() == before and m.count() == 1


def test_bad_arguments_change_nothing():
    m = filled(CovMatrixF64(2), [([1.0, 2.0], 3.0)])
    before = m.encode()
    with pytest.raises(TypeError, match="^argument 'x': "):
        m.add([1.0, "a"], "b")  # x is reported before y
    with pytest.raises(TypeError, match="^argument 'y': "):
        m.add([1.0, 2.0], "b")
    with pytest.raises(TypeError, match="^argument 'o': "):
        m.merge(tallix.SumF64())
    assert m.encode() == before


# ---- covariance -------------------------------------------------------------

SPEC_ROWS = [([1.0, 2.0], 3.0), ([2.0, 4.0], 5.0), ([3.0, 7.0], 9.0)]


@pytest.mark.parametrize(
    "i, j, expected",
    [(0, 0, 0.6666666666666666), (0, 1, 1.6666666666666667), (1, 0, 1.6666666666666667), (1, 1, 4.222222222222222)],
)
def test_covariance_values(i, j, expected):
    assert same(filled(CovMatrixF64(2), SPEC_ROWS).covariance(i, j), expected)


def test_covariance_index_checks():
    m = filled(CovMatrixF64(2), SPEC_ROWS)
    for i, j in ((0, 2), (2, 0), (2**64 - 1, 0)):
        with pytest.raises(ValueError, match="^Degenerate$"):
            m.covariance(i, j)
    with pytest.raises(OverflowError):
        m.covariance(-1, 0)
    z = CovMatrixF64(0)
    with pytest.raises(ValueError, match="^Empty$"):
        z.covariance(0, 0)
    z.add([], 1.0)
    with pytest.raises(ValueError, match="^Degenerate$"):
        z.covariance(0, 0)


def test_covariance_single_row_is_zero():
    m = filled(CovMatrixF64(3), [([1.5, -2.0, 1e10], 4.0)])
    for i in range(3):
        for j in range(3):
            assert same(m.covariance(i, j), 0.0)


@pytest.mark.parametrize(
    "row, i, j, err",
    [
        ([math.nan, 1.0], 0, 0, "NonFinite"),
        ([math.nan, 1.0], 0, 1, "NonFinite"),
        ([1.0, math.inf], 1, 1, "NonFinite"),
        ([1e-200, 1e-200], 0, 1, "ExactnessLost"),
        ([1e-200, 1e-200], 0, 0, "ExactnessLost"),
        ([1e-200, 1.0], 1, 1, None),
    ],
)
def test_covariance_flags(row, i, j, err):
    m = filled(CovMatrixF64(2), [(row, 1.0), ([1.0, 2.0], 1.0)])
    if err is None:
        m.covariance(i, j)
    else:
        with pytest.raises(ValueError, match=f"^{err}$"):
            m.covariance(i, j)


@given(datasets(max_d=3, max_rows=6))
@settings(max_examples=60)
def test_covariance_matches_oracle(data):
    d, rows = data
    if not rows or d == 0:
        return
    m = filled(CovMatrixF64(d), rows)
    ex = Sums(d, rows)
    for i in range(d):
        for j in range(d):
            assert same(m.covariance(i, j), covariance_oracle(ex, i, j))


# ---- regression tiers -------------------------------------------------------


@pytest.mark.parametrize(
    "d, rows, float_tier, exact_tier",
    [
        (0, [([], 1.0), ([], 4.0)], [2.5], [2.5]),
        (1, [([0.0], 1.0), ([1.0], 3.0), ([2.0], 5.0)], [1.0000000000000007, 1.9999999999999993], [1.0, 2.0]),
        (2, SPEC_ROWS, [1.0000000000000135, -2.000000000000027, 2.00000000000001], [1.0, -2.0, 2.0]),
        (
            2,
            [([1.0, 3.0], 3.0), ([2.0, 6.0], 5.0), ([3.0, 9.0], 9.0)],
            [-0.33333333333333137, 2.0, 0.33333333333333304],
            "Degenerate",
        ),
        (1, [([5.0], 1.0), ([5.0], 3.0)], "Degenerate", "Degenerate"),
        (1, [([2.0], 3.0)], "Degenerate", "Degenerate"),
        (1, [([0.0], 0.0), ([1.0], 1.0), ([2.0], 1.0)], None, [0.16666666666666666, 0.5]),
        # the sum of y is zero: the intercept's numerator needs a row exchange
        (1, [([1.0], 1.0), ([2.0], -1.0), ([4.0], 0.0)], None, [0.5, -0.21428571428571427]),
    ],
)
def test_regression_cases(d, rows, float_tier, exact_tier):
    m = filled(CovMatrixF64(d), rows)
    if float_tier is not None:
        assert same_list(outcome(m.regression), float_tier)
    assert same_list(outcome(m.regression_exact), exact_tier)


@pytest.mark.parametrize(
    "rows, err",
    [
        ([([1.0, math.nan], 1.0), ([2.0, 1.0], 0.0), ([0.0, 3.0], 2.0)], "NonFinite"),
        ([([1.0, 2.0], math.inf), ([2.0, 1.0], 0.0), ([0.0, 3.0], 2.0)], "NonFinite"),
        ([([1e-200, 1e-200], 1.0), ([2.0, 1.0], 0.0), ([0.0, 3.0], 2.0)], "ExactnessLost"),
        # products are read per column: x0*x0, x0*x1, x0*y, x1*x1, x1*y
        ([([1e200, 1e-200], 1.0), ([2.0, 1.0], 0.0), ([0.0, 3.0], 2.0)], "NonFinite"),
        ([([1e-200, 1e200], 1.0), ([2.0, 1.0], 0.0), ([0.0, 3.0], 2.0)], "ExactnessLost"),
        ([([1e10, 1e-200], 1e300), ([2.0, 1.0], 0.0), ([0.0, 3.0], 2.0)], "NonFinite"),
    ],
)
def test_regression_errors(rows, err):
    m = filled(CovMatrixF64(2), rows)
    for method in (m.regression, m.regression_exact):
        with pytest.raises(ValueError, match=f"^{err}$"):
            method()


def test_regression_check_order_reads_products_after_sums():
    # x[0]*x[0] is inexact and y is NaN: the sum of y is read first.
    m = filled(CovMatrixF64(1), [([1e-200], math.nan), ([1.0], 1.0)])
    for method in (m.regression, m.regression_exact):
        with pytest.raises(ValueError, match="^NonFinite$"):
            method()
    m = filled(CovMatrixF64(1), [([1e-200], 1.0), ([1.0], 1.0)])
    for method in (m.regression, m.regression_exact):
        with pytest.raises(ValueError, match="^ExactnessLost$"):
            method()


@given(datasets())
@settings(max_examples=120)
def test_regression_tiers_match_oracles(data):
    d, rows = data
    m = filled(CovMatrixF64(d), rows)
    ex = Sums(d, rows)
    assert same_list(outcome(m.regression_exact), exact_regression(ex))
    assert same_list(outcome(m.regression), float_regression(ex))


@given(datasets(), st.randoms(use_true_random=False))
@settings(max_examples=60)
def test_order_and_grouping_do_not_matter(data, rnd):
    d, rows = data
    one = filled(CovMatrixF64(d), rows)
    other = merge_tree([filled(CovMatrixF64(d), c) for c in regroup(rows, rnd)], rnd)
    assert other.encode() == one.encode()
    assert other.state_hash() == one.state_hash()
    assert same_list(outcome(other.regression), outcome(one.regression))
    assert same_list(outcome(other.regression_exact), outcome(one.regression_exact))


@pytest.mark.parametrize("d, scale", [(3, 1.0), (6, 1.0), (6, 2.0**-400), (6, 2.0**500)])
def test_tiers_on_larger_ill_conditioned_data(d, scale):
    # Two columns differing by tiny amounts, the rest of mixed magnitudes,
    # optionally scaled far from 1 (shifting the trailing zero bits of every
    # accumulator): the exact tier still returns the exact solution rounded
    # once, the float tier the prescribed elimination.
    rnd = random.Random(d)
    rows = []
    for _ in range(3 * d):
        a = rnd.uniform(-1, 1)
        x = [a, a + rnd.uniform(-1e-9, 1e-9)] + [rnd.uniform(-10.0**k, 10.0**k) for k in range(d - 2)]
        rows.append(([v * scale for v in x], rnd.uniform(-5, 5)))
    m = filled(CovMatrixF64(d), rows)
    assert same_list(m.regression_exact(), exact_regression(Sums(d, rows)))
    assert same_list(m.regression(), float_regression(Sums(d, rows)))


# ---- the exact solver on larger systems --------------------------------------
#
# Up to 13 unknowns the exact tier eliminates fraction-free; from 14 (d >= 13)
# it lifts the solution p-adically modulo primes near 2^62 and rebuilds each
# coefficient as a fraction. Both must give the exact least-squares solution
# rounded once, whatever the conditioning.


def random_rows(d, kind, rnd, n=None):
    n = 2 * d + 3 if n is None else n
    rows = []
    for _ in range(n):
        if kind == "gaussian":
            x = [rnd.gauss(0.0, 1.0) for _ in range(d)]
        elif kind == "magnitudes":  # columns from 2^-60 to 2^60: entries of very different sizes
            x = [rnd.uniform(-1.0, 1.0) * 2.0 ** rnd.randint(-60, 60) for _ in range(d)]
        elif kind == "integers":  # small integers: exact ties, solutions with small denominators
            x = [float(rnd.randint(-3, 3)) for _ in range(d)]
        elif kind == "near-collinear":  # every column within 1e-12 of the first
            a = rnd.uniform(-1.0, 1.0)
            x = [a + k * rnd.uniform(-1e-12, 1e-12) for k in range(d)]
        elif kind == "combination":  # the last column is exactly 3*x0 - x1
            x = [float(rnd.randint(-20, 20)) for _ in range(d)]
            x[-1] = 3.0 * x[0] - x[1]
        elif kind == "nearly a combination":
            x = [float(rnd.randint(-20, 20)) for _ in range(d)]
            x[-1] = 3.0 * x[0] - x[1] + rnd.choice([0.0, 0.0, 2.0**-30])
        rows.append((x, rnd.choice([rnd.gauss(0.0, 1.0), float(rnd.randint(-5, 5))])))
    return rows


@pytest.mark.parametrize("d", [4, 8, 12, 13, 16, 20])
@pytest.mark.parametrize(
    "kind", ["gaussian", "magnitudes", "integers", "near-collinear", "combination", "nearly a combination"]
)
def test_exact_tier_on_larger_systems(d, kind):
    rnd = random.Random(f"{d} {kind}")
    rows = random_rows(d, kind, rnd)
    expected = exact_regression(Sums(d, rows))
    if kind == "combination":
        assert expected == "Degenerate"
    assert same_list(outcome(filled(CovMatrixF64(d), rows).regression_exact), expected)


@pytest.mark.parametrize("d", [12, 13, 16])
def test_exact_tier_with_fewer_rows_than_unknowns(d):
    rows = random_rows(d, "gaussian", random.Random(d), n=d)
    m = filled(CovMatrixF64(d), rows)
    with pytest.raises(ValueError, match="^Degenerate$"):
        m.regression_exact()


def design_with_determinant_factors(d, extras, rnd):
    """d + 1 rows whose design matrix [1 | x] has determinant
    prod(2^62 - e for e in extras): the normal equations' determinant, its
    square, is divisible by those primes."""
    x = [[float(i == j) for j in range(d)] for i in range(d)]
    for b, extra in enumerate(extras):
        i = 2 * b
        x[i][i], x[i][i + 1], x[i + 1][i], x[i + 1][i + 1] = 2.0**31, float(extra), 1.0, 2.0**31
    rows = [([0.0] * d, float(rnd.randint(-9, 9)))]
    return rows + [(x[i], float(rnd.randint(-9, 9))) for i in range(d)]


# 2^62 - 57, 2^62 - 87 and 2^62 - 117 are the primes the lifting tries in turn.
@pytest.mark.parametrize("extras", [[57], [57, 87], [57, 87, 117], [87, 117]])
def test_exact_tier_when_lifting_primes_divide_the_determinant(extras):
    d = 14
    rows = design_with_determinant_factors(d, extras, random.Random(len(extras)))
    rnd = random.Random(1)
    rnd.shuffle(rows)
    assert same_list(filled(CovMatrixF64(d), rows).regression_exact(), exact_regression(Sums(d, rows)))


@given(datasets(max_d=12, max_rows=18))
@settings(max_examples=60)
def test_exact_tier_matches_oracle_up_to_twelve_columns(data):
    d, rows = data
    assert same_list(outcome(filled(CovMatrixF64(d), rows).regression_exact), exact_regression(Sums(d, rows)))


# ---- merge and sub ----------------------------------------------------------


def test_dimension_mismatch_on_merge():
    a = filled(CovMatrixF64(2), SPEC_ROWS)
    a.merge(filled(CovMatrixF64(3), [([1.0, 2.0, 3.0], 4.0)]))  # no exception
    for call in (lambda: a.covariance(0, 0), a.regression, a.regression_exact, lambda: a.sub(CovMatrixF64(2))):
        with pytest.raises(ValueError, match="^Degenerate$"):
            call()
    a.add([1.0, 1.0], 1.0)
    assert a.count() == 4
    # the flag travels with merge and is checked before the count
    b = CovMatrixF64(2)
    b.merge(a)
    with pytest.raises(ValueError, match="^Degenerate$"):
        b.regression_exact()
    fresh = CovMatrixF64(1)
    fresh.merge(CovMatrixF64(0))
    with pytest.raises(ValueError, match="^Degenerate$"):
        fresh.regression()


def test_merge_or_sub_with_itself_is_refused():
    m = filled(CovMatrixF64(2), SPEC_ROWS)
    before = m.encode()
    for call in (m.merge, m.sub):
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            call(m)
    assert m.encode() == before


@given(datasets(max_rows=5), datasets(max_rows=5))
@settings(max_examples=60)
def test_sub_inverts_merge(a_data, b_data):
    d, rows_a = a_data
    _, rows_b = b_data
    rows_b = [(x[:d] + [1.0] * (d - len(x)), y) for x, y in rows_b]
    a = filled(CovMatrixF64(d), rows_a)
    b = filled(CovMatrixF64(d), rows_b)
    before = a.encode()
    a.merge(b)
    a.sub(b)
    assert a.encode() == before


@pytest.mark.parametrize(
    "make_other",
    [
        pytest.param(lambda: filled(CovMatrixF64(2), SPEC_ROWS * 2), id="more rows"),
        pytest.param(lambda: filled(CovMatrixF64(2), [([math.nan, 1.0], 2.0)]), id="nan in x"),
        pytest.param(lambda: filled(CovMatrixF64(2), [([1.0, 1.0], -math.inf)]), id="inf in y"),
        pytest.param(lambda: filled(CovMatrixF64(2), [([1e-200, 1e-200], 1.0)]), id="exactness lost"),
        pytest.param(lambda: filled(CovMatrixF64(3), [([1.0, 1.0, 1.0], 1.0)]), id="other dimension"),
        pytest.param(lambda: filled(CovMatrixF64(2), [([math.inf, 1.0], 1.0)]), id="inf in x"),
        pytest.param(lambda: CovMatrixF64.decode(b"\x02\0\0\0\x01" + CovMatrixF64(2).encode()[5:]), id="flagged"),
    ],
)
def test_refused_sub_changes_nothing(make_other):
    a = filled(CovMatrixF64(2), SPEC_ROWS + [([1e-200, 1.0], math.nan)])  # flags on self do not matter
    a_clean = filled(CovMatrixF64(2), SPEC_ROWS)
    other = make_other()
    for target in (a, a_clean):
        before = target.encode()
        with pytest.raises(ValueError, match="^Degenerate$"):
            target.sub(other)
        assert target.encode() == before


@pytest.mark.parametrize("other_rows", [[1.0, 2.0, 3.0, 4.0], [math.nan], [-math.inf]])
def test_refused_sub_without_products(other_rows):
    # With d = 0 there are no product entries: the sums alone refuse.
    a = filled(CovMatrixF64(0), [([], 1.0), ([], 2.0), ([], 3.0)])
    before = a.encode()
    with pytest.raises(ValueError, match="^Degenerate$"):
        a.sub(filled(CovMatrixF64(0), [([], y) for y in other_rows]))
    assert a.encode() == before


def test_sub_ignores_own_flags_and_keeps_them():
    b = filled(CovMatrixF64(2), [([1.0, 2.0], 3.0)])
    a = filled(CovMatrixF64(2), [([math.nan, 1.0], 2.0)])
    a.merge(b)
    a.sub(b)
    assert a.count() == 1
    with pytest.raises(ValueError, match="^NonFinite$"):
        a.covariance(0, 0)


def test_sub_of_a_refused_later_entry_leaves_earlier_entries():
    # Only a product entry is refused; the sums, which pass, must not change.
    a = filled(CovMatrixF64(2), [([1.0, 2.0], 3.0), ([1e-200, 1e-200], 1.0)])
    b = filled(CovMatrixF64(2), [([1e-200, 1e-200], 1.0)])
    before = a.encode()
    with pytest.raises(ValueError, match="^Degenerate$"):
        a.sub(b)
    assert a.encode() == before


# ---- encoded form -----------------------------------------------------------


def rec_len(d):
    return 5 + 281 * (d + 1) + 282 * (d * (d + 3) // 2)


@pytest.mark.parametrize("d, length", [(0, 286), (1, 1131), (2, 2258), (3, 3667)])
def test_fresh_encoding(d, length):
    b = CovMatrixF64(d).encode()
    assert len(b) == length == rec_len(d)
    assert b == struct.pack("<I", d) + bytes(length - 4)


def test_encoding_fields_and_hash():
    m = filled(CovMatrixF64(2), [([1.0, 2.0], 3.0)])
    b = m.encode()
    assert struct.unpack_from("<Q", b, 278)[0] == 1  # count of sums[0]
    first_product = 5 + 3 * 281
    assert struct.unpack_from("<Q", b, first_product + 273)[0] == 2
    assert m.state_hash() == hashlib.sha256(b).digest()


@given(datasets(max_rows=5))
@settings(max_examples=40)
def test_decode_round_trip(data):
    d, rows = data
    rows = rows + [([math.nan] * d, math.inf)] if rows and d else rows
    m = filled(CovMatrixF64(d), rows)
    c = CovMatrixF64.decode(m.encode())
    assert c.encode() == m.encode() and c.state_hash() == m.state_hash()
    assert c.count() == m.count()
    assert same_list(outcome(c.regression), outcome(m.regression))
    c.add([1.0] * d, 2.0)
    m.add([1.0] * d, 2.0)
    assert c.encode() == m.encode()


def with_byte(b, offset, value):
    return b[:offset] + bytes([value]) + b[offset + 1 :]


D2 = filled(CovMatrixF64(2), SPEC_ROWS).encode()
SUMS2 = 5
PRODUCTS2 = 5 + 3 * 281


@pytest.mark.parametrize(
    "record",
    [
        pytest.param(b"", id="empty"),
        pytest.param(b"\0\0\0\0", id="4 bytes"),
        pytest.param(bytes(285), id="d0 short"),
        pytest.param(bytes(287), id="d0 long"),
        pytest.param(D2[:-1], id="d2 short"),
        pytest.param(D2 + b"\0", id="d2 long"),
        pytest.param(b"\x02" + CovMatrixF64(1).encode()[1:], id="d1 bytes, d2 header"),
        pytest.param(with_byte(D2, 4, 2), id="mismatch byte 2"),
        pytest.param(with_byte(D2, 4, 255), id="mismatch byte 255"),
        pytest.param(with_byte(D2, SUMS2 + 272, 8), id="sums flags 8"),
        pytest.param(with_byte(D2, SUMS2 + 2 * 281 + 272, 0x80), id="last sum flags"),
        pytest.param(with_byte(D2, PRODUCTS2 + 272, 8), id="product flags 8"),
        pytest.param(with_byte(D2, PRODUCTS2 + 281, 2), id="exactness byte 2"),
        pytest.param(with_byte(D2, len(D2) - 1, 2), id="last exactness byte"),
        pytest.param(b"\xff\xff\xff\xff\x00" + bytes(1000), id="d 2^32-1"),
        pytest.param(struct.pack("<IB", 0xB504F333, 0) + bytes(100), id="length near 2^64"),
        pytest.param(struct.pack("<IB", 65536, 0), id="header only, large d"),
    ],
)
def test_decode_rejects(record):
    with pytest.raises(ValueError, match=r"^undefined \(insufficient data or invalid input\)$"):
        CovMatrixF64.decode(record)


def test_decode_accepts_and_argument_type():
    flagged = CovMatrixF64.decode(with_byte(D2, 4, 1))
    for call in (lambda: flagged.covariance(0, 0), flagged.regression, flagged.regression_exact):
        with pytest.raises(ValueError, match="^Degenerate$"):
            call()
    with pytest.raises(ValueError, match="^Degenerate$"):
        flagged.sub(CovMatrixF64(2))
    assert CovMatrixF64.decode(with_byte(D2, SUMS2 + 272, 7)).count() == 3
    assert CovMatrixF64(0).decode(bytes(286)).count() == 0  # callable on an instance
    with pytest.raises(TypeError, match="^argument 'b': 'bytearray' object cannot be converted to 'PyBytes'$"):
        CovMatrixF64.decode(bytearray(D2))


def acc_record(*values):
    s = tallix.SumF64()
    for v in values:
        s.add(v)
    return s.to_bytes()


def test_negative_determinant_from_decoded_state():
    # n = 1, sum x = 2, sum x*x = 1: det(A) = 2^2148 (1 - 4) < 0, a state no
    # rows produce. Both tiers still solve the system they are given.
    rec = (
        struct.pack("<IB", 1, 0)
        + acc_record(2.0)
        + acc_record(3.0)
        + acc_record(1.0)
        + b"\0"
        + acc_record(5.0)
        + b"\0"
    )
    m = CovMatrixF64.decode(rec)
    ex = Sums(1)
    ex.n, ex.s, ex.sy, ex.p, ex.q = 1, [Fraction(2)], Fraction(3), [[Fraction(1)]], [Fraction(5)]
    assert same_list(m.regression_exact(), exact_regression(ex))
    assert same_list(m.regression(), float_regression(ex))
    # [[1, 2], [2, 1]] b = [3, 5]  ->  b = [7/3, 1/3]
    assert same_list(m.regression_exact(), [round_f64(Fraction(7, 3)), round_f64(Fraction(1, 3))])


def decoded_state(d, n, s, sy, p, q):
    """A record whose accumulators hold the given binary64 values exactly;
    sums[d] counts n rows. Such states need not come from any rows."""

    def rec(v, count=1):
        acc = tallix.SumF64()
        acc.add(v)
        for _ in range(count - 1):
            acc.add(0.0)
        return acc.to_bytes()

    body = struct.pack("<IB", d, 0) + b"".join(rec(v) for v in s) + rec(sy, n)
    for a in range(d):
        for b in range(a, d):
            body += rec(p[a][b]) + b"\0"
    body += b"".join(rec(v) + b"\0" for v in q)
    ex = Sums(d)
    ex.n, ex.sy = n, Fraction(sy)
    ex.s = [Fraction(v) for v in s]
    ex.p = [[Fraction(p[min(a, b)][max(a, b)]) for b in range(d)] for a in range(d)]
    ex.q = [Fraction(v) for v in q]
    return CovMatrixF64.decode(body), ex


# Entries that make the elimination overflow, cancel to signed zeros, or
# leave exactly zero pivots and multipliers.
extreme = st.sampled_from([0.0, 1.0, -1.0, 2.0, 0.5, 3.0, -7.0, 1e154, 1e308, -1e308, 1.5e308, 1e-300])


@st.composite
def decoded_systems(draw):
    d = draw(st.integers(0, 3))
    vec = st.lists(extreme, min_size=d, max_size=d)
    return (d, draw(st.integers(1, 3)), draw(vec), draw(extreme), draw(st.lists(vec, min_size=d, max_size=d)),
            draw(vec))


@given(decoded_systems())
@settings(max_examples=150)
def test_arbitrary_decoded_states_match_oracles(args):
    m, ex = decoded_state(*args)
    assert same_list(outcome(m.regression), float_regression(ex))
    assert same_list(outcome(m.regression_exact), exact_regression(ex))


def test_nan_pivot_does_not_fail():
    # Overflow in the first steps leaves inf - inf = NaN on the diagonal; a NaN
    # pivot is not an exactly zero pivot, so the elimination goes on.
    args = (
        3, 1, [0.5, 1.5e308, 1e308], 1.5e308,
        [[0.5, 1e308, -1.0], [0.0, 1.5e308, -1.5e308], [0.0, 0.0, -1.5e308]],
        [1e308, -1.5e308, -1.0],
    )
    m, ex = decoded_state(*args)
    result = m.regression()
    assert all(math.isnan(v) for v in result)
    assert same_list(result, float_regression(ex))


# Values near 2^511 make the binary64 elimination overflow and then form
# inf - inf, whose NaN would carry the processor's sign (negative on x86-64,
# positive on aarch64). Every NaN coefficient is the one quiet NaN
# 0x7FF8000000000000, so the float tier stays bit-identical across machines.
def test_nan_coefficients_are_the_canonical_nan():
    m = tallix.CovMatrixF64(3)
    m.add([float.fromhex(v) for v in ("0x1.9599c641eb047p+511", "-0x1.bf86f1a3ebe7bp+509",
                                      "0x1.22d491586c2e8p+509")], float.fromhex("-0x1.ba7be195d5ce1p+510"))
    m.add([float.fromhex(v) for v in ("0x1.0e67aaa56bf45p+511", "-0x1.e4ff5c01269d7p+511",
                                      "0x1.bb33a867d6f9bp+509")], float.fromhex("-0x1.881381786cc05p+510"))
    coefficients = m.regression()
    assert math.isnan(coefficients[0])
    for c in coefficients:
        nan_bits = struct.unpack("<Q", struct.pack("<d", c))[0]
        assert not math.isnan(c) or nan_bits == 0x7FF8000000000000
