"""ZirEngine.truncate_embeddings (Matryoshka truncation): no model needed."""
import numpy as np
import pytest


def _rows(n, d, seed=0):
    return np.random.default_rng(seed).standard_normal((n, d)).astype(np.float32)


@pytest.mark.parametrize("dim", [64, 128, 256])
def test_cut_and_renormalised(engine, dim):
    x = _rows(5, 384)
    x[2] = 0.0
    out = engine.truncate_embeddings(x, dim)
    assert out.shape == (5, dim) and out.dtype == np.float32
    want = x[:, :dim] / np.linalg.norm(x[:, :dim], axis=1, keepdims=True).clip(min=1e-30)
    want[2] = 0.0
    np.testing.assert_allclose(out, want, atol=1e-6)
    norms = np.linalg.norm(out, axis=1)
    np.testing.assert_allclose(norms[[0, 1, 3, 4]], 1.0, atol=1e-5)
    assert (out[2] == 0).all()


@pytest.mark.parametrize("cols", [384, 10, 512])
def test_384_returns_rows_unchanged(engine, cols):
    x = _rows(3, cols) * 7
    out = engine.truncate_embeddings(x, 384)
    assert out.shape == (3, cols)
    np.testing.assert_array_equal(out, x)


def test_any_memory_layout(engine):
    base = _rows(384, 6)
    x = base.T  # Fortran order, not contiguous rows
    out = engine.truncate_embeddings(x, 64)
    want = x[:, :64] / np.linalg.norm(x[:, :64], axis=1, keepdims=True)
    np.testing.assert_allclose(out, want, atol=1e-6)
    strided = _rows(4, 800)[:, ::2]
    np.testing.assert_allclose(engine.truncate_embeddings(strided, 128)[0],
                               strided[0, :128] / np.linalg.norm(strided[0, :128]), atol=1e-6)


@pytest.mark.parametrize("dim", [0, 100, 383, 385, 512, 2**63])
def test_invalid_dimension(engine, dim):
    with pytest.raises(ValueError) as info:
        engine.truncate_embeddings(_rows(2, 384), dim)
    assert str(info.value) == f"Invalid dimension: {dim}. Valid: 64, 128, 256, 384"


def test_no_rows_gives_empty_array(engine):
    out = engine.truncate_embeddings(np.zeros((0, 384), dtype=np.float32), 128)
    assert out.shape == (0, 0) and out.dtype == np.float32


def test_too_few_columns_is_a_value_error(engine):
    with pytest.raises(ValueError, match="Cannot truncate embeddings of 32 values to 64"):
        engine.truncate_embeddings(_rows(2, 32), 64)


def test_nan_and_wrong_arrays_do_not_crash(engine):
    x = _rows(2, 384)
    x[0, 3] = np.nan
    out = engine.truncate_embeddings(x, 128)
    assert out.shape == (2, 128)
    assert np.isnan(out[0]).any() and np.isfinite(out[1]).all()
    for bad in (np.zeros(384, dtype=np.float32), np.zeros((1, 384), dtype=np.float64),
                np.zeros((1, 2, 384), dtype=np.float32), [[0.0] * 384]):
        with pytest.raises(TypeError, match="argument 'embeddings'"):
            engine.truncate_embeddings(bad, 128)
    with pytest.raises(OverflowError):
        engine.truncate_embeddings(x, -1)
