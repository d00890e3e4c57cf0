"""The batch engine's own checks (tests/native/engine_check.cpp), built
against the core and run under every kernel table of the machine: what the
Python surface cannot reach. Partial states of any split merged in any order
equal one batch; a stop request polled between blocks cancels a batch and
leaves its target as it was; an allocation failure on a thread's first batch
throws and changes nothing. Under the sanitizer run the check is built with
the sanitizers too."""
import os
import pathlib
import shutil
import subprocess

import pytest

from machine import kernel_tables, lesser_kernel_tables

ROOT = pathlib.Path(__file__).resolve().parent.parent
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.fixture(scope="module")
def engine_check():
    if shutil.which("cmake") is None or not (ROOT / "CMakeLists.txt").exists():
        pytest.skip("needs cmake and the source tree")
    build = ROOT / "build" / ("engine-check-asan" if SANITIZED else "engine-check")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # the compilers run plain
    configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DTALLIX_ENGINE_CHECK=ON", "-DTALLIX_BUILD_PYTHON=OFF",
                 "-DCMAKE_BUILD_TYPE=" + ("RelWithDebInfo" if SANITIZED else "Release"),
                 "-DTALLIX_SANITIZE=" + ("ON" if SANITIZED else "OFF")]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    for cmd in (configure, ["cmake", "--build", str(build), "--target", "engine_check", "-j2"]):
        r = subprocess.run(cmd, env=env, capture_output=True, text=True)
        assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    return build / "engine_check", env


@pytest.mark.parametrize("table", ["best"] + lesser_kernel_tables())
def test_engine_checks(engine_check, table):
    exe, env = engine_check
    if table != "best":
        env = dict(env, TALLIX_KERNELS=table)
    r = subprocess.run([str(exe)], env=env, capture_output=True, text=True, timeout=900)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    if table != "best":
        assert r.stdout.startswith(f"kernels {table}\n")


def test_the_check_and_the_module_state_the_same_tables(engine_check):
    # The processor rules are stated once, in the core; the module's refusal
    # of an unknown TALLIX_KERNELS and the check's --tables both read them.
    exe, env = engine_check
    r = subprocess.run([str(exe), "--tables"], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().split(", ") == kernel_tables()
    assert kernel_tables()[-1] == "generic"


@pytest.mark.parametrize("setting", ["no-such-table", "AVX2"])
def test_the_check_refuses_a_setting_it_cannot_follow(engine_check, setting):
    exe, env = engine_check
    r = subprocess.run([str(exe)], env=dict(env, TALLIX_KERNELS=setting), capture_output=True, text=True, timeout=60)
    assert r.returncode == 2
    assert r.stderr.strip().endswith("this machine runs " + ", ".join(kernel_tables()))
