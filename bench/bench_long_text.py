#!/usr/bin/env python3
"""What a long text costs to encode: `encode([text])` of one text longer than 512 tokens (ours:
super-chunks of 32,768 characters, each the mean of its windows of 512 characters, one starting
every 256) against `encode(windows)` of the same windows as separate texts in one call (the
baseline: the forward passes alone, without the long-text path around them), on the demo model
of `make demo` (tools/make_demo_model.py; its encoder runs every layer).

Workloads: real text (the paragraphs examples/demo.py indexes, joined and repeated) of 65,536
characters (256 windows) on one thread and on every core, and of 1,000,000 characters (about
3,900 windows) on every core. The figures are the whole call and the call per window; each is
the best of the repeats, and each thread count runs in its own process (the pool is sized once
per process, ZIR_NUM_THREADS).

Run: PYTHONPATH=<build dir> python3 bench/bench_long_text.py [--repeat R]
Prints one CSV line per case: case,workload,threads,windows,ours_ms,ours_ms_per_window,
baseline_ms,ours_over_baseline_speed,machine.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

import bench_common

SUPER_CHUNK_CHARS = 4 * 8192
WINDOW_CHARS = 512
WINDOW_STRIDE = 256
MIN_WINDOW_BYTES = 50  # windows of at most 49 bytes after trimming are dropped
SHORT_CHARS = 65_536
LONG_CHARS = 1_000_000


def windows(text):
    """The windows the long-text path embeds, in order."""
    out = []
    for c in range(0, len(text), SUPER_CHUNK_CHARS):
        chunk = text[c:c + SUPER_CHUNK_CHARS]
        for s in range(0, len(chunk), WINDOW_STRIDE):
            w = chunk[s:s + WINDOW_CHARS]
            if len(w.strip().encode()) >= MIN_WINDOW_BYTES:
                out.append(w)
    return out


def worker(chars, repeat):
    import zir_candle

    demo = bench_common.demo_example()
    engine = zir_candle.ZirEngine(str(demo.demo_model_dir()))
    source = " ".join(text for _, text in demo.stdlib_paragraphs(400))
    text = (source * (chars // len(source) + 1))[:chars]
    pieces = windows(text)
    engine.encode(pieces[:8])  # first use: the pool and the kernels are set up outside the figures
    ours = bench_common.best_ms(lambda _: engine.encode([text]), repeat)
    baseline = bench_common.best_ms(lambda _: engine.encode(pieces), repeat)
    print(json.dumps({"windows": len(pieces), "ours": ours, "baseline": baseline}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args.worker, args.repeat)
        return
    machine = bench_common.machine()
    cores = os.cpu_count()
    print("case,workload,threads,windows,ours_ms,ours_ms_per_window,baseline_ms,ours_over_baseline_speed,machine")
    for chars, threads in [(SHORT_CHARS, 1), (SHORT_CHARS, cores), (LONG_CHARS, cores)]:
        env = dict(os.environ, ZIR_NUM_THREADS=str(threads), CUDA_VISIBLE_DEVICES="")
        out = subprocess.run([sys.executable, __file__, "--worker", str(chars), "--repeat", str(args.repeat)],
                             env=env, check=True, capture_output=True, text=True).stdout
        row = json.loads(out.splitlines()[-1])
        print(f"encode_long_text,{chars}_chars,{threads},{row['windows']},{row['ours']:.0f},"
              f"{row['ours'] / row['windows']:.2f},{row['baseline']:.0f},{row['baseline'] / row['ours']:.2f},"
              f"{machine}", flush=True)


if __name__ == "__main__":
    main()
