"""encode and truncate_embeddings when NumPy cannot build the result array: the call fails with
the method's own error, "Array error: " and NumPy's text, as an ordinary exception (caught by
`except Exception`), not as the internal fault. The test-only extension makes every NumPy data
allocation of this context fail while the call runs."""
import contextlib

import numpy as np
import pytest


@contextlib.contextmanager
def failing_allocations(frame):
    frame.fail_array_allocations(True)
    try:
        yield
    finally:
        frame.fail_array_allocations(False)


def numpy_failure_text(frame, shape):
    """What NumPy itself says when it cannot allocate a float32 array of this shape."""
    with failing_allocations(frame):
        with pytest.raises(MemoryError) as info:
            np.empty(shape, dtype=np.float32)
    return str(info.value)


@pytest.fixture(scope="module")
def model_engine(zc, model_dir):
    return zc.ZirEngine(str(model_dir))


ROWS = np.random.default_rng(0).standard_normal((3, 384)).astype(np.float32)

CASES = {
    # method: (exception, call, shape of the result array)
    "encode": (RuntimeError, lambda e: e.encode(["one text", "another text"]), (2, 384)),
    "truncate_embeddings": (ValueError, lambda e: e.truncate_embeddings(ROWS, 128), (3, 128)),
}


@pytest.mark.parametrize("method", sorted(CASES))
def test_result_array_that_cannot_be_built(request, frame, method):
    engine = request.getfixturevalue("model_engine" if method == "encode" else "engine")
    exception, call, shape = CASES[method]
    expected = "Array error: " + numpy_failure_text(frame, shape)
    with failing_allocations(frame):
        try:
            call(engine)
        except Exception as err:  # the point: an ordinary exception, not a BaseException only
            caught = err
        else:
            pytest.fail("the call built its array although NumPy could not allocate it")
    assert type(caught) is exception
    assert str(caught) == expected
    # The allocator is back and the engine is not left borrowed: the same call now succeeds.
    assert call(engine).shape == shape
