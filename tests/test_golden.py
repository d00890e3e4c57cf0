"""Golden vectors: fixed inputs, committed results, byte forms and state hashes.

tests/golden/cases.txt is replayed through the Python API and compared line
by line with tests/golden/expected.txt. Any change to a stored format, a state
hash or a readout bit fails here. The native driver (tools/golden/driver.cpp,
run by `make cross-check` on this machine and on aarch64) must print the same
expected file byte for byte.
"""
import pytest

import classes
import tallix
from golden_replay import EXPECTED as EXPECTED_PATH, parse, read_expected, render, replay, replay_case

READOUTS, CASES = parse()
EXPECTED = read_expected()
# No-argument methods that return a new object rather than a readout.
NOT_READOUTS = {"finish"}


@pytest.mark.parametrize("name,statements", CASES, ids=[c[0] for c in CASES])
def test_case_matches_golden(name, statements):
    got = replay_case(tallix, READOUTS, statements)
    assert name in EXPECTED, f"case {name} has no expected output; regenerate the expected file"
    assert got == EXPECTED[name]


def test_expected_file_has_exactly_the_cases():
    assert list(EXPECTED) == [c[0] for c in CASES]


def test_rendering_reproduces_the_expected_file_byte_for_byte():
    # The driver's output is compared with this file as bytes.
    with open(EXPECTED_PATH, "rb") as f:
        assert render(replay(tallix)).encode() == f.read()


@pytest.mark.parametrize("cls", classes.CLASSES, ids=lambda c: c.__name__)
def test_every_readout_is_dumped(cls):
    """The readouts line of each class lists exactly its no-argument readouts."""
    no_arg = {
        n for n in dir(cls)
        if not n.startswith("_") and getattr(cls, n).__text_signature__ == "($self)"
    }
    assert cls.__name__ in READOUTS, f"no readouts line for {cls.__name__}"
    # The pickled byte form stands in for a public one where there is none.
    if "__reduce__" in cls.__dict__ and not {"to_bytes", "encode"} & no_arg:
        no_arg.add("pickled")
    assert set(READOUTS[cls.__name__]) == no_arg - NOT_READOUTS


def test_every_method_of_every_class_is_exercised():
    used = set()
    replay(tallix, used=used)
    missing = [
        f"{cls.__name__}.{n}"
        for cls in classes.CLASSES
        for n in ["__new__"] + [m for m in dir(cls) if not m.startswith("_")]
        if (cls.__name__, n) not in used
    ]
    missing += [f"tallix.{n}" for n in tallix.__all__
                if not isinstance(getattr(tallix, n), type) and ("tallix", n) not in used]
    assert not missing, "methods no golden case calls: " + ", ".join(missing)
