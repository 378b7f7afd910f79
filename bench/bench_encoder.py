#!/usr/bin/env python3
"""Encoder throughput and latency: zir_candle's encode next to its peers on the same token ids.

Peers (each in its own process, at each of its speed settings; the fastest setting of each is
the one compared):
  ort_bert         ONNX Runtime on a BERT-shaped encoder (6 layers, hidden 384, 12 heads,
                   feed-forward 1536, separate q/k/v weights, mean pooling) exported from PyTorch
                   at opset 17, all graph optimisations; export "plain" and "fused" (attention,
                   skip-layer-norm and GELU fused by ONNX Runtime's transformer optimiser);
                   intra-op threads spinning or not
  ort_deltanet     the same DeltaNet as zir_candle (same weights) exported to ONNX, same settings
  torch_deltanet   that DeltaNet in eager PyTorch; OpenMP wait policy active or passive
  torch_bert       the BERT-shaped encoder in eager PyTorch; same settings

Cases: 512 texts x 128 tokens in batches of 32, 32 texts x 512 tokens, one text of 16 and of 128
tokens; on all cores and on one. One CSV line per (case, threads, implementation, setting), then
the matrix-multiply peak and read bandwidth measured in the same run, the forward pass's achieved
GFLOP/s (FLOPs of the form it really computes) and, for single texts, weight bytes read per second.

Usage: PYTHONPATH=<build dir> taskset -c 0-7 python3 bench/bench_encoder.py [--quick]
Benchmark-only packages: bench/requirements.txt (torch, onnx, onnxruntime).
"""
from __future__ import annotations

import argparse
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "bench"))

HIDDEN, HEADS, HEAD_DIM, LAYERS, FFN, VOCAB = 384, 12, 32, 6, 1536, 30522
CHUNK = 32  # steps per chunk of zir_candle's attention

CASES = {  # name: (texts, tokens per text, texts per call)
    "t128": (512, 128, 32),
    "t512": (32, 512, 32),
    "one16": (1, 16, 1),
    "one128": (1, 128, 1),
}

# ------------------------------------------------------------------------------------------------
# FLOPs and weight bytes


def linear_macs_per_token():
    return HIDDEN * (4 * HIDDEN + 3 * HEADS + HIDDEN + 2 * FFN)


def deltanet_attention_macs(l):
    """Multiply-adds of zir_candle's chunked attention for one head of l steps, as computed: every
    chunk is a full 32-step block; triangular products stop at the register tile's last row."""
    c, d = CHUNK, HEAD_DIM
    chunks = math.ceil(l / c)
    full, half = c * c * d, c * c * d / 2
    per_chunk = 3 * full + 4 * half  # G, M, P; G K, M VB, P VB, P U
    state_reads = 4 * c * d * d       # K C, K D, Q S1, Q S3 (not in the first chunk)
    state_updates = 4 * c * d * d     # S1, D, S3, C (not after the last chunk)
    return chunks * per_chunk + (chunks - 1) * (state_reads + state_updates)


def deltanet_flops(l):
    return 2 * LAYERS * (linear_macs_per_token() * l + HEADS * deltanet_attention_macs(l))


def bert_flops(l):
    per_token = 4 * HIDDEN * HIDDEN + 2 * HIDDEN * FFN
    return 2 * LAYERS * (per_token * l + 2 * l * l * HIDDEN)


def weight_bytes(impl):
    """Bytes of layer weights one forward pass streams (embedding rows are a few KB)."""
    if impl.endswith("bert"):
        return 4 * LAYERS * (4 * HIDDEN * HIDDEN + 2 * HIDDEN * FFN)
    gates = math.ceil(3 * HEADS / 48) * 48  # the gate projections padded to a packed panel
    return 4 * LAYERS * HIDDEN * (5 * HIDDEN + gates + 2 * FFN)


# ------------------------------------------------------------------------------------------------
# Model directory, ids and the PyTorch models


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


def long_texts(count: int):
    """Texts of 512 WordPiece ids on encode's one-pass path: "x." is two ids, one word."""
    return [f"t{i} " + "x." * 300 for i in range(count)]


def case_texts_and_ids(case, dirs):
    import reference_encoder as ref

    n, tokens, _ = CASES[case]
    if tokens == 512:
        texts = long_texts(n)
        tok = ref.ReferenceModel(str(dirs["wordpiece"]))
        return texts, [tok.token_ids(t) for t in texts]
    texts = texts_of_tokens(tokens, n, seed=tokens)
    return texts, [ref.fallback_token_ids(t) for t in texts]


def torch_deltanet(model_dir: Path):
    """The encoder written with PyTorch tensor operations (the closed form), batched and padded."""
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

    class DeltaNet(torch.nn.Module):
        def forward(self, ids, mask):
            b, L = ids.shape
            e = "embeddings."
            x = w[e + "word_embeddings.weight"][ids] + w[e + "token_type_embeddings.weight"][0] + w[e + "position_embeddings.weight"][:L]
            x = ln(x, e + "LayerNorm")
            for i in range(LAYERS):
                p = f"deltanet_layers.{i}."
                xp = F.pad(x, (0, 0, 0, (-L) % 32)) if L > 63 else x
                Lp = xp.shape[1]

                def heads(t):
                    return t.reshape(b, Lp, HEADS, HEAD_DIM).transpose(1, 2)

                q = heads(conv(lin(xp, p + "q_proj"), p + "q_conv1d"))
                k = heads(conv(lin(xp, p + "k_proj"), p + "k_conv1d"))
                v = heads(conv(lin(xp, p + "v_proj"), p + "v_conv1d"))
                beta = torch.sigmoid(lin(xp, p + "b_proj")).transpose(1, 2)
                fast = torch.sigmoid(lin(xp, p + "fast_gate_proj")).transpose(1, 2).unsqueeze(-1)
                slow = torch.sigmoid(lin(xp, p + "slow_gate_proj")).transpose(1, 2).unsqueeze(-1)
                o = attention(q, k, v, beta, fast, slow).transpose(1, 2)
                g = lin(xp, p + "g_proj").reshape(b, Lp, HEADS, HEAD_DIM)
                o = o * torch.rsqrt(o.pow(2).mean(-1, keepdim=True) + 1e-5) * w[p + "o_norm.weight"] * torch.sigmoid(g)
                o = lin(o.reshape(b, Lp, HIDDEN)[:, :L], p + "o_proj")
                x = ln(x + o, f"deltanet_norms.{i}")
                h = F.gelu(F.gelu(lin(x, f"deltanet_ffns.{i}.dense", True)))
                x = ln(x + lin(h, f"ffn_outputs.{i}.dense", True), f"ffn_norms.{i}")
            m = mask.unsqueeze(-1)
            mean = (x * m).sum(1) / m.sum(1).clamp(min=1e-9)
            return F.normalize(mean, dim=-1, eps=1e-12)

    return DeltaNet().eval()


def torch_bert():
    """A BERT-shaped sentence encoder with separate q/k/v maps (the layout ONNX Runtime's
    transformer optimiser fuses): embeddings, 6 post-norm layers, mean pooling."""
    import torch
    import torch.nn as nn
    import torch.nn.functional as F

    torch.manual_seed(0)

    class Layer(nn.Module):
        def __init__(self):
            super().__init__()
            self.q, self.k, self.v = nn.Linear(HIDDEN, HIDDEN), nn.Linear(HIDDEN, HIDDEN), nn.Linear(HIDDEN, HIDDEN)
            self.o = nn.Linear(HIDDEN, HIDDEN)
            self.n1 = nn.LayerNorm(HIDDEN, eps=1e-12)
            self.f1, self.f2 = nn.Linear(HIDDEN, FFN), nn.Linear(FFN, HIDDEN)
            self.n2 = nn.LayerNorm(HIDDEN, eps=1e-12)

        def forward(self, x, bias):
            b, L, _ = x.shape

            def heads(t):
                return t.view(b, L, HEADS, HEAD_DIM).permute(0, 2, 1, 3)

            q, k, v = heads(self.q(x)), heads(self.k(x)).permute(0, 1, 3, 2), heads(self.v(x))
            s = torch.matmul(q, k) / math.sqrt(HEAD_DIM) + bias
            a = torch.matmul(torch.softmax(s, dim=-1), v).permute(0, 2, 1, 3).reshape(b, L, HIDDEN)
            x = self.n1(self.o(a) + x)
            return self.n2(self.f2(F.gelu(self.f1(x))) + x)

    class Bert(nn.Module):
        def __init__(self):
            super().__init__()
            self.word = nn.Embedding(VOCAB, HIDDEN)
            self.pos = nn.Embedding(512, HIDDEN)
            self.typ = nn.Embedding(2, HIDDEN)
            self.norm = nn.LayerNorm(HIDDEN, eps=1e-12)
            self.layers = nn.ModuleList(Layer() for _ in range(LAYERS))

        def forward(self, input_ids, attention_mask, token_type_ids):
            L = input_ids.shape[1]
            pos = torch.arange(L, dtype=torch.long).unsqueeze(0)
            x = self.norm(self.word(input_ids) + self.pos(pos) + self.typ(token_type_ids))
            mask = attention_mask.unsqueeze(1).unsqueeze(2).to(torch.float32)
            bias = (1.0 - mask) * -10000.0
            for layer in self.layers:
                x = layer(x, bias)
            m = attention_mask.unsqueeze(-1).to(torch.float32)
            return F.normalize((x * m).sum(1) / m.sum(1).clamp(min=1e-9), dim=-1)

    return Bert().eval()


def pad_batch(id_lists):
    import numpy as np

    L = max(len(i) for i in id_lists)
    ids = np.zeros((len(id_lists), L), dtype=np.int64)
    mask = np.zeros((len(id_lists), L), dtype=np.int64)
    for r, row in enumerate(id_lists):
        ids[r, : len(row)] = row
        mask[r, : len(row)] = 1
    return ids, mask


# ------------------------------------------------------------------------------------------------
# ONNX exports (once per run, in the parent process)


def export_models(out: Path, model_dir: Path, lengths):
    """bert_plain.onnx (dynamic batch and length), bert_fused.onnx, deltanet_<L>.onnx per length
    (the layer padding depends on L, so each length is traced on its own; dynamic batch)."""
    import warnings

    import torch

    warnings.filterwarnings("ignore")
    paths = {"bert_plain": out / "bert_plain.onnx", "bert_fused": out / "bert_fused.onnx"}
    if not paths["bert_plain"].exists():
        bert = torch_bert()
        ids = torch.ones(2, 16, dtype=torch.long)
        torch.onnx.export(bert, (ids, torch.ones_like(ids), torch.zeros_like(ids)), str(paths["bert_plain"]),
                          opset_version=17, dynamo=False,
                          input_names=["input_ids", "attention_mask", "token_type_ids"], output_names=["embedding"],
                          dynamic_axes={n: {0: "batch", 1: "seq"} for n in ("input_ids", "attention_mask", "token_type_ids")})
    if not paths["bert_fused"].exists():
        from onnxruntime.transformers import optimizer

        opt = optimizer.optimize_model(str(paths["bert_plain"]), model_type="bert", num_heads=HEADS, hidden_size=HIDDEN)
        opt.save_model_to_file(str(paths["bert_fused"]))
    from onnxruntime.transformers.onnx_model import OnnxModel  # noqa: F401
    import onnx

    fused_ops = {}
    for node in onnx.load(str(paths["bert_fused"])).graph.node:
        fused_ops[node.op_type] = fused_ops.get(node.op_type, 0) + 1
    dn = torch_deltanet(model_dir)
    for L in lengths:
        p = out / f"deltanet_{L}.onnx"
        paths[f"deltanet_{L}"] = p
        if not p.exists():
            ids = torch.ones(2, L, dtype=torch.long)
            torch.onnx.export(dn, (ids, torch.ones(2, L)), str(p), opset_version=17, dynamo=False,
                              input_names=["ids", "mask"], output_names=["embedding"],
                              dynamic_axes={"ids": {0: "batch"}, "mask": {0: "batch"}})
    return {k: str(v) for k, v in paths.items()}, fused_ops


# ------------------------------------------------------------------------------------------------
# Workers: one process per (implementation, threads, setting)


def timed(fn, reps, warm=None):
    """Best and median wall time over reps runs after a warm-up (fn itself unless given)."""
    (warm or fn)()
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times), statistics.median(times)


def case_reps(case, reps):
    return {"t128": reps, "t512": reps, "one16": 40 * reps, "one128": 10 * reps}[case]


def worker(cfg):
    impl, setting, threads = cfg["impl"], cfg["setting"], cfg["threads"]
    dirs = {k: Path(v) for k, v in cfg["dirs"].items()}
    results = {}
    data = {c: case_texts_and_ids(c, dirs) for c in cfg["cases"]}

    if impl == "machine":
        import torch

        torch.set_num_threads(threads)
        print(json.dumps({"peak": sgemm_peak(torch), "read_bw": read_bandwidth(torch)}))
        return
    if impl == "zir_memory":
        import zir_candle

        engine = zir_candle.ZirEngine(str(dirs["wordpiece"]))
        results["memory"] = peak_extra_memory(lambda: engine.encode(long_texts(32)))
        print(json.dumps(results))
        return
    if impl == "zir":
        import zir_candle

        engines = {k: zir_candle.ZirEngine(str(v)) for k, v in dirs.items()}
        for case in cfg["cases"]:
            texts, _ = data[case]
            per_call = CASES[case][2]
            engine = engines["wordpiece" if CASES[case][1] == 512 else "fallback"]

            def run():
                for i in range(0, len(texts), per_call):
                    engine.encode(texts[i : i + per_call])

            results[case] = timed(run, case_reps(case, cfg["reps"]), lambda: engine.encode(texts[:per_call]))
            if cfg["check"]:
                results[case + "_rows"] = engine.encode(texts[:2]).tolist()
        print(json.dumps(results))
        return

    import numpy as np

    if impl.startswith("ort"):
        import onnxruntime as ort

        so = ort.SessionOptions()
        so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        so.intra_op_num_threads = threads
        so.inter_op_num_threads = 1
        so.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
        so.add_session_config_entry("session.intra_op.allow_spinning", "1" if "spin" in setting else "0")
        sessions = {}

        def session(name):
            if name not in sessions:
                sessions[name] = ort.InferenceSession(cfg["onnx"][name], so, providers=["CPUExecutionProvider"])
            return sessions[name]

        def runner(ids, mask, L):
            if impl == "ort_bert":
                s = session("bert_fused" if "fused" in setting else "bert_plain")
                feeds = {"input_ids": ids, "attention_mask": mask, "token_type_ids": np.zeros_like(ids)}
            else:
                s = session(f"deltanet_{L}")
                feeds = {"ids": ids, "mask": mask.astype(np.float32)}
            return lambda: s.run(None, feeds)[0]
    else:
        import torch

        torch.set_num_threads(threads)
        model = torch_deltanet(dirs["fallback"]) if impl == "torch_deltanet" else torch_bert()

        def runner(ids, mask, L):
            t_ids, t_mask = torch.from_numpy(ids), torch.from_numpy(mask)

            def run():
                with torch.inference_mode():
                    if impl == "torch_bert":
                        return model(t_ids, t_mask, torch.zeros_like(t_ids)).numpy()
                    return model(t_ids, t_mask.float()).numpy()

            return run

    for case in cfg["cases"]:
        _, ids = data[case]
        per_call = CASES[case][2]
        L = CASES[case][1]
        calls = [runner(*pad_batch(ids[i : i + per_call]), L) for i in range(0, len(ids), per_call)]

        def run():
            for c in calls:
                c()

        results[case] = timed(run, case_reps(case, cfg["reps"]), calls[0])
        if cfg["check"]:
            results[case + "_rows"] = runner(*pad_batch(ids[:2]), L)().tolist()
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
    """Best f32 matrix-multiply rate over two large square sizes, GFLOP/s."""
    best = 0.0
    for n in (2048, 4096):
        a, b = torch.randn(n, n), torch.randn(n, n)
        t, _ = timed(lambda: torch.mm(a, b), 3)
        best = max(best, 2 * n ** 3 / t / 1e9)
    return best


def read_bandwidth(torch):
    """Memory read rate, GB/s: a sum over 1 GiB of floats (far beyond the caches)."""
    x = torch.ones(1 << 28)
    t, _ = timed(lambda: x.sum(), 3)
    return x.numel() * 4 / t / 1e9


def run_worker(cfg):
    env = dict(os.environ)
    threads = cfg["threads"]
    env["ZIR_NUM_THREADS"] = str(threads)
    env["OMP_NUM_THREADS"] = str(threads)
    env["OMP_WAIT_POLICY"] = "ACTIVE" if cfg["setting"] == "active" else "PASSIVE"
    out = subprocess.run([sys.executable, __file__, "--worker", json.dumps(cfg)], env=env, capture_output=True,
                         text=True, check=False)
    if out.returncode != 0:
        sys.stderr.write(out.stderr)
        raise SystemExit(f"worker {cfg['impl']}/{cfg['setting']} failed")
    return json.loads(out.stdout.strip().splitlines()[-1])


# ------------------------------------------------------------------------------------------------


def settings_of(impl, threads):
    """The speed settings measured for an implementation. With one thread there is no worker
    thread to spin or wait, so only one waiting setting is run."""
    if impl == "zir":
        return ["default"]
    waits = ["spin", "nospin"] if impl.startswith("ort") else ["active", "passive"]
    if threads == 1:
        waits = waits[1:]
    if impl == "ort_bert":
        return [f"{e}_{w}" for e in ("fused", "plain") for w in waits]
    return waits


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--quick", action="store_true", help="one repetition, fewer latency runs")
    ap.add_argument("--model-dir", help="directory for the generated model and exports (kept between runs)")
    ap.add_argument("--impls", default="zir,ort_bert,ort_deltanet,torch_deltanet,torch_bert")
    ap.add_argument("--threads", default=None, help="comma-separated thread counts (default: all cores, 1)")
    args = ap.parse_args()
    if args.worker:
        return worker(json.loads(args.worker))

    import bench_common

    base = Path(args.model_dir) if args.model_dir else Path(tempfile.gettempdir()) / "zir_bench_encoder"
    base.mkdir(parents=True, exist_ok=True)
    dirs = {"fallback": make_model_dir(base, "none"), "wordpiece": make_model_dir(base, "wordpiece")}
    cores = len(os.sched_getaffinity(0))
    thread_counts = [int(t) for t in args.threads.split(",")] if args.threads else [cores, 1]
    impls = args.impls.split(",")
    reps = 1 if args.quick else 3
    onnx_paths, fused_ops = export_models(base, dirs["fallback"], sorted({t for _, t, _ in CASES.values()}))

    import onnxruntime
    import torch

    print(f"# machine: {bench_common.machine()}; {platform.platform()}; affinity {cores} cores")
    print(f"# peers: onnxruntime {onnxruntime.__version__}, torch {torch.__version__}; random weights, the same "
          f"token ids for every implementation; fused BERT graph ops: "
          + ", ".join(f"{k} {v}" for k, v in sorted(fused_ops.items()) if k in ("Attention", "SkipLayerNormalization",
                                                                                 "EmbedLayerNormalization", "BiasGelu",
                                                                                 "FastGelu", "Gelu", "MatMul")))
    print("# times: best of the repetitions (median beside it); other jobs may share this machine, so read "
          "figures as ratios within one run")
    common = dict(dirs={k: str(v) for k, v in dirs.items()}, onnx=onnx_paths, reps=reps, cases=list(CASES))
    res = {}
    for threads in thread_counts:
        for impl in impls:
            for setting in settings_of(impl, threads):
                cfg = dict(common, impl=impl, setting=setting, threads=threads,
                           check=threads == thread_counts[0] and impl in ("zir", "torch_deltanet", "ort_deltanet"))
                print(f"# running {impl} {setting} on {threads} threads", file=sys.stderr)
                res[(impl, setting, threads)] = run_worker(cfg)
    for threads in thread_counts:
        res[("machine", threads)] = run_worker(dict(common, impl="machine", setting="default", threads=threads))
    if "zir" in impls:
        res["memory"] = run_worker(dict(common, impl="zir_memory", setting="default", threads=cores))["memory"]

    # Agreement of the DeltaNet implementations on the first rows.
    t0 = thread_counts[0]
    for peer in ("torch_deltanet", "ort_deltanet"):
        if "zir" not in impls or peer not in impls:
            continue
        z, p = res[("zir", "default", t0)], res[(peer, settings_of(peer, t0)[0], t0)]
        diff = max(abs(a - b) for c in CASES for ra, rb in zip(z[c + "_rows"], p[c + "_rows"]) for a, b in zip(ra, rb))
        print(f"# check: max |zir - {peer}| over the first rows of every case = {diff:.2e}")

    print("case,workload,threads,impl,setting,best_s,median_s,texts_per_s,gflop_s,weight_gb_s,best_setting,ratio_vs_zir")
    summary = []
    for threads in thread_counts:
        for case, (n, tokens, per_call) in CASES.items():
            zir_t = res[("zir", "default", threads)][case][0] if "zir" in impls else float("nan")
            for impl in impls:
                sets = settings_of(impl, threads)
                fastest = min(sets, key=lambda s: res[(impl, s, threads)][case][0])
                for s in sets:
                    best, med = res[(impl, s, threads)][case]
                    flops = n * (bert_flops(tokens) if impl.endswith("bert") else deltanet_flops(tokens))
                    wbps = f"{(n // per_call) * weight_bytes(impl) / best / 1e9:.1f}" if per_call == 1 else ""
                    print(f"{case},{n}x{tokens}/b{per_call},{threads},{impl},{s},{best:.5f},{med:.5f},{n / best:.1f},"
                          f"{flops / best / 1e9:.1f},{wbps},{'yes' if s == fastest else ''},{best / zir_t:.2f}")
                summary.append((case, threads, impl, fastest, res[(impl, fastest, threads)][case][0]))

    for threads in thread_counts:
        figs = res[("machine", threads)]
        print(f"# {threads} threads: f32 matmul peak {figs['peak']:.0f} GFLOP/s (torch.mm 2048^3/4096^3), "
                  f"read bandwidth {figs['read_bw']:.1f} GB/s (sum over 1 GiB)")
    if "zir" in impls:
        for threads in thread_counts:
            z = res[("zir", "default", threads)]
            per_tok = {c: z[c][0] / (CASES[c][0] * CASES[c][1]) for c in ("t128", "t512")}
            print(f"# {threads} threads: zir per-token cost at 512 tokens / at 128 tokens = "
                  f"{per_tok['t512'] / per_tok['t128']:.2f}")
        print(f"# peak extra memory (resident high-water mark) of one encode of 32 texts x 512 tokens: "
              f"{res['memory']:.1f} MB")
    print("# summary: each peer at its fastest setting, time relative to zir (above 1: zir faster)")
    for case, threads, impl, s, t in summary:
        if impl != "zir" and "zir" in impls:
            zt = res[("zir", "default", threads)][case][0]
            print(f"#   {case:7s} {threads} threads  {impl:15s} ({s}): {t / zt:.2f}")


if __name__ == "__main__":
    main()
