"""Helpers shared by the benchmark scripts (they run as `python3 bench/<script>.py`, so this
directory is on sys.path)."""
import ast
import ctypes
import gzip
import importlib.util
import os
import platform
import sysconfig
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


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


def demo_example():
    """examples/demo.py as a module: demo_model_dir() makes the demo model once and gives its
    directory; stdlib_paragraphs(n) gives the paragraphs the demo indexes."""
    spec = importlib.util.spec_from_file_location("demo", ROOT / "examples" / "demo.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def best_ms(run, repeat, setup=lambda: None):
    """The best wall time of `repeat` calls of run(setup()) in milliseconds, setup() untimed:
    other work on a shared machine only ever slows a run down."""
    best = float("inf")
    for _ in range(repeat):
        arg = setup()
        start = time.perf_counter()
        run(arg)
        best = min(best, (time.perf_counter() - start) * 1e3)
    return best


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


# ---- real English paragraphs --------------------------------------------------------------------

MIN_PARAGRAPH = 80  # bytes; shorter pieces are headings and fragments


def stdlib_paragraphs():
    root = Path(sysconfig.get_paths()["stdlib"])
    for path in sorted(root.rglob("*.py")):
        if "test" in path.parts or "site-packages" in path.parts:
            continue
        try:
            tree = ast.parse(path.read_text(encoding="utf-8", errors="replace"))
        except (SyntaxError, ValueError, OSError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                doc = ast.get_docstring(node)
                if doc:
                    yield from doc.split("\n\n")


def share_doc_paragraphs():
    root = Path("/usr/share/doc")
    if not root.is_dir():
        return
    for path in sorted(root.rglob("*")):
        if not path.is_file() or path.stat().st_size > 2_000_000:
            continue
        try:
            if path.suffix == ".gz":
                text = gzip.decompress(path.read_bytes()).decode("utf-8")
            elif path.suffix in ("", ".txt", ".md") or path.name in ("copyright", "README"):
                text = path.read_text(encoding="utf-8")
            else:
                continue
        except (OSError, UnicodeDecodeError, EOFError, gzip.BadGzipFile):
            continue
        yield from text.split("\n\n")


def gather(limit, max_bytes=None):
    """Up to `limit` distinct paragraphs of at least MIN_PARAGRAPH bytes (and at most max_bytes),
    white space collapsed: the standard library's docstrings, then the plain-text files under
    /usr/share/doc."""
    seen = set()
    out = []
    for source in (stdlib_paragraphs(), share_doc_paragraphs()):
        for raw in source:
            para = " ".join(raw.split())
            size = len(para.encode())
            if size < MIN_PARAGRAPH or (max_bytes is not None and size > max_bytes) or para in seen:
                continue
            seen.add(para)
            out.append(para)
            if len(out) >= limit:
                return out
    return out
