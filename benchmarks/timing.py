"""Small timing helpers shared by the benchmark scripts: best-of-N wall time
and a ratio table. Figures are ratios against peers measured in the same run."""
import contextlib
import gc
import time

try:
    from threadpoolctl import threadpool_limits
except ImportError:
    threadpool_limits = None


def one_blas_thread():
    """numpy's BLAS with one thread: idle BLAS threads spin and steal the
    core that the single-threaded measurements run on."""
    return threadpool_limits(1) if threadpool_limits else contextlib.nullcontext()


def best_time(fn, repeat=5, number=1):
    """Best wall time of `number` calls of fn(), over `repeat` rounds (seconds per call)."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def best_times(fns, repeat=5, number=1):
    """best_time of each of fns, measured in turns (one round of each per
    repeat), so that a burst of load on the shared machine hits them alike."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            gc.collect()
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            best[k] = min(best[k], (time.perf_counter() - t0) / number)
    return best


def report(title, rows, base):
    """Prints rows of (name, seconds) with each time as a ratio to `base`'s."""
    ref = dict(rows)[base]
    print(f"-- {title}")
    for name, t in rows:
        print(f"   {name:<40s} {t * 1e3:10.3f} ms   {t / ref:8.2f}x {base}")
