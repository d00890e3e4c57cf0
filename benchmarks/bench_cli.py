"""The command `tallix stats` on a Parquet file, against pyarrow reading the same
file and summing every column (`pyarrow.parquet.read_table` and
`pyarrow.compute.sum`). Both run as subprocesses with their default threads, in
turns, ROUNDS times; the medians are printed.

The file: 1e7 rows of four columns (float64, float32, int64 and a float64 column
with 10% nulls) in row groups of 1M rows. Peak memory is the high-water mark of
the resident set minus the resident set after the imports (the process resets
its high-water mark there), against the size of one row group in memory.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
ROWS = int(os.environ.get("BENCH_CLI_ROWS", "10000000"))
ROW_GROUP = 1_000_000
CLI_PATH = str(Path(__file__).resolve().parents[1] / "bindings" / "python")

# Runs in the child: the imports, then a reset of the high-water mark, then the work.
CHILD = r"""
import json, sys, time
def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
which, path = sys.argv[1], sys.argv[2]
import pyarrow, pyarrow.parquet as pq, pyarrow.compute as pc
if which == "tallix":
    import tallix, tallix_cli.cli, tallix_cli.inputs, tallix_cli.states, tallix_cli.report, tallix_cli.progress
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS")
t0 = time.perf_counter()
if which == "tallix":
    import io, contextlib
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        rc = tallix_cli.cli.main(["stats", path, "--format", "json", "--progress", "never"])
    assert rc == 0, rc
else:
    t = pq.read_table(path)
    sums = [pc.sum(t[c]).as_py() for c in t.column_names]
    del t
elapsed = time.perf_counter() - t0
print(json.dumps({"seconds": elapsed, "peak": status("VmHWM") - base}), file=sys.stderr)
"""


def make_file(path):
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(7)
    schema = pa.schema([("f64", pa.float64()), ("f32", pa.float32()), ("i64", pa.int64()), ("nullable", pa.float64())])
    with pq.ParquetWriter(path, schema) as w:
        for start in range(0, ROWS, ROW_GROUP):
            n = min(ROW_GROUP, ROWS - start)
            nullable = rng.standard_normal(n) * 1e3
            mask = rng.random(n) < 0.1
            w.write_table(pa.table({
                "f64": rng.standard_normal(n),
                "f32": rng.standard_normal(n).astype(np.float32),
                "i64": rng.integers(-(1 << 40), 1 << 40, n),
                "nullable": pa.array(nullable, mask=mask),
            }, schema=schema), row_group_size=ROW_GROUP)
    meta = pq.ParquetFile(path).metadata
    assert meta.num_row_groups == -(-ROWS // ROW_GROUP)
    return pq.ParquetFile(path).read_row_group(0).nbytes


def run(which, path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [env.get("PYTHONPATH"), CLI_PATH] if p)
    t0 = time.perf_counter()
    p = subprocess.run([sys.executable, "-c", CHILD, which, path], env=env, capture_output=True, text=True)
    wall = time.perf_counter() - t0
    if p.returncode != 0:
        raise RuntimeError(f"{which} failed: {p.stderr}")
    inner = json.loads(p.stderr.strip().splitlines()[-1])
    return wall, inner["seconds"], inner["peak"]


def main():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "bench.parquet")
        group_bytes = make_file(path)
        print(f"   {ROWS} rows, row groups of {ROW_GROUP} rows ({group_bytes / 1e6:.1f} MB each in memory), "
              f"file {os.path.getsize(path) / 1e6:.0f} MB")
        results = {"tallix": [], "pyarrow": []}
        for _ in range(ROUNDS):
            for which in results:
                results[which].append(run(which, path))
        med = {w: [statistics.median(r[i] for r in rs) for i in range(3)] for w, rs in results.items()}
        print("-- tallix stats against pyarrow read_table + compute.sum of every column (medians)")
        for w, (wall, inner, peak) in med.items():
            print(f"   {w:<8s} process {wall:7.3f} s   work after imports {inner:7.3f} s   "
                  f"peak memory {peak / 1e6:7.1f} MB ({peak / group_bytes:5.2f}x one row group)")
        print(f"   time ratio tallix / pyarrow: process {med['tallix'][0] / med['pyarrow'][0]:.2f}x, "
              f"work {med['tallix'][1] / med['pyarrow'][1]:.2f}x (target <= 1.5x)")
        print(f"   tallix peak memory: {med['tallix'][2] / group_bytes:.2f}x one row group (target <= 2x)")


if __name__ == "__main__":
    main()
