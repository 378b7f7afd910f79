"""Needle and pass-key retrieval on a generated haystack, on both back ends.

The haystack is real text: paragraphs of the Python standard library's docstrings (see demo.py).
Into some paragraphs a sentence is hidden: a pass key ("The pass key for vault 17 is 90412.") or
a needle ("The secret ingredient of the harbour stew is saffron."). Each hidden sentence gets a
query asking for it ("What is the pass key for vault 17?"), whose expected document is the
paragraph that holds it. The corpus is indexed with `index_mteb`, searched with `search_mteb`
under a task name containing "needle" (keyword and query-id boosts on), and evaluated with
`evaluate_retrieval` (first hit expected, or the extended relevance rule).

Document ids are plain ("hay0042"), so the query-id boost never names a document here.

    PYTHONPATH=build/cmake python3 examples/needle_task.py [--docs 400] [--keys 40] [--model DIR]

Without --model the demo model is used (tools/make_demo_model.py builds it once). Prints one CSV
line per back end: backend,docs,queries,search_top1,correct,extended,total,ms_per_query_search,
ms_per_query_eval,index_s.
"""
from __future__ import annotations

import argparse
import random
import sys
import time
from pathlib import Path

import zir_candle

sys.path.insert(0, str(Path(__file__).resolve().parent))
from demo import demo_model_dir, stdlib_paragraphs  # noqa: E402

PLACES = ["harbour", "lighthouse", "orchard", "observatory", "granary", "monastery", "foundry", "vineyard",
          "citadel", "aqueduct", "boathouse", "windmill", "quarry", "bakery", "chapel", "tannery"]
THINGS = ["saffron", "cinnamon", "juniper", "cardamom", "tamarind", "anise", "sorrel", "fennel", "nutmeg",
          "sumac", "lovage", "mace", "caraway", "chervil", "galangal", "hyssop"]


def make_task(n_docs: int, n_keys: int, seed: int = 7):
    rng = random.Random(seed)
    paragraphs = [text for _, text in stdlib_paragraphs(n_docs)]
    ids = [f"hay{i:04d}" for i in range(len(paragraphs))]
    hosts = rng.sample(range(len(paragraphs)), n_keys)
    queries, expected = [], []
    for k, host in enumerate(hosts):
        if k % 2 == 0:
            vault = rng.randrange(10, 999)
            key = rng.randrange(10000, 99999)
            hidden = f"The pass key for vault {vault} is {key}."
            query = f"What is the pass key for vault {vault}?"
        else:
            place = PLACES[k % len(PLACES)] + f" {k}"
            hidden = f"The secret ingredient of the {place} stew is {rng.choice(THINGS)}."
            query = f"What is the secret ingredient of the {place} stew?"
        words = paragraphs[host].split(" ")
        at = rng.randrange(len(words) + 1)
        paragraphs[host] = " ".join(words[:at] + [hidden] + words[at:])
        queries.append(query)
        expected.append([ids[host]])
    return ids, paragraphs, queries, expected


def run(backend: str, model_dir: Path, task):
    ids, texts, queries, expected = task
    engine = zir_candle.ZirEngine(str(model_dir), backend=backend)
    t0 = time.perf_counter()
    engine.index_mteb(ids, texts, "NeedleHaystack")
    index_s = time.perf_counter() - t0
    qids = [f"q{i}" for i in range(len(queries))]
    t0 = time.perf_counter()
    run_result = engine.search_mteb(qids, queries, "NeedleHaystack", 10)
    search_ms = (time.perf_counter() - t0) * 1000 / len(queries)
    top1 = 0
    for qid, exp in zip(qids, expected):
        scores = run_result.get(qid, {})
        if scores and max(scores, key=scores.get) in exp:
            top1 += 1
    t0 = time.perf_counter()
    correct, extended, total = engine.evaluate_retrieval(qids, queries, expected, 10)
    eval_ms = (time.perf_counter() - t0) * 1000 / len(queries)
    return top1, correct, extended, total, search_ms, eval_ms, index_s


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--docs", type=int, default=400)
    ap.add_argument("--keys", type=int, default=40)
    ap.add_argument("--model", type=Path, default=None)
    args = ap.parse_args(argv)
    model_dir = args.model or demo_model_dir()
    task = make_task(args.docs, args.keys)
    print("backend,docs,queries,search_top1,correct,extended,total,ms_per_query_search,ms_per_query_eval,index_s")
    for backend in ("crystalline", "obx_dropin"):
        top1, correct, extended, total, search_ms, eval_ms, index_s = run(backend, model_dir, task)
        print(f"{backend},{len(task[0])},{len(task[2])},{top1},{correct},{extended},{total},"
              f"{search_ms:.2f},{eval_ms:.2f},{index_s:.2f}", flush=True)


if __name__ == "__main__":
    main()
