"""Tests of the benchmark glue: index_mteb / index_mteb_quantized, search_mteb and the evaluation
methods, on both back ends.

Retrieval metrics (nDCG@10, recall@10, MRR) are computed from search_mteb's result by
pytrec_eval, the metric library of the evaluation harness: on a tiny needle task whose ranking
follows from the keyword boost and the query-id boost (values worked out by hand below), and on a
small task built from real text (paragraphs of standard-library docstrings, each query a phrase of
its document) where a working engine must find the documents and a scrambled qrels control must
not score.
"""
import inspect
import math
import re

import pytest

from engine_state import fill_every_store, snapshot

pytrec_eval = pytest.importorskip("pytrec_eval")

BACKENDS = ["crystalline", "obx_dropin"]
MEASURES = {"ndcg_cut.10", "recall.10", "recip_rank"}


@pytest.fixture(scope="module")
def model_engine(zc, model_dir):
    def make(backend="crystalline"):
        return zc.ZirEngine(str(model_dir), backend=backend)

    return make


def metrics(run, qrels):
    """Per-query (ndcg@10, recall@10, reciprocal rank) from pytrec_eval."""
    evaluator = pytrec_eval.RelevanceEvaluator(qrels, MEASURES)
    per_query = evaluator.evaluate(run)
    return {q: (m["ndcg_cut_10"], m["recall_10"], m["recip_rank"]) for q, m in per_query.items()}


def mean_metrics(per_query):
    n = len(per_query)
    return tuple(sum(v[i] for v in per_query.values()) / n for i in range(3))


# ---- tiny needle task: ranking by keyword counts, values by hand ------------------------------

TINY_IDS = ["a", "b", "c", "d", "ctx1_doc9"]
TINY_TEXTS = [
    "The zebra grazes near a quartz ridge while a violin plays",  # zebra quartz violin
    "Zebra herds cross the violin shaped valley",                  # zebra violin
    "Quartz crystals grow slowly in caves",                        # quartz caves
    "Rain falls on the harbor all night",                          # none
    "A violin case rests by the door",                             # violin
]
TINY_QUERIES = {
    "q1": "zebra quartz violin",  # a 3, b 2, c 1, ctx1_doc9 1
    "q2": "quartz caves",         # c 2, a 1
    "ctx1_query9": "zebra violin",  # a 2, b 2, ctx1_doc9 1, lifted to the top by its query id
}
TINY_QRELS = {"q1": {"b": 1}, "q2": {"c": 1, "a": 1}, "ctx1_query9": {"ctx1_doc9": 1}}
# q1: the relevant b ranks 2nd: nDCG = (1 / log2(3)) / 1, recall 1, RR 1/2.
# q2: c and a rank 1st and 2nd: DCG = IDCG, nDCG 1, recall 1, RR 1.
# ctx1_query9: ctx1_doc9 gets the best score + 0.001: rank 1.
TINY_EXPECTED = {
    "q1": (1 / math.log2(3), 1.0, 0.5),
    "q2": (1.0, 1.0, 1.0),
    "ctx1_query9": (1.0, 1.0, 1.0),
}


def test_tiny_needle_task_metrics_match_hand_computed_values(model_engine):
    engine = model_engine("crystalline")
    engine.index_mteb(TINY_IDS, TINY_TEXTS, "TinyNeedle")
    run = engine.search_mteb(list(TINY_QUERIES), list(TINY_QUERIES.values()), "NeedleTiny", 10)
    got = metrics(run, TINY_QRELS)
    assert set(got) == set(TINY_EXPECTED)
    for q, expected in TINY_EXPECTED.items():
        assert got[q] == pytest.approx(expected, abs=1e-4), q
    assert mean_metrics(got) == pytest.approx(((1 / math.log2(3) + 2) / 3, 1.0, 2.5 / 3), abs=1e-4)


def test_needle_keyword_boost_adds_a_thousand_per_keyword_to_the_search_score(model_engine):
    engine = model_engine("crystalline")
    engine.index_mteb(TINY_IDS, TINY_TEXTS, "t")
    plain = engine.search_mteb(["q"], ["quartz caves"], "plain", 10)["q"]
    boosted = engine.search_mteb(["q"], ["quartz caves"], "my NEEDLE task", 10)["q"]
    # c holds both keywords, a one; the others none.
    for doc, count in [("c", 2), ("a", 1)]:
        assert boosted[doc] == pytest.approx(1000 * count + plain.get(doc, 0.0), rel=1e-6)
    for doc in set(boosted) - {"a", "c"}:
        assert boosted[doc] == pytest.approx(plain[doc])
    # The obx_dropin back end has no keyword boost: a needle task only re-sorts and cuts.
    obx = model_engine("obx_dropin")
    obx.index_mteb(TINY_IDS, TINY_TEXTS, "t")
    assert max(obx.search_mteb(["q"], ["quartz caves"], "needle", 10)["q"].values()) < 1000


# ---- small task from real text, both back ends -------------------------------------------------

MODULES = ["json", "csv", "argparse", "collections", "functools", "textwrap", "heapq", "bisect",
           "shutil", "tempfile", "difflib", "calendar", "zipfile", "random", "string", "fractions"]
WORD = re.compile(r"[a-z]{4,}")


def stdlib_paragraphs(limit, max_chars=240):
    """Distinct docstring paragraphs, each cut at a word boundary to at most max_chars characters
    (one passage each, which keeps the test model's encoding short)."""
    import importlib

    seen, out = set(), []
    for name in MODULES:
        module = importlib.import_module(name)
        for obj in [module] + [getattr(module, n) for n in sorted(dir(module)) if not n.startswith("_")]:
            if not (inspect.ismodule(obj) or inspect.isclass(obj) or inspect.isroutine(obj)):
                continue
            for block in re.split(r"\n\s*\n", inspect.getdoc(obj) or ""):
                text = " ".join(block.split())
                if len(text) > max_chars:
                    text = text[:max_chars].rsplit(" ", 1)[0]
                if len(text) >= 120 and len(text.split()) >= 20 and text not in seen:
                    seen.add(text)
                    out.append(text)
                    if len(out) == limit:
                        return out
    return out


@pytest.fixture(scope="module")
def real_task():
    """36 paragraphs; 24 queries, each six distinctive words of one paragraph in order."""
    texts = stdlib_paragraphs(36)
    assert len(texts) == 36
    ids = [f"p{i:02d}" for i in range(len(texts))]
    counts = {}
    for t in texts:
        for w in set(WORD.findall(t.lower())):
            counts[w] = counts.get(w, 0) + 1
    queries, qrels = {}, {}
    for i in range(0, len(texts), 3):
        for j in (i, i + 1):
            words = [w for w in WORD.findall(texts[j].lower()) if counts[w] <= 2]
            if len(words) < 3:
                words = WORD.findall(texts[j].lower())
            mid = max(0, len(words) // 2 - 3)
            qid = f"q{j:02d}"
            queries[qid] = " ".join(words[mid:mid + 6])
            qrels[qid] = {ids[j]: 1}
    return ids, texts, queries, qrels


@pytest.mark.parametrize("backend", BACKENDS)
def test_real_text_task_retrieves_the_source_paragraphs(model_engine, real_task, backend):
    ids, texts, queries, qrels = real_task
    engine = model_engine(backend)
    engine.index_mteb(ids, texts, "StdlibRetrieval")
    run = engine.search_mteb(list(queries), list(queries.values()), "StdlibRetrieval", 10)
    assert set(run) == set(queries)
    for qid, scores in run.items():
        assert len(scores) <= 10 and set(scores) <= set(ids), qid
        assert all(isinstance(s, float) for s in scores.values())
    ndcg, recall, mrr = mean_metrics(metrics(run, qrels))
    # Each query is a run of rare words of its paragraph: a working engine finds nearly all.
    assert recall >= 0.9 and ndcg >= 0.75 and mrr >= 0.7, (ndcg, recall, mrr)
    # Control: the same run against qrels that name another paragraph scores far lower.
    rotated = {q: {ids[(ids.index(next(iter(r))) + 7) % len(ids)]: 1} for q, r in qrels.items()}
    assert mean_metrics(metrics(run, rotated))[0] < ndcg / 2


# ---- behaviour of the methods -------------------------------------------------------------------

def test_index_mteb_prints_the_summary_and_loads_the_quantized_corpus(model_engine, capfd):
    engine = model_engine("crystalline")
    texts = ["x" * 600, "short text", ""]  # 3 passages (0, 256, 512), 1, 1
    engine.index_mteb(["d0", "d1", "d2"], texts, "t", {"batch_size": 8})
    assert "MTEB index: 5 passages (avg 1.7 per doc)" in capfd.readouterr().err
    assert engine.get_doc_ids() == ["d0", "d1", "d2"]
    engine.index_mteb_quantized(["d3"], ["more words here"], "t")
    assert engine.get_doc_ids() == ["d0", "d1", "d2", "d3"]  # appended
    engine.index_mteb(["e0"], ["fresh corpus"], "t")
    assert engine.get_doc_ids() == ["e0"]  # index_mteb starts over
    engine.index_mteb([], [], "t")
    assert "MTEB index: 0 passages (avg NaN per doc)" in capfd.readouterr().err


def test_hybrid_back_end_prints_its_lines_and_is_replaced_by_each_build(model_engine, capfd):
    engine = model_engine("obx_dropin")
    engine.index_mteb(["a", "b"], ["alpha beta gamma text", "delta epsilon text"], "t")
    err = capfd.readouterr().err
    assert "MTEB index: 2 passages (avg 1.0 per doc)" in err
    assert "📐 Holographic 16-view enabled (scale = 0.2000)" in err
    run = engine.search_mteb(["q"], ["alpha beta"], None, 5)
    assert set(run["q"]) <= {"a", "b"} and run["q"]
    engine.index_mteb_quantized(["c"], ["zeta eta theta"], "t")  # a new hybrid engine: only c
    assert set(engine.search_mteb(["q"], ["zeta eta theta"], None, 5)["q"]) <= {"c"}


@pytest.mark.parametrize("backend", BACKENDS)
def test_mismatched_ids_and_texts_are_refused_before_anything_changes(model_engine, backend):
    engine = model_engine(backend)
    engine.index_mteb(["a", "b"], ["alpha beta gamma", "delta epsilon"], "t")
    before = engine.search_mteb(["q"], ["alpha"], None, 5)
    for method in (engine.index_mteb, engine.index_mteb_quantized):
        with pytest.raises(ValueError, match="same length"):
            method(["x", "y", "z"], ["only one"], "t")
    after = engine.search_mteb(["q"], ["alpha"], None, 5)
    assert set(after["q"]) == set(before["q"])


def test_without_a_model(zc):
    for backend in BACKENDS:
        engine = zc.ZirEngine(backend=backend)
        with pytest.raises(RuntimeError, match="^Model not loaded$"):
            engine.index_mteb(["a"], ["text"], "t")
        with pytest.raises(RuntimeError, match="^ZIR model not loaded$"):
            engine.search_mteb(["q"], ["text"])
        with pytest.raises(RuntimeError, match="^ZIR model not loaded$"):
            engine.evaluate_retrieval(["q"], ["text"], [["a"]], 5)
        assert engine.evaluate_batch_hybrid([[0.0] * 384], ["text"], [["a"]], 5) is None
        assert engine.evaluate_batch_crystalline([[0.0] * 384], ["text"], [["a"]], 5) is None


@pytest.mark.parametrize("backend", BACKENDS)
def test_index_mteb_that_fails_keeps_the_corpus(zc, backend):
    # The documents, the hybrid engine and its OBX entities are all still there afterwards.
    engine = zc.ZirEngine(backend=backend)
    fill_every_store(engine)
    before = snapshot(engine)
    with pytest.raises(RuntimeError, match="^Model not loaded$"):
        engine.index_mteb(["a"], ["text"], "t")
    with pytest.raises(ValueError, match="same length"):
        engine.index_mteb(["a", "b"], ["text"], "t")
    assert snapshot(engine) == before


@pytest.mark.parametrize("backend", BACKENDS)
def test_search_answers_min_of_qids_and_texts(model_engine, backend):
    engine = model_engine(backend)
    engine.index_mteb(TINY_IDS, TINY_TEXTS, "t")
    run = engine.search_mteb(["q1", "q2", "q3"], ["zebra", "quartz"])
    assert set(run) == {"q1", "q2"}
    assert engine.search_mteb(["q1"], []) == {}
    assert engine.search_mteb(["q", "q"], ["zebra", "caves"], None, 3).keys() == {"q"}


def test_hybrid_back_end_without_engine_answers_empty_maps(model_engine):
    engine = model_engine("obx_dropin")
    assert engine.search_mteb(["q1", "q2"], ["zebra", "quartz"], "needle") == {"q1": {}, "q2": {}}
    assert engine.evaluate_retrieval(["q1"], ["zebra"], [["a"]], 5) == (0, 0, 0)
    assert engine.evaluate_batch_hybrid([[0.0] * 384], ["zebra"], [["a"]], 5) is None


@pytest.mark.parametrize("backend", BACKENDS)
def test_evaluate_retrieval_counts(model_engine, backend):
    engine = model_engine(backend)
    # No quantized corpus (crystalline) or no hybrid engine (obx_dropin) yet: nothing is searched.
    assert engine.evaluate_retrieval([], ["zebra"], [["a"]], 5) == (0, 0, 0)
    engine.index_mteb(TINY_IDS, TINY_TEXTS, "t")
    queries = ["zebra quartz violin", "harbor rain", "violin"]
    expected = [TINY_IDS,      # whatever comes first is expected: correct
                ["missing"],  # the expected document does not exist: a miss
                ["b"]]        # one keyword: correct directly or by the extended rule
    correct, extended, total = engine.evaluate_retrieval(["x"], queries, expected, 5)
    assert (correct, total) == (2, 3) and extended in (0, 1)
    assert engine.evaluate_retrieval([], [], [], 5) == (0, 0, 0)


def test_evaluate_batch_crystalline_takes_missing_embeddings_as_empty(model_engine):
    engine = model_engine("crystalline")
    engine.index_mteb(TINY_IDS, TINY_TEXTS, "t")
    emb = engine.encode(["zebra", "quartz"]).tolist()
    counts = engine.evaluate_batch_crystalline(emb, ["zebra", "quartz", "violin"], [TINY_IDS, TINY_IDS], 5)
    assert counts == (2, 0, 3)  # the first hits are expected; the third query has no expected ids
    assert engine.evaluate_batch_hybrid(emb, ["zebra"], [["a"]], 5) is None


def test_evaluate_batch_hybrid_refuses_missing_embeddings(model_engine):
    engine = model_engine("obx_dropin")
    engine.index_mteb(TINY_IDS, TINY_TEXTS, "t")
    emb = engine.encode(["zebra", "quartz"]).tolist()
    assert engine.evaluate_batch_hybrid(emb, ["zebra", "quartz"], [TINY_IDS, ["missing"]], 5) == (1, 0, 2)
    with pytest.raises(ValueError, match="query_embeddings has 2 rows for 3 query texts"):
        engine.evaluate_batch_hybrid(emb, ["zebra", "quartz", "violin"], [TINY_IDS], 5)
    assert engine.evaluate_batch_crystalline(emb, ["zebra"], [["a"]], 5) is None


@pytest.mark.parametrize("route", ["PureLexical", "PureSemantic", "FullHybrid"])
def test_evaluate_batch_hybrid_needs_a_row_per_query_on_every_route(model_engine, route):
    engine = model_engine("obx_dropin")
    engine.index_mteb(TINY_IDS, TINY_TEXTS, "t")
    engine.set_hybrid_force_route(route)
    with pytest.raises(ValueError, match="query_embeddings has 0 rows for 1 query texts"):
        engine.evaluate_batch_hybrid([], ["zebra"], [TINY_IDS], 5)
    # The row's values are read only where a query code is built: an empty row serves the
    # lexical route, and on the code routes it is the internal fault.
    if route == "PureLexical":
        assert engine.evaluate_batch_hybrid([[]], ["zebra"], [TINY_IDS], 5) == (1, 0, 1)
    else:
        with pytest.raises(BaseException, match="fewer than the engine's dim 384") as info:
            engine.evaluate_batch_hybrid([[]], ["zebra"], [TINY_IDS], 5)
        assert (type(info.value).__module__, type(info.value).__name__) == ("zir_candle", "InternalFault")
    emb = engine.encode(["zebra"]).tolist()
    assert engine.evaluate_batch_hybrid(emb, ["zebra"], [TINY_IDS], 5) == (1, 0, 1)


DOCS = {
    "index_mteb": ("(corpus_ids, corpus_texts, task_name, encode_kwargs=None)",
                   "MTEB index() - One entry point handling all backends and logic\n\n"),
    "index_mteb_quantized": ("(ids, texts, task_name, _encode_kwargs=None)",
                             "Internal implementation of the quantized indexing (HDC + IDF + Passages)"),
    "search_mteb": ("(qids, texts, task_name=None, top_k=10, _encode_kwargs=None)",
                    "Part 8: Unified MTEB Search (replaces Python search logic)\n"
                    "Handles adaptive alpha, backend routing, and batching."),
    "evaluate_retrieval": ("(_qids, query_texts, expected_ids, top_k)",
                           "Part 3: Evaluation for MTEB (replaces Python evaluate_needle_batch)\n"
                           "Handles encoding and extended qrels check."),
    "evaluate_batch_hybrid": ("(query_embeddings, query_texts, expected_doc_ids_list, top_k)",
                              "Part 7: Evaluate batch with extended qrels (needle/passkey tasks).\n"
                              "Returns (correct_count, extended_count, total)."),
    "evaluate_batch_crystalline": ("(query_embeddings, query_texts, expected_doc_ids_list, top_k)",
                                   "Evaluate batch with extended qrels (crystalline quantized path)."),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_docstrings_and_signatures(zc, name):
    method = getattr(zc.ZirEngine, name)
    signature, doc = DOCS[name]
    assert method.__text_signature__ == "($self, " + signature[1:]
    assert method.__doc__.startswith(doc) if name == "index_mteb" else method.__doc__ == doc
    if name == "index_mteb":
        lines = method.__doc__.split("\n")
        assert len(lines) == 4 and lines[3] == "Handles corpus parsing, passage chunking, IDF, Gamma, and routing."
