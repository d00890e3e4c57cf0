"""tallix demonstration: the same data summed in different orders, split into
partial states and merged in different trees, gives the same value and the
same state hash every time, while naive floating-point summation does not."""
import random
import sys

import tallix


def naive(values):
    total = 0.0
    for v in values:
        total += v
    return total


def tallix_sum(values):
    s = tallix.SumF64()
    for v in values:
        s.add(v)
    return s


def merged_in_tree(values, parts, rnd):
    """Splits values into `parts` shards, sums each, then merges them pairwise in random order."""
    cuts = sorted(rnd.sample(range(1, len(values)), parts - 1))
    shards = [values[a:b] for a, b in zip([0] + cuts, cuts + [len(values)])]
    states = [tallix_sum(shard) for shard in shards]
    # Ship every partial state as bytes, as a worker process would.
    states = [tallix.SumF64.from_bytes(s.to_bytes()) for s in states]
    while len(states) > 1:
        i = rnd.randrange(len(states) - 1)
        states[i].merge(states.pop(i + 1))
    return states[0]


def main():
    rnd = random.Random(2026)
    # Ill-conditioned data: large values that cancel, with small ones between.
    values = []
    for _ in range(20_000):
        big = rnd.uniform(1e15, 1e17) * rnd.choice([-1, 1])
        values += [big, rnd.uniform(0, 1), -big]
    print(f"{len(values)} values; exact sum of the small ones is hidden under cancelling large ones\n")
    print(f"{'run':<34} {'naive float sum':>24} {'tallix SumF64':>24}  state hash")
    seen_values, seen_hashes = set(), set()
    for run in range(6):
        data = list(values)
        if run:
            rnd.shuffle(data)
        parts = [1, 1, 2, 7, 16, 64][run]
        s = tallix_sum(data) if parts == 1 else merged_in_tree(data, parts, rnd)
        label = ("original order" if run == 0 else "shuffled") + (f", {parts} shards merged" if parts > 1 else "")
        print(f"{label:<34} {naive(data):>24.17g} {s.value():>24.17g}  {s.state_hash().hex()[:16]}…")
        seen_values.add(s.value())
        seen_hashes.add(s.state_hash())
    print(f"\nmath.fsum (exact, one process, no merging): {__import__('math').fsum(values):.17g}")
    ok = len(seen_values) == 1 and len(seen_hashes) == 1
    print("tallix: identical value and state hash in every run" if ok else "MISMATCH")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
