"""The report: one row per column (per column and key with --by), as an aligned
table, JSON or CSV. Floats are written in full precision: the shortest text that
reads back as the same binary64 (Python's repr)."""
from __future__ import annotations

import csv
import io
import json
import math

STATS = ["count", "nulls", "sum", "mean", "variance", "sample_variance", "stddev", "min", "max", "hash"]


def fields(by):
    return ["column"] + (["key"] if by is not None else []) + ["type"] + STATS


def collect(run):
    """The report's rows, as dicts of ``fields(run.by)``."""
    out = []
    for c in run.columns.values():
        for key, stats in c.rows():
            row = {"column": c.name}
            if run.by is not None:
                row["key"] = key
            row["type"] = c.arrow_type
            row.update((k, stats[k]) for k in STATS)
            out.append(row)
    return out


def text(v):
    if isinstance(v, float):
        return repr(v)
    return str(v)


def json_value(v):
    if isinstance(v, float) and not math.isfinite(v):
        return repr(v)  # "nan", "inf", "-inf"
    return v


def render(run, fmt):
    rows = collect(run)
    names = fields(run.by)
    if fmt == "json":
        doc = {"by": run.by}
        if run.by is not None:
            doc["null_key_rows"] = run.null_keys
        doc["columns"] = [{k: json_value(r[k]) for k in names} for r in rows]
        return json.dumps(doc, indent=2, allow_nan=False) + "\n"
    if fmt == "csv":
        buf = io.StringIO()
        w = csv.writer(buf, lineterminator="\n")
        w.writerow(names)
        for r in rows:
            w.writerow([text(r[k]) for k in names])
        return buf.getvalue()
    cells = [names] + [[text(r[k]) for k in names] for r in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(names))]
    left = {"column", "key", "type", "hash"}
    lines = []
    for row in cells:
        parts = [cell.ljust(w) if name in left else cell.rjust(w) for cell, w, name in zip(row, widths, names)]
        lines.append("  ".join(parts).rstrip())
    if run.by is not None and run.null_keys:
        lines.append(f"({run.null_keys} rows with a null {run.by!r} were left out)")
    return "\n".join(lines) + "\n"
