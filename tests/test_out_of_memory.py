"""Running out of memory during a readout raises MemoryError: the exact
integers' allocations (GMP's, which would abort the process) as much as the
result objects. Each case runs in a subprocess whose address space is capped
and whose free memory is taken (tests/oom_child.py): every try must raise
MemoryError or return the right value, the object must stay unchanged, and
the failed tries together must keep no memory."""
import json
import os
import subprocess
import sys

import pytest

import oom_child
import tallix

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limits and mallinfo2 of glibc"),
    pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer reserves more address space than any cap allows"),
]

# Without the per-thread caches and fast bins, malloc's count of the bytes in
# use is exact: a block kept by a failed readout cannot hide there.
EXACT_MALLOC = "glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0"


def run_child(case):
    # The child imports the module this process imported.
    env = dict(os.environ, GLIBC_TUNABLES=EXACT_MALLOC,
               PYTHONPATH=os.pathsep.join([os.path.dirname(tallix.__file__), *sys.path]))
    out = subprocess.run([sys.executable, oom_child.__file__, case], capture_output=True, text=True, env=env,
                         timeout=600)
    assert out.returncode == 0, f"exit status {out.returncode}\n{out.stderr[-3000:]}"
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("case", list(oom_child.CASES))
def test_readout_with_memory_exhausted(case):
    r = run_child(case)
    assert r["failures"] >= 10, r  # the readout did run out of memory, many times
    assert r["successes"] >= 1, r
    assert r["results_equal"], r
    assert r["unchanged"], r
    assert r["kept_bytes"] == 0, r
