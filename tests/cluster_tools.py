"""The cluster engines that tests/test_spark.py and tests/test_ray.py run:
large test tools, installed for the default interpreter alone by
`make cluster-test`. Elsewhere their tests skip and say why; under
TALLIX_CLUSTER_TESTS=require (which `make cluster-test` sets) a missing tool
fails the run instead."""
import importlib
import os
import shutil

import pytest

REQUIRED = os.environ.get("TALLIX_CLUSTER_TESTS") == "require"


def engine(module):
    """The module, or a skip of the calling test module when it is not installed."""
    if REQUIRED:
        return importlib.import_module(module)
    return pytest.importorskip(
        module, reason=f"{module} is installed for the default interpreter only (make cluster-test)")


def java():
    """Spark's Java runtime, or a skip when there is none."""
    if shutil.which("java") is None:
        if REQUIRED:
            pytest.fail("Spark needs a Java runtime (java on PATH): make cluster-test installs one")
        pytest.skip("no Java runtime for Spark (make cluster-test installs one)", allow_module_level=True)
