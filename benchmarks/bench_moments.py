"""MomentsF64.variance() against statistics.pvariance and numpy.var on the same
1M values, the values going in through a Python loop of add() calls (extend
is timed by bench_extend.py and bench_engine.py); the readout alone is timed
separately, on 1M values and on 10, to show that its cost does not depend on
how many values were added."""
import random
import statistics

import numpy as np

import tallix
from timing import best_time, report

N = 1_000_000


def main():
    rnd = random.Random(12345)
    # values around a large offset, where one-pass float formulas lose digits
    xs = [1e9 + rnd.uniform(-1.0, 1.0) for _ in range(N)]
    arr = np.array(xs)

    def tallix_all():
        m = tallix.MomentsF64()
        add = m.add
        for x in xs:
            add(x)
        return m.variance()

    full = tallix.MomentsF64()
    for x in xs:
        full.add(x)
    small = tallix.MomentsF64()
    for x in xs[:10]:
        small.add(x)

    rows = [
        ("numpy.var", best_time(lambda: np.var(arr), repeat=5)),
        ("statistics.pvariance", best_time(lambda: statistics.pvariance(xs), repeat=1)),
        ("tallix MomentsF64 add() loop + variance()", best_time(tallix_all, repeat=3)),
    ]
    readouts = [
        ("variance(), 10 values held", best_time(small.variance, repeat=5, number=2000)),
        ("variance(), 1M values held", best_time(full.variance, repeat=5, number=2000)),
        ("mean(), 1M values held", best_time(full.mean, repeat=5, number=2000)),
        ("numpy.var (for scale)", rows[0][1]),
    ]
    print(f"   {N} values, 1e9 + uniform(-1, 1)")
    report("variance vs numpy.var", rows, "numpy.var")
    report("variance vs statistics.pvariance", rows, "statistics.pvariance")
    report("readout alone (cost independent of the count)", readouts, "variance(), 10 values held")
    for name, t in readouts[:3]:
        print(f"   {name:<40s} {t * 1e6:8.2f} us")
    exact = statistics.pvariance(xs)
    print(f"   tallix == statistics.pvariance: {full.variance() == exact};"
          f" numpy.var relative error {abs(float(np.var(arr)) - exact) / exact:.2e}")


if __name__ == "__main__":
    main()
