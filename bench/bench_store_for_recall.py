#!/usr/bin/env python3
"""Indexing texts together with their embeddings: one `encode(texts, doc_ids=ids,
store_for_recall=True)` call (ours) against `index(doc_id, text)` once per text (the baseline,
one forward pass per text), on the demo model of `make demo` (tools/make_demo_model.py; its
encoder runs every layer).

Workloads, 400 texts each: the paragraphs that examples/demo.py indexes (standard-library
docstrings, 36 words on average), then runs of 45 and of 3 consecutive words cut from the same
paragraphs; and 100 texts of 450 words (the paragraphs' words over again), above the 512
estimated tokens (words x 1.3) up to which `encode` embeds a text whole: beyond, it averages
windows over the whole text, while `index` embeds the text once, cut at 512 tokens. Every run indexes into a fresh engine (made outside the timed part); a figure is the
best of the repeats. Each thread count runs in its own process,
since the pool is sized once per process (ZIR_NUM_THREADS).

Run: PYTHONPATH=<build dir> python3 bench/bench_store_for_recall.py [--repeat R] [--threads 1,4]
Prints one CSV line per (workload, threads): case,workload,threads,ours_ms,baseline_ms,
ours_over_baseline_speed,machine.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

import bench_common

TEXTS = 400
RUN_WORDS = (45, 3)
LONG_TEXTS, LONG_WORDS = 100, 450


def workloads(paragraphs):
    """{name: (ids, texts)}: the demo's paragraphs, then runs of each RUN_WORDS length."""
    words = " ".join(text for _, text in paragraphs).split()
    out = {"demo_paragraphs": ([doc_id for doc_id, _ in paragraphs], [text for _, text in paragraphs])}
    for n in RUN_WORDS:
        texts = [" ".join(words[i * n:(i + 1) * n]) for i in range(TEXTS)]
        out[f"{n}_word_texts"] = ([f"t{i}" for i in range(TEXTS)], texts)
    texts = [" ".join(words[(i * LONG_WORDS + j) % len(words)] for j in range(LONG_WORDS)) for i in range(LONG_TEXTS)]
    out[f"{LONG_WORDS}_word_texts"] = ([f"t{i}" for i in range(LONG_TEXTS)], texts)
    return out


def worker(repeat):
    import zir_candle

    demo = bench_common.demo_example()
    model = str(demo.demo_model_dir())
    def fresh_engine():
        return zir_candle.ZirEngine(model)

    for name, (ids, texts) in workloads(demo.stdlib_paragraphs(TEXTS)).items():
        def ours(engine):
            engine.encode(texts, doc_ids=ids, store_for_recall=True)

        def baseline(engine):
            for doc_id, text in zip(ids, texts):
                engine.index(doc_id, text)

        ours_ms = bench_common.best_ms(ours, repeat, fresh_engine)
        baseline_ms = bench_common.best_ms(baseline, repeat, fresh_engine)
        print(json.dumps({"workload": name, "ours": ours_ms, "baseline": baseline_ms}), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", default=f"1,{os.cpu_count()}")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args.repeat)
        return
    machine = bench_common.machine()
    print("case,workload,threads,ours_ms,baseline_ms,ours_over_baseline_speed,machine")
    for threads in sorted({int(t) for t in args.threads.split(",")}):
        env = dict(os.environ, ZIR_NUM_THREADS=str(threads), CUDA_VISIBLE_DEVICES="")
        out = subprocess.run([sys.executable, __file__, "--worker", "--repeat", str(args.repeat)], env=env,
                             check=True, capture_output=True, text=True).stdout
        for row in map(json.loads, out.splitlines()):
            print(f"encode_store_vs_index_per_text,{row['workload']},{threads},{row['ours']:.0f},"
                  f"{row['baseline']:.0f},{row['baseline'] / row['ours']:.2f},{machine}", flush=True)


if __name__ == "__main__":
    main()
