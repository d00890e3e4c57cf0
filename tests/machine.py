"""What this machine runs: the kernel tables of the vector code, as the module
itself states them (the processor rules live in the core alone,
src/cpu/kernel_level.cpp). The best one is chosen by default; TALLIX_KERNELS
names another."""
import functools
import os
import re
import subprocess
import sys

import tallix

# The module's refusal of a TALLIX_KERNELS it cannot follow ends with the
# tables this machine runs, best first.
RUNS = re.compile(r"this machine runs ([a-z0-9]+(?:, [a-z0-9]+)*)$")


def module_env(**extra):
    """The environment of a child interpreter that imports this tallix."""
    path = os.pathsep.join([os.path.dirname(tallix.__file__), *sys.path])
    return dict(os.environ, PYTHONPATH=path, **extra)


def refusal(setting):
    """The ImportError message of `import tallix` under TALLIX_KERNELS=setting,
    or None when the import succeeds."""
    code = "import tallix"
    r = subprocess.run([sys.executable, "-c", code], env=module_env(TALLIX_KERNELS=setting),
                       capture_output=True, text=True)
    if r.returncode == 0:
        return None
    last = r.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: "), r.stderr[-2000:]
    return last.removeprefix("ImportError: ")


@functools.cache
def kernel_tables():
    """The kernel tables this machine runs, best first."""
    found = RUNS.search(refusal("no-such-table"))
    assert found, "the refusal names no tables"
    return found.group(1).split(", ")


def lesser_kernel_tables():
    """The kernel tables this machine runs besides the best one."""
    return kernel_tables()[1:]
