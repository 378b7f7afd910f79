#!/usr/bin/env python3
"""What the GPU forward pass asks of a device, per workload, measured without a GPU: kernel
launches, cuBLAS products, host-device copies and the peak device memory of one encode call,
counted by the fake driver of tests/fakes in counting mode (nothing is computed), next to the CPU
pass's time for the same texts. GPU throughput needs a GPU; these counts are what it would be
spent on.

Prints one CSV line per case:
  case,texts,tokens,batch_size,passes,launches,products,uploads,downloads,device_mib,cpu_seconds,cpu_texts_per_s

Usage: PYTHONPATH=<build dir> python3 bench/bench_cuda_counts.py [--quick]
The fake library is taken from <build dir>/fakes (built with the C++ tests).
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

from bench_common import machine  # noqa: E402
from bench_encoder import make_model_dir, texts_of_tokens  # noqa: E402

CASES = [  # (texts, tokens, batch_size)
    (1, 16, 32),
    (32, 16, 32),
    (32, 128, 32),
    (32, 512, 32),
    (256, 128, 32),
]

CHILD = """
import ctypes, json, sys, time, zir_candle
texts, batch, model, fake = json.loads(sys.stdin.read())
engine = zir_candle.ZirEngine(model)
lib = ctypes.CDLL(fake) if fake else None
if lib:
    lib.zir_fake_counts.restype = ctypes.c_char_p
    lib.zir_fake_peak_bytes_since_last.restype = ctypes.c_long
    before = lib.zir_fake_counts().decode()
    lib.zir_fake_peak_bytes_since_last()
start = time.perf_counter()
engine.encode(texts, batch_size=batch)
seconds = time.perf_counter() - start
out = {"seconds": seconds}
if lib:
    out["before"] = before
    out["after"] = lib.zir_fake_counts().decode()
    out["peak"] = lib.zir_fake_peak_bytes_since_last()
print(json.dumps(out))
"""


def run_child(texts, batch, model, fake, env_extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZIR_FAKE", "ZIR_CUDA", "CUDA_VISIBLE"))}
    env.update(env_extra)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(CHILD)], input=json.dumps([texts, batch, str(model), fake]),
        env=env, capture_output=True, text=True, check=True,
    )
    return json.loads(proc.stdout.strip().splitlines()[-1])


def counts(text):
    return {k: int(v) for k, v in (part.split("=") for part in text.split())}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="the first three cases only")
    args = parser.parse_args()
    import zir_candle

    fake = Path(zir_candle.__file__).resolve().parent / "fakes" / "libzir_fake_cuda.so"
    if not fake.exists():
        sys.exit(f"fake driver not found at {fake}: build the C++ tests first")
    print("# machine: " + machine())
    print("# GPU columns: the fake driver in counting mode (no GPU was used); CPU columns: this machine,")
    print("# other benchmarks may run at the same time")
    print("case,texts,tokens,batch_size,passes,launches,products,uploads,downloads,device_mib,cpu_seconds,cpu_texts_per_s")
    gpu_env = {"ZIR_CUDA_DRIVER_LIB": str(fake), "ZIR_CUBLAS_LIB": str(fake), "ZIR_CURAND_LIB": str(fake),
               "ZIR_FAKE_CUDA_COUNT_ONLY": "1"}
    with tempfile.TemporaryDirectory() as tmp:
        model = make_model_dir(Path(tmp), "none")  # fallback ids: exactly `tokens` per text
        for n, tokens, batch in CASES[:3] if args.quick else CASES:
            texts = texts_of_tokens(tokens, n)
            g = run_child(texts, batch, model, str(fake), gpu_env)
            c = run_child(texts, batch, model, "", {"CUDA_VISIBLE_DEVICES": ""})
            b, a = counts(g["before"]), counts(g["after"])
            d = {k: a[k] - b[k] for k in a}
            print(f"{n}x{tokens},{n},{tokens},{batch},{d['uploads']},{d['launches']},{d['products']},"
                  f"{d['uploads']},{d['downloads']},{g['peak'] / 2**20:.1f},{c['seconds']:.3f},"
                  f"{n / c['seconds']:.1f}")


if __name__ == "__main__":
    main()
