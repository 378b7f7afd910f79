#!/usr/bin/env python3
"""Writes a deterministic test model directory: model.safetensors with the encoder's 245 tensors
(seeded random values scaled so a forward pass stays numerically tame) and a small WordPiece
tokenizer.json. Switches produce the broken variants that the loader tests need.

Usable as a script (see --help) or as a module: write_model(out_dir, **options).
Needs only NumPy; the safetensors file is written by hand.
"""
from __future__ import annotations

import argparse
import fnmatch
import json
import math
import os
import struct
import sys
from functools import lru_cache

import numpy as np

HIDDEN = 384
LAYERS = 6
HEADS = 12
HEAD_DIM = 32
FFN = 1536
VOCAB = 30522
POSITIONS = 512
TOKEN_TYPES = 2
KERNEL = 4
FLUX_HIDDEN = 16

# How each kind of tensor is drawn: ("normal", mean, std) or ("fan_in",) for N(0, 1/sqrt(in)).
EMBED = ("normal", 0.0, 0.02)
NORM_WEIGHT = ("normal", 1.0, 0.05)
SMALL_BIAS = ("normal", 0.0, 0.02)
FAN_IN = ("fan_in",)
CONV_WEIGHT = ("normal", 0.0, 0.5)
UNUSED = ("normal", 0.0, 0.02)


def tensor_specs():
    """The 245 tensors in the order the loader requests them: (name, shape, init)."""
    specs = [
        ("embeddings.word_embeddings.weight", (VOCAB, HIDDEN), EMBED),
        ("embeddings.position_embeddings.weight", (POSITIONS, HIDDEN), EMBED),
        ("embeddings.token_type_embeddings.weight", (TOKEN_TYPES, HIDDEN), EMBED),
        ("embeddings.LayerNorm.weight", (HIDDEN,), NORM_WEIGHT),
        ("embeddings.LayerNorm.bias", (HIDDEN,), SMALL_BIAS),
    ]
    for i in range(LAYERS):
        p = f"deltanet_layers.{i}."
        specs += [
            (p + "q_proj.weight", (HIDDEN, HIDDEN), FAN_IN),
            (p + "k_proj.weight", (HIDDEN, HIDDEN), FAN_IN),
            (p + "v_proj.weight", (HIDDEN, HIDDEN), FAN_IN),
            (p + "b_proj.weight", (HEADS, HIDDEN), FAN_IN),
        ]
        for c in ("q", "k", "v"):
            specs += [
                (p + f"{c}_conv1d.conv.weight", (HIDDEN, 1, KERNEL), CONV_WEIGHT),
                (p + f"{c}_conv1d.conv.bias", (HIDDEN,), SMALL_BIAS),
            ]
        specs += [
            (p + "fast_decay_proj.weight", (HEADS, HIDDEN), UNUSED),
            (p + "fast_decay_proj.bias", (HEADS,), UNUSED),
            (p + "fast_decay_bias", (HEADS,), UNUSED),
            (p + "slow_decay_proj.weight", (HEADS, HIDDEN), UNUSED),
            (p + "slow_decay_proj.bias", (HEADS,), UNUSED),
            (p + "slow_decay_bias", (HEADS,), UNUSED),
            (p + "fast_gate_proj.weight", (HEADS, HIDDEN), FAN_IN),
            (p + "slow_gate_proj.weight", (HEADS, HIDDEN), FAN_IN),
            (p + "resonance_flux.W_bilinear", (HEADS, HEAD_DIM, HEAD_DIM), UNUSED),
            (p + "resonance_flux.temp", (HEADS,), UNUSED),
            (p + "resonance_flux.flux_net.0.weight", (FLUX_HIDDEN, 2 * HEAD_DIM + 1), UNUSED),
            (p + "resonance_flux.flux_net.0.bias", (FLUX_HIDDEN,), UNUSED),
            (p + "resonance_flux.flux_net.2.weight", (1, FLUX_HIDDEN), UNUSED),
            (p + "resonance_flux.flux_net.2.bias", (1,), UNUSED),
            (p + "resonance_flux.token_flux_proj.0.weight", (FLUX_HIDDEN, 2 * HEAD_DIM), UNUSED),
            (p + "resonance_flux.token_flux_proj.0.bias", (FLUX_HIDDEN,), UNUSED),
            (p + "resonance_flux.token_flux_proj.2.weight", (1, FLUX_HIDDEN), UNUSED),
            (p + "resonance_flux.token_flux_proj.2.bias", (1,), UNUSED),
            (p + "g_proj.weight", (HIDDEN, HIDDEN), FAN_IN),
            (p + "o_norm.weight", (HEAD_DIM,), NORM_WEIGHT),
            (p + "o_norm.gate", (HEAD_DIM,), UNUSED),
            (p + "o_proj.weight", (HIDDEN, HIDDEN), FAN_IN),
            (f"deltanet_norms.{i}.weight", (HIDDEN,), NORM_WEIGHT),
            (f"deltanet_norms.{i}.bias", (HIDDEN,), SMALL_BIAS),
            (f"deltanet_ffns.{i}.dense.weight", (FFN, HIDDEN), FAN_IN),
            (f"deltanet_ffns.{i}.dense.bias", (FFN,), SMALL_BIAS),
            (f"ffn_outputs.{i}.dense.weight", (HIDDEN, FFN), FAN_IN),
            (f"ffn_outputs.{i}.dense.bias", (HIDDEN,), SMALL_BIAS),
            (f"ffn_norms.{i}.weight", (HIDDEN,), NORM_WEIGHT),
            (f"ffn_norms.{i}.bias", (HIDDEN,), SMALL_BIAS),
        ]
    assert len(specs) == 245
    return specs


def _draw(rng, shape, init):
    values = rng.standard_normal(shape, dtype=np.float32)
    if init[0] == "fan_in":
        values *= np.float32(1.0 / math.sqrt(shape[-1]))
    else:
        _, mean, std = init
        values *= np.float32(std)
        if mean:
            values += np.float32(mean)
    return values


@lru_cache(maxsize=2)
def model_tensors(seed: int = 0):
    """The tensors of the test model, name -> float32 array (read-only; cached per seed).
    Each tensor has its own generator derived from the seed and its position, so changing one
    tensor's shape in a variant leaves every other tensor's values unchanged."""
    out = {}
    for index, (name, shape, init) in enumerate(tensor_specs()):
        rng = np.random.default_rng([seed, index])
        arr = _draw(rng, shape, init)
        arr.setflags(write=False)
        out[name] = arr
    return out


# ---------------------------------------------------------------- safetensors writer

_NUMPY_DTYPES = {
    "F32": np.dtype("<f4"),
    "F16": np.dtype("<f2"),
    "F64": np.dtype("<f8"),
    "I32": np.dtype("<i4"),
    "I64": np.dtype("<i8"),
    "U8": np.dtype("u1"),
}


def _as_bytes(array: np.ndarray, dtype: str) -> bytes:
    if dtype == "BF16":
        # Round to nearest even on the upper 16 bits of the f32 pattern.
        bits = np.ascontiguousarray(array, dtype="<f4").view("<u4").astype(np.uint64)
        rounded = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype("<u2")
        return rounded.tobytes()
    return np.ascontiguousarray(array, dtype=_NUMPY_DTYPES[dtype]).tobytes()


def write_safetensors(path: str, tensors, metadata: dict | None = None) -> None:
    """tensors: iterable of (name, dtype text, shape, raw bytes). Written in the given order,
    offsets contiguous, header padded with blanks to a multiple of 8 bytes."""
    header = {}
    if metadata is not None:
        header["__metadata__"] = metadata
    blobs = []
    offset = 0
    for name, dtype, shape, raw in tensors:
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [offset, offset + len(raw)]}
        offset += len(raw)
        blobs.append(raw)
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for raw in blobs:
            f.write(raw)


# ---------------------------------------------------------------- tokenizer.json

_WORDS = """the of and to in is was for on that with as by it at from his an were are which this be
has or had not but one first new also after their they its who two have her been other when there all
during into school time may years more most only over city some world would where later up such used
many can state about national out known university united then made year three both she under
between part american before while age did each end called several well long high see good
even most since people through same work because way back however these what how just any use
model text search index query document engine fast slow data token word embedding vector memory
recall score hybrid lexical semantic layer attention delta net linear encoder python module test
hello world quick brown fox jumps lazy dog red green blue cat house tree river water light night
day play run running jump jumped book books read reading write writer""".split()

_SUFFIXES = ["s", "ed", "ing", "ly", "er", "est", "ion", "al", "ness", "ment"]


# Ids below this are special or unused, as in the common uncased English vocabulary; the
# crystalline index ignores token ids below 1000, so every real token lies above.
FIRST_REAL_TOKEN_ID = 1000


def tokenizer_vocab():
    vocab = {"[PAD]": 0, "[UNK]": 100, "[CLS]": 101, "[SEP]": 102, "[MASK]": 103}
    unused = (i for i in range(1, FIRST_REAL_TOKEN_ID) if i not in vocab.values())
    for n, i in enumerate(unused):
        vocab[f"[unused{n}]"] = i
    vocab = dict(sorted(vocab.items(), key=lambda kv: kv[1]))

    def add(tok):
        if tok not in vocab:
            vocab[tok] = len(vocab)

    for ch in "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~":
        add(ch)
    for ch in "0123456789abcdefghijklmnopqrstuvwxyz":
        add(ch)
    for ch in "0123456789abcdefghijklmnopqrstuvwxyz":
        add("##" + ch)
    for w in _WORDS:
        add(w)
    for s in _SUFFIXES:
        add("##" + s)
    return vocab


def tokenizer_json() -> dict:
    vocab = tokenizer_vocab()
    special = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": vocab[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True}
            for t in special
        ],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                     {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "special_tokens": {
                "[CLS]": {"id": "[CLS]", "ids": [101], "tokens": ["[CLS]"]},
                "[SEP]": {"id": "[SEP]", "ids": [102], "tokens": ["[SEP]"]},
            },
        },
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


# Tokenizer variants: what tokenizer.json holds, if anything.
TOKENIZER_KINDS = ("wordpiece", "none", "invalid-json", "invalid-utf8", "unknown-model", "directory")


def _write_tokenizer(out_dir: str, kind: str) -> None:
    path = os.path.join(out_dir, "tokenizer.json")
    if kind == "none":
        return
    if kind == "directory":
        os.makedirs(path, exist_ok=True)
        return
    if kind == "wordpiece":
        data = json.dumps(tokenizer_json(), ensure_ascii=False, indent=1).encode("utf-8")
    elif kind == "invalid-json":
        data = b'{"version": "1.0", "model": {'
    elif kind == "invalid-utf8":
        data = json.dumps(tokenizer_json()).encode("utf-8").replace(b'"[UNK]"', b'"[UNK\xff]"', 1)
    elif kind == "unknown-model":
        data = json.dumps({"version": "1.0", "model": {"type": "NoSuchModel"}}).encode("utf-8")
    else:
        raise ValueError(f"unknown tokenizer kind {kind!r}")
    with open(path, "wb") as f:
        f.write(data)


# ---------------------------------------------------------------- the model directory

def _parse_shape(text: str):
    text = text.strip().strip("[]")
    return tuple(int(t) for t in text.split(",") if t.strip()) if text else ()


def write_model(out_dir: str, *, seed: int = 0, dtype: str = "F32", missing=(), wrong_shape=None,
                as_dtype=None, extra_f32=None, extra_f16=None, tokenizer: str = "wordpiece",
                weights_name: str = "model.safetensors") -> str:
    """Writes the model directory and returns the weights file's path.

    missing: glob patterns of tensor names to leave out.
    wrong_shape: {name: shape}; the tensor is stored with that shape (values reshaped or redrawn).
    dtype: element type of every tensor ("F32", "F16", "BF16").
    as_dtype: {name: dtype} overriding the element type of single tensors (F16, BF16, I32, ...).
    extra_f32 / extra_f16: {name: shape} of tensors nobody requests, added at the end.
    tokenizer: one of TOKENIZER_KINDS.
    """
    os.makedirs(out_dir, exist_ok=True)
    wrong_shape = dict(wrong_shape or {})
    as_dtype = dict(as_dtype or {})
    base = model_tensors(seed)
    entries = []
    for name, _shape, _init in tensor_specs():
        if any(fnmatch.fnmatchcase(name, pat) for pat in missing):
            continue
        arr = base[name]
        if name in wrong_shape:
            shape = tuple(wrong_shape[name])
            n = int(np.prod(shape, dtype=np.int64))
            flat = arr.reshape(-1)
            arr = (flat[:n] if n <= flat.size else np.resize(flat, n)).reshape(shape)
        t = as_dtype.get(name, dtype)
        entries.append((name, t, arr.shape, _as_bytes(arr, t)))
    rng = np.random.default_rng([seed, 1_000_000])
    for extras, t in ((extra_f32, "F32"), (extra_f16, "F16")):
        for name, shape in (extras or {}).items():
            arr = rng.standard_normal(tuple(shape), dtype=np.float32) * np.float32(0.02)
            entries.append((name, t, tuple(shape), _as_bytes(arr, t)))
    weights = os.path.join(out_dir, weights_name)
    write_safetensors(weights, entries, metadata={"format": "pt"})
    _write_tokenizer(out_dir, tokenizer)
    return weights


def _name_shape_pairs(items):
    out = {}
    for item in items or ():
        name, _, shape = item.partition("=")
        out[name] = _parse_shape(shape)
    return out


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out_dir", help="model directory to write (created when missing)")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--dtype", choices=("F32", "F16", "BF16"), default="F32",
                    help="element type of every tensor")
    ap.add_argument("--missing", action="append", default=[], metavar="PATTERN",
                    help="leave out tensors whose name matches this glob (repeatable)")
    ap.add_argument("--wrong-shape", action="append", default=[], metavar="NAME=SHAPE",
                    help="store NAME with SHAPE, e.g. deltanet_layers.3.q_conv1d.conv.weight=384,4")
    ap.add_argument("--as-dtype", action="append", default=[], metavar="NAME=DTYPE",
                    help="store one tensor with another element type (F16, BF16, I32, ...)")
    ap.add_argument("--extra-f32", action="append", default=[], metavar="NAME=SHAPE",
                    help="add an unrequested F32 tensor")
    ap.add_argument("--extra-f16", action="append", default=[], metavar="NAME=SHAPE",
                    help="add an unrequested F16 tensor")
    ap.add_argument("--tokenizer", choices=TOKENIZER_KINDS, default="wordpiece",
                    help="what tokenizer.json holds ('none': no file)")
    ap.add_argument("--weights-name", default="model.safetensors",
                    help="file name of the weights file")
    a = ap.parse_args(argv)
    path = write_model(
        a.out_dir, seed=a.seed, dtype=a.dtype, missing=a.missing,
        wrong_shape=_name_shape_pairs(a.wrong_shape),
        as_dtype={k: v for k, _, v in (s.partition("=") for s in a.as_dtype)},
        extra_f32=_name_shape_pairs(a.extra_f32), extra_f16=_name_shape_pairs(a.extra_f16),
        tokenizer=a.tokenizer, weights_name=a.weights_name)
    print(path, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
