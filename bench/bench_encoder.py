#!/usr/bin/env python3
"""Encoder throughput, latency and memory: zir_candle's encode next to a PyTorch implementation of
the same model on the same weights and token ids, and next to a BERT-shaped PyTorch encoder of the
same size (6 layers, hidden 384, 12 heads, feed-forward 1536, mean pooling).

Prints one CSV line per case: case,workload,threads,impl,seconds,texts_per_s,gflop_s,ratio_vs_zir
plus the machine, the measured f32 matrix-multiply peak and the forward pass's share of it.

Usage: PYTHONPATH=<build dir> python3 bench/bench_encoder.py [--quick]
PyTorch is installed from PyPI by this script when it is missing (never by the tests).
"""
from __future__ import annotations

import argparse
import json
import math
import os
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

HIDDEN, HEADS, HEAD_DIM, LAYERS, FFN = 384, 12, 32, 6, 1536


# ------------------------------------------------------------------------------------------------
# Model directory and workload


def make_model_dir(base: Path, tokenizer: str) -> Path:
    import importlib.util

    spec = importlib.util.spec_from_file_location("make_test_model", ROOT / "tools" / "make_test_model.py")
    tool = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tool)
    out = base / f"model_{tokenizer}"
    if not (out / "model.safetensors").exists():
        tool.write_model(str(out), tokenizer=tokenizer)
    return out


def texts_of_tokens(n_tokens: int, count: int, seed: int = 0):
    """Texts whose fallback ids number exactly n_tokens (n_tokens - 2 distinct words each)."""
    return [" ".join(f"w{seed}x{i}x{j}" for j in range(n_tokens - 2)) for i in range(count)]


def forward_flops(lengths):
    """Multiply-adds x 2 of one forward pass: the linear maps plus the triangular attention
    products (A, A A^T below the diagonal, T V_B, P, P V_B and P U)."""
    per_token = 2 * HIDDEN * (4 * HIDDEN + 3 * HEADS + HIDDEN + 2 * FFN)
    total = 0.0
    for l in lengths:
        tri = l * (l + 1) / 2
        att = HEADS * 2 * (tri * HEAD_DIM * 5 + l ** 3 / 6)
        total += LAYERS * (per_token * l + att)
    return total


# ------------------------------------------------------------------------------------------------
# PyTorch implementations


def ensure_torch():
    try:
        import torch  # noqa: F401
    except ImportError:
        print("# installing torch from PyPI for the peers", file=sys.stderr)
        subprocess.check_call([sys.executable, "-m", "pip", "install", "-q", "torch"])


def torch_deltanet(model_dir: Path):
    """The encoder written with PyTorch tensor operations, batched and padded as usual."""
    import numpy as np
    import torch
    import torch.nn.functional as F

    import reference_encoder as ref

    w = {k: torch.from_numpy(v.astype(np.float32)) for k, v in ref.read_safetensors(str(model_dir / "model.safetensors")).items()}

    def ln(x, p):
        return F.layer_norm(x, (HIDDEN,), w[p + ".weight"], w[p + ".bias"], eps=1e-12)

    def lin(x, p, bias=False):
        return F.linear(x, w[p + ".weight"], w[p + ".bias"] if bias else None)

    def conv(x, p):  # x [b, l, C]: cross-correlation, 2 zeros each side, first l steps, SiLU
        y = F.conv1d(x.transpose(1, 2), w[p + ".conv.weight"], w[p + ".conv.bias"], padding=2, groups=HIDDEN)
        return F.silu(y[:, :, : x.shape[1]].transpose(1, 2))

    def attention(q, k, v, beta, fast, slow):
        l = q.shape[2]
        Q, K = F.normalize(q, dim=-1, eps=1e-12), F.normalize(k, dim=-1, eps=1e-12)
        B = beta.unsqueeze(-1)
        VB, KB = v * B, K * B
        Kt = K.transpose(-1, -2)
        strict = torch.tril(torch.ones(l, l), -1)
        A = -(KB @ Kt) * strict
        T = A + (A @ A.transpose(-1, -2)) * strict + torch.eye(l)
        U = T @ VB
        P = (Q @ Kt) * torch.tril(torch.ones(l, l))
        return fast * (P @ VB) * 0.1 + slow * (P @ U) * 0.9

    def forward(ids, mask):
        b, L = ids.shape
        e = "embeddings."
        x = w[e + "word_embeddings.weight"][ids] + w[e + "token_type_embeddings.weight"][0] + w[e + "position_embeddings.weight"][:L]
        x = ln(x, e + "LayerNorm")
        for i in range(LAYERS):
            p = f"deltanet_layers.{i}."
            xp = F.pad(x, (0, 0, 0, (-L) % 32)) if L > 63 else x
            Lp = xp.shape[1]

            def heads(t):
                return t.view(b, Lp, HEADS, HEAD_DIM).transpose(1, 2).contiguous()

            q = heads(conv(lin(xp, p + "q_proj"), p + "q_conv1d"))
            k = heads(conv(lin(xp, p + "k_proj"), p + "k_conv1d"))
            v = heads(conv(lin(xp, p + "v_proj"), p + "v_conv1d"))
            beta = torch.sigmoid(lin(xp, p + "b_proj")).transpose(1, 2)
            fast = torch.sigmoid(lin(xp, p + "fast_gate_proj")).transpose(1, 2).unsqueeze(-1)
            slow = torch.sigmoid(lin(xp, p + "slow_gate_proj")).transpose(1, 2).unsqueeze(-1)
            o = attention(q, k, v, beta, fast, slow).transpose(1, 2)
            g = lin(xp, p + "g_proj").view(b, Lp, HEADS, HEAD_DIM)
            o = o * torch.rsqrt(o.pow(2).mean(-1, keepdim=True) + 1e-5) * w[p + "o_norm.weight"] * torch.sigmoid(g)
            o = lin(o.reshape(b, Lp, HIDDEN)[:, :L], p + "o_proj")
            x = ln(x + o, f"deltanet_norms.{i}")
            h = F.gelu(F.gelu(lin(x, f"deltanet_ffns.{i}.dense", True)))
            x = ln(x + lin(h, f"ffn_outputs.{i}.dense", True), f"ffn_norms.{i}")
        m = mask.unsqueeze(-1)
        mean = (x * m).sum(1) / m.sum(1).clamp(min=1e-9)
        return F.normalize(mean, dim=-1, eps=1e-12)

    return forward


def torch_bert():
    """A BERT-shaped sentence encoder: embeddings, 6 post-norm transformer layers, mean pooling."""
    import torch
    import torch.nn as nn
    import torch.nn.functional as F

    torch.manual_seed(0)

    class Bert(nn.Module):
        def __init__(self):
            super().__init__()
            self.word = nn.Embedding(30522, HIDDEN)
            self.pos = nn.Embedding(512, HIDDEN)
            self.norm = nn.LayerNorm(HIDDEN, eps=1e-12)
            layer = nn.TransformerEncoderLayer(HIDDEN, HEADS, FFN, dropout=0.0, activation="gelu", batch_first=True)
            self.encoder = nn.TransformerEncoder(layer, LAYERS, enable_nested_tensor=False)

        def forward(self, ids, mask):
            x = self.norm(self.word(ids) + self.pos.weight[: ids.shape[1]])
            x = self.encoder(x, src_key_padding_mask=mask == 0)
            m = mask.unsqueeze(-1)
            return F.normalize((x * m).sum(1) / m.sum(1).clamp(min=1e-9), dim=-1)

    return Bert().eval()


# ------------------------------------------------------------------------------------------------
# Workers (each in its own process so that thread counts and peak memory are its own)


def pad_batch(id_lists):
    import torch

    L = max(len(i) for i in id_lists)
    ids = torch.zeros(len(id_lists), L, dtype=torch.long)
    mask = torch.zeros(len(id_lists), L)
    for r, row in enumerate(id_lists):
        ids[r, : len(row)] = torch.tensor(row)
        mask[r, : len(row)] = 1
    return ids, mask


def timed(fn, reps):
    fn()  # warm-up
    best = math.inf
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def worker(args):
    import reference_encoder as ref

    cfg = json.loads(args.worker)
    impl, threads, model_dir = cfg["impl"], cfg["threads"], Path(cfg["model_dir"])
    results = {}
    throughput_texts = texts_of_tokens(128, cfg["n_texts"])
    ids = [ref.fallback_token_ids(t) for t in throughput_texts]
    latency = {n: texts_of_tokens(n, 1, seed=n)[0] for n in (16, 128)}
    reps = cfg["reps"]

    if impl == "zir_memory":
        import zir_candle

        engine = zir_candle.ZirEngine(cfg["memory_dir"])
        results["memory"] = peak_extra_memory(lambda: engine.encode(cfg["memory_texts"]))
    elif impl == "zir":
        import zir_candle

        engine = zir_candle.ZirEngine(str(model_dir))

        def batches():
            for i in range(0, len(throughput_texts), 32):
                engine.encode(throughput_texts[i : i + 32])

        results["throughput"] = timed(batches, reps)
        if cfg["latency"]:
            for n, text in latency.items():
                results[f"latency{n}"] = timed(lambda: engine.encode([text]), 20 * reps) if n == 16 else timed(
                    lambda: engine.encode([text]), 5 * reps)
        if cfg["check"]:
            results["rows"] = engine.encode(throughput_texts[:4]).tolist()
    else:
        import torch

        torch.set_num_threads(threads)
        fn = torch_deltanet(model_dir) if impl == "torch_deltanet" else torch_bert()
        with torch.inference_mode():
            def batches():
                for i in range(0, len(ids), 32):
                    fn(*pad_batch(ids[i : i + 32]))

            results["throughput"] = timed(batches, reps)
            if cfg["latency"]:
                for n, text in latency.items():
                    one = pad_batch([ref.fallback_token_ids(text)])
                    results[f"latency{n}"] = timed(lambda: fn(*one), 20 * reps if n == 16 else 5 * reps)
            if cfg["check"]:
                results["rows"] = fn(*pad_batch(ids[:4])).tolist()
            if cfg["peak"]:
                results["peak"] = sgemm_peak(torch)
    print(json.dumps(results))


def peak_extra_memory(fn):
    """Peak resident memory added by fn, in MB (the kernel's high-water mark reset before)."""
    def rss(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1]) / 1024.0
        return float("nan")

    # No warm-up: freed blocks would stay in the allocator's heap and hide the second call's peak.
    before = rss("VmRSS:")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current RSS
    fn()
    return rss("VmHWM:") - before


def sgemm_peak(torch):
    """Best f32 matrix-multiply rate over two large square sizes (one size alone under-reports on
    busy or virtual machines)."""
    best = 0.0
    for n in (4096, 8192):
        a = torch.randn(n, n)
        b = torch.randn(n, n)
        t = timed(lambda: torch.mm(a, b), 2)
        best = max(best, 2 * n ** 3 / t / 1e9)
    return best


def run_worker(cfg, env_threads):
    env = dict(os.environ)
    env["ZIR_NUM_THREADS"] = str(env_threads)
    env["OMP_NUM_THREADS"] = str(env_threads)
    # PyTorch's OpenMP threads spin while they wait by default; on shared or virtual machines
    # that makes it many times slower than with passive waiting, so the peers get the faster one.
    env.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    out = subprocess.run([sys.executable, __file__, "--worker", json.dumps(cfg)], env=env, capture_output=True,
                         text=True, check=False)
    if out.returncode != 0:
        sys.stderr.write(out.stderr)
        raise SystemExit(f"worker {cfg['impl']} failed")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--quick", action="store_true", help="fewer repetitions and texts")
    ap.add_argument("--model-dir", help="directory for the generated test model (kept between runs)")
    args = ap.parse_args()
    if args.worker:
        return worker(args)

    ensure_torch()
    base = Path(args.model_dir) if args.model_dir else Path(tempfile.gettempdir()) / "zir_bench_encoder"
    base.mkdir(parents=True, exist_ok=True)
    model_dir = make_model_dir(base, "none")  # fallback ids: the same ids for every implementation
    cores = len(os.sched_getaffinity(0))
    n_texts = 128 if args.quick else 512
    reps = 1 if args.quick else 3
    # 32 texts of 512 tokens on encode's short path: "x.x.x..." is one word but two WordPiece
    # tokens per "x.", truncated to 512 by the model's tokenizer.
    mem_dir = base / "model_wordpiece_mem"
    if not (mem_dir / "tokenizer.json").exists():
        mem_dir.mkdir(exist_ok=True)
        if not (mem_dir / "model.safetensors").exists():
            os.symlink(model_dir / "model.safetensors", mem_dir / "model.safetensors")
        tool_dir = make_model_dir(base, "wordpiece")
        (mem_dir / "tokenizer.json").write_bytes((tool_dir / "tokenizer.json").read_bytes())
    mem_texts = [f"t{i} " + "x." * 300 for i in range(32)]

    print(f"# machine: {platform.processor() or platform.machine()}, {cores} cores, {platform.platform()}")
    import torch

    print(f"# torch {torch.__version__}; workload: {n_texts} texts x 128 tokens in batches of 32; weights: random test model")
    rows = []
    flops = forward_flops([128] * n_texts)
    common = dict(model_dir=str(model_dir), n_texts=n_texts, reps=reps, memory_texts=mem_texts, memory_dir=str(mem_dir))
    res = {}
    for threads in (cores, 1):
        for impl in ("zir", "torch_deltanet", "torch_bert"):
            cfg = dict(common, impl=impl, threads=threads, latency=threads == cores,
                       check=threads == cores and impl != "torch_bert", peak=impl == "torch_deltanet")
            res[(impl, threads)] = run_worker(cfg, threads)

    res[("zir_memory", cores)] = run_worker(dict(common, impl="zir_memory", threads=cores), cores)
    zir_rows, torch_rows = res[("zir", cores)]["rows"], res[("torch_deltanet", cores)]["rows"]
    diff = max(abs(a - b) for ra, rb in zip(zir_rows, torch_rows) for a, b in zip(ra, rb))
    print(f"# check: max |zir - torch_deltanet| over 4 rows = {diff:.2e}")
    print("case,workload,threads,impl,seconds,texts_per_s,gflop_s,ratio_vs_zir")
    for threads in (cores, 1):
        base_t = res[("zir", threads)]["throughput"]
        for impl in ("zir", "torch_deltanet", "torch_bert"):
            t = res[(impl, threads)]["throughput"]
            gf = f"{flops / t / 1e9:.1f}" if impl != "torch_bert" else ""
            print(f"throughput,{n_texts}x128/b32,{threads},{impl},{t:.4f},{n_texts / t:.1f},{gf},{t / base_t:.2f}")
    for n in (16, 128):
        base_t = res[("zir", cores)][f"latency{n}"]
        for impl in ("zir", "torch_deltanet", "torch_bert"):
            t = res[(impl, cores)][f"latency{n}"]
            print(f"latency,1x{n},{cores},{impl},{t:.5f},{1 / t:.1f},,{t / base_t:.2f}")
    for threads in (cores, 1):
        peak = res[("torch_deltanet", threads)]["peak"]
        ours = flops / res[("zir", threads)]["throughput"] / 1e9
        print(f"# f32 matmul peak ({threads} threads, best torch.mm of 4096^3 and 8192^3): {peak:.0f} GFLOP/s; "
              f"zir forward pass: {ours:.0f} GFLOP/s = {100 * ours / peak:.0f}% of peak")
    print(f"# peak extra memory (resident high-water mark) of one encode of 32 texts x 512 tokens: "
          f"{res[('zir_memory', cores)]['memory']:.1f} MB")


if __name__ == "__main__":
    main()
