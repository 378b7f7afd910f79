"""The chunked running-state form of the delta-rule attention, written in NumPy (float64) the way
the CPU kernel computes it, against the matrix form of reference_encoder at lengths around the
chunk boundaries and at chunk sizes 16, 32 and 64. This pins down the algebra the kernels rely on;
the kernels themselves are checked against the matrix form by the C++ tests and, through encode,
by test_encode.py.

Derivation (K, Q unit rows, VB = beta v, G = K K^T):
  A[i][j] = -beta_i G[i][j] (j < i) and (A A^T)[i][j] = sum_{m < j} A[i][m] A[j][m] (j < i) give
  U_i = VB_i + beta_i K_i^T (-sum_{j<i} K_j VB_j^T + sum_{j<i} W_j VB_j^T)
  with W_j = beta_j C_j K_j and C_j = sum_{m<j} K_m K_m^T, and out_i reads the causal sums
  sum_{j<=i} K_j VB_j^T and sum_{j<=i} K_j U_j^T. Every sum is a d x d running state.
"""
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import reference_encoder as ref  # noqa: E402


def chunked_attention(q, k, v, beta, fast, slow, chunk):
    """One head: q, k, v [l, d]; beta, fast, slow [l]."""
    l, d = q.shape
    Q, K = ref.l2_normalize(q), ref.l2_normalize(k)
    VB = v * beta[:, None]
    S1 = np.zeros((d, d))  # sum K_j VB_j^T over earlier chunks
    D = np.zeros((d, d))   # sum (W_j - K_j) VB_j^T
    S3 = np.zeros((d, d))  # sum K_j U_j^T
    C = np.zeros((d, d))   # sum K_j K_j^T
    out = np.zeros_like(v)
    for c0 in range(0, l, chunk):
        s = slice(c0, min(l, c0 + chunk))
        Kc, Qc, Vc, bc = K[s], Q[s], VB[s], beta[s]
        n = Kc.shape[0]
        strict = np.tril(np.ones((n, n)), -1)
        G = (Kc @ Kc.T) * strict
        E = bc[:, None] * (Kc @ C + G @ Kc) - Kc          # W - K
        M = (Kc @ E.T) * strict
        U = Vc + bc[:, None] * (Kc @ D + M @ Vc)
        P = (Qc @ Kc.T) * np.tril(np.ones((n, n)))
        out[s] = (0.1 * fast[s][:, None] * (Qc @ S1 + P @ Vc)
                  + 0.9 * slow[s][:, None] * (Qc @ S3 + P @ U))
        S1 += Kc.T @ Vc
        D += E.T @ Vc
        S3 += Kc.T @ U
        C += Kc.T @ Kc
    return out


@pytest.mark.parametrize("chunk", [16, 32, 64])
@pytest.mark.parametrize("l", [1, 31, 32, 33, 127, 128, 129, 512])
def test_chunked_form_equals_matrix_form(l, chunk):
    rng = np.random.default_rng(l * 7 + chunk)
    q, k, v = (rng.standard_normal((l, 32)) for _ in range(3))
    beta, fast, slow = (1 / (1 + np.exp(-rng.standard_normal(l))) for _ in range(3))
    k[min(5, l - 1)] = 0.0  # a zero key passes nothing on in both forms
    want = ref.delta_rule_attention(q[None, None], k[None, None], v[None, None], beta[None, None],
                                    fast[None, None, :, None], slow[None, None, :, None])[0, 0]
    got = chunked_attention(q, k, v, beta, fast, slow, chunk)
    scale = max(1.0, float(np.abs(want).max()))
    assert np.abs(got - want).max() <= 1e-10 * scale
