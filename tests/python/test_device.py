"""cuda_warmup and the device lines of a model load, each in a fresh interpreter with a
controlled environment. The CUDA driver is either a missing file or a fake library built from
tests/fakes/fake_cuda.c (host memory), so the results never depend on the machine's GPU."""
from __future__ import annotations

import json
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import zir_candle
from child_env import module_env

ROOT = Path(__file__).resolve().parents[2]
FAKE_SOURCE = ROOT / "tests" / "fakes" / "fake_cuda.c"
FAKE_KERNELS = ROOT / "tests" / "fakes" / "fake_cuda_kernels.cpp"
MISSING_DRIVER = "/nonexistent/zir-test/libcuda.so.1"
NO_DRIVER_TEXT = (
    f"CUDA driver library could not be opened (tried {MISSING_DRIVER}): "
    f"{MISSING_DRIVER}: cannot open shared object file: No such file or directory"
)

SKIP_PREFIX = "⚠️ CUDA warmup skipped (no GPU): "
WARMUP_OK = "📊 CUDA warmup: cuBLAS initialized successfully"
FORCED_CPU = "📊 CUDA_VISIBLE_DEVICES is empty, forcing CPU mode"
REUSE = "📊 ZIR reusing warmed-up CUDA device"
FALLBACK = "⚠️ All CUDA devices failed or not available, falling back to CPU"
USING_CPU = "📊 ZIR using device: Cpu"


def using_cuda(number: int) -> str:
    return f"📊 ZIR using device: Cuda(CudaDevice(DeviceId({number})))"


def run_python(code: str, env_extra: dict[str, str], cwd: Path) -> subprocess.CompletedProcess:
    """Runs code in a new interpreter that imports the module under test; CUDA-related variables
    are cleared and the driver points at a missing file unless env_extra says otherwise."""
    env = {k: v for k, v in module_env().items() if not k.startswith(("ZIR_", "CUDA_VISIBLE_DEVICES"))}
    env["ZIR_CUDA_DRIVER_LIB"] = MISSING_DRIVER
    env.update(env_extra)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=120,
    )


def kernels_built() -> bool:
    """Whether the module under test carries the PTX of the GPU kernels (built with nvcc)."""
    return b".entry zir_" in Path(zir_candle.__file__).read_bytes()


def stderr_lines(proc: subprocess.CompletedProcess) -> list[str]:
    return proc.stderr.splitlines()


@pytest.fixture(scope="session")
def fake_cuda(tmp_path_factory) -> dict[str, str]:
    """The fake driver/cuBLAS/cuRAND library, compiled for this session: host memory, kernels run
    by their host twins (the C++ half compiles the kernel bodies for the host)."""
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    cxx = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if cc is None or cxx is None:
        pytest.skip("no C and C++ compiler to build the fake CUDA library")
    out = tmp_path_factory.mktemp("fake_cuda")
    lib = out / "libfake_cuda.so"
    flags = ["-fPIC", "-O2", "-fopenmp-simd", "-fvisibility=hidden"]
    subprocess.run([cc, *flags, "-c", "-o", str(out / "driver.o"), str(FAKE_SOURCE)], check=True)
    subprocess.run(
        [cxx, *flags, "-std=c++20", f"-I{ROOT / 'src'}", "-c", "-o", str(out / "kernels.o"), str(FAKE_KERNELS)],
        check=True,
    )
    subprocess.run(
        [cxx, "-shared", "-o", str(lib), str(out / "driver.o"), str(out / "kernels.o"), "-lpthread"], check=True
    )
    env = {"ZIR_CUDA_DRIVER_LIB": str(lib), "ZIR_CUBLAS_LIB": str(lib), "ZIR_CURAND_LIB": str(lib)}
    if not kernels_built():
        env["ZIR_CUDA_PTX"] = str(ROOT / "tests" / "fakes" / "stand_in.ptx")
    return env


def test_warmup_without_driver_prints_skip_line_and_returns_none(tmp_path):
    proc = run_python(
        """
        import zir_candle
        assert zir_candle.cuda_warmup() is None
        """,
        {},
        tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    assert stderr_lines(proc) == [SKIP_PREFIX + NO_DRIVER_TEXT]
    assert proc.stdout == ""


def test_warmup_skips_when_driver_reports_no_device(tmp_path, fake_cuda):
    proc = run_python(
        "import zir_candle; assert zir_candle.cuda_warmup() is None",
        {**fake_cuda, "ZIR_FAKE_CUDA_FAIL": "cuInit=100"},
        tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    assert stderr_lines(proc) == [
        SKIP_PREFIX + "cuInit failed: CUDA_ERROR_NO_DEVICE (100): no CUDA-capable device is detected"
    ]


def test_warmup_succeeds_each_time_it_is_called(tmp_path, fake_cuda):
    proc = run_python(
        """
        import zir_candle
        assert zir_candle.cuda_warmup() is None
        assert zir_candle.cuda_warmup() is None
        """,
        fake_cuda,
        tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    assert stderr_lines(proc) == [WARMUP_OK, WARMUP_OK]
    assert proc.stdout == ""


@pytest.mark.parametrize(
    ("failure", "message"),
    [
        ("cublasSgemm@3=13", "cublasSgemm failed: CUBLAS_STATUS_EXECUTION_FAILED (13)"),
        (
            "cuMemsetD32Async=700",
            "cuMemsetD32Async failed: CUDA_ERROR_ILLEGAL_ADDRESS (700): an illegal memory access was encountered",
        ),
    ],
)
def test_failing_warmup_product_raises_runtime_error_without_a_line(tmp_path, fake_cuda, failure, message):
    proc = run_python(
        """
        import zir_candle
        try:
            zir_candle.cuda_warmup()
        except RuntimeError as e:
            print(str(e))
        else:
            print("no error")
        """,
        {**fake_cuda, "ZIR_FAKE_CUDA_FAIL": failure},
        tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == message + "\n"
    assert proc.stderr == ""


# ---- device lines of a model load -------------------------------------------------------------
# select_device runs before the loader touches a file, so an empty existing directory is enough
# to see the device lines; what the load prints after them is the loader's business.

LOAD_ENGINE = """
import os, zir_candle
{before}
zir_candle.ZirEngine({model_dir!r})
"""


def device_lines(proc: subprocess.CompletedProcess) -> list[str]:
    """The lines select_device prints (and the warm-up's), without the loader's own lines."""
    keep = ("📊 ZIR", "📊 CUDA", "⚠️ CUDA", "⚠️ All CUDA")
    return [line for line in stderr_lines(proc) if line.startswith(keep)]


@pytest.mark.parametrize(
    ("visible", "expected"),
    [
        ("", [FORCED_CPU, USING_CPU]),
        (None, [f"⚠️ CUDA Device {i} initialization failed: {NO_DRIVER_TEXT}" for i in range(4)] + [FALLBACK, USING_CPU]),
        (" ", [f"⚠️ CUDA Device 0 initialization failed: {NO_DRIVER_TEXT}", FALLBACK, USING_CPU]),
        (
            " 3 , 7 ",
            [f"⚠️ CUDA Device {i} initialization failed: {NO_DRIVER_TEXT}" for i in range(2)] + [FALLBACK, USING_CPU],
        ),
    ],
    ids=["empty", "unset", "one_blank", "two_numbers_in_blanks"],
)
def test_load_without_driver_prints_device_lines(tmp_path, visible, expected):
    env = {} if visible is None else {"CUDA_VISIBLE_DEVICES": visible}
    proc = run_python(LOAD_ENGINE.format(model_dir=str(tmp_path), before=""), env, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert device_lines(proc) == expected


def test_loads_after_warmup_share_the_warmed_device(tmp_path, fake_cuda):
    code = LOAD_ENGINE.format(model_dir=str(tmp_path), before="zir_candle.cuda_warmup()") + (
        f"zir_candle.ZirEngine({str(tmp_path)!r})\n"
    )
    proc = run_python(code, fake_cuda, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert device_lines(proc) == [WARMUP_OK, REUSE, using_cuda(1), REUSE, using_cuda(1)]


def test_empty_visible_devices_wins_over_the_warmed_device(tmp_path, fake_cuda):
    before = "zir_candle.cuda_warmup()\nos.environ['CUDA_VISIBLE_DEVICES'] = ''"
    proc = run_python(LOAD_ENGINE.format(model_dir=str(tmp_path), before=before), fake_cuda, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert device_lines(proc) == [WARMUP_OK, FORCED_CPU, USING_CPU]


def test_load_without_warmup_opens_its_own_device_each_time(tmp_path, fake_cuda):
    code = LOAD_ENGINE.format(model_dir=str(tmp_path), before="") + f"zir_candle.ZirEngine({str(tmp_path)!r})\n"
    proc = run_python(code, fake_cuda, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert device_lines(proc) == [
        "📊 ZIR using device: Cuda(0)",
        using_cuda(1),
        "📊 ZIR using device: Cuda(0)",
        using_cuda(2),
    ]


# ---- the encoder on the (fake) GPU -------------------------------------------------------------
# The fake device computes with host memory: kernels run by their host twins, cuBLAS products on
# the CPU. The CPU run of the same script (CUDA_VISIBLE_DEVICES empty) is the reference.

ENCODE = """
import sys, numpy as np, zir_candle
{before}
engine = zir_candle.ZirEngine({model_dir!r})
texts = ["the quick brown fox", "", "jumps over the lazy dog " * 6, "a", "b c"]
np.save({out!r}, np.stack([engine.encode(texts, normalize={normalize}, batch_size=2)[i] for i in range(len(texts))]))
"""


@pytest.mark.parametrize(
    ("before", "normalize"), [("", True), ("zir_candle.cuda_warmup()", False)], ids=["own_device", "warmed_device"]
)
def test_encode_on_the_gpu_matches_the_cpu(tmp_path, fake_cuda, model_dir, before, normalize):
    runs = {}
    for kind, env in (("gpu", fake_cuda), ("cpu", {"CUDA_VISIBLE_DEVICES": ""})):
        out = tmp_path / f"{kind}.npy"
        code = ENCODE.format(before=before, model_dir=str(model_dir), out=str(out), normalize=normalize)
        proc = run_python(code, env, tmp_path)
        assert proc.returncode == 0, proc.stderr
        runs[kind] = (np.load(out), device_lines(proc))
    gpu, gpu_lines = runs["gpu"]
    cpu, _ = runs["cpu"]
    assert gpu_lines[-1] == using_cuda(1)
    assert gpu.shape == cpu.shape == (5, 384)
    np.testing.assert_allclose(gpu, cpu, atol=1e-4, rtol=0)
    if normalize:
        np.testing.assert_allclose(np.linalg.norm(gpu, axis=1), 1.0, atol=1e-5)


def test_failed_copy_to_the_gpu_fails_the_load_naming_the_tensor(tmp_path, fake_cuda, model_dir):
    code = f"""
import zir_candle
engine = zir_candle.ZirEngine()
try:
    engine.load_model({str(model_dir)!r})
except Exception as e:
    print(type(e).__name__, str(e))
"""
    proc = run_python(code, {**fake_cuda, "ZIR_FAKE_CUDA_FAIL": "cuMemcpyHtoDAsync@3=700"}, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert re.fullmatch(
        r"RuntimeError Failed to load model: Failed to convert tensor \S+: cuMemcpyHtoDAsync failed: "
        r"CUDA_ERROR_ILLEGAL_ADDRESS \(700\): an illegal memory access was encountered\n",
        proc.stdout,
    ), proc.stdout


def test_failing_gpu_step_becomes_the_encode_error(tmp_path, fake_cuda, model_dir):
    code = f"""
import zir_candle
engine = zir_candle.ZirEngine({str(model_dir)!r})
try:
    engine.encode(["some text"])
except Exception as e:
    print(type(e).__name__, str(e))
"""
    # Launch 1 of a pass embeds; the weights were uploaded without any launch.
    proc = run_python(code, {**fake_cuda, "ZIR_FAKE_CUDA_FAIL": "cuLaunchKernel@1=719"}, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert "Embeddings error: cuLaunchKernel failed: CUDA_ERROR_LAUNCH_FAILED (719): unspecified launch failure " \
        "(zir_embed_layer_norm)" in proc.stdout, proc.stdout


def test_index_passages_keeps_the_document_when_the_encoder_fails(tmp_path, fake_cuda, model_dir):
    """An encoder failure in index_passages raises "Passage encode error: ..." after the document
    went in: its words and text are stored, and no passage embeddings come of the call, so a
    re-indexed document keeps those of its earlier call. The fake driver reads its failure list
    at every launch, so the child sets it between calls."""
    code = f"""
import json, os
import zir_candle
engine = zir_candle.ZirEngine({str(model_dir)!r})
first = "alpha bravo charlie delta " * 30
second = "echo foxtrot golf hotel " * 30
passages = engine.index_passages("r", first, chunk_size=200, stride=100)["passages"]
os.environ["ZIR_FAKE_CUDA_FAIL"] = "cuLaunchKernel=719"
errors = []
for doc_id, text in (("r", second), ("s", "india juliett kilo " * 30)):
    try:
        engine.index_passages(doc_id, text, chunk_size=200, stride=100)
    except RuntimeError as e:
        errors.append(str(e))
del os.environ["ZIR_FAKE_CUDA_FAIL"]
stats = engine.stats()
print(json.dumps(dict(
    passages=passages, errors=errors, doc_count=engine.doc_count(), doc_ids=engine.get_doc_ids(),
    texts=[engine.get_document("r") == second, engine.has_document("s")],
    found=[doc for doc, _ in engine.search_all_instances("foxtrot") + engine.search_all_instances("juliett")],
    passage_docs=stats["passage_embeddings_docs"], passage_rows=stats["passage_embeddings_total"])))
"""
    proc = run_python(code, fake_cuda, tmp_path)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.splitlines()[-1])
    assert got["passages"] > 1, got
    assert len(got["errors"]) == 2, got
    for message in got["errors"]:
        assert message.startswith("Passage encode error: Embeddings error: cuLaunchKernel failed: "
                                  "CUDA_ERROR_LAUNCH_FAILED (719)"), message
    assert got["doc_count"] == 3 and got["doc_ids"] == ["r", "s"], got
    assert got["texts"] == [True, True] and got["found"] == ["r", "s"], got
    assert (got["passage_docs"], got["passage_rows"]) == (1, got["passages"]), got
