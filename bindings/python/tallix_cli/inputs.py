"""Data files read as record batches through pyarrow, a bounded piece at a time.

Parquet is read one row group at a time, Arrow IPC files (Feather v2) one record
batch at a time, Arrow IPC streams and CSV as they stream. Each reader yields
(record batch, bytes of the file read so far).
"""
from __future__ import annotations

import os

import pyarrow as pa

PARQUET_MAGIC = b"PAR1"
IPC_FILE_MAGIC = b"ARROW1"
IPC_STREAM_MAGIC = b"\xff\xff\xff\xff"
GZIP_MAGIC = b"\x1f\x8b"
PARQUET_BATCH_ROWS = 65536
PARQUET_BUFFER = 1 << 20
# One reading thread: decoding the columns in parallel holds a buffer and a batch
# per column at once, for no gain while the sums run on the worker threads.
PARQUET_THREADS = False


class InputError(Exception):
    """A file that cannot be read as the command needs; the message names no file."""


def is_numeric(arrow_type):
    return pa.types.is_integer(arrow_type) or pa.types.is_floating(arrow_type)


def sniff(path):
    with open(path, "rb") as f:
        head = f.read(8)
    if head.startswith(PARQUET_MAGIC):
        return "parquet"
    if head.startswith(IPC_FILE_MAGIC):
        return "ipc-file"
    if head.startswith(IPC_STREAM_MAGIC):
        return "ipc-stream"
    if head.startswith(GZIP_MAGIC):
        return "csv-gzip"
    return "csv"


class Source:
    """One data file: its schema and its batches of the chosen columns."""

    def __init__(self, path, key=None):
        self.path = path
        self.key = key
        self.size = os.path.getsize(path)
        self.kind = sniff(path)
        self.schema = self._schema()

    def _schema(self):
        if self.kind == "parquet":
            import pyarrow.parquet as pq

            return pq.ParquetFile(self.path).schema_arrow
        if self.kind == "ipc-file":
            with pa.OSFile(self.path) as f:
                return pa.ipc.open_file(f).schema
        if self.kind == "ipc-stream":
            with pa.OSFile(self.path) as f:
                return pa.ipc.open_stream(f).schema
        return self._csv_schema()

    def _csv_schema(self):
        import pyarrow.csv as csv

        # Types are inferred from the first block; a column of numbers (other
        # than the key column) is read as float64 throughout, so that a later
        # block of the same column with decimals or larger numbers does not
        # change its type half-way. The statistics are the same: pyarrow rounds
        # each integer once to binary64, as tallix does.
        with self._csv_stream(pa.OSFile(self.path)) as stream:
            reader = csv.open_csv(stream)
            schema = reader.schema
        fields = []
        for field in schema:
            t = field.type
            if field.name == self.key:
                if pa.types.is_null(t):
                    t = pa.string()
            elif pa.types.is_integer(t) or pa.types.is_null(t):
                t = pa.float64()
            fields.append(pa.field(field.name, t))
        return pa.schema(fields)

    def _csv_stream(self, raw):
        return pa.CompressedInputStream(raw, "gzip") if self.kind == "csv-gzip" else raw

    def field_type(self, name):
        i = self.schema.get_field_index(name)
        return None if i < 0 else self.schema.field(i).type

    def batches(self, columns):
        """Record batches of ``columns``, with the bytes of the file read so far."""
        if self.kind == "parquet":
            yield from self._parquet(columns)
        elif self.kind == "ipc-file":
            yield from self._ipc_file(columns)
        elif self.kind == "ipc-stream":
            yield from self._ipc_stream(columns)
        else:
            yield from self._csv(columns)

    def _parquet(self, columns):
        import pyarrow.parquet as pq

        # Batches of PARQUET_BATCH_ROWS rows, each column chunk read through a
        # buffer of PARQUET_BUFFER bytes rather than whole: memory stays a few
        # megabytes whatever the size of the row groups.
        pf = pq.ParquetFile(self.path, pre_buffer=False, buffer_size=PARQUET_BUFFER)
        total = pf.metadata.num_rows or 1
        rows = 0
        for batch in pf.iter_batches(batch_size=PARQUET_BATCH_ROWS, columns=columns, use_threads=PARQUET_THREADS):
            rows += batch.num_rows
            yield batch, self.size * rows // total

    def _ipc_file(self, columns):
        with pa.OSFile(self.path) as f:
            reader = pa.ipc.open_file(f)
            n = reader.num_record_batches
            for i in range(n):
                batch = reader.get_batch(i).select(columns)
                yield batch, self.size * (i + 1) // n

    def _ipc_stream(self, columns):
        with pa.OSFile(self.path) as f:
            reader = pa.ipc.open_stream(f)
            for batch in reader:
                yield batch.select(columns), f.tell()

    def _csv(self, columns):
        import pyarrow.csv as csv

        types = {name: self.schema.field(name).type for name in columns}
        convert = csv.ConvertOptions(column_types=types, include_columns=columns)
        raw = pa.OSFile(self.path)
        with self._csv_stream(raw) as stream:
            reader = csv.open_csv(stream, convert_options=convert)
            for batch in reader:
                yield batch, raw.tell()
