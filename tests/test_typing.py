"""The type stubs match the module (mypy's stubtest) and type-check user code."""
import pathlib
import shutil
import subprocess
import sys

import pytest

import tallix

pytest.importorskip("mypy")
REPO_STUB = pathlib.Path(__file__).resolve().parents[1] / "bindings" / "python" / "tallix.pyi"


def stub_file() -> pathlib.Path:
    """The stub installed beside the module, or the source copy for in-place builds."""
    installed = pathlib.Path(tallix.__file__).with_name("tallix.pyi")
    return installed if installed.exists() else REPO_STUB


@pytest.fixture(scope="module")
def stub_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("stubs")
    shutil.copy(stub_file(), d / "tallix.pyi")
    return d


def run_mypy(args, stub_dir, cwd):
    env = {"MYPYPATH": str(stub_dir), "PATH": "", "PYTHONPATH": str(pathlib.Path(tallix.__file__).parent)}
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, env=env, cwd=cwd)


def test_stubtest_finds_no_errors(stub_dir, tmp_path):
    out = run_mypy(["mypy.stubtest", "tallix", "--mypy-config-file", str(tmp_path / "none.ini")], stub_dir, tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


def test_stub_installed_for_mypy_when_installed():
    here = pathlib.Path(tallix.__file__).parent
    if not (here / "tallix.pyi").exists():
        pytest.skip("in-place build: stubs are installed with the wheel")
    assert (here / "tallix-stubs" / "__init__.pyi").read_text() == (here / "tallix.pyi").read_text()
    assert (here / "tallix-stubs" / "py.typed").exists()


# Typical user code; line 12 is the one wrong call.
USER_CODE = (
    "import tallix\n"
    "s = tallix.SumF64()\n"
    "s.add(1.5)\n"
    "total: float = s.value()\n"
    "blob: bytes = s.to_bytes()\n"
    "t: tallix.SumF64 = tallix.SumF64.from_bytes(blob)\n"
    "m = tallix.CovMatrixF64(3)\n"
    "coef: list[float] = m.regression_exact()\n"
    "h = tallix.HistogramF64([0.0, 1.0])\n"
    "lo, hi = h.quantile_bounds(0.5)\n"
    "x: float = tallix.dot([1.0], [2.0])\n"
    "s.add('nope')  # E: wrong type\n"
    "import numpy\n"
    "a = numpy.ones((3, 2))\n"
    "total2: float = tallix.sum([1.0, 2.0])\n"
    "by_col = tallix.mean(a, axis=0, skipna=True)\n"
    "v = tallix.var(a, (0, 1), ddof=1)\n"
    "sd = tallix.std([1.0, 2.0], ddof=0)\n"
    "nans: int = h.nan_count()\n"
    "version: str = tallix.__version__\n"
)


def test_user_code_type_checks(stub_dir, tmp_path):
    (tmp_path / "user.py").write_text(USER_CODE)
    out = run_mypy(["mypy", "--no-incremental", "user.py"], stub_dir, tmp_path)
    lines = [l for l in out.stdout.splitlines() if ": error:" in l]
    assert len(lines) == 1 and "user.py:12:" in lines[0], out.stdout


def test_user_code_type_checks_with_pyright(stub_dir, tmp_path):
    """The same code under pyright (the basedpyright build from PyPI, which
    carries its own Node.js), in its standard mode."""
    if shutil.which("basedpyright") is None:
        pytest.skip("basedpyright is not installed")
    (tmp_path / "user.py").write_text(USER_CODE)
    (tmp_path / "pyrightconfig.json").write_text(
        '{"stubPath": "%s", "typeCheckingMode": "standard", "pythonVersion": "3.11"}' % stub_dir.as_posix())
    out = subprocess.run(["basedpyright", "--level", "error", "user.py"], capture_output=True, text=True, cwd=tmp_path)
    lines = [l for l in out.stdout.splitlines() if " - error:" in l]
    assert len(lines) == 1 and "user.py:12:" in lines[0], out.stdout
