#!/usr/bin/env python3
"""Recall latency benchmark: zir_candle's recall (no model, top 10) against SQLite FTS5 BM25 and
Xapian BM25, both with the query words joined by OR, on the same corpus and queries.

The corpus is 100,000 paragraphs of English text found on the machine (bench/corpus/
build_corpus.py builds it into bench/data/ when it is missing); the queries are 1,000 queries of
2 to 5 words drawn from the corpus. Each engine indexes the first N documents (N = 10,000 and
100,000 by default), answers every query once to warm up, then once more for the figures.
zir_candle's warm-up pass is also reported, since its posting lists are built on first use.

A second case, "index one document then recall", measures the loop that an application feeding
documents while answering queries runs: on the index of N documents, each round indexes one new
document (a corpus paragraph under a new id) and then answers one query; the figure is the time
of the whole round, and of the query alone. FTS5 runs the same rounds (an INSERT, then the query).

Xapian runs under the interpreter that Debian's python3-xapian is built for (/usr/bin/python3),
in a subprocess (bench_recall_xapian.py) reading the same files; the package is installed with
apt-get when it is missing and the script runs as root, else that peer is skipped.

Output: one CSV line per (size, engine) with p50/p95/mean latency in microseconds, the ratio to
FTS5, and the workload and machine columns.
"""
from __future__ import annotations

import argparse
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import time
from pathlib import Path

from bench_common import machine, percentile

HERE = Path(__file__).resolve().parent
SYSTEM_PYTHON = "/usr/bin/python3"


def summary(lat_ns):
    us = [v / 1000.0 for v in lat_ns]
    return percentile(us, 0.5), percentile(us, 0.95), statistics.fmean(us)



def ensure_corpus(data: Path, docs: int, queries: int):
    corpus, qfile = data / "corpus.txt", data / "queries.txt"
    if corpus.exists() and qfile.exists():
        return corpus, qfile
    subprocess.run([sys.executable, str(HERE / "corpus" / "build_corpus.py"), "--out", str(data),
                    "--docs", str(docs), "--queries", str(queries)], check=True)
    return corpus, qfile


def ensure_xapian() -> bool:
    probe = [SYSTEM_PYTHON, "-c", "import xapian"]
    if not Path(SYSTEM_PYTHON).exists():
        return False
    if subprocess.run(probe, capture_output=True).returncode == 0:
        return True
    if os.geteuid() != 0:
        print("python3-xapian is missing and this is not root: Xapian peer skipped", file=sys.stderr)
        return False
    print("installing python3-xapian with apt-get", file=sys.stderr)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], env=env, check=False)
    subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", "python3-xapian"], env=env,
                   check=False)
    return subprocess.run(probe, capture_output=True).returncode == 0


def fts5_query(words):
    return " OR ".join('"' + w.replace('"', '""') + '"' for w in words)


def run_fts5(docs, queries, top_k, passes):
    t0 = time.perf_counter()
    db = sqlite3.connect(":memory:")
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
    db.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)", ((i + 1, d) for i, d in enumerate(docs)))
    db.commit()
    index_s = time.perf_counter() - t0
    sql = "SELECT rowid, bm25(docs) FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT ?"
    texts = [fts5_query(q.split()) for q in queries]
    runs = []
    for _ in range(passes):
        lat = []
        for text in texts:
            start = time.perf_counter_ns()
            db.execute(sql, (text, top_k)).fetchall()
            lat.append(time.perf_counter_ns() - start)
        runs.append(lat)
    candidates = [db.execute("SELECT count(*) FROM docs WHERE docs MATCH ?", (t,)).fetchone()[0] for t in texts]
    return db, index_s, runs, candidates


def update_rounds(docs, queries, rounds, seed=5):
    """(new document text, query) of each round of the index-then-recall case."""
    import random

    rng = random.Random(seed)
    return [(docs[rng.randrange(len(docs))], queries[rng.randrange(len(queries))]) for _ in range(rounds)]


def fts5_update_loop(db, n, plan, top_k):
    sql = "SELECT rowid, bm25(docs) FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT ?"
    total, query_only = [], []
    for i, (text, q) in enumerate(plan):
        match = fts5_query(q.split())
        start = time.perf_counter_ns()
        db.execute("INSERT INTO docs(rowid, body) VALUES (?, ?)", (n + 1 + i, text))
        mid = time.perf_counter_ns()
        db.execute(sql, (match, top_k)).fetchall()
        end = time.perf_counter_ns()
        total.append(end - start)
        query_only.append(end - mid)
    return total, query_only


def zir_update_loop(engine, plan, top_k):
    total, query_only = [], []
    for i, (text, q) in enumerate(plan):
        start = time.perf_counter_ns()
        engine.index(f"u{i}", text)
        mid = time.perf_counter_ns()
        engine.recall(q, top_k=top_k)
        end = time.perf_counter_ns()
        total.append(end - start)
        query_only.append(end - mid)
    return total, query_only


def run_zir(docs, queries, top_k, passes):
    import zir_candle

    engine = zir_candle.ZirEngine()
    t0 = time.perf_counter()
    for i, d in enumerate(docs):
        engine.index(f"d{i}", d)
    index_s = time.perf_counter() - t0
    # The first recall after indexing builds the word statistics once.
    start = time.perf_counter_ns()
    engine.recall("warm up the word statistics", top_k=top_k)
    first_ns = time.perf_counter_ns() - start
    runs = []
    for _ in range(passes):
        lat = []
        for q in queries:
            start = time.perf_counter_ns()
            engine.recall(q, top_k=top_k)
            lat.append(time.perf_counter_ns() - start)
        runs.append(lat)
    return engine, index_s, runs, first_ns


def run_xapian(corpus: Path, qfile: Path, n, top_k, passes):
    out = subprocess.run([SYSTEM_PYTHON, str(HERE / "bench_recall_xapian.py"), "--corpus", str(corpus),
                          "--queries", str(qfile), "--docs", str(n), "--top-k", str(top_k),
                          "--passes", str(passes)], capture_output=True, text=True, check=True)
    res = json.loads(out.stdout.strip().splitlines()[-1])
    return res["index_s"], res["passes"], res["version"]


def main():
    ap = argparse.ArgumentParser(description="recall vs FTS5 vs Xapian latency")
    ap.add_argument("--data", type=Path, default=HERE / "data")
    ap.add_argument("--sizes", default="10000,100000")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--top-k", type=int, default=10)
    ap.add_argument("--no-xapian", action="store_true")
    ap.add_argument("--update-rounds", type=int, default=100,
                    help="rounds of the index-one-document-then-recall case (0: skip it)")
    args = ap.parse_args()

    sizes = [int(s) for s in args.sizes.split(",")]
    corpus, qfile = ensure_corpus(args.data, max(sizes), args.queries)
    all_docs = corpus.read_text(encoding="utf-8").splitlines()
    queries = [q for q in qfile.read_text(encoding="utf-8").splitlines() if q.strip()][: args.queries]
    if len(all_docs) < max(sizes):
        print(f"corpus holds only {len(all_docs)} documents", file=sys.stderr)
    with_xapian = not args.no_xapian and ensure_xapian()
    mach = machine()
    words = [len(q.split()) for q in queries]

    print("case,engine,docs,queries,p50_us,p95_us,mean_us,p50_vs_fts5,p95_vs_fts5,index_s,"
          "mean_candidates,workload,machine")
    for n in sizes:
        docs = all_docs[:n]
        db, fts_index, fts_runs, cands = run_fts5(docs, queries, args.top_k, 2)
        engine, zir_index, zir_runs, first_ns = run_zir(docs, queries, args.top_k, 2)
        rows = [("zir_recall", zir_index, zir_runs[-1]), ("zir_recall_first_pass", zir_index, zir_runs[0]),
                ("fts5_bm25_or", fts_index, fts_runs[-1])]
        if with_xapian:
            x_index, x_runs, version = run_xapian(corpus, qfile, n, args.top_k, 2)
            rows.append((f"xapian_{version}_bm25_or", x_index, x_runs[-1][: len(queries)]))
        fts_p50, fts_p95, _ = summary(fts_runs[-1])
        workload = (f"top{args.top_k} {len(queries)} queries of {min(words)}-{max(words)} words "
                    f"(mean {statistics.fmean(words):.2f}); recall without a model")
        for name, index_s, lat in rows:
            p50, p95, mean = summary(lat)
            print(f"recall_top{args.top_k},{name},{n},{len(lat)},{p50:.1f},{p95:.1f},{mean:.1f},"
                  f"{p50 / fts_p50:.3f},{p95 / fts_p95:.3f},{index_s:.2f},{statistics.fmean(cands):.0f},"
                  f"\"{workload}\",\"{mach}\"", flush=True)
        print(f"# {n} docs: zir first recall after indexing (word statistics build) "
              f"{first_ns / 1e6:.1f} ms", flush=True)
        if args.update_rounds > 0:
            plan = update_rounds(docs, queries, args.update_rounds)
            fts_total, fts_query = fts5_update_loop(db, n, plan, args.top_k)
            zir_total, zir_query = zir_update_loop(engine, plan, args.top_k)
            f50, f95, _ = summary(fts_total)
            uworkload = (f"{len(plan)} rounds: index 1 new document (corpus paragraph) then top{args.top_k} "
                         f"recall of 1 query; p50/p95 of the whole round; recall without a model")
            for name, total, query_only in (("zir_recall", zir_total, zir_query),
                                            ("fts5_bm25_or", fts_total, fts_query)):
                p50, p95, mean = summary(total)
                q50, _, _ = summary(query_only)
                print(f"index1_then_recall_top{args.top_k},{name},{n},{len(total)},{p50:.1f},{p95:.1f},{mean:.1f},"
                      f"{p50 / f50:.3f},{p95 / f95:.3f},,,\"{uworkload}; query alone p50 {q50:.1f} us\","
                      f"\"{mach}\"", flush=True)
        db.close()
        del engine


if __name__ == "__main__":
    main()
