#!/usr/bin/env python3
"""Long fuzzing run of every decoder (from_bytes, decode, _restore).

Feeds each decoder FUZZ_EXAMPLES mutated records (or runs it for
FUZZ_SECONDS), checking the contract of tests/decoder_cases.py on each:
only the documented ValueError comes out, and every accepted record re-encodes
to identical bytes. Prints the number of inputs per decoder. Meant to run
under the sanitizer build (`make fuzz`), where any memory error aborts.

    FUZZ_EXAMPLES=1000000 FUZZ_SEED=1 python3 scripts/fuzz_decoders.py [Name ...]
"""
import os
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from decoder_cases import CASES, check, random_record  # noqa: E402


def main(argv):
    examples = int(os.environ.get("FUZZ_EXAMPLES", "1000000"))
    seconds = float(os.environ.get("FUZZ_SECONDS", "0"))  # per decoder; 0: no time limit
    seed = int(os.environ.get("FUZZ_SEED", str(int(time.time()))))
    cases = [c for c in CASES if not argv or c.name in argv]
    print(f"seed {seed}, up to {examples} inputs per decoder" + (f" or {seconds:g} s" if seconds else ""), flush=True)
    total = 0
    for case in cases:
        rng = random.Random(f"{seed}:{case.name}")
        start = time.monotonic()
        done = accepted = 0
        while done < examples and not (seconds and time.monotonic() - start > seconds):
            data = random_record(rng, case)
            try:
                accepted += check(case, data)
            except AssertionError:
                print(f"{case.name}: contract broken by input {data.hex()}", flush=True)
                raise
            done += 1
        total += done
        decoders = "from_bytes" if case.fixed_length else "decode"
        if case.restore is not None:
            decoders += " + _restore"
        print(f"{case.name:20s} {decoders:24s} {done:>10d} inputs, {accepted:>9d} accepted, "
              f"{time.monotonic() - start:7.1f} s", flush=True)
    print(f"total {total} inputs", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
