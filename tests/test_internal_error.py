"""The internal-failure exception, tallix.InternalError: a BaseException
outside __all__ that pickles by name with its message, so that a broken
contract in a worker process comes back to the caller (concurrent.futures,
joblib; dask.distributed in test_dask.py); and its report on standard error,
which names the source file by its path in the source tree."""
import concurrent.futures
import multiprocessing
import pickle
import re
import subprocess
import sys

import pytest

import tallix

BROKEN = [
    ("dot", lambda: tallix.dot([1.0, 2.0], [1.0]), "equal-length"),
    ("CovF64.extend", lambda: tallix.CovF64().extend([1.0] * 3, [1.0] * 2), r"equal length \(got 3 and 2\)"),
    ("CovMatrixF64.add", lambda: tallix.CovMatrixF64(2).add([1.0], 2.0), r"row length must equal dim\(\)"),
]


def _broken_cov():
    tallix.CovF64().extend([1.0] * 3, [1.0] * 2)


def _message_of(call):
    try:
        call()
    except tallix.InternalError as e:
        return str(e)
    raise AssertionError("no InternalError")


def test_internal_error_is_a_base_exception_outside_all():
    assert issubclass(tallix.InternalError, BaseException)
    assert not issubclass(tallix.InternalError, Exception)
    assert tallix.InternalError.__module__ == "tallix" and tallix.InternalError.__qualname__ == "InternalError"
    assert "InternalError" not in tallix.__all__


@pytest.mark.parametrize("name, call, pattern", BROKEN, ids=[b[0] for b in BROKEN])
def test_internal_error_pickles_by_name_with_its_message(name, call, pattern):
    with pytest.raises(tallix.InternalError, match=pattern) as info:
        call()
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(info.value, protocol))
        assert type(back) is tallix.InternalError and back.args == info.value.args


def test_process_pool_brings_internal_error_back():
    message = _message_of(_broken_cov)
    ctx = multiprocessing.get_context("spawn")  # a fresh interpreter: the class is found by name
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=ctx) as pool:
        fut = pool.submit(_broken_cov)
        with pytest.raises(tallix.InternalError) as info:
            fut.result(timeout=120)
    assert str(info.value) == message


def test_joblib_brings_internal_error_back():
    joblib = pytest.importorskip("joblib")
    message = _message_of(_broken_cov)
    with pytest.raises(tallix.InternalError) as info:
        joblib.Parallel(n_jobs=2, timeout=120)(joblib.delayed(_broken_cov)() for _ in range(2))
    assert str(info.value) == message


def test_report_names_the_source_file_inside_the_tree():
    code = "import tallix\ntry:\n    tallix.dot([1.0, 2.0], [1.0])\nexcept tallix.InternalError:\n    pass\n"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    m = re.search(r"tallix: internal failure in 'MainThread' at (\S+):(\d+): (.*)", out.stderr)
    assert m, out.stderr
    assert m.group(1).startswith("bindings/") or m.group(1).startswith("src/"), m.group(1)
    assert "equal-length" in m.group(3)
