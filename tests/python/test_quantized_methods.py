"""The quantized crystalline methods through Python: docstrings, state and statistics, the
setters, the three routes against a plain Python model written from the rules, the interplay
with the text side and housekeeping, and bad input (conversion failures leave the index as it
was; inconsistent batches and odd query embeddings never fail a search)."""
import math
import random

import pytest

from quantized_reference import Corpus, query_words
from method_docs import check_method_doc

DOCSTRINGS = {
    "add_crystalline_docs": ("add_crystalline_docs($self, ids, embeddings_flat, passage_counts, gammas, doc_words)",
                             "Add documents with quantized embeddings to crystalline"),
    "load_crystalline_idf": ("load_crystalline_idf($self, words, scores)", "Load IDF into crystalline (fast path)"),
    "set_crystalline_16view": ("set_crystalline_16view($self, enabled, scale=None)",
                               "Enable holographic 16-view for crystalline"),
    "is_crystalline_quantized": ("is_crystalline_quantized($self)", "Check if crystalline is in quantized mode"),
    "set_crystalline_corpus_mean": ("set_crystalline_corpus_mean($self, mean)",
                                    "Set corpus mean for crystalline quantization"),
    "set_crystalline_force_route": ("set_crystalline_force_route($self, route_str)",
                                    'Force routing for crystalline quantized (e.g. "FullHybrid" for '
                                    'LEMBNeedleRetrieval).'),
    "search_crystalline_quantized": ("search_crystalline_quantized($self, query_emb, query_text, top_k)",
                                     "Unified quantized search via crystalline"),
    "set_passage_embeddings_for_doc": ("set_passage_embeddings_for_doc($self, doc_id, embeddings)",
                                       "Step 10: Set passage embeddings for a doc without re-indexing (for retrieval "
                                       "parity).\nUsed when encode_state already indexed; adds passage-level "
                                       "embeddings for passage MaxSim in search()."),
    "get_crystalline_quantized_stats": ("get_crystalline_quantized_stats($self)", "Get crystalline quantized stats"),
}


@pytest.mark.parametrize("name", sorted(DOCSTRINGS))
def test_docstrings(zc, name):
    check_method_doc(zc, name, DOCSTRINGS)


def test_state_statistics_and_housekeeping(zc):
    engine = zc.ZirEngine()
    assert engine.is_crystalline_quantized() is False
    assert engine.get_crystalline_quantized_stats() == (0, 0, 0)
    engine.add_crystalline_docs([], [], [], [], [])
    assert engine.is_crystalline_quantized() is True

    engine = zc.ZirEngine()
    engine.index("t1", "a text-side document")
    engine.add_crystalline_docs(["q1", "q2"], [0.1] * 384 * 3, (2, 1), [1.0, 1.0], [["Alpha", "beta"], ["gamma"]])
    assert engine.is_crystalline_quantized() is True
    assert engine.get_crystalline_quantized_stats() == (3, 3, 3)  # the text side's id counts too
    assert engine.get_doc_ids() == ["t1", "q1", "q2"]
    assert engine.stats()["num_documents"] == 3
    assert engine.doc_count() == 1
    # An id given again gets a second quantized document.
    engine.add_crystalline_docs(["q1"], [0.1] * 384, [1], [1.0], [["alpha"]])
    assert engine.get_doc_ids() == ["t1", "q1", "q2", "q1"]
    assert engine.get_crystalline_quantized_stats() == (4, 4, 3)
    # Text-side searches and recall still work over an index holding quantized ids.
    assert engine.recall("text-side document", 5)[0][0] == "t1"

    engine.set_crystalline_force_route("PureLexical")
    engine.clear()
    assert engine.is_crystalline_quantized() is False
    assert engine.get_crystalline_quantized_stats() == (0, 0, 0)
    assert set(engine.stats().values()) == {0}
    # clear drops the forced route: a plain query goes back to the analysis (PureSemantic here).
    engine.add_crystalline_docs(["z"], [1.0] * 384, [1], [1.0], [["zeta"]])
    assert engine.search_crystalline_quantized([1.0] * 384, "", 5) == [("z", 1.0)]


def test_force_route_and_empty_index(zc):
    engine = zc.ZirEngine()
    for route in ("PureLexical", "PureSemantic", "FullHybrid", "auto"):
        engine.set_crystalline_force_route(route)
        assert engine.search_crystalline_quantized([0.5] * 384, "alpha beta", 10) == []
    engine.add_crystalline_docs(["a", "b"], [1.0] * 384 + [-1.0] * 384, [1, 1], [1.0, 1.0], [["alpha"], ["beta"]])
    engine.set_crystalline_force_route("PureLexical")
    # Only the lexical route leaves out a document without the term.
    assert engine.search_crystalline_quantized([1.0] * 384, "beta", 10) == [("b", 1.0)]
    engine.set_crystalline_force_route("auto")
    # Unforced, a query without words takes the semantic route: both documents come back.
    assert [h[0] for h in engine.search_crystalline_quantized([1.0] * 384, "", 10)] == ["a", "b"]
    assert engine.search_crystalline_quantized([1.0] * 384, "", 0) == []


def test_16view_scale_applies_until_a_batch_recomputes_it(zc):
    engine = zc.ZirEngine()
    engine.set_crystalline_corpus_mean([0.0] * 8)
    engine.set_crystalline_force_route("PureSemantic")
    # A 16-view document whose components all sit 0.2 above the mean.
    engine.set_crystalline_16view(True, 0.3)
    engine.add_crystalline_docs(["d"], [0.2] * 8, [1], [1.0], [["delta"]])  # the batch sets the scale to 0.4
    scores = {}
    for scale in (None, 0.3):
        engine.set_crystalline_16view(True, scale)
        scores[scale] = engine.search_crystalline_quantized([0.1] * 8, "", 1)[0][1]
    ref = Corpus(8)
    ref.set_view16(True, 0.3)
    ref.add_docs(["d"], [0.2] * 8, [1], [["delta"]])
    assert scores[None] == pytest.approx(ref.semantic(ref.quantize([0.1] * 8), 1)[0][1])  # scale 0.4 kept
    ref.set_view16(True, 0.3)
    assert scores[0.3] == pytest.approx(ref.semantic(ref.quantize([0.1] * 8), 1)[0][1])
    assert scores[None] != scores[0.3]


def test_passage_embeddings_for_doc(zc):
    engine = zc.ZirEngine()
    engine.index("a", "apple orchard")
    assert engine.set_passage_embeddings_for_doc("a", [[1.0, 0.0], [0.0, 1.0]]) is None
    assert engine.stats()["passage_embeddings_docs"] == 1
    assert engine.stats()["passage_embeddings_total"] == 2
    engine.set_passage_embeddings_for_doc("a", [])
    assert engine.stats()["passage_embeddings_docs"] == 0
    obx = zc.ZirEngine(backend="obx_dropin")
    assert obx.set_passage_embeddings_for_doc("a", [[1.0]]) is None
    assert obx.stats()["passage_embeddings_docs"] == 0


# ---- routes against the plain model ------------------------------------------------------------

VOCAB = ["amber", "basalt", "cobalt", "delta", "ember", "fjord", "garnet", "harbor", "indigo", "jasper",
         "kelp", "lumen"]


def build(zc, seed, view16, multi_passage, dim=16):
    rnd = random.Random(seed)
    engine, ref = zc.ZirEngine(), Corpus(dim)
    mean = [rnd.uniform(-0.1, 0.1) for _ in range(dim)]
    engine.set_crystalline_corpus_mean(mean)
    ref.set_mean(mean)
    idf_words = VOCAB
    idf_scores = [rnd.choice([0.4, 1.0, 2.0, 2.4, 3.0, 4.5]) for _ in VOCAB]
    engine.load_crystalline_idf([w.upper() for w in idf_words], idf_scores)  # keys are lower-cased
    ref.load_idf(idf_words, idf_scores)
    if view16:
        engine.set_crystalline_16view(True, None)
        ref.set_view16(True)
    for batch in range(2):
        ids, flat, counts, words = [], [], [], []
        for i in range(rnd.randint(4, 9)):
            ids.append(f"b{batch}d{i}" if rnd.random() > 0.1 else "b0d0")  # a repeated id now and then
            count = rnd.randint(0 if multi_passage else 1, 3 if multi_passage else 1)
            counts.append(count)
            flat += [rnd.gauss(0, 0.3) for _ in range(dim * count)]
            doc = []
            for _ in range(rnd.randint(3, 10)):
                w = rnd.choice(VOCAB)
                style = rnd.random()
                doc.append(w.capitalize() if style < 0.2 else w + "," if style < 0.3 else w)
            words.append(doc)
        engine.add_crystalline_docs(ids, flat, counts, [1.0] * len(ids), words)
        ref.add_docs(ids, flat, counts, words)
    return engine, ref, rnd


def query_text_of(rnd, ref):
    kind = rnd.random()
    if kind < 0.25:  # a run of some document's own words: exact phrase and phrase windows
        text = rnd.choice(ref.texts).split()
        start = rnd.randint(0, max(0, len(text) - 3))
        return " ".join(w.capitalize() if rnd.random() < 0.3 else w for w in text[start:start + rnd.randint(3, 5)])
    return " ".join(rnd.choice(VOCAB).capitalize() if rnd.random() < 0.4 else rnd.choice(VOCAB)
                    for _ in range(rnd.randint(1, 7)))


def assert_same_hits(got, want, ordered):
    assert len(got) == len(want)
    for (gid, gs), (wid, ws) in zip(sorted(got, key=lambda h: -h[1]), sorted(want, key=lambda h: -h[1])):
        assert gs == pytest.approx(ws, rel=2e-5, abs=1e-6)
    if ordered:
        # Same ids in the same order except where scores tie to within rounding.
        for (gid, gs), (wid, ws) in zip(got, want):
            assert gid == wid or gs == pytest.approx(ws, rel=2e-5, abs=1e-6)
    else:
        by_id = {}
        for wid, ws in want:
            by_id.setdefault(wid, []).append(ws)
        for gid, gs in got:
            assert any(gs == pytest.approx(ws, rel=2e-5, abs=1e-6) for ws in by_id[gid])


@pytest.mark.parametrize("view16", [False, True])
@pytest.mark.parametrize("multi_passage", [False, True])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_routes_match_the_plain_model(zc, seed, view16, multi_passage):
    engine, ref, rnd = build(zc, seed, view16, multi_passage)
    for _ in range(6):
        text = query_text_of(rnd, ref)
        terms = set(query_words(text))
        emb = [rnd.gauss(0, 0.3) for _ in range(rnd.choice([16, 10, 20]))]
        qcode = ref.quantize(emb)
        top_k = rnd.choice([3, 100])
        engine.set_crystalline_force_route("PureLexical")
        assert_same_hits(engine.search_crystalline_quantized(emb, text, top_k), ref.lexical(terms, top_k), True)
        engine.set_crystalline_force_route("PureSemantic")
        got = engine.search_crystalline_quantized(emb, text, 100)
        assert_same_hits(got, ref.semantic(qcode, 100), False)
        engine.set_crystalline_force_route("FullHybrid")
        assert_same_hits(engine.search_crystalline_quantized(emb, text, top_k),
                         ref.full_hybrid(qcode, terms, text, top_k), True)


def test_diffuse_query_coverage_and_capital_word(zc):
    # Five common terms (IDF 1.0: mean below 2.2): every document holding one of them gets a
    # coverage bonus; "Orbit" capitalised and held by one document lifts it by 1.15.
    engine, ref = zc.ZirEngine(), Corpus(8)
    for e in (engine,):
        e.set_crystalline_corpus_mean([0.0] * 8)
    ref.set_mean([0.0] * 8)
    words = ["orbit", "pebble", "quill", "raven", "sable"]
    engine.load_crystalline_idf(words, [1.0] * 5)
    ref.load_idf(words, [1.0] * 5)
    docs = [["orbit", "filler"], ["pebble", "filler"], ["unrelated", "filler"]]
    flat = [0.5, -0.5] * 12
    engine.add_crystalline_docs(["o", "p", "u"], flat, [1, 1, 1], [1.0] * 3, docs)
    ref.add_docs(["o", "p", "u"], flat, [1, 1, 1], docs)
    engine.set_crystalline_force_route("FullHybrid")
    text = "Orbit pebble quill raven sable"
    got = engine.search_crystalline_quantized([0.5, -0.5] * 4, text, 10)
    want = ref.full_hybrid(ref.quantize([0.5, -0.5] * 4), set(words), text, 10)
    assert_same_hits(got, want, True)
    scores = dict(got)
    assert scores["o"] == pytest.approx(scores["p"] * 1.15, rel=1e-6)
    assert scores["u"] == 0.0


# ---- bad input ----------------------------------------------------------------------------------

def test_failed_conversions_leave_the_index_unchanged(zc):
    engine = zc.ZirEngine()
    engine.add_crystalline_docs(["a"], [0.1] * 384, [1], [1.0], [["alpha"]])
    before = (engine.get_crystalline_quantized_stats(), engine.get_doc_ids())
    bad_calls = [
        (TypeError, lambda: engine.add_crystalline_docs(["b"], [0.1] * 384, "1", [1.0], [["beta"]])),
        (TypeError, lambda: engine.add_crystalline_docs(["b"], [0.1] * 384, {1}, [1.0], [["beta"]])),
        (OverflowError, lambda: engine.add_crystalline_docs(["b"], [0.1] * 384, [-1], [1.0], [["beta"]])),
        (TypeError, lambda: engine.add_crystalline_docs(["b"], [0.1] * 384, [1], [1.0], [["beta", 3]])),
        (TypeError, lambda: engine.add_crystalline_docs(["b"], [0.1, "x"], [1], [1.0], [["beta"]])),
        (TypeError, lambda: engine.add_crystalline_docs(["b"])),
        (TypeError, lambda: engine.set_crystalline_16view(True, "wide")),
        (TypeError, lambda: engine.set_crystalline_corpus_mean([0.0, None])),
        (TypeError, lambda: engine.load_crystalline_idf(["w"], ["high"])),
    ]
    for error, call in bad_calls:
        with pytest.raises(error):
            call()
    assert (engine.get_crystalline_quantized_stats(), engine.get_doc_ids()) == before
    # The 16-view switch changes nothing when its scale fails to convert.
    engine.set_crystalline_force_route("PureSemantic")
    assert engine.search_crystalline_quantized([0.1] * 384, "", 1) == [("a", 1.0)]


@pytest.mark.parametrize("route", ["PureLexical", "PureSemantic", "FullHybrid", "auto"])
def test_stride_change_and_odd_queries_never_fail(zc, route):
    engine = zc.ZirEngine()
    engine.set_crystalline_corpus_mean([0.0] * 8)
    # Several passages, none and one, then a stride change between batches.
    engine.add_crystalline_docs(["a", "b", "c"], [1.0] * 8 * 7, [4, 0, 3], [1.0] * 3, [["alpha"], [], ["alpha"]])
    engine.set_crystalline_16view(True)
    engine.add_crystalline_docs(["d"], [0.5] * 8, [1], [1.0], [["alpha", "delta"]])
    engine.set_crystalline_force_route(route)
    for emb in ([], [1.0] * 3, [1.0] * 50, [math.nan, math.inf, -math.inf, 0.0] * 2):
        for top_k in (0, 1, 10**12):
            hits = engine.search_crystalline_quantized(emb, "alpha delta", top_k)
            assert len(hits) <= min(top_k, 4)
            assert all(not math.isnan(s) for _, s in hits)


def test_dim_zero_and_nan_embeddings(zc):
    engine = zc.ZirEngine()
    engine.set_crystalline_corpus_mean([])
    # dim 0: a passage has no components, so a batch carries no embedding values.
    with pytest.raises(ValueError, match="embeddings_flat"):
        engine.add_crystalline_docs(["a"], [1.0, 2.0], [1], [1.0], [["alpha"]])
    engine.add_crystalline_docs(["a"], [], [1], [1.0], [["alpha"]])
    for route in ("PureLexical", "PureSemantic", "FullHybrid"):
        engine.set_crystalline_force_route(route)
        hits = engine.search_crystalline_quantized([1.0], "alpha", 5)
        assert [h[0] for h in hits] == ["a"]
    engine = zc.ZirEngine()
    engine.set_crystalline_corpus_mean([0.0] * 8)
    engine.set_crystalline_16view(True)
    engine.add_crystalline_docs(["n"], [math.nan] * 8, [1], [1.0], [["nan"]])
    engine.set_crystalline_force_route("PureSemantic")
    (doc, score), = engine.search_crystalline_quantized([math.nan] * 8, "", 5)
    assert doc == "n" and score == 1.0  # NaN sets no bit on either side
