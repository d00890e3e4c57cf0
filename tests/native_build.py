"""Builds native programs of the repository (the golden driver, the native
checks) with CMake for tests that run them."""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


def _tool(name):
    path = shutil.which(name)
    if path is None:
        return None
    try:
        ok = subprocess.run([path, "--version"], capture_output=True, timeout=60).returncode == 0
    except OSError:
        ok = False
    return path if ok else None


def clean_env():
    """This process's environment without what a sanitizer run preloads."""
    return {k: v for k, v in os.environ.items()
            if k not in ("LD_PRELOAD", "PYTHONMALLOC") and not k.endswith("SAN_OPTIONS")}


def build(build_dir, cmake_args, target):
    """Configures the repository in build_dir with cmake_args, builds target
    and returns its path; skips the test when there are no build tools."""
    cmake, ninja = _tool("cmake"), _tool("ninja")
    if cmake is None or ninja is None or shutil.which("c++") is None:
        pytest.skip(f"cmake, ninja or a C++ compiler not available to build {target}")
    env = clean_env()
    for step in ([cmake, "-S", str(ROOT), "-B", str(build_dir), *cmake_args],
                 [cmake, "--build", str(build_dir), "--target", target, "-j2"]):
        out = subprocess.run(step, capture_output=True, text=True, env=env, timeout=1800)
        assert out.returncode == 0, out.stdout[-4000:] + out.stderr[-4000:]
    return pathlib.Path(build_dir) / target
