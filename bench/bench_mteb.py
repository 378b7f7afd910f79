"""Benchmark indexing: index_mteb of real paragraphs with the test model, on both back ends.

Workload: --docs real English paragraphs (the standard library's docstrings and /usr/share/doc
text, as bench_indexing.py gathers them), the deterministic test model of
tools/make_test_model.py. For each back end:
  - ours: ZirEngine.index_mteb over the whole corpus (passages per second, end to end, Python call
    included);
  - reference: ZirEngine.encode over the same passages (the encoder alone, one packed pass), the
    floor that index_mteb cannot beat;
  - the encoder's share of index_mteb's time, and, when the C++ benchmarks are built
    (cmake -DZIR_BUILD_BENCH=ON), the time of every step of the build from bench_mteb_phases,
    which names the largest cost beside the encoder.

Run: PYTHONPATH=<build dir> python3 bench/bench_mteb.py [--docs 10000] [--phases-bin PATH]
Prints CSV lines: case,workload,machine,ours,reference,unit,ratio, then the phase lines.
"""
import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_common import machine

import zir_candle

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
import make_test_model  # noqa: E402
from bench_indexing import gather  # noqa: E402

WINDOW, STRIDE, MIN_BYTES = 512, 256, 50


def passages_of(text):
    """The passage windows index_mteb cuts (characters 0, 256, ...; 512 long; >= 50 trimmed bytes)."""
    out = [text[s:s + WINDOW] for s in range(0, len(text), STRIDE) if len(text[s:s + WINDOW].strip().encode()) >= MIN_BYTES]
    return out or [text[:WINDOW]]


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--docs", type=int, default=10000)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--phases-bin", type=Path, default=None)
    args = ap.parse_args()

    texts = gather(args.docs)
    ids = [f"doc{i}" for i in range(len(texts))]
    passages = [p for t in texts for p in passages_of(t)]
    with tempfile.TemporaryDirectory() as tmp:
        model_dir = Path(tmp) / "model"
        make_test_model.write_model(str(model_dir))
        corpus_file = Path(tmp) / "corpus.txt"
        corpus_file.write_text("\n".join(texts), encoding="utf-8")
        workload = f"{len(texts)} paragraphs/{len(passages)} passages/test model"
        host = machine()
        print("case,workload,machine,ours,reference,unit,ratio")
        for backend in ("crystalline", "obx_dropin"):
            engine = zir_candle.ZirEngine(str(model_dir), backend=backend)
            index_s = best_of(args.repeat, lambda: engine.index_mteb(ids, texts, "bench"))
            encode_s = best_of(args.repeat, lambda: engine.encode(passages))
            ours, ref = len(passages) / index_s, len(passages) / encode_s
            print(f"index_mteb_{backend},{workload},{host},{ours:.1f},{ref:.1f},passages/s,{ours / ref:.3f}",
                  flush=True)
            print(f"encoder_share_{backend},{workload},{host},{encode_s / index_s:.3f},1.000,share,"
                  f"{encode_s / index_s:.3f}", flush=True)
        phases = args.phases_bin or next(iter(sorted(ROOT.glob("build/*/bench_mteb_phases"))), None)
        if phases is None or not phases.exists():
            print("# bench_mteb_phases not built (cmake -DZIR_BUILD_BENCH=ON): no step breakdown", flush=True)
            return
        for backend in ("crystalline", "obx_dropin"):
            out = subprocess.run([str(phases), str(model_dir), str(corpus_file), backend], check=True,
                                 capture_output=True, text=True).stdout
            lines = out.strip().splitlines()
            if backend != "crystalline":
                lines = lines[1:]  # one header is enough
            print("\n".join(lines), flush=True)


if __name__ == "__main__":
    main()
