"""The module itself: one module object per process, its exported names, the class object's
signature and docstring, cuda_warmup's docstring and arity, the skip line without a GPU, and the
refusal of a second interpreter. Checks that touch process-wide state run in a subprocess."""
import os
import re
import subprocess
import sys

import pytest

from child_env import module_env

CLASS_DOC = (
    'ZirEngine - The "Brain" of VESK-ZIR\n'
    "\n"
    "- Neural network architecture (DeltaNet, Linear Attention)\n"
    "- IDF-Surprise search algorithm (Crystalline)\n"
    "- MTEB benchmark ranking"
)
WARMUP_DOC = (
    "Eagerly initialize CUDA + cuBLAS so that a subsequent PyTorch import\n"
    "does not corrupt the cuBLAS handle.  Call this **before** `import torch`.\n"
    "The created device is cached and reused by ZirEngine."
)


def run_python(code, env=None):
    """Runs code in a fresh interpreter that imports zir_candle the way this one does."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=module_env(**(env or {})), timeout=120)


def test_exported_names_and_version(zc, repo_root):
    assert zc.__all__ == ["ZirEngine", "cuda_warmup", "__version__"]
    pyproject = (repo_root / "pyproject.toml").read_text()
    version = re.search(r'^version = "([0-9.]+)"$', pyproject, re.M).group(1)
    assert zc.__version__ == version == "1.0.0"
    assert zc.__doc__ == "Python module initialization"
    assert zc.__name__ == "zir_candle"


def test_class_object(zc):
    cls = zc.ZirEngine
    assert cls.__text_signature__ == "(model_path=None, backend=None)"
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == "ZirEngine"
    assert cls.__doc__ == CLASS_DOC
    assert cls.__bases__ == (object,)


def test_cuda_warmup_function(zc):
    f = zc.cuda_warmup
    assert f.__name__ == "cuda_warmup"
    assert f.__doc__ == WARMUP_DOC
    assert f.__text_signature__ == "()"
    assert f.__module__ == "zir_candle"
    assert f.__self__ is zc
    with pytest.raises(TypeError, match=re.escape("cuda_warmup() takes no arguments (1 given)")):
        f(1)
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        f(device=0)


def test_reimport_gives_the_same_module_object():
    result = run_python(
        "import sys, zir_candle as a\n"
        "import zir_candle as b\n"
        "del sys.modules['zir_candle']\n"
        "import zir_candle as c\n"
        "print(a is b, a is c, a.ZirEngine is c.ZirEngine)\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True", "True"]


def test_cuda_warmup_prints_one_line_and_returns_none():
    # Without a usable GPU (this test machine) the skip line; with one, the success line.
    result = run_python("import sys, zir_candle\nr = zir_candle.cuda_warmup()\nsys.stderr.write(repr(r))\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 2 and lines[-1] == "None"
    skip = "⚠️ CUDA warmup skipped (no GPU): "
    if lines[0].startswith(skip):
        assert len(lines[0]) > len(skip)
    else:
        assert lines[0] == "📊 CUDA warmup: cuBLAS initialized successfully"


SUBINTERPRETER_CODE = """
import zir_candle
try:
    import _xxsubinterpreters as interpreters
except ImportError:
    print("unavailable")
    raise SystemExit(0)
interp = interpreters.create()
try:
    interpreters.run_string(interp, "import zir_candle")
    print("imported")
except Exception as exc:
    print(type(exc).__name__, exc)
finally:
    interpreters.destroy(interp)
print(zir_candle.ZirEngine.__name__)
"""


def test_second_interpreter_is_refused():
    result = run_python(SUBINTERPRETER_CODE)
    assert result.returncode == 0, result.stderr
    if result.stdout.startswith("unavailable"):
        pytest.skip("no sub-interpreter API in this Python")
    first, last = result.stdout.splitlines()[0], result.stdout.splitlines()[-1]
    assert "ImportError" in first and "does not support sub-interpreters" in first
    assert last == "ZirEngine"  # the main interpreter's module is unaffected


def test_import_opens_no_device_and_loads_no_numpy():
    result = run_python("import sys, zir_candle\nprint('numpy' in sys.modules)\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False"
    assert result.stderr == ""


@pytest.mark.parametrize("value,warning", [
    ("2", None),
    ("abc", r"ZIR_NUM_THREADS=abc ignored \(not a positive whole number\): the pool uses (\d+) threads"),
    ("-5", r"ZIR_NUM_THREADS=-5 ignored \(not a positive whole number\): the pool uses (\d+) threads"),
    ("0", r"ZIR_NUM_THREADS=0 ignored \(not a positive whole number\): the pool uses (\d+) threads"),
    ("100000", r"ZIR_NUM_THREADS=100000 capped at (\d+) threads \(4 per usable CPU\)"),
    ("99999999999999999999999",
     r"ZIR_NUM_THREADS=99999999999999999999999 capped at (\d+) threads \(4 per usable CPU\)"),
])
def test_num_threads_value_not_used_gives_one_line(model_dir, value, warning):
    # Two encodes: the pool is sized once, and the line is printed once. The sizes themselves
    # are checked against the machine's figures by the C++ pool tests.
    code = (f"import zir_candle\ne = zir_candle.ZirEngine({str(model_dir)!r})\n"
            "e.encode(['one text', 'two texts'] * 8)\ne.encode(['again'])\n")
    result = run_python(code, env={"ZIR_NUM_THREADS": value, "CUDA_VISIBLE_DEVICES": ""})
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stderr.splitlines() if "ZIR_NUM_THREADS" in line]
    if warning is None:
        assert lines == []
        return
    assert len(lines) == 1, lines
    match = re.fullmatch(warning, lines[0])
    assert match, lines[0]
    threads = int(match.group(1))
    assert 1 <= threads <= 4 * len(os.sched_getaffinity(0))
