#!/usr/bin/env python3
"""Hybrid search latency: zir_candle's search_hybrid (back end "obx_dropin") beside its twin, the
quantized crystalline search search_crystalline_quantized, on the same corpus, IDF table and
queries, route by route (each route forced on both engines).

Workload: N one-passage documents (100,000 by default) with 384-float embeddings (unit vectors
around 64 random topic centres) and 16-view codes; document words drawn from a Zipf-distributed
synthetic vocabulary of 20,000 words (20 to 60 words each); an IDF table ln(N / df) + 1 over
that vocabulary; 3-word queries taken from a document's words, the query embedding that
document's embedding plus noise; top_k 10.

The hybrid search asks its base ranking for min(N, 10,000) hits before the cut to top_k and
prints its route lines (two lines per query on the lexical and semantic routes; standard error
goes to /dev/null here, so the figure holds the write calls but no terminal). To show what that
extra work costs, the crystalline search runs twice: with top_k 10 (the peer, as a caller uses
it) and with top_k = min(N, 10,000) (the same base size as the hybrid side).

Output: one CSV line per (route, engine) with p50/p95/mean latency in microseconds, the ratio of
the p50 to the crystalline top_k 10 p50, and the workload and machine columns.
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

import numpy as np

from bench_common import machine, percentile

DIM = 384
VOCAB = 20000
ROUTES = ["PureLexical", "PureSemantic", "FullHybrid"]


def make_corpus(n, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((64, DIM)).astype(np.float32)
    emb = centres[rng.integers(0, 64, n)] + 0.7 * rng.standard_normal((n, DIM)).astype(np.float32)
    emb /= np.linalg.norm(emb, axis=1, keepdims=True)
    words = [f"w{i}" for i in range(VOCAB)]
    ranks = np.minimum(rng.zipf(1.2, size=n * 60) - 1, VOCAB - 1)
    lengths = rng.integers(20, 61, n)
    doc_words, pos = [], 0
    for length in lengths:
        doc_words.append([words[r] for r in ranks[pos:pos + length]])
        pos += length
    df = np.zeros(VOCAB, dtype=np.int64)
    for ws in doc_words:
        for r in {int(w[1:]) for w in ws}:
            df[r] += 1
    idf = (np.log(n / np.maximum(df, 1)) + 1.0).astype(np.float32)
    return emb, doc_words, words, idf


def make_queries(emb, doc_words, count, seed):
    rng = np.random.default_rng(seed + 1)
    out = []
    for d in rng.integers(0, len(doc_words), count):
        ws = doc_words[d]
        picks = [ws[i] for i in rng.choice(len(ws), 3, replace=False)]
        q = emb[d] + 0.3 * rng.standard_normal(DIM).astype(np.float32) / np.sqrt(DIM)
        out.append((" ".join(picks), q.astype(np.float32).tolist()))
    return out


def timed(fn, queries):
    lat = []
    for text, q in queries:
        t0 = time.perf_counter_ns()
        fn(text, q)
        lat.append((time.perf_counter_ns() - t0) / 1000.0)
    return lat


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--top-k", type=int, default=10)
    ap.add_argument("--seed", type=int, default=11)
    args = ap.parse_args()

    import zir_candle

    # Route lines, batch lines and the no-model line go to /dev/null (fd 2 itself, since the
    # engine writes to the descriptor).
    saved_stderr = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    try:
        emb, doc_words, words, idf = make_corpus(args.docs, args.seed)
        queries = make_queries(emb, doc_words, args.queries, args.seed)
        mean = emb.mean(axis=0).astype(np.float32).tolist()
        ids = [f"doc{i}" for i in range(args.docs)]
        flat = emb.ravel()
        counts = [1] * args.docs
        gammas = [1.0] * args.docs

        hybrid = zir_candle.ZirEngine(backend="obx_dropin")
        hybrid.create_hybrid_engine(DIM, mean)
        hybrid.load_hybrid_idf(words, idf.tolist())
        hybrid.set_hybrid_16view(True)
        t0 = time.perf_counter()
        hybrid.add_hybrid_docs(ids, flat, counts, gammas, doc_words)
        hybrid_add_s = time.perf_counter() - t0

        crystalline = zir_candle.ZirEngine()
        crystalline.set_crystalline_corpus_mean(mean)
        crystalline.load_crystalline_idf(words, idf.tolist())
        crystalline.set_crystalline_16view(True)
        t0 = time.perf_counter()
        crystalline.add_crystalline_docs(ids, flat, counts, gammas, doc_words)
        crystalline_add_s = time.perf_counter() - t0
        base = min(args.docs, 10_000)

        rows = []
        for route in ROUTES:
            hybrid.set_hybrid_force_route(route)
            crystalline.set_crystalline_force_route(route)
            cases = [
                ("crystalline top_k", lambda t, q: crystalline.search_crystalline_quantized(q, t, args.top_k)),
                ("crystalline top_k=base", lambda t, q: crystalline.search_crystalline_quantized(q, t, base)),
                ("hybrid", lambda t, q: hybrid.search_hybrid(t, q, 0.5, args.top_k)),
            ]
            for _, fn in cases:  # warm-up pass
                timed(fn, queries[: max(1, len(queries) // 10)])
            # Each query runs on every case in turn (the order rotating from query to query), so
            # that load from other processes falls on all cases alike.
            results = {name: [] for name, _ in cases}
            for i, query in enumerate(queries):
                for j in range(len(cases)):
                    name, fn = cases[(i + j) % len(cases)]
                    results[name] += timed(fn, [query])
            ref = percentile(results["crystalline top_k"], 0.5)
            for name, lat in results.items():
                p50 = percentile(lat, 0.5)
                rows.append((route, name, p50, percentile(lat, 0.95), statistics.fmean(lat), p50 / ref))
    finally:
        os.dup2(saved_stderr, 2)
        os.close(devnull)

    # The hybrid side's printed lines: two write calls per query on the lexical and semantic
    # routes, timed here on the same descriptor setup (standard error to /dev/null).
    lines = ["✅ Using PureSemantic path - NO lexical search\n".encode(), "   PureSemantic returned 10 results\n".encode()]
    fd = os.open(os.devnull, os.O_WRONLY)
    t0 = time.perf_counter_ns()
    for _ in range(10000):
        for line in lines:
            os.write(fd, line)
    lines_us = (time.perf_counter_ns() - t0) / 10000 / 1000.0
    os.close(fd)

    workload = (f"{args.docs} one-passage docs dim {DIM} 16-view; zipf vocab {VOCAB}; "
                f"{args.queries} 3-word queries; top_k {args.top_k}; route forced")
    print(f"# add_docs seconds: hybrid {hybrid_add_s:.2f}, crystalline {crystalline_add_s:.2f}")
    print(f"# route lines: {lines_us:.2f} us per query (two writes to /dev/null)")
    print("route,engine,p50_us,p95_us,mean_us,p50_ratio_to_crystalline_top_k,workload,machine")
    for route, name, p50, p95, mean_us, ratio in rows:
        print(f"{route},{name},{p50:.1f},{p95:.1f},{mean_us:.1f},{ratio:.3f},{workload},{machine()}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
