#!/usr/bin/env python3
"""Quantized crystalline search against its peers, all measured in one run.

Cases (CSV lines, workload and machine in every line):
  semantic_top10  PureSemantic top 10 over one-passage documents: dim 64 (1,000,000 documents),
                  128 (600,000) and 384 (200,000), single-view and 16-view codes, on 1 and 4
                  threads. Each thread count runs in its own process (the engine's pool reads
                  ZIR_NUM_THREADS when first used). Mean latency beside FAISS IndexBinaryFlat and a
                  plain popcount scan written here in C (64-bit POPCNT, top 10 in a small sorted
                  array), both on the same codes and the same number of threads. With
                  --before-module, a second build of the module (e.g. of an earlier commit) is
                  loaded into the same process and searched over the same batches: before, after,
                  the change, and whether every query gave both builds identical hits. A summary
                  table follows the lines.
  fullhybrid_top10  FullHybrid latency p50/p95 at 10,000 and 100,000 documents beside recall
                  (the text side's ranked search) on the same texts and queries.
  add_docs        add_crystalline_docs of 100,000 documents in batches of 1,000: documents/s.

Documents are the paragraphs of bench/corpus/build_corpus.py (built into bench/data when missing);
embeddings are synthetic (normal floats, L2-normalised, fixed seed): no model is loaded.
The codes FAISS and the scan read are made here with NumPy by the same rule as the engine's
quantizer (16-view codes with each batch's own scale), and the first query of each semantic case
checks that the three agree on the best distance.

A build to compare with: `git archive <commit> | tar -x -C /tmp/before`, then
`cmake -S /tmp/before -B /tmp/before/build -DCMAKE_BUILD_TYPE=Release -DZIR_BUILD_TESTS=OFF` and
`cmake --build /tmp/before/build`; pass the .so it makes as --before-module.
"""
from __future__ import annotations

import argparse
import ctypes
import importlib.machinery
import importlib.util
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from bench_common import machine, percentile

HERE = Path(__file__).resolve().parent
DIM = 384

SCAN_C = r"""
#include <stdint.h>
#include <string.h>
#include <omp.h>

typedef struct { uint32_t d; uint32_t i; } hit;

static void keep(hit* top, int* n, int k, uint32_t d, uint32_t i) {
  if (*n == k && d >= top[k - 1].d) return;
  int j = *n < k ? (*n)++ : k - 1;
  while (j > 0 && top[j - 1].d > d) { top[j] = top[j - 1]; --j; }
  top[j].d = d; top[j].i = i;
}

/* Top k (k <= 64) by Hamming distance over n codes of `bytes` bytes (a multiple of 8). */
int scan(const uint8_t* codes, const uint8_t* q, uint64_t n, uint64_t bytes, int k, int threads,
         uint32_t* out_d, uint32_t* out_i) {
  hit all[64 * 64];
  int counts[64] = {0};
  if (threads > 64) threads = 64;
  const uint64_t words = bytes / 8;
#pragma omp parallel num_threads(threads)
  {
    int t = omp_get_thread_num(), nt = omp_get_num_threads();
    hit* top = all + 64 * t;
    int m = 0;
    uint64_t lo = n * t / nt, hi = n * (t + 1) / nt;
    const uint64_t* qw = (const uint64_t*)q;
    for (uint64_t i = lo; i < hi; ++i) {
      const uint64_t* c = (const uint64_t*)(codes + i * bytes);
      uint32_t d = 0;
      for (uint64_t w = 0; w < words; ++w) d += (uint32_t)__builtin_popcountll(c[w] ^ qw[w]);
      keep(top, &m, k, d, (uint32_t)i);
    }
    counts[t] = m;
  }
  hit merged[64];
  int m = 0;
  for (int t = 0; t < threads; ++t)
    for (int j = 0; j < counts[t]; ++j) keep(merged, &m, k, all[64 * t + j].d, all[64 * t + j].i);
  for (int j = 0; j < m; ++j) { out_d[j] = merged[j].d; out_i[j] = merged[j].i; }
  return m;
}
"""


def build_scan_lib(workdir: Path):
    src, lib = workdir / "scan.c", workdir / "scan.so"
    src.write_text(SCAN_C)
    subprocess.run(["gcc", "-O3", "-march=native", "-fopenmp", "-shared", "-fPIC", str(src), "-o", str(lib)],
                   check=True)
    so = ctypes.CDLL(str(lib))
    so.scan.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_int,
                        ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
    so.scan.restype = ctypes.c_int
    return so


def ensure_corpus(data: Path, docs: int, queries: int):
    corpus, qfile = data / "corpus.txt", data / "queries.txt"
    if not (corpus.exists() and qfile.exists()):
        subprocess.run([sys.executable, str(HERE / "corpus" / "build_corpus.py"), "--out", str(data),
                        "--docs", str(docs), "--queries", str(queries)], check=True)
    return corpus.read_text(encoding="utf-8").splitlines(), [
        q for q in qfile.read_text(encoding="utf-8").splitlines() if q.strip()]


def embeddings(n, seed, dim=DIM):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, dim), dtype=np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x


def view16_scale(x, mean):
    d = np.abs(x - mean[None, :]).ravel()
    med = np.partition(d, d.size // 2)[d.size // 2]
    return np.float32(min(max(np.float32(2) * med, np.float32(0.05)), np.float32(0.5)))


def numpy_codes(x, mean, view16, scale):
    diff = (x - mean[None, :]).astype(np.float32)
    if not view16:
        return np.packbits(x > mean[None, :], axis=1, bitorder="little")
    views = []
    for v in range(16):
        off = (np.float32(v) / np.float32(15.0) + np.float32(-0.5)) * scale
        views.append(np.packbits((diff + off) > 0, axis=1, bitorder="little"))
    return np.ascontiguousarray(np.concatenate(views, axis=1))


def words_of(texts):
    return [t.split() for t in texts]


def idf_table(texts):
    df = {}
    for t in texts:
        for w in set(t.lower().split()):
            df[w] = df.get(w, 0) + 1
    n = len(texts)
    words = list(df)
    return words, [float(np.log((n + 1) / (df[w] + 1)) + 1) for w in words]


def add_in_batches(engine, ids, x, words, batch):
    """Adds the documents in batches; returns the seconds spent inside add_crystalline_docs."""
    spent = 0.0
    for s in range(0, len(ids), batch):
        flat = x[s:s + batch].ravel().tolist()
        counts = [1] * len(ids[s:s + batch])
        t0 = time.perf_counter()
        engine.add_crystalline_docs(ids[s:s + batch], flat, counts, [1.0] * len(counts), words[s:s + batch])
        spent += time.perf_counter() - t0
    return spent


def time_calls(fn, queries, passes=2):
    best = None
    for _ in range(passes):
        lat = []
        for q in queries:
            t0 = time.perf_counter_ns()
            fn(q)
            lat.append(time.perf_counter_ns() - t0)
        if best is None or statistics.fmean(lat) < statistics.fmean(best):
            best = lat
    return best


def mean_centred_engine(zc, mean, view16=None):
    """A fresh engine whose quantized side is centred on `mean` (16-view when asked)."""
    engine = zc.ZirEngine()
    engine.set_crystalline_corpus_mean(mean.tolist())
    if view16 is not None:
        engine.set_crystalline_16view(view16)
    return engine


# (dim, documents) of the semantic cases, and the thread counts they run on.
SEMANTIC_CASES = ((64, 1_000_000), (128, 600_000), (384, 200_000))
SEMANTIC_THREADS = (1, 4)
SEMANTIC_BATCH = 20_000


def module_from(path):
    """The module built at `path` (an extension .so), loaded under its own name beside the one
    already imported: the imported one is taken out of sys.modules first, and both stay usable."""
    sys.modules.pop("zir_candle", None)
    loader = importlib.machinery.ExtensionFileLoader("zir_candle", str(path))
    spec = importlib.util.spec_from_file_location("zir_candle", str(path), loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def time_alternating(fns, items, passes=2):
    """Per function, the latencies (ns) of its best pass over the items; the functions take turns
    pass by pass, so a slower spell of a shared machine meets each of them."""
    best = [None] * len(fns)
    for _ in range(passes):
        for i, fn in enumerate(fns):
            lat = []
            for item in items:
                t0 = time.perf_counter_ns()
                fn(item)
                lat.append(time.perf_counter_ns() - t0)
            if best[i] is None or statistics.fmean(lat) < statistics.fmean(best[i]):
                best[i] = lat
    return best


def semantic_case(modules, faiss, so, dim, n, view16, threads, queries, mach):
    """One (dim, documents, codes) case on `threads` threads: each module (the build before the
    change first, when given, then the installed one), FAISS and the scan on the same codes.
    Returns the CSV line."""
    x = embeddings(n, 11, dim)
    mean = x.mean(axis=0).astype(np.float32)
    engines = [mean_centred_engine(zc, mean, view16) for zc in modules]
    ids = [f"d{i}" for i in range(n)]
    no_words = [[]] * SEMANTIC_BATCH
    code_parts, scale = [], None
    for s in range(0, n, SEMANTIC_BATCH):
        rows = x[s:s + SEMANTIC_BATCH]
        k = len(rows)
        if view16:
            scale = view16_scale(rows, mean)  # each batch codes with its own scale; the last one stays
        code_parts.append(numpy_codes(rows, mean, view16, scale))
        flat = rows.ravel().tolist()
        for engine in engines:
            engine.add_crystalline_docs(ids[s:s + k], flat, [1] * k, [1.0] * k, no_words[:k])
    del x
    codes = np.ascontiguousarray(np.concatenate(code_parts))
    del code_parts
    for engine in engines:
        engine.set_crystalline_force_route("PureSemantic")
    nbytes = codes.shape[1]
    qx = embeddings(queries, 12, dim)
    qcodes = numpy_codes(qx, mean, view16, scale)
    qlists = [q.tolist() for q in qx]

    index = faiss.IndexBinaryFlat(nbytes * 8)
    index.add(codes)
    faiss.omp_set_num_threads(threads)
    sd = np.zeros(64, dtype=np.uint32)
    si = np.zeros(64, dtype=np.uint32)

    # Agreement on the first query: best distance of each build, FAISS and the scan.
    fd, _ = index.search(qcodes[:1], 10)
    so.scan(codes.ctypes.data, qcodes[0].ctypes.data, n, nbytes, 10, threads, sd.ctypes.data, si.ctypes.data)
    for engine in engines:
        ours = engine.search_crystalline_quantized(qlists[0], "", 10)
        our_best = (1.0 - ours[0][1]) * dim * (16 if view16 else 1)
        if not (int(fd[0][0]) == int(sd[0]) and abs(our_best - sd[0]) < 0.5):
            print(f"# codes disagree: faiss {fd[0][0]} scan {sd[0]} engine {our_best}", file=sys.stderr)

    hits = [[] for _ in engines]
    fns = [lambda q, e=engine, h=hit: h.append(e.search_crystalline_quantized(q, "", 10))
           for engine, hit in zip(engines, hits)]
    lats = time_alternating(fns, qlists)
    same = all(h == hits[0] for h in hits)
    faiss_lat = time_alternating([lambda q: index.search(q, 10)], [qcodes[i:i + 1] for i in range(queries)])[0]
    scan_lat = time_alternating(
        [lambda q: so.scan(codes.ctypes.data, q.ctypes.data, n, nbytes, 10, threads, sd.ctypes.data, si.ctypes.data)],
        list(qcodes))[0]
    ms = [statistics.fmean(lat) / 1e6 for lat in lats]
    after = ms[-1]
    before, change = (f"{ms[0]:.3f}", f"{(after / ms[0] - 1) * 100:+.0f}%") if len(ms) > 1 else ("", "")
    faiss_ms, scan_ms = statistics.fmean(faiss_lat) / 1e6, statistics.fmean(scan_lat) / 1e6
    codes_name = "16-view" if view16 else "single-view"
    workload = (f"top10 PureSemantic, {n} one-passage docs without words, {codes_name} codes of {nbytes} B "
                f"({codes.nbytes / 1e6:.1f} MB), batches of {SEMANTIC_BATCH}, {queries} queries x2 passes "
                f"(best pass; builds alternate); FAISS {faiss.__version__} IndexBinaryFlat and the C scan on "
                f"{threads} threads; other benchmarks may share the machine")
    return (f"semantic_top10,{dim},{n},{codes_name},{nbytes},{threads},{before},{after:.3f},"
            f"{change},{faiss_ms:.3f},{scan_ms:.3f},{faiss_ms / after:.2f},"
            f"{scan_ms / after:.2f},{'yes' if same else 'NO'},\"{workload}\",\"{mach}\"")


SEMANTIC_HEADER = ("case,dim,docs,codes,code_bytes,threads,before_ms,after_ms,change,faiss_ms,scan_ms,"
                   "after_vs_faiss,after_vs_scan,identical_hits,workload,machine")


def semantic_worker(args, mach):
    """The semantic cases on args.semantic_worker threads (ZIR_NUM_THREADS set by the parent)."""
    import faiss
    import zir_candle

    modules = [zir_candle]
    if args.before_module:
        modules.insert(0, module_from(args.before_module))
    with tempfile.TemporaryDirectory() as tmp:
        so = build_scan_lib(Path(tmp))
        for dim, n in SEMANTIC_CASES:
            for view16 in (False, True):
                docs = max(1, int(n * args.semantic_scale))
                print(semantic_case(modules, faiss, so, dim, docs, view16, args.semantic_worker, args.queries, mach),
                      flush=True)


def semantic_cases(args):
    """Runs the semantic worker once per thread count, echoes its lines, then prints the table."""
    print(SEMANTIC_HEADER, flush=True)
    lines = []
    for threads in SEMANTIC_THREADS:
        cmd = [sys.executable, str(Path(__file__).resolve()), "--semantic-worker", str(threads),
               "--queries", str(args.queries), "--semantic-scale", str(args.semantic_scale)]
        if args.before_module:
            cmd += ["--before-module", str(args.before_module)]
        env = dict(os.environ, ZIR_NUM_THREADS=str(threads))
        out = subprocess.run(cmd, env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
        for line in out.splitlines():
            print(line, flush=True)
            lines.append(line.split(","))
    print("\n| dim, docs, codes | threads | before | after | change | FAISS | scan | identical hits |")
    print("|---|---|---|---|---|---|---|---|")
    for f in lines:
        before = f"{f[6]} ms" if f[6] else "-"
        print(f"| {f[1]}, {int(f[2]):,}, {f[3]} | {f[5]} | {before} | {f[7]} ms | {f[8] or '-'} | {f[9]} ms | "
              f"{f[10]} ms | {f[13]} |")


def hybrid_case(zc, docs, n, queries, mach):
    texts = docs[:n]
    x = embeddings(n, 21)
    mean = x.mean(axis=0).astype(np.float32)
    engine = mean_centred_engine(zc, mean)
    words, scores = idf_table(texts)
    engine.load_crystalline_idf(words, scores)
    ids = [f"d{i}" for i in range(n)]
    add_in_batches(engine, ids, x, words_of(texts), 2000)
    engine.set_crystalline_force_route("FullHybrid")
    qx = embeddings(len(queries), 22)
    pairs = [(q, e.tolist()) for q, e in zip(queries, qx)]
    lat_h = time_calls(lambda p: engine.search_crystalline_quantized(p[1], p[0], 10), pairs, passes=1)
    text_engine = zc.ZirEngine()
    for i, t in enumerate(texts):
        text_engine.index(f"d{i}", t)
    text_engine.recall("warm up the word statistics", top_k=10)
    lat_r = time_calls(lambda q: text_engine.recall(q, top_k=10), queries, passes=1)
    workload = (f"top10, {n} docs (corpus paragraphs, one passage, single-view codes, IDF loaded), "
                f"{len(queries)} queries of 2-5 words; recall: the text side indexing the same paragraphs, "
                f"no model; other benchmarks may share the machine")
    r50 = percentile(lat_r, 0.5)
    for name, lat in (("zir_search_crystalline_quantized_FullHybrid", lat_h), ("zir_recall", lat_r)):
        p50, p95 = percentile(lat, 0.5), percentile(lat, 0.95)
        print(f"fullhybrid_top10,{name},{n},{len(lat)},{p50 / 1e3:.1f},{p95 / 1e3:.1f},"
              f"{statistics.fmean(lat) / 1e3:.1f},{p50 / r50:.2f},\"{workload}\",\"{mach}\"", flush=True)


def add_docs_case(zc, docs, n, view16, mach):
    x = embeddings(n, 31)
    mean = x.mean(axis=0).astype(np.float32)
    engine = mean_centred_engine(zc, mean, view16)
    ids = [f"d{i}" for i in range(n)]
    spent = add_in_batches(engine, ids, x, words_of(docs[:n]), 1000)
    workload = (f"{n} docs in batches of 1000 (384 floats each as Python lists, word lists of corpus "
                f"paragraphs), {'16-view' if view16 else 'single-view'}; time inside the call, list building "
                f"excluded")
    print(f"add_docs,zir_add_crystalline_docs,{n},{'16-view' if view16 else 'single-view'},{n / spent:.0f},"
          f"{spent:.2f},\"{workload}\",\"{mach}\"", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", type=Path, default=HERE / "data")
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--hybrid-sizes", default="10000,100000")
    ap.add_argument("--hybrid-queries", type=int, default=300)
    ap.add_argument("--cases", default="semantic,hybrid,add")
    ap.add_argument("--before-module", type=Path,
                    help="another build's zir_candle .so, measured beside the installed one")
    ap.add_argument("--semantic-scale", type=float, default=1.0,
                    help="fraction of the semantic cases' document counts (quick runs)")
    ap.add_argument("--semantic-worker", type=int, help=argparse.SUPPRESS)  # thread count of a worker
    args = ap.parse_args()
    mach = machine()
    if args.semantic_worker is not None:
        semantic_worker(args, mach)
        return
    cases = set(args.cases.split(","))
    if "semantic" in cases:
        semantic_cases(args)
    if not cases & {"hybrid", "add"}:
        return

    import zir_candle as zc

    docs, queries = ensure_corpus(args.data, args.docs, 1000)
    if len(docs) < args.docs:
        print(f"# corpus holds only {len(docs)} documents", file=sys.stderr)
    if "hybrid" in cases:
        print("case,engine,docs,queries,p50_us,p95_us,mean_us,p50_vs_recall,workload,machine")
        for n in (int(s) for s in args.hybrid_sizes.split(",")):
            hybrid_case(zc, docs, n, queries[: args.hybrid_queries], mach)
    if "add" in cases:
        print("case,engine,docs,codes,docs_per_s,seconds,workload,machine")
        for view16 in (False, True):
            add_docs_case(zc, docs, args.docs, view16, mach)


if __name__ == "__main__":
    main()
