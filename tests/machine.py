"""What this machine runs: the lesser kernel tables of the batch engine (the
best one is chosen by default; TALLIX_KERNELS names another)."""
import platform


def lesser_kernel_tables():
    """The kernel tables this machine runs besides the best one."""
    if platform.machine() not in ("x86_64", "AMD64"):
        return []
    try:
        with open("/proc/cpuinfo") as f:
            flags = next((line.split(":", 1)[1].split() for line in f if line.startswith("flags")), [])
    except OSError:
        return []
    tables = ["generic"]
    if all(f in flags for f in ("avx2", "fma", "avx512f", "avx512vl", "avx512bw", "avx512dq")):
        tables.append("avx2")
    return tables
