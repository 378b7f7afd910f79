"""OBX entity index through Python: the projection pinned against an independent NumPy reference
of the hyperplanes, readiness, registration, recall thresholds and top_k, packed export and import
(within and across processes, partial words, the 10,000-bit cap), the accepted and refused import
forms with nothing changed on a refusal, the batch's first-passage entities, init_hybrid_hdc and
the docstrings."""
import hashlib
import json
import math
import random
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import ssp_reference as ref
from child_env import module_env
from method_docs import check_method_doc

HERE = Path(__file__).resolve().parent
DIM = 384

# Pinned from ssp_reference.py (which shares no code with the engine): the packed projection of
# ref.pinned_embedding(). A change of seed, generator, draw order or arithmetic fails here.
PINNED_SHA256 = "70544d1f747ec5d0cd7a9a0a45b51af81655179f55aec838d906cb3a675782f8"
PINNED_HEAD = "915d80530afe4cb972f6a41651acf0c0"
PINNED_SET_BITS = 5070


@pytest.fixture(scope="module")
def planes():
    return ref.hyperplanes()


def vec(seed, n=DIM):
    rng = random.Random(seed)
    return [rng.gauss(0.0, 1.0) for _ in range(n)]


def ready(zc):
    engine = zc.ZirEngine()
    engine.ensure_obx_ready()
    return engine


def packed_of(engine, doc_id):
    return bytes(dict(engine.obx_export_packed())[doc_id])


def popcount(data):
    return sum(bin(b).count("1") for b in data)


def test_reference_generator_matches_published_blocks():
    # The reference's own check: the published all-zero-key ChaCha20 and ChaCha12 blocks.
    zero20 = ref.chacha_words(bytes(32), 0, 1, 20).astype("<u4").tobytes().hex()
    zero12 = ref.chacha_words(bytes(32), 0, 1, 12).astype("<u4").tobytes().hex()
    assert zero20.startswith("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7")
    assert zero12.startswith("9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f")


def test_pinned_projection(zc, planes):
    want = ref.project(planes, ref.pinned_embedding())
    assert hashlib.sha256(want).hexdigest() == PINNED_SHA256
    assert want[:16].hex() == PINNED_HEAD and popcount(want) == PINNED_SET_BITS
    engine = ready(zc)
    engine.obx_register_entity("pinned", ref.pinned_embedding())
    assert packed_of(engine, "pinned") == want
    # Plane components through the platform library, one draw pair at a time, agree with the
    # vectorised reference (guards the reference itself).
    for p in (0, 9999):
        assert ref.plane_components_scalar(p, 8) == [float(x) for x in planes[p, :8]]


@pytest.mark.parametrize("seed,length", [(1, 384), (2, 100), (3, 500), (4, 1)])
def test_projection_matches_reference(zc, planes, seed, length):
    e = vec(seed, length)
    engine = ready(zc)
    engine.obx_register_entity("x", e)
    assert packed_of(engine, "x") == ref.project(planes, e)


def test_fresh_engine_has_nothing(zc):
    engine = zc.ZirEngine()
    assert engine.obx_entity_count() == 0
    assert engine.obx_recall_top_k([0.1] * DIM, 5, 0.0) == []
    assert engine.obx_export_packed() == []
    assert engine.obx_register_entity("a", [0.1] * DIM) is None
    assert engine.obx_register_entities_batch(["a"], [0.1] * DIM) is None
    assert engine.obx_entity_count() == 0
    assert engine.get_hybrid_stats() is None, "registration creates nothing"


def test_ready_engine_registration_and_recall(zc):
    engine = zc.ZirEngine()
    engine.ensure_obx_ready()
    assert engine.get_hybrid_stats() == (0, 0, 0)
    a, b = vec(10), vec(11)
    engine.obx_register_entity("a", a)
    engine.obx_register_entity("b", b)
    engine.ensure_obx_ready()
    assert engine.obx_entity_count() == 2, "a second ensure_obx_ready keeps the entities"
    assert engine.obx_recall_top_k(a, 1, 0.0) == [("a", 1.0)]
    engine.obx_register_entity("a", b)
    assert engine.obx_entity_count() == 2
    assert [h[0] for h in engine.obx_recall_top_k(b, 2, 1.0)] in (["a", "b"], ["b", "a"])
    engine.obx_register_entities_batch(["c", "d", "e"], [0.5] * 800)
    assert engine.obx_entity_count() == 4, "a batch of 3 ids with 800 floats registers two"


def test_recall_thresholds_and_top_k(zc):
    engine = ready(zc)
    q = vec(20)
    engine.obx_register_entity("same", q)
    engine.obx_register_entity("opposite", [-x for x in q])
    for i in range(5):
        engine.obx_register_entity(f"r{i}", vec(30 + i))
    every = engine.obx_recall_top_k(q, 100, 0.0)
    assert len(every) == 7
    assert every[0] == ("same", 1.0) and every[-1] == ("opposite", 0.0)
    assert [s for _, s in every] == sorted((s for _, s in every), reverse=True)
    cases = [
        (3, 0.0, 3),
        (0, 0.0, 0),
        (2**64 - 1, 0.0, 7),
        (100, 1.0, 1),
        (100, 1.0000001, 0),
        (100, math.nan, 0),
        (100, -math.inf, 7),
    ]
    for top_k, threshold, n in cases:
        assert len(engine.obx_recall_top_k(q, top_k, threshold)) == n, (top_k, threshold)
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError):
            engine.obx_recall_top_k(q, bad, 0.0)


@pytest.mark.parametrize("query", [[], [0.0] * DIM, [math.nan] * DIM], ids=["empty", "zeros", "nan"])
def test_degenerate_queries_project_to_zero_bits(zc, query):
    engine = ready(zc)
    engine.obx_register_entity("zero", [0.0] * DIM)
    e = vec(40)
    engine.obx_register_entity("e", e)
    set_bits = popcount(packed_of(engine, "e"))
    hits = dict(engine.obx_recall_top_k(query, 10, 0.0))
    assert hits["zero"] == 1.0
    assert hits["e"] == pytest.approx(1 - set_bits / 10000, abs=1e-7)


def test_export_import_round_trip_in_process(zc):
    source = ready(zc)
    ids = [f"d{i}" for i in range(50)]
    flat = [x for i in range(50) for x in vec(100 + i)]
    source.obx_register_entities_batch(ids, flat)
    exported = source.obx_export_packed()
    assert len(exported) == 50
    for doc_id, data in exported:
        assert isinstance(doc_id, str) and isinstance(data, list) and len(data) == 1256
        assert data[1250:] == [0] * 6
    target = zc.ZirEngine()
    target.obx_import_packed(exported)
    assert target.get_hybrid_stats() == (0, 0, 0), "import creates the hybrid engine"
    assert target.obx_entity_count() == 50
    assert dict(target.obx_export_packed()) == dict(exported)
    q = vec(777)
    assert target.obx_recall_top_k(q, 10, 0.0) == source.obx_recall_top_k(q, 10, 0.0)


CHILD = """
import json, random, sys
import zir_candle
e = zir_candle.ZirEngine()
e.ensure_obx_ready()
for i in range(20):
    r = random.Random(i)
    e.obx_register_entity(f"d{i}", [r.gauss(0, 1) for _ in range(384)])
r = random.Random(99)
q = [r.gauss(0, 1) for _ in range(384)]
json.dump({"packed": e.obx_export_packed(), "hits": e.obx_recall_top_k(q, 5, 0.0)}, sys.stdout)
"""


def test_export_import_round_trip_across_processes(zc):
    out = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, env=module_env(), check=True)
    child = json.loads(out.stdout)
    engine = zc.ZirEngine()
    engine.obx_import_packed([tuple(p) for p in child["packed"]])
    assert {k: v for k, v in engine.obx_export_packed()} == {k: v for k, v in child["packed"]}
    q = vec(99)
    assert [list(h) for h in engine.obx_recall_top_k(q, 5, 0.0)] == child["hits"]
    # The child's projections equal this process's.
    mine = ready(zc)
    mine.obx_register_entity("d3", vec(3))
    assert mine.obx_export_packed()[0][1] == dict(child["packed"])["d3"]


def test_import_forms_and_partial_words(zc):
    counting = [(7 * i + 1) % 256 for i in range(1300)]
    entries = (  # a tuple as the outer sequence, every accepted payload form
        ("list", counting[:1256]),
        ("bytes", bytes(counting[:100])),
        ("bytearray", bytearray(counting[:3])),
        ("tuple", tuple(counting[:8])),
        ("memoryview", memoryview(bytes(counting[:16]))),
        ("numpy", np.array(counting[:24], dtype=np.uint8)),
        ("empty", b""),
        ("long", bytes(counting)),
        ("ones", b"\xff" * 1256),
    )
    engine = zc.ZirEngine()
    engine.obx_import_packed(entries)
    got = dict(engine.obx_export_packed())
    want = {
        "list": counting[:1256],
        "bytes": counting[:100] + [0, 0, 0, 0],
        "bytearray": counting[:3] + [0] * 5,
        "tuple": counting[:8],
        "memoryview": counting[:16],
        "numpy": counting[:24],
        "empty": [],
        "long": counting[:1256],
        "ones": [255] * 1256,
    }
    assert got == want
    # Imported vectors are compared as stored: all ones gives 1 - (10000 - k) / 10000 for a
    # query with k set bits (the bits above 10,000 do not count), empty gives 1 - k / 10000.
    q = vec(50)
    probe = ready(zc)
    probe.obx_register_entity("q", q)
    k = popcount(packed_of(probe, "q"))
    sims = dict(engine.obx_recall_top_k(q, 100, 0.0))
    assert sims["ones"] == pytest.approx(1 - (10000 - k) / 10000, abs=1e-7)
    assert sims["empty"] == pytest.approx(1 - k / 10000, abs=1e-7)


MILLION = [("ok", b"")] * 1_000_000

BAD_IMPORTS = [
    ("str payload", [("a", "abc")], TypeError, "argument 'entities'"),
    ("byte above 255", [("a", [1, 256])], OverflowError, None),
    ("negative byte", [("a", [-1])], OverflowError, None),
    ("float byte", [("a", [1.5])], TypeError, "argument 'entities'"),
    ("tuple of three", [("a", b"", b"")], ValueError, None),
    ("tuple of one", [("a",)], ValueError, None),
    ("list instead of tuple", [["a", b""]], TypeError, "argument 'entities'"),
    ("id not a str", [(1, b"")], TypeError, "argument 'entities'"),
    ("outer str", "abc", TypeError, "argument 'entities'"),
    ("outer int", 5, TypeError, "argument 'entities'"),
    ("bad entry after good ones", [("good", b"\x01")] * 3 + [("bad", "x")], TypeError, None),
    ("bad entry after a million", MILLION + [("bad", [300])], OverflowError, None),
]


@pytest.mark.parametrize("label,entities,exc,message", BAD_IMPORTS, ids=[c[0] for c in BAD_IMPORTS])
def test_malformed_import_changes_nothing(zc, label, entities, exc, message):
    fresh = zc.ZirEngine()
    with pytest.raises(exc) as info:
        fresh.obx_import_packed(entities)
    if message:
        assert message in str(info.value)
    assert fresh.get_hybrid_stats() is None and fresh.obx_entity_count() == 0

    engine = ready(zc)
    engine.obx_register_entity("kept", vec(60))
    before = engine.obx_export_packed()
    with pytest.raises(exc):
        engine.obx_import_packed(entities)
    assert engine.obx_export_packed() == before


def test_first_passage_of_each_batch_document_becomes_an_entity(zc, planes):
    engine = zc.ZirEngine(backend="obx_dropin")
    engine.create_hybrid_engine(DIM, [0.0] * DIM)
    rows = [vec(200 + r) for r in range(5)]
    flat = [x for r in rows for x in r]
    engine.add_hybrid_docs(["a", "b"], flat, [3, 2], [1.0, 1.0], [["w"], ["w"]])
    assert engine.obx_entity_count() == 0, "no hyperdimensional part yet"
    engine.init_hybrid_hdc()
    engine.add_hybrid_docs(["c", "d", "e"], flat, [3, 2, 0], [1.0] * 3, [["w"]] * 3)
    got = dict(engine.obx_export_packed())
    assert sorted(got) == ["c", "d"], "e has no passage, so no first row"
    assert bytes(got["c"]) == ref.project(planes, rows[0])
    assert bytes(got["d"]) == ref.project(planes, rows[3])
    engine.init_hybrid_hdc()
    assert engine.obx_entity_count() == 0, "init_hybrid_hdc empties the entity index"


def test_hybrid_hdc_methods_without_engine_do_nothing(zc):
    engine = zc.ZirEngine()
    assert engine.init_hybrid_hdc() is None
    assert engine.add_hybrid_hdc_document("d", [("k", "v")]) is None
    assert engine.get_hybrid_stats() is None and engine.obx_entity_count() == 0
    with pytest.raises(ValueError):
        engine.add_hybrid_hdc_document("d", [("k", "v", "x")])


DOCSTRINGS = {
    "ensure_obx_ready": ("ensure_obx_ready($self)",
                         "Ensure the hybrid engine + HDC/SSP is initialized for OBX recall.\n"
                         "Call this before obx_register_entity if the hybrid engine hasn't been created yet.\n"
                         "Safe to call multiple times -- only initializes SSP projection once."),
    "obx_register_entity": ("obx_register_entity($self, doc_id, embedding)",
                            "Register a solution entity by ID + 384-dim ZIR embedding.\n"
                            "Projects into 10K-bit hyperspace via SSP random hyperplane projection."),
    "obx_register_entities_batch": ("obx_register_entities_batch($self, doc_ids, embeddings_flat)",
                                    "Batch register multiple entities at once."),
    "obx_recall_top_k": ("obx_recall_top_k($self, query_embedding, top_k, threshold)",
                         "Pure OBX recall: find top-K entities by Hamming similarity on 10K-bit vectors.\n"
                         "No lexical mixing, no cosine \u2014 pure binary hyperspace Hamming distance."),
    "obx_entity_count": ("obx_entity_count($self)", "Get number of registered OBX entities."),
    "obx_export_packed": ("obx_export_packed($self)",
                          "Export all OBX entities as packed 10K-bit bytes (the index itself).\n"
                          "Returns a list of (doc_id, packed_bytes). File format for .vesk persistence."),
    "obx_import_packed": ("obx_import_packed($self, entities)",
                          "Import pre-projected OBX entities from packed bytes \u2014 no re-projection.\n"
                          "This is the load path: packed bytes go directly into the bit-vector index."),
    "init_hybrid_hdc": ("init_hybrid_hdc($self)", "Part 7: Initialize HDC in hybrid engine."),
    "add_hybrid_hdc_document": ("add_hybrid_hdc_document($self, doc_id, attributes)",
                                "Part 7: Add one HDC document to hybrid engine."),
}


@pytest.mark.parametrize("name", sorted(DOCSTRINGS))
def test_docstrings(zc, name):
    check_method_doc(zc, name, DOCSTRINGS)


def concentration(scores):
    total = sum(scores)
    if not scores or total == 0:
        return 0.0
    h = -sum(s / total * math.log(s / total) for s in scores if s / total > 0)
    return 1.0 - h / math.log(len(scores)) if len(scores) > 1 else 1.0


def normalised(xs):
    lo, hi = min(xs), max(xs)
    return [(x - lo) / (hi - lo) for x in xs] if hi - lo > 1e-6 else [0.5] * len(xs)


def blend(base, sims):
    """The re-ranking rule in double precision: concentration weights over min-max normalised
    lists, stable sort by the blend."""
    cb, ch = concentration([s for _, s in base]), concentration(sims)
    wb, wh = (cb / (cb + ch), ch / (cb + ch)) if cb + ch > 0 else (0.5, 0.5)
    b, h = normalised([s for _, s in base]), normalised(sims)
    out = [(doc, h[j] * wh + b[j] * wb) for j, (doc, _) in enumerate(base)]
    return sorted(out, key=lambda x: -x[1])


def hybrid_docs(zc, hdc_first):
    engine = zc.ZirEngine(backend="obx_dropin")
    engine.create_hybrid_engine(DIM, [0.0] * DIM)
    if hdc_first:
        engine.init_hybrid_hdc()
    ids = [f"d{i}" for i in range(8)]
    rows = [vec(300 + i) for i in range(8)]
    engine.add_hybrid_docs(ids, [x for r in rows for x in r], [1] * 8, [1.0] * 8, [["alpha", "beta"]] * 8)
    engine.set_hybrid_force_route("PureSemantic")
    return engine


def test_search_hybrid_reranks_with_entities(zc):
    q = vec(350)
    plain = hybrid_docs(zc, hdc_first=False)
    base = plain.search_hybrid("alpha", q, 0.5, 100)
    assert len(base) == 8
    assert plain.search_hybrid("alpha", q, 0.5, 3) == base[:3], "without a hyperdimensional part: the base, cut"

    engine = hybrid_docs(zc, hdc_first=True)
    sims = dict(engine.obx_recall_top_k(q, 100, -math.inf))
    want = blend(base, [sims[doc] for doc, _ in base])
    got = engine.search_hybrid("alpha", q, 0.5, 3)
    assert [d for d, _ in got] == [d for d, _ in want[:3]]
    assert [s for _, s in got] == pytest.approx([s for _, s in want[:3]], abs=1e-5)


def test_search_hybrid_reranks_with_attributes(zc):
    q = vec(351)
    plain = hybrid_docs(zc, hdc_first=False)
    base = plain.search_hybrid("color red", q, 0.5, 100)
    engine = hybrid_docs(zc, hdc_first=False)
    engine.add_hybrid_hdc_document("d5", [("color", "blue")])  # no state yet: stores nothing
    engine.init_hybrid_hdc()  # after the documents: no entities, so the attribute path
    engine.add_hybrid_hdc_document("d3", [("color", "red")])
    got = engine.search_hybrid("color red", q, 0.5, 100)
    # "color red" binds to exactly d3's vector (similarity 1); the rest have no attribute vector (0).
    want = blend(base, [1.0 if doc == "d3" else 0.0 for doc, _ in base])
    assert [d for d, _ in got] == [d for d, _ in want]
    assert [s for _, s in got] == pytest.approx([s for _, s in want], abs=1e-5)


def test_import_payload_changed_during_conversion(zc):
    class Shrinks:  # an int-like item whose conversion empties the list that holds it
        def __init__(self, target):
            self.target = target

        def __index__(self):
            self.target.clear()
            return 7

    payload = [0, 2, 3]
    payload[0] = Shrinks(payload)
    engine = zc.ZirEngine()
    engine.obx_import_packed([("x", payload)])
    assert engine.obx_export_packed() == [("x", [7, 0, 0, 0, 0, 0, 0, 0])]


@pytest.mark.parametrize("enabled", [True, False])
def test_large_export_leaves_the_collector_as_it_was(zc, enabled):
    import gc

    engine = zc.ZirEngine()
    engine.obx_import_packed([(f"d{i}", bytes([i % 256])) for i in range(3000)])
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        exported = engine.obx_export_packed()
        assert gc.isenabled() == enabled
    finally:
        gc.enable() if was else gc.disable()
    assert sorted(exported)[:2] == [("d0", [0] * 8), ("d1", [1] + [0] * 7)]
