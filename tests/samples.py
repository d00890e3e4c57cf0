"""One small populated instance of every class, and how to read its full state
(bytes where the class has a byte form), for tests that apply to all classes."""
import math

import tallix


def _fill(obj, method, items):
    for item in items:
        getattr(obj, method)(*item) if isinstance(item, tuple) else getattr(obj, method)(item)
    return obj


VALUES = [1.5, -0.25, 1e16, 3.0, -1e16, 2.0 ** -1074, 7.0]
PAIRS = [(1.0, 2.0), (2.5, -1.0), (3.0, 0.5), (1e9, 4.0)]


def _covmat():
    m = tallix.CovMatrixF64(2)
    for x0, x1, y in [(1.0, 2.0, 3.0), (2.0, 0.5, 1.0), (-1.0, 4.0, 2.5), (0.0, 1.0, 0.0)]:
        m.add([x0, x1], y)
    return m


def _pn():
    p = _fill(tallix.PnMomentsF64(), "add", VALUES)
    p.remove(3.0)
    return p


# name -> (factory of a populated instance, function giving its comparable state)
SAMPLES = {
    "SumF64": (lambda: _fill(tallix.SumF64(), "add", VALUES), lambda o: o.to_bytes()),
    "SumF32": (lambda: _fill(tallix.SumF32(), "add", VALUES), lambda o: o.to_bytes()),
    "MomentsF64": (lambda: _fill(tallix.MomentsF64(), "add", VALUES), lambda o: o.to_bytes()),
    "Moments4F64": (lambda: _fill(tallix.Moments4F64(), "add", VALUES), lambda o: o.to_bytes()),
    "CovF64": (lambda: _fill(tallix.CovF64(), "add", PAIRS), lambda o: o.to_bytes()),
    "WeightedMomentsF64": (lambda: _fill(tallix.WeightedMomentsF64(), "add", PAIRS), lambda o: o.to_bytes()),
    "PnMomentsF64": (_pn, lambda o: o.to_bytes()),
    "CovMatrixF64": (_covmat, lambda o: o.encode()),
}


def available():
    return {name: spec for name, spec in SAMPLES.items() if hasattr(tallix, name)}
