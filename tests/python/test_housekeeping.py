"""Construction without a model and the housekeeping methods: the printed model-path line, the
back-end name rule (full Unicode lower-casing, exact match), stats with its 13 keys, doc_count,
get_doc_ids, has_model and clear."""
import os

import pytest

STATS_KEYS = {
    "num_documents", "total_tokens", "total_chars", "embeddings_cached", "passage_embeddings_docs",
    "passage_embeddings_total", "inverted_index_entries", "inverted_index_postings", "art_size",
    "text_store_docs", "text_store_bytes", "doc_id_registry_size", "storage_persistent",
}
NO_MODEL = "❌ No model path provided or path does not exist: "


def assert_fresh(engine):
    assert engine.has_model() is False
    assert engine.doc_count() == 0
    assert engine.get_doc_ids() == []
    stats = engine.stats()
    assert set(stats) == STATS_KEYS
    assert all(type(v) is int and v == 0 for v in stats.values()), stats


@pytest.mark.parametrize("args,kwargs,printed_path", [
    ((), {}, ""),
    ((None,), {}, ""),
    (("",), {}, ""),
    ((), {"model_path": "", "backend": None}, ""),
    (("/nonexistent/zir/model",), {}, "/nonexistent/zir/model"),
    ((), {"model_path": "relative/missing dir ✓"}, "relative/missing dir ✓"),
])
def test_construction_without_a_model(zc, capfd, args, kwargs, printed_path):
    engine = zc.ZirEngine(*args, **kwargs)
    captured = capfd.readouterr()
    assert captured.out == ""
    assert captured.err == NO_MODEL + printed_path + "\n"
    assert engine.get_backend() == "crystalline"
    assert_fresh(engine)


def test_dangling_symlink_counts_as_missing(zc, capfd, tmp_path):
    link = tmp_path / "model"
    os.symlink(tmp_path / "does-not-exist", link)
    engine = zc.ZirEngine(str(link))
    assert capfd.readouterr().err == NO_MODEL + str(link) + "\n"
    assert engine.has_model() is False


def test_existing_path_without_weights_reports_the_load_error(zc, capfd, tmp_path):
    engine = zc.ZirEngine(str(tmp_path))
    err = capfd.readouterr().err
    # The loader's device lines may come first; the construction's own line is the last one.
    assert err.endswith("\n") and err.splitlines()[-1].startswith("❌ ZIR load error: ")
    assert NO_MODEL not in err
    assert_fresh(engine)


BACKEND_NAMES = [
    "obx_dropin", "OBX_DROPIN", "Obx_DropIn", "obx_dropin ", " obx_dropin", "obx-dropin", "", "crystalline",
    "CRYSTALLINE", "anything", "OBX_DROPİN", "ｏｂｘ_dropin", "obx_dropin\n",
]


@pytest.mark.parametrize("name", BACKEND_NAMES)
def test_backend_name_rule(zc, name):
    expected = "obx_dropin" if name.lower() == "obx_dropin" else "crystalline"
    assert zc.ZirEngine(backend=name).get_backend() == expected
    engine = zc.ZirEngine(backend="obx_dropin" if expected == "crystalline" else None)
    assert engine.set_backend(name) is None
    assert engine.get_backend() == expected


def test_backend_as_second_positional_argument(zc):
    assert zc.ZirEngine(None, "OBX_DROPIN").get_backend() == "obx_dropin"


def test_clear_and_set_backend_on_an_empty_engine(engine):
    assert engine.clear() is None
    engine.set_backend("obx_dropin")
    assert engine.clear() is None
    assert engine.get_backend() == "obx_dropin"
    assert_fresh(engine)


def test_get_doc_ids_returns_a_copy(engine):
    ids = engine.get_doc_ids()
    ids.append("x")
    assert engine.get_doc_ids() == []


def test_stats_key_order_is_not_relied_upon(zc):
    # Keys come from a randomly seeded map: only the set of keys is fixed.
    orders = {tuple(zc.ZirEngine().stats()) for _ in range(8)}
    assert all(set(o) == STATS_KEYS for o in orders)


needs_index = pytest.mark.skipif("not hasattr(__import__('zir_candle').ZirEngine, 'index')",
                                 reason="ZirEngine.index is not registered yet")


@needs_index
def test_same_id_indexed_twice(engine):
    engine.index("d1", "alpha beta")
    engine.index("d1", "alpha beta gamma")
    assert engine.doc_count() == 2
    assert engine.get_doc_ids() == ["d1"]
    stats = engine.stats()
    assert stats["num_documents"] == 1
    assert stats["text_store_docs"] == 2
    assert stats["doc_id_registry_size"] == 1


@needs_index
def test_total_chars_counts_utf8_bytes(engine):
    engine.index("d1", "abcé")  # four characters, one of them two bytes
    stats = engine.stats()
    assert stats["total_chars"] == stats["text_store_bytes"] == 5


@needs_index
@pytest.mark.parametrize("backend", ["crystalline", "obx_dropin"])
def test_clear_empties_everything_but_keeps_the_backend(engine, backend):
    engine.index("d1", "some words here")
    engine.index("d2", "other words")
    assert engine.stats()["num_documents"] == 2
    engine.set_backend(backend)
    engine.clear()
    assert engine.get_backend() == backend
    assert_fresh(engine)
    engine.set_backend("crystalline")
    engine.index("d3", "after clear")
    assert engine.get_doc_ids() == ["d3"] and engine.doc_count() == 1


@needs_index
def test_set_backend_moves_no_documents(engine):
    engine.index("d1", "kept words")
    engine.set_backend("obx_dropin")
    engine.set_backend("crystalline")
    assert engine.get_doc_ids() == ["d1"] and engine.doc_count() == 1
