"""The states the command keeps per column (and per key), and their files.

A column's states are a ``MomentsF64`` (count, exact sum, sums of squares) and an
``ExtremaF64`` of its non-null values, and the number of nulls dropped before
them. Grouped by a key, a column keeps a ``MomentsMap`` and, per key, an
``ExtremaF64`` and its null count.

A state file holds the states of one run (one input file) so that another run,
on this machine or another, merges them (``tallix merge``). Its layout, all
integers little-endian, strings as a 4-byte length and UTF-8 bytes:

    magic            8 bytes  b"\\x89TALLIX\\n"
    version          2 bytes  1
    grouped          1 byte   0: per column, 1: per key of a key column
    [key column name, rows dropped for a null key (8 bytes)]   when grouped
    number of columns 4 bytes
    per column:
      name, Arrow type (as pyarrow spells it), nulls (8 bytes)
      not grouped: MomentsF64.to_bytes() (563), ExtremaF64.to_bytes() (25)
      grouped:     length (4 bytes) and MomentsMap.encode(), then the number of
                   keys (4 bytes) and per key, in UTF-8 byte order: the key, its
                   nulls (8 bytes), its ExtremaF64.to_bytes() (25)
    SHA-256 of every byte before it (32 bytes)
"""
from __future__ import annotations

import hashlib
import os
import struct
import tempfile

import tallix

MAGIC = b"\x89TALLIX\n"
VERSION = 1
MOMENTS_LEN = 563
EXTREMA_LEN = 25
SUM_LEN = 281


class StateFileError(Exception):
    """A state file that cannot be read or merged; the message names no file."""


class ColumnStates:
    """One column's states over every value read: moments, extrema, nulls."""

    def __init__(self, name, arrow_type):
        self.name = name
        self.types = [arrow_type]
        self.nulls = 0
        self.moments = tallix.MomentsF64()
        self.extrema = tallix.ExtremaF64()

    @property
    def arrow_type(self):
        return "|".join(self.types)

    def add_type(self, arrow_type):
        for t in arrow_type.split("|"):
            if t not in self.types:
                self.types.append(t)

    def extend(self, values, nulls):
        """Takes an Arrow array without nulls; ``nulls`` were dropped from it."""
        self.nulls += nulls
        if len(values):
            self.moments.extend(values)
            self.extrema.extend(values)

    def merge(self, other):
        self.add_type(other.arrow_type)
        self.nulls += other.nulls
        self.moments.merge(other.moments)
        self.extrema.merge(other.extrema)

    def rows(self):
        yield None, statistics(self.moments.to_bytes(), self.moments, self.extrema, self.nulls)


class KeyedColumnStates:
    """One column's states per key: a ``MomentsMap`` and, per key, extrema and nulls."""

    def __init__(self, name, arrow_type):
        self.name = name
        self.types = [arrow_type]
        self.nulls = 0
        self.moments = tallix.MomentsMap()
        self.extrema = {}
        self.key_nulls = {}

    arrow_type = ColumnStates.arrow_type
    add_type = ColumnStates.add_type

    def extend(self, keys, values, null_keys):
        """Takes an Arrow string array ``keys`` and a number array ``values`` of
        one length, both without nulls, and ``null_keys``: the keys of the rows
        whose value was null."""
        self.nulls += len(null_keys)
        if len(null_keys):
            counted = null_keys.value_counts()
            for k, n in zip(counted.field("values").to_pylist(), counted.field("counts").to_pylist()):
                self.key_nulls[k] = self.key_nulls.get(k, 0) + n
        if not len(values):
            return
        self.moments.extend(keys, values)
        # The extremes per key: the values sorted by key, then one slice per key
        # (through a memoryview: a slice of it costs far less to take than an
        # Arrow slice).
        import pyarrow.compute as pc

        order = pc.sort_indices(keys)
        keys = keys.take(order)
        values = values.take(order)
        view = memory_view(values)
        counted = keys.value_counts()
        start = 0
        for k, n in zip(counted.field("values").to_pylist(), counted.field("counts").to_pylist()):
            e = self.extrema.get(k)
            if e is None:
                e = self.extrema[k] = tallix.ExtremaF64()
            e.extend(view[start:start + n] if view is not None else values.slice(start, n))
            start += n

    def merge(self, other):
        self.add_type(other.arrow_type)
        self.nulls += other.nulls
        self.moments.merge(other.moments)
        for k, e in other.extrema.items():
            mine = self.extrema.get(k)
            if mine is None:
                self.extrema[k] = tallix.ExtremaF64.from_bytes(e.to_bytes())
            else:
                mine.merge(e)
        for k, n in other.key_nulls.items():
            self.key_nulls[k] = self.key_nulls.get(k, 0) + n

    def all_keys(self):
        return sorted(set(self.moments.keys()) | set(self.key_nulls), key=lambda k: k.encode("utf-8"))

    def rows(self):
        """Per key, in UTF-8 byte order, the statistics of the whole-map readouts."""
        m = self.moments
        keys = m.keys()
        counts, means = m.counts(), m.means()
        variances, sample_variances = m.variances(), m.sample_variances()
        records = dict(split_map(m.encode(), MOMENTS_LEN))
        by_key = {}
        for i, k in enumerate(keys):
            record = records[k]
            e = self.extrema.get(k)
            row = base_row(record, tallix.ExtremaF64() if e is None else e, self.key_nulls.get(k, 0))
            row.update(count=counts[i], mean=means[i], variance=variances[i],
                       sample_variance=sample_variances[i],
                       stddev=sqrt_or_nan(variances[i]),
                       hash=tallix.MomentsF64.from_bytes(record).state_hash().hex())
            by_key[k] = row
        for k in self.all_keys():
            row = by_key.get(k)
            if row is None:
                # Only nulls under this key.
                row = statistics(bytes(MOMENTS_LEN), tallix.MomentsF64(), tallix.ExtremaF64(),
                                 self.key_nulls.get(k, 0))
            yield k, row


NAN = float("nan")

# The struct format of each fixed-width Arrow number type.
FORMATS = {"int8": "b", "int16": "h", "int32": "i", "int64": "q", "uint8": "B", "uint16": "H", "uint32": "I",
           "uint64": "Q", "halffloat": "e", "float": "f", "double": "d"}


def memory_view(values):
    """The values of an Arrow number array without nulls as a memoryview, or None."""
    fmt = FORMATS.get(str(values.type))
    if fmt is None or values.null_count or len(values.buffers()) != 2:
        return None
    try:
        view = memoryview(values.buffers()[1]).cast("B").cast(fmt)
    except (TypeError, ValueError):  # a buffer whose length is not a whole number of values
        return None
    return view[values.offset:values.offset + len(values)]


def _value(call):
    """A readout, or NaN where it has no value (as the whole-map readouts give it)."""
    try:
        return call()
    except ValueError:
        return NAN


def sqrt_or_nan(v):
    import math

    return math.sqrt(v) if v >= 0 else NAN  # NaN compares false: NaN stays NaN


def base_row(record, extrema, nulls):
    return {
        "nulls": nulls,
        # The first 281 bytes of a moments record are the sum's record.
        "sum": tallix.SumF64.from_bytes(record[:SUM_LEN]).value(),
        "min": _value(extrema.min),
        "max": _value(extrema.max),
    }


def statistics(record, moments, extrema, nulls):
    row = base_row(record, extrema, nulls)
    row.update(count=moments.count(), mean=_value(moments.mean), variance=_value(moments.variance),
               sample_variance=_value(moments.sample_variance), stddev=_value(moments.stddev),
               hash=moments.state_hash().hex())
    return row


def split_map(encoded, record_len):
    """(key, record) pairs of a map's ``encode()`` form."""
    r = Reader(encoded)
    for _ in range(r.u32()):
        key = r.text()
        if r.u32() != record_len:
            raise StateFileError("a key's record has the wrong length")
        yield key, r.take(record_len)
    r.end()


# ---- the files ------------------------------------------------------------


class Writer:
    def __init__(self):
        self.parts = []

    def raw(self, b):
        self.parts.append(bytes(b))

    def u8(self, v):
        self.raw(struct.pack("<B", v))

    def u16(self, v):
        self.raw(struct.pack("<H", v))

    def u32(self, v):
        self.raw(struct.pack("<I", v))

    def u64(self, v):
        self.raw(struct.pack("<Q", v))

    def text(self, s):
        b = s.encode("utf-8")
        self.u32(len(b))
        self.raw(b)

    def blob(self, b):
        self.u32(len(b))
        self.raw(b)

    def finish(self):
        body = b"".join(self.parts)
        return body + hashlib.sha256(body).digest()


class Reader:
    def __init__(self, b):
        self.b = memoryview(b)
        self.pos = 0

    def take(self, n):
        if n > len(self.b) - self.pos:
            raise StateFileError("cut short")
        out = bytes(self.b[self.pos:self.pos + n])
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def text(self):
        try:
            return self.take(self.u32()).decode("utf-8")
        except UnicodeDecodeError:
            raise StateFileError("a name is not valid UTF-8") from None

    def blob(self):
        return self.take(self.u32())

    def end(self):
        if self.pos != len(self.b):
            raise StateFileError("trailing bytes")


class RunStates:
    """The states of one run: per column, plain or grouped by the key column ``by``."""

    def __init__(self, by=None):
        self.by = by
        self.null_keys = 0
        self.columns = {}

    def column(self, name, arrow_type):
        c = self.columns.get(name)
        if c is None:
            cls = KeyedColumnStates if self.by is not None else ColumnStates
            c = self.columns[name] = cls(name, arrow_type)
        else:
            c.add_type(arrow_type)
        return c

    def merge(self, other):
        if other.by != self.by:
            def what(by):
                return "not grouped" if by is None else f"grouped by {by!r}"
            raise StateFileError(f"{what(other.by)}, unlike the files before it ({what(self.by)})")
        self.null_keys += other.null_keys
        for name, c in other.columns.items():
            mine = self.columns.get(name)
            if mine is None:
                mine = self.columns[name] = type(c)(name, c.arrow_type)
            mine.merge(c)

    def to_bytes(self):
        w = Writer()
        w.raw(MAGIC)
        w.u16(VERSION)
        w.u8(self.by is not None)
        if self.by is not None:
            w.text(self.by)
            w.u64(self.null_keys)
        w.u32(len(self.columns))
        for c in self.columns.values():
            w.text(c.name)
            w.text(c.arrow_type)
            w.u64(c.nulls)
            if self.by is None:
                w.raw(c.moments.to_bytes())
                w.raw(c.extrema.to_bytes())
            else:
                w.blob(c.moments.encode())
                keys = sorted(set(c.extrema) | set(c.key_nulls), key=lambda k: k.encode("utf-8"))
                w.u32(len(keys))
                for k in keys:
                    w.text(k)
                    w.u64(c.key_nulls.get(k, 0))
                    e = c.extrema.get(k)
                    w.raw(bytes(EXTREMA_LEN) if e is None else e.to_bytes())
        return w.finish()

    @classmethod
    def from_bytes(cls, b):
        if len(b) < len(MAGIC) or b[:len(MAGIC)] != MAGIC:
            raise StateFileError("not a tallix state file")
        if len(b) < len(MAGIC) + 2 + 32:
            raise StateFileError("cut short")
        body, digest = b[:-32], b[-32:]
        r = Reader(body)
        r.take(len(MAGIC))
        version = r.u16()
        if version != VERSION:
            raise StateFileError(f"state file version {version}, this tallix reads version {VERSION}")
        if hashlib.sha256(body).digest() != digest:
            raise StateFileError("corrupt (its checksum does not match its contents)")
        grouped = r.u8()
        if grouped > 1:
            raise StateFileError("corrupt (bad kind byte)")
        run = cls()
        if grouped:
            run.by = r.text()
            run.null_keys = r.u64()
        try:
            for _ in range(r.u32()):
                name, arrow_type = r.text(), r.text()
                if name in run.columns:
                    raise StateFileError(f"column {name!r} twice")
                c = run.column(name, arrow_type)
                c.nulls = r.u64()
                if not grouped:
                    c.moments = tallix.MomentsF64.from_bytes(r.take(MOMENTS_LEN))
                    c.extrema = tallix.ExtremaF64.from_bytes(r.take(EXTREMA_LEN))
                else:
                    c.moments = tallix.MomentsMap.decode(r.blob())
                    for _ in range(r.u32()):
                        k = r.text()
                        n = r.u64()
                        if n:
                            c.key_nulls[k] = n
                        e = tallix.ExtremaF64.from_bytes(r.take(EXTREMA_LEN))
                        if e.to_bytes() != bytes(EXTREMA_LEN):
                            c.extrema[k] = e
            r.end()
        except ValueError as e:
            raise StateFileError(f"corrupt (a state record is refused: {e})") from None
        return run


# Temporary files being written: the command removes them when it is
# interrupted on another thread than the one writing them.
PENDING_TEMP = set()


def write_atomic(path, data):
    """Writes ``data`` to ``path`` through a temporary file: an interrupted run
    leaves no partial state file."""
    d = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=d, prefix=".tallix-", suffix=".tmp")
    PENDING_TEMP.add(tmp)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        # The permissions of a file the user creates (mkstemp's are private).
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    finally:
        PENDING_TEMP.discard(tmp)


def read_state_file(path):
    with open(path, "rb") as f:
        data = f.read()
    return RunStates.from_bytes(data)
