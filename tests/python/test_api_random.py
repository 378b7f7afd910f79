"""Every public ZirEngine method under random input: calls of random methods in random order on one
engine, each argument either a plausible value for its parameter or a value of a random kind
(wrong types, huge and negative ints, NaN and infinities, empty, long and nested lists, lone
surrogates, NumPy arrays of any dtype, rank and stride). Each call must return or raise one of the
documented exception kinds, never the internal fault (except where a search documents it for
impossible inputs) and never crash; after each call the statistics, doc_count and get_doc_ids
must agree with each other and with what `index` put in."""
import re

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from hypothesis.extra import numpy as hnp  # noqa: E402

# What a call may raise: the frame's conversion and borrow errors and the bodies' error values
# (UnicodeEncodeError, for lone surrogates, is a ValueError).
DOCUMENTED = (TypeError, ValueError, OverflowError, RuntimeError)
# Searches whose Parts make impossible inputs (an embedding shorter than the configured dimension,
# per-document lists of inconsistent lengths) an internal fault.
FAULT_DOCUMENTED = {"search_crystalline_quantized", "search_hybrid", "evaluate_batch_hybrid",
                    "evaluate_batch_crystalline", "search_mteb", "evaluate_retrieval"}

WORDS = ["alpha", "beta", "gamma", "serial", "password", "ctx1_doc2", "Ärger", "straße", "", " "]

# ---- values of random kinds ---------------------------------------------------------------------

texts = st.one_of(
    st.sampled_from(WORDS),
    st.text(alphabet=st.characters(blacklist_categories=()), max_size=30),  # lone surrogates included
    st.builds(lambda w, n: " ".join([w] * n), st.sampled_from(WORDS), st.integers(0, 40)),
)
ints = st.one_of(st.integers(-3, 40), st.sampled_from([2**31, 2**32, 2**63, 2**64, -2**63, 2**70]))
floats = st.one_of(st.floats(-3, 3), st.sampled_from([float("nan"), float("inf"), -float("inf"), 1e308, -0.0]))
dtypes = st.sampled_from(["f4", "f8", "f2", "i1", "i4", "i8", "u1", "u8", "?", "c8", "U3", "O", ">f4"])


def arrays():
    base = hnp.arrays(dtype=dtypes, shape=hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=5),
                      elements=None, fill=st.nothing())
    views = st.sampled_from([lambda a: a, lambda a: a.T, lambda a: a[::2] if a.ndim else a,
                             lambda a: a[..., ::-1] if a.ndim else a])
    plain = base.map(lambda a: a)
    strided = st.tuples(base, views).map(lambda p: p[1](p[0]))
    f32 = hnp.arrays(dtype="f4", shape=st.tuples(st.integers(0, 3), st.sampled_from([0, 1, 4, 16, 384])),
                     elements=st.floats(-2, 2, width=32))
    return st.one_of(plain, strided, f32, f32.map(lambda a: a[:, ::2]))


scalars = st.one_of(st.none(), st.booleans(), ints, floats, texts, st.binary(max_size=8),
                    st.sampled_from([np.bool_(True), np.float32(1.5), np.int64(3), object()]))
anything = st.recursive(
    st.one_of(scalars, arrays()),
    lambda inner: st.one_of(st.lists(inner, max_size=5), st.tuples(inner, inner),
                            st.dictionaries(st.one_of(texts, ints), inner, max_size=3)),
    max_leaves=8)
huge = st.sampled_from([["x"] * 2000, [0.5] * 5000, "word " * 3000, list(range(300))])

# ---- plausible values by parameter name ------------------------------------------------------------

float_list = st.lists(floats, max_size=40) | st.builds(lambda n, v: [v] * n, st.sampled_from([16, 384]), floats)
text_list = st.lists(texts, max_size=6)
PLAUSIBLE = {
    "str": texts,
    "int": ints,
    "float": floats,
    "bool": st.booleans(),
    "texts": text_list,
    "floats": float_list,
    "counts": st.lists(st.integers(0, 4), max_size=6),
    "text_lists": st.lists(text_list, max_size=5),
    "float_lists": st.lists(float_list, max_size=4),
    "pairs": st.lists(st.tuples(texts, texts), max_size=4),
    "packed": st.lists(st.tuples(texts, st.lists(st.integers(0, 255), max_size=1300)), max_size=3),
    "dict": st.dictionaries(texts, anything, max_size=3),
    "array": arrays(),
}
KIND_OF = {
    "doc_id": "str", "text": "str", "key": "str", "query": "str", "query_text": "str", "task_name": "str",
    "route_str": "str", "backend": "str", "path": "str", "query_id": "str",
    "top_k": "int", "chunk_size": "int", "stride": "int", "max_chars": "int", "batch_size": "int",
    "dim": "int", "context_chars": "int", "target_dim": "int",
    "alpha": "float", "alpha_override": "float", "threshold": "float", "scale": "float",
    "normalize": "bool", "enabled": "bool", "store_for_recall": "bool",
    "texts": "texts", "ids": "texts", "doc_ids": "texts", "words": "texts", "corpus_ids": "texts",
    "corpus_texts": "texts", "qids": "texts", "query_texts": "texts", "_qids": "texts",
    "embeddings_flat": "floats", "mean": "floats", "corpus_mean": "floats", "query_emb": "floats",
    "scores": "floats", "gammas": "floats", "passage_counts": "counts",
    "doc_words": "text_lists", "expected_ids": "text_lists", "expected_doc_ids_list": "text_lists",
    "query_embeddings": "float_lists", "attributes": "pairs", "entities": "packed",
    "encode_kwargs": "dict", "_encode_kwargs": "dict",
}
# Parameters whose kind depends on the method.
ARRAY_PARAMS = {("index", "embedding"), ("recall", "query_embedding"), ("recall_legacy", "query_embedding"),
                ("truncate_embeddings", "embeddings")}
FLOAT_LIST_PARAMS = {("obx_register_entity", "embedding"), ("obx_recall_top_k", "query_embedding")}


def parameters(engine_type, name):
    sig = getattr(engine_type, name).__text_signature__ or "($self)"
    inner = sig.strip("()").split(", ")[1:]
    return [p.split("=")[0] for p in inner]


def plausible(method, param):
    if (method, param) in ARRAY_PARAMS:
        return PLAUSIBLE["array"]
    if (method, param) in FLOAT_LIST_PARAMS:
        return PLAUSIBLE["floats"]
    if method == "set_passage_embeddings_for_doc" and param == "embeddings":
        return PLAUSIBLE["float_lists"]
    return PLAUSIBLE[KIND_OF.get(param, "str")]


def argument(method, param):
    return st.one_of(plausible(method, param), plausible(method, param), plausible(method, param),
                     anything, huge)


@st.composite
def calls(draw, engine_type, methods):
    name = draw(st.sampled_from(methods))
    params = parameters(engine_type, name)
    given_count = draw(st.sampled_from([len(params)] * 6 + list(range(0, len(params) + 2))))
    args = [draw(argument(name, params[i] if i < len(params) else "extra")) for i in range(given_count)]
    return name, args


# ---- the property ----------------------------------------------------------------------------------

class Tracker:
    """What the engine must show: the ids that `index` put in since the last reset (under the
    back end "obx_dropin" `index` stores nothing)."""

    def __init__(self):
        self.indexed = set()

    def after(self, name, args, ok, backend):
        if name in ("clear", "index_mteb", "index_mteb_quantized") and ok:
            self.indexed = set()
        if name == "index" and ok and backend == "crystalline":
            self.indexed.add(args[0])

    def check(self, engine, zc):
        stats = engine.stats()
        assert len(stats) == 13 and all(isinstance(v, int) and v >= 0 for v in stats.values()), stats
        ids = engine.get_doc_ids()
        assert stats["num_documents"] == len(ids)
        assert stats["total_chars"] == stats["text_store_bytes"]
        assert stats["doc_id_registry_size"] <= stats["text_store_docs"]
        assert engine.doc_count() >= len(self.indexed)
        missing = self.indexed - set(ids)
        assert not missing, missing
        for doc_id in list(self.indexed)[:5]:
            assert engine.has_document(doc_id)


def is_internal_fault(exc):
    # The fault type is not exported; it is known by its name.
    return type(exc).__module__ == "zir_candle" and type(exc).__name__ == "InternalFault"


def run_calls(zc, engine, sequence):
    tracker = Tracker()
    for name, args in sequence:
        ok = False
        backend = engine.get_backend()
        try:
            getattr(engine, name)(*args)
            ok = True
        except DOCUMENTED:
            pass
        except BaseException as exc:
            if not is_internal_fault(exc):
                raise
            assert name in FAULT_DOCUMENTED, f"{name}{tuple(map(short, args))} raised the internal fault: {exc}"
        tracker.after(name, args, ok, backend)
        tracker.check(engine, zc)


def short(value):
    text = repr(value)
    return text if len(text) < 80 else text[:77] + "..."


def engine_methods(zc):
    skip = {"load_model"}  # reads files named by random text; its refusals have their own tests
    return sorted(n for n in dir(zc.ZirEngine) if not n.startswith("_") and n not in skip)


@pytest.mark.parametrize("with_model", [False, True], ids=["no model", "test model"])
def test_random_calls_raise_only_documented_errors_and_keep_counts_consistent(zc, model_dir, with_model):
    methods = engine_methods(zc)

    @settings(max_examples=25 if with_model else 60, deadline=None, derandomize=True,
              suppress_health_check=list(HealthCheck))
    @given(sequence=st.lists(calls(zc.ZirEngine, methods), min_size=1, max_size=25),
           backend=st.sampled_from([None, "obx_dropin"]))
    def run(sequence, backend):
        engine = zc.ZirEngine(str(model_dir) if with_model else None, backend=backend)
        run_calls(zc, engine, sequence)

    run()
