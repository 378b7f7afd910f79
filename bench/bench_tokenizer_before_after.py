#!/usr/bin/env python3
"""The tokenizer of two builds side by side: ids-only encoding of the same texts through the
oracle tests' tokenizer models (Unigram with NFKC and Metaspace, the cased WordPiece model,
byte-level BPE), on short texts (the oracle corpus: standard-library docstrings and non-ASCII
source lines) and on long ones (the same texts joined into texts of --long-kib KiB each).

Each build runs as its own `tokenize_cli --time-passes` process pinned to one CPU, which times
its passes with the thread's CPU clock (loading the texts and the tokenizer is not timed). The
two builds alternate, round after round, the first to go swapping every round; a case's figure
is the median over the rounds of each process's fastest pass. Both builds must give the same
ids (count and hash). Prints CSV:
    bench,model,texts,workload,machine,before_ms,after_ms,ratio
ratio = after / before (below 1: the second build is faster). The control is the first build
against itself (--after-cli set to --before-cli), which should give about 1.00.

A build to compare with: `git worktree add /tmp/before <commit>`, copy this tree's
tests/tools/tokenize_cli.cpp over its own (older ones have no --time-passes), then
`cmake -S /tmp/before -B /tmp/before/build -DCMAKE_BUILD_TYPE=Release` and
`cmake --build /tmp/before/build --target tokenize_cli`; pass /tmp/before/build/tokenize_cli.

Usage: python3 bench/bench_tokenizer_before_after.py --before-cli PATH [--after-cli PATH]
           [--rounds 9] [--passes 3] [--cpu N] [--long-kib 512]
"""
from __future__ import annotations

import argparse
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_common import machine

ROOT = Path(__file__).resolve().parents[1]


def oracle_module():
    spec = importlib.util.spec_from_file_location("oracle", ROOT / "tests" / "python" / "test_tokenizer_oracle.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def long_texts(texts: list[str], kib: int, count: int) -> list[str]:
    """count texts of about kib KiB each, made of the short texts one after the other."""
    out, parts, size, at = [], [], 0, 0
    while len(out) < count:
        t = texts[at % len(texts)]
        at += 1
        parts.append(t)
        size += len(t.encode()) + 1
        if size >= kib << 10:
            out.append("\n".join(parts))
            parts, size = [], 0
    return out


def run_cli(cli: Path, tokenizer: Path, texts: Path, passes: int, cpu: int) -> dict:
    out = subprocess.run([str(cli), str(tokenizer), str(texts), "--no-truncation", "--time-passes", str(passes)],
                         check=True, capture_output=True, text=True, preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    return json.loads(out.stdout)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--before-cli", type=Path, required=True, help="tokenize_cli of the build to compare with")
    ap.add_argument("--after-cli", type=Path, default=ROOT / "build" / "cmake" / "tokenize_cli",
                    help="tokenize_cli of this build (default build/cmake/tokenize_cli)")
    ap.add_argument("--rounds", type=int, default=9, help="alternating rounds per case")
    ap.add_argument("--passes", type=int, default=3, help="passes over the texts per process (the fastest counts)")
    ap.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)), help="CPU the processes are pinned to")
    ap.add_argument("--long-kib", type=int, default=512, help="size of a long text in KiB")
    ap.add_argument("--long-count", type=int, default=8, help="number of long texts")
    args = ap.parse_args()

    oracle = oracle_module()
    out = subprocess.run([sys.executable, "-c", oracle.COLLECT], check=True, capture_output=True, text=True)
    short = json.loads(out.stdout)
    long = long_texts(short, args.long_kib, args.long_count)
    models = [("unigram_nfkc_metaspace", oracle.unigram_file), ("wordpiece", oracle.wordpiece_file),
              ("byte_level_bpe", oracle.byte_level_bpe_file)]
    clis = {"before": args.before_cli, "after": args.after_cli}

    print("bench,model,texts,workload,machine,before_ms,after_ms,ratio")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        sets = {}
        for name, texts in (("short", short), ("long", long)):
            sets[name] = (tmp / f"{name}.jsonl", texts)
            sets[name][0].write_text("".join(json.dumps(t) + "\n" for t in texts), encoding="utf-8")
        for model, make in models:
            tokenizer = make(tmp, short)
            for set_name, (path, texts) in sets.items():
                best = {"before": [], "after": []}
                seen = {}
                for r in range(args.rounds):
                    for side in (("before", "after") if r % 2 == 0 else ("after", "before")):
                        row = run_cli(clis[side], tokenizer, path, args.passes, args.cpu)
                        best[side].append(min(row["pass_ns"]) / 1e6)
                        seen[side] = (row["ids"], row["hash"])
                if seen["before"] != seen["after"]:
                    sys.exit(f"{model} {set_name}: the builds give different ids {seen}")
                before, after = statistics.median(best["before"]), statistics.median(best["after"])
                mib = sum(len(t.encode()) for t in texts) / (1 << 20)
                workload = (f"{len(texts)} texts {mib:.1f} MiB ids only {args.rounds} rounds "
                            f"best of {args.passes} passes pinned cpu {args.cpu}")
                print(f"tokenizer,{model},{set_name},{workload},{machine()},{before:.1f},{after:.1f},"
                      f"{after / before:.3f}", flush=True)


if __name__ == "__main__":
    main()
