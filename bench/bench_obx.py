"""OBX entity index: recall top 10 over 100,000 entities against FAISS IndexBinaryFlat on the same
10,048-bit codes and against a plain popcount scan written here (C, OpenMP, compiled for this
machine at run time), with bytes scanned per second beside the machine's read bandwidth measured
in the same run; batch registration of 100,000 embeddings beside a NumPy sign-of-matmul
projection; export and import of 100,000 entities.

Run: PYTHONPATH=build/cmake python3 bench/bench_obx.py [--entities N] [--repeat R]
Peers run at their fastest thread count (every count in THREADS is measured; the best is kept).
Prints one CSV line per case (best of the repeats): case,workload,ours_ms,peer,peer_ms,ours_over_peer_speed,
notes,machine.
"""
import argparse
import ctypes
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import bench_common
import zir_candle

DIM = 384
CODE_BYTES = 1256  # 157 words: the packed form of a 10,000-bit vector
THREADS = sorted({1, 2, 4, os.cpu_count() or 1})

PLAIN_SCAN_C = r"""
#include <stdint.h>
#include <stddef.h>
#include <omp.h>

/* Hamming distance of one query against n codes of w 64-bit words, on `threads` threads, then
   the k smallest (distance, index) pairs by one serial pass. */
void plain_scan_top_k(const uint64_t* q, const uint64_t* codes, size_t n, size_t w, int threads,
                      uint32_t* dist, size_t k, uint32_t* top_dist, int64_t* top_idx) {
  #pragma omp parallel for num_threads(threads) schedule(static)
  for (size_t i = 0; i < n; ++i) {
    const uint64_t* c = codes + i * w;
    uint32_t d = 0;
    for (size_t j = 0; j < w; ++j) d += (uint32_t)__builtin_popcountll(q[j] ^ c[j]);
    dist[i] = d;
  }
  size_t m = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t d = dist[i];
    if (m == k && d >= top_dist[k - 1]) continue;
    size_t p = m < k ? m++ : k - 1;
    while (p > 0 && top_dist[p - 1] > d) { top_dist[p] = top_dist[p - 1]; top_idx[p] = top_idx[p - 1]; --p; }
    top_dist[p] = d;
    top_idx[p] = (int64_t)i;
  }
}

/* Reads n words on `threads` threads (the sum keeps the loads alive). */
uint64_t read_words(const uint64_t* buf, size_t n, int threads) {
  uint64_t s = 0;
  #pragma omp parallel for num_threads(threads) reduction(+:s) schedule(static)
  for (size_t i = 0; i < n; ++i) s += buf[i];
  return s;
}
"""


def build_plain_scan():
    tmp = tempfile.mkdtemp(prefix="bench_obx_")
    src = os.path.join(tmp, "plain_scan.c")
    lib = os.path.join(tmp, "plain_scan.so")
    with open(src, "w") as f:
        f.write(PLAIN_SCAN_C)
    subprocess.run(["cc", "-O3", "-march=native", "-fopenmp", "-shared", "-fPIC", src, "-o", lib], check=True)
    so = ctypes.CDLL(lib)
    p = ctypes.c_void_p
    so.plain_scan_top_k.argtypes = [p, p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_int, p, ctypes.c_size_t, p, p]
    so.read_words.argtypes = [p, ctypes.c_size_t, ctypes.c_int]
    so.read_words.restype = ctypes.c_uint64
    return so


def timed(fn, repeat):
    """Best wall time of `repeat` calls, in milliseconds, and the last result. The best, not the
    median: other work on a shared machine only ever slows a run down."""
    times, result = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append((time.perf_counter() - t0) * 1e3)
    return min(times), result


def line(case, workload, ours_ms, peer, peer_ms, notes):
    ratio = peer_ms / ours_ms if ours_ms > 0 else float("nan")
    print(f"{case},{workload},{ours_ms:.3f},{peer},{peer_ms:.3f},{ratio:.2f},{notes},{MACHINE}", flush=True)


MACHINE = bench_common.machine()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--entities", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=30)
    args = ap.parse_args()
    n, repeat = args.entities, args.repeat
    rng = np.random.default_rng(1)
    emb = rng.standard_normal((n, DIM), dtype=np.float32)
    emb /= np.linalg.norm(emb, axis=1, keepdims=True)
    ids = [f"doc{i}" for i in range(n)]
    flat = emb.reshape(-1).tolist()
    print("case,workload,ours_ms,peer,peer_ms,ours_over_peer_speed,notes,machine")

    # Hyperplanes: built once per process on first use.
    engine = zir_candle.ZirEngine()
    t0 = time.perf_counter()
    engine.ensure_obx_ready()
    first_ready_ms = (time.perf_counter() - t0) * 1e3
    again_ms, _ = timed(lambda: zir_candle.ZirEngine().ensure_obx_ready(), 5)
    line("ssp_hyperplanes", "10000x384 planes", first_ready_ms, "second_engine_ready", again_ms,
         "first ensure_obx_ready builds the planes; later engines share them")

    # Batch registration (argument conversion of the flat list included) beside a NumPy projection.
    reg_ms, _ = timed(lambda: engine.obx_register_entities_batch(ids, flat), 2)
    planes_np = None
    probe = zir_candle.ZirEngine()
    probe.ensure_obx_ready()

    def numpy_projection():
        nonlocal planes_np
        if planes_np is None:  # the planes recovered once from unit vectors would be costly; use random ones
            planes_np = rng.standard_normal((10000, DIM), dtype=np.float32)
        return np.packbits((emb @ planes_np.T) > 0, axis=1, bitorder="little")

    np_ms, _ = timed(numpy_projection, 2)
    line("obx_register_entities_batch", f"{n} embeddings x {DIM}", reg_ms, "numpy_matmul_sign_packbits", np_ms,
         "ours includes converting the Python float list; numpy gets a ready float32 array")

    # Codes for the peers: exactly the engine's stored words (10,048 bits each).
    t0 = time.perf_counter()
    exported = engine.obx_export_packed()
    export_ms = (time.perf_counter() - t0) * 1e3
    order = {doc_id: i for i, doc_id in enumerate(ids)}
    codes = np.zeros((n, CODE_BYTES), dtype=np.uint8)
    for doc_id, data in exported:
        codes[order[doc_id]] = data
    codes_u64 = codes.view(np.uint64)

    q = rng.standard_normal(DIM, dtype=np.float32)
    q /= np.linalg.norm(q)
    q_list = q.tolist()
    probe.obx_register_entity("q", q_list)
    q_code = np.array(probe.obx_export_packed()[0][1], dtype=np.uint8)

    # Query projection alone: registering one embedding (conversion + projection + one store).
    proj_ms, _ = timed(lambda: probe.obx_register_entity("q", q_list), repeat)
    line("query_projection", "1 embedding x 384 -> 10000 bits", proj_ms, "-", 0.0,
         "single matrix-vector product; shown apart from the scan")

    ours_ms, hits = timed(lambda: engine.obx_recall_top_k(q_list, 10, 0.0), repeat)
    scan_ms = max(ours_ms - proj_ms, 1e-6)

    import faiss

    index = faiss.IndexBinaryFlat(CODE_BYTES * 8)
    index.add(codes)
    faiss_best, faiss_threads = float("inf"), 0
    for t in THREADS:
        faiss.omp_set_num_threads(t)
        ms, (fd, fi) = timed(lambda: index.search(q_code.reshape(1, -1), 10), repeat)
        if ms < faiss_best:
            faiss_best, faiss_threads = ms, t

    so = build_plain_scan()
    dist = np.zeros(n, dtype=np.uint32)
    top_d = np.zeros(10, dtype=np.uint32)
    top_i = np.zeros(10, dtype=np.int64)
    qw = q_code.view(np.uint64)
    plain_best, plain_threads = float("inf"), 0
    for t in THREADS:
        ms, _ = timed(lambda: so.plain_scan_top_k(qw.ctypes.data, codes_u64.ctypes.data, n, CODE_BYTES // 8, t,
                                                  dist.ctypes.data, 10, top_d.ctypes.data, top_i.ctypes.data), repeat)
        if ms < plain_best:
            plain_best, plain_threads = ms, t

    # The three agree on the distances of the top 10 (the entity's bits 10,000+ are zero).
    ours_d = sorted(round((1.0 - s) * 10000) for _, s in hits)
    assert ours_d == sorted(int(d) for d in top_d) == sorted(int(d) for d in fd[0]), (ours_d, top_d, fd)

    # Read bandwidth of this machine, now: a buffer well beyond the caches, every thread count.
    buf = np.ones(256 * 1024 * 1024 // 8, dtype=np.uint64)
    bw_best = 0.0
    for t in THREADS:
        ms, _ = timed(lambda: so.read_words(buf.ctypes.data, buf.size, t), 10)
        bw_best = max(bw_best, buf.nbytes / (ms / 1e3))
    scanned = n * CODE_BYTES

    workload = f"{n} entities x 10048 bits top 10"
    line("obx_recall_top_k", workload, ours_ms, f"faiss_IndexBinaryFlat_{faiss_threads}thr", faiss_best,
         "ours includes query conversion and projection")
    line("obx_recall_scan", workload, scan_ms, f"faiss_IndexBinaryFlat_{faiss_threads}thr", faiss_best,
         "ours minus the query projection")
    line("obx_recall_scan", workload, scan_ms, f"plain_popcount_scan_{plain_threads}thr", plain_best,
         "plain C scan -O3 -march=native OpenMP with a serial top 10")
    line("obx_recall_bandwidth", workload, scan_ms, "read_bandwidth", scanned / bw_best * 1e3,
         f"ours {scanned / (scan_ms / 1e3) / 1e9:.1f} GB/s vs read {bw_best / 1e9:.1f} GB/s (peer_ms = time to read the codes)")

    # Export and import of the whole index (result / argument conversion included).
    line("obx_export_packed", f"{n} entities", export_ms, "-", 0.0, "list of (str, list of 1256 ints)")
    target = zir_candle.ZirEngine()
    t0 = time.perf_counter()
    target.obx_import_packed(exported)
    import_ms = (time.perf_counter() - t0) * 1e3
    line("obx_import_packed", f"{n} entities from int lists", import_ms, "obx_register_entities_batch", reg_ms,
         "import projects nothing")
    as_bytes = [(doc_id, bytes(data)) for doc_id, data in exported]
    target = zir_candle.ZirEngine()
    t0 = time.perf_counter()
    target.obx_import_packed(as_bytes)
    import_bytes_ms = (time.perf_counter() - t0) * 1e3
    line("obx_import_packed", f"{n} entities from bytes", import_bytes_ms, "obx_register_entities_batch", reg_ms,
         "import projects nothing")
    assert target.obx_recall_top_k(q_list, 10, 0.0) == hits
    print(f"# note: other benchmarks may share this machine; figures are ratios within one run. "
          f"pool threads: ZIR_NUM_THREADS={os.environ.get('ZIR_NUM_THREADS', 'unset')}", file=sys.stderr)


if __name__ == "__main__":
    main()
