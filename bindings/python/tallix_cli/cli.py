"""The ``tallix`` command: ``tallix stats FILE...`` and ``tallix merge STATE...``.

Exit status: 0 on success, 1 for a file that cannot be read or used (missing,
corrupt, without the column asked for), 2 for a usage error, 130 when
interrupted (Ctrl-C).
"""
from __future__ import annotations

import argparse
import os
import sys
import threading

INSTALL_HINT = "reading data files needs pyarrow: pip install 'tallix[files]' (or pip install pyarrow)"
STATE_SUFFIX = ".tallix-state"


class Failure(Exception):
    """A data error: one line on standard error, exit status 1."""


def parser():
    p = argparse.ArgumentParser(
        prog="tallix",
        description="Exact statistics of the numeric columns of data files, with state hashes "
                    "that prove two runs agree, and state files that merge.",
    )
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    s = sub.add_parser(
        "stats", help="statistics of the numeric columns of Parquet, Arrow IPC/Feather or CSV files",
        description="Reads every FILE (Parquet, Arrow IPC file or stream / Feather v2, or CSV, "
                    "optionally gzipped; the format is recognised from the contents) in batches and "
                    "prints per numeric column: count, nulls, the exact sum, mean, population and "
                    "sample variance, standard deviation, min, max, and the state hash of the "
                    "column's moments (MomentsF64.state_hash() of its non-null values). Statistics "
                    "without a value (of no values, or of values with NaN or infinities) are nan.",
        epilog="Progress: a bar of the bytes read is shown on standard error when it is a "
               "terminal and the work takes more than a second (TALLIX_PROGRESS_DELAY seconds).",
    )
    s.add_argument("files", nargs="+", metavar="FILE")
    s.add_argument("--columns", metavar="A,B", help="the columns, by name (default: every numeric column of the first FILE)")
    s.add_argument("--by", metavar="KEY", help="statistics per value of the column KEY")
    add_output_options(s)
    s.add_argument("--save-states", metavar="DIR",
                   help=f"write the states of each FILE to DIR/NAME{STATE_SUFFIX}, for tallix merge")
    s.add_argument("--progress", choices=["auto", "always", "never"], default="auto",
                   help="the progress bar on standard error (default: auto, on a terminal)")

    m = sub.add_parser(
        "merge", help="merge state files written by --save-states and print their statistics",
        description="Merges the state files (of one run each) and prints the statistics of all "
                    "their values, as tallix stats of every input file at once would.",
    )
    m.add_argument("states", nargs="+", metavar="STATE")
    add_output_options(m)
    return p


def add_output_options(p):
    p.add_argument("--format", choices=["table", "json", "csv"], default="table",
                   help="the report's format (default: table)")


def fail(path, message):
    raise Failure(f"{path}: {message}")


# ---- stats ------------------------------------------------------------------


def choose_columns(source, wanted, by):
    """The columns to read from the first file, and a check of each name."""
    from .inputs import is_numeric

    if by is not None and source.field_type(by) is None:
        fail(source.path, f"no column {by!r} (its columns: {', '.join(source.schema.names)})")
    if wanted is None:
        names = [f.name for f in source.schema if is_numeric(f.type) and f.name != by]
        if not names:
            fail(source.path, "no numeric column")
        return names
    for name in wanted:
        check_column(source, name)
    return wanted


def check_column(source, name):
    from .inputs import is_numeric

    t = source.field_type(name)
    if t is None:
        fail(source.path, f"no column {name!r} (its columns: {', '.join(source.schema.names)})")
    if not is_numeric(t):
        fail(source.path, f"column {name!r} is {t}, not a numeric column (integers or floats)")


def key_array(arr):
    """A key column as an Arrow string array (other types are written as text)."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if pa.types.is_dictionary(arr.type):
        arr = arr.dictionary_decode()
    if not pa.types.is_string(arr.type):
        arr = pc.cast(arr, pa.string())
    return arr


def add_batch(run, batch, columns, types, by):
    import pyarrow.compute as pc

    if by is None:
        for name in columns:
            values = batch.column(name)
            nulls = values.null_count
            if nulls:
                values = pc.drop_null(values)
            run.column(name, types[name]).extend(values, nulls)
        return
    keys = key_array(batch.column(by))
    if keys.null_count:
        valid_key = pc.is_valid(keys)
        run.null_keys += keys.null_count
    else:
        valid_key = None
    for name in columns:
        values = batch.column(name)
        if values.null_count:
            null_value = pc.is_null(values)
            null_keys = keys.filter(null_value if valid_key is None else pc.and_(null_value, valid_key))
            keep = pc.invert(null_value) if valid_key is None else pc.and_(pc.invert(null_value), valid_key)
        else:
            null_keys = keys.slice(0, 0)
            keep = valid_key
        if keep is not None:
            k, v = keys.filter(keep), values.filter(keep)
        else:
            k, v = keys, values
        run.column(name, types[name]).extend(k, v, null_keys)


def output_name(directory, path, taken):
    base = os.path.basename(path) + STATE_SUFFIX
    name, n = base, 1
    while name in taken:
        n += 1
        name = f"{os.path.basename(path)}.{n}{STATE_SUFFIX}"
    taken.add(name)
    return os.path.join(directory, name)


def stats(args, out):
    try:
        import pyarrow
    except ImportError:
        raise Failure(INSTALL_HINT) from None
    from .progress import Progress
    from .report import render
    from .states import RunStates, write_atomic

    wanted = None
    if args.columns is not None:
        wanted = [c.strip() for c in args.columns.split(",") if c.strip()]
        if not wanted:
            raise UsageError("--columns: no column named")
    if args.by is not None and wanted and args.by in wanted:
        raise UsageError(f"--by {args.by}: the key column cannot also be a column of statistics")
    if args.save_states is not None and not os.path.isdir(args.save_states):
        raise Failure(f"{args.save_states}: no such directory (for --save-states)")

    sources = []
    for path in args.files:
        if not os.path.exists(path):
            fail(path, "no such file")
        if os.path.isdir(path):
            fail(path, "is a directory")
        sources.append(open_source(path, args.by))
    columns = choose_columns(sources[0], wanted, args.by)
    for source in sources[1:]:
        for name in columns:
            check_column(source, name)
        if args.by is not None and source.field_type(args.by) is None:
            fail(source.path, f"no column {args.by!r}")
    if args.by is not None:
        import tallix

        if not hasattr(tallix.MomentsMap, "extend"):
            raise Failure("--by needs a tallix whose MomentsMap has extend(keys, xs)")

    progress = Progress(sum(s.size for s in sources), args.progress, sys.stderr)
    total = RunStates(args.by)
    taken = set()
    try:
        base = 0
        for source in sources:
            run = RunStates(args.by)
            types = {name: str(source.field_type(name)) for name in columns}
            read = columns + ([args.by] if args.by is not None else [])
            for name in columns:  # every column has a row, also of a file without rows
                run.column(name, types[name])
            try:
                for batch, done in source.batches(read):
                    add_batch(run, batch, columns, types, args.by)
                    if done is not None:
                        progress.advance_to(base + done)
            except (OSError, ValueError, pyarrow.ArrowException) as e:
                fail(source.path, one_line(e))
            base += source.size
            progress.advance_to(base)
            if args.save_states is not None:
                write_atomic(output_name(args.save_states, source.path, taken), run.to_bytes())
            total.merge(run)
    finally:
        progress.close()
    out.write(render(total, args.format))


def open_source(path, key):
    import pyarrow

    from .inputs import Source

    try:
        return Source(path, key)
    except (OSError, ValueError, pyarrow.ArrowException) as e:
        fail(path, one_line(e))


def one_line(e):
    msg = str(e).strip().splitlines()
    return msg[0] if msg else type(e).__name__


# ---- merge ------------------------------------------------------------------


def merge(args, out):
    from .report import render
    from .states import RunStates, StateFileError, read_state_file

    total = None
    for path in args.states:
        if not os.path.exists(path):
            fail(path, "no such file")
        try:
            run = read_state_file(path)
            if total is None:
                total = RunStates(run.by)
            total.merge(run)
        except StateFileError as e:
            fail(path, f"refused: {e}")
        except OSError as e:
            fail(path, e.strerror or one_line(e))
    out.write(render(total, args.format))


# ---- entry point --------------------------------------------------------------


class UsageError(Exception):
    pass


def run(p, args):
    """The command's work and its exit status (SystemExit for a usage error)."""
    try:
        if args.command == "stats":
            stats(args, sys.stdout)
        else:
            merge(args, sys.stdout)
        sys.stdout.flush()
    except UsageError as e:
        p.error(str(e))  # exits with status 2
    except Failure as e:
        print(f"tallix: {e}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader of standard output went away (as `| head` does).
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    return 0


def interrupted():
    """Ctrl-C: no partial state file, one line, status 130, at once.

    The work may be blocked in a native read (a pipe, a slow disk) or in a
    thread of pyarrow's that no signal reaches, so the process ends here
    rather than waiting for it to unwind."""
    from . import states

    for tmp in list(states.PENDING_TEMP):
        try:
            os.unlink(tmp)
        except OSError:
            pass
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        pass
    print("tallix: interrupted", file=sys.stderr, flush=True)
    os._exit(130)


def main(argv=None):
    p = parser()
    args = p.parse_args(argv)
    # The work runs on a thread of its own while this one, the thread that
    # Python's signal handlers run on, waits in short steps: Ctrl-C is seen
    # within a tenth of a second whatever the work is blocked in.
    outcome = {}

    def work():
        try:
            outcome["status"] = run(p, args)
        except BaseException as e:  # SystemExit of a usage error, or a fault
            outcome["error"] = e

    t = threading.Thread(target=work, name="tallix-work", daemon=True)
    try:
        t.start()
        while t.is_alive():
            t.join(0.1)
    except KeyboardInterrupt:
        interrupted()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["status"]


if __name__ == "__main__":
    sys.exit(main())
