"""Whether a storing call that raises on Ctrl-C ever stored its work, with the signal at any
moment of the call, its end included.

Each call runs once uninterrupted (its duration T), then once per moment k/N x T for k = 0..N
and once just past its end (1.02 x T), with a timer signal whose handler raises, as Ctrl-C
raises KeyboardInterrupt. A run either raises with the engine exactly as before, or completes
with the whole work stored; a run that raises with the work stored (the case a caller who
retries would store twice) is counted as stored-and-raised, and must never happen. A signal that
arrives after the call's last look for signals is handled by the interpreter once the call has
returned, its work complete, and the exception comes out at the line of the call: those runs
are told apart (see signal_after) and counted as raised after return. For each call the summary
gives the counts, and the largest answer (the time from the signal to the exception, taking
back included).

    python3 bench/bench_interrupt_commit.py [--scale S] [--moments N] [--only NAME]

S scales every workload (default 0.1, a few minutes in all; 1 gives the sizes of the table in
the README: 1M tiny documents, 8M new distinct words, a 99 MB text of 10M distinct words, an
IDF table of 15M words). N is the number of moments per call (default 10)."""
import argparse
import contextlib
import os
import sys
import time

from pathlib import Path

import zir_candle

from bench_common import machine

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from interrupt_helpers import (Stop, crystalline, doc_heavy, hybrid, idf_probed, idf_scores, idf_table,  # noqa: E402
                               new_words, signal_after, word_heavy)


def distinct_text(n):
    """A text of n distinct words (about 9.9 bytes each with its blank)."""
    return " ".join(f"w{i:07d}" for i in range(n))


def snapshot(e):
    return (e.doc_count(), e.stats(), e.get_crystalline_quantized_stats(), e.get_hybrid_stats(), idf_scores(e))


def cases(scale):
    tiny = int(1_000_000 * scale)
    heavy = int(40_000 * scale)
    words_1m = int(250_000 * scale)  # x 4 new words
    words_8m = int(2_000_000 * scale)
    text_words = int(10_000_000 * scale)
    idf_words = int(15_000_000 * scale)
    return [
        ("add_crystalline_docs", f"{tiny} docs x 2 words", "crystalline", crystalline,
         "add_crystalline_docs", lambda: doc_heavy(tiny)),
        ("add_hybrid_docs", f"{tiny} docs x 2 words", "obx_dropin", hybrid, "add_hybrid_docs",
         lambda: doc_heavy(tiny)),
        ("add_crystalline_docs", f"{heavy} docs x 200 words", "crystalline", crystalline,
         "add_crystalline_docs", lambda: word_heavy(heavy)),
        ("add_hybrid_docs", f"{heavy} docs x 200 words", "obx_dropin", hybrid, "add_hybrid_docs",
         lambda: word_heavy(heavy)),
        ("add_crystalline_docs", f"{words_1m * 4} new distinct words", "crystalline", crystalline,
         "add_crystalline_docs", lambda: new_words(words_1m)),
        ("add_hybrid_docs", f"{words_1m * 4} new distinct words", "obx_dropin", hybrid, "add_hybrid_docs",
         lambda: new_words(words_1m)),
        ("add_crystalline_docs", f"{words_8m * 4} new distinct words", "crystalline", crystalline,
         "add_crystalline_docs", lambda: new_words(words_8m)),
        ("index", f"{text_words} distinct words", "crystalline", lambda e: None, "index",
         lambda: ("big", distinct_text(text_words))),
        ("load_crystalline_idf", f"{idf_words} words", "crystalline", idf_probed("crystalline", idf_words),
         "load_crystalline_idf",
         lambda: idf_table(idf_words)),
        ("load_hybrid_idf", f"{idf_words} words", "obx_dropin", idf_probed("hybrid", idf_words), "load_hybrid_idf",
         lambda: idf_table(idf_words)),
    ]


def run_once(backend, setup, method, args, delay):
    e = zir_candle.ZirEngine(backend=backend)
    e = setup(e) or e
    before = snapshot(e)
    # A signal due at once may come before the call starts: it then stops nothing.
    signal_or_none = contextlib.nullcontext({}) if delay is None else signal_after(max(delay, 1e-6), method)
    timing = {}  # stays empty when the signal comes before the call starts
    start = time.monotonic()
    try:
        with signal_or_none as timing:
            getattr(e, method)(*args)
        outcome = "completed"
    except Stop:
        # Handled by the interpreter after the call had returned (see signal_after): the call
        # completed, and the exception came after it.
        outcome = "after return" if timing.get("after_return") else "stopped"
    end = time.monotonic()
    after = snapshot(e)
    return outcome, start, end, before, after


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=0.1)
    parser.add_argument("--moments", type=int, default=10)
    parser.add_argument("--only", default=None, help="run only the calls whose name contains this")
    args = parser.parse_args()
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)  # the engines' progress lines
    print(f"# machine: {machine()}; pool threads: {os.environ.get('ZIR_NUM_THREADS', 'all CPUs')}; "
          f"scale {args.scale}; moments 0..{args.moments} of {args.moments} and 1.02")
    print("call,workload,moment,signal_at_s,outcome,answer_s,engine_after")
    summary = []
    for name, workload, backend, setup, method, make in cases(args.scale):
        if args.only and args.only not in name:
            continue
        call_args = make()
        # The shorter of two uninterrupted runs (the first also pays for memory the process gets
        # from the system), so that the moments spread over the interrupted runs.
        total = None
        for _ in range(2):
            _, start, end, _, full = run_once(backend, setup, method, call_args, None)
            total = end - start if total is None else min(total, end - start)
        counts = {"stopped": 0, "completed": 0, "after_return": 0, "stored_and_raised": 0, "partial": 0}
        largest = 0.0
        shares = [k / args.moments for k in range(args.moments + 1)] + [1.02]
        for share in shares:
            delay = share * total
            outcome, start, end, before, after = run_once(backend, setup, method, call_args, delay)
            if outcome == "stopped":
                answer = max(0.0, end - (start + delay))
                if after == before:
                    state = "as before"
                    counts["stopped"] += 1
                    largest = max(largest, answer)
                else:
                    state = "STORED AND RAISED" if after == full else "PARTIAL"
                    counts["stored_and_raised" if after == full else "partial"] += 1
                print(f"{name},{workload},{share:.2f},{delay:.3f},stopped,{answer:.3f},{state}", flush=True)
            else:
                state = "whole work" if after == full else "PARTIAL"
                kind = "completed" if outcome == "completed" else "after_return"
                counts[kind if after == full else "partial"] += 1
                print(f"{name},{workload},{share:.2f},{delay:.3f},{outcome},-,{state}", flush=True)
        summary.append((name, workload, total, counts, largest))
        del call_args
    print()
    print("call | workload | call s | stopped | completed | raised after return | stored-and-raised | partial | "
          "largest answer s")
    print("--- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---:")
    for name, workload, total, counts, largest in summary:
        print(f"{name} | {workload} | {total:.2f} | {counts['stopped']} | {counts['completed']} | "
              f"{counts['after_return']} | {counts['stored_and_raised']} | {counts['partial']} | {largest:.3f}")


if __name__ == "__main__":
    sys.exit(main())
