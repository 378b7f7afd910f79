"""The hybrid-engine methods through Python: creation only under "obx_dropin", the no-op rule
without an engine, statistics, the 16-view and route switches with their printed lines, the
docstrings, argument errors, and clear / set_backend around the hybrid engine."""
import pytest
from method_docs import check_method_doc

DIM = 384


def hybrid_engine(zc):
    engine = zc.ZirEngine(backend="obx_dropin")
    engine.create_hybrid_engine(DIM, [0.0] * DIM)
    return engine


DOCSTRINGS = {
    "create_hybrid_engine": ("create_hybrid_engine($self, dim, corpus_mean)",
                             "Part 7: Create or replace the internal HybridEngine (when backend is obx_dropin)."),
    "load_hybrid_idf": ("load_hybrid_idf($self, words, scores)", "Part 7: Load IDF into hybrid engine."),
    "set_hybrid_16view": ("set_hybrid_16view($self, enabled, scale=None)",
                          "Part 7: Enable holographic 16-view and optional scale."),
    "add_hybrid_docs": ("add_hybrid_docs($self, ids, embeddings_flat, passage_counts, gammas, doc_words)",
                        "Part 7: Add documents to hybrid engine (flat embeddings, passage counts, gammas, doc words)."),
    "set_hybrid_force_route": ("set_hybrid_force_route($self, route_str)",
                               'Part 7: Force routing for hybrid engine (e.g. "FullHybrid" for LEMBNeedleRetrieval).'),
    "search_hybrid": ("search_hybrid($self, query_text, query_emb, alpha, top_k)",
                      "Part 7: Hybrid search (delegate to HybridEngine)."),
    "get_hybrid_stats": ("get_hybrid_stats($self)",
                         "Part 7: Get hybrid engine stats (num_documents, total_passages, vocabulary_size)."),
}


@pytest.mark.parametrize("name", sorted(DOCSTRINGS))
def test_docstrings(zc, name):
    check_method_doc(zc, name, DOCSTRINGS)


def test_creation_only_under_obx_dropin(zc):
    engine = zc.ZirEngine()
    assert engine.create_hybrid_engine(DIM, [0.0] * DIM) is None
    assert engine.get_hybrid_stats() is None
    engine.set_backend("OBX_DROPIN")
    engine.create_hybrid_engine(DIM, [0.0] * DIM)
    assert engine.get_hybrid_stats() == (0, 0, 0)


def test_without_an_engine_every_method_is_a_no_op(zc, capfd):
    engine = zc.ZirEngine(backend="obx_dropin")
    capfd.readouterr()
    engine.load_hybrid_idf(["word"], [2.0])
    engine.set_hybrid_16view(True, 0.3)
    engine.set_hybrid_force_route("PureLexical")
    engine.add_hybrid_docs(["a"], [0.1] * DIM, [1], [1.0], [["word"]])
    assert engine.search_hybrid("word", [0.1] * 3, 0.5, 10) == []
    assert engine.get_hybrid_stats() is None
    assert capfd.readouterr().err == ""


def test_stats_count_documents_passages_and_vocabulary(zc, capfd):
    engine = hybrid_engine(zc)
    capfd.readouterr()
    engine.add_hybrid_docs(["a", "b"], [0.1] * (5 * DIM), [3, 2], [1.0, 1.0],
                           [["One", "two,", "THREE", "a", "one"], ["four", "five!", "six", "seven", "of"]])
    assert capfd.readouterr().err == "📊 5 quantized passages ready for max-passage velocity\n"
    stats = engine.get_hybrid_stats()
    assert stats == (2, 5, 7) and all(type(v) is int for v in stats)
    # A second batch adds documents; a word already known is not counted again.
    engine.add_hybrid_docs(("c",), (0.2,) * DIM, (1,), (0.0,), (("ONE", "eight"),))
    assert engine.get_hybrid_stats() == (3, 6, 8)
    # create_hybrid_engine replaces the engine with an empty one.
    engine.create_hybrid_engine(8, [0.0] * 8)
    assert engine.get_hybrid_stats() == (0, 0, 0)


def test_16view_switch_prints_its_line(zc, capfd):
    engine = hybrid_engine(zc)
    capfd.readouterr()
    engine.set_hybrid_16view(True)
    engine.set_hybrid_16view(False, 0.3)
    engine.set_hybrid_16view(enabled=True, scale=None)
    assert capfd.readouterr().err == (
        "📐 Holographic 16-view enabled (scale = 0.2000)\n"
        "📐 Holographic 16-view disabled (scale = 0.3000)\n"
        "📐 Holographic 16-view enabled (scale = 0.3000)\n")
    engine.add_hybrid_docs(["a"], [0.01] * DIM, [1], [1.0], [["w"]])
    assert capfd.readouterr().err == ("📐 Holographic 16-view scale (computed): 0.0500\n"
                                      "📊 1 quantized passages ready for max-passage velocity\n")


@pytest.mark.parametrize("route_str,line", [
    ("PureSemantic", "✅ Using PureSemantic path - NO lexical search"),
    (" PureLexical ", "✅ Using PureLexical path - NO semantic search"),
])
def test_forced_route_prints_its_line(zc, capfd, route_str, line):
    engine = hybrid_engine(zc)
    engine.set_hybrid_force_route(route_str)
    capfd.readouterr()
    engine.search_hybrid("anything at all", [0.0] * DIM, 0.5, 5)
    assert capfd.readouterr().err.splitlines()[0] == line


@pytest.mark.parametrize("call,name", [
    (lambda e: e.search_hybrid("q", [0.0] * DIM, "abc", 5), "alpha"),
    (lambda e: e.search_hybrid("q", "not a list", 0.5, 5), "query_emb"),
    (lambda e: e.add_hybrid_docs(["a"], [0.0], "12", [1.0], [["w"]]), "passage_counts"),
    (lambda e: e.set_hybrid_16view(1), "enabled"),
    (lambda e: e.create_hybrid_engine(4.0, [0.0] * 4), "dim"),
])
def test_argument_type_errors_name_the_parameter(zc, call, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        call(zc.ZirEngine())


def test_negative_counts_overflow(zc):
    engine = hybrid_engine(zc)
    with pytest.raises(OverflowError):
        engine.create_hybrid_engine(-1, [])
    with pytest.raises(OverflowError):
        engine.search_hybrid("q", [0.0] * DIM, 0.5, -1)


def test_clear_drops_the_engine_only_under_obx_dropin(zc):
    engine = hybrid_engine(zc)
    engine.set_backend("crystalline")
    engine.clear()
    assert engine.get_hybrid_stats() == (0, 0, 0)
    engine.set_backend("obx_dropin")
    assert engine.get_hybrid_stats() == (0, 0, 0)  # set_backend never touches it
    engine.clear()
    assert engine.get_hybrid_stats() is None
