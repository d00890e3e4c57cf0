"""Runs every benchmarks/bench_*.py script in turn. Each script measures tallix
against its peers on the same data in the same run and prints ratios."""
import pathlib
import runpy
import sys


def main(argv):
    here = pathlib.Path(__file__).resolve().parent
    sys.path.insert(0, str(here))
    wanted = set(argv[1:])
    for script in sorted(here.glob("bench_*.py")):
        if wanted and script.stem not in wanted and script.stem.removeprefix("bench_") not in wanted:
            continue
        print(f"\n== {script.stem.removeprefix('bench_')} ==", flush=True)
        runpy.run_path(str(script), run_name="__main__")


if __name__ == "__main__":
    main(sys.argv)
