#!/usr/bin/python3
"""Xapian peer of the recall benchmark: BM25 top 10 with the query words joined by OR.

Runs under the interpreter that Debian's python3-xapian belongs to (/usr/bin/python3), which is
not necessarily the one that runs bench_recall.py; the two exchange plain files and one JSON line.
Reads the first --docs lines of the corpus and the query file, indexes the documents into a
disk database in a temporary directory (terms: lower-cased words, no stemming), runs every query
--passes times and prints {"index_s": .., "passes": [[latency_ns, ...], ...], "hits": ..}.
"""
import argparse
import json
import sys
import tempfile
import time

import xapian


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--queries", required=True)
    ap.add_argument("--docs", type=int, required=True)
    ap.add_argument("--passes", type=int, default=2)
    ap.add_argument("--top-k", type=int, default=10)
    args = ap.parse_args()

    with open(args.corpus, encoding="utf-8") as f:
        docs = [line.rstrip("\n") for _, line in zip(range(args.docs), f)]
    with open(args.queries, encoding="utf-8") as f:
        queries = [line.split() for line in f if line.strip()]

    with tempfile.TemporaryDirectory(prefix="zir_xapian_") as tmp:
        t0 = time.perf_counter()
        db = xapian.WritableDatabase(tmp, xapian.DB_CREATE_OR_OVERWRITE)
        tg = xapian.TermGenerator()  # no stemmer: terms are the lower-cased words
        for i, text in enumerate(docs):
            doc = xapian.Document()
            tg.set_document(doc)
            tg.index_text(text)
            db.add_document(doc)
        db.commit()
        index_s = time.perf_counter() - t0

        enquire = xapian.Enquire(db)
        enquire.set_weighting_scheme(xapian.BM25Weight())
        passes = []
        hits = 0
        for _ in range(args.passes):
            lat = []
            hits = 0
            for words in queries:
                start = time.perf_counter_ns()
                enquire.set_query(xapian.Query(xapian.Query.OP_OR, words))
                mset = enquire.get_mset(0, args.top_k)
                ids = [m.docid for m in mset]
                lat.append(time.perf_counter_ns() - start)
                hits += len(ids)
            passes.append(lat)
        db.close()
    json.dump({"index_s": index_s, "passes": passes, "hits": hits, "version": xapian.version_string()},
              sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
