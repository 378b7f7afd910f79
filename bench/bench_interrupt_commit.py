"""Whether a storing call that raises on Ctrl-C ever stored its work, with the signal at any
moment of the call, its end included.

Each call runs once uninterrupted (its duration T), then once per moment k/N x T for k = 0..N
and once just past its end (1.02 x T), with a timer signal whose handler raises, as Ctrl-C
raises KeyboardInterrupt. A run either raises with the engine exactly as before, or completes
with the whole work stored; a run that raises with the work stored (the case a caller who
retries would store twice) is counted as stored-and-raised, and must never happen. For each
call the summary gives that count, the runs that stopped and completed, and the largest answer
(the time from the signal to the exception, taking back included).

    python3 bench/bench_interrupt_commit.py [--scale S] [--moments N] [--only NAME]

S scales every workload (default 0.1, a few minutes in all; 1 gives the sizes of the table in
the README: 1M tiny documents, 8M new distinct words, a 99 MB text of 10M distinct words, an
IDF table of 15M words). N is the number of moments per call (default 10)."""
import argparse
import os
import signal
import sys
import time

from pathlib import Path

import zir_candle

from bench_common import machine

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from interrupt_helpers import crystalline, doc_heavy, hybrid, word_heavy  # noqa: E402


class Stop(Exception):
    pass


def new_words(docs, per_doc=4):
    """docs documents of per_doc words that no other document holds: docs x per_doc new words."""
    words = [[f"nw{i}x{j}" for j in range(per_doc)] for i in range(docs)]
    return [f"d{i}" for i in range(docs)], [0.5] * (8 * docs), [1] * docs, [0.1] * docs, words


def distinct_text(n):
    """A text of n distinct words (about 9.9 bytes each with its blank)."""
    return " ".join(f"w{i:07d}" for i in range(n))


def idf_table(n):
    return [f"Wort{i}" for i in range(n)], [1.0 + (i % 7) for i in range(n)]


# The IDF calls are observed through lexical searches over three documents, each holding one
# word of the table (its first, middle and last): their scores change with the loaded values.
IDF_PROBES = ("wort0", "wortmid", "wortlast")


def idf_setup(kind, n):
    probes = ("wort0", f"wort{n // 2}", f"wort{n - 1}")

    def setup(e):
        if kind == "crystalline":
            crystalline(e)
            e.add_crystalline_docs([f"p{i}" for i in range(3)], [0.5] * 24, [1, 1, 1], [0.1] * 3,
                                   [[w, "filler"] for w in probes])
            e.set_crystalline_force_route("PureLexical")
        else:
            hybrid(e)
            e.add_hybrid_docs([f"p{i}" for i in range(3)], [0.5] * 24, [1, 1, 1], [0.1] * 3,
                              [[w, "filler"] for w in probes])
            e.set_hybrid_force_route("PureLexical")

    def probe(e):
        query = " ".join(probes)
        if kind == "crystalline":
            return e.search_crystalline_quantized([0.5] * 8, query, 10)
        return e.search_hybrid(query, [0.5] * 8, 0.5, 10)

    return setup, probe


def snapshot(e, probe=None):
    return (e.doc_count(), e.stats(), e.get_crystalline_quantized_stats(), e.get_hybrid_stats(),
            probe(e) if probe else None)


def cases(scale):
    tiny = int(1_000_000 * scale)
    heavy = int(40_000 * scale)
    words_1m = int(250_000 * scale)  # x 4 new words
    words_8m = int(2_000_000 * scale)
    text_words = int(10_000_000 * scale)
    idf_words = int(15_000_000 * scale)
    c_setup, c_probe = idf_setup("crystalline", idf_words)
    h_setup, h_probe = idf_setup("hybrid", idf_words)
    return [
        ("add_crystalline_docs", f"{tiny} docs x 2 words", "crystalline", crystalline, None,
         "add_crystalline_docs", lambda: doc_heavy(tiny)),
        ("add_hybrid_docs", f"{tiny} docs x 2 words", "obx_dropin", hybrid, None, "add_hybrid_docs",
         lambda: doc_heavy(tiny)),
        ("add_crystalline_docs", f"{heavy} docs x 200 words", "crystalline", crystalline, None,
         "add_crystalline_docs", lambda: word_heavy(heavy)),
        ("add_hybrid_docs", f"{heavy} docs x 200 words", "obx_dropin", hybrid, None, "add_hybrid_docs",
         lambda: word_heavy(heavy)),
        ("add_crystalline_docs", f"{words_1m * 4} new distinct words", "crystalline", crystalline, None,
         "add_crystalline_docs", lambda: new_words(words_1m)),
        ("add_hybrid_docs", f"{words_1m * 4} new distinct words", "obx_dropin", hybrid, None, "add_hybrid_docs",
         lambda: new_words(words_1m)),
        ("add_crystalline_docs", f"{words_8m * 4} new distinct words", "crystalline", crystalline, None,
         "add_crystalline_docs", lambda: new_words(words_8m)),
        ("index", f"{text_words} distinct words", "crystalline", lambda e: None, None, "index",
         lambda: ("big", distinct_text(text_words))),
        ("load_crystalline_idf", f"{idf_words} words", "crystalline", c_setup, c_probe, "load_crystalline_idf",
         lambda: idf_table(idf_words)),
        ("load_hybrid_idf", f"{idf_words} words", "obx_dropin", h_setup, h_probe, "load_hybrid_idf",
         lambda: idf_table(idf_words)),
    ]


def run_once(backend, setup, probe, method, args, delay):
    e = zir_candle.ZirEngine(backend=backend)
    setup(e)
    before = snapshot(e, probe)
    timing = {}

    def handler(signum, frame):
        timing["handled"] = time.monotonic()
        raise Stop()

    old = signal.signal(signal.SIGALRM, handler)
    try:
        try:
            # A signal due at once may come before the call starts: it then stops nothing.
            start = time.monotonic()
            if delay is not None:
                signal.setitimer(signal.ITIMER_REAL, max(delay, 1e-6))
            getattr(e, method)(*args)
            outcome = "completed"
        except Stop:
            outcome = "stopped"
        end = time.monotonic()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    after = snapshot(e, probe)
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
    for name, workload, backend, setup, probe, method, make in cases(args.scale):
        if args.only and args.only not in name:
            continue
        call_args = make()
        # The shorter of two uninterrupted runs (the first also pays for memory the process gets
        # from the system), so that the moments spread over the interrupted runs.
        total = None
        for _ in range(2):
            _, start, end, _, full = run_once(backend, setup, probe, method, call_args, None)
            total = end - start if total is None else min(total, end - start)
        counts = {"stopped": 0, "completed": 0, "stored_and_raised": 0, "partial": 0}
        largest = 0.0
        shares = [k / args.moments for k in range(args.moments + 1)] + [1.02]
        for share in shares:
            delay = share * total
            outcome, start, end, before, after = run_once(backend, setup, probe, method, call_args, delay)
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
                counts["completed" if after == full else "partial"] += 1
                print(f"{name},{workload},{share:.2f},{delay:.3f},completed,-,{state}", flush=True)
        summary.append((name, workload, total, counts, largest))
        del call_args
    print()
    print("call | workload | call s | stopped | completed | stored-and-raised | partial | largest answer s")
    print("--- | --- | ---: | ---: | ---: | ---: | ---: | ---:")
    for name, workload, total, counts, largest in summary:
        print(f"{name} | {workload} | {total:.2f} | {counts['stopped']} | {counts['completed']} | "
              f"{counts['stored_and_raised']} | {counts['partial']} | {largest:.3f}")


if __name__ == "__main__":
    sys.exit(main())
