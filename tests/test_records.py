"""Byte records of the sum classes and the state hash."""
import hashlib
import math

import pytest
from hypothesis import given, strategies as st

import tallix
from oracle import TINY, hard_floats
from samples import filled

F64, F32 = tallix.SumF64, tallix.SumF32


def test_new_record_is_zero_and_hash_is_sha256_of_it():
    assert F64().to_bytes() == bytes(281)
    assert F64().state_hash() == hashlib.sha256(bytes(281)).digest()


@pytest.mark.parametrize("values,check", [
    ([TINY], lambda b: b[0] == 1 and b[1:272] == bytes(271) and b[273:281] == (1).to_bytes(8, "little")),
    ([-1.0], lambda b: b[:134] == bytes(134) and b[134:136] == b"\xfc\xff"
                       and b[136:272] == b"\xff" * 136 and b[272] == 0 and b[273:281] == (1).to_bytes(8, "little")),
    ([-TINY], lambda b: b[:272] == b"\xff" * 272),
    ([math.nan, math.inf, -math.inf], lambda b: b[272] == 7 and b[:272] == bytes(272)),
    ([1.7976931348623157e308], lambda b: int.from_bytes(b[:272], "little") == ((2 ** 53 - 1) << 2045)),
])
def test_record_layout(values, check):
    assert check(filled(F64, values).to_bytes())


@given(st.lists(hard_floats, max_size=30))
def test_round_trip(values):
    s = filled(F64, values)
    b = s.to_bytes()
    t = F64.from_bytes(b)
    assert t.to_bytes() == b and t.state_hash() == s.state_hash()
    assert t.count() == s.count()
    assert F32.from_bytes(b).to_bytes() == b  # same record, no class tag


def test_hash_depends_on_state_and_count():
    a = filled(F64, [1e16, 1.0, -1e16])
    b = filled(F64, [1.0, -1e16, 1e16])
    assert a.state_hash() == b.state_hash()
    b.add(0.0)
    assert a.state_hash() != b.state_hash()
    assert len(a.state_hash()) == 32
    assert a.state_hash() == hashlib.sha256(a.to_bytes()).digest()


@pytest.mark.parametrize("cls", [F64, F32])
@pytest.mark.parametrize("n", [0, 1, 280, 282, 1000])
def test_wrong_length(cls, n):
    with pytest.raises(ValueError, match="^wrong byte length$"):
        cls.from_bytes(bytes(n))


@pytest.mark.parametrize("flags,ok", [(0, True), (7, True), (8, False), (0xFF, False)])
def test_flags_byte_validation(flags, ok):
    rec = bytearray(281)
    rec[272] = flags
    if ok:
        s = F64.from_bytes(bytes(rec))
        assert s.to_bytes() == bytes(rec)
        if flags == 7:
            assert math.isnan(s.value())
    else:
        with pytest.raises(ValueError, match=r"^undefined \(insufficient data or invalid input\)$"):
            F64.from_bytes(bytes(rec))


def test_any_limbs_and_count_are_accepted():
    rec = bytes(range(256)) + bytes(16) + b"\x00" + (0).to_bytes(8, "little")
    s = F64.from_bytes(rec)
    assert s.to_bytes() == rec and s.count() == 0


def test_extreme_register_values_read_out():
    # N = -2^2175 (only the sign bit): negation is itself; reads as -inf.
    rec = bytearray(281)
    rec[271] = 0x80
    assert F64.from_bytes(bytes(rec)).value() == -math.inf
    # N = 2^2175 - 1: far beyond binary64 range.
    rec = bytearray(b"\xff" * 272 + bytes(9))
    rec[271] = 0x7F
    assert F64.from_bytes(bytes(rec)).value() == math.inf
    assert F32.from_bytes(bytes(rec)).value() == math.inf


def test_from_bytes_is_static_and_returns_its_own_class():
    b = F64().to_bytes()
    assert type(F32.from_bytes(b)) is F32
    assert type(F64().from_bytes(b)) is F64


# OpenSSL configurations that change what the default library context offers
# must not change (or break) the state hash.
OPENSSL_CONFIGS = {
    "fips default property": "default_properties = fips=yes",
    "no default provider property": "default_properties = provider=none",
}


@pytest.mark.parametrize("line", OPENSSL_CONFIGS.values(), ids=OPENSSL_CONFIGS.keys())
def test_state_hash_ignores_the_openssl_configuration(tmp_path, line):
    import os
    import subprocess
    import sys

    conf = tmp_path / "openssl.cnf"
    conf.write_text(
        "openssl_conf = openssl_init\n[openssl_init]\nalg_section = evp_properties\n"
        f"[evp_properties]\n{line}\n"
    )
    s = tallix.SumF64()
    s.add(1.5)
    code = "import sys, tallix; s = tallix.SumF64(); s.add(1.5); sys.stdout.write(s.state_hash().hex())"
    env = dict(os.environ, OPENSSL_CONF=str(conf))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == s.state_hash().hex() == hashlib.sha256(s.to_bytes()).hexdigest()
