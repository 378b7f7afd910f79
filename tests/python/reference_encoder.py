"""Plain NumPy (float64) reference of the text encoder, used as the oracle for `encode`.

It is written from the model's definition, step by step, with full padded batches and full
[l, l] attention matrices; it shares no code with the C++ encoder and favours clarity over speed.
"""
from __future__ import annotations

import json
import math
import os
import struct
from typing import Dict, List, Optional, Sequence

import numpy as np


def _single_threaded_numpy_blas() -> None:
    """The reference makes many small matrix products, for which a threaded BLAS spends more time
    waking threads than multiplying; ask NumPy's bundled OpenBLAS for one thread (best effort)."""
    import ctypes
    import glob

    libs_dir = os.path.join(os.path.dirname(os.path.dirname(np.__file__)), "numpy.libs")
    for path in glob.glob(os.path.join(libs_dir, "*openblas*")):
        try:
            lib = ctypes.CDLL(path)
        except OSError:
            continue
        for name in ("scipy_openblas_set_num_threads64_", "openblas_set_num_threads64_", "openblas_set_num_threads"):
            fn = getattr(lib, name, None)
            if fn is not None:
                fn(1)
                break


_single_threaded_numpy_blas()

HIDDEN = 384
HEADS = 12
HEAD_DIM = 32
LAYERS = 6
VOCAB = 30522
POSITIONS = 512
MAX_TOKENS = 512
LAYER_NORM_EPS = 1e-12
RMS_NORM_EPS = 1e-5

# Code points with the Unicode White_Space property.
WHITE_SPACE = frozenset(
    [0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680]
    + list(range(0x2000, 0x200B))
    + [0x2028, 0x2029, 0x202F, 0x205F, 0x3000]
)


def is_white(ch: str) -> bool:
    return ord(ch) in WHITE_SPACE


def split_white(text: str) -> List[str]:
    words, cur = [], []
    for ch in text:
        if is_white(ch):
            if cur:
                words.append("".join(cur))
                cur = []
        else:
            cur.append(ch)
    if cur:
        words.append("".join(cur))
    return words


def trim_white(text: str) -> str:
    a, b = 0, len(text)
    while a < b and is_white(text[a]):
        a += 1
    while b > a and is_white(text[b - 1]):
        b -= 1
    return text[a:b]


# ----------------------------------------------------------------------------------------------
# Model files


def read_safetensors(path: str) -> Dict[str, np.ndarray]:
    with open(path, "rb") as f:
        buf = f.read()
    (n,) = struct.unpack("<Q", buf[:8])
    header = json.loads(buf[8 : 8 + n].decode("utf-8"))
    base = 8 + n
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        a, b = info["data_offsets"]
        arr = np.frombuffer(buf[base + a : base + b], dtype="<f4").astype(np.float64)
        out[name] = arr.reshape(info["shape"])
    return out


class ReferenceModel:
    def __init__(self, model_dir: str, use_tokenizer: bool = True):
        self.w = read_safetensors(os.path.join(model_dir, "model.safetensors"))
        self.tokenizer = None
        tok_path = os.path.join(model_dir, "tokenizer.json")
        if use_tokenizer and os.path.exists(tok_path):
            from tokenizers import Tokenizer

            tok = Tokenizer.from_file(tok_path)
            tok.enable_truncation(MAX_TOKENS, stride=0, strategy="longest_first", direction="right")
            tok.no_padding()
            self.tokenizer = tok

    # ------------------------------------------------------------------------------------------
    # Tokens

    def token_ids(self, text: str) -> List[int]:
        if self.tokenizer is None:
            return fallback_token_ids(text)
        ids = list(self.tokenizer.encode(text, add_special_tokens=True).ids)
        trimmed = list(ids)
        while trimmed and trimmed[-1] == 0:
            trimmed.pop()
        return trimmed if trimmed else ids

    # ------------------------------------------------------------------------------------------
    # Forward pass over one padded batch

    def linear(self, x, name, bias=False):
        w = self.w[name + ".weight"]
        y = (x.reshape(-1, x.shape[-1]) @ w.T).reshape(x.shape[:-1] + (w.shape[0],))
        if bias:
            y = y + self.w[name + ".bias"]
        return y

    def forward_batch(self, id_lists: Sequence[Sequence[int]], normalize: bool) -> np.ndarray:
        b = len(id_lists)
        L = max(len(ids) for ids in id_lists)
        if L == 0:
            return np.zeros((b, HIDDEN))
        ids = np.zeros((b, L), dtype=np.int64)
        mask = np.zeros((b, L))
        for r, row in enumerate(id_lists):
            ids[r, : len(row)] = row
            mask[r, : len(row)] = 1.0
        w = self.w
        word = w["embeddings.word_embeddings.weight"][ids]
        typ = w["embeddings.token_type_embeddings.weight"][0]
        pos = w["embeddings.position_embeddings.weight"][:L]
        x = layer_norm((word + typ) + pos, w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"])
        for i in range(LAYERS):
            p = f"deltanet_layers.{i}"
            if L > 63:
                pad = (-L) % 32
                xp = np.concatenate([x, np.zeros((b, pad, HIDDEN))], axis=1)
            else:
                xp = x
            Lp = xp.shape[1]

            def heads(t):
                return t.reshape(b, Lp, HEADS, HEAD_DIM).transpose(0, 2, 1, 3)

            q = heads(depthwise_conv1d(self.linear(xp, p + ".q_proj"), w[p + ".q_conv1d.conv.weight"], w[p + ".q_conv1d.conv.bias"]))
            k = heads(depthwise_conv1d(self.linear(xp, p + ".k_proj"), w[p + ".k_conv1d.conv.weight"], w[p + ".k_conv1d.conv.bias"]))
            v = heads(depthwise_conv1d(self.linear(xp, p + ".v_proj"), w[p + ".v_conv1d.conv.weight"], w[p + ".v_conv1d.conv.bias"]))
            beta = sigmoid(self.linear(xp, p + ".b_proj")).transpose(0, 2, 1)
            fast = sigmoid(self.linear(xp, p + ".fast_gate_proj")).transpose(0, 2, 1)[..., None]
            slow = sigmoid(self.linear(xp, p + ".slow_gate_proj")).transpose(0, 2, 1)[..., None]
            o = delta_rule_attention(q, k, v, beta, fast, slow).transpose(0, 2, 1, 3)
            g = self.linear(xp, p + ".g_proj").reshape(b, Lp, HEADS, HEAD_DIM)
            o = gated_rms_norm(o, g, w[p + ".o_norm.weight"]).reshape(b, Lp, HIDDEN)
            o = o[:, :L]
            o = self.linear(o, p + ".o_proj")
            x = layer_norm(x + o, w[f"deltanet_norms.{i}.weight"], w[f"deltanet_norms.{i}.bias"])
            h = gelu(gelu(self.linear(x, f"deltanet_ffns.{i}.dense", bias=True)))
            x = layer_norm(
                x + self.linear(h, f"ffn_outputs.{i}.dense", bias=True),
                w[f"ffn_norms.{i}.weight"],
                w[f"ffn_norms.{i}.bias"],
            )
        s = (x * mask[:, :, None]).sum(axis=1)
        n = np.clip(mask.sum(axis=1)[:, None], 1e-9, None)
        mean = s / n
        if normalize:
            mean = l2_normalize(mean)
        return mean

    # ------------------------------------------------------------------------------------------
    # Texts

    def embed_texts(self, texts: Sequence[str], normalize: bool = True, batch_size: int = 32) -> np.ndarray:
        if batch_size == 0:
            batch_size = 1
        rows = []
        for start in range(0, len(texts), batch_size):
            batch = texts[start : start + batch_size]
            rows.append(self.forward_batch([self.token_ids(t) for t in batch], normalize))
        if not rows:
            return np.zeros((0, HIDDEN))
        return np.concatenate(rows, axis=0)

    def encode_long_text(self, text: str, chunk_chars: int, normalize: bool, batch_size: int) -> np.ndarray:
        out = []
        N = len(text)
        for start in range(0, N, chunk_chars):
            chunk = text[start : start + chunk_chars]
            windows = []
            for w0 in range(0, len(chunk), 256):
                win = chunk[w0 : w0 + 512]
                if len(trim_white(win).encode("utf-8")) > 49:
                    windows.append(win)
            if not windows:
                windows = [chunk]
            rows = self.embed_texts(windows, normalize, batch_size)
            mean = rows.sum(axis=0) / rows.shape[0]
            if normalize:
                q = float((mean * mean).sum())
                if q > 0:
                    mean = mean / math.sqrt(q)
            out.append(mean)
        return np.array(out).reshape(len(out), HIDDEN)

    def encode(self, texts: Sequence[str], normalize: bool = True, batch_size: int = 32, token_limit: int = 512):
        """The rows that ZirEngine.encode returns: short texts alone, long texts by super-chunks."""
        rows = []
        for t in texts:
            if estimate_tokens(t) <= 512:
                rows.append(self.embed_texts([t], normalize, batch_size))
            else:
                rows.append(self.encode_long_text(t, 4 * token_limit, normalize, batch_size))
        if not rows:
            return np.zeros((0, 0))
        return np.concatenate(rows, axis=0)


# ----------------------------------------------------------------------------------------------
# Layer primitives


def layer_norm(x, weight, bias, eps=LAYER_NORM_EPS):
    m = x.mean(axis=-1, keepdims=True)
    c = x - m
    v = (c * c).mean(axis=-1, keepdims=True)
    return c / np.sqrt(v + eps) * weight + bias


def gated_rms_norm(x, g, weight, eps=RMS_NORM_EPS):
    r = 1.0 / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps)
    return x * r * weight * sigmoid(g)


def depthwise_conv1d(x, weight, bias):
    """x [b, l, C]; weight [C, 1, K]: cross-correlation, K // 2 zeros on both sides, first l steps."""
    b, l, C = x.shape
    K = weight.shape[2]
    p = K // 2 if K > 1 else 0
    xt = x.transpose(0, 2, 1)
    padded = np.concatenate([np.zeros((b, C, p)), xt, np.zeros((b, C, p))], axis=2)
    n = padded.shape[2] - K + 1
    acc = np.broadcast_to(bias.reshape(1, C, 1), (b, C, n)).copy()
    for r in range(K):
        acc = acc + padded[:, :, r : r + n] * weight[:, 0, r].reshape(1, C, 1)
    out = acc.transpose(0, 2, 1)[:, :l]
    return out * sigmoid(out)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def l2_normalize(x):
    d = np.sqrt((x * x).sum(axis=-1, keepdims=True))
    return x / np.clip(d, 1e-12, None)


_ERF_SERIES = [(-1) ** n / (math.factorial(n) * (2 * n + 1)) for n in range(36)]


def erf(x):
    """erf in float64 to about 1e-14: Maclaurin series (Horner form in x^2) for |x| <= 2, continued
    fraction of erfc above. Works through the values in cache-sized blocks."""
    x = np.asarray(x, dtype=np.float64)
    flat = x.reshape(-1)
    out = np.empty_like(flat)
    block = 1 << 15
    for i in range(0, flat.size, block):
        out[i : i + block] = _erf_block(flat[i : i + block])
    return out.reshape(x.shape)


def _erf_block(x):
    a = np.abs(x)
    out = np.empty_like(a)
    small = a <= 2.0
    xs = a[small]
    x2 = xs * xs
    p = np.full_like(xs, _ERF_SERIES[-1])
    for c in reversed(_ERF_SERIES[:-1]):
        p *= x2
        p += c
    out[small] = 2.0 / math.sqrt(math.pi) * xs * p
    xl = a[~small]
    t = xl.copy()
    for n in range(40, 0, -1):
        t = xl + (n / 2.0) / t
    out[~small] = 1.0 - np.exp(-xl * xl) / (math.sqrt(math.pi) * t)
    return np.sign(x) * out


def gelu(z):
    return 0.5 * z * (1.0 + erf(z / math.sqrt(2.0)))


def delta_rule_attention(q, k, v, beta, fast_gate, slow_gate):
    """q, k, v [b, h, l, d]; beta [b, h, l]; gates [b, h, l, 1]."""
    l = q.shape[2]
    Q = l2_normalize(q)
    K = l2_normalize(k)
    B = beta[..., None]
    VB = v * B
    KB = K * B
    Kt = np.ascontiguousarray(np.swapaxes(K, -1, -2))
    strict = np.tril(np.ones((l, l)), -1)
    lower = np.tril(np.ones((l, l)), 0)
    A = -(KB @ Kt) * strict
    S2 = (A @ np.ascontiguousarray(np.swapaxes(A, -1, -2))) * strict
    T = (A + S2) + np.eye(l)
    U = T @ VB
    P = (Q @ Kt) * lower
    F = fast_gate * (P @ VB)
    G = slow_gate * (P @ U)
    return F * 0.1 + G * 0.9


# ----------------------------------------------------------------------------------------------
# Text helpers


def fallback_token_ids(text: str) -> List[int]:
    ids = [101]
    for word in split_white(text)[:510]:
        h = 0
        for c in word.lower().encode("utf-8"):
            h = (h * 31 + c) % (1 << 64)
        ids.append(h % 29522 + 1000)
    ids.append(102)
    return ids


def estimate_tokens(text: str) -> int:
    return int(len(split_white(text)) * 1.3)


def matryoshka_truncate(rows: np.ndarray, target_dim: int) -> np.ndarray:
    if target_dim == 384:
        return rows
    if target_dim not in (64, 128, 256):
        raise ValueError(target_dim)
    cut = rows[:, :target_dim].astype(np.float32)
    out = cut.copy()
    for i, r in enumerate(cut):
        norm = np.float32(math.sqrt(float((r.astype(np.float64) ** 2).sum())))
        if norm > np.float32(1e-8):
            out[i] = r / norm
    return out


def load_optional(model_dir: str, use_tokenizer: bool = True) -> Optional[ReferenceModel]:
    if not os.path.exists(os.path.join(model_dir, "model.safetensors")):
        return None
    return ReferenceModel(model_dir, use_tokenizer)
