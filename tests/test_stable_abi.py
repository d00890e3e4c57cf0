"""The module is one abi3 binary: it exports only PyInit_tallix and imports only
symbols of CPython's stable ABI (as listed by the interpreter's own test of it)."""
import shutil
import subprocess

import pytest

import tallix

nm = shutil.which("nm")
pytestmark = pytest.mark.skipif(nm is None, reason="nm (binutils) not available")


def symbols(flag):
    out = subprocess.run([nm, "-D", flag, tallix.__file__], capture_output=True, text=True, check=True)
    return {line.split()[-1].split("@")[0] for line in out.stdout.splitlines() if line.strip()}


def test_file_is_abi3():
    assert tallix.__file__.endswith(".abi3.so")


def test_only_pyinit_is_exported():
    exported = {s for s in symbols("--defined-only")}
    assert exported == {"PyInit_tallix"}


def test_imports_only_stable_abi_symbols():
    try:
        from test.test_stable_abi_ctypes import SYMBOL_NAMES
    except ImportError:
        pytest.skip("this interpreter does not ship its stable ABI symbol list")
    python_symbols = {s for s in symbols("--undefined-only") if s.startswith(("Py", "_Py"))}
    assert python_symbols, "no Python symbols found: nm output not understood"
    # The module-creation entry points are stable ABI but left out of that list
    # (they are renamed in trace-refs builds).
    creation = {"PyModule_Create2", "PyModule_FromDefAndSpec2"}
    assert python_symbols - set(SYMBOL_NAMES) - creation == set()
