"""Building and merging states for tests: `filled` and `merge_tree`, and one
small populated instance of every class with how to read its full state (bytes
where the class has a byte form), for tests that apply to all classes."""
import math

import classes
import tallix


def filled(obj, items, method="add"):
    """`obj` (an instance, or a class to instantiate without arguments) after
    obj.method(*item) for every tuple item and obj.method(item) for any other."""
    if isinstance(obj, type):
        obj = obj()
    call = getattr(obj, method)
    for item in items:
        call(*item) if isinstance(item, tuple) else call(item)
    return obj


def merge_tree(parts, rnd):
    """The parts merged in a random binary tree, each merge in a random
    direction (rnd: a random.Random); returns the root."""
    parts = list(parts)
    while len(parts) > 1:
        i = rnd.randrange(len(parts) - 1)
        left, right = parts[i], parts.pop(i + 1)
        if rnd.random() < 0.5:
            left.merge(right)
        else:
            right.merge(left)
            parts[i] = right
    return parts[0]


VALUES = [1.5, -0.25, 1e16, 3.0, -1e16, 2.0 ** -1074, 7.0]
PAIRS = [(1.0, 2.0), (2.5, -1.0), (3.0, 0.5), (1e9, 4.0)]


def _covmat():
    m = tallix.CovMatrixF64(2)
    for x0, x1, y in [(1.0, 2.0, 3.0), (2.0, 0.5, 1.0), (-1.0, 4.0, 2.5), (0.0, 1.0, 0.0)]:
        m.add([x0, x1], y)
    return m


def _pn():
    p = filled(tallix.PnMomentsF64(), VALUES)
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


# name -> factory of a populated instance
_FILLED = {
    "SumF64": lambda: filled(tallix.SumF64(), VALUES),
    "SumF32": lambda: filled(tallix.SumF32(), VALUES),
    "MomentsF64": lambda: filled(tallix.MomentsF64(), VALUES),
    "Moments4F64": lambda: filled(tallix.Moments4F64(), VALUES),
    "CovF64": lambda: filled(tallix.CovF64(), PAIRS),
    "WeightedMomentsF64": lambda: filled(tallix.WeightedMomentsF64(), PAIRS),
    "PnMomentsF64": _pn,
    "CovMatrixF64": _covmat,
    "FastSumF64": _fast,
    "DotF64": lambda: filled(tallix.DotF64(), PAIRS, "push"),
    "HistogramF64": lambda: filled(tallix.HistogramF64([-1.0, 0.0, 2.0, 8.0]), VALUES + [math.nan]),
    "ExtremaF64": lambda: filled(tallix.ExtremaF64(), VALUES),
    "SumMap": lambda: _keyed(tallix.SumMap),
    "MomentsMap": lambda: _keyed(tallix.MomentsMap),
    "ReplicatedSum": _replicated,
    "DeltasSum": lambda: filled(tallix.DeltasSum(), VALUES),
}
# name -> (factory of a populated instance, function giving its whole state)
SAMPLES = {name: (make, classes.state) for name, make in _FILLED.items()}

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
