#!/usr/bin/env python3
"""Quantized crystalline search against its peers, all measured in one run.

Cases (CSV lines, workload and machine in every line):
  semantic_top10  PureSemantic over N one-passage documents (the engine's pool: ZIR_NUM_THREADS or
                  every CPU) (16-view codes of 768 bytes and
                  single-view codes of 48 bytes), queries per second, beside FAISS IndexBinaryFlat
                  on the same codes (every thread count measured; the fastest is the reference) and
                  a plain popcount scan written here in C (64-bit POPCNT, top 10 kept in a small
                  sorted array; 1 thread and all threads, the fastest is the reference). Bytes
                  scanned per second are printed beside the read bandwidth measured in this run
                  (a summing loop over a buffer of the same size as the codes, and over 1 GiB).
  fullhybrid_top10  FullHybrid latency p50/p95 at 10,000 and 100,000 documents beside recall
                  (the text side's ranked search) on the same texts and queries.
  add_docs        add_crystalline_docs of 100,000 documents in batches of 1,000: documents/s.

Documents are the paragraphs of bench/corpus/build_corpus.py (built into bench/data when missing);
embeddings are synthetic (384 normal floats, L2-normalised, fixed seed): no model is loaded.
The codes FAISS and the scan read are made here with NumPy by the same rule as the engine's
quantizer, and the first query checks that the three agree on the best distance.
"""
from __future__ import annotations

import argparse
import ctypes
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

/* Sums a buffer as 64-bit words on `threads` threads (the read-bandwidth probe). */
uint64_t read_sum(const uint64_t* p, uint64_t words, int threads) {
  uint64_t s = 0;
#pragma omp parallel for num_threads(threads) reduction(+:s) schedule(static)
  for (uint64_t i = 0; i < words; ++i) s += p[i];
  return s;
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
    so.read_sum.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int]
    so.read_sum.restype = ctypes.c_uint64
    return so


def ensure_corpus(data: Path, docs: int, queries: int):
    corpus, qfile = data / "corpus.txt", data / "queries.txt"
    if not (corpus.exists() and qfile.exists()):
        subprocess.run([sys.executable, str(HERE / "corpus" / "build_corpus.py"), "--out", str(data),
                        "--docs", str(docs), "--queries", str(queries)], check=True)
    return corpus.read_text(encoding="utf-8").splitlines(), [
        q for q in qfile.read_text(encoding="utf-8").splitlines() if q.strip()]


def embeddings(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, DIM), dtype=np.float32)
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


def bandwidth(so, nbytes, threads_list, reps=5):
    buf = np.ones(nbytes // 8, dtype=np.uint64)
    best = 0.0
    for t in threads_list:
        so.read_sum(buf.ctypes.data, buf.size, t)
        t0 = time.perf_counter()
        for _ in range(reps):
            so.read_sum(buf.ctypes.data, buf.size, t)
        best = max(best, nbytes * reps / (time.perf_counter() - t0))
    return best


def mean_centred_engine(zc, mean, view16=None):
    """A fresh engine whose quantized side is centred on `mean` (16-view when asked)."""
    engine = zc.ZirEngine()
    engine.set_crystalline_corpus_mean(mean.tolist())
    if view16 is not None:
        engine.set_crystalline_16view(view16)
    return engine


def semantic_case(zc, faiss, so, docs, n, view16, queries, threads_list, mach):
    x = embeddings(n, 11)
    mean = x.mean(axis=0).astype(np.float32)
    engine = mean_centred_engine(zc, mean, view16)
    ids = [f"d{i}" for i in range(n)]
    add_in_batches(engine, ids, x, words_of(docs[:n]), 2000)
    engine.set_crystalline_force_route("PureSemantic")
    scale = view16_scale(x, mean) if view16 else None
    codes = numpy_codes(x, mean, view16, scale)
    nbytes = codes.shape[1]
    qx = embeddings(queries, 12)
    qcodes = numpy_codes(qx, mean, view16, scale)
    qlists = [q.tolist() for q in qx]

    # Agreement on the first query: best distance of the engine, FAISS and the scan.
    index = faiss.IndexBinaryFlat(nbytes * 8)
    index.add(codes)
    fd, _ = index.search(qcodes[:1], 10)
    sd = np.zeros(64, dtype=np.uint32)
    si = np.zeros(64, dtype=np.uint32)
    so.scan(codes.ctypes.data, qcodes[0].ctypes.data, n, nbytes, 10, 1, sd.ctypes.data, si.ctypes.data)
    ours = engine.search_crystalline_quantized(qlists[0], "", 10)
    maxd = 384.0
    our_best = (1.0 - ours[0][1]) * maxd * (16 if view16 else 1)
    if not (int(fd[0][0]) == int(sd[0]) and abs(our_best - sd[0]) < 0.5):
        print(f"# codes disagree: faiss {fd[0][0]} scan {sd[0]} engine {our_best}", file=sys.stderr)

    rows = []
    lat = time_calls(lambda q: engine.search_crystalline_quantized(q, "", 10), qlists)
    pool = int(os.environ.get("ZIR_NUM_THREADS", "0") or 0) or os.cpu_count()
    rows.append(("zir_search_crystalline_quantized", pool, lat))
    faiss_best = None
    for t in threads_list:
        faiss.omp_set_num_threads(t)
        qs = [qcodes[i:i + 1] for i in range(queries)]
        lat = time_calls(lambda q: index.search(q, 10), qs)
        rows.append((f"faiss_{faiss.__version__}_IndexBinaryFlat", t, lat))
        if faiss_best is None or statistics.fmean(lat) < statistics.fmean(faiss_best):
            faiss_best = lat
    scan_best = None
    for t in sorted({1, os.cpu_count()}):
        lat = time_calls(lambda q: so.scan(codes.ctypes.data, q.ctypes.data, n, nbytes, 10, t, sd.ctypes.data,
                                           si.ctypes.data), list(qcodes))
        rows.append(("plain_popcount_scan_c", t, lat))
        if scan_best is None or statistics.fmean(lat) < statistics.fmean(scan_best):
            scan_best = lat
    bw_codes = bandwidth(so, codes.nbytes, sorted({1, os.cpu_count()}))
    bw_big = bandwidth(so, 1 << 30, [os.cpu_count()], reps=3)
    workload = (f"top10 PureSemantic, {n} one-passage docs, {'16-view' if view16 else 'single-view'} codes "
                f"of {nbytes} B ({codes.nbytes / 1e6:.1f} MB), {queries} queries x2 passes (best pass); "
                f"read bandwidth {bw_codes / 1e9:.1f} GB/s over a buffer of the codes' size, "
                f"{bw_big / 1e9:.1f} GB/s over 1 GiB; other benchmarks may share the machine")
    faiss_mean = statistics.fmean(faiss_best)
    scan_mean = statistics.fmean(scan_best)
    for name, threads, lat in rows:
        mean_ns = statistics.fmean(lat)
        qps = 1e9 / mean_ns
        print(f"semantic_top10,{name},{n},{nbytes},{threads},{qps:.0f},{percentile(lat, 0.5) / 1e3:.1f},"
              f"{percentile(lat, 0.95) / 1e3:.1f},{codes.nbytes / (mean_ns / 1e9) / 1e9:.2f},"
              f"{faiss_mean / mean_ns:.2f},{scan_mean / mean_ns:.2f},\"{workload}\",\"{mach}\"", flush=True)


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
    args = ap.parse_args()

    import faiss
    import zir_candle as zc

    docs, queries = ensure_corpus(args.data, args.docs, 1000)
    if len(docs) < args.docs:
        print(f"# corpus holds only {len(docs)} documents", file=sys.stderr)
    mach = machine()
    cases = set(args.cases.split(","))
    with tempfile.TemporaryDirectory() as tmp:
        so = build_scan_lib(Path(tmp))
        if "semantic" in cases:
            print("case,engine,docs,code_bytes,threads,qps,p50_us,p95_us,scanned_GB_per_s,vs_faiss_best,"
                  "vs_scan_best,workload,machine")
            threads_list = sorted({1, 2, 4, os.cpu_count()})
            for view16 in (True, False):
                semantic_case(zc, faiss, so, docs, args.docs, view16, args.queries, threads_list, mach)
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
