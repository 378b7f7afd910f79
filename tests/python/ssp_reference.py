"""Plain NumPy reference of the SSP hyperplanes and projection, the oracle for the OBX vectors.

Written from the rules alone and sharing no code with the C++ side: a ChaCha block function with
a 64-bit block counter and a 64-bit stream number, evaluated for many blocks at once; two 32-bit
words per 64-bit draw (low half first); u = (draw >> 11) * 2^-53; the cosine branch of Box-Muller
in double precision, rounded to float32; plane after plane, 384 components each. The projection
sums every plane's products in float32 strictly in component order from -0.0.
"""
from __future__ import annotations

import math

import numpy as np

SSP_SEED = b"zir_candle/ssp-hyperplanes/v1.0!"
PLANES = 10000
DIM = 384
ROUNDS = 12
_SIGMA = (0x61707865, 0x3320646E, 0x79622D32, 0x6B206574)  # "expand 32-byte k"


def chacha_words(key: bytes, first_block: int, blocks: int, rounds: int, stream: int = 0) -> np.ndarray:
    """The keystream words of blocks first_block .. first_block + blocks - 1, in stream order."""
    assert len(key) == 32
    counters = np.arange(first_block, first_block + blocks, dtype=np.uint64)
    state = [np.full(blocks, c, np.uint32) for c in _SIGMA]
    state += [np.full(blocks, w, np.uint32) for w in np.frombuffer(key, "<u4")]
    state += [
        (counters & np.uint64(0xFFFFFFFF)).astype(np.uint32),
        (counters >> np.uint64(32)).astype(np.uint32),
        np.full(blocks, stream & 0xFFFFFFFF, np.uint32),
        np.full(blocks, stream >> 32, np.uint32),
    ]
    x = [s.copy() for s in state]

    def quarter(a, b, c, d):
        for (p, q, r, n) in ((a, b, d, 16), (c, d, b, 12), (a, b, d, 8), (c, d, b, 7)):
            x[p] += x[q]
            x[r] ^= x[p]
            x[r] = (x[r] << np.uint32(n)) | (x[r] >> np.uint32(32 - n))

    for _ in range(rounds // 2):
        quarter(0, 4, 8, 12)
        quarter(1, 5, 9, 13)
        quarter(2, 6, 10, 14)
        quarter(3, 7, 11, 15)
        quarter(0, 5, 10, 15)
        quarter(1, 6, 11, 12)
        quarter(2, 7, 8, 13)
        quarter(3, 4, 9, 14)
    return np.stack([x[i] + state[i] for i in range(16)], axis=1).reshape(-1)


def _draws(first_block: int, blocks: int) -> np.ndarray:
    words = chacha_words(SSP_SEED, first_block, blocks, ROUNDS).astype(np.uint64)
    return words[0::2] | (words[1::2] << np.uint64(32))


def _box_muller_cos(x1: np.ndarray, x2: np.ndarray) -> np.ndarray:
    u1 = (x1 >> np.uint64(11)).astype(np.float64) * 2.0**-53
    u1 = np.where(u1 < 1e-10, 1e-10, u1)
    u2 = (x2 >> np.uint64(11)).astype(np.float64) * 2.0**-53
    return (np.sqrt(np.log(u1) * -2.0) * np.cos(u2 * 6.283185307179586)).astype(np.float32)


_BLOCKS_PER_PLANE = DIM * 4 // 16  # four 32-bit words per component


def hyperplanes(first: int = 0, count: int = PLANES) -> np.ndarray:
    """Planes first .. first + count - 1 as a (count, 384) float32 array."""
    d = _draws(first * _BLOCKS_PER_PLANE, count * _BLOCKS_PER_PLANE)
    return _box_muller_cos(d[0::2], d[1::2]).reshape(count, DIM)


def plane_components_scalar(plane: int, count: int) -> list:
    """The first `count` components of one plane with Python's math.log and math.cos (the
    platform library), one draw pair at a time."""
    d = _draws(plane * _BLOCKS_PER_PLANE, _BLOCKS_PER_PLANE)
    out = []
    for j in range(count):
        u1 = max(int(d[2 * j] >> np.uint64(11)) * 2.0**-53, 1e-10)
        u2 = int(d[2 * j + 1] >> np.uint64(11)) * 2.0**-53
        out.append(float(np.float32(math.sqrt(math.log(u1) * -2.0) * math.cos(u2 * 6.283185307179586))))
    return out


def project(planes: np.ndarray, embedding) -> bytes:
    """The 1,256 packed bytes of an embedding's projection (bit i in byte i // 8, LSB first)."""
    e = np.asarray(embedding, dtype=np.float32)[:DIM]
    acc = np.full(planes.shape[0], -0.0, dtype=np.float32)
    for k in range(e.shape[0]):
        acc = acc + planes[:, k] * e[k]  # float32 product, then float32 sum: one rounding each
    bits = np.zeros(1256 * 8, dtype=np.uint8)
    bits[: planes.shape[0]] = acc > 0
    return np.packbits(bits, bitorder="little").tobytes()


def pinned_embedding() -> list:
    """The embedding whose packed projection the tests pin: float32 values of sin(k + 1) / 20."""
    return [float(np.float32(math.sin(k + 1) / 20.0)) for k in range(DIM)]


if __name__ == "__main__":
    import hashlib
    import time

    t0 = time.perf_counter()
    planes = hyperplanes()
    packed = project(planes, pinned_embedding())
    print(f"reference built in {time.perf_counter() - t0:.2f} s")
    for p in (0, 9999):
        print(f"plane {p}: {[float.hex(v) for v in plane_components_scalar(p, 4)]}")
        assert plane_components_scalar(p, 4) == [float(v) for v in planes[p, :4]]
    print("packed sha256:", hashlib.sha256(packed).hexdigest())
    print("packed head:", packed[:16].hex(), "set bits:", sum(bin(b).count("1") for b in packed))
