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


def _fast():
    f = tallix.FastSumF64()
    f.add(0.5)
    f.extend(VALUES * 300)
    return f


def _keyed(cls):
    m = cls()
    for i, v in enumerate(VALUES):
        m.add(["a", "é", "", "z"][i % 4], v)
    return m


def _replicated():
    r = tallix.ReplicatedSum()
    for i, v in enumerate(VALUES):
        r.add(i % 3, v)
    return r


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
    "FastSumF64": (_fast, lambda o: o.finish().to_bytes()),
    "DotF64": (lambda: _fill(tallix.DotF64(), "push", PAIRS), lambda o: o.state_hash()),
    "HistogramF64": (lambda: _fill(tallix.HistogramF64([-1.0, 0.0, 2.0, 8.0]), "add", VALUES + [math.nan]),
                     lambda o: o.encode()),
    "ExtremaF64": (lambda: _fill(tallix.ExtremaF64(), "add", VALUES), lambda o: o.to_bytes()),
    "SumMap": (lambda: _keyed(tallix.SumMap), lambda o: o.encode()),
    "MomentsMap": (lambda: _keyed(tallix.MomentsMap), lambda o: o.encode()),
    "ReplicatedSum": (_replicated, lambda o: o.encode()),
    "DeltasSum": (lambda: _fill(tallix.DeltasSum(), "add", VALUES), lambda o: o.value()),
}

# How to change each sample by one more value.
ONE_MORE = {
    "CovF64": lambda o: o.add(1.0, 1.0),
    "WeightedMomentsF64": lambda o: o.add(1.0, 1.0),
    "CovMatrixF64": lambda o: o.add([1.0, 1.0], 1.0),
    "DotF64": lambda o: o.push(3.0, 1.0),
    "SumMap": lambda o: o.add("a", 42.0),
    "MomentsMap": lambda o: o.add("a", 42.0),
    "ReplicatedSum": lambda o: o.add(0, 42.0),
}


def add_one(name, obj):
    ONE_MORE.get(name, lambda o: o.add(42.0))(obj)


def available():
    return {name: spec for name, spec in SAMPLES.items() if hasattr(tallix, name)}
