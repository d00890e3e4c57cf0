"""The golden driver (tools/golden/driver.cpp) and the module are two front ends
of the same class declarations: the driver, built natively here, must offer
exactly the module's classes, methods and parameters, and replay the golden
cases to the committed expected file byte for byte. (`make cross-check` runs
the same driver on aarch64 too.)"""
import subprocess

import pytest

import tallix
from golden_replay import CASES, EXPECTED
from native_build import ROOT, build, clean_env

BUILD = ROOT / "build" / "golden-native"  # shared with `make cross-check`
# The configuration `make cross-check` uses for its native build.
CMAKE_ARGS = ["-G", "Ninja", "-DTALLIX_GOLDEN_DRIVER=ON", "-DTALLIX_BUILD_PYTHON=OFF",
              "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"]


@pytest.fixture(scope="module")
def driver():
    return build(BUILD, CMAKE_ARGS, "golden_driver")


def _params(text_signature):
    inner = text_signature[1:-1]
    for prefix in ("$self, ", "$self"):
        if inner.startswith(prefix):
            return inner[len(prefix):]
    return inner


def module_operations():
    """Every class (constructor first, then its public methods in class
    order) and function of the module, as the driver's --list prints them."""
    lines = []
    for name in tallix.__all__:
        obj = getattr(tallix, name)
        if not isinstance(obj, type):
            lines.append(f"{name}({_params(obj.__text_signature__)})")
            continue
        lines.append(f"{name}.__new__({_params(obj.__text_signature__)})")
        for attr in obj.__dict__:
            if not attr.startswith("_"):
                lines.append(f"{name}.{attr}({_params(getattr(obj, attr).__text_signature__)})")
    return lines


def test_driver_offers_exactly_the_modules_operations(driver):
    out = subprocess.run([str(driver), "--list"], capture_output=True, text=True, env=clean_env(), check=True)
    assert out.stdout.splitlines() == module_operations()


def test_driver_replays_the_golden_cases_byte_for_byte(driver):
    out = subprocess.run([str(driver), CASES], capture_output=True, env=clean_env())
    assert out.returncode == 0, out.stderr.decode()
    with open(EXPECTED, "rb") as f:
        assert out.stdout == f.read()
