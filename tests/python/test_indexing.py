"""ZirEngine.index, stream_index and index_passages: what each stores, the back-end rules, the
chunk and passage arithmetic, argument errors, and awkward texts (empty, NUL, every plane,
multi-byte characters at chunk and range boundaries, 10 MB)."""
import numpy as np
import pytest

from text_index_fixtures import tok_engine, token_model_dir  # noqa: F401

AWKWARD_TEXTS = [
    "",
    "a\x00b \x00",
    "plane0 \u00e9\u4e2d plane1 \U0001F600 plane2 \U00020000 plane14 \U000E0041 plane16 \U0010FFFD",
    "\u0130stanbul STRASSE stra\u00dfe \u1e9e \u212a",
    "\r\n\t \u3000\u00a0",
]


@pytest.fixture
def model_engine(zc, model_dir):
    return zc.ZirEngine(str(model_dir))


def stat(engine, key):
    return engine.stats()[key]


# ---- index -----------------------------------------------------------------------------------

@pytest.mark.parametrize("text", AWKWARD_TEXTS)
def test_index_stores_text_unchanged(engine, text):
    engine.index("", text)
    engine.index("d\x00\U0001F600", text)
    assert engine.get_document("") == text
    assert engine.get_document("d\x00\U0001F600") == text
    assert engine.has_document("")
    assert engine.doc_count() == 2


def test_index_counts_calls_and_keeps_latest_text(engine):
    engine.index("a", "first text here")
    engine.index("a", "second")
    assert engine.doc_count() == 2
    assert engine.get_doc_ids() == ["a"]
    assert engine.get_document("a") == "second"
    assert stat(engine, "text_store_docs") == 2


def test_index_words_of_earlier_text_still_lead_to_document(engine):
    engine.index("a", "unique_marker text")
    engine.index("a", "replacement")
    # 'unique_marker' leads to 'a', whose current text lacks it: no context, but also no other doc.
    assert engine.recall_context("unique_marker", 5) is None
    assert stat(engine, "inverted_index_entries") == 3


@pytest.mark.parametrize("rows", [1, 2, 0])
def test_index_embedding_rows_are_stored(engine, rows):
    emb = np.arange(rows * 384, dtype=np.float32).reshape(rows, 384)
    engine.index("d", "text", emb)
    assert stat(engine, "embeddings_cached") == 1


@pytest.mark.parametrize("bad", [
    np.zeros(384, dtype=np.float32),
    np.zeros((1, 384), dtype=np.float64),
    [[0.0] * 384],
])
def test_index_embedding_of_wrong_kind_changes_nothing(engine, bad):
    with pytest.raises(TypeError, match="embedding"):
        engine.index("d", "text", bad)
    assert engine.doc_count() == 0
    assert not engine.has_document("d")


@pytest.mark.parametrize("args", [(1, "text"), ("d", b"text"), ("d", None)])
def test_index_argument_types(engine, args):
    with pytest.raises(TypeError):
        engine.index(*args)
    assert engine.doc_count() == 0


def test_index_under_obx_dropin_stores_nothing(engine):
    engine.set_backend("obx_dropin")
    before = engine.stats()
    engine.index("d", "some text")
    assert engine.doc_count() == 0
    assert engine.stats() == before
    with pytest.raises(TypeError):
        engine.index("d", "text", np.zeros(3, dtype=np.float32))


def test_index_with_model_stores_embedding(model_engine):
    model_engine.index("d", "hello world")
    assert stat(model_engine, "embeddings_cached") == 1


def test_index_ten_megabytes(engine):
    text = ("word\u00e9 \U0001F600 " * 800_000)[: 10_000_000]
    engine.index("big", text)
    assert engine.get_document("big") == text
    assert engine.recall_context("word\u00e9", 3) == ("word\u00e9 ", "big")


# ---- stream_index ----------------------------------------------------------------------------

@pytest.mark.parametrize("length,chunk,chunks", [
    (250_000, 100_000, 3),
    (0, 100_000, 0),
    (1, 1, 1),
    (10, 3, 4),
    (100_000, 100_000, 1),
    (100, 2**64 - 1, 1),
])
def test_stream_index_chunks(engine, length, chunk, chunks):
    out = engine.stream_index("s", "x" * length, chunk)
    assert out == {"doc_id": 1, "chunks": chunks, "tokens": 0}
    assert engine.doc_count() == 0
    assert engine.get_document("s") == "x" * length


def test_stream_index_default_chunk(engine):
    assert engine.stream_index("s", "y" * 250_000)["chunks"] == 3


def test_stream_index_zero_chunk_size_is_refused(engine):
    before = engine.stats()
    with pytest.raises(ValueError, match="chunk_size"):
        engine.stream_index("s", "some text", 0)
    with pytest.raises(ValueError, match="chunk_size"):
        engine.stream_index("s", "", 0)
    assert engine.stats() == before
    assert not engine.has_document("s")


@pytest.mark.parametrize("chunk", [-1, 2**64])
def test_stream_index_chunk_out_of_range(engine, chunk):
    with pytest.raises(OverflowError):
        engine.stream_index("s", "text", chunk)


@pytest.mark.parametrize("text,chunk,chunks", [
    ("\U0001F600" * 10, 6, 10),       # 4-byte characters, 6-byte chunks: each chunk one character
    ("\U0001F600" * 10, 1, 10),       # a chunk smaller than a character takes the whole character
    ("\u00e9" * 10, 3, 10),           # 2-byte characters, 3-byte chunks
    ("\u00e9" * 10, 4, 5),
])
def test_stream_index_never_splits_characters(tok_engine, text, chunk, chunks):
    out = tok_engine.stream_index("s", text, chunk)
    assert out["chunks"] == chunks
    assert tok_engine.get_document("s") == text


def test_stream_index_replaces_token_postings(tok_engine):
    tok_engine.index("other", "alpha")
    first = tok_engine.stream_index("s", "alpha beta")
    assert first["tokens"] == 2
    assert {d for d, _ in tok_engine.search_exact("alpha")} == {"other", "s"}
    before = tok_engine.stats()
    second = tok_engine.stream_index("s", "gamma")
    after = tok_engine.stats()
    assert second == {"doc_id": 1, "chunks": 1, "tokens": 1}
    assert tok_engine.get_doc_ids() == ["other", "s"]
    assert after["text_store_docs"] == before["text_store_docs"] + 1
    assert tok_engine.search_exact("alpha") == [("other", 1.0)]
    assert tok_engine.search_exact("gamma") == [("s", 1.0)]
    assert tok_engine.doc_count() == 1
    # The word side is not touched by streaming.
    assert after["inverted_index_entries"] == before["inverted_index_entries"]


def test_stream_index_works_under_obx_dropin(tok_engine):
    tok_engine.set_backend("obx_dropin")
    assert tok_engine.stream_index("s", "hello there")["chunks"] == 1
    assert tok_engine.search_exact("hello") == [("s", 1.0)]
    assert tok_engine.has_document("s")


# ---- index_passages --------------------------------------------------------------------------

def test_index_passages_without_model(engine):
    with pytest.raises(RuntimeError, match="^Model not loaded - cannot compute passage embeddings$"):
        engine.index_passages("d", "text")
    assert engine.doc_count() == 0
    assert not engine.has_document("d")


def test_index_passages_under_obx_dropin(engine):
    engine.set_backend("obx_dropin")
    assert engine.index_passages("d", "text") == {"passages": 0}
    assert engine.doc_count() == 0


# Texts of letters without blanks are one (unknown) token per passage, so the encoder stays cheap.
@pytest.mark.parametrize("text,kwargs,passages", [
    ("a" * 5000, {}, 5),
    ("a" * 100_000, {}, 80),
    ("short text", {}, 1),
    ("", {}, 1),
    ("b" * 5000, {"stride": 0}, 1),
    ("b" * 5000, {"chunk_size": 0}, 1),
    ("c" * 1000, {"chunk_size": 300, "stride": 300}, 4),     # the last window has 100 bytes: kept
    ("c" * 999, {"chunk_size": 300, "stride": 300}, 3),      # the last window has 99 bytes: dropped
    ("\U0001F600" * 25_000, {}, 80),                          # capped at character boundaries
    ("\u00e9" * 60_000, {"max_chars": 1001}, 1),              # odd cap: range ends inside characters
    ("d" * 3000, {"stride": 2**64 - 1}, 1),
])
def test_index_passages_counts(model_engine, text, kwargs, passages):
    out = model_engine.index_passages("d", text, **kwargs)
    assert out == {"passages": passages}
    assert model_engine.stats()["passage_embeddings_total"] == passages
    assert model_engine.get_document("d") == text
    assert model_engine.doc_count() == 1


def test_index_passages_tags_removed_only_for_passages(model_engine):
    text = "<b>" + "x" * 150 + "<i>y</i>"
    assert model_engine.index_passages("d", text) == {"passages": 1}
    assert model_engine.get_document("d") == text


def test_index_passages_replaces_earlier_passages(model_engine):
    model_engine.index_passages("d", "a" * 5000)
    model_engine.index_passages("d", "a" * 150)
    stats = model_engine.stats()
    assert stats["passage_embeddings_docs"] == 1
    assert stats["passage_embeddings_total"] == 1
    assert model_engine.doc_count() == 2
