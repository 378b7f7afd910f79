"""Fixtures of the indexing and text-search tests: a test model whose tokenizer puts every
ordinary token at id 1000 or above (the test model's own vocabulary lies below 1000, where the
crystalline index drops every token), and engines with and without it."""
import json

import pytest


def shifted_tokenizer(model_writer):
    """The test model's WordPiece tokenizer.json with ordinary tokens moved to ids >= 1000."""
    desc = model_writer.tokenizer_json()
    old = desc["model"]["vocab"]
    vocab = {tok: i for tok, i in old.items() if i <= 103}  # [PAD], [unusedN], [UNK], [CLS], [SEP], [MASK]
    for i in range(104, 1000):
        vocab[f"[unused{i}]"] = i
    extra = ["colour", "deep", "blue", "old", "name", "rover", "hello", "say", "ab", "key", "value", "tail",
             "alpha", "beta", "gamma", "delta"]
    for tok in [t for t, i in sorted(old.items(), key=lambda kv: kv[1]) if i > 103] + extra:
        if tok not in vocab:
            vocab[tok] = len(vocab)
    desc["model"]["vocab"] = vocab
    return desc


@pytest.fixture(scope="session")
def token_model_dir(tmp_path_factory, model_writer):
    out = tmp_path_factory.mktemp("token_model")
    model_writer.write_model(str(out))
    (out / "tokenizer.json").write_text(json.dumps(shifted_tokenizer(model_writer)), encoding="utf-8")
    return out


@pytest.fixture
def tok_engine(zc, token_model_dir):
    """An engine whose crystalline index has a tokenizer with usable token ids."""
    return zc.ZirEngine(str(token_model_dir))
