"""Slot filling of the call frame: the exact messages for too many positional arguments,
unknown and repeated keywords and missing required parameters, on descriptors shaped like the
engine's methods, on the engine's own methods and on the constructor."""
import re

import pytest

SLOT_CASES = [
    # (function, args, kwargs, expected message)
    ("recall", (), {}, "FrameTest.recall() missing 1 required positional argument: 'query'"),
    ("add_docs", ([],), {},
     "FrameTest.add_docs() missing 4 required positional arguments: "
     "'embeddings_flat', 'passage_counts', 'gammas', and 'doc_words'"),
    ("add_docs", (), {"gammas": [], "ids": []},
     "FrameTest.add_docs() missing 3 required positional arguments: "
     "'embeddings_flat', 'passage_counts', and 'doc_words'"),
    ("two_required", (), {}, "FrameTest.two_required() missing 2 required positional arguments: 'a' and 'b'"),
    ("two_required", (), {"b": 1}, "FrameTest.two_required() missing 1 required positional argument: 'a'"),
    ("echo_str", ("a", "b"), {}, "FrameTest.echo_str() takes 1 positional arguments but 2 were given"),
    ("two_required", (1, 2, 3, 4), {}, "FrameTest.two_required() takes 2 positional arguments but 4 were given"),
    ("search_kv", ("k", 1, 2), {}, "FrameTest.search_kv() takes from 1 to 2 positional arguments but 3 were given"),
    ("flags", (True, 1.0, "x", 4), {}, "FrameTest.flags() takes from 0 to 3 positional arguments but 4 were given"),
    ("recall", ("q",), {"k": 1}, "FrameTest.recall() got an unexpected keyword argument 'k'"),
    ("recall", ("q",), {"Query": 1}, "FrameTest.recall() got an unexpected keyword argument 'Query'"),
    ("recall", ("q",), {"query": "x"}, "FrameTest.recall() got multiple values for argument 'query'"),
    ("recall", ("q", 5), {"top_k": 3}, "FrameTest.recall() got multiple values for argument 'top_k'"),
    # Keywords are examined before the missing-parameter check, in the caller's order.
    ("two_required", (), {"c": 1}, "FrameTest.two_required() got an unexpected keyword argument 'c'"),
    ("two_required", (1,), {"z": 1, "a": 2}, "FrameTest.two_required() got an unexpected keyword argument 'z'"),
    ("two_required", (1,), {"a": 2, "z": 1}, "FrameTest.two_required() got multiple values for argument 'a'"),
    # A keyword name that is not valid UTF-8 matches nothing and is reported as given.
    ("recall", ("q",), {"\ud800": 1}, "FrameTest.recall() got an unexpected keyword argument '\ud800'"),
]


@pytest.mark.parametrize("name,args,kwargs,message", SLOT_CASES)
def test_slot_filling_messages(frame, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(frame, name)(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_keywords_fill_any_parameter_and_defaults_apply(frame):
    assert frame.recall(query="q") == ("q", 10, None, False, None)
    assert frame.recall("q", alpha_override=0.1, query_id="id", top_k=3) == ("q", 3, "id", False, pytest.approx(0.1))
    assert frame.two_required(b=2, a=1) == 3
    assert frame.flags() == (True, 0.5, "x")
    assert frame.search_kv("k") == ("k", 1)


def test_none_for_a_literal_default_is_converted_and_refused(frame):
    with pytest.raises(TypeError, match=r"^argument 'top_k': 'NoneType' object cannot be interpreted as an integer$"):
        frame.recall("q", None)
    # None for a None-default parameter is the same as leaving it out.
    assert frame.recall("q", query_id=None, query_embedding=None, alpha_override=None) == ("q", 10, None, False, None)


@pytest.mark.parametrize("name,signature", [
    ("recall", "(query, top_k=10, query_id=None, query_embedding=None, alpha_override=None)"),
    ("flags", "(normalize=True, scale=0.5, name='x')"),
    ("two_required", "(a, b)"),
])
def test_text_signatures_of_descriptors(frame, name, signature):
    assert getattr(frame, name).__text_signature__ == signature


ENGINE_METHOD_DOCS = [
    ("clear", "($self)", "Clear all indexed documents. Part 7: when backend is obx_dropin, drop hybrid_engine."),
    ("stats", "($self)", "Get index statistics"),
    ("doc_count", "($self)", "Get number of indexed documents"),
    ("has_model", "($self)", "Check if model is loaded"),
    ("get_backend", "($self)", 'Part 2: Get current backend ("crystalline" or "obx_dropin").'),
    ("set_backend", "($self, backend)", 'Part 2/7: Set backend (e.g. "obx_dropin").'),
    ("get_doc_ids", "($self)", "Get all document IDs"),
]


@pytest.mark.parametrize("name,signature,description", ENGINE_METHOD_DOCS)
def test_engine_method_docstrings(zc, name, signature, description):
    method = getattr(zc.ZirEngine, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == description


def test_every_engine_method_has_a_text_signature(zc):
    methods = [m for m in vars(zc.ZirEngine).values() if type(m).__name__ == "method_descriptor"]
    assert methods
    for m in methods:
        assert m.__text_signature__ is not None and m.__text_signature__.startswith("($self"), m.__name__


@pytest.mark.parametrize("call,message", [
    (lambda e: e.set_backend(), "ZirEngine.set_backend() missing 1 required positional argument: 'backend'"),
    (lambda e: e.set_backend("a", "b"), "ZirEngine.set_backend() takes 1 positional arguments but 2 were given"),
    (lambda e: e.set_backend(name="a"), "ZirEngine.set_backend() got an unexpected keyword argument 'name'"),
    (lambda e: e.set_backend("a", backend="b"), "ZirEngine.set_backend() got multiple values for argument 'backend'"),
    (lambda e: e.set_backend(5), "argument 'backend': 'int' object cannot be converted to 'str'"),
])
def test_engine_method_messages(engine, call, message):
    before = engine.get_backend()
    with pytest.raises(TypeError) as info:
        call(engine)
    assert str(info.value) == message
    assert engine.get_backend() == before


@pytest.mark.parametrize("name", ["clear", "stats", "doc_count", "has_model", "get_backend", "get_doc_ids"])
def test_methods_without_parameters_refuse_any_argument(engine, name):
    with pytest.raises(TypeError, match=re.escape(f"{name}() takes no arguments (1 given)")):
        getattr(engine, name)(1)
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        getattr(engine, name)(x=1)


@pytest.mark.parametrize("args,kwargs,message", [
    (("a", "b", "c"), {}, "ZirEngine.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    ((), {"path": "x"}, "ZirEngine.__new__() got an unexpected keyword argument 'path'"),
    (("a",), {"model_path": "b"}, "ZirEngine.__new__() got multiple values for argument 'model_path'"),
    ((5,), {}, "argument 'model_path': 'int' object cannot be converted to 'str'"),
    ((), {"backend": b"obx_dropin"}, "argument 'backend': 'bytes' object cannot be converted to 'str'"),
])
def test_constructor_messages(zc, capfd, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        zc.ZirEngine(*args, **kwargs)
    assert str(info.value) == message
    # Conversion fails before construction: nothing is printed.
    assert capfd.readouterr().err == ""


def test_receiver_must_be_an_engine(zc, frame):
    # The interpreter's method descriptor checks the receiver before the frame sees the call;
    # either way the error is a TypeError naming the given type and the class.
    for cls, args in ((zc.ZirEngine, ()), (zc.ZirEngine, ("x",))):
        method = cls.set_backend if args else cls.doc_count
        with pytest.raises(TypeError) as info:
            method(5, *args)
        assert "'int'" in str(info.value) and "ZirEngine" in str(info.value)
    with pytest.raises(TypeError, match="ZirEngine"):
        frame.Engine.count(zc.ZirEngine())  # an engine of another class object is not this class
