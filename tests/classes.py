"""The module's classes as the tests see them, in one place.

The classes themselves are the module's own list (tallix.__all__, in module
order): a class added to the module is in every test that takes its classes
from here. This file adds what a test needs to use any of them: the
constructor arguments of the classes that take some, how to read an
instance's whole state as a value to compare, and what its batch entry
(extend) takes, read from its text signature."""
import tallix

NAMES = [n for n in tallix.__all__ if isinstance(getattr(tallix, n), type)]
CLASSES = [getattr(tallix, n) for n in NAMES]
# The module's public names outside __all__, the one list of them: the
# one-shot reductions (they would shadow builtins under `from tallix import
# *`) and InternalError, the internal-failure type, reachable by name so that
# it pickles.
MODULE_EXTRAS = ["sum", "mean", "var", "std", "InternalError"]

# Histogram edges where the bins are narrow and the values extreme.
EDGES = [-1e300, -1.0, -0.0, 0.0, 1e-300, 1.0, 2.0, 1e300]
# The constructor arguments of the classes whose constructor takes some.
CTOR_ARGS = {"CovMatrixF64": (2,), "HistogramF64": (EDGES,)}


def new(cls):
    """An empty instance of cls."""
    return cls(*CTOR_ARGS.get(cls.__name__, ()))


def _pickled(obj):
    return obj.__reduce_ex__(4)[1][0]  # the pickled byte form: the whole state


# How to read the whole state of the classes that have neither to_bytes()
# nor encode().
_STATE = {
    "FastSumF64": lambda s: s.finish().to_bytes(),
    "DotF64": lambda s: s.state_hash(),
    "DeltasSum": _pickled,
}


def state(obj):
    """The whole state of obj, as a value that compares equal exactly when the
    states are equal."""
    read = _STATE.get(type(obj).__name__)
    if read is not None:
        return read(obj)
    return obj.to_bytes() if hasattr(obj, "to_bytes") else obj.encode()


def batch_params(cls):
    """The parameter names of cls.extend, or None when it has no batch entry."""
    extend = cls.__dict__.get("extend")
    if extend is None:
        return None
    return [p.strip() for p in extend.__text_signature__.strip("()").split(",") if p.strip() != "$self"]


# The classes whose batch entry takes one column, and those whose batch entry
# takes two paired columns, each the same state as add() on every value or pair.
ONE_COLUMN = [c for c in CLASSES if batch_params(c) == ["xs"] and hasattr(c, "add")]
PAIRED = [c for c in CLASSES if batch_params(c) in (["xs", "ys"], ["xs", "ws"]) and hasattr(c, "add")]
