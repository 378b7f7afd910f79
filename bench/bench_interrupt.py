"""How soon a long batch call answers Ctrl-C, and what it leaves behind.

Each call runs once uninterrupted (its duration T), then once per moment f x T with a timer
signal whose handler raises, as Ctrl-C raises KeyboardInterrupt. For each moment it prints
whether the call stopped or completed, the time from the signal to the exception (the answer,
undo included), and whether the engine is exactly as before (a stopped call) or holds the whole
batch (a completed one). The target is an answer within 0.25 s at every moment; a call that
completes although signalled must be one whose signal came after its last check (the window the
README names).

    python3 bench/bench_interrupt.py [--scale S]

S scales every workload (default 1: calls of a few seconds each on one core)."""
import argparse
import os
import signal
import sys
import time

from pathlib import Path

import zir_candle

from bench_common import machine

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from interrupt_helpers import (BLOB, crystalline, doc_heavy, entity_batch, hybrid,  # noqa: E402
                               hybrid_with_entities, obx, word_heavy)

TARGET_S = 0.25
MOMENTS = (0.05, 0.25, 0.5, 0.75, 0.9, 0.97)


class Stop(Exception):
    pass


def snapshot(e):
    return (e.doc_count(), e.get_crystalline_quantized_stats(), e.get_hybrid_stats(), e.obx_entity_count())


def cases(scale):
    n_words = int(40000 * scale)
    n_docs = int(1000000 * scale)
    n_rows = int(40000 * scale)
    return [
        ("add_crystalline_docs", f"{n_words} docs x 200 words", "crystalline", crystalline,
         "add_crystalline_docs", lambda: word_heavy(n_words)),
        ("add_crystalline_docs", f"{n_docs} docs x 2 words", "crystalline", crystalline,
         "add_crystalline_docs", lambda: doc_heavy(n_docs)),
        ("add_hybrid_docs", f"{n_words} docs x 200 words", "obx_dropin", hybrid, "add_hybrid_docs",
         lambda: word_heavy(n_words)),
        ("add_hybrid_docs", f"{n_docs} docs x 2 words", "obx_dropin", hybrid, "add_hybrid_docs",
         lambda: doc_heavy(n_docs)),
        ("add_hybrid_docs", f"{n_rows} docs dim 384 with entities", "obx_dropin", hybrid_with_entities,
         "add_hybrid_docs", lambda: entity_batch(n_rows)),
        ("obx_register_entities_batch", f"{n_rows} rows", "obx_dropin", obx, "obx_register_entities_batch",
         lambda: entity_batch(n_rows)[:2]),
        ("obx_import_packed", f"{n_rows * 5} entities", "obx_dropin", obx, "obx_import_packed",
         lambda: ([(f"p{i}", BLOB) for i in range(n_rows * 5)],)),
    ]


def run_once(backend, setup, method, args, delay):
    e = zir_candle.ZirEngine(backend=backend)
    setup(e)
    before = snapshot(e)
    timing = {}

    def handler(signum, frame):
        timing["handled"] = time.monotonic()
        raise Stop()

    old = signal.signal(signal.SIGALRM, handler)
    start = time.monotonic()
    try:
        if delay:
            signal.setitimer(signal.ITIMER_REAL, delay)
        try:
            getattr(e, method)(*args)
            outcome = "completed"
        except Stop:
            outcome = "stopped"
        end = time.monotonic()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    after = snapshot(e)
    return outcome, end - start, before, after


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--only", default=None, help="run only the calls whose name contains this")
    args = parser.parse_args()
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)  # the engines' progress lines
    print(f"# machine: {machine()}; pool threads: {os.environ.get('ZIR_NUM_THREADS', 'all CPUs')}; "
          f"target answer: {TARGET_S} s")
    print("call,workload,call_s,signal_at_s,outcome,answer_s,engine_after,within_target")
    for name, workload, backend, setup, method, make in cases(args.scale):
        if args.only and args.only not in name:
            continue
        call_args = make()
        _, total, _, full = run_once(backend, setup, method, call_args, 0)
        print(f"{name},{workload},{total:.2f},-,completed,-,whole batch,-", flush=True)
        for f in MOMENTS:
            delay = f * total
            outcome, elapsed, before, after = run_once(backend, setup, method, call_args, delay)
            if outcome == "stopped":
                answer = elapsed - delay
                state = "as before" if after == before else ("WHOLE BATCH" if after == full else "PARTIAL")
                ok = "yes" if answer <= TARGET_S and after == before else "NO"
                print(f"{name},{workload},{total:.2f},{delay:.2f},stopped,{answer:.3f},{state},{ok}", flush=True)
            else:
                state = "whole batch" if after == full else "PARTIAL"
                print(f"{name},{workload},{total:.2f},{delay:.2f},completed,-,{state},"
                      f"{'yes' if after == full and elapsed <= delay + TARGET_S else 'NO'}", flush=True)
        del call_args


if __name__ == "__main__":
    sys.exit(main())
