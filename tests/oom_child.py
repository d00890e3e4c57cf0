"""Runs one readout with the process's memory exhausted (tests/test_out_of_memory.py
starts it as `python oom_child.py CASE` and reads the JSON line it prints).

The address space is capped just above its current size, every byte malloc
can still hand out is taken by a balloon of raw blocks, and then the balloon
is let go block by block, smallest first, with the readout tried after each
release. Every try must either raise MemoryError or return the value the
readout gave with memory to spare; the first tries fail early, later ones ever
further into the computation. Afterwards the balloon is gone, the cap lifted,
and the memory malloc holds must be what it held before the first try: a
failed readout keeps nothing. The object must be unchanged throughout."""
import ctypes
import gc
import json
import random
import resource
import sys

import tallix

libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]


class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


libc.mallinfo2.restype = Mallinfo2


def malloc_in_use():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


# ---- the readouts ---------------------------------------------------------------

def filled(obj, calls):
    for name, *args in calls:
        getattr(obj, name)(*args)
    return obj


def wide(rnd, spread=300):
    """A value whose exponent spans +-spread binades: long exact integers."""
    return rnd.uniform(1.0, 2.0) * 2.0 ** rnd.randint(-spread, spread) * rnd.choice((-1.0, 1.0))


def values(n=40, seed=1):
    rnd = random.Random(seed)
    return [wide(rnd, 120) for _ in range(n)]  # fourth powers stay exact


def moments(cls):
    return filled(cls(), [("add", x) for x in values()])


def subnormal_mean(cls):
    """A state whose mean is subnormal, which exact integers evaluate (a
    normal mean is a division of the top of the sum, with no allocation)."""
    rnd = random.Random(6)
    return filled(cls(), [("add", rnd.choice((-1, 1)) * rnd.randrange(1, 2 ** 52) * 2.0 ** -1074) for _ in range(40)])


def cov():
    rnd = random.Random(2)
    return filled(tallix.CovF64(), [("add", wide(rnd, 200), wide(rnd, 200)) for _ in range(40)])


def weighted():
    rnd = random.Random(3)
    return filled(tallix.WeightedMomentsF64(), [("add", wide(rnd, 120), abs(wide(rnd, 120))) for _ in range(40)])


def pn():
    p = moments(tallix.PnMomentsF64)
    for x in values(10, seed=4):
        p.remove(x)
    return p


def covmat(d, rows):
    rnd = random.Random(5)
    m = tallix.CovMatrixF64(d)
    for _ in range(rows):
        m.add([wide(rnd) for _ in range(d)], wide(rnd))
    return m


def moments_map():
    return filled(tallix.MomentsMap(), [("add", "k", x) for x in values()] + [("add", "j", 1.0)])


def histogram():
    h = tallix.HistogramF64([float(i) for i in range(2_000_000)])
    h.add(0.5)
    return h


def form(obj):
    return obj.encode() if hasattr(obj, "encode") else obj.to_bytes()


# name: (make, readout[, MiB of address space above the current size]). Every
# readout that evaluates exact integers, and one whose result object is large.
# The space is enough for the readout to succeed once the balloon is gone.
CASES = {
    **{f"MomentsF64.{r}": (lambda: moments(tallix.MomentsF64), r)
       for r in ("variance", "sample_variance", "stddev")},
    **{f"Moments4F64.{r}": (lambda: moments(tallix.Moments4F64), r)
       for r in ("variance", "kurtosis", "excess_kurtosis", "skewness_squared", "skewness")},
    "MomentsF64.mean": (lambda: subnormal_mean(tallix.MomentsF64), "mean"),
    "Moments4F64.mean": (lambda: subnormal_mean(tallix.Moments4F64), "mean"),
    **{f"CovF64.{r}": (cov, r) for r in ("covariance", "slope", "intercept", "r_squared", "correlation")},
    **{f"WeightedMomentsF64.{r}": (weighted, r) for r in ("mean", "variance")},
    **{f"PnMomentsF64.{r}": (pn, r) for r in ("mean", "variance")},
    "CovMatrixF64.covariance": (lambda: covmat(4, 30), lambda m: m.covariance(1, 3)),
    "CovMatrixF64.regression": (lambda: covmat(8, 60), "regression"),
    "CovMatrixF64.regression_exact": (lambda: covmat(6, 40), "regression_exact"),
    "CovMatrixF64.regression_exact, d = 24": (lambda: covmat(24, 200), "regression_exact", 8),
    "MomentsMap.mean": (lambda: filled(tallix.MomentsMap(), [("add", "k", x) for x in [2.0 ** -1070, -(2.0 ** -1074)] * 20]),
                        lambda m: m.mean("k")),
    "MomentsMap.variance": (moments_map, lambda m: m.variance("k")),
    "HistogramF64.counts": (histogram, "counts", 40),
}


# ---- exhausting memory ----------------------------------------------------------

# Balloon block sizes, largest first: each size is taken until malloc refuses it.
SIZES = [1 << s for s in range(26, 3, -1)]
MAX_BLOCKS = 1 << 20


def main(name):
    make, readout, *space = CASES[name]
    obj = make()
    call = (lambda: readout(obj)) if callable(readout) else getattr(obj, readout)
    expected = call()
    before_form = form(obj)
    blocks = (ctypes.c_void_p * MAX_BLOCKS)()
    sizes = (ctypes.c_size_t * MAX_BLOCKS)()
    gc.collect()
    gc.disable()
    in_use_before = malloc_in_use()

    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (space[0] if space else 1) * (1 << 20), resource.RLIM_INFINITY))
    n = 0
    for size in SIZES:
        while n < MAX_BLOCKS:
            p = libc.malloc(size)
            if not p:
                break
            blocks[n] = p
            sizes[n] = size
            n += 1
    taken = n
    tries = failures = 0
    equal = True
    # Let go of the smallest blocks first, trying the readout after each.
    while n > 0:
        n -= 1
        libc.free(blocks[n])
        blocks[n] = None
        try:
            r = call()
        except MemoryError:
            failures += 1
        else:
            equal = equal and r == expected
            del r
            tries += 1
            if tries >= 3:
                break
    while n > 0:
        n -= 1
        libc.free(blocks[n])
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    gc.enable()
    gc.collect()
    in_use_after = malloc_in_use()
    after = call()
    print(json.dumps({
        "balloon_blocks": taken,
        "failures": failures,
        "successes": tries,
        "results_equal": equal and after == expected,
        "unchanged": form(obj) == before_form,
        "kept_bytes": in_use_after - in_use_before,
    }))


if __name__ == "__main__":
    main(sys.argv[1])
