"""ZirEngine.encode against the plain NumPy reference encoder on the random test model: lengths
around the layer padding threshold, normalisation, the fallback tokenizer, long texts whose
windows run in padded batches, and the store step."""
import importlib.util
import json
import os
import sys
from functools import lru_cache
from pathlib import Path

import numpy as np
import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))
import reference_encoder as ref  # noqa: E402
from interrupt_helpers import Stop, signal_after  # noqa: E402

TOL = 1e-4
TOKEN_LIMIT = 8192  # the engine's default token limit
SUPER_CHUNK_CHARS = 4 * TOKEN_LIMIT


def _load_tool():
    spec = importlib.util.spec_from_file_location("make_test_model", ROOT / "tools" / "make_test_model.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


@pytest.fixture(scope="session")
def model_dirs(tmp_path_factory):
    """Three directories over one weights file: WordPiece tokenizer, no tokenizer (fallback ids),
    and a tokenizer without special tokens (so a text can give 1 or 0 ids)."""
    base = tmp_path_factory.mktemp("encoder_model")
    tool = _load_tool()
    wordpiece = base / "wordpiece"
    tool.write_model(str(wordpiece))
    dirs = {"wordpiece": wordpiece}
    for name in ("fallback", "plain"):
        d = base / name
        d.mkdir()
        os.symlink(wordpiece / "model.safetensors", d / "model.safetensors")
        dirs[name] = d
    tok = json.loads((wordpiece / "tokenizer.json").read_text(encoding="utf-8"))
    tok["post_processor"] = None
    (dirs["plain"] / "tokenizer.json").write_text(json.dumps(tok), encoding="utf-8")
    return dirs


@lru_cache(maxsize=None)
def _reference(path: str) -> ref.ReferenceModel:
    return ref.ReferenceModel(path)


@pytest.fixture(scope="session")
def engines(zc, model_dirs):
    return {name: zc.ZirEngine(str(path)) for name, path in model_dirs.items()}


@lru_cache(maxsize=None)
def _cached_rows(path: str, texts: tuple, normalize: bool, batch_size: int) -> np.ndarray:
    return _reference(path).encode(list(texts), normalize=normalize, batch_size=batch_size, token_limit=TOKEN_LIMIT)


def reference_rows(model_dirs, kind, texts, normalize=True, batch_size=32):
    """The rows the reference gives for encode's arguments (cached across tests)."""
    return _cached_rows(str(model_dirs[kind]), tuple(texts), normalize, batch_size)


def text_with_tokens(model_dirs, kind, n):
    """A text whose id list has exactly n ids under the given tokenizer (on encode's short path)."""
    m = _reference(str(model_dirs[kind]))
    special = 2 if kind != "plain" else 0
    # "x." is two ids under the WordPiece tokenizer and keeps the word estimate low.
    words = []
    if kind == "fallback":
        words = [f"w{i}" for i in range(n - special)]
    else:
        body = n - special
        words = ["x."] * (body // 2) + (["x"] if body % 2 else [])
    text = " ".join(words)
    assert len(m.token_ids(text)) == n, (kind, n, len(m.token_ids(text)))
    return text


def assert_close(got, want, tol=TOL):
    assert got.shape == want.shape, (got.shape, want.shape)
    assert got.dtype == np.float32
    if got.size:
        err = float(np.max(np.abs(got.astype(np.float64) - want)))
        assert err <= tol, err


LENGTHS = [
    ("plain", 1), ("wordpiece", 2), ("wordpiece", 63), ("wordpiece", 64), ("wordpiece", 65),
    ("wordpiece", 200), ("wordpiece", 512), ("fallback", 2), ("fallback", 63), ("fallback", 64),
    ("fallback", 65), ("fallback", 200), ("fallback", 396),
    # around the attention's 32-step chunks
    ("fallback", 31), ("fallback", 32), ("fallback", 33), ("fallback", 127), ("fallback", 128), ("fallback", 129),
]


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("kind,n", LENGTHS)
def test_short_text_matches_reference(engines, model_dirs, kind, n, normalize):
    text = text_with_tokens(model_dirs, kind, n)
    got = engines[kind].encode([text], normalize=normalize)
    assert got.shape == (1, 384)
    assert_close(got, reference_rows(model_dirs, kind, [text], normalize))
    if normalize:
        assert abs(float(np.linalg.norm(got[0])) - 1.0) < 1e-5


def test_many_short_texts_each_as_if_alone(engines, model_dirs):
    # Packed together in one pass, every row must equal the text embedded on its own.
    texts = [text_with_tokens(model_dirs, "wordpiece", n) for n in (2, 5, 64, 65, 130, 7, 33)]
    got = engines["wordpiece"].encode(texts)
    assert_close(got, reference_rows(model_dirs, "wordpiece", texts))
    for i, t in enumerate(texts):
        np.testing.assert_allclose(got[i], engines["wordpiece"].encode([t])[0], atol=1e-5)


@pytest.mark.parametrize("kind", ["wordpiece", "fallback"])
@pytest.mark.parametrize("text", ["", "   \t\n ", "\u3000\u2003"])
def test_empty_and_white_space_texts_embed_special_tokens(engines, model_dirs, kind, text):
    got = engines[kind].encode([text])
    assert np.isfinite(got).all()
    assert_close(got, reference_rows(model_dirs, kind, [text]))


def test_text_without_any_id_gives_zero_row(engines, model_dirs):
    # The tokenizer without special tokens gives no ids for an empty text: the row is zeros,
    # normalised or not, and its neighbours are unaffected.
    got = engines["plain"].encode(["", "x", ""], normalize=True)
    assert (got[0] == 0).all() and (got[2] == 0).all()
    assert_close(got[1:2], reference_rows(model_dirs, "plain", ["x"]))


def test_far_beyond_512_tokens_is_truncated_on_the_short_path(engines, model_dirs):
    text = " ".join(["x."] * 390)  # 782 ids before truncation, estimate 507
    assert engines["wordpiece"].count_tokens(text) <= 512
    got = engines["wordpiece"].encode([text])
    assert_close(got, reference_rows(model_dirs, "wordpiece", [text]))


def _long_text(words, seed=0):
    rng = np.random.default_rng(seed)
    vocab = ["alpha", "beta", "gamma", "delta", "the", "of", "and", "river", "stone", "x.", "walking", "it's"]
    lines = []
    for i in range(words):
        lines.append(vocab[int(rng.integers(len(vocab)))] + ("\n" if i % 17 == 16 else ""))
    return " ".join(lines)


@pytest.mark.parametrize("kind,batch_size", [("fallback", 1), ("fallback", 3), ("fallback", 32), ("wordpiece", 5)])
def test_long_text_windows_in_padded_batches(engines, model_dirs, kind, batch_size):
    # Windows of unequal length share batches: the padding steps read by the convolution's
    # look-ahead change the shorter windows' rows exactly as in the reference.
    text = _long_text(700, seed=1)
    assert engines[kind].count_tokens(text) > 512
    got = engines[kind].encode([text], batch_size=batch_size)
    want = reference_rows(model_dirs, kind, [text], batch_size=batch_size)
    assert got.shape == (1, 384)
    assert_close(got, want)


def test_batch_padding_is_visible(model_dirs):
    # Guards the previous test: with the reference, batching windows does change the result.
    text = _long_text(700, seed=1)
    alone = reference_rows(model_dirs, "fallback", [text], batch_size=1)
    batched = reference_rows(model_dirs, "fallback", [text], batch_size=32)
    assert float(np.max(np.abs(alone - batched))) > 1e-5


def test_long_text_unnormalised_and_mixed_with_short(engines, model_dirs):
    texts = ["short one", _long_text(420, seed=2), "", "another short text here"]
    got = engines["wordpiece"].encode(texts, normalize=False, batch_size=4)
    assert got.shape == (4, 384)
    assert_close(got, reference_rows(model_dirs, "wordpiece", texts, normalize=False, batch_size=4))


def test_text_longer_than_a_super_chunk_gives_several_rows(engines, model_dirs):
    # ceil(N / S) rows: the first super-chunk is embedded as if it were the whole text, the
    # second (the characters after S) as its own single window.
    words = _long_text(7000, seed=3)
    assert len(words) > SUPER_CHUNK_CHARS
    head = words[:SUPER_CHUNK_CHARS]
    tail = " tail end"
    e = engines["fallback"]
    got = e.encode([head + tail, "after"])
    assert got.shape == (3, 384)
    np.testing.assert_allclose(got[0], e.encode([head])[0], atol=1e-5)
    assert_close(got[1:], reference_rows(model_dirs, "fallback", [tail, "after"]))


def test_estimate_boundary_selects_the_path(engines):
    e = engines["fallback"]
    assert e.encode([" ".join(["w"] * 394)]).shape == (1, 384)  # estimate 512: short path
    long_text = " ".join(["w"] * 395)  # estimate 513: long path, one super-chunk
    assert e.encode([long_text]).shape == (1, 384)
    assert e.count_tokens(long_text) == 513


@pytest.mark.parametrize("text,expected", [("", 1), ("   ", 1), ("one", 1), ("a b", 2), ("a b c", 3),
                                           (" ".join(["w"] * 10), 13), (" ".join(["w"] * 394), 512)])
def test_count_tokens(engine, text, expected):
    # No model needed.
    assert engine.count_tokens(text) == expected


def test_empty_list_and_missing_model(zc, engines):
    out = engines["wordpiece"].encode([])
    assert out.shape == (0, 0) and out.dtype == np.float32
    bare = zc.ZirEngine()
    for texts in ([], ["x"]):
        with pytest.raises(RuntimeError, match=r"^Model not loaded\. Please provide valid model path\.$"):
            bare.encode(texts)


def test_bad_arguments_raise_without_crash(engines):
    e = engines["fallback"]
    with pytest.raises(TypeError):
        e.encode("a single string")
    with pytest.raises(TypeError):
        e.encode([1, 2])
    with pytest.raises(OverflowError):
        e.encode(["x"], batch_size=-1)
    assert e.encode(["x"], batch_size=0).shape == (1, 384)


def test_store_for_recall(zc, model_dirs):
    e = zc.ZirEngine(str(model_dirs["fallback"]))
    e.encode(["first text"])  # default: nothing stored
    e.encode(["second"], store_for_recall=False)
    assert e.doc_count() == 0
    e.encode(["alpha text", "beta text", "gamma text"], doc_ids=["a"], store_for_recall=True)
    assert e.doc_count() == 3
    assert sorted(e.get_doc_ids()) == ["a", "doc_1", "doc_2"]
    e.encode(["delta"], store_for_recall=True)
    assert "doc_3" in e.get_doc_ids()

    obx = zc.ZirEngine(str(model_dirs["fallback"]), backend="obx_dropin")
    assert obx.encode(["x y"], store_for_recall=True).shape == (1, 384)
    assert obx.doc_count() == 0


@pytest.mark.parametrize("name,signature,first_line", [
    ("encode", "($self, texts, normalize=True, batch_size=32, doc_ids=None, store_for_recall=None)",
     "Encode texts to embeddings"),
    ("count_tokens", "($self, text)", "Estimate token count for a text."),
    ("truncate_embeddings", "($self, embeddings, target_dim)",
     "Truncate embeddings to target dimension with L2 normalization."),
])
def test_docstrings(zc, name, signature, first_line):
    method = getattr(zc.ZirEngine, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.split("\n")[0] == first_line


@pytest.mark.parametrize("long_texts", [False, True])
def test_signal_raised_during_encode_stops_it(engines, long_texts):
    """A signal handler that raises while encode runs ends the call with its own exception, before
    the texts are stored (a call that ran to the end would have stored them)."""
    e = engines["fallback"]
    if long_texts:  # super-chunks of a few long texts
        texts = [" ".join(f"w{i}x{j}" for j in range(20000)) for i in range(4)]
    else:  # many short texts in one packed pass
        texts = [" ".join(f"w{i}x{j}" for j in range(390)) for i in range(256)]
    before = e.doc_count()
    with pytest.raises(Stop):
        with signal_after(0.05):
            e.encode(texts, store_for_recall=True)
    assert e.doc_count() == before
    assert e.encode(["still works"]).shape == (1, 384)
