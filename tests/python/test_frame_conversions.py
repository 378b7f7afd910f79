"""Argument and result conversion of the call frame, kind by kind: what each kind accepts, the
exact error for what it refuses, the "argument '{}': {}" rewrite (exact TypeError only, cause
kept), error values of bodies and internal faults."""
import math
import re

import numpy as np
import pytest


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __float__(self):
        return 2.5


class MyStr(str):
    pass


class NoLenSeq:
    """A sequence whose length fails: the length is only a hint, so iteration still works."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        return self.items[i]


class FailingIterSeq(list):
    def __init__(self, items, exc):
        super().__init__(items)
        self.exc = exc

    def __iter__(self):
        yield from super().__iter__()
        raise self.exc


class SubTypeError(TypeError):
    pass


def fake_numpy_bool(with_bool):
    ns = {"__module__": "numpy"}
    if with_bool:
        ns["__bool__"] = lambda self: True
    return type("bool_", (), ns)()


F32_MAX = float(np.finfo(np.float32).max)
HALF_ULP_AT_MAX = 2.0 ** 103

OK_CASES = [
    # (function, value, expected)
    ("echo_str", "héllo ✓", "héllo ✓"),
    ("echo_str", "", ""),
    ("echo_str", MyStr("sub"), "sub"),
    ("echo_u64", 0, 0),
    ("echo_u64", 2**64 - 1, 2**64 - 1),
    ("echo_u64", True, 1),
    ("echo_u64", Index(7), 7),
    ("echo_u64", np.int64(9), 9),
    ("echo_i32", -2**31, -2**31),
    ("echo_i32", 2**31 - 1, 2**31 - 1),
    ("echo_i32", Index(-3), -3),
    ("echo_f64", 1.5, 1.5),
    ("echo_f64", 3, 3.0),
    ("echo_f64", Floaty(), 2.5),
    ("echo_f64", Index(4), 4.0),
    ("echo_f64", np.float32(0.1), float(np.float32(0.1))),
    ("echo_f32", 0.1, float(np.float32(0.1))),
    ("echo_f32", 1e-50, 0.0),
    ("echo_f32", 1e300, math.inf),
    ("echo_f32", -1e300, -math.inf),
    ("echo_f32", F32_MAX + HALF_ULP_AT_MAX * 0.99, F32_MAX),
    ("echo_f32", F32_MAX + HALF_ULP_AT_MAX, math.inf),
    ("echo_bool", True, True),
    ("echo_bool", False, False),
    ("echo_bool", np.bool_(True), True),
    ("echo_bool", np.False_, False),
    ("echo_bool", fake_numpy_bool(True), True),
    ("echo_str_list", ["a", "b"], ["a", "b"]),
    ("echo_str_list", ("a",), ["a"]),
    ("echo_str_list", [], []),
    ("echo_str_list", NoLenSeq(["x", "y"]), ["x", "y"]),
    ("echo_u64_list", b"\x01\x02", [1, 2]),
    ("echo_u64_list", range(3), [0, 1, 2]),
    ("echo_nested", [[1.0, 2.5], [], (3,)], [[1.0, 2.5], [], [3.0]]),
    ("echo_str_pairs", [("a", "b"), ("c", "d")], [("a", "b"), ("c", "d")]),
    ("echo_byte_pairs", [("id", [0, 255]), ("e", b"\x07")], [("id", [0, 255]), ("e", [7])]),
    ("echo_byte_pairs", [], []),
    ("echo_dict", {"a": 1, "b": [2]}, ["a", "b"]),
    ("echo_dict", {}, []),
    ("echo_passage_counts", [1, 2, 3], [1, 2, 3]),
    ("echo_passage_counts", (4, 5), [4, 5]),
    ("echo_passage_counts", [], []),
    ("echo_optional", None, None),
    ("echo_optional", "x", "x"),
]


@pytest.mark.parametrize("name,value,expected", OK_CASES)
def test_accepted_values(frame, name, value, expected):
    got = getattr(frame, name)(value)
    if isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == expected
        assert type(got) is type(expected)


def test_f32_rounds_nan_and_matches_numpy(frame):
    assert math.isnan(frame.echo_f32(math.nan))
    for x in np.random.default_rng(5).standard_normal(200) * 1e3:
        assert frame.echo_f32(float(x)) == float(np.float32(x))


def test_dict_subclass_and_ordered_dict_are_dicts(frame):
    from collections import OrderedDict
    assert frame.echo_dict(OrderedDict([("k", 1)])) == ["k"]


def lone_surrogate():
    return "a\ud800"


ERROR_CASES = [
    # (function, value, exception type, exact message)
    ("echo_str", 5, TypeError, "argument 'value': 'int' object cannot be converted to 'str'"),
    ("echo_str", None, TypeError, "argument 'value': 'NoneType' object cannot be converted to 'str'"),
    ("echo_str", b"x", TypeError, "argument 'value': 'bytes' object cannot be converted to 'str'"),
    ("echo_u64", -1, OverflowError, "can't convert negative int to unsigned"),
    ("echo_u64", 2**64, OverflowError, None),
    ("echo_u64", 1.5, TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
    ("echo_u64", "3", TypeError, "argument 'value': 'str' object cannot be interpreted as an integer"),
    ("echo_i32", 2**31, OverflowError, "out of range integral type conversion attempted"),
    ("echo_i32", -2**31 - 1, OverflowError, "out of range integral type conversion attempted"),
    ("echo_i32", 2**63, OverflowError, None),
    ("echo_i32", 1.0, TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
    ("echo_f64", "1", TypeError, "argument 'value': must be real number, not str"),
    ("echo_f32", None, TypeError, "argument 'value': must be real number, not NoneType"),
    ("echo_bool", 1, TypeError, "argument 'value': 'int' object cannot be converted to 'bool'"),
    ("echo_bool", None, TypeError, "argument 'value': 'NoneType' object cannot be converted to 'bool'"),
    ("echo_bool", np.int8(1), TypeError, "argument 'value': 'int8' object cannot be converted to 'bool'"),
    ("echo_bool", fake_numpy_bool(False), TypeError,
     "argument 'value': object of type 'bool_' does not define a '__bool__' conversion"),
    ("echo_str_list", "ab", TypeError, "argument 'value': a str is not accepted as a list of items"),
    ("echo_str_list", {"a"}, TypeError, "argument 'value': 'set' object cannot be converted to 'Sequence'"),
    ("echo_str_list", {"a": 1}, TypeError, "argument 'value': 'dict' object cannot be converted to 'Sequence'"),
    ("echo_str_list", (x for x in "a"), TypeError,
     "argument 'value': 'generator' object cannot be converted to 'Sequence'"),
    ("echo_str_list", 5, TypeError, "argument 'value': 'int' object cannot be converted to 'Sequence'"),
    ("echo_str_list", ["a", 1], TypeError, "argument 'value': 'int' object cannot be converted to 'str'"),
    ("echo_str_list", ["a", lone_surrogate()], UnicodeEncodeError, None),
    ("echo_nested", [[1.0], "ab"], TypeError, "argument 'value': a str is not accepted as a list of items"),
    ("echo_nested", [[1.0], [None]], TypeError, "argument 'value': must be real number, not NoneType"),
    ("echo_u64_list", [1, -1], OverflowError, "can't convert negative int to unsigned"),
    ("echo_str_pairs", [["a", "b"]], TypeError, "argument 'value': 'list' object cannot be converted to 'tuple'"),
    ("echo_str_pairs", [("a",)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ("echo_str_pairs", [("a", "b", "c")], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ("echo_str_pairs", [("a", 1)], TypeError, "argument 'value': 'int' object cannot be converted to 'str'"),
    ("echo_byte_pairs", [("id", [256])], OverflowError, "out of range integral type conversion attempted"),
    ("echo_byte_pairs", [("id", [-1])], OverflowError, "out of range integral type conversion attempted"),
    ("echo_byte_pairs", [("id", "ab")], TypeError, "argument 'value': a str is not accepted as a list of items"),
    ("echo_dict", [], TypeError, "argument 'value': 'list' object cannot be converted to 'dict'"),
    ("echo_dict", {1: 2}, TypeError, "argument 'value': 'int' object cannot be converted to 'str'"),
    ("echo_passage_counts", "1", TypeError, "argument 'passage_counts': a str is not accepted as a list of items"),
    ("echo_passage_counts", {1, 2}, TypeError,
     "argument 'passage_counts': 'set' object cannot be converted to 'Sequence'"),
    ("echo_passage_counts", [1, -1], OverflowError, "can't convert negative int to unsigned"),
    ("echo_passage_counts", [1.5], TypeError,
     "argument 'passage_counts': 'float' object cannot be interpreted as an integer"),
    ("echo_optional", 1, TypeError, "argument 'value': 'int' object cannot be converted to 'str'"),
]


@pytest.mark.parametrize("name,value,exc_type,message", ERROR_CASES)
def test_refused_values(frame, name, value, exc_type, message):
    with pytest.raises(exc_type) as info:
        getattr(frame, name)(value)
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message
    if exc_type is not TypeError:
        assert not str(info.value).startswith("argument '")


ARRAYS = {
    "contiguous": lambda: np.arange(6, dtype=np.float32).reshape(2, 3),
    "fortran": lambda: np.asfortranarray(np.arange(12, dtype=np.float32).reshape(3, 4)),
    "transposed": lambda: np.arange(12, dtype=np.float32).reshape(3, 4).T,
    "sliced": lambda: np.arange(48, dtype=np.float32).reshape(6, 8)[::2, 1::3],
    "negative strides": lambda: np.arange(12, dtype=np.float32).reshape(3, 4)[::-1, ::-1],
    "broadcast": lambda: np.broadcast_to(np.arange(4, dtype=np.float32), (3, 4)),
    "unaligned": lambda: np.frombuffer(np.arange(1, 26, dtype=np.uint8).tobytes(), dtype=np.uint8)[1:]
    .view(np.float32).reshape(2, 3),
    "read-only": lambda: np.arange(4, dtype=np.float32).reshape(2, 2),
    "empty rows": lambda: np.zeros((0, 384), dtype=np.float32),
    "native alias": lambda: np.ones((2, 2), dtype="=f4"),
}


@pytest.mark.parametrize("name", list(ARRAYS))
def test_arrays_read_in_place_with_any_strides(frame, name):
    a = ARRAYS[name]()
    if name == "read-only":
        a.setflags(write=False)
    got = frame.echo_array(a)
    assert type(got) is np.ndarray and got.dtype == np.float32 and got.flags.c_contiguous
    assert got.shape == a.shape
    np.testing.assert_array_equal(got, a)


@pytest.mark.parametrize("value,type_name", [
    (np.zeros(384, dtype=np.float32), "ndarray"),
    (np.zeros((1, 384), dtype=np.float64), "ndarray"),
    (np.zeros((1, 2, 3), dtype=np.float32), "ndarray"),
    (np.zeros((2, 2), dtype=">f4"), "ndarray"),
    (np.zeros((2, 2), dtype=np.float16), "ndarray"),
    ([[0.0, 1.0]], "list"),
    (None, "NoneType"),
])
def test_array_refusals(frame, value, type_name):
    with pytest.raises(TypeError) as info:
        frame.echo_array(value)
    assert str(info.value) == f"argument 'embedding': '{type_name}' object cannot be converted to '2-D float32 ndarray'"


def test_optional_array_parameter(frame):
    assert frame.recall("q", 1, None, np.zeros((1, 4), dtype=np.float32)) == ("q", 1, None, True, None)
    with pytest.raises(TypeError, match=r"^argument 'query_embedding': 'ndarray' object cannot be converted"):
        frame.recall("q", query_embedding=np.zeros(4, dtype=np.float32))


def test_rewrite_keeps_the_cause_and_only_touches_exact_type_errors(frame):
    cause = KeyError("inner cause")
    err = TypeError("iteration failed")
    err.__cause__ = cause
    with pytest.raises(TypeError) as info:
        frame.echo_str_list(FailingIterSeq(["a"], err))
    assert str(info.value) == "argument 'value': iteration failed"
    assert info.value.__cause__ is cause

    with pytest.raises(SubTypeError) as info:
        frame.echo_str_list(FailingIterSeq(["a"], SubTypeError("sub")))
    assert str(info.value) == "sub"

    with pytest.raises(ValueError, match="^plain$"):
        frame.echo_str_list(FailingIterSeq([], ValueError("plain")))


def test_passage_counts_iteration_error_passes_unchanged(frame):
    with pytest.raises(TypeError) as info:
        frame.echo_passage_counts(FailingIterSeq([1], TypeError("stopped")))
    assert str(info.value) == "stopped"


def test_bool_truth_slot_error_propagates(frame):
    cls = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: 1 / 0})
    with pytest.raises(ZeroDivisionError):
        frame.echo_bool(cls())


def test_result_kinds(frame):
    counts, hits, pair, none, evals, matrix, raw = frame.results()
    assert counts == {"a": 1, "b": 2}
    assert hits == [("d1", 0.5), ("d2", 0.25)]
    assert all(type(h) is tuple and type(h[0]) is str and type(h[1]) is float for h in hits)
    assert pair == ("v", "d") and none is None
    assert evals == (3, 2, 10) and all(type(v) is int for v in evals)
    assert matrix.dtype == np.float32 and matrix.shape == (2, 3)
    np.testing.assert_array_equal(matrix, [[1, 2, 3], [4, 5, 6]])
    assert raw == [0, 255]


@pytest.mark.parametrize("kind,exc_type", [(0, RuntimeError), (1, ValueError), (2, TypeError), (3, OverflowError)])
def test_error_values_become_their_exception(frame, kind, exc_type):
    with pytest.raises(exc_type) as info:
        frame.raise_error(kind, "message ✓")
    assert type(info.value) is exc_type and str(info.value) == "message ✓"


@pytest.mark.parametrize("call,message", [
    (lambda f: f.throw_exception("boom"), r"^boom$"),
    (lambda f: f.throw_non_exception(), r"^unknown C\+\+ exception$"),
    (lambda f: f.invalid_utf8_result(), r"UnicodeDecodeError"),
    (lambda f: f.bad_matrix_result(), r"does not match its shape"),
])
def test_internal_faults_raise_the_base_exception_type(frame, call, message):
    fault = frame.InternalFault
    assert fault.__bases__ == (BaseException,) and not issubclass(fault, Exception)
    caught_by_exception_handler = False
    with pytest.raises(fault, match=message):
        try:
            call(frame)
        except Exception:
            caught_by_exception_handler = True
    assert not caught_by_exception_handler
    # The interpreter goes on.
    assert frame.echo_u64(1) == 1


def test_huge_length_hint_is_only_a_hint(frame):
    class Liar(list):
        def __len__(self):
            return 2**62
    assert frame.echo_u64_list(Liar([1, 2])) == [1, 2]


class MutatingIndex:
    """An int argument whose conversion reshapes or resizes an array converted before it."""

    def __init__(self, array, action):
        self.array = array
        self.action = action

    def __index__(self):
        self.action(self.array)
        return 1


def test_array_changed_by_a_later_conversion_is_read_afresh(frame):
    a = np.arange(6, dtype=np.float32).reshape(2, 3)

    def reshape(arr):
        arr.shape = (3, 2)
    got, n = frame.array_then_int(a, MutatingIndex(a, reshape))
    assert n == 1 and got.shape == (3, 2)
    np.testing.assert_array_equal(got, a)


@pytest.mark.parametrize("action", [
    lambda arr: setattr(arr, "shape", (6,)),
    lambda arr: arr.resize((0,), refcheck=False),
])
def test_array_that_stops_being_a_matrix_is_refused(frame, action):
    a = np.arange(6, dtype=np.float32)
    a.shape = (2, 3)  # owns its data, so it can be resized
    with pytest.raises(TypeError) as info:
        frame.array_then_int(a, MutatingIndex(a, action))
    assert str(info.value) == "argument 'embedding': 'ndarray' object cannot be converted to '2-D float32 ndarray'"
