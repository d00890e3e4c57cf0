"""The command `tallix` (`python -m tallix_cli`), run as a subprocess on generated
files: every input format, nulls, --by, state files saved by split runs and
merged, the errors and their exit statuses, the progress bar and Ctrl-C.

The command runs with this interpreter and this process's sys.path, so it finds
the same tallix as the tests (an installed wheel, or a build directory on
PYTHONPATH); in a source checkout its package is taken from bindings/python."""
import csv
import io
import json
import math
import os
import pty
import select
import signal
import subprocess
import sys
import time
from fractions import Fraction
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st

import tallix

try:
    import pyarrow as pa
    import pyarrow.csv as pacsv
    import pyarrow.feather as feather
    import pyarrow.parquet as pq
except ImportError:
    pa = None

ROOT = Path(__file__).resolve().parents[1]
CLI_SOURCE = ROOT / "bindings" / "python"
needs_arrow = pytest.mark.skipif(pa is None, reason="tallix stats reads files through pyarrow, not installed")
needs_keyed_input = pytest.mark.skipif(
    not hasattr(tallix.MomentsMap, "extend"), reason="--by needs MomentsMap.extend(keys, xs)")
TIMEOUT = 300
STATS = ["count", "nulls", "sum", "mean", "variance", "sample_variance", "stddev", "min", "max", "hash"]


def env_for(extra_path=()):
    env = dict(os.environ)
    # The installed package first, if any; the source tree's otherwise.
    paths = [*extra_path, *(p for p in sys.path if p), str(CLI_SOURCE)]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env.pop("TALLIX_PROGRESS_DELAY", None)
    return env


def run(*args, extra_path=(), env=None, **kw):
    return subprocess.run([sys.executable, "-m", "tallix_cli", *map(str, args)], capture_output=True, text=True,
                          env=env or env_for(extra_path), timeout=TIMEOUT, **kw)


def ok(*args, **kw):
    p = run(*args, **kw)
    assert p.returncode == 0, p.stderr
    return p.stdout


def report(*args):
    return json.loads(ok(*args, "--format", "json"))


# ---- data and the exact reference ------------------------------------------


def hard_values(n, seed):
    """Values whose float sum depends on the order: large ones that cancel, small
    ones they would absorb, both zeros, integers beyond 2**53."""
    import random

    rnd = random.Random(seed)
    out = []
    for i in range(n):
        kind = i % 5
        if kind == 0:
            out.append(rnd.choice([1e16, -1e16, 3e15]) * rnd.choice([1, -1]))
        elif kind == 1:
            out.append(rnd.random())
        elif kind == 2:
            out.append(rnd.choice([0.0, -0.0, 0.1, 1e-8]))
        else:
            out.append(rnd.gauss(0, 1) * 10 ** rnd.randint(-3, 3))
    return out


def expected(values, nulls):
    """The statistics from the exact rationals, each rounded once by Fraction -> float."""
    n = len(values)
    exact = [Fraction(x) for x in values]
    s = sum(exact, Fraction(0))
    m = tallix.MomentsF64()
    for x in values:
        m.add(x)
    row = {"count": n, "nulls": nulls, "sum": math.fsum(values), "hash": m.state_hash().hex()}
    nan = float("nan")
    if n:
        ss = sum((x * x for x in exact), Fraction(0))
        var = float((n * ss - s * s) / (n * n))
        row.update(mean=float(s / n), variance=var, stddev=math.sqrt(var),
                   sample_variance=float((n * ss - s * s) / (n * (n - 1))) if n > 1 else nan)
        key = lambda x: (x, math.copysign(1, x))  # -0.0 below +0.0
        row.update(min=min(values, key=key), max=max(values, key=key))
    else:
        row.update(mean=nan, variance=nan, sample_variance=nan, stddev=nan, min=nan, max=nan)
    return row


def as_json(row):
    return {k: repr(v) if isinstance(v, float) and not math.isfinite(v) else v for k, v in row.items()}


def same(got, want):
    """Bit-equal floats (-0.0 is not 0.0), equal everything else."""
    for k, v in want.items():
        g = got[k]
        if isinstance(v, float) and isinstance(g, float):
            assert repr(g) == repr(v), (k, g, v)
        else:
            assert g == v, (k, g, v)


def sample_table(n=3000, seed=1):
    f64 = hard_values(n, seed)
    with_nulls = [None if i % 7 == 3 else x for i, x in enumerate(hard_values(n, seed + 1))]
    ints = [(i * 7919) % 20011 - 10000 + (1 << 54) * (i % 3 == 0) for i in range(n)]
    return pa.table({
        "f64": pa.array(f64, pa.float64()),
        "with_nulls": pa.array(with_nulls, pa.float64()),
        "i64": pa.array(ints, pa.int64()),
        "f32": pa.array([float(pa.scalar(x, pa.float32()).as_py()) for x in f64], pa.float32()),
        "label": pa.array([f"k{i % 4}" for i in range(n)]),
    })


def column_expectations(table):
    out = {}
    for name in table.column_names:
        if name == "label":
            continue
        col = table[name].to_pylist()
        values = [float(x) for x in col if x is not None]
        out[name] = expected(values, col.count(None))
    return out


def write(table, path, fmt):
    if fmt == "parquet":
        pq.write_table(table, path, row_group_size=700)
    elif fmt == "feather":
        feather.write_feather(table, path, chunksize=900)
    elif fmt == "arrow-stream":
        with pa.OSFile(str(path), "wb") as f, pa.ipc.new_stream(f, table.schema) as w:
            w.write_table(table, max_chunksize=1000)
    else:
        # Text that reads back as the same binary64 values (repr); no float32
        # column, whose values CSV would write in float32's shortest form.
        t = table.drop_columns([c for c in ["f32"] if c in table.column_names])
        lines = [",".join(t.column_names)]
        for row in t.to_pylist():
            lines.append(",".join("" if row[c] is None else repr(row[c]) if isinstance(row[c], float) else str(row[c])
                                  for c in t.column_names))
        data = ("\n".join(lines) + "\n").encode()
        if fmt == "csv.gz":
            import gzip
            data = gzip.compress(data)
        path.write_bytes(data)
    return path


FORMATS = ["parquet", "feather", "arrow-stream", "csv", "csv.gz"]


@pytest.fixture(scope="module")
def table():
    return sample_table() if pa is not None else None


# ---- statistics ---------------------------------------------------------------


@needs_arrow
@pytest.mark.parametrize("fmt", FORMATS)
def test_every_format_gives_the_exact_statistics_of_the_non_null_values(tmp_path, table, fmt):
    # Named without its format: the command recognises it from the contents.
    path = write(table, tmp_path / "data", fmt)
    doc = report("stats", path)
    want = column_expectations(table)
    if fmt.startswith("csv"):
        del want["f32"]
    assert doc["by"] is None
    assert [c["column"] for c in doc["columns"]] == list(want)  # the str column is left out
    for got in doc["columns"]:
        same(got, as_json(want[got["column"]]))
    types = {c["column"]: c["type"] for c in doc["columns"]}
    if not fmt.startswith("csv"):
        assert types == {"f64": "double", "with_nulls": "double", "i64": "int64", "f32": "float"}


@needs_arrow
def test_table_json_and_csv_say_the_same(tmp_path):
    t = pa.table({
        "plain": pa.array([0.1, 0.2, 0.3, -0.0]),
        "nonfinite": pa.array([1.0, float("nan"), float("inf"), None]),
        "inf": pa.array([1.0, float("-inf"), None, 2.0]),
        "all_null": pa.array([None, None, None, None], pa.float64()),
        "one": pa.array([None, None, 5.0, None]),
    })
    path = tmp_path / "t.parquet"
    pq.write_table(t, path)
    doc = report("stats", path)
    by_name = {c["column"]: c for c in doc["columns"]}
    assert list(by_name) == ["plain", "nonfinite", "inf", "all_null", "one"]
    same(by_name["plain"], as_json(expected([0.1, 0.2, 0.3, -0.0], 0)))
    assert by_name["plain"]["min"] == -0.0 and math.copysign(1, by_name["plain"]["min"]) == -1
    # NaN and infinities: a NaN sum, statistics without a value, as strings.
    assert {k: by_name["nonfinite"][k] for k in ["count", "nulls", "sum", "mean", "min"]} == {
        "count": 3, "nulls": 1, "sum": "nan", "mean": "nan", "min": "nan"}
    assert (by_name["inf"]["sum"], by_name["inf"]["min"], by_name["inf"]["max"]) == ("-inf", "-inf", 2.0)
    assert {k: by_name["all_null"][k] for k in ["count", "nulls", "sum", "mean", "variance", "max"]} == {
        "count": 0, "nulls": 4, "sum": 0.0, "mean": "nan", "variance": "nan", "max": "nan"}
    assert (by_name["one"]["mean"], by_name["one"]["variance"], by_name["one"]["sample_variance"]) == (5.0, 0.0, "nan")

    names = ["column", "type"] + STATS
    want = [[c["column"], c["type"]] + [str(c[k]) if not isinstance(c[k], float) else repr(c[k]) for k in STATS]
            for c in doc["columns"]]
    rows = list(csv.reader(io.StringIO(ok("stats", path, "--format", "csv"))))
    assert rows == [names] + want
    lines = ok("stats", path).splitlines()
    assert [line.split() for line in lines] == [names] + want
    # Aligned: numbers end, text starts, where their header does.
    count_end = lines[0].index("count") + len("count")
    type_start = lines[0].index("type")
    for line, row in zip(lines[1:], want):
        assert line[:count_end].endswith(" " + row[2]) and line[count_end] == " "
        assert line[type_start:].startswith(row[1] + " ")


@needs_arrow
@pytest.mark.parametrize("columns", ["with_nulls", "i64,f64", " f32 , with_nulls "])
def test_columns_chooses_and_orders(tmp_path, table, columns):
    path = write(table, tmp_path / "d.parquet", "parquet")
    doc = report("stats", path, "--columns", columns)
    names = [c.strip() for c in columns.split(",")]
    assert [c["column"] for c in doc["columns"]] == names
    want = column_expectations(table)
    for got in doc["columns"]:
        same(got, as_json(want[got["column"]]))


# ---- state files and merge ----------------------------------------------------


@needs_arrow
def test_states_of_split_runs_merge_into_the_statistics_of_one_run(tmp_path, table):
    whole = write(table, tmp_path / "whole.parquet", "parquet")
    parts = [write(table.slice(0, 1234), tmp_path / "a.parquet", "parquet"),
             write(table.slice(1234, 1000), tmp_path / "b.feather", "feather"),
             write(table.slice(2234), tmp_path / "c.parquet", "parquet")]
    d1, d2 = tmp_path / "run1", tmp_path / "run2"
    d1.mkdir()
    d2.mkdir()
    ok("stats", parts[0], parts[1], "--save-states", d1)
    ok("stats", parts[2], "--save-states", d2)
    states = sorted(d1.iterdir()) + sorted(d2.iterdir())
    assert [p.name for p in states] == ["a.parquet.tallix-state", "b.feather.tallix-state", "c.parquet.tallix-state"]
    one = report("stats", whole)
    # In any order: the states merge exactly.
    assert report("merge", *states) == one == report("merge", *reversed(states))
    assert report("stats", *parts) == one
    # Each state file on its own is the statistics of its file.
    assert report("merge", states[1]) == report("stats", parts[1])


@needs_arrow
def test_merge_prints_every_format(tmp_path, table):
    path = write(table, tmp_path / "d.parquet", "parquet")
    ok("stats", path, "--save-states", tmp_path)
    state = tmp_path / "d.parquet.tallix-state"
    for fmt in ["table", "csv", "json"]:
        assert ok("merge", state, "--format", fmt) == ok("stats", path, "--format", fmt)


@needs_arrow
def test_state_file_starts_with_magic_and_version(tmp_path, table):
    path = write(table, tmp_path / "d.parquet", "parquet")
    ok("stats", path, "--save-states", tmp_path, "--columns", "f64")
    data = (tmp_path / "d.parquet.tallix-state").read_bytes()
    assert data[:8] == b"\x89TALLIX\n" and data[8:10] == b"\x01\x00"
    # The column's name and Arrow type, its 563-byte moments record and 25-byte
    # extrema record are in it as the classes write them.
    m = tallix.MomentsF64()
    m.extend([x for x in table["f64"].to_pylist()])
    assert m.to_bytes() in data and b"f64" in data and b"double" in data


# ---- --by ---------------------------------------------------------------------


def keyed_table(n=2000, seed=5):
    values = hard_values(n, seed)
    keys = [None if i % 37 == 0 else ["b", "a", "é", "", "ab"][i * 7 % 5] for i in range(n)]
    values = [None if i % 11 == 4 else x for i, x in enumerate(values)]
    return pa.table({"k": pa.array(keys, pa.string()), "x": pa.array(values, pa.float64()),
                     "n": pa.array(range(n), pa.int64()),
                     "f": pa.array([None if x is None else x / 3 for x in values], pa.float32())})


def keyed_expectations(t, column):
    groups = {}
    for k, x in zip(t["k"].to_pylist(), t[column].to_pylist()):
        if k is None:
            continue
        vals, nulls = groups.setdefault(k, ([], [0]))
        if x is None:
            nulls[0] += 1
        else:
            vals.append(float(x))
    return {k: expected(v, nulls[0]) for k, (v, nulls) in groups.items()}


@needs_arrow
@needs_keyed_input
@pytest.mark.parametrize("key_kind", ["string", "dictionary", "large_string"])
def test_by_key_gives_each_keys_statistics(tmp_path, key_kind):
    t = keyed_table()
    if key_kind == "dictionary":
        t = t.set_column(0, "k", t["k"].dictionary_encode())
    elif key_kind == "large_string":
        t = t.set_column(0, "k", t["k"].cast(pa.large_string()))
    path = tmp_path / "k.parquet"
    pq.write_table(t, path, row_group_size=300)
    doc = report("stats", path, "--by", "k")
    assert doc["by"] == "k" and doc["null_key_rows"] == t["k"].null_count
    rows = doc["columns"]
    # Every numeric column but the key, keys in the order of their UTF-8 bytes.
    columns = ["x", "n", "f"]
    assert [(r["column"], r["key"]) for r in rows] == [(c, k) for c in columns for k in ["", "a", "ab", "b", "é"]]
    for column in columns:
        want = keyed_expectations(t, column)
        for r in rows:
            if r["column"] == column:
                same(r, as_json(want[r["key"]]))


@needs_arrow
@needs_keyed_input
def test_by_key_states_of_split_runs_merge_into_one_run(tmp_path):
    t = keyed_table(3000, seed=9)
    whole = tmp_path / "whole.parquet"
    pq.write_table(t, whole)
    a, b = tmp_path / "a.arrow", tmp_path / "b.arrows"
    feather.write_feather(t.slice(0, 1700), a)
    write(t.slice(1700).select(["k", "x"]), b, "arrow-stream")
    d = tmp_path / "states"
    d.mkdir()
    ok("stats", a, "--by", "k", "--columns", "x", "--save-states", d)
    ok("stats", b, "--by", "k", "--columns", "x", "--save-states", d)
    merged = report("merge", *sorted(d.iterdir()))
    one = report("stats", whole, "--by", "k", "--columns", "x")
    for r in merged["columns"] + one["columns"]:
        r.pop("type")
    assert merged == one
    # Per-key and plain states do not mix.
    ok("stats", a, "--columns", "x", "--save-states", tmp_path)
    p = run("merge", d / "a.arrow.tallix-state", tmp_path / "a.arrow.tallix-state")
    assert p.returncode == 1 and p.stderr.count("\n") == 1 and "a.arrow.tallix-state" in p.stderr


@needs_arrow
@needs_keyed_input
@pytest.mark.parametrize("fmt", ["parquet", "csv"])
def test_by_integer_key_groups_by_its_text(tmp_path, fmt):
    t = pa.table({"k": pa.array([3, 1, 3, None, 10]), "x": pa.array([1.0, 2.0, 4.0, 8.0, 16.0])})
    path = write(t, tmp_path / f"i.{fmt}", fmt)
    doc = report("stats", path, "--by", "k")
    assert [(r["key"], r["count"], r["sum"]) for r in doc["columns"]] == [("1", 1, 2.0), ("10", 1, 16.0), ("3", 2, 5.0)]
    assert doc["null_key_rows"] == 1
    assert "(1 rows with a null 'k' were left out)" in ok("stats", path, "--by", "k")


# ---- errors -------------------------------------------------------------------


def corrupt_parquet(tmp_path, table):
    path = write(table, tmp_path / "d.parquet", "parquet")
    data = path.read_bytes()
    bad = tmp_path / "bad.parquet"
    bad.write_bytes(data[:len(data) // 2] + data[-8:])
    return [bad]


_saved = {}


def state_file(tmp_path, table):
    """A state file of `table` in tmp_path (the command runs once per session)."""
    if "bytes" not in _saved:
        path = write(table, tmp_path / "d.parquet", "parquet")
        ok("stats", path, "--save-states", tmp_path)
        _saved["bytes"] = (tmp_path / "d.parquet.tallix-state").read_bytes()
    state = tmp_path / "d.parquet.tallix-state"
    state.write_bytes(_saved["bytes"])
    return state


def flipped_state(tmp_path, table):
    state = state_file(tmp_path, table)
    data = bytearray(state.read_bytes())
    data[200] ^= 1
    bad = tmp_path / "flipped.tallix-state"
    bad.write_bytes(bytes(data))
    return [bad]


def other_version(tmp_path, table):
    state = state_file(tmp_path, table)
    bad = tmp_path / "v9.tallix-state"
    bad.write_bytes(state.read_bytes()[:8] + b"\x09\x00" + state.read_bytes()[10:])
    return [bad]


def cut_state(tmp_path, table):
    state = state_file(tmp_path, table)
    bad = tmp_path / "cut.tallix-state"
    bad.write_bytes(state.read_bytes()[:50])
    return [bad]


def not_a_state(tmp_path, table):
    return [write(table, tmp_path / "d.csv", "csv")]


# (name, command line, the file or text the one line names)
DATA_ERRORS = [
    ("missing file", lambda d, t: ["stats", d / "nope.parquet"], "nope.parquet: no such file"),
    ("unknown column", lambda d, t: ["stats", write(t, d / "d.parquet", "parquet"), "--columns", "f64,zz"],
     "d.parquet: no column 'zz'"),
    ("non-numeric column", lambda d, t: ["stats", write(t, d / "d.parquet", "parquet"), "--columns", "label"],
     "d.parquet: column 'label' is string, not a numeric column"),
    ("unknown key column", lambda d, t: ["stats", write(t, d / "d.parquet", "parquet"), "--by", "zz"],
     "d.parquet: no column 'zz'"),
    ("no numeric column", lambda d, t: ["stats", write(t.select(["label"]), d / "s.feather", "feather")],
     "s.feather: no numeric column"),
    ("column missing from a later file", lambda d, t: [
        "stats", write(t, d / "d.parquet", "parquet"), write(t.select(["i64"]), d / "e.parquet", "parquet")],
     "e.parquet: no column 'f64'"),
    ("corrupt parquet", lambda d, t: ["stats", *corrupt_parquet(d, t)], "bad.parquet: "),
    ("csv with text in a number column", lambda d, t: ["stats", _text_in_numbers(d)], "late.csv: "),
    ("missing state file", lambda d, t: ["merge", d / "nope.tallix-state"], "nope.tallix-state: no such file"),
    ("corrupt state file", lambda d, t: ["merge", *flipped_state(d, t)], "flipped.tallix-state: refused: corrupt"),
    ("state file of another version", lambda d, t: ["merge", *other_version(d, t)], "v9.tallix-state: refused:"),
    ("state file cut short", lambda d, t: ["merge", *cut_state(d, t)], "cut.tallix-state: refused:"),
    ("not a state file", lambda d, t: ["merge", *not_a_state(d, t)], "d.csv: refused: not a tallix state file"),
    ("save into a missing directory", lambda d, t: [
        "stats", write(t, d / "d.parquet", "parquet"), "--save-states", d / "nodir"], "nodir: no such directory"),
]


def _text_in_numbers(d):
    path = d / "late.csv"
    # The first block says numbers; a later one holds text.
    path.write_text("x\n" + "1.5\n" * 300_000 + "oops\n")
    return path


@needs_arrow
@pytest.mark.parametrize("name,args,message", DATA_ERRORS, ids=[e[0] for e in DATA_ERRORS])
def test_data_errors_exit_1_with_one_line_naming_the_file(tmp_path, table, name, args, message):
    p = run(*args(tmp_path, table))
    assert p.returncode == 1, (p.stdout, p.stderr)
    assert p.stdout == ""
    assert p.stderr.count("\n") == 1 and p.stderr.startswith("tallix: "), p.stderr
    assert message in p.stderr


USAGE_ERRORS = [
    [],
    ["stats"],
    ["merge"],
    ["frobnicate", "x"],
    ["stats", "x.parquet", "--format", "xml"],
    ["stats", "x.parquet", "--progress", "sometimes"],
    ["stats", "x.parquet", "--columns", ","],
    ["stats", "x.parquet", "--by", "k", "--columns", "k,x"],
    ["merge", "s", "--save-states", "d"],
]


@pytest.mark.parametrize("args", USAGE_ERRORS, ids=" ".join)
def test_usage_errors_exit_2(args):
    p = run(*args)
    assert p.returncode == 2, p.stderr
    assert p.stdout == "" and "usage: tallix" in p.stderr


def test_without_pyarrow_stats_says_how_to_install_it(tmp_path):
    blocker = tmp_path / "blocker" / "pyarrow"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('No module named pyarrow')\n")
    data = tmp_path / "x.parquet"
    data.write_bytes(b"PAR1")
    p = run("stats", data, extra_path=[str(blocker.parent)])
    assert p.returncode == 1 and p.stderr.count("\n") == 1
    assert "pip install 'tallix[files]'" in p.stderr


@needs_arrow
def test_merge_needs_no_pyarrow(tmp_path, table):
    state = state_file(tmp_path, table)
    blocker = tmp_path / "blocker" / "pyarrow"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('No module named pyarrow')\n")
    assert ok("merge", state, extra_path=[str(blocker.parent)]) == ok("merge", state)


# ---- progress and Ctrl-C ------------------------------------------------------


def run_with_pty_stderr(args, env):
    """Runs the command with standard error on a pseudo-terminal; returns
    (exit status, standard output, what the terminal received)."""
    master, slave = pty.openpty()
    try:
        p = subprocess.Popen([sys.executable, "-m", "tallix_cli", *map(str, args)], stdout=subprocess.PIPE,
                             stderr=slave, env=env)
        os.close(slave)
        slave = None
        seen = b""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            r, _, _ = select.select([master], [], [], 0.5)
            if r:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: the other side is closed
                    break
                if not chunk:
                    break
                seen += chunk
            elif p.poll() is not None:
                break
        out = p.stdout.read().decode()
        return p.wait(timeout=TIMEOUT), out, seen.decode(errors="replace")
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)


@needs_arrow
@pytest.mark.parametrize("mode,terminal,shown", [
    ("auto", True, True),
    ("auto", False, False),
    ("never", True, False),
    ("always", False, True),
])
def test_progress_bar_on_a_terminal_only(tmp_path, table, mode, terminal, shown):
    path = write(table, tmp_path / "d.parquet", "parquet")
    env = env_for()
    env["TALLIX_PROGRESS_DELAY"] = "0"  # this small file would take less than the second
    args = ["stats", path, path, f"--progress={mode}"]
    if terminal:
        status, out, err = run_with_pty_stderr(args, env)
    else:
        p = run(*args, env=env)
        status, out, err = p.returncode, p.stdout, p.stderr
    assert status == 0, err
    assert out == ok("stats", path, path)
    if shown:
        size = path.stat().st_size * 2
        assert "100.0%" in err and "[" + "#" * 30 + "]" in err
        assert f"{size / 1000:.1f} kB" in err, err
    else:
        assert err == ""


@needs_arrow
def test_the_progress_bar_waits_for_a_second_of_work(tmp_path, table):
    path = write(table, tmp_path / "d.parquet", "parquet")
    status, out, err = run_with_pty_stderr(["stats", path], env_for())
    assert status == 0 and out and err == ""


@needs_arrow
def test_ctrl_c_stops_with_status_130(tmp_path):
    fifo = tmp_path / "never-written.csv"
    os.mkfifo(fifo)
    p = subprocess.Popen([sys.executable, "-m", "tallix_cli", "stats", str(fifo), "--save-states", str(tmp_path)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env_for(), text=True)
    try:
        # Opening the pipe for writing succeeds once the command has opened it
        # for reading: it is then waiting for data.
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:
                assert p.poll() is None and time.monotonic() < deadline
                time.sleep(0.02)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=TIMEOUT)
        os.close(fd)
    finally:
        if p.poll() is None:
            p.kill()
    assert p.returncode == 130
    assert out == "" and err == "tallix: interrupted\n"
    assert not [f for f in tmp_path.iterdir() if f.name != fifo.name]


# ---- state files, in this process -----------------------------------------------


def states_module():
    try:
        from tallix_cli import states
    except ImportError:
        sys.path.append(str(CLI_SOURCE))
        from tallix_cli import states
    return states


@needs_arrow
@given(st.lists(st.lists(st.one_of(st.none(), st.floats(allow_nan=True, allow_infinity=True), st.integers(-2**60, 2**60)),
                         max_size=30), min_size=1, max_size=4), st.randoms(use_true_random=False))
def test_state_files_merge_in_any_order_and_refuse_any_changed_byte(parts, rnd):
    states = states_module()
    runs = []
    for part in parts:
        run = states.RunStates()
        values = pa.array([None if x is None else float(x) for x in part], pa.float64())
        run.column("x", "double").extend(values.drop_null(), values.null_count)
        runs.append(run)
    blobs = [r.to_bytes() for r in runs]

    def merged(order):
        total = states.RunStates()
        for i in order:
            total.merge(states.RunStates.from_bytes(blobs[i]))
        return total.to_bytes()

    order = list(range(len(runs)))
    rnd.shuffle(order)
    one = states.RunStates()
    flat = pa.array([None if x is None else float(x) for part in parts for x in part], pa.float64())
    one.column("x", "double").extend(flat.drop_null(), flat.null_count)
    assert merged(order) == merged(range(len(runs))) == one.to_bytes()

    blob = bytearray(blobs[0])
    i = rnd.randrange(len(blob))
    blob[i] ^= 1 << rnd.randrange(8)
    with pytest.raises(states.StateFileError):
        states.RunStates.from_bytes(bytes(blob))
    with pytest.raises(states.StateFileError):
        states.RunStates.from_bytes(blobs[0][:rnd.randrange(len(blobs[0]))])
