"""Module object, class objects, argument parsing, converters and the access
guard, checked on the sum classes (every class shares the same machinery)."""
import inspect
import subprocess
import sys

import pytest

import classes
import tallix

F64, F32 = tallix.SumF64, tallix.SumF32
ALL_ORDER = ["SumF64", "SumF32", "FastSumF64", "DotF64", "MomentsF64", "Moments4F64", "CovF64",
             "WeightedMomentsF64", "PnMomentsF64", "CovMatrixF64", "HistogramF64", "ExtremaF64",
             "SumMap", "MomentsMap", "ReplicatedSum", "DeltasSum", "dot"]
CLASSES = classes.CLASSES
# Public names the module adds after those of __all__ and keeps out of it
# (tests/classes.py: MODULE_EXTRAS).
EXTRA_NAMES = set(classes.MODULE_EXTRAS)


def test_all_lists_registered_names_in_table_order():
    assert tallix.__all__ == [n for n in ALL_ORDER if hasattr(tallix, n)]
    assert tallix.__doc__ == ""
    public = {n for n in vars(tallix) if not n.startswith("__")}
    assert public == set(tallix.__all__) | EXTRA_NAMES
    names = list(vars(tallix))
    assert all(names.index(n) > names.index(ALL_ORDER[-1]) for n in EXTRA_NAMES)
    namespace = {}
    exec("from tallix import *", namespace)
    assert not EXTRA_NAMES & set(namespace)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_object_properties(cls):
    # Importable by name: pickle, cloudpickle, Dask and joblib refer to the
    # class as tallix.NAME instead of copying it.
    assert cls.__module__ == "tallix"
    assert cls.__qualname__ == cls.__name__
    assert repr(cls) == f"<class 'tallix.{cls.__name__}'>"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_messages_name_the_bare_class(cls):
    """The type name is tallix.NAME, but the module's own messages keep NAME."""
    with pytest.raises(TypeError, match=rf"^{cls.__name__}\.__new__\(\) takes \d positional arguments but 3 were given$"):
        cls(1, 2, 3)
    obj = classes.new(cls)
    combine = getattr(obj, "merge", None) or getattr(obj, "join", None)
    if combine is None:
        return
    (param,) = inspect.signature(combine).parameters
    with pytest.raises(TypeError, match=f"^argument '{param}': 'DeltasSum' object cannot be converted to '{cls.__name__}'$"):
        combine(tallix.DeltasSum())


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_instances_have_no_dict_and_no_weakref(cls):
    import weakref
    s = classes.new(cls)
    with pytest.raises(AttributeError):
        s.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(s)


def test_signatures_and_docstrings():
    assert str(inspect.signature(F64)) == "()"
    assert str(inspect.signature(F64.add)) == "(self, /, x)"
    assert str(inspect.signature(F64().add)) == "(x)"
    assert str(inspect.signature(F64.from_bytes)) == "(b)"
    assert str(inspect.signature(F64().count)) == "()"
    assert F64.__doc__ is None or F64.__doc__ == ""
    assert F64.add.__doc__ is None
    doc = F64.try_unmerge.__doc__
    assert doc.startswith("Exactly remove a previously merged contribution (group subtraction).\n"
                          "Returns False (state untouched) if `other` carries NaN/infinity flags\n"
                          "or a larger count.")
    assert len(doc.splitlines()) == 4


@pytest.mark.parametrize("call,message", [
    (lambda: F64(1), "SumF64.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: F64(1, 2), "SumF64.__new__() takes 0 positional arguments but 2 were given"),
    (lambda: F64(x=1), "SumF64.__new__() got an unexpected keyword argument 'x'"),
    (lambda: F64().add(), "SumF64.add() missing 1 required positional argument: 'x'"),
    (lambda: F64().add(1, 2), "SumF64.add() takes 1 positional arguments but 2 were given"),
    (lambda: F64().add(1, x=2), "SumF64.add() got multiple values for argument 'x'"),
    (lambda: F64().add(y=2), "SumF64.add() got an unexpected keyword argument 'y'"),
    (lambda: F64().merge(), "SumF64.merge() missing 1 required positional argument: 'other'"),
    (lambda: F64.from_bytes(), "SumF64.from_bytes() missing 1 required positional argument: 'b'"),
    (lambda: F32().add(), "SumF32.add() missing 1 required positional argument: 'x'"),
])
def test_parser_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_no_argument_methods_use_the_interpreters_check():
    with pytest.raises(TypeError):
        F64().value(1)
    with pytest.raises(TypeError):
        F64().count(x=1)


def test_keywords_work_everywhere():
    s = F64()
    s.add(x=1.5)
    t = F64.from_bytes(b=s.to_bytes())
    t.merge(other=s)
    assert t.value() == 3.0


class Floaty:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class Indexy:
    def __index__(self):
        return 3


@pytest.mark.parametrize("arg,value", [(1, 1.0), (True, 1.0), (Floaty(2.5), 2.5), (Indexy(), 3.0),
                                       (2 ** 60 + 1, float(2 ** 60))])
def test_float_converter_accepts(arg, value):
    s = F64()
    s.add(arg)
    assert s.value() == value


@pytest.mark.parametrize("arg,exc,prefix", [
    ("1.0", TypeError, "argument 'x': must be real number, not str"),
    (None, TypeError, "argument 'x': must be real number, not NoneType"),
    (10 ** 400, OverflowError, "int too large to convert to float"),
])
def test_float_converter_errors(arg, exc, prefix):
    s = F64()
    s.add(1.0)
    before = s.to_bytes()
    with pytest.raises(exc) as info:
        s.add(arg)
    assert str(info.value).startswith(prefix)
    if exc is TypeError:
        assert isinstance(info.value.__cause__, TypeError)
        assert str(info.value) == "argument 'x': " + str(info.value.__cause__)
    else:
        assert info.value.__cause__ is None
    assert s.to_bytes() == before


def test_float_converter_passes_other_exceptions_unchanged():
    class Bad:
        def __float__(self):
            raise KeyError("boom")
    with pytest.raises(KeyError):
        F64().add(Bad())


@pytest.mark.parametrize("arg,message", [
    (bytearray(281), "argument 'b': 'bytearray' object cannot be converted to 'PyBytes'"),
    (memoryview(bytes(281)), "argument 'b': 'memoryview' object cannot be converted to 'PyBytes'"),
    ("x" * 281, "argument 'b': 'str' object cannot be converted to 'PyBytes'"),
])
def test_bytes_converter(arg, message):
    with pytest.raises(TypeError) as info:
        F64.from_bytes(arg)
    assert str(info.value) == message


def test_bytes_subclass_accepted():
    class B(bytes):
        pass
    assert F64.from_bytes(B(281)).count() == 0


def test_instance_converter_messages():
    with pytest.raises(TypeError) as info:
        F64().merge(F32())
    assert str(info.value) == "argument 'other': 'SumF32' object cannot be converted to 'SumF64'"
    with pytest.raises(TypeError) as info:
        F32().merge(1.0)
    assert str(info.value) == "argument 'other': 'float' object cannot be converted to 'SumF32'"


def test_self_merge_is_refused_and_changes_nothing():
    s = F64()
    s.add(1.0)
    before = s.to_bytes()
    for method in (s.merge, s.try_unmerge):
        with pytest.raises(RuntimeError) as info:
            method(s)
        assert str(info.value) == "Already mutably borrowed"
        assert info.value.__cause__ is None
    assert s.to_bytes() == before


def test_reentry_from_a_conversion_is_refused():
    s = F64()
    seen = []

    class Reenter:
        def __float__(self):
            for call in (s.value, s.count, s.to_bytes, lambda: s.add(1.0)):
                try:
                    call()
                except RuntimeError as e:
                    seen.append(str(e))
            return 2.0

    s.add(Reenter())
    assert seen == ["Already mutably borrowed"] * 4
    assert s.value() == 2.0 and s.count() == 1


def test_shared_access_blocks_exclusive_access():
    # While `other` is held shared by merge, a conversion of a later argument
    # cannot modify it. merge has one argument, so probe with a second object
    # whose conversion runs while the receiver is held.
    a, b = F64(), F64()
    errors = []

    class Probe:
        def __float__(self):
            try:
                a.merge(b)
            except RuntimeError as e:
                errors.append(str(e))
            return 0.0

    a.add(Probe())
    assert errors == ["Already mutably borrowed"]
    b.merge(a)  # the guards were released


def test_access_released_after_errors():
    s = F64()
    with pytest.raises(TypeError):
        s.add("x")
    with pytest.raises(RuntimeError):
        s.merge(s)
    s.add(1.0)
    s.merge(F64())
    assert s.value() == 1.0


def test_module_initialises_once_per_process():
    code = (
        "import sys, tallix\n"
        "del sys.modules['tallix']\n"
        "try:\n"
        "    import tallix\n"
        "except ImportError as e:\n"
        "    print('ImportError', e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.startswith("ImportError")


def _under_failed_allocation(call):
    """The exception of `call` when its first allocation fails."""
    testcapi = pytest.importorskip("_testcapi")
    testcapi.set_nomemory(0, 1)
    try:
        call()
    except BaseException as e:  # noqa: BLE001 - the type is what we want
        return e
    finally:
        testcapi.remove_mem_hooks()
    pytest.fail("the call allocated nothing")


def _filled(make, add):
    obj = make()
    add(obj)
    return obj


# Calls whose result object (or instance) is allocated by the interpreter,
# with the readout that shows the object unchanged afterwards.
FAILED_RESULT_CASES = [
    ("constructor", lambda: None, lambda _: F64(), None),
    ("new instance", lambda: _filled(tallix.FastSumF64, lambda f: f.add(1.5)),
     lambda f: f.finish(), lambda f: f.finish().value()),
    ("list of ints", lambda: _filled(lambda: tallix.HistogramF64([0.0, 1.0]), lambda h: h.add(0.5)),
     lambda h: h.counts(), lambda h: h.counts()),
    ("bytes", lambda: _filled(F64, lambda s: s.add(2.5)), lambda s: s.to_bytes(), lambda s: s.value()),
    ("list of floats", lambda: _filled(lambda: tallix.CovMatrixF64(1), lambda m: m.extend([[0.0], [1.0]], [1.0, 3.0])),
     lambda m: m.regression_exact(), lambda m: m.regression_exact()),
]


@pytest.mark.parametrize("what, make, call, readout", FAILED_RESULT_CASES, ids=[c[0] for c in FAILED_RESULT_CASES])
def test_result_that_cannot_be_allocated_raises_memory_error(what, make, call, readout):
    # A failed allocation is MemoryError, never the internal-failure exception,
    # and the object keeps working.
    obj = make()
    before = readout(obj) if readout else None
    assert type(_under_failed_allocation(lambda: call(obj))) is MemoryError
    if readout:
        assert readout(obj) == before
