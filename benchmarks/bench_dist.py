"""HistogramF64, ExtremaF64, SumMap, ReplicatedSum and DeltasSum against
plain-Python and numpy peers on the same data, as ratios."""
import bisect
import math
import random

import numpy as np

import tallix
from timing import best_time, best_times, one_blas_thread, report

N = 100_000
rng = random.Random(1)
values = [rng.gauss(0.0, 1.0) for _ in range(N)]
arr = np.array(values)
edges = [(-4.0 + 8.0 * i / 63) for i in range(64)]
keys = [f"k{rng.randrange(100)}" for _ in range(N)]


def hist_tallix():
    h = tallix.HistogramF64(edges)
    add = h.add
    for v in values:
        add(v)


def hist_bisect():
    counts = [0] * (len(edges) + 1)
    br = bisect.bisect_right
    for v in values:
        counts[br(edges, v)] += 1


def hist_numpy():
    np.bincount(np.searchsorted(edges, arr, side="right"), minlength=len(edges) + 1)


report(f"histogram, {N} values, 64 edges", [
    ("HistogramF64.add loop", best_time(hist_tallix)),
    ("bisect.bisect_right loop", best_time(hist_bisect)),
    ("numpy searchsorted+bincount (batch)", best_time(hist_numpy)),
], "bisect.bisect_right loop")

# Batches: extend() on a float64 array beside numpy.histogram with the same
# edges (numpy's last bin is closed on the right, ours is the outer bin at or
# above the last edge: the same work either way).
BIG = 1_000_000
big = np.random.default_rng(3).normal(size=BIG)
edge_sets = {
    "100 equal-width bins": np.linspace(-4.0, 4.0, 101),
    "100 uneven edges": np.sort(np.random.default_rng(4).normal(size=100)),
}
with one_blas_thread():
    for label, e in edge_sets.items():
        listed = list(e)

        def hist_extend():
            h = tallix.HistogramF64(listed)
            h.extend(big)
            return h

        assert hist_extend().counts()[1:-2] == list(np.histogram(big, bins=e)[0][:-1])
        ours, peer = best_times([hist_extend, lambda: np.histogram(big, bins=e)], repeat=15)
        report(f"histogram batch, {BIG} values, {label}", [
            ("HistogramF64.extend", ours),
            ("numpy.histogram", peer),
        ], "numpy.histogram")


def ext_tallix():
    e = tallix.ExtremaF64()
    add = e.add
    for v in values:
        add(v)
    return e.min(), e.max()


def ext_python():
    lo = hi = values[0]
    for v in values:
        if v < lo:
            lo = v
        if v > hi:
            hi = v
    return lo, hi


report(f"extrema, {N} values", [
    ("ExtremaF64.add loop", best_time(ext_tallix)),
    ("Python compare loop", best_time(ext_python)),
    ("min()+max() builtins", best_time(lambda: (min(values), max(values)))),
], "Python compare loop")


pairs = list(zip(keys, values))


def map_tallix():
    m = tallix.SumMap()
    add = m.add
    for k, v in pairs:
        add(k, v)
    return m.encode()


def map_dict_float():
    d = {}
    for k, v in pairs:
        d[k] = d.get(k, 0.0) + v
    return d


def map_dict_fsum():
    d = {}
    for k, v in pairs:
        d.setdefault(k, []).append(v)
    return {k: math.fsum(vs) for k, vs in d.items()}


def moments_map_tallix():
    m = tallix.MomentsMap()
    add = m.add
    for k, v in pairs:
        add(k, v)
    return m.encode()


def moments_dict():
    d = {}
    for k, v in pairs:
        s = d.get(k)
        if s is None:
            d[k] = [1, v, v * v]
        else:
            s[0] += 1
            s[1] += v
            s[2] += v * v
    return d


parts = [tallix.SumMap() for _ in range(8)]
for i, (k, v) in enumerate(pairs):
    parts[i % 8].add(k, v)


def map_merge():
    m = tallix.SumMap()
    for p in parts:
        m.merge(p)


report(f"keyed sums, {N} values over 100 keys", [
    ("SumMap.add loop + encode", best_time(map_tallix)),
    ("dict of float += (rounded per add)", best_time(map_dict_float)),
    ("dict of lists + math.fsum", best_time(map_dict_fsum)),
    ("SumMap.merge of 8 partial maps", best_time(map_merge)),
    ("MomentsMap.add loop + encode", best_time(moments_map_tallix)),
    ("dict of [n, sum, sum of squares] floats", best_time(moments_dict)),
], "dict of float += (rounded per add)")


def rep_tallix():
    s = tallix.ReplicatedSum()
    add = s.add
    for i, v in enumerate(values):
        add(i & 7, v)
    return s.value()


def deltas_tallix():
    d = tallix.DeltasSum()
    add = d.add
    for v in values:
        add(v)
    return d.value()


def sumf64_tallix():
    s = tallix.SumF64()
    add = s.add
    for v in values:
        add(v)
    return s.value()


def float_loop():
    t = 0.0
    for v in values:
        t += v
    return t


report(f"sums, {N} values one at a time", [
    ("ReplicatedSum.add loop (8 replicas)", best_time(rep_tallix)),
    ("DeltasSum.add loop", best_time(deltas_tallix)),
    ("SumF64.add loop", best_time(sumf64_tallix)),
    ("Python float += loop", best_time(float_loop)),
    ("math.fsum", best_time(lambda: math.fsum(values))),
], "Python float += loop")
