"""The worker pool's own checks (tests/native/pool_check.cpp), built against
the core with ThreadSanitizer where the compiler has it: batches split across
four threads give the bytes of one pass, callers at once, stops and failures
leave targets as they were, a forked child starts its own pool. Under the
address-sanitizer run the check is built with that sanitizer instead (the two
do not mix)."""
import os
import subprocess

import pytest

from native_build import ROOT, build, clean_env

SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def tsan_available():
    probe = subprocess.run(["c++", "-fsanitize=thread", "-x", "c++", "-", "-o", os.devnull],
                           input="int main() { return 0; }", capture_output=True, text=True, env=clean_env())
    return probe.returncode == 0


@pytest.fixture(scope="module")
def pool_check():
    tsan = not SANITIZED and tsan_available()
    name = "pool-check-asan" if SANITIZED else "pool-check-tsan" if tsan else "pool-check"
    args = ["-G", "Ninja", "-DTALLIX_POOL_CHECK=ON", "-DTALLIX_BUILD_PYTHON=OFF",
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-DTALLIX_SANITIZE={'ON' if SANITIZED else 'OFF'}",
            f"-DTALLIX_TSAN={'ON' if tsan else 'OFF'}"]
    return build(ROOT / "build" / name, args, "pool_check")


def test_pool_checks(pool_check):
    env = dict(clean_env(), TALLIX_NUM_THREADS="4", TSAN_OPTIONS="halt_on_error=1:die_after_fork=0")
    r = subprocess.run([str(pool_check)], env=env, capture_output=True, text=True, timeout=1800)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert r.stdout.startswith("threads 4\n")
