"""Helpers shared by the benchmark scripts (they run as `python3 bench/<script>.py`, so this
directory is on sys.path)."""
import ctypes
import os
import platform


def machine() -> str:
    """CPU model and count, CSV-safe, for the machine column of every benchmark line."""
    cpu = platform.processor() or platform.machine() or "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{cpu} x{os.cpu_count()}".replace(",", " ")


def percentile(values, q):
    """The q-quantile (0 <= q <= 1) of the values, interpolated linearly between the two nearest
    ranks of the sorted values; NaN for no values."""
    s = sorted(values)
    if not s:
        return float("nan")
    pos = (len(s) - 1) * q
    lo = int(pos)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (pos - lo)


def percentile_nearest(values, q):
    """The q-quantile of the values as one of them: the sorted value at rank round(q * (n - 1));
    NaN for no values."""
    s = sorted(values)
    return s[min(len(s) - 1, int(round(q * (len(s) - 1))))] if s else float("nan")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                 "fordblks", "keepcost")]


_libc = None


def heap_in_use():
    """Bytes of the C heap in use (glibc mallinfo2): small blocks plus blocks served by mmap."""
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None)
        _libc.mallinfo2.restype = _MallInfo2
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd
