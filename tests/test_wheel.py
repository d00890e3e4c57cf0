"""The distributed files: the sdist and the repaired abi3 wheel in dist/.

`make wheel-test` builds them (`make wheel`) and runs this file with
TALLIX_WHEEL_DIR=dist; without that variable the file is skipped. The wheel is
installed into a bare virtual environment of every CPython >= 3.11 on the
machine (no pip, setuptools or build tools inside; pip runs from outside), with
an environment that names no OpenSSL file. Each must reproduce the golden
vectors byte for byte and take GMP and libcrypto from the copies inside the
wheel, also after the interpreter's hashlib and ssl have loaded the libcrypto
they were built with.
"""
import email.parser
import os
import platform
import re
import subprocess
import sys
import tarfile
import tomllib
import zipfile
from pathlib import Path

import pytest

DIST = os.environ.get("TALLIX_WHEEL_DIR")
if not DIST:
    pytest.skip("tests the files of `make wheel`: run `make wheel-test`", allow_module_level=True)
DIST = Path(DIST)

ROOT = Path(__file__).resolve().parents[1]
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
VERSION = PROJECT["version"]
DIST_INFO = f"tallix-{VERSION}.dist-info/"
WHEEL_NAME = re.compile(
    rf"tallix-{re.escape(VERSION)}-cp311-abi3-(?P<plat>manylinux_\d+_\d+_{platform.machine()})\.whl"
)

# Each library the wheel bundles (by the name auditwheel's copy starts with):
# the source package it must come from, its notice and the license texts the
# notice refers to.
BUNDLED = {
    "libgmp": ("gmp", "GMP.txt", ["LGPL-3.0.txt", "GPL-3.0.txt", "GPL-2.0.txt"]),
    "libcrypto": ("openssl", "OpenSSL.txt", ["Apache-2.0.txt"]),
}
# What the module and the bundled libraries may still take from the system:
# the C library (libc, libm), its loader and vDSO, and libgcc_s (which glibc
# itself loads, and every manylinux system has).
# The command's pure-Python package, shipped beside the module.
CLI_FILES = {f"tallix_cli/{p.name}": p for p in sorted((ROOT / "bindings" / "python" / "tallix_cli").glob("*.py"))}
SYSTEM_LIBS = re.compile(r"(libc\.so\.6|libm\.so\.6|libgcc_s\.so\.1|ld-linux[-\w.]*\.so\.\d|linux-vdso\.so\.1)")

# The same call paths a user takes first: a sum, bytes and a hash (libcrypto),
# statistics and exact readouts (GMP), pickling.
SMOKE = r"""
import pickle, sys, sysconfig
import tallix
assert tallix.__file__.startswith(sysconfig.get_path("platlib")), tallix.__file__
s = tallix.SumF64()
for x in [1e16, 1.0, -1e16]:
    s.add(x)
assert (s.value(), s.count()) == (1.0, 3)
t = tallix.SumF64.from_bytes(s.to_bytes())
assert t.state_hash() == s.state_hash() and len(s.state_hash()) == 32
assert pickle.loads(pickle.dumps(s, 5)).to_bytes() == s.to_bytes()
m = tallix.MomentsF64()
m.extend([1e9 + 4, 1e9 + 7, 1e9 + 13, 1e9 + 16])
assert (m.variance(), m.sample_variance()) == (22.5, 30.0)
c = tallix.CovMatrixF64(2)
for x, y in [([1.0, 0.0], 3.0), ([0.0, 1.0], -1.0), ([1.0, 1.0], 1.0), ([2.0, 1.0], 3.0)]:
    c.add(x, y)
assert c.regression_exact() == [1.0, 2.0, -2.0]
assert tallix.dot([1e20, 1.0, -1e20], [1.0, 1.0, 1.0]) == 1.0
print("ok", sys.version_info[:2])
"""

# The interpreter's own libcrypto (through hashlib and ssl) is loaded before
# tallix; then one call into libcrypto and a few into GMP.
BINDINGS = r"""
import hashlib, ssl
import tallix
s = tallix.SumF64()
s.add(0.5)
s.state_hash()
m = tallix.MomentsF64()
m.extend([1.0, 2.0, 4.0])
m.variance()
"""


def the_one(pattern):
    found = sorted(DIST.glob(pattern))
    assert len(found) == 1, f"expected one {pattern} in {DIST}, found {[p.name for p in found]}"
    return found[0]


@pytest.fixture(scope="module")
def wheel():
    return the_one("tallix-*.whl")


@pytest.fixture(scope="module")
def sdist():
    return the_one("tallix-*.tar.gz")


# ---- the files themselves -------------------------------------------------


def test_names_carry_the_version_and_the_tags(wheel, sdist):
    match = WHEEL_NAME.fullmatch(wheel.name)
    assert match, f"{wheel.name} is not the one abi3 manylinux wheel of version {VERSION}"
    assert sdist.name == f"tallix-{VERSION}.tar.gz"
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert match["plat"] in readme, f"the README does not name the wheel's platform tag {match['plat']}"


def test_wheel_holds_the_module_stubs_and_only_the_libraries_it_has_notices_for(wheel):
    with zipfile.ZipFile(wheel) as zf:
        files = {n for n in zf.namelist() if not n.endswith("/")}
        payload = {n for n in files if not n.startswith(DIST_INFO)}
        libs = {n for n in payload if n.startswith("tallix.libs/")}
        assert payload - libs == {"tallix.abi3.so", "tallix.pyi", "tallix-stubs/__init__.pyi", "tallix-stubs/py.typed",
                                  *CLI_FILES}
        stub = (ROOT / "bindings" / "python" / "tallix.pyi").read_bytes()
        assert zf.read("tallix.pyi") == stub and zf.read("tallix-stubs/__init__.pyi") == stub
        for name, source in CLI_FILES.items():
            assert zf.read(name) == source.read_bytes(), name

        names = sorted(re.sub(r"-[0-9a-f]{8}\.so[.\d]*$", "", n.split("/")[1]) for n in libs)
        assert names == sorted(BUNDLED), f"bundled {sorted(libs)}: each needs its license notice"
        for _, notice, texts in BUNDLED.values():
            for name in [notice] + texts:
                assert f"{DIST_INFO}licenses/licenses/{name}" in files


def test_every_bundled_library_is_traced_to_its_package(wheel):
    # The notices point to this record for the exact versions (and so for the
    # corresponding sources).
    with zipfile.ZipFile(wheel) as zf:
        libs = sorted(n for n in zf.namelist() if n.startswith("tallix.libs/") and not n.endswith("/"))
        record = zf.read(f"{DIST_INFO}bundled.txt").decode("utf-8")
    entries = re.findall(
        r"^(tallix\.libs/\S+)\n    copied from (\S+) \(sha256 ([0-9a-f]{64})\)\n"
        r"    package (\S+) (\S+), source package (\S+) (\S+)$", record, flags=re.M)
    assert [e[0] for e in entries] == libs
    for lib, original, digest, _, version, source, _ in entries:
        # auditwheel names each copy after the hash of the file it copied.
        assert f"-{digest[:8]}." in lib
        assert Path(original).name == re.sub(r"-[0-9a-f]{8}\.", ".", lib.split("/")[1])
        assert source == BUNDLED[lib.split("/")[1].split("-")[0]][0] and version


def test_metadata_is_the_project_table(wheel, sdist):
    with zipfile.ZipFile(wheel) as zf:
        text = zf.read(f"{DIST_INFO}METADATA").decode("utf-8")
        files = set(zf.namelist())
    meta = email.parser.Parser().parsestr(text)
    assert (meta["Name"], meta["Version"], meta["Summary"], meta["Requires-Python"]) == (
        PROJECT["name"], VERSION, PROJECT["description"], PROJECT["requires-python"])
    assert meta["License-Expression"] == PROJECT["license"]
    assert meta.get_all("Classifier") == PROJECT["classifiers"]
    assert meta["Keywords"].split(",") == PROJECT["keywords"]
    # The README is the long description.
    assert meta["Description-Content-Type"].startswith("text/markdown")
    assert meta.get_payload() == (ROOT / "README.md").read_text(encoding="utf-8")
    # Every license file the project names is listed and shipped.
    expected = sorted(p.relative_to(ROOT).as_posix() for g in PROJECT["license-files"] for p in ROOT.glob(g))
    assert sorted(meta.get_all("License-File")) == expected
    assert all(f"{DIST_INFO}licenses/{name}" in files for name in expected)
    # No URLs (there are none to give), no dependencies at run time: pyarrow only
    # for the command, as the extra "files".
    assert not {"Project-URL", "Home-page", "Download-URL"} & set(meta.keys())
    assert all("extra ==" in req for req in meta.get_all("Requires-Dist") or [])
    assert "files" in meta.get_all("Provides-Extra")
    assert any(req.startswith("pyarrow") and 'extra == "files"' in req for req in meta.get_all("Requires-Dist"))
    # The command `tallix`.
    with zipfile.ZipFile(wheel) as zf:
        entry_points = zf.read(f"{DIST_INFO}entry_points.txt").decode("utf-8")
    assert re.search(r"^\[console_scripts\]\ntallix = tallix_cli\.cli:main$", entry_points, flags=re.M), entry_points
    # The sdist announces the same metadata as the wheel built from it.
    with tarfile.open(sdist) as tf:
        pkg_info = tf.extractfile(f"tallix-{VERSION}/PKG-INFO").read().decode("utf-8")
    assert pkg_info == text


def test_sdist_holds_the_working_tree_without_the_ci_script(sdist):
    try:
        listed = subprocess.run(
            ["git", "ls-files", "--cached", "--others", "--exclude-standard"],
            cwd=ROOT, capture_output=True, text=True, check=True,
        ).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("not a git checkout")
    expected = {p for p in listed if not p.startswith(".ci/") and p != ".gitignore" and (ROOT / p).is_file()}
    with tarfile.open(sdist) as tf:
        top = f"tallix-{VERSION}/"
        assert all(m.name.startswith(top) for m in tf.getmembers())
        got = {m.name[len(top):] for m in tf.getmembers() if m.isfile()}
    assert got - {"PKG-INFO"} == expected


# ---- the wheel installed in bare environments ------------------------------


def pythons():
    others = subprocess.run([str(ROOT / "scripts" / "find-pythons"), sys.executable],
                            capture_output=True, text=True, check=True).stdout.split()
    return [sys.executable] + others


class Venv:
    def __init__(self, root):
        self.root = root
        self.python = root / "bin" / "python"
        # Nothing from the caller's environment: no PYTHONPATH or
        # LD_LIBRARY_PATH, and OpenSSL pointed away from any file of its own.
        self.env = {
            "PATH": f"{root / 'bin'}:/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "OPENSSL_CONF": str(root / "no-openssl.cnf"),
            "OPENSSL_MODULES": str(root / "no-ossl-modules"),
        }

    def run(self, *args, extra_env=None, **kw):
        """Runs the environment's interpreter isolated (-I) outside the source tree."""
        return subprocess.run([str(self.python), "-I", *args], cwd=self.root, env={**self.env, **(extra_env or {})},
                              capture_output=True, check=True, **kw)

    @property
    def site(self):
        return Path(self.run("-c", "import sysconfig; print(sysconfig.get_path('platlib'))", text=True).stdout.strip())


@pytest.fixture(scope="module", params=pythons(), ids=lambda p: Path(p).name)
def venv(request, tmp_path_factory, wheel):
    root = tmp_path_factory.mktemp(Path(request.param).name)
    subprocess.run([request.param, "-m", "venv", "--without-pip", str(root)], check=True)
    subprocess.run(
        [sys.executable, "-m", "pip", "--python", str(root / "bin" / "python"), "install", "--quiet",
         "--disable-pip-version-check", "--no-deps", "--no-index", "--no-cache-dir", str(wheel)],
        check=True,
    )
    return Venv(root)


def test_installs_nothing_but_tallix(venv):
    assert sorted(p.name for p in venv.site.iterdir()) == sorted(
        ["tallix.abi3.so", "tallix.pyi", "tallix-stubs", "tallix.libs", "tallix_cli", DIST_INFO.rstrip("/")])


def test_the_command_runs_and_asks_for_pyarrow_when_missing(venv):
    # The bare environment has no pyarrow: `tallix stats` says how to get it.
    script = venv.root / "bin" / "tallix"
    assert script.exists()
    help_text = subprocess.run([str(script), "--help"], env=venv.env, capture_output=True, text=True, check=True).stdout
    assert "stats" in help_text and "merge" in help_text
    data = venv.root / "x.parquet"
    data.write_bytes(b"PAR1")
    for cmd in ([str(script)], [str(venv.python), "-I", "-m", "tallix_cli"]):
        p = subprocess.run([*cmd, "stats", str(data)], env=venv.env, capture_output=True, text=True)
        assert p.returncode == 1 and "pip install 'tallix[files]'" in p.stderr, p.stderr


def test_smoke(venv):
    assert venv.run("-c", SMOKE, text=True).stdout.startswith("ok")


def test_golden_vectors(venv):
    out = venv.run(str(ROOT / "tests" / "golden_replay.py")).stdout
    assert out == (ROOT / "tests" / "golden" / "expected.txt").read_bytes()


def test_ldd_resolves_gmp_and_libcrypto_inside_the_wheel(venv):
    libs = venv.site / "tallix.libs"
    module = venv.site / "tallix.abi3.so"
    for elf in [module, *libs.iterdir()]:
        out = subprocess.run(["ldd", str(elf)], capture_output=True, text=True, check=True).stdout
        resolved = {}
        for line in out.splitlines():
            m = re.fullmatch(r"\s*(\S+)(?: => (\S+))? \(0x[0-9a-f]+\)", line)
            assert m, f"ldd {elf.name}: {line!r} not understood"
            resolved[m[1]] = m[2] or m[1]
        for name, path in resolved.items():
            if name.startswith(("libgmp", "libcrypto")):
                assert Path(path).parent == libs, f"{elf.name}: {name} resolves to {path}"
            else:
                assert SYSTEM_LIBS.fullmatch(Path(name).name), f"{elf.name} needs {name} ({path}) from the system"
        if elf == module:
            assert {Path(p).name.split("-")[0] for p in resolved.values() if Path(p).parent == libs} == set(BUNDLED)


def test_calls_bind_to_the_bundled_copies_at_run_time(venv):
    err = venv.run("-c", BINDINGS, extra_env={"LD_DEBUG": "bindings"}, text=True).stderr
    module = str(venv.site / "tallix.abi3.so")
    bound = {}
    for m in re.finditer(r"binding file (\S+) \[\d+\] to (\S+) \[\d+\]: \w+ symbol `([^']+)'", err):
        if m[1] == module:
            bound[m[3]] = m[2]
    gmp = {s: p for s, p in bound.items() if s.startswith("__gmp")}
    crypto = {s: p for s, p in bound.items() if s.startswith(("EVP_", "OPENSSL_", "CRYPTO_"))}
    assert gmp and crypto, "no GMP or libcrypto call seen: LD_DEBUG output not understood"
    libs = venv.site / "tallix.libs"
    for sym, path in {**gmp, **crypto}.items():
        assert Path(path).parent == libs, f"{sym} bound to {path}"
