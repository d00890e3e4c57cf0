"""Exact, order-independent, mergeable floating-point accumulators.

Every accumulator holds its sums exactly (as 2176-bit fixed-point integers whose
lowest bit weighs 2**-1074) and rounds once, to nearest with ties to even, when a
result is read. Its state therefore depends only on the multiset of values it
was given: any order, any split into partial states merged in any tree, and any
machine give the same state, the same byte form and the same SHA-256 state hash.

This file is the reference of the module (the docstrings of the compiled module
are only the call signatures). Read it with an editor's hover, or as text with
``python -m pydoc path/to/tallix.pyi`` (the file is installed beside the module).

Conventions shared by every class:

* Number arguments take a float, an int, or any object with ``__float__`` or
  ``__index__``. A value that does not convert raises ``TypeError`` whose message
  starts with ``argument 'NAME': `` (the original error is its ``__cause__``); an
  int too large for a float raises ``OverflowError``.
* Column arguments (``xs``, ``ys``, ``ws``, ``edges``, ``CovMatrixF64.add``'s ``x``)
  take one column of numbers: a list, a tuple or another sequence (not a str),
  read item by item; a numpy array of any real dtype (float16/32/64, long double,
  integers, bool), any strides and byte order, ``np.memmap`` and other ndarray
  subclasses, ``array.array``, ``memoryview``, ``bytes``, read in place; pyarrow
  arrays and chunked arrays, polars series and anything with the Arrow PyCapsule
  interface, read in place; pandas series and indexes, xarray arrays and anything
  with ``__array__``. Each item is what ``float()`` gives for it. ``TypeError`` for a
  2-D or 0-d input ("expected a one-dimensional sequence of floats, got shape
  (3, 2)"), for values without a float value (complex, datetime, strings, ...:
  "values of dtype 'complex128' have no float value") and for a null (an Arrow
  null, pandas' NA or NaT, None in an object array, a masked element: "null at
  index 5: nulls must be dropped or filled first"); NaN is a value.
* ``CovMatrixF64.extend``'s ``rows`` take a table: a 2-D array in any layout, a
  pandas, polars or pyarrow frame or table (its columns are the variables, its
  index is not read), or a sequence of rows; the same refusals name the row and
  column of a null.
* A call that fails on its arguments leaves every object as it was.
* NaN and infinities are accepted everywhere and remembered as sticky flags; they
  make the readouts return NaN or an infinity, or fail, as each method says.
* Statistics that have no value raise ``ValueError`` whose message is the reason:
  ``"Empty"`` (no data, or too little), ``"NonFinite"`` (a NaN or infinity was
  added, or an intermediate square or product overflowed), ``"ExactnessLost"``
  (a square or product of nonzero values fell below 2**-1022, where its rounding
  error cannot be held exactly) or ``"Degenerate"`` (a zero denominator, or an
  inconsistent state).
* Counts are unsigned 64-bit and stop at 2**64 - 1 (in practice only repeated
  self-merging gets there). A statistic whose formula uses a count that has
  stopped there fails with ``"Degenerate"`` instead of returning a wrong number.
* An object used re-entrantly, for example ``s.merge(s)`` or a call on ``s`` from
  an argument's ``__float__`` while ``s.add`` runs, raises ``RuntimeError``
  ``"Already mutably borrowed"`` or ``"Already borrowed"`` and stays unchanged.
* Long calls on native data (``extend``, ``dot``, the regressions, byte forms of
  large states) release the interpreter lock; large batches are summed on up to
  ``TALLIX_NUM_THREADS`` threads (default: the processors the process may use),
  with results that never depend on that number. Another thread that uses the
  object meanwhile gets the ``RuntimeError`` above. In the main thread a pending
  signal stops such a call within tens of milliseconds: its handler's exception
  (``KeyboardInterrupt`` for Ctrl-C) is raised and the object is as it was.
* A broken internal invariant (for example sequences of unequal length given to
  ``dot``, or a row of the wrong length) raises ``tallix.InternalError``, which
  derives directly from ``BaseException`` so that ``except Exception`` does not
  hide it, after a short report on standard error.
* Byte forms are little-endian, without header or version. Decoders raise
  ``ValueError("wrong byte length")`` for a fixed-size form of another length and
  ``ValueError("undefined (insufficient data or invalid input)")`` for a rejected
  one, and take only ``bytes`` (``TypeError`` for a bytearray or memoryview: pass
  ``bytes(b)``).
* Every class is ``tallix.NAME`` (importable by name) and every instance pickles
  through its byte form with every pickle protocol (0 to 5), cloudpickle, Dask and
  joblib; ``copy.copy`` and ``copy.deepcopy`` give independent objects with
  identical states. Classes with a state hash give it as their Dask token.
"""
from __future__ import annotations

from typing import Any, Protocol, Self, SupportsFloat, SupportsIndex, TypeAlias, final


__all__ = [
    "SumF64", "SumF32", "FastSumF64", "DotF64", "MomentsF64", "Moments4F64", "CovF64",
    "WeightedMomentsF64", "PnMomentsF64", "CovMatrixF64", "HistogramF64", "ExtremaF64",
    "SumMap", "MomentsMap", "ReplicatedSum", "DeltasSum", "dot",
]

class _SequenceLike(Protocol):
    """A list, tuple, numpy array, array.array, memoryview, pandas or polars
    series of numbers (not a str)."""
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> Any: ...

class _ArrowArray(Protocol):
    """An Arrow array or record batch (the Arrow PyCapsule interface)."""
    def __arrow_c_array__(self, requested_schema: Any = ..., /) -> tuple[Any, Any]: ...

class _ArrowStream(Protocol):
    """An Arrow chunked array, table or stream (the Arrow PyCapsule interface)."""
    def __arrow_c_stream__(self, requested_schema: Any = ..., /) -> Any: ...

class _ArrayLike(Protocol):
    """Anything numpy can make an array of through __array__."""
    def __array__(self) -> Any: ...

_Real: TypeAlias = SupportsFloat | SupportsIndex
# One column of numbers: 1-D.
_Floats: TypeAlias = _SequenceLike | _ArrowArray | _ArrowStream | _ArrayLike
# Rows by columns: a 2-D array, a frame or table, or a sequence of rows.
_Rows: TypeAlias = _SequenceLike | _ArrowArray | _ArrowStream | _ArrayLike
_Index: TypeAlias = SupportsIndex
# One column of str keys (``SumMap.extend``, ``MomentsMap.extend``).
_Keys: TypeAlias = _SequenceLike | _ArrowArray | _ArrowStream | _ArrayLike
# The input of the one-shot reductions: a column, an array of any number of
# dimensions, a frame, an Arrow table or an xarray DataArray.
_Data: TypeAlias = _SequenceLike | _ArrowArray | _ArrowStream | _ArrayLike
# An axis: None (every axis), one axis, or several.
_Axis: TypeAlias = SupportsIndex | tuple[SupportsIndex, ...] | str | None
# The result: a float without kept axes; else an array of the input's library
# (a numpy array for numpy, xarray and pandas input, a pandas Series for a
# DataFrame, a DataArray for a DataArray) or nested lists of floats.
_Result: TypeAlias = Any

__version__: str

@final
class SumF64:
    """Exact sum of binary64 values, read out correctly rounded to binary64.

    ``SumF64()`` starts at zero. The state is one exact accumulator: the sum as a
    2176-bit fixed-point integer, the count of values and the NaN, +inf and -inf
    flags. It has a 281-byte form (``to_bytes``/``from_bytes``) and a state hash.
    Range: the exact sum wraps around beyond +-2**1101, which plain additions of
    finite values cannot reach in practice (see the README's limits).

    Example: values 1e16, 1.0, -1e16 in any order, or split over several objects
    that are then merged, give ``value() == 1.0``.
    """
    def __init__(self) -> None:
        """A new sum: value 0.0, count 0, no flags."""
    def add(self, x: _Real) -> None:
        """Adds one value exactly.

        Every value is counted, zeros, NaN and infinities included; NaN and
        infinities set the accumulator's sticky flags.

        Args:
            x: the value (a number; see the module conventions).

        Raises:
            TypeError: ``x`` does not convert to a float.
            OverflowError: ``x`` is an int too large for a float.
        """
    def extend(self, xs: _Floats) -> None:
        """Adds every value of xs in order; the same state as calling add() on each.

        Args:
            xs: a column of numbers (see the module's conventions).

        Raises:
            TypeError: ``xs`` is a str, not a column of numbers, holds values
                without a float value or a null, or an item does not convert (that
                item's exception). Nothing is added then.
        """
    def merge(self, other: SumF64) -> None:
        """Adds the state of ``other`` exactly (sums, counts, flags); ``other`` is unchanged.

        Merging is commutative and associative; merging the same state twice
        counts it twice. To double a state, merge a copy of it.

        Args:
            other: another ``SumF64``.

        Raises:
            TypeError: ``other`` is not a ``SumF64``.
            RuntimeError: ``other`` is this object ("Already mutably borrowed").
        """
    def try_unmerge(self, other: SumF64) -> bool:
        """Exactly remove a previously merged contribution (group subtraction).
        Returns False (state untouched) if `other` carries NaN/infinity flags
        or a larger count. The subtraction's borrow chain is the exact inverse of
        merge's carry chain for every valid state (arithmetic modulo 2^2176).

        After ``a.merge(b)``, ``a.try_unmerge(b)`` restores ``a``'s previous bytes
        exactly.

        Args:
            other: the ``SumF64`` to subtract.

        Returns:
            True when the subtraction was done; False, with nothing changed, when
            ``other`` carries a NaN or infinity flag (which cannot be taken back) or
            a larger count than this object.

        Raises:
            TypeError: ``other`` is not a ``SumF64``.
            RuntimeError: ``other`` is this object ("Already mutably borrowed").
        """
    def count(self) -> int:
        """The number of values added, plus the counts merged in and minus those
        removed; it stops at 2**64 - 1."""
    def value(self) -> float:
        """The exact sum rounded once to the nearest binary64 (ties to even).

        Returns:
            The correctly rounded sum; NaN when a NaN was added or when both +inf and
            -inf were added; +inf or -inf when only infinities of that sign were
            added, or when the exact sum lies beyond the binary64 range; +0.0 for an
            empty sum or one that cancels exactly (never -0.0). Never raises.
        """
    def to_bytes(self) -> bytes:
        """The 281-byte form of the state.

        The 34 limbs of the exact integer (little-endian 64-bit words, lowest
        first), a flags byte (1 NaN, 2 +inf, 4 -inf) and the count (64-bit).
        Equal multisets of values give equal bytes. ``SumF32.from_bytes`` reads it
        too (the two classes share the form).
        """
    @staticmethod
    def from_bytes(b: bytes) -> SumF64:
        """A new ``SumF64`` holding the state written by ``to_bytes``.

        Args:
            b: 281 bytes.

        Raises:
            ValueError: "wrong byte length" unless ``b`` has 281 bytes; "undefined
                (insufficient data or invalid input)" when its flags byte is above 7.
            TypeError: ``b`` is not a bytes object.
        """
    def state_hash(self) -> bytes:
        """The SHA-256 digest (32 raw bytes) of ``to_bytes()``: equal for equal states."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickling support: the class's reconstructor and the byte form, for every
        pickle protocol."""
    def __dask_tokenize__(self) -> bytes:
        """Dask's token for this object: its state hash."""

@final
class SumF32:
    """Exact sum of binary32 values, read out correctly rounded to binary32.

    Like ``SumF64``, except that every value is first rounded to the nearest
    binary32 (ties to even; magnitudes beyond the binary32 range become
    infinities) and that ``value()`` rounds the exact sum to binary32. It has no
    ``try_unmerge``. Its 281-byte form is ``SumF64``'s: each class reads the other's.
    """
    def __init__(self) -> None:
        """A new sum: value 0.0, count 0, no flags."""
    def add(self, x: _Real) -> None:
        """Rounds ``x`` to the nearest binary32 (ties to even) and adds that value exactly.

        A finite value beyond the binary32 range becomes an infinity first; every
        value is counted.

        Args:
            x: the value (a number).

        Raises:
            TypeError: ``x`` does not convert to a float.
            OverflowError: ``x`` is an int too large for a float.
        """
    def extend(self, xs: _Floats) -> None:
        """Adds every value of xs in order; the same state as calling add() on each.

        Each value is rounded to binary32 first, as ``add`` rounds it.

        Args:
            xs: a column of numbers (see the module's conventions).

        Raises:
            TypeError: ``xs`` is a str, not a column of numbers, holds values
                without a float value or a null, or an item does not convert.
                Nothing is added then.
        """
    def merge(self, other: SumF32) -> None:
        """Adds the state of ``other`` exactly; ``other`` is unchanged.

        Args:
            other: another ``SumF32``.

        Raises:
            TypeError: ``other`` is not a ``SumF32``.
            RuntimeError: ``other`` is this object ("Already mutably borrowed").
        """
    def count(self) -> int:
        """The number of values added plus the counts merged in; it stops at 2**64 - 1."""
    def value(self) -> float:
        """The exact sum rounded once to the nearest binary32 (ties to even), as a float.

        Returns:
            The correctly rounded binary32 sum (exactly representable as a float);
            NaN when a NaN or both infinities were added; an infinity when only one
            sign of infinity was added or the sum is beyond the binary32 range. A
            negative sum of magnitude at most 2**-150 reads as -0.0. Never raises.
        """
    def to_bytes(self) -> bytes:
        """The 281-byte form of the state (the same layout as ``SumF64.to_bytes``)."""
    @staticmethod
    def from_bytes(b: bytes) -> SumF32:
        """A new ``SumF32`` holding the state written by ``to_bytes`` (of either sum class).

        Args:
            b: 281 bytes.

        Raises:
            ValueError: "wrong byte length" unless ``b`` has 281 bytes; "undefined
                (insufficient data or invalid input)" when its flags byte is above 7.
            TypeError: ``b`` is not a bytes object.
        """
    def state_hash(self) -> bytes:
        """The SHA-256 digest (32 raw bytes) of ``to_bytes()``."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickling support: the class's reconstructor and the byte form, for every
        pickle protocol."""
    def __dask_tokenize__(self) -> bytes:
        """Dask's token for this object: its state hash."""

@final
class FastSumF64:
    """The exact sum of ``SumF64``, faster for long streams.

    Values go into 66 exponent bins that are carried into the exact register
    every so often; batches given to ``extend`` run four independent bin sets.
    ``finish()`` returns the ``SumF64`` that adding the same values to a
    ``SumF64`` would give, bit for bit. There is no merge, value or byte form of
    its own: use those of the ``SumF64`` from ``finish()``. Instances pickle (as
    the 281-byte form of their exact state).
    """
    def __init__(self) -> None:
        """A new sum of no values."""
    def add(self, x: _Real) -> None:
        """Adds one value exactly (NaN and infinities set flags; every value counts).

        Args:
            x: the value (a number).

        Raises:
            TypeError: ``x`` does not convert to a float.
            OverflowError: ``x`` is an int too large for a float.
        """
    def extend(self, xs: _Floats) -> None:
        """Adds every value of ``xs``: the same state as ``add`` on each, much faster.

        Args:
            xs: a column of numbers (see the module's conventions).

        Raises:
            TypeError: ``xs`` is a str, not a column of numbers, holds values
                without a float value or a null, or an item does not convert.
                Nothing is added then.
        """
    def count(self) -> int:
        """The number of values added; it stops at 2**64 - 1."""
    def finish(self) -> SumF64:
        """A new ``SumF64`` holding the exact sum so far; this object is unchanged and
        can go on adding.

        Its ``to_bytes()``, ``state_hash()`` and ``value()`` equal those of a
        ``SumF64`` given the same values.
        """
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickling support: the class's reconstructor and the byte form of the exact
        state, for every pickle protocol."""

@final
class DotF64:
    """Exact dot product (sum of products) of binary64 pairs, read out rounded once.

    Each product enters exactly, as its rounded value plus its rounding error
    (computed with a fused multiply-add). A product of two nonzero factors whose
    rounded value falls below 2**-1022 cannot be held exactly: the accumulator
    then remembers that exactness was lost, and ``value()`` fails from then on,
    also in every state this one is merged into. An overflowing product is
    recorded as an infinity. There is no public byte form; the state hash covers
    the 282-byte form that pickling uses.
    """
    def __init__(self) -> None:
        """A new dot product of no pairs (value 0.0)."""
    def push(self, a: _Real, b: _Real) -> None:
        """Adds the exact product ``a * b``.

        Args:
            a: the first factor (a number).
            b: the second factor (a number).

        Raises:
            TypeError: a factor does not convert to a float (``a`` is converted first).
            OverflowError: a factor is an int too large for a float.
        """
    def extend(self, xs: _Floats, ys: _Floats) -> None:
        """Adds every product ``xs[i] * ys[i]`` in order: the same state as ``push`` on
        each pair.

        Args:
            xs: the first factors (a sequence of numbers or a float buffer).
            ys: the second factors, as many as ``xs``.

        Raises:
            TypeError: an argument is not a column of numbers, or holds values
                without a float value or a null.
            The internal-failure exception (a ``BaseException``): ``xs`` and ``ys``
                differ in length. Nothing is added then.
        """
    def merge(self, other: DotF64) -> None:
        """Adds the state of ``other`` exactly (flags and lost exactness included);
        ``other`` is unchanged.

        Args:
            other: another ``DotF64``.

        Raises:
            TypeError: ``other`` is not a ``DotF64``.
            RuntimeError: ``other`` is this object ("Already mutably borrowed").
        """
    def value(self) -> float:
        """The exact sum of the products rounded once to the nearest binary64.

        Returns:
            The correctly rounded dot product; NaN when a NaN was involved, both
            infinities were reached, or inf times zero was pushed; an infinity when
            products overflowed to one sign only; +0.0 for no pairs.

        Raises:
            ValueError: "ExactnessLost" when a product of nonzero factors fell below
                2**-1022.
        """
    def state_hash(self) -> bytes:
        """The SHA-256 digest (32 raw bytes) of the 282-byte form of the state."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickling support: the class's reconstructor and the 282-byte form, for
        every pickle protocol."""
    def __dask_tokenize__(self) -> bytes:
        """Dask's token for this object: its state hash."""

@final
class MomentsF64:
    """Count, mean, population and sample variance and standard deviation.

    Holds the exact sum of the values and the exact sum of their squares. Mean
    and variances are the exact values of their formulas over the binary64
    inputs, rounded once; ``stddev()`` is the correctly rounded square root of
    the once-rounded variance (rounded twice). A square of a nonzero value below
    2**-1022 (|x| below about 1.5e-154) cannot be held exactly; one above the
    binary64 range (|x| above about 1.3e154) overflows: the variances then fail
    with "ExactnessLost" or "NonFinite", while ``mean()`` still works.
    """
    def __init__(self) -> None:
        """A new accumulator of no values."""
    def add(self, x: _Real) -> None:
        """Adds one value (to the sum and, exactly, its square to the sum of squares).

        Args:
            x: the value (a number).

        Raises:
            TypeError: ``x`` does not convert to a float.
            OverflowError: ``x`` is an int too large for a float.
        """
    def merge(self, o: MomentsF64) -> None:
        """Adds the state of ``o`` exactly; ``o`` is unchanged.

        Args:
            o: another ``MomentsF64``.

        Raises:
            TypeError: ``o`` is not a ``MomentsF64``.
            RuntimeError: ``o`` is this object ("Already mutably borrowed").
        """
    def extend(self, xs: _Floats) -> None:
        """Adds every value of xs in order; the same state as calling add() on each.

        Args:
            xs: a column of numbers (see the module's conventions).

        Raises:
            TypeError: ``xs`` is a str, not a column of numbers, holds values
                without a float value or a null, or an item does not convert.
                Nothing is added then.
        """
    def count(self) -> int:
        """The number of values added (NaN and infinities included); it stops at 2**64 - 1."""
    def mean(self) -> float:
        """The mean, sum / n, exact and rounded once.

        Raises:
            ValueError: "Empty" when no value was added; "NonFinite" when a NaN or
                infinity was added; "Degenerate" when the count has saturated.
        """
    def variance(self) -> float:
        """The population variance (divisor n), (n*S2 - S1**2) / n**2 exact and rounded once.

        Raises:
            ValueError: "Empty" when no value was added; "NonFinite" when a NaN or
                infinity was added or a square overflowed; "ExactnessLost" when the
                square of a nonzero value fell below 2**-1022; "Degenerate" when the
                count has saturated.
        """
    def sample_variance(self) -> float:
        """The sample variance (divisor n - 1), (n*S2 - S1**2) / (n*(n - 1)) exact and
        rounded once.

        Raises:
            ValueError: as ``variance()``, and "Empty" when fewer than two values
                were added.
        """
    def stddev(self) -> float:
        """The population standard deviation: the correctly rounded square root of
        ``variance()`` (so rounded twice).

        Raises:
            ValueError: as ``variance()``.
        """
    def to_bytes(self) -> bytes:
        """The 563-byte form: the 281-byte record of the sum, then the 282-byte record
        of the sum of squares."""
    @staticmethod
    def from_bytes(b: bytes) -> MomentsF64:
        """A new ``MomentsF64`` holding the state written by ``to_bytes``.

        Args:
            b: 563 bytes.

        Raises:
            ValueError: "wrong byte length" unless ``b`` has 563 bytes; "undefined
                (insufficient data or invalid input)" when a record's flags are invalid.
            TypeError: ``b`` is not a bytes object.
        """
    def state_hash(self) -> bytes:
        """The SHA-256 digest (32 raw bytes) of ``to_bytes()``."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickling support: the class's reconstructor and the byte form, for every
        pickle protocol."""
    def __dask_tokenize__(self) -> bytes:
        """Dask's token for this object: its state hash."""

@final
class Moments4F64:
    """Count, mean, population variance, skewness and kurtosis.

    Holds exact sums of x, x**2, x**3 and x**4 (the powers built from error-free
    products, without rounding). m2, m3, m4 below are the population central
    moments (divisor n). Statistics other than ``mean()`` read all four sums:
    they fail with "NonFinite" once |x| reaches 2**256 (x**4 overflows) and with
    "ExactnessLost" for a nonzero |x| below about 2**-511 (or products of
    somewhat larger values that fall below 2**-1022).
    """
    def __init__(self) -> None:
        """A new accumulator of no values."""
    def add(self, x: _Real) -> None:
        """Adds one value and, exactly, its square, cube and fourth power.

        Args:
            x: the value (a number).

        Raises:
            TypeError: ``x`` does not convert to a float.
            OverflowError: ``x`` is an int too large for a float.
        """
    def merge(self, o: Moments4F64) -> None:
        """Adds the state of ``o`` exactly; ``o`` is unchanged.

        Args:
            o: another ``Moments4F64``.

        Raises:
            TypeError: ``o`` is not a ``Moments4F64``.
            RuntimeError: ``o`` is this object ("Already mutably borrowed").
        """
    def extend(self, xs: _Floats) -> None:
        """Adds every value of xs in order; the same state as calling add() on each.

        Args:
            xs: a column of numbers (see the module's conventions).

        Raises:
            TypeError: ``xs`` is a str, not a column of numbers, holds values
                without a float value or a null, or an item does not convert.
                Nothing is added then.
        """
    def count(self) -> int:
        """The number of values added; it stops at 2**64 - 1."""
    def mean(self) -> float:
        """The mean, exact and rounded once (reads only the sum of x).

        Raises:
            ValueError: "Empty" when no value was added; "NonFinite" when a NaN or
                infinity was added; "Degenerate" when the count has saturated.
        """
    def variance(self) -> float:
        """The population variance m2, exact and rounded once.

        Raises:
            ValueError: "Empty" (no values), "ExactnessLost" (a power of a tiny value
                could not be held exactly), "NonFinite" (NaN, infinity, or a power
                overflowed) or "Degenerate" (the count has saturated).
        """
    def kurtosis(self) -> float:
        """The population kurtosis m4 / m2**2, exact and rounded once.

        Raises:
            ValueError: as ``variance()``, and "Degenerate" when all values are equal
                (m2 = 0).
        """
    def excess_kurtosis(self) -> float:
        """The excess kurtosis m4 / m2**2 - 3, exact (the 3 is subtracted before the
        rounding) and rounded once.

        Raises:
            ValueError: as ``kurtosis()``.
        """
    def skewness_squared(self) -> float:
        """m3**2 / m2**3 with the sign of m3 (negative for negatively skewed data),
        exact and rounded once.

        Raises:
            ValueError: as ``kurtosis()``.
        """
    def skewness(self) -> float:
        """The skewness m3 / m2**1.5: the correctly rounded square root of
        ``skewness_squared()``'s magnitude, with its sign (rounded twice).

        Raises:
            ValueError: as ``kurtosis()``.
        """
    def to_bytes(self) -> bytes:
        """The 1128-byte form: the record of the sum, the three records of the power
        sums and one flag byte."""
    @staticmethod
    def from_bytes(b: bytes) -> Moments4F64:
        """A new ``Moments4F64`` holding the state written by ``to_bytes``.

        Args:
            b: 1128 bytes.

        Raises:
            ValueError: "wrong byte length" unless ``b`` has 1128 bytes; "undefined
                (insufficient data or invalid input)" for invalid flags.
            TypeError: ``b`` is not a bytes object.
        """
    def state_hash(self) -> bytes:
        """The SHA-256 digest (32 raw bytes) of ``to_bytes()``."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickling support: the class's reconstructor and the byte form, for every
        pickle protocol."""
    def __dask_tokenize__(self) -> bytes:
        """Dask's token for this object: its state hash."""

@final
class CovF64:
    """Covariance, least-squares line, r squared and correlation of (x, y) pairs.

    Holds exact sums of x, y, x*x, y*y and x*y. Every statistic is the exact value
    of its formula over the binary64 inputs, rounded once, except
    ``correlation()`` (the square root of the rounded r squared: rounded twice).
    Every statistic reads all five sums, so a NaN, an overflowing square or a
    product that lost exactness makes all of them fail.
    """
    def __init__(self) -> None:
        """A new accumulator of no pairs."""
    def add(self, x: _Real, y: _Real) -> None:
        """Adds one pair (x, y).

        Args:
            x: the explanatory value (a number).
            y: the response value (a number).

        Raises:
            TypeError: a value does not convert (``x`` is converted first).
            OverflowError: a value is an int too large for a float.
        """
    def merge(self, o: CovF64) -> None:
        """Adds the state of ``o`` exactly; ``o`` is unchanged.

        Args:
            o: another ``CovF64``.

        Raises:
            TypeError: ``o`` is not a ``CovF64``.
            RuntimeError: ``o`` is this object ("Already mutably borrowed").
        """
    def extend(self, xs: _Floats, ys: _Floats) -> None:
        """Adds every pair (xs[i], ys[i]) in order; the same state as calling add() on each.

        Args:
            xs: the x values (a sequence of numbers or a float buffer).
            ys: the y values, as many as ``xs``.

        Raises:
            TypeError: an argument is not a column of numbers, or holds values
                without a float value or a null.
            The internal-failure exception (a ``BaseException``): ``xs`` and ``ys``
                differ in length. Nothing is added then.
        """
    def count(self) -> int:
        """The number of pairs added; it stops at 2**64 - 1."""
    def covariance(self) -> float:
        """The population covariance (n*Sxy - Sx*Sy) / n**2, exact and rounded once.

        Raises:
            ValueError: "Empty" (no pairs), "NonFinite" (a NaN or infinity, or an
                overflowing product), "ExactnessLost" (a product of nonzero values
                below 2**-1022), "Degenerate" (the count has saturated).
        """
    def slope(self) -> float:
        """The least-squares slope of y on x, exact and rounded once.

        Raises:
            ValueError: as ``covariance()``, and "Degenerate" when all x are equal.
        """
    def intercept(self) -> float:
        """The least-squares intercept, mean(y) - slope * mean(x) evaluated exactly and
        rounded once.

        Raises:
            ValueError: as ``slope()``.
        """
    def r_squared(self) -> float:
        """The coefficient of determination Cxy**2 / (Cxx*Cyy), exact and rounded once.

        Raises:
            ValueError: as ``covariance()``, and "Degenerate" when all x or all y are
                equal.
        """
    def correlation(self) -> float:
        """The correlation coefficient: the correctly rounded square root of
        ``r_squared()`` with the sign of the covariance (rounded twice).

        Raises:
            ValueError: as ``r_squared()``.
        """
    def to_bytes(self) -> bytes:
        """The 1408-byte form: the records of the sums of x and y, then those of the
        sums of x*x, y*y and x*y."""
    @staticmethod
    def from_bytes(b: bytes) -> CovF64:
        """A new ``CovF64`` holding the state written by ``to_bytes``.

        Args:
            b: 1408 bytes.

        Raises:
            ValueError: "wrong byte length" unless ``b`` has 1408 bytes; "undefined
                (insufficient data or invalid input)" for invalid flags.
            TypeError: ``b`` is not a bytes object.
        """
    def state_hash(self) -> bytes:
        """The SHA-256 digest (32 raw bytes) of ``to_bytes()``."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickling support: the class's reconstructor and the byte form, for every
        pickle protocol."""
    def __dask_tokenize__(self) -> bytes:
        """Dask's token for this object: its state hash."""

@final
class WeightedMomentsF64:
    """Weighted mean and weighted population variance of (value, weight) pairs.

    mean = Sum(w*x) / Sum(w); variance = (Sum(w) * Sum(w*x**2) - Sum(w*x)**2) /
    Sum(w)**2; both exact and rounded once. Weights may be zero or negative; only
    the total weight must be positive. Both statistics read all three sums.
    """
    def __init__(self) -> None:
        """A new accumulator of no pairs."""
    def add(self, x: _Real, w: _Real) -> None:
        """Adds one value ``x`` with weight ``w``.

        Args:
            x: the value (a number).
            w: its weight (a number; zero and negative weights are accepted).

        Raises:
            TypeError: a number does not convert (``x`` is converted first).
            OverflowError: a number is an int too large for a float.
        """
    def merge(self, o: WeightedMomentsF64) -> None:
        """Adds the state of ``o`` exactly; ``o`` is unchanged.

        Args:
            o: another ``WeightedMomentsF64``.

        Raises:
            TypeError: ``o`` is not a ``WeightedMomentsF64``.
            RuntimeError: ``o`` is this object ("Already mutably borrowed").
        """
    def extend(self, xs: _Floats, ws: _Floats) -> None:
        """Adds every pair (xs[i], ws[i]) in order; the same state as calling add() on each.

        Args:
            xs: the values (a sequence of numbers or a float buffer).
            ws: the weights, as many as ``xs``.

        Raises:
            TypeError: an argument is not a column of numbers, or holds values
                without a float value or a null.
            The internal-failure exception (a ``BaseException``): ``xs`` and ``ws``
                differ in length. Nothing is added then.
        """
    def count(self) -> int:
        """The number of pairs added (zero weights included); it stops at 2**64 - 1."""
    def mean(self) -> float:
        """The weighted mean Sum(w*x) / Sum(w), exact and rounded once.

        Raises:
            ValueError: "Empty" (no pairs), "ExactnessLost" (a nonzero x whose square
                fell below 2**-1022, or a product that did), "NonFinite" (a NaN or
                infinity, or an overflowing product) or "Degenerate" (total weight
                zero or negative).
        """
    def variance(self) -> float:
        """The weighted population variance, exact and rounded once (negative weights
        can make it negative).

        Raises:
            ValueError: as ``mean()``.
        """
    def to_bytes(self) -> bytes:
        """The 846-byte form: the record of the weight sum, the records of Sum(w*x)
        and Sum(w*x**2), and one flag byte."""
    @staticmethod
    def from_bytes(b: bytes) -> WeightedMomentsF64:
        """A new ``WeightedMomentsF64`` holding the state written by ``to_bytes``.

        Args:
            b: 846 bytes.

        Raises:
            ValueError: "wrong byte length" unless ``b`` has 846 bytes; "undefined
                (insufficient data or invalid input)" for invalid flags.
            TypeError: ``b`` is not a bytes object.
        """
    def state_hash(self) -> bytes:
        """The SHA-256 digest (32 raw bytes) of ``to_bytes()``."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickling support: the class's reconstructor and the byte form, for every
        pickle protocol."""
    def __dask_tokenize__(self) -> bytes:
        """Dask's token for this object: its state hash."""

@final
class PnMomentsF64:
    """Mean and population variance of values that can also be removed (sliding
    windows, retractions).

    Holds two exact ``MomentsF64`` states, one of the values added and one of the
    values removed; the statistics are exactly those of what remains, rounded
    once. ``remove`` does not check that the value was added. Flags are sticky:
    removing a NaN or infinity does not clear it.
    """
    def __init__(self) -> None:
        """A new accumulator of no values."""
    def add(self, x: _Real) -> None:
        """Adds one value.

        Args:
            x: the value (a number).

        Raises:
            TypeError: ``x`` does not convert to a float.
            OverflowError: ``x`` is an int too large for a float.
        """
    def merge(self, o: PnMomentsF64) -> None:
        """Adds the additions and the removals of ``o`` exactly; ``o`` is unchanged.

        Args:
            o: another ``PnMomentsF64``.

        Raises:
            TypeError: ``o`` is not a ``PnMomentsF64``.
            RuntimeError: ``o`` is this object ("Already mutably borrowed").
        """
    def extend(self, xs: _Floats) -> None:
        """Adds every value of xs in order; the same state as calling add() on each (removes nothing).

        Args:
            xs: a column of numbers (see the module's conventions).

        Raises:
            TypeError: ``xs`` is a str, not a column of numbers, holds values
                without a float value or a null, or an item does not convert.
                Nothing is added then.
        """
    def remove(self, x: _Real) -> None:
        """Removes one value (records it among the removed values).

        Args:
            x: the value (a number).

        Raises:
            TypeError: ``x`` does not convert to a float.
            OverflowError: ``x`` is an int too large for a float.
        """
    def live_count(self) -> int:
        """The number of values added minus the number removed.

        Raises:
            ValueError: "undefined (insufficient data or invalid input)" when more
                values were removed than added, or a count has saturated.
        """
    def mean(self) -> float:
        """The mean of the remaining values, exact and rounded once.

        Raises:
            ValueError: "Degenerate" (more removed than added, or a count has
                saturated), "Empty" (nothing remains), "NonFinite" (a NaN or infinity was added or removed) or
                "ExactnessLost" (a square of a tiny value).
        """
    def variance(self) -> float:
        """The population variance of the remaining values, exact and rounded once.

        Raises:
            ValueError: as ``mean()``.
        """
    def to_bytes(self) -> bytes:
        """The 1126-byte form: the 563-byte ``MomentsF64`` forms of the added and of the
        removed values."""
    @staticmethod
    def from_bytes(b: bytes) -> PnMomentsF64:
        """A new ``PnMomentsF64`` holding the state written by ``to_bytes``.

        Args:
            b: 1126 bytes.

        Raises:
            ValueError: "wrong byte length" unless ``b`` has 1126 bytes; "undefined
                (insufficient data or invalid input)" for invalid flags.
            TypeError: ``b`` is not a bytes object.
        """
    def state_hash(self) -> bytes:
        """The SHA-256 digest (32 raw bytes) of ``to_bytes()``."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickling support: the class's reconstructor and the byte form, for every
        pickle protocol."""
    def __dask_tokenize__(self) -> bytes:
        """Dask's token for this object: its state hash."""

@final
class CovMatrixF64:
    """Covariances and least-squares regression of rows (x[0..d-1], y).

    ``CovMatrixF64(d)`` holds, exactly, every sum of x[k] and y and every cross sum
    x[a]*x[b] and x[k]*y that the normal equations of a fit with intercept need:
    d + 1 sums and d*(d + 3)/2 cross sums, allocated at construction (the state
    grows with d**2). It reports covariances of the x columns and the
    coefficients [b_0, b_1, ..., b_d] of y ~ b_0 + b_1*x[0] + ... + b_d*x[d-1] in
    two tiers: ``regression()`` in binary64 (bit-identical everywhere, not
    exact) and ``regression_exact()`` (each coefficient the exact solution rounded
    once). Merging a state of another dimension sets a sticky mismatch flag: the
    statistics and ``sub`` then fail with "Degenerate".

    Args:
        d: the number of x values per row (0 allowed).

    Raises:
        TypeError: ``d`` is not an int.
        OverflowError: ``d`` is negative or beyond 2**64 - 1, or the state of that
            dimension cannot be sized ("dimension too large for a covariance matrix").
        MemoryError: the state cannot be allocated.
    """
    def __new__(cls, d: _Index) -> Self: ...
    def count(self) -> int:
        """The number of rows (merged and subtracted ones included); it stops at
        2**64 - 1."""
    def add(self, x: _Floats, y: _Real) -> None:
        """Adds one row: the d values ``x`` and the target ``y``.

        Args:
            x: the d explanatory values (a sequence of numbers).
            y: the target value (a number).

        Raises:
            TypeError: ``x`` is not a column of numbers, or ``y`` is not a number
                (``x`` is converted first).
            The internal-failure exception (a ``BaseException``): ``x`` does not hold
                d values ("row length must equal dim()"). Nothing is added then.
        """
    def extend(self, rows: _Rows, ys: _Floats) -> None:
        """Adds every row (rows[i], ys[i]) in order; the same state as calling add() on each.

        Args:
            rows: an (n, d) table: a 2-D array of any real dtype in any layout, a
                pandas or polars DataFrame, a pyarrow Table or RecordBatch (columns
                are the d variables, rows the observations; a frame's index is not
                read), or a sequence of n rows of d numbers each.
            ys: the n target values (a column of numbers).

        Raises:
            TypeError: an argument is not a table (``rows``) or column (``ys``) of
                numbers (a 1-D ``rows`` is refused naming its shape), or holds
                values without a float value or a null.
            The internal-failure exception (a ``BaseException``): a row does not hold
                d values, or ``ys`` does not hold one value per row. Nothing is added
                then.
        """
    def merge(self, o: CovMatrixF64) -> None:
        """Adds the state of ``o`` exactly; ``o`` is unchanged.

        A state of another dimension is not added: this object's mismatch flag is
        set instead, and its statistics fail with "Degenerate" from then on.

        Args:
            o: another ``CovMatrixF64``.

        Raises:
            TypeError: ``o`` is not a ``CovMatrixF64``.
            RuntimeError: ``o`` is this object ("Already mutably borrowed").
        """
    def covariance(self, i: _Index, j: _Index) -> float:
        """The population covariance (divisor n) of x[i] and x[j], exact and rounded
        once; ``covariance(i, i)`` is the population variance of x[i].

        Args:
            i: a column index, 0 <= i < d.
            j: a column index, 0 <= j < d.

        Raises:
            ValueError: "Degenerate" (an index of d or more, a dimension mismatch, or
                a saturated count),
                "Empty" (no rows), "NonFinite" (a NaN or infinity in the columns used,
                or an overflowing product), "ExactnessLost" (a product of nonzero
                values below 2**-1022), in that order.
            OverflowError: an index is negative or beyond 2**64 - 1.
            TypeError: an index is not an int.
        """
    def sub(self, o: CovMatrixF64) -> None:
        """Exactly remove a previously merged contribution (downdating /
        unlearning). All-or-nothing; raises on dimension mismatch, on
        non-finite-flagged subtrahends, or on count underflow.

        After ``a.merge(b)``, ``a.sub(b)`` restores ``a``'s previous bytes exactly.

        Args:
            o: the ``CovMatrixF64`` to subtract.

        Raises:
            ValueError: "Degenerate", with nothing changed, when the dimensions
                differ, either side carries the mismatch flag, ``o`` carries a NaN or
                infinity flag or lost exactness, or ``o`` has a larger count.
            TypeError: ``o`` is not a ``CovMatrixF64``.
            RuntimeError: ``o`` is this object ("Already mutably borrowed").
        """
    def regression(self) -> list[float]:
        """Least-squares coefficients [b_0, ..., b_d] in binary64 (the float tier).

        The normal equations divided by n are built from the exact sums with one
        rounding per entry and solved by Gauss-Jordan elimination with partial
        pivoting in a fixed order of binary64 operations: not exact, but the same
        bits on every machine and for every order or split of the rows.

        Raises:
            ValueError: "Degenerate" (a dimension mismatch, a saturated count, or an
                exactly zero pivot; near-singular systems return numbers), "Empty" (no rows),
                "NonFinite", "ExactnessLost" (as ``covariance``).
        """
    def regression_exact(self) -> list[float]:
        """Exact tier: correctly rounded coefficients — the normal equations are
        solved in exact integer arithmetic and each coefficient rounded once.
        Bit-identical on any machine by mathematical definition.

        Returns the least-squares coefficients [b_0, ..., b_d], each the exact
        solution rounded once.

        The normal equations are solved in exact integer arithmetic (Cramer's rule
        with fraction-free determinants), whatever the conditioning. Its cost grows
        like d**4 times that of a multiplication of big integers.

        Raises:
            ValueError: "Degenerate" (a dimension mismatch, a saturated count, or a
                singular system: linearly dependent or constant columns, fewer than
                d + 1 distinct rows), "Empty" (no rows), "NonFinite", "ExactnessLost"
                (as ``covariance``).
        """
    def encode(self) -> bytes:
        """The byte form: 5 + 281*(d + 1) + 282*d*(d + 3)/2 bytes (the dimension, the
        mismatch flag, then every sum and cross-sum record)."""
    @staticmethod
    def decode(b: bytes) -> CovMatrixF64:
        """A new ``CovMatrixF64`` holding the state written by ``encode``.

        Args:
            b: the byte form.

        Raises:
            ValueError: "undefined (insufficient data or invalid input)" when the
                length does not match the dimension it states, or a record or the
                flag is invalid.
            TypeError: ``b`` is not a bytes object.
        """
    def state_hash(self) -> bytes:
        """The SHA-256 digest (32 raw bytes) of ``encode()``."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickling support: the class's reconstructor and the byte form, for every
        pickle protocol."""
    def __dask_tokenize__(self) -> bytes:
        """Dask's token for this object: its state hash."""

@final
class HistogramF64:
    """Counts of values in fixed bins, compared in IEEE 754 total order.

    With n edges there are n + 1 bins: bin 0 holds values below edges[0], bin i
    values v with edges[i-1] <= v < edges[i], bin n values at or above
    edges[n-1]. -0.0 sorts below +0.0; -inf goes to bin 0 and +inf to bin n; NaN
    goes to a separate counter. Counts are exact and stop at 2**64 - 1. A decoded
    histogram may be marked invalid: ``counts()`` and ``quantile_bounds()`` then
    fail and it merges with nothing.

    Args:
        edges: at least two finite values, strictly increasing in total order
            ([-0.0, 0.0] is accepted).

    Raises:
        ValueError: "edges must be sorted, finite, len>=2".
        TypeError: ``edges`` is not a column of numbers.
    """
    def __new__(cls, edges: _Floats) -> Self: ...
    def add(self, x: _Real) -> None:
        """Counts one value in its bin (the number of edges at or below it, in total
        order), or in the NaN counter.

        Args:
            x: the value (a number).

        Raises:
            TypeError: ``x`` does not convert to a float.
            OverflowError: ``x`` is an int too large for a float.
        """
    def extend(self, xs: _Floats) -> None:
        """Adds every value of xs in order; the same state as calling add() on each.

        Args:
            xs: a column of numbers (see the module's conventions).

        Raises:
            TypeError: ``xs`` is a str, not a column of numbers, holds values
                without a float value or a null, or an item does not convert.
                Nothing is counted then.
        """
    def merge(self, other: HistogramF64) -> None:
        """Adds the counts and the NaN count of ``other`` bin by bin (stopping at
        2**64 - 1); ``other`` is unchanged.

        Histograms of the same edges built from parts of the data merge, in any
        order, to the histogram of all of it.

        Args:
            other: a ``HistogramF64`` with the same edges, bit for bit (-0.0 and +0.0
                differ).

        Raises:
            ValueError: "histograms with different edges cannot be merged"; "undefined
                (insufficient data or invalid input)" when either histogram is invalid.
                Nothing changes then.
            TypeError: ``other`` is not a ``HistogramF64``.
            RuntimeError: ``other`` is this object ("Already mutably borrowed").
        """
    def edges(self) -> list[float]:
        """The edges, as given to the constructor (or as decoded)."""
    def counts(self) -> list[int]:
        """The n + 1 bin counts, bin 0 (below the first edge) first.

        Raises:
            ValueError: "undefined (insufficient data or invalid input)" for an
                invalid (decoded) histogram.
        """
    def total(self) -> int:
        """The sum of all bin counts, outer bins included and NaNs excluded; it stops
        at 2**64 - 1."""
    def nan_count(self) -> int:
        """The number of NaN values added (they go to no bin); it stops at 2**64 - 1.

        Merging adds the counts; the byte form carries it. Never raises (also
        for a decoded histogram whose counts are invalid)."""
    def quantile_bounds(self, q: _Real) -> tuple[float, float]:
        """The edges (lower, upper) of the bin in which the q-quantile falls.

        The rank is ceil(total * q) (at least 1, at most total), computed in
        binary64; the bin is the first whose running count reaches it.

        Args:
            q: the quantile, 0 <= q <= 1.

        Raises:
            ValueError: "undefined (insufficient data or invalid input)" when q is
                outside [0, 1] or NaN, nothing was counted, the total has saturated,
                the histogram is invalid, or the quantile falls in an outer bin (below the first or at or above
                the last edge).
        """
    def encode(self) -> bytes:
        """The byte form, 21 + 16*n bytes: n, the invalid flag, the edges, the n + 1
        counts and the NaN count.

        Raises:
            OverflowError: more edges than its 4-byte field holds.
        """
    @staticmethod
    def decode(b: bytes) -> HistogramF64:
        """A new ``HistogramF64`` holding the state written by ``encode``.

        The edges are taken as stored (not checked for order or finiteness).

        Args:
            b: the byte form.

        Raises:
            ValueError: "undefined (insufficient data or invalid input)" when it is
                shorter than 5 bytes, its invalid flag is above 1, it has no edge, or
                its length is not 21 + 16*n.
            TypeError: ``b`` is not a bytes object.
        """
    def state_hash(self) -> bytes:
        """The SHA-256 digest (32 raw bytes) of ``encode()``."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickling support: the class's reconstructor and the byte form, for every
        pickle protocol."""
    def __dask_tokenize__(self) -> bytes:
        """Dask's token for this object: its state hash."""

@final
class ExtremaF64:
    """Minimum, maximum and range in IEEE 754 total order.

    -0.0 is below +0.0, so the result does not depend on the order of the values,
    not even for signed zeros. Every value is counted, NaN included; once a NaN
    was seen the readouts fail for good.
    """
    def __init__(self) -> None:
        """A new accumulator of no values."""
    def add(self, x: _Real) -> None:
        """Takes one value into the extremes (a NaN is only counted and remembered).

        Args:
            x: the value (a number).

        Raises:
            TypeError: ``x`` does not convert to a float.
            OverflowError: ``x`` is an int too large for a float.
        """
    def extend(self, xs: _Floats) -> None:
        """Adds every value of xs in order; the same state as calling add() on each.

        Args:
            xs: a column of numbers (see the module's conventions).

        Raises:
            TypeError: ``xs`` is a str, not a column of numbers, holds values
                without a float value or a null, or an item does not convert.
                Nothing is taken then.
        """
    def merge(self, other: ExtremaF64) -> None:
        """The extremes of both states, in total order; ``other`` is unchanged.

        Counts add (stopping at 2**64 - 1) and a NaN seen by either is remembered:
        the result is the state of one accumulator that saw every value.

        Args:
            other: another ``ExtremaF64``.

        Raises:
            TypeError: ``other`` is not an ``ExtremaF64``.
            RuntimeError: ``other`` is this object ("Already mutably borrowed").
        """
    def min(self) -> float:
        """The smallest value in total order.

        Raises:
            ValueError: "undefined (insufficient data or invalid input)" when no value
                other than NaN was added, or a NaN was added.
        """
    def max(self) -> float:
        """The largest value in total order.

        Raises:
            ValueError: as ``min()``.
        """
    def range(self) -> float:
        """max - min as one binary64 subtraction: +inf when it overflows, NaN when
        both extremes are the same infinity.

        Raises:
            ValueError: as ``min()``.
        """
    def to_bytes(self) -> bytes:
        """The 25-byte form: min and max (binary64), a flags byte (1: NaN seen, 2: a
        value seen) and the count."""
    @staticmethod
    def from_bytes(b: bytes) -> ExtremaF64:
        """A new ``ExtremaF64`` holding the state written by ``to_bytes``.

        Args:
            b: 25 bytes.

        Raises:
            ValueError: "wrong byte length" unless ``b`` has 25 bytes; "undefined
                (insufficient data or invalid input)" when the flags byte is above 3,
                or no value is flagged and an extreme is not +0.0.
            TypeError: ``b`` is not a bytes object.
        """
    def state_hash(self) -> bytes:
        """The SHA-256 digest (32 raw bytes) of ``to_bytes()``."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickling support: the class's reconstructor and the byte form, for every
        pickle protocol."""
    def __dask_tokenize__(self) -> bytes:
        """Dask's token for this object: its state hash."""

@final
class SumMap:
    """An exact sum per str key.

    Keys are kept in the order of their UTF-8 bytes (code point order; the empty
    key first). The state, and its ``encode()``, depend only on which values were
    added under which key, never on the order or on how the work was split into
    maps that were merged. ``len`` and ``count`` are ordinary methods (there is no
    ``len(m)``). No state hash.
    """
    def __init__(self) -> None:
        """A new map without keys."""
    def add(self, key: str, x: _Real) -> None:
        """Adds ``x`` exactly to the sum of ``key``, creating the key if it is new.

        Args:
            key: a str (or a subclass).
            x: the value (a number; NaN and infinities are kept as flags of that key).

        Raises:
            TypeError: ``key`` is not a str, or ``x`` does not convert (``key`` is
                converted first; a new key is not created then).
            UnicodeEncodeError: ``key`` holds a lone surrogate (no UTF-8 form).
            OverflowError: ``x`` is an int too large for a float.
        """
    def value(self, key: str) -> float:
        """The exact sum of ``key``'s values rounded once to binary64 (NaN and
        infinity rules as ``SumF64.value``).

        Args:
            key: a str.

        Raises:
            ValueError: "undefined (insufficient data or invalid input)" when the key
                is absent.
            TypeError: ``key`` is not a str.
        """
    def merge(self, other: SumMap) -> None:
        """Adds every key of ``other``: sums of keys present in both add exactly, other
        keys are copied. ``other`` is unchanged.

        Args:
            other: another ``SumMap``.

        Raises:
            TypeError: ``other`` is not a ``SumMap``.
            RuntimeError: ``other`` is this object ("Already mutably borrowed").
        """
    def len(self) -> int:
        """The number of keys."""
    def keys(self) -> list[str]:
        """The keys, in the order of their UTF-8 bytes (the order of ``encode()``)."""
    def count(self) -> int:
        """The number of values added under all keys (NaN and infinities included);
        it stops at 2**64 - 1."""
    def extend(self, keys: _Keys, xs: _Floats) -> None:
        """Adds ``xs[i]`` exactly to the sum of ``keys[i]`` for every i: the same map,
        and the same ``encode()``, as ``add(keys[i], xs[i])`` for every row, in any
        order and in any split into calls or merged maps.

        The keys are resolved to the distinct keys once (a dictionary or
        categorical key once per distinct code), then the values are summed per
        key; a call on a large batch releases the interpreter lock and may use the
        worker threads, with the same result for any number of them.

        Args:
            keys: one column of str: a list, tuple or other sequence of str; a
                numpy ``str_`` (``<U``) array or object array of str; a pandas
                ``Categorical`` or Series/Index of dtype ``category`` (its codes
                are read, each category once); a pyarrow, polars or pandas column
                of Arrow ``string``, ``large_string``, ``string_view`` or
                dictionary-encoded strings (polars ``String``, ``Categorical``,
                ``Enum``), read in place. Each distinct key is converted once.
            xs: a column of numbers, as every ``extend`` takes (see the module's
                conventions), of the same length.

        Raises:
            TypeError: ``keys`` is not a column of str (integers, floats, bytes, a
                str, a table: the message names the type and how to convert it,
                for example ``.astype(str)``), or holds a null (None, NaN, pandas'
                NA, a missing category, an Arrow null: "null at index 5: nulls
                must be dropped or filled first"); ``xs`` as for every ``extend``.
            ValueError: ``keys`` and ``xs`` differ in length (the message gives
                both); Arrow keys that are not valid UTF-8 or malformed Arrow
                data.
            UnicodeEncodeError: a str key holds a lone surrogate.

        Nothing is added when it raises: the map is as it was.
        """
    def values(self) -> list[float]:
        """Every key's ``value(key)``, in the order of ``keys()``: the exact sums,
        each rounded once (NaN and infinity as ``value`` gives them)."""
    def counts(self) -> list[int]:
        """The number of values added under each key, in the order of ``keys()``
        (``count()`` is their total)."""
    def encode(self) -> bytes:
        """The byte form: the number of keys, then per key in order its UTF-8 length
        and bytes, the record length (281) and the key's 281-byte sum record.

        Raises:
            OverflowError: more keys, or a longer key, than the 4-byte fields hold.
        """
    @staticmethod
    def decode(b: bytes) -> SumMap:
        """A new ``SumMap`` holding the state written by ``encode``.

        Args:
            b: the byte form.

        Raises:
            ValueError: "undefined (insufficient data or invalid input)" when it is
                cut short or has trailing bytes, a record is of another size or
                invalid, a key is not valid UTF-8, or the keys are not strictly
                ascending.
            TypeError: ``b`` is not a bytes object.
        """
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickling support: the class's reconstructor and the byte form, for every
        pickle protocol."""

@final
class MomentsMap:
    """Exact moments (``MomentsF64``) per str key.

    Keys are kept in the order of their UTF-8 bytes; the state, and its
    ``encode()``, depend only on which values went under which key. No state hash.
    """
    def __init__(self) -> None:
        """A new map without keys."""
    def add(self, key: str, x: _Real) -> None:
        """Adds ``x`` to the moments of ``key``, creating the key if it is new.

        Args:
            key: a str (or a subclass).
            x: the value (a number).

        Raises:
            TypeError: ``key`` is not a str, or ``x`` does not convert (``key`` is
                converted first; a new key is not created then).
            UnicodeEncodeError: ``key`` holds a lone surrogate (no UTF-8 form).
            OverflowError: ``x`` is an int too large for a float.
        """
    def mean(self, key: str) -> float:
        """The mean of ``key``'s values, exact and rounded once (as ``MomentsF64.mean``).

        Args:
            key: a str.

        Raises:
            ValueError: "undefined (insufficient data or invalid input)" when the key
                is absent; otherwise the errors of ``MomentsF64.mean``.
            TypeError: ``key`` is not a str.
        """
    def variance(self, key: str) -> float:
        """The population variance of ``key``'s values, exact and rounded once (as
        ``MomentsF64.variance``).

        Args:
            key: a str.

        Raises:
            ValueError: "undefined (insufficient data or invalid input)" when the key
                is absent; otherwise the errors of ``MomentsF64.variance``.
            TypeError: ``key`` is not a str.
        """
    def sample_variance(self, key: str) -> float:
        """The sample variance (divided by n - 1) of ``key``'s values, exact and
        rounded once (as ``MomentsF64.sample_variance``).

        Args:
            key: a str.

        Raises:
            ValueError: "undefined (insufficient data or invalid input)" when the key
                is absent; otherwise the errors of ``MomentsF64.sample_variance``
                ("Empty" for a key with one value).
            TypeError: ``key`` is not a str.
        """
    def stddev(self, key: str) -> float:
        """The population standard deviation of ``key``'s values: the correctly
        rounded square root of ``variance(key)`` (as ``MomentsF64.stddev``).

        Args:
            key: a str.

        Raises:
            ValueError: "undefined (insufficient data or invalid input)" when the key
                is absent; otherwise the errors of ``MomentsF64.stddev``.
            TypeError: ``key`` is not a str.
        """
    def merge(self, other: MomentsMap) -> None:
        """Adds every key of ``other``: moments of keys present in both merge exactly,
        other keys are copied. ``other`` is unchanged.

        Args:
            other: another ``MomentsMap``.

        Raises:
            TypeError: ``other`` is not a ``MomentsMap``.
            RuntimeError: ``other`` is this object ("Already mutably borrowed").
        """
    def len(self) -> int:
        """The number of keys."""
    def keys(self) -> list[str]:
        """The keys, in the order of their UTF-8 bytes (the order of ``encode()``)."""
    def extend(self, keys: _Keys, xs: _Floats) -> None:
        """Adds ``xs[i]`` to the moments of ``keys[i]`` for every i: the same map,
        and the same ``encode()``, as ``add(keys[i], xs[i])`` for every row, in any
        order and in any split into calls or merged maps.

        The keys are resolved to the distinct keys once (a dictionary or
        categorical key once per distinct code), then the values are added per
        key; a call on a large batch releases the interpreter lock and may use the
        worker threads, with the same result for any number of them.

        Args:
            keys: one column of str: a list, tuple or other sequence of str; a
                numpy ``str_`` (``<U``) array or object array of str; a pandas
                ``Categorical`` or Series/Index of dtype ``category`` (its codes
                are read, each category once); a pyarrow, polars or pandas column
                of Arrow ``string``, ``large_string``, ``string_view`` or
                dictionary-encoded strings (polars ``String``, ``Categorical``,
                ``Enum``), read in place. Each distinct key is converted once.
            xs: a column of numbers, as every ``extend`` takes (see the module's
                conventions), of the same length.

        Raises:
            TypeError: ``keys`` is not a column of str (integers, floats, bytes, a
                str, a table: the message names the type and how to convert it,
                for example ``.astype(str)``), or holds a null (None, NaN, pandas'
                NA, a missing category, an Arrow null: "null at index 5: nulls
                must be dropped or filled first"); ``xs`` as for every ``extend``.
            ValueError: ``keys`` and ``xs`` differ in length (the message gives
                both); Arrow keys that are not valid UTF-8 or malformed Arrow
                data.
            UnicodeEncodeError: a str key holds a lone surrogate.

        Nothing is added when it raises: the map is as it was.
        """
    def counts(self) -> list[int]:
        """The number of values added under each key, in the order of ``keys()``."""
    def means(self) -> list[float]:
        """Every key's ``mean(key)``, in the order of ``keys()``; NaN where
        ``mean(key)`` raises (a key whose values include NaN or an infinity), as
        pandas reports a mean it cannot give. Call ``mean(key)`` to learn why."""
    def variances(self) -> list[float]:
        """Every key's ``variance(key)``, in the order of ``keys()``; NaN where
        ``variance(key)`` raises ("NonFinite", "ExactnessLost", ...). Call
        ``variance(key)`` to learn why."""
    def sample_variances(self) -> list[float]:
        """Every key's ``sample_variance(key)``, in the order of ``keys()``; NaN
        where it raises, notably for a key with a single value (as pandas' ``var``
        gives NaN there). Call ``sample_variance(key)`` to learn why."""
    def encode(self) -> bytes:
        """The byte form: the number of keys, then per key in order its UTF-8 length
        and bytes, the record length (563) and the key's ``MomentsF64.to_bytes()``.

        Raises:
            OverflowError: more keys, or a longer key, than the 4-byte fields hold.
        """
    @staticmethod
    def decode(b: bytes) -> MomentsMap:
        """A new ``MomentsMap`` holding the state written by ``encode``.

        Args:
            b: the byte form.

        Raises:
            ValueError: "undefined (insufficient data or invalid input)" when it is
                cut short or has trailing bytes, a record is of another size or
                invalid, a key is not valid UTF-8, or the keys are not strictly
                ascending.
            TypeError: ``b`` is not a bytes object.
        """
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickling support: the class's reconstructor and the byte form, for every
        pickle protocol."""

@final
class ReplicatedSum:
    """A sum shared by replicas that exchange whole states.

    Each replica id (0 to 2**64 - 1) owns one exact sum, written by one writer.
    ``join`` keeps, per id, the state with the larger count, so receiving a state
    twice, or again after more additions, never counts anything twice: ``join``
    is idempotent, commutative and associative (for ids with one writer each).
    ``value()`` rounds the exact total of all replicas once. No state hash.
    """
    def __init__(self) -> None:
        """A new object without replicas (value 0.0)."""
    def add(self, replica: _Index, x: _Real) -> None:
        """Adds ``x`` exactly to the sum of ``replica``, creating it if it is new.

        Args:
            replica: the writer's id, an int from 0 to 2**64 - 1.
            x: the value (a number).

        Raises:
            OverflowError: ``replica`` is negative or above 2**64 - 1, or ``x`` is an
                int too large for a float.
            TypeError: ``replica`` is not an int, or ``x`` does not convert
                (``replica`` is converted first). Nothing changes then.
        """
    def join(self, other: ReplicatedSum) -> None:
        """Takes, for every replica of ``other``, its state when this object has none
        or one with a smaller count (never adding two states of one replica);
        ``other`` is unchanged.

        Args:
            other: another ``ReplicatedSum``.

        Raises:
            TypeError: ``other`` is not a ``ReplicatedSum``.
            RuntimeError: ``other`` is this object ("Already mutably borrowed").
        """
    def value(self) -> float:
        """The exact total of all replicas rounded once to binary64 (NaN and infinity
        rules as ``SumF64.value``; 0.0 without replicas)."""
    def encode(self) -> bytes:
        """The byte form, 4 + 293 bytes per replica: the number of replicas, then per
        id in ascending order the id, the record length (281) and its sum record.

        Raises:
            OverflowError: more replicas than the 4-byte count holds.
        """
    @staticmethod
    def decode(b: bytes) -> ReplicatedSum:
        """A new ``ReplicatedSum`` holding the state written by ``encode``.

        Args:
            b: the byte form.

        Raises:
            ValueError: "undefined (insufficient data or invalid input)" when it is
                cut short or has trailing bytes, a record is of another size or
                invalid, or the ids are not strictly ascending.
            TypeError: ``b`` is not a bytes object.
        """
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickling support: the class's reconstructor and the byte form, for every
        pickle protocol."""

@final
class DeltasSum:
    """The smallest exact sum: add values, read the correctly rounded sum.

    No count, merge, byte form or state hash (instances still pickle).
    """
    def __init__(self) -> None:
        """A new sum of no values (value 0.0)."""
    def add(self, x: _Real) -> None:
        """Adds one value exactly.

        Args:
            x: the value (a number).

        Raises:
            TypeError: ``x`` does not convert to a float.
            OverflowError: ``x`` is an int too large for a float.
        """
    def extend(self, xs: _Floats) -> None:
        """Adds every value of xs in order; the same state as calling add() on each.

        Args:
            xs: a column of numbers (see the module's conventions).

        Raises:
            TypeError: ``xs`` is a str, not a column of numbers, holds values
                without a float value or a null, or an item does not convert.
                Nothing is added then.
        """
    def value(self) -> float:
        """The exact sum rounded once to binary64 (NaN and infinity rules as
        ``SumF64.value``). Never raises."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickling support: the class's reconstructor and the byte form of the exact
        state, for every pickle protocol."""

@final
class InternalError(BaseException):
    """A broken internal invariant: the call was abandoned before it could leave
    an object in a corrupt state. Raised for a broken contract, such as sequences
    of unequal length given to ``dot``, ``DotF64.extend``, ``CovF64.extend`` or
    ``WeightedMomentsF64.extend``, or a row whose length is not ``dim()`` given to
    ``CovMatrixF64``; its argument is the message, and a short report (thread,
    source file and line, message) goes to standard error first.

    It derives directly from ``BaseException``, so that ``except Exception`` does
    not hide it: catch it by name. It is not in ``__all__`` (``from tallix import
    *`` does not bring it), but it is importable as ``tallix.InternalError``, and
    an instance pickles by that name with its message: a failure in a worker
    process comes back to the caller through ``concurrent.futures``, joblib and
    ``dask.distributed`` (whose ``Future.result()`` waits forever for any
    exception that is not an ``Exception``: read it with ``future.exception()``).
    ``multiprocessing.Pool`` does not carry any ``BaseException`` back (the worker
    dies and ``map()`` waits forever): there, check the lengths first, or catch
    ``InternalError`` in the worker and raise an ordinary exception in its place.
    """


def dot(xs: _Floats, ys: _Floats) -> float:
    """The exact dot product sum(xs[i] * ys[i]) rounded once to binary64.

    The same as ``DotF64()``, ``extend(xs, ys)``, ``value()``.

    Args:
        xs: the first factors (a sequence of numbers or a float buffer).
        ys: the second factors, as many as ``xs``.

    Returns:
        The correctly rounded dot product (0.0 for empty sequences); NaN or an
        infinity by the rules of ``DotF64.value``.

    Raises:
        ValueError: "ExactnessLost" when a product of nonzero factors fell below
            2**-1022.
        TypeError: an argument is not a column of numbers, or holds values
            without a float value or a null.
        The internal-failure exception (a ``BaseException``): ``xs`` and ``ys``
            differ in length.
    """

# ---- One-shot reductions (not in __all__: ``from tallix import *`` leaves the
# builtin ``sum`` alone) --------------------------------------------------------

def sum(x: _Data, axis: _Axis = None, *, skipna: bool = False, dim: Any = None) -> _Result:
    """The exact sum of the values of ``x``, rounded once: ``SumF64``'s ``value()``
    of the same values, along any axes.

    Args:
        x: anything ``extend`` takes (a column: list, tuple, buffer, pandas or
            polars series, Arrow array), an array of any number of dimensions
            (buffer protocol with any strides, ``__array__``), a pandas
            DataFrame or an Arrow table (columns of equal length), or an xarray
            DataArray. Buffers and Arrow data are read in place; pandas'
            nullable columns (Float64, Int64, boolean, ...) with their mask.
        axis: None reduces every value; an int or a tuple of ints the given
            axes, as numpy does (negative axes count from the end; ``()``
            reduces nothing). A DataFrame or Arrow table reduces by column when
            ``axis`` is not given (axis 0, as pandas does); ``axis=None`` then
            reduces every value, ``axis=1`` each row; a frame's axes may also
            be named as pandas names them, ``"index"`` (0) and ``"columns"`` (1).
        skipna: skip nulls (pandas' NA, Arrow's validity bitmaps) and NaN
            values. By default NaN is a value (the sum is NaN) and a null is
            refused, as ``extend`` refuses it.
        dim: for an xarray DataArray, the name or names of the dimensions to
            reduce, instead of ``axis``.

    Returns:
        A float when no axis is kept. Otherwise, one value per kept position: a
        numpy array (numpy, pandas and xarray input; numpy is never imported
        for other input), a pandas Series indexed by the columns (axis 0) or
        the rows (axis 1) of a DataFrame, a DataArray with the kept dimensions
        and the coordinates along them for a DataArray, else nested lists of
        floats.

    Raises:
        TypeError: an input that ``extend`` refuses (values without a float
            value, a null without ``skipna``), ``dim`` for another input, or an
            axis that is not an integer.
        ValueError: an axis out of range or given twice; an unknown ``dim``;
            both ``axis`` and ``dim``.
    """
def mean(x: _Data, axis: _Axis = None, *, skipna: bool = False, dim: Any = None) -> _Result:
    """The exact mean of the values of ``x``, rounded once: ``MomentsF64``'s
    ``mean()`` of the same values, along any axes.

    Arguments and results as ``sum``.

    Raises:
        ValueError: "Empty" (no value, or none kept by ``skipna``),
            "NonFinite" (a NaN or an infinity) or "Degenerate" (a count that
            saturated), as ``MomentsF64.mean``. Along an axis, the first slice
            whose mean has no value raises, with a note (``add_note``) that
            names its place in the result.
        TypeError, ValueError: as ``sum``.
    """
def var(x: _Data, axis: _Axis = None, *, ddof: int = 0, skipna: bool = False, dim: Any = None) -> _Result:
    """The exact variance of the values of ``x``, rounded once: ``MomentsF64``'s
    ``variance()`` (``ddof=0``, divisor n) or ``sample_variance()`` (``ddof=1``,
    divisor n - 1) of the same values, along any axes.

    Arguments and results as ``sum``; ``ddof`` is 0 or 1.

    Raises:
        ValueError: "ddof must be 0 or 1" for another ddof; the errors of
            ``MomentsF64.variance`` / ``sample_variance`` ("Empty",
            "NonFinite", "ExactnessLost", "Degenerate"). Along an axis, the
            first slice whose variance has no value raises, with a note
            (``add_note``) that names its place in the result.
        TypeError, ValueError: as ``sum``.
    """
def std(x: _Data, axis: _Axis = None, *, ddof: int = 0, skipna: bool = False, dim: Any = None) -> _Result:
    """The standard deviation of the values of ``x``: ``MomentsF64``'s ``stddev()``
    (``ddof=0``), or the correctly rounded square root of ``sample_variance()``
    (``ddof=1``). Rounded twice: the variance once, then its root.

    Arguments, results and errors as ``var``.
    """
