"""Decoders under hostile input: every from_bytes/decode/_restore either raises
its documented ValueError or returns an object that re-encodes to exactly the
input bytes and whose readouts behave.

The hypothesis runs here are bounded (TALLIX_FUZZ_EXAMPLES per decoder, 400
by default); `make fuzz` runs millions of inputs through the same contract."""
import os
import re
import random
import struct

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tallix
from decoder_cases import (CASES, INTERESTING_BYTES, INTERESTING_U32, INTERESTING_U64, UNDEFINED, WRONG_LENGTH,
                           apply_edits, check)

FUZZ_EXAMPLES = int(os.environ.get("TALLIX_FUZZ_EXAMPLES", "400"))

byte_values = st.one_of(st.sampled_from(INTERESTING_BYTES), st.integers(0, 255))
pos = st.integers(0, 2**16 - 1)
edit = st.one_of(
    st.tuples(st.just("set"), pos, byte_values),
    st.tuples(st.just("flip"), pos, st.integers(0, 7)),
    st.tuples(st.just("hot"), pos, byte_values),
    st.tuples(st.just("u32"), pos, st.one_of(st.sampled_from(INTERESTING_U32), st.integers(0, 2**32 - 1))),
    st.tuples(st.just("u64"), pos, st.one_of(st.sampled_from(INTERESTING_U64), st.integers(0, 2**64 - 1))),
    st.tuples(st.just("header"), st.one_of(st.sampled_from(INTERESTING_U32), st.integers(0, 2**32 - 1))),
    st.tuples(st.just("truncate"), pos),
    st.tuples(st.just("extend"), st.binary(min_size=1, max_size=300)),
    st.tuples(st.just("splice"), pos, pos, st.integers(0, 1)),
)


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_samples_round_trip(case):
    for record in case.samples:
        assert check(case, record)


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_hostile_records_keep_the_contract(case):
    @settings(max_examples=FUZZ_EXAMPLES, deadline=None, derandomize=False, database=None,
              suppress_health_check=list(HealthCheck))
    @given(st.data())
    def run(data):
        base = data.draw(st.sampled_from(case.samples), label="base")
        edits = data.draw(st.lists(edit, min_size=1, max_size=5), label="edits")
        check(case, apply_edits(base, edits, case.hot))

    run()


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
@given(noise=st.binary(max_size=600))
@settings(max_examples=max(FUZZ_EXAMPLES // 4, 20), deadline=None, database=None)
def test_random_bytes_keep_the_contract(case, noise):
    check(case, noise)


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_every_truncation_and_every_bit_flip(case):
    """Deterministic sweep over the largest sample of each class."""
    record = max(case.samples, key=len)
    for n in range(len(record)):
        assert not check(case, record[:n]) or case.fixed_length is None
    accepted = 0
    for i in range(len(record)):
        for bit in range(8):
            flipped = bytearray(record)
            flipped[i] ^= 1 << bit
            accepted += check(case, bytes(flipped))
    assert accepted > 0  # most flips land in limbs, counts or values and are accepted


@pytest.mark.parametrize("case", [c for c in CASES if c.fixed_length], ids=lambda c: c.name)
def test_every_wrong_length_is_reported_as_such(case):
    record = case.samples[-1]
    for data in (b"", record[:-1], record + b"\0", record * 2, bytes(case.fixed_length - 1)):
        with pytest.raises(ValueError, match=f"^{re.escape(WRONG_LENGTH)}$"):
            case.decode(data)


# Headers that claim huge sizes are refused by their length alone, before
# anything is allocated (a 5-byte record cannot hold 2^32 - 1 edges).
@pytest.mark.parametrize("cls, header", [
    (tallix.HistogramF64, struct.pack("<IB", 0xFFFFFFFF, 0)),
    (tallix.HistogramF64, struct.pack("<IB", 0x80000000, 1)),
    (tallix.CovMatrixF64, struct.pack("<IB", 0xFFFFFFFF, 0)),
    (tallix.CovMatrixF64, struct.pack("<IB", 0x10000, 0)),
    (tallix.CovMatrixF64, struct.pack("<IB", 3, 0)),
])
@pytest.mark.parametrize("tail", [b"", bytes(1 << 20)], ids=["no tail", "1 MiB tail"])
def test_huge_header_claims_fail_cleanly(cls, header, tail):
    with pytest.raises(ValueError, match=f"^{re.escape(UNDEFINED)}$"):
        cls.decode(header + tail)


def test_random_module_driver_keeps_the_contract():
    """The long-run driver's generator (scripts/fuzz_decoders.py), a short burst."""
    from decoder_cases import random_record

    rng = random.Random(20240611)
    for case in CASES:
        for _ in range(FUZZ_EXAMPLES):
            check(case, random_record(rng, case))
