"""What loading the module does to the process: the shared object exports its initialiser and
nothing else, needs no BLAS (nor the Fortran runtime a BLAS brings), and importing it starts no
thread. Read from the ELF file with the binutils tools (skipped where they are missing) and, for
the threads, in a fresh interpreter."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from child_env import module_env

# Libraries whose load-time setup reads their own environment variables or starts threads.
UNWANTED_LIBRARY = re.compile(r"blas|lapack|gfortran|gomp|omp\.so", re.IGNORECASE)


def module_file(zc):
    return Path(zc.__file__).resolve()


def tool_output(tool, *args):
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed")
    return subprocess.run([tool, *args], capture_output=True, text=True, check=True).stdout


def test_only_the_initialiser_is_exported(zc):
    out = tool_output("nm", "-D", "--defined-only", str(module_file(zc)))
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert names == ["PyInit_zir_candle"]


def test_needs_no_blas_library(zc):
    out = tool_output("readelf", "-d", "-W", str(module_file(zc)))
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
    assert needed, out  # the module does need the C++ runtime: an empty list means a misread
    assert [lib for lib in needed if UNWANTED_LIBRARY.search(lib)] == []


THREADS_AROUND_IMPORT = """
import os
def threads():
    return len(os.listdir("/proc/self/task"))
before = threads()
import zir_candle
print(before, threads())
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="no /proc/self/task")
def test_import_starts_no_thread(zc):
    result = subprocess.run([sys.executable, "-c", THREADS_AROUND_IMPORT], capture_output=True, text=True,
                            env=module_env(), timeout=120)
    assert result.returncode == 0, result.stderr
    before, after = map(int, result.stdout.split())
    assert after == before
