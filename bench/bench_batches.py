#!/usr/bin/env python3
"""Corpora that arrive in batches: the cost of adding them and the searches over them afterwards,
for this build beside others (e.g. of earlier commits), printed side by side in one run.

Cases (--cases picks some; all by default):
  add     add_hybrid_docs and add_crystalline_docs of a whole corpus in batches of 100, 1,000 and
          10,000: 500,000 two-word ASCII documents, and 20,000 documents of 200 non-ASCII words
          (both Zipf-distributed over a vocabulary that keeps growing); 16-float embeddings, one
          passage each. Figure: CPU seconds of the process (every thread) inside the add calls,
          list building excluded.
  search  100,000 one-passage documents (384-float embeddings around 64 topic centres, 20-60
          words of a Zipf vocabulary of 20,000 words, IDF loaded) added in batches of 100, 1,000
          and 10,000 to a hybrid engine and then to a crystalline one, single-view and 16-view
          codes; then PureLexical and FullHybrid searches (3-word queries taken from a document,
          top 10, route forced) on each engine. Figure: the p50 of the queries' CPU time (the process's,
          every thread: the machine may be shared, and CPU time leaves out the waits for it).
  index   the opposite of a batch: `index(doc_id, text)` of 100,000 real English paragraphs of at
          most 4 KiB (the standard library's docstrings and /usr/share/doc, as bench_indexing.py
          gathers them), one call each, on an engine without a model. Figure: CPU seconds of the
          process (every thread, the background release thread's included) inside the index calls.
          Afterwards the document count, every 100th document, and recall and recall_legacy of 300
          words of the paragraphs are compared.

Each (case, build) runs in a process of its own by default: the builds alternate (the order
swapped every round), each process pinned with taskset when --pin is given, and every figure is
the median over --rounds rounds. With --same-process the builds are loaded into one process
(the way bench_quantized.py --before-module does it), their engines filled batch by batch in
turn, so that all live on one heap. With --concurrent the builds' processes run at the same
time, each pinned to its share of the --pin CPUs (the shares passed on every round): on a shared
machine, load from elsewhere comes in spells of minutes, and this way a spell meets all builds
alike. Besides the ratio of the medians, the table gives the median of the rounds' own
after/before ratios.
Every case also checks that the builds give identical hits (the add cases search their corpus
after adding it).

A build to compare with: `git worktree add /tmp/before <commit>`, configure it into its own build
directory and build the zir_candle target; pass the .so as --before-module, as NAME=PATH to name
its column. --before-module may be given more than once: the table then has a column and a ratio
for each. Standard error (the engines' batch and route lines) goes to /dev/null.
"""
from __future__ import annotations

import argparse
import hashlib
import importlib.machinery
import importlib.util
import json
import os
import pickle
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from bench_common import gather, machine, percentile

HERE = Path(__file__).resolve().parent
BATCHES = (100, 1000, 10000)
ADD_DIM = 16
SEARCH_DIM = 384
SEARCH_DOCS = 100_000
SEARCH_VOCAB = 20_000
INDEX_DOCS = 100_000
INDEX_MAX_BYTES = 4096  # longer "paragraphs" are whole files without a blank line
INDEX_STRETCH = 1_000  # index calls of one build before the next build's engine takes its turn
ROUTES = ("PureLexical", "FullHybrid")
ENGINES = ("hybrid", "crystalline")


def module_from(path):
    """The extension module built at `path`, loaded under the name zir_candle beside any other
    build already loaded (the earlier one is taken out of sys.modules first; both stay usable)."""
    sys.modules.pop("zir_candle", None)
    loader = importlib.machinery.ExtensionFileLoader("zir_candle", str(path))
    spec = importlib.util.spec_from_file_location("zir_candle", str(path), loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


# ---- corpora ------------------------------------------------------------------------------------

NON_ASCII_LETTERS = "äöüßéèêàçñøåæœłžšđ"


def non_ascii_word(i):
    s = ""
    while True:
        s += NON_ASCII_LETTERS[i % len(NON_ASCII_LETTERS)]
        i //= len(NON_ASCII_LETTERS)
        if i == 0:
            return s + "ë"


def add_corpus(kind):
    """(ids, embeddings, word lists) of an add workload."""
    rng = np.random.default_rng(5)
    if kind == "two-word":
        n = 500_000
        ranks = (rng.zipf(1.3, size=(n, 2)) % 300_000).tolist()
        docs = [[f"word{a}", f"term{b}."] for a, b in ranks]
    else:
        n = 20_000
        vocab = [non_ascii_word(i) for i in range(60_000)]
        ranks = (rng.zipf(1.2, size=(n, 200)) % len(vocab)).tolist()
        docs = [[vocab[r] for r in row] for row in ranks]
    emb = rng.standard_normal((n, ADD_DIM)).astype(np.float32)
    return [f"doc{i}" for i in range(n)], emb, docs


def search_corpus():
    """(ids, embeddings, word lists, IDF words, IDF values, queries) of the search workload."""
    rng = np.random.default_rng(11)
    n = SEARCH_DOCS
    centres = rng.standard_normal((64, SEARCH_DIM)).astype(np.float32)
    emb = centres[rng.integers(0, 64, n)] + 0.7 * rng.standard_normal((n, SEARCH_DIM)).astype(np.float32)
    emb /= np.linalg.norm(emb, axis=1, keepdims=True)
    words = [f"w{i}" for i in range(SEARCH_VOCAB)]
    ranks = np.minimum(rng.zipf(1.2, size=n * 60) - 1, SEARCH_VOCAB - 1).tolist()
    lengths = rng.integers(20, 61, n).tolist()
    doc_words, pos = [], 0
    for length in lengths:
        doc_words.append([words[r] for r in ranks[pos:pos + length]])
        pos += length
    df = np.zeros(SEARCH_VOCAB, dtype=np.int64)
    for ws in doc_words:
        for r in {int(w[1:]) for w in ws}:
            df[r] += 1
    idf = (np.log(n / np.maximum(df, 1)) + 1.0).astype(np.float32).tolist()
    queries = []
    for d in rng.integers(0, n, 200).tolist():
        ws = doc_words[d]
        picks = [ws[i] for i in rng.choice(len(ws), 3, replace=False)]
        q = emb[d] + 0.3 * rng.standard_normal(SEARCH_DIM).astype(np.float32) / np.sqrt(SEARCH_DIM)
        queries.append((" ".join(picks), q.astype(np.float32).tolist()))
    return [f"doc{i}" for i in range(n)], emb, doc_words, words, idf, queries


# ---- engines --------------------------------------------------------------------------------------

class Engine:
    """One engine of one build, behind the calls the cases make."""

    def __init__(self, zc, kind, dim, mean, view16=False):
        self.kind = kind
        if kind == "hybrid":
            self.e = zc.ZirEngine(backend="obx_dropin")
            self.e.create_hybrid_engine(dim, mean)
            if view16:
                self.e.set_hybrid_16view(True)
        else:
            self.e = zc.ZirEngine()
            self.e.set_crystalline_corpus_mean(mean)
            if view16:
                self.e.set_crystalline_16view(True)

    def add(self, *batch):
        (self.e.add_hybrid_docs if self.kind == "hybrid" else self.e.add_crystalline_docs)(*batch)

    def load_idf(self, words, values):
        (self.e.load_hybrid_idf if self.kind == "hybrid" else self.e.load_crystalline_idf)(words, values)

    def route(self, name):
        (self.e.set_hybrid_force_route if self.kind == "hybrid" else self.e.set_crystalline_force_route)(name)

    def search(self, text, q):
        if self.kind == "hybrid":
            return self.e.search_hybrid(text, q, 0.5, 10)
        return self.e.search_crystalline_quantized(q, text, 10)


def index_corpus():
    """(paragraphs, queries) of the index workload. The queries are single words of the
    paragraphs: for a word the index does not hold, and for several words, recall's answer can
    change from one process to the next in any build (the fuzzy candidates that tie at the cut and
    the order in which the words' scores are summed follow hash order), so only single known words
    tell two builds apart reliably."""
    paragraphs = gather(INDEX_DOCS, max_bytes=INDEX_MAX_BYTES)
    rng = np.random.default_rng(13)
    queries = []
    while len(queries) < 300:
        words = [w.strip(".,;:!?()[]'\"") for w in paragraphs[int(rng.integers(len(paragraphs)))].lower().split()]
        words = [w for w in words if len(w) >= 3 and w.isascii() and w.isalpha()]
        if words:
            queries.append(words[int(rng.integers(len(words)))])
    return paragraphs, queries


def batches_of(ids, emb, docs, batch):
    """The argument lists of every batch, built before any timing."""
    out = []
    for s in range(0, len(ids), batch):
        k = len(ids[s:s + batch])
        out.append((ids[s:s + batch], emb[s:s + k].ravel().tolist(), [1] * k, [1.0] * k, docs[s:s + batch]))
    return out


def fill(engines, batches):
    """Adds every batch to every engine, the engines taking turns batch by batch; the CPU seconds
    each spent inside its add calls."""
    spent = [0.0] * len(engines)
    for batch in batches:
        for i, engine in enumerate(engines):
            t0 = time.process_time()
            engine.add(*batch)
            spent[i] += time.process_time() - t0
    return spent


def digest(results):
    return hashlib.sha1(repr(results).encode()).hexdigest()[:12]


# ---- the cases, run in a worker -------------------------------------------------------------------

def run_add(modules, case, data):
    """case = add/<engine>/<corpus>/<batch>: the CPU seconds of each build and its hits digest."""
    _, kind, corpus, batch = case.split("/")
    with open(Path(data) / f"add-{corpus}.pickle", "rb") as f:
        ids, emb, docs = pickle.load(f)
    batches = batches_of(ids, emb, docs, int(batch))
    del emb
    engines = [Engine(zc, kind, ADD_DIM, [0.0] * ADD_DIM) for zc in modules]
    spent = fill(engines, batches)
    del batches
    probes = [" ".join(docs[d]) for d in range(0, len(docs), len(docs) // 20)]
    out = []
    for engine, cpu in zip(engines, spent):
        engine.route("PureLexical")
        hits = [engine.search(text, [0.0] * ADD_DIM) for text in probes]
        out.append({"value": cpu, "digest": digest(hits)})
    return out


def run_search(modules, case, data):
    """case = search/<batch>/<view>: per (engine, route) the p50 CPU time in microseconds of each
    build and its hits digest."""
    _, batch, view = case.split("/")
    with open(Path(data) / "search.pickle", "rb") as f:
        ids, emb, docs, words, idf, queries = pickle.load(f)
    mean = emb.mean(axis=0).astype(np.float32).tolist()
    batches = batches_of(ids, emb, docs, int(batch))
    del emb
    view16 = view == "16-view"
    per_build = [[Engine(zc, kind, SEARCH_DIM, mean, view16) for kind in ENGINES] for zc in modules]
    for k in range(len(ENGINES)):  # the hybrid engines first, then the crystalline ones
        column = [engines[k] for engines in per_build]
        for engine in column:
            engine.load_idf(words, idf)
        fill(column, batches)
    del batches
    out = [{} for _ in modules]
    for k, kind in enumerate(ENGINES):
        for route in ROUTES:
            count = 200 if route == "PureLexical" else 40
            asked = queries[:count]
            for engines in per_build:
                engines[k].route(route)
                for text, q in asked[:5]:  # warm-up
                    engines[k].search(text, q)
            lat = [[] for _ in modules]
            hits = [[] for _ in modules]
            # The builds take turns query by query, so that load from elsewhere meets both.
            for text, q in asked:
                for b, engines in enumerate(per_build):
                    t0 = time.process_time_ns()
                    hits[b].append(engines[k].search(text, q))
                    lat[b].append(time.process_time_ns() - t0)
            for b in range(len(modules)):
                out[b][f"{kind}/{route}"] = {"value": percentile(lat[b], 0.5) / 1e3, "digest": digest(hits[b])}
    return out


def run_index(modules, case, data):
    """case = index/paragraphs: the CPU seconds of each build's index calls and its hits digest."""
    with open(Path(data) / "index.pickle", "rb") as f:
        paragraphs, queries = pickle.load(f)
    ids = [f"doc{i}" for i in range(len(paragraphs))]
    engines = [zc.ZirEngine() for zc in modules]
    spent = [0.0] * len(engines)
    # The engines take turns stretch by stretch, so that load from elsewhere meets all of them.
    for s in range(0, len(ids), INDEX_STRETCH):
        calls = list(zip(ids[s:s + INDEX_STRETCH], paragraphs[s:s + INDEX_STRETCH]))
        for i, engine in enumerate(engines):
            index = engine.index
            t0 = time.process_time()
            for doc_id, text in calls:
                index(doc_id, text)
            spent[i] += time.process_time() - t0
    out = []
    for engine, cpu in zip(engines, spent):
        hits = ([engine.doc_count()] + [engine.get_document(doc_id) for doc_id in ids[::100]] +
                [(engine.recall(q, 10), engine.recall_legacy(q, 10)) for q in queries])
        out.append({"value": cpu, "digest": digest(hits)})
    return out


def worker(args):
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    import gc
    gc.disable()  # the collector's passes over millions of list items would dominate the adds
    modules = [module_from(p) for p in args.worker_modules.split(",")]
    run = {"add": run_add, "search": run_search, "index": run_index}[args.worker_case.split("/")[0]]
    print(json.dumps(run(modules, args.worker_case, args.data)), flush=True)


# ---- the parent ---------------------------------------------------------------------------------

def cases_of(selected):
    out = []
    if "add" in selected:
        out += [f"add/{kind}/{corpus}/{b}" for corpus in ("two-word", "non-ascii") for kind in ENGINES
                for b in BATCHES]
    if "search" in selected:
        out += [f"search/{b}/{view}" for view in ("single-view", "16-view") for b in BATCHES]
    if "index" in selected:
        out.append("index/paragraphs")
    return out


def start_worker(modules, case, data, threads, pin):
    cmd = [sys.executable, str(Path(__file__).resolve()), "--worker-case", case, "--worker-modules",
           ",".join(str(m) for m in modules), "--data", str(data)]
    if pin:
        cmd = ["taskset", "-c", pin] + cmd
    env = dict(os.environ, ZIR_NUM_THREADS=str(threads))
    return subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True)


def result_of(proc):
    out, _ = proc.communicate()
    if proc.returncode != 0:
        raise subprocess.CalledProcessError(proc.returncode, proc.args, out)
    return json.loads(out.strip().splitlines()[-1])


def run_worker(modules, case, data, threads, pin):
    return result_of(start_worker(modules, case, data, threads, pin))


def cpus_of(pin):
    """The CPUs of a taskset list such as "2-5" or "6,7"."""
    out = []
    for part in pin.split(","):
        first, _, last = part.partition("-")
        out += list(range(int(first), int(last or first) + 1))
    return out


def flatten(case, result):
    """{row name: {"value", "digest"}} of one build's result."""
    if not case.startswith("search/"):
        return {case: result}
    return {f"{case}/{key}": v for key, v in result.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--before-module", action="append", default=[], metavar="[NAME=]PATH",
                    help="another build's zir_candle .so, measured beside this one (may be repeated; NAME heads "
                         "its column)")
    ap.add_argument("--after-module", type=Path, help="this build's .so (default: the zir_candle on the path)")
    ap.add_argument("--cases", default="add,search,index", help="add, search, index, or a list of them or of case names")
    ap.add_argument("--threads", default="1,4", help="ZIR_NUM_THREADS values, one process each")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--pin", help="CPU list for taskset (e.g. 2-5); as many CPUs as threads are asked for")
    ap.add_argument("--same-process", action="store_true", help="all builds in one process, engines side by side")
    ap.add_argument("--concurrent", action="store_true",
                    help="the builds' processes run at once, each on its share of the --pin CPUs (the shares "
                         "passed on every round), so that load from elsewhere meets all in the same minutes")
    ap.add_argument("--data", type=Path, help=argparse.SUPPRESS)
    ap.add_argument("--worker-case", help=argparse.SUPPRESS)
    ap.add_argument("--worker-modules", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker_case:
        worker(args)
        return

    after = args.after_module or Path(importlib.util.find_spec("zir_candle").origin)
    names, builds = [], []
    for k, given in enumerate(args.before_module):
        name, _, path = given.rpartition("=")
        names.append(name or ("before" if len(args.before_module) == 1 else f"before {k + 1}"))
        builds.append(Path(path))
    names.append("after")
    builds.append(after)
    selected = set(args.cases.split(","))
    cases = [c for c in cases_of({"add", "search", "index"}) if c in selected or c.split("/")[0] in selected]
    threads = [int(t) for t in args.threads.split(",")]
    if args.concurrent:
        if len(builds) < 2 or args.same_process:
            ap.error("--concurrent measures two builds or more, each in a process of its own")
        if not args.pin or len(cpus_of(args.pin)) < len(builds) * max(threads):
            ap.error("--concurrent needs --pin with as many CPUs as threads for each build")
    mach = machine()
    with tempfile.TemporaryDirectory() as tmp:
        data = Path(tmp)
        # The corpora are made once here; every worker reads the same ones.
        for corpus in ("two-word", "non-ascii"):
            if any(c.startswith("add/") and f"/{corpus}/" in c for c in cases):
                with open(data / f"add-{corpus}.pickle", "wb") as f:
                    pickle.dump(add_corpus(corpus), f)
        if any(c.startswith("search/") for c in cases):
            with open(data / "search.pickle", "wb") as f:
                pickle.dump(search_corpus(), f)
        if any(c.startswith("index/") for c in cases):
            with open(data / "index.pickle", "wb") as f:
                pickle.dump(index_corpus(), f)

        # rows[(threads, row)][build] = list of (value, digest), one per round
        rows: dict = {}
        for r in range(args.rounds):
            for t in threads:
                for case in cases:
                    if args.same_process:
                        results = run_worker(builds, case, data, t, args.pin)
                    elif args.concurrent:
                        cpus = cpus_of(args.pin)
                        shares = [cpus[k * t:(k + 1) * t] for k in range(len(builds))]
                        shares = shares[r % len(shares):] + shares[:r % len(shares)]
                        procs = [start_worker([b], case, data, t, ",".join(map(str, h)))
                                 for b, h in zip(builds, shares)]
                        results = [result_of(p)[0] for p in procs]
                    else:
                        order = list(range(len(builds)))
                        if r % 2 == 1:
                            order.reverse()
                        results = [None] * len(builds)
                        for b in order:
                            results[b] = run_worker([builds[b]], case, data, t, args.pin)[0]
                    for b, result in enumerate(results):
                        for name, v in flatten(case, result).items():
                            rows.setdefault((t, name), [[] for _ in builds])[b].append((v["value"], v["digest"]))
                    print(f"# round {r + 1}, {t} thread(s): {case} done", file=sys.stderr, flush=True)

    mode = ("one process for all builds" if args.same_process else
            "one process per build, all at once on CPUs of their own" if args.concurrent else
            "one process per build, alternating")
    print(f"# {mode}; medians of {args.rounds} rounds; pinned: {args.pin or 'no'}; {mach}")
    print("# add, index: CPU seconds inside the add or index calls; search: p50 of the queries' CPU time in "
          "microseconds")
    for k, (name, path) in enumerate(zip(names, builds)):
        print(f"# {name}: {path}")
    befores = names[:-1]
    columns = (["case", "threads"] + names + [f"after/{b}" for b in befores] +
               [f"median of the rounds' after/{b}" for b in befores] + (["identical hits"] if befores else []))
    print("| " + " | ".join(columns) + " |")
    print("|" + "---|" * len(columns))
    for (t, name), per in rows.items():
        medians = [statistics.median(v for v, _ in runs) for runs in per]
        unit = "us" if name.startswith("search/") else "s"
        fmt = (lambda x: f"{x:.3f} {unit}") if unit == "s" else (lambda x: f"{x:,.0f} {unit}")
        cells = [name, str(t)] + [fmt(m) for m in medians]
        if befores:
            same = all(d == per[0][0][1] for runs in per for _, d in runs)
            cells += [f"{medians[-1] / m:.2f}" for m in medians[:-1]]
            cells += [f"{statistics.median(a / b for (b, _), (a, _) in zip(before, per[-1])):.2f}"
                      for before in per[:-1]]
            cells.append("yes" if same else "NO")
        print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
