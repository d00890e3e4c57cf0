"""FastSumF64, dot and SumF64.add against numpy.sum, numpy.dot, math.fsum,
builtin sum, list.append and (where installed) xsum, on the same data in the
same run. Benign data: standard normal values. Adversarial data: exponents
spread over the whole finite range with random signs."""
import math

import numpy as np

import tallix
from timing import best_time, report

try:
    import xsum
except ImportError:  # optional peer
    xsum = None


def adversarial(rng, n):
    u = rng.integers(0, 2**63, n, dtype=np.uint64) | (rng.integers(0, 2, n, dtype=np.uint64) << np.uint64(63))
    e = (u >> np.uint64(52)) & np.uint64(0x7FF)
    e = np.where(e == 0x7FF, np.uint64(0x7FE), e)
    return ((u & np.uint64(0x800FFFFFFFFFFFFF)) | (e << np.uint64(52))).view(np.float64)


def peer_time(fn, repeat=3):
    """Best time of a peer, or None when the peer cannot compute the sum
    (math.fsum raises OverflowError on intermediate overflow)."""
    try:
        fn()
    except (OverflowError, ValueError):
        return None
    return best_time(fn, repeat=repeat)


def report_rows(title, rows, base):
    skipped = [name for name, t in rows if t is None]
    report(title, [(name, t) for name, t in rows if t is not None], base)
    for name in skipped:
        print(f"   {name:<40s}  n/a (raises on this data)")


def fast_extend(xs):
    f = tallix.FastSumF64()
    f.extend(xs)
    return f.finish()


def xsum_rows(xs, label):
    if xsum is None:
        return []
    rows = []
    for name, acc_type in (("small", xsum.xsum_small_accumulator), ("large", xsum.xsum_large_accumulator)):
        def run(acc_type=acc_type):
            acc = acc_type()
            xsum.xsum_add(acc, xs)
            return xsum.xsum_round(acc)
        rows.append((f"xsum {name} accumulator {label}", best_time(run, repeat=3)))
    return rows


def main():
    np.seterr(all="ignore")  # adversarial sums overflow in numpy's float sum
    rng = np.random.default_rng(1)
    n = 10_000_000
    benign = rng.standard_normal(n)
    adv = adversarial(rng, n)
    if xsum is None:
        print("   (xsum not installed: its rows are skipped)")

    for label, data in (("benign", benign), ("adversarial", adv)):
        rows = [
            ("FastSumF64.extend", best_time(lambda: fast_extend(data))),
            ("numpy.sum", best_time(lambda: data.sum())),
            ("math.fsum", peer_time(lambda: math.fsum(data), repeat=2)),
        ] + xsum_rows(data, "")
        report_rows(f"10M float64 numpy array, {label} (ratios to FastSumF64.extend)", rows, "FastSumF64.extend")
    t_b = best_time(lambda: fast_extend(benign))
    t_a = best_time(lambda: fast_extend(adv))
    print(f"   adversarial / benign for FastSumF64.extend: {t_a / t_b:.2f}x")

    lst = benign[:1_000_000].tolist()
    lst_adv = adv[:1_000_000].tolist()
    for label, data in (("benign", lst), ("adversarial", lst_adv)):
        rows = [
            ("FastSumF64.extend", best_time(lambda: fast_extend(data))),
            ("builtin sum", peer_time(lambda: sum(data))),
            ("math.fsum", peer_time(lambda: math.fsum(data))),
        ] + xsum_rows(data, "")
        report_rows(f"list of 1M Python floats, {label} (ratios to FastSumF64.extend)", rows, "FastSumF64.extend")

    ys = rng.standard_normal(n)
    # Adversarial for a dot product: factor exponents spread over 2^-500..2^500
    # (wider ranges only overflow or lose exactness), random signs.
    xa = rng.choice([-1.0, 1.0], n) * np.ldexp(1 + rng.random(n), rng.integers(-500, 500, n))
    ya = rng.choice([-1.0, 1.0], n) * np.ldexp(1 + rng.random(n), rng.integers(-500, 500, n))
    for label, (x, y) in (("benign", (benign, ys)), ("wide exponents", (xa, ya))):
        rows = [
            ("tallix.dot", best_time(lambda: tallix.dot(x, y))),
            ("numpy.dot", best_time(lambda: np.dot(x, y))),
            ("math.fsum of x*y (not exact)", best_time(lambda: math.fsum(x * y), repeat=2)),
        ]
        report(f"dot of two 10M float64 arrays, {label} (ratios to tallix.dot)", rows, "tallix.dot")

    xs = lst[:200_000]
    s = tallix.SumF64()
    out = []

    def add_loop():
        add = s.add
        for x in xs:
            add(x)

    def append_loop():
        out.clear()
        app = out.append
        for x in xs:
            app(x)

    rows = [("SumF64.add(x) loop", best_time(add_loop)), ("list.append(x) loop", best_time(append_loop))]
    report("200k calls from a Python loop (ratios to list.append)", rows, "list.append(x) loop")


if __name__ == "__main__":
    main()
