"""search_hybrid through Python: every route against a plain Python version of the rules
(hybrid_reference.py) on small corpora (single view, 16 views, several passages), the printed
route lines, the edge cases of the routes and the re-scoring, and the internal faults, after
which the engine goes on working."""
import math

import numpy as np
import pytest

from hybrid_reference import Reference, query_words

DIM = 16
MEAN = [0.02] * DIM
VOCAB = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "theta", "iota", "kappa", "lambda", "omega"]
IDF = [3.1, 2.4, 2.6, 2.3, 1.2, 0.9, 1.4, 1.0, 2.8, 0.7, 1.1]


def corpus(passages):
    """Twelve documents; with passages > 1 documents 0, 3, 6 and 9 have that many, so the codes
    of the single-passage documents after them lie past their document number's position."""
    rng = np.random.RandomState(7)
    ids, counts, words = [], [], []
    for d in range(12):
        ids.append(f"doc{d}")
        counts.append(passages if passages > 1 and d % 3 == 0 else 1)
        words.append([VOCAB[(d * 7 + w * 5 + w * w) % len(VOCAB)].capitalize() if w == 1 else
                      VOCAB[(d * 7 + w * 5 + w * w) % len(VOCAB)] + ("," if w == 2 else "")
                      for w in range(3 + d % 6)])
    words[4] = ["Alpha", "beta", "gamma", "delta.", "zeta", "kappa"]
    words[7] = ["kappa", "x", "gamma", "delta", "alpha", "beta"]
    flat = rng.uniform(-0.5, 0.5, size=sum(counts) * DIM).astype(np.float32)
    return ids, flat, counts, words


def build(zc, layout):
    view16, passages = layout
    engine = zc.ZirEngine(backend="obx_dropin")
    engine.create_hybrid_engine(DIM, MEAN)
    engine.load_hybrid_idf(VOCAB, IDF)
    if view16:
        engine.set_hybrid_16view(True)
    ids, flat, counts, words = corpus(passages)
    engine.add_hybrid_docs(ids, flat.tolist(), counts, [1.0] * len(ids), words)
    ref = Reference(DIM, MEAN, view16=view16)
    if view16:  # the batch's computed scale, as the engine printed it
        diffs = np.abs(flat.reshape(-1, DIM) - np.float32(0.02)).ravel()
        ref.scale = np.float32(min(max(2 * np.sort(diffs)[len(diffs) // 2], 0.05), 0.5))
    ref.load_idf(VOCAB, IDF)
    ref.add_docs(ids, flat, counts, words)
    return engine, ref


def query_emb(seed):
    return np.random.RandomState(seed).uniform(-0.5, 0.5, DIM).astype(np.float32).tolist()


def assert_same(got, want):
    """Same documents with the same scores (tolerance for float32 sums), best first."""
    assert sorted(d for d, _ in got) == sorted(d for d, _ in want)
    want_by_id = dict(want)
    for doc, score in got:
        assert score == pytest.approx(want_by_id[doc], rel=2e-5, abs=2e-6), doc
    scores = [s for _, s in got]
    assert scores == sorted(scores, reverse=True)


LAYOUTS = [(False, 1), (True, 1), (False, 3), (True, 2)]
QUERIES = ["alpha beta", "Gamma delta epsilon zeta Theta iota", "kappa gamma delta alpha", "omega", "iota lambda"]


@pytest.mark.parametrize("layout", LAYOUTS, ids=["single", "view16", "passages", "view16-passages"])
@pytest.mark.parametrize("route", ["PureLexical", "PureSemantic", "FullHybrid"])
def test_routes_match_the_reference(zc, capfd, layout, route):
    engine, ref = build(zc, layout)
    engine.set_hybrid_force_route(route)
    for seed, query in enumerate(QUERIES):
        terms = set(query_words(query))
        got = engine.search_hybrid(query, query_emb(seed), 0.5, 100)
        if route == "PureLexical":
            want = ref.lexical(terms)
        elif route == "PureSemantic":
            want = ref.semantic(query_emb(seed))
        else:
            want = ref.full_hybrid(query, query_emb(seed), terms)
        assert_same(got, want)
    capfd.readouterr()


def test_top_k_cuts_the_same_ranking(zc):
    engine, _ = build(zc, (False, 1))
    engine.set_hybrid_force_route("FullHybrid")
    full = engine.search_hybrid("alpha beta", query_emb(1), 0.5, 100)
    assert len(full) == 12
    assert engine.search_hybrid("alpha beta", query_emb(1), 0.5, 3) == full[:3]
    assert engine.search_hybrid("alpha beta", query_emb(1), 0.5, 0) == []


def test_route_lines(zc, capfd):
    # The lines count the base ranking, which search_hybrid asks for min(documents, 10,000)
    # hits whatever its own top_k; the cut to top_k comes after.
    engine, _ = build(zc, (False, 1))
    capfd.readouterr()
    engine.set_hybrid_force_route("PureLexical")
    assert engine.search_hybrid("nothing matches here", query_emb(0), 0.5, 10) == []
    assert engine.search_hybrid("alpha", query_emb(0), 0.5, 0) == []
    assert len(engine.search_hybrid("alpha", query_emb(0), 0.5, 2)) == 2
    engine.set_hybrid_force_route("PureSemantic")
    assert len(engine.search_hybrid("alpha", query_emb(0), 0.5, 3)) == 3
    engine.set_hybrid_force_route("FullHybrid")
    engine.search_hybrid("alpha", query_emb(0), 0.5, 3)
    lexical = "✅ Using PureLexical path - NO semantic search"
    matched = sum("alpha" in ws for ws in (set(w.strip(",.").lower() for w in doc) for doc in corpus(1)[3]))
    assert capfd.readouterr().err.splitlines() == [
        lexical, "   PureLexical returned 0 results",
        "⚠️  PureLexical: No lexical matches found, returning empty results",
        lexical, f"   PureLexical returned {matched} results",
        lexical, f"   PureLexical returned {matched} results",
        "✅ Using PureSemantic path - NO lexical search", "   PureSemantic returned 12 results",
    ]  # FullHybrid prints nothing


def test_analysis_chooses_the_route(zc, capfd):
    engine, _ = build(zc, (False, 1))
    capfd.readouterr()
    engine.search_hybrid("serial number lookup", query_emb(0), 0.5, 5)       # trigger word
    engine.search_hybrid("lambda zeta", query_emb(0), 0.5, 5)                # common known words
    engine.search_hybrid("", query_emb(0), 0.5, 5)                           # no words
    engine.set_hybrid_force_route("PureLexical")
    engine.set_hybrid_force_route("none")                                    # back to the analysis
    engine.search_hybrid("alpha kappa", query_emb(0), 0.5, 5)                # rare words: FullHybrid
    assert [l for l in capfd.readouterr().err.splitlines() if l.startswith("✅")] == [
        "✅ Using PureLexical path - NO semantic search",
        "✅ Using PureSemantic path - NO lexical search",
        "✅ Using PureSemantic path - NO lexical search",
    ]


def test_empty_engine_returns_nothing_on_every_route(zc, capfd):
    engine = zc.ZirEngine(backend="obx_dropin")
    engine.create_hybrid_engine(DIM, MEAN)
    for route in ["PureLexical", "PureSemantic", "FullHybrid"]:
        engine.set_hybrid_force_route(route)
        assert engine.search_hybrid("alpha beta", query_emb(0), 0.5, 10) == []
    assert "   PureSemantic returned 0 results" in capfd.readouterr().err.splitlines()


def test_full_hybrid_exact_text_and_empty_query(zc):
    engine, _ = build(zc, (False, 1))
    engine.set_hybrid_force_route("FullHybrid")
    # Every text contains the empty query: every document scores 1.0 (no terms: no proximity).
    hits = engine.search_hybrid("", query_emb(0), 0.5, 100)
    assert len(hits) == 12 and all(s == 1.0 for _, s in hits)
    # "gamma delta" stands in doc4's and doc7's texts: 1.0, then lifted by proximity (span 2,
    # weights 2.6 and 2.3).
    hits = dict(engine.search_hybrid("Gamma Delta", query_emb(0), 0.5, 100))
    factor = 1 + 0.25 * (np.float32(2.6) + np.float32(2.3)) ** 1.5 / (math.log(2) + 1)
    assert hits["doc4"] == pytest.approx(factor, rel=1e-6)
    assert hits["doc7"] == pytest.approx(factor, rel=1e-6)
    # A document sharing no term scores 0 but is still listed.
    assert min(hits.values()) == 0.0


def test_proximity_of_two_adjacent_terms(zc):
    engine = zc.ZirEngine(backend="obx_dropin")
    engine.create_hybrid_engine(8, [0.0] * 8)
    engine.load_hybrid_idf(["aaa", "bbb"], [1.5, 1.5])
    engine.add_hybrid_docs(["d"], [1.0] * 8, [1], [1.0], [["aaa", "bbb"]])
    engine.set_hybrid_force_route("FullHybrid")
    [(doc, score)] = engine.search_hybrid("aaa bbb", [1.0] * 8, 0.5, 5)
    assert doc == "d" and score == pytest.approx(1 + 0.25 * 3 ** 1.5 / (math.log(2) + 1), rel=1e-6)
    assert score == pytest.approx(1.7672, abs=1e-4)


def test_semantic_route_keeps_at_most_5000(zc, capfd):
    engine = zc.ZirEngine(backend="obx_dropin")
    engine.create_hybrid_engine(8, [0.0] * 8)
    n = 6000
    flat = np.random.RandomState(3).uniform(-1, 1, n * 8).astype(np.float32).tolist()
    engine.add_hybrid_docs([f"d{i}" for i in range(n)], flat, [1] * n, [1.0] * n, [["w"]] * n)
    engine.set_hybrid_force_route("PureSemantic")
    capfd.readouterr()
    assert len(engine.search_hybrid("", [0.5] * 8, 0.5, 10**6)) == 5000
    assert capfd.readouterr().err.splitlines()[-1] == "   PureSemantic returned 5000 results"


def fault_cases():
    def short_query(route):
        def run(engine):
            engine.set_hybrid_force_route(route)
            engine.search_hybrid("alpha beta", [0.1] * (DIM - 1), 0.5, 5)
        return run

    def view16_after_single_view_codes(route):
        def run(engine):
            engine.set_hybrid_16view(True)
            engine.set_hybrid_force_route(route)
            engine.search_hybrid("alpha", query_emb(0), 0.5, 5)
        return run

    view16 = "16-view code lies outside"
    return [
        pytest.param(short_query("PureSemantic"), 1, "query embedding holds 15 values", id="short-query-semantic"),
        pytest.param(short_query("FullHybrid"), 1, "query embedding holds 15 values", id="short-query-hybrid"),
        pytest.param(view16_after_single_view_codes("PureSemantic"), 1, view16, id="view16-code-missing"),
        pytest.param(view16_after_single_view_codes("PureSemantic"), 3, view16, id="view16-passages-missing"),
        pytest.param(view16_after_single_view_codes("FullHybrid"), 3, view16, id="view16-passages-hybrid"),
    ]


@pytest.mark.parametrize("cause,passages,message", fault_cases())
def test_internal_faults_leave_the_engine_usable(zc, capfd, cause, passages, message):
    engine, _ = build(zc, (False, passages))
    with pytest.raises(BaseException) as info:
        cause(engine)
    assert type(info.value).__name__ == "InternalFault" and not isinstance(info.value, Exception)
    assert message in str(info.value)
    # The borrow was released: the engine still answers, and changes again.
    assert engine.get_hybrid_stats()[0] >= 12
    engine.create_hybrid_engine(DIM, MEAN)
    engine.add_hybrid_docs(["later"], [0.3] * DIM, [1], [1.0], [["gamma"]])
    engine.set_hybrid_force_route("FullHybrid")
    assert engine.search_hybrid("gamma", [0.3] * DIM, 0.5, 3) == [("later", 1.0)]
    capfd.readouterr()


def test_short_query_is_fine_on_the_lexical_route(zc):
    engine, _ = build(zc, (False, 1))
    engine.set_hybrid_force_route("PureLexical")
    assert engine.search_hybrid("alpha", [], 0.5, 5)
