"""The exact readouts refuse to die when memory runs out: a native program
(tests/native/exact_memory_faults.cpp) refuses every allocation of every
exact readout in turn, through GMP memory functions that keep a ledger, and
checks that each failure is std::bad_alloc, that every block comes back
exactly once and that the readout then gives the same bits. Under the
sanitizers (make sanitize) the program is built with them too."""
import os
import subprocess

from native_build import ROOT, build, clean_env

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def test_every_refused_allocation_of_a_readout_is_recovered():
    args = ["-G", "Ninja", "-DTALLIX_NATIVE_TESTS=ON", "-DTALLIX_BUILD_PYTHON=OFF"]
    if UNDER_ASAN:
        args += ["-DTALLIX_SANITIZE=ON", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
        program = build(ROOT / "build" / "native-tests-asan", args, "exact_memory_faults")
    else:
        program = build(ROOT / "build" / "native-tests", args + ["-DCMAKE_BUILD_TYPE=Release"], "exact_memory_faults")
    out = subprocess.run([str(program)], capture_output=True, text=True, env=clean_env(), timeout=1800)
    assert out.returncode == 0, out.stdout + out.stderr[-6000:]
    assert " 0 failed checks" in out.stdout
