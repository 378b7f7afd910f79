#!/usr/bin/env python3
"""How soon `index`, `stream_index`, `index_passages` and `encode` answer a signal while they
work on one long text.

Workload: a deterministic text of --mb megabytes (default 40): English words, capitalised words,
accented and Greek words, punctuation, on an engine built with the deterministic test model of
tools/make_test_model.py (its WordPiece tokenizer.json with the BERT normalizer and
pre-tokenizer). `encode` gets the same words joined by hyphens: one white-space-free run takes
the short path, so the call is the model's truncated tokenization of the whole text and the
preparation of the text for the index (store_for_recall=True), not hours of super-chunks.

Each method runs uninterrupted twice (its duration D is the second run's: the first one also
grows the per-thread working space), then once per moment f x D on a fresh engine with SIGALRM
due at that moment; the handler raises (as Ctrl-C's KeyboardInterrupt
does). The answer time is from the moment the signal was due to the moment its exception came
out of the call. Beside it, as the baseline, the time the call still had to run at that moment
(D - f x D): what the answer would take if the call never asked for signals. "stored" says
whether the interrupted call left a document behind (it must not, up to the short commit at
the very end).

Run: PYTHONPATH=<build dir> python3 bench/bench_interrupt_text.py [--mb N] [--methods a,b]
     [--moments 0.01,0.1,...]
Prints one CSV line per moment:
    bench,method,workload,machine,signal_at_s,answer_s,remaining_s,stored
and a summary line per method with the largest answer time.
"""
from __future__ import annotations

import argparse
import random
import sys
import tempfile
import time
from pathlib import Path

from bench_common import machine

import zir_candle

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tests" / "python"))
import make_test_model  # noqa: E402
from interrupt_helpers import Stop, signal_after  # noqa: E402

WORDS = ("the of and to in is was for on that with as by it at from his an were are which this be has or had "
         "model text search index query document engine token word vector memory recall score hybrid").split()
CAPITALS = ["Index", "Query", "ENGINE", "Paris", "Model"]
ACCENTED = ["café", "naïve", "straße", "größe", "über", "ΣΟΦΊΑ", "ὁδός", "Ελλάς"]
PUNCTUATION = [",", ".", ";", ":"]
MOMENTS = (0.01, 0.05, 0.15, 0.3, 0.45, 0.6, 0.75, 0.85, 0.95, 0.99)


def long_text(megabytes: float) -> str:
    rng = random.Random(7)
    parts, size, target = [], 0, int(megabytes * 1_000_000)
    while size < target:
        roll = rng.random()
        word = rng.choice(ACCENTED if roll < 0.08 else CAPITALS if roll < 0.2 else WORDS)
        if rng.random() < 0.1:
            word += rng.choice(PUNCTUATION)
        parts.append(word)
        size += len(word.encode("utf-8")) + 1
    return " ".join(parts)


def call_of(method: str, text: str):
    if method == "index":
        return lambda e: e.index("long", text)
    if method == "stream_index":
        return lambda e: e.stream_index("long", text, len(text) // 4 + 1)
    if method == "index_passages":
        return lambda e: e.index_passages("long", text)
    if method == "encode":
        joined = text.replace(" ", "-")
        return lambda e: e.encode([joined], doc_ids=["long"], store_for_recall=True)
    raise ValueError(method)


def interrupted_run(model_dir: str, call, delay: float):
    """(answer time, whether a document was stored) for a signal `delay` seconds into the call;
    answer None when the call returned before the signal was handled."""
    engine = zir_candle.ZirEngine(model_dir)
    try:
        with signal_after(delay) as timing:
            call(engine)
        answer = None
    except Stop:
        answer = time.monotonic() - timing["sent"]
    return answer, engine.has_document("long")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--mb", type=float, default=40.0, help="megabytes of text (default 40)")
    ap.add_argument("--methods", default="index,stream_index,index_passages,encode")
    ap.add_argument("--moments", default=",".join(str(m) for m in MOMENTS),
                    help="shares of the uninterrupted duration at which the signal is due")
    args = ap.parse_args()
    moments = [float(m) for m in args.moments.split(",")]

    text = long_text(args.mb)
    workload = f"{len(text.encode('utf-8')) / 1e6:.0f}MB text"
    where = machine()
    with tempfile.TemporaryDirectory() as tmp:
        make_test_model.write_model(tmp)
        print("bench,method,workload,machine,signal_at_s,answer_s,remaining_s,stored")
        for method in args.methods.split(","):
            call = call_of(method, text)
            for _ in range(2):
                engine = zir_candle.ZirEngine(tmp)
                start = time.monotonic()
                call(engine)
                duration = time.monotonic() - start
                del engine
            worst = 0.0
            for share in moments:
                at = share * duration
                answer, stored = interrupted_run(tmp, call, at)
                if answer is None:
                    print(f"interrupt_text,{method},{workload},{where},{at:.2f},returned,{duration - at:.2f},{stored}")
                    continue
                worst = max(worst, answer)
                print(f"interrupt_text,{method},{workload},{where},{at:.2f},{answer:.3f},{duration - at:.2f},{stored}",
                      flush=True)
            print(f"# {method}: uninterrupted {duration:.2f} s, largest answer {worst:.3f} s", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
