"""The reference lives in the type stubs: every public class and method of the
module has a docstring in tallix.pyi (what an editor's hover and pydoc show),
while the module's own docstrings stay the text signatures."""
import ast
import os
import pathlib
import subprocess
import sys

import pytest

import tallix

REPO_STUB = pathlib.Path(__file__).resolve().parents[1] / "bindings" / "python" / "tallix.pyi"
STUB = pathlib.Path(tallix.__file__).with_name("tallix.pyi")
STUB = STUB if STUB.exists() else REPO_STUB  # in-place builds: the source copy
# Methods of the module that a user calls without naming them.
PROTOCOL_METHODS = {"__reduce__", "__dask_tokenize__"}


def _stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def _docstring(node):
    doc = ast.get_docstring(node)
    return doc.strip() if doc else ""


def _stub_entries():
    """{name: (docstring, {method: docstring})} of the stub's classes and functions."""
    out = {}
    for node in _stub_tree().body:
        if isinstance(node, ast.ClassDef):
            methods = {f.name: _docstring(f) for f in node.body if isinstance(f, ast.FunctionDef)}
            out[node.name] = (_docstring(node), methods)
        elif isinstance(node, ast.FunctionDef):
            out[node.name] = (_docstring(node), {})
    return out


STUB_ENTRIES = _stub_entries()


def _public_methods(cls):
    return [n for n in cls.__dict__ if not n.startswith("_") or n in PROTOCOL_METHODS]


def test_the_stub_documents_the_module():
    assert _docstring(_stub_tree()), "the stub has no module docstring"


# Every public name of the module: __all__ and the names kept out of it.
PUBLIC_NAMES = [n for n in vars(tallix) if not n.startswith("_")]


@pytest.mark.parametrize("name", PUBLIC_NAMES)
def test_every_class_and_method_has_a_stub_docstring(name):
    assert name in STUB_ENTRIES, f"{name} is not in the stub"
    doc, methods = STUB_ENTRIES[name]
    assert len(doc) > 20, f"{name} has no docstring in the stub"
    obj = getattr(tallix, name)
    if not isinstance(obj, type):
        return
    missing = [m for m in _public_methods(obj) if len(methods.get(m, "")) < 10]
    assert not missing, f"{name}: no stub docstring for " + ", ".join(missing)


@pytest.mark.parametrize("name", [n for n in tallix.__all__ if isinstance(getattr(tallix, n), type)])
def test_stub_methods_name_their_parameters(name):
    """A method that takes arguments says what they are, one line each."""
    cls = getattr(tallix, name)
    for method in _public_methods(cls):
        sig = getattr(cls, method).__text_signature__
        params = [p.strip() for p in sig[1:-1].split(",") if p.strip() not in ("", "$self")]
        doc = STUB_ENTRIES[name][1][method]
        for p in params:
            assert f"    {p}: " in "    " + doc.replace("\n", "\n    "), f"{name}.{method}: parameter {p}"


@pytest.mark.parametrize("name", ["sum", "mean", "var", "std"])
def test_reductions_outside_all_have_stub_docstrings(name):
    assert name in STUB_ENTRIES, f"{name} is not in the stub"
    doc = STUB_ENTRIES[name][0]
    # The module carries the stub's first paragraph as the function's text.
    text = getattr(tallix, name).__doc__
    assert len(doc) > 200 and doc.startswith(text + "\n\n"), name


# The methods whose docstring text the module itself carries after the
# signature line, in words fixed by the module's reference.
QUOTED = [("SumF64", "try_unmerge"), ("CovMatrixF64", "sub"), ("CovMatrixF64", "regression_exact")]


def _runtime_texts():
    """(class, method, text) of every method whose runtime docstring has text
    after its signature line."""
    out = []
    for name in tallix.__all__:
        obj = getattr(tallix, name)
        if isinstance(obj, type):
            out += [(name, m, getattr(obj, m).__doc__) for m in _public_methods(obj) if getattr(obj, m).__doc__]
    return out


def test_quoted_methods_carry_their_text():
    carried = {(c, m) for c, m, _ in _runtime_texts()}
    assert set(QUOTED) <= carried


@pytest.mark.parametrize("cls,method,text", _runtime_texts(), ids=[f"{c}.{m}" for c, m, _ in _runtime_texts()])
def test_stub_opens_with_the_runtime_text(cls, method, text):
    """A text the module carries is the source: the stub's docstring opens with
    it, word for word and line for line, as a paragraph of its own, and goes
    on with the reference."""
    doc = STUB_ENTRIES[cls][1][method]
    assert doc == text or doc.startswith(text + "\n\n"), f"{cls}.{method}: the stub does not open with {text!r}"


def test_runtime_docstrings_stay_the_text_signatures():
    for name in tallix.__all__:
        obj = getattr(tallix, name)
        assert obj.__text_signature__ is not None, name
        if isinstance(obj, type):
            assert obj.__doc__ in (None, ""), name
            for method in _public_methods(obj):
                assert getattr(obj, method).__text_signature__ is not None, f"{name}.{method}"
        else:
            assert obj.__doc__ in (None, ""), name


def test_pydoc_on_the_stub_shows_the_reference(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    out = subprocess.run([sys.executable, "-m", "pydoc", str(STUB)], capture_output=True, text=True,
                         env=env, cwd=tmp_path, timeout=120)
    assert out.returncode == 0, out.stderr
    text = out.stdout
    for expected in ("Exact sum of binary64 values", "histograms with different edges cannot be merged",
                     "keys(self) -> 'list[str]'", "The exact dot product"):
        assert expected in text, expected
