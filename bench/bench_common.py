"""Helpers shared by the benchmark scripts (they run as `python3 bench/<script>.py`, so this
directory is on sys.path)."""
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
