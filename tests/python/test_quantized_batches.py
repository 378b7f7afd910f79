"""Document batches on both quantized engines (the crystalline index's quantized side and the
hybrid engine), through the Python methods: each document is scored against its own passage
codes whatever the passage counts of earlier documents, quantized hits carry the ids their batch
gave even when the text side holds documents too, and batches whose lists disagree, IDF tables
with values that are not finite and an absurd dim are refused before anything changes."""
import math
import re

import numpy as np
import pytest

import hybrid_reference
import quantized_reference

DIM = 8
ENGINES = ["crystalline", "hybrid"]


class Side:
    """One engine's quantized methods under common names."""

    def __init__(self, zc, kind, mean=(0.0,) * DIM, view16=False):
        self.kind = kind
        if kind == "crystalline":
            self.engine = zc.ZirEngine()
            self.engine.set_crystalline_corpus_mean(list(mean))
            if view16:
                self.engine.set_crystalline_16view(True)
        else:
            self.engine = zc.ZirEngine(backend="obx_dropin")
            self.engine.create_hybrid_engine(len(mean), list(mean))
            if view16:
                self.engine.set_hybrid_16view(True)

    def add(self, *batch):
        if self.kind == "crystalline":
            return self.engine.add_crystalline_docs(*batch)
        return self.engine.add_hybrid_docs(*batch)

    def load_idf(self, words, scores):
        if self.kind == "crystalline":
            return self.engine.load_crystalline_idf(words, scores)
        return self.engine.load_hybrid_idf(words, scores)

    def search(self, route, text, emb, top_k=10):
        if self.kind == "crystalline":
            self.engine.set_crystalline_force_route(route)
            return self.engine.search_crystalline_quantized(emb, text, top_k)
        self.engine.set_hybrid_force_route(route)
        return self.engine.search_hybrid(text, emb, 0.5, top_k)

    def stats(self):
        if self.kind == "crystalline":
            return self.engine.get_crystalline_quantized_stats()
        return self.engine.get_hybrid_stats()

    def clear(self, mean=(0.0,) * DIM, view16=False):
        """Empties the engine and sets it up as the constructor did."""
        self.engine.clear()
        if self.kind == "crystalline":
            self.engine.set_crystalline_corpus_mean(list(mean))
            self.engine.set_crystalline_16view(view16)
        else:
            self.engine.create_hybrid_engine(len(mean), list(mean))
            self.engine.set_hybrid_16view(view16)


def row_of(bits):
    """8 components, +1 where bit j of `bits` is set, else -1: its code is `bits` (mean 0)."""
    return [1.0 if (bits >> j) & 1 else -1.0 for j in range(DIM)]


def batch_of_codes(ids, passages, words):
    flat = [x for codes in passages for bits in codes for x in row_of(bits)]
    return ids, flat, [len(codes) for codes in passages], [1.0] * len(ids), words


def reference_full_hybrid(kind, view16, batch, idf, query, emb):
    """The plain Python rules' FullHybrid scores by id (sorted by id)."""
    ids, flat, counts, _, words = batch
    terms = set(quantized_reference.query_words(query))
    if kind == "crystalline":
        ref = quantized_reference.Corpus(DIM)
        ref.set_view16(view16)
        ref.load_idf(*idf)
        ref.add_docs(ids, flat, counts, words)
        hits = ref.full_hybrid(ref.quantize(emb), terms, query, 100)
    else:
        # Every component is 1 away from the mean: the batch's 16-view scale is the cap, 0.5.
        ref = hybrid_reference.Reference(DIM, [0.0] * DIM, view16=view16, scale=0.5)
        ref.load_idf(*idf)
        ref.add_docs(ids, flat, counts, words)
        hits = ref.full_hybrid(query, emb, terms)
    return sorted(hits)


@pytest.mark.parametrize("view16", [False, True], ids=["one-view", "16-views"])
@pytest.mark.parametrize("kind", ENGINES)
def test_single_passage_documents_are_scored_against_their_own_code(zc, kind, view16):
    # A has three passages, so B, C and D own the codes numbered 3, 4 and 5. B's code equals the
    # query's: it must rank first. At its document number B would meet A's second passage, whose
    # bits all differ, and rank last.
    batch = batch_of_codes(["A", "B", "C", "D"], [[0x3F, 0x00, 0x7F], [0xFF], [0xF0], [0xAA]],
                           [["alpha"], ["alpha"], ["alpha"], ["beta", "other"]])
    idf = (["alpha", "beta"], [1.0, 3.0])
    side = Side(zc, kind, view16=view16)
    side.load_idf(*idf)
    side.add(*batch)
    hits = side.search("FullHybrid", "alpha beta", row_of(0xFF))
    assert hits[0][0] == "B"
    want = reference_full_hybrid(kind, view16, batch, idf, "alpha beta", row_of(0xFF))
    assert [h[0] for h in sorted(hits)] == [w[0] for w in want]
    for (_, got), (_, expected) in zip(sorted(hits), want):
        assert got == pytest.approx(expected, rel=1e-5, abs=1e-6)


@pytest.mark.parametrize("view16", [False, True], ids=["one-view", "16-views"])
@pytest.mark.parametrize("kind", ENGINES)
def test_a_document_without_passages_has_no_code(zc, kind, view16):
    side = Side(zc, kind, view16=view16)
    side.add(*batch_of_codes(["empty", "own"], [[], [0xFF]], [["alpha"], ["alpha"]]))
    assert side.search("PureSemantic", "", row_of(0xFF)) == [("own", 1.0), ("empty", 0.0)]


# ---- codes read in document order over several blocks of documents -------------------------------
# The routes score documents in blocks of 2,048 and read the codes of the leading documents that
# each have one passage numbered by their document number end to end; every other code is found
# through its passage offset. The layouts put the end of that run at a block's start, inside a
# block, at the start of a later batch, nowhere, or past every document.

PASSAGE_LAYOUTS = [
    pytest.param([[1] * 2400, [1] * 2500], id="one-passage-each"),
    pytest.param([[1] * 3000 + [0] + [1] * 1900], id="empty-inside-a-block"),
    pytest.param([[1] * 2048, [0] + [1] * 2800], id="empty-at-a-block-start"),
    pytest.param([[0] + [1] * 4800], id="empty-first"),
    pytest.param([[1] * 2100, [0] + [1] * 2700], id="empty-opens-a-batch"),
    pytest.param("scattered", id="empty-scattered"),
    pytest.param([[1] * 3000, [3] + [1] * 1800], id="several-passages"),
]


def layout_batches(layout):
    if layout != "scattered":
        return layout
    rng = np.random.default_rng(5)
    return [[int(c) for c in (rng.random(1600) > 0.01)] for _ in range(3)]


def code_hits(counts_per_batch, codes, query, top_k):
    """The semantic hits by an independent rule: each document owns the next `count` codes in
    order; its distance is the smallest Hamming distance to the query over them (none without
    passages); hits go by distance, then document number, scored 1 - distance / 8."""
    counts = [c for batch in counts_per_batch for c in batch]
    firsts = np.concatenate([[0], np.cumsum(counts)])
    ham = np.unpackbits(np.bitwise_xor(codes, np.uint8(query))[:, None], axis=1).sum(axis=1)
    keyed = []
    for d, count in enumerate(counts):
        dist = int(ham[firsts[d]:firsts[d] + count].min()) if count else math.inf
        keyed.append((dist, d))
    keyed.sort()
    return [(f"d{d}", 0.0 if dist == math.inf else float(np.float32(1 - dist / 8)))
            for dist, d in keyed[:top_k]]


@pytest.mark.parametrize("after_clear", [False, True], ids=["fresh", "after-clear"])
@pytest.mark.parametrize("layout", PASSAGE_LAYOUTS)
@pytest.mark.parametrize("view16", [False, True], ids=["one-view", "16-views"])
@pytest.mark.parametrize("kind", ENGINES)
def test_semantic_route_reads_every_code_where_its_document_has_it(zc, capfd, kind, view16, layout,
                                                                    after_clear):
    batches = layout_batches(layout)
    rng = np.random.default_rng(9)
    codes = rng.integers(0, 256, size=sum(sum(b) for b in batches), dtype=np.uint8)
    side = Side(zc, kind, view16=view16)
    if after_clear:
        # A longer corpus of documents in code order first: what the engine learnt of it must go
        # with it.
        n = 5000
        side.add([f"old{i}" for i in range(n)], [1.0] * (n * DIM), [1] * n, [1.0] * n, [[]] * n)
        side.clear(view16=view16)
    doc, code = 0, 0
    for counts in batches:
        ids = [f"d{doc + i}" for i in range(len(counts))]
        flat = [x for bits in codes[code:code + sum(counts)] for x in row_of(int(bits))]
        side.add(ids, flat, counts, [1.0] * len(counts), [[]] * len(counts))
        doc, code = doc + len(counts), code + sum(counts)
    for query in (int(codes[0]), int(codes[-1]), 0x5A, 0x00):
        for top_k in (10, 600, 5000):
            want = code_hits(batches, codes, query, top_k)
            assert side.search("PureSemantic", "", row_of(query), top_k) == want, (hex(query), top_k)
    capfd.readouterr()


# ---- ids ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("text_side_first", [True, False])
def test_quantized_hits_carry_their_batch_ids(zc, text_side_first):
    engine = zc.ZirEngine()
    engine.set_crystalline_corpus_mean([0.0] * DIM)

    def text_side():
        engine.index("a", "alpha words of the text side")
        engine.index("b", "more alpha words")

    if text_side_first:
        text_side()
    engine.add_crystalline_docs(["q"], row_of(0xFF), [1], [1.0], [["alpha", "quartz"]])
    if not text_side_first:
        text_side()
    for route in ("PureLexical", "PureSemantic", "FullHybrid", "auto"):
        engine.set_crystalline_force_route(route)
        for text in ("alpha", "alpha quartz", "words", ""):
            hits = engine.search_crystalline_quantized(row_of(0xFF), text, 10)
            assert [h[0] for h in hits] in ([], ["q"]), (route, text)
    engine.set_crystalline_force_route("PureSemantic")
    assert engine.search_crystalline_quantized(row_of(0xFF), "", 10) == [("q", 1.0)]
    # The statistics count every document id, the text side's too; passages and words are the
    # quantized side's.
    assert engine.get_crystalline_quantized_stats() == (3, 1, 2)
    assert sorted(engine.get_doc_ids()) == ["a", "b", "q"]
    assert engine.recall("words", 5)[0][0] in ("a", "b")


def test_crystalline_evaluation_reads_the_quantized_documents(zc):
    # The extended rule compares the texts of the top and the expected document, found by id:
    # with text-side documents in the index, the ids must still lead to the quantized texts.
    engine = zc.ZirEngine()
    engine.set_crystalline_corpus_mean([0.0] * DIM)
    engine.index("t1", "zebra quartz on the text side")
    engine.index("t2", "another text")
    engine.add_crystalline_docs(["q1", "q2"], row_of(0x0F) + row_of(0xF0), [1, 1], [1.0, 1.0],
                                [["zebra", "quartz", "violin"], ["zebra", "quartz", "cello"]])
    engine.set_crystalline_force_route("PureSemantic")
    # The top hit is q1; q2 is expected, and both hold both keywords: an extended hit.
    assert engine.evaluate_batch_crystalline([row_of(0x0F)], ["zebra quartz"], [["q2"]], 5) == (1, 1, 1)
    assert engine.evaluate_batch_crystalline([row_of(0x0F)], ["zebra quartz"], [["q1"]], 5) == (1, 0, 1)


# ---- refused input -----------------------------------------------------------------------------

def good_batch():
    return ["a", "b"], row_of(0x0F) + row_of(0xF0), [1, 1], [1.0, 1.0], [["alpha"], ["beta"]]


def replaced(index, value):
    batch = list(good_batch())
    batch[index] = value
    return batch


BAD_BATCHES = [
    pytest.param(replaced(2, [1]), "passage_counts has 1 entries, but ids has 2", id="counts-short"),
    pytest.param(replaced(0, ["a"]), "passage_counts has 2 entries, but ids has 1", id="ids-short"),
    pytest.param(replaced(3, []), "gammas has 0 entries", id="gammas-empty"),
    pytest.param(replaced(3, [1.0, 1.0, 1.0]), "gammas has 3 entries", id="gammas-long"),
    pytest.param(replaced(4, [["alpha"]]), "doc_words has 1 entries", id="words-short"),
    pytest.param(replaced(4, [["alpha"], ["beta"], ["gamma"]]), "doc_words has 3 entries", id="words-long"),
    pytest.param(replaced(1, row_of(0x0F) + row_of(0xF0)[:-1]), "embeddings_flat has 15 values, but "
                 "sum(passage_counts) x dim is 2 x 8 = 16", id="rows-short"),
    pytest.param(replaced(2, [1, 2]), "embeddings_flat has 16 values, but sum(passage_counts) x dim is 3 x 8",
                 id="counts-ask-more-rows"),
    pytest.param(replaced(2, [2**63, 2**63]), "is more than 2^64", id="counts-overflow"),
]


@pytest.mark.parametrize("batch,message", BAD_BATCHES)
@pytest.mark.parametrize("kind", ENGINES)
def test_batches_whose_lists_disagree_are_refused(zc, capfd, kind, batch, message):
    side = Side(zc, kind)
    capfd.readouterr()
    with pytest.raises(ValueError, match=re.escape(message)):
        side.add(*batch)
    # Nothing changed, nothing was printed.
    assert side.stats() == (0, 0, 0)
    assert capfd.readouterr().err == ""
    if kind == "crystalline":
        assert side.engine.is_crystalline_quantized() is False
        assert side.engine.get_doc_ids() == []
    # A consistent batch is then taken and every route answers.
    side.add(*good_batch())
    assert side.stats() == (2, 2, 2)
    for route in ("PureLexical", "PureSemantic", "FullHybrid"):
        assert side.search(route, "alpha", row_of(0x0F))[0][0] == "a", route


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("kind", ENGINES)
def test_idf_values_that_are_not_finite_are_refused(zc, kind, value):
    side = Side(zc, kind)
    side.add(["both", "good"], row_of(1) * 2, [1, 1], [1.0, 1.0], [["good", "other"], ["good"]])
    name = "nan" if math.isnan(value) else ("inf" if value > 0 else "-inf")
    with pytest.raises(ValueError, match=f"IDF value of 'bad' is {name}"):
        side.load_idf(["good", "bad", "other"], [2.0, value, 1.0])
    # Nothing of the call was loaded: without a table every term weighs 1, so the document that
    # holds one of the two query terms scores 1/2 (2/3 had "good" been loaded with 2.0).
    assert dict(side.search("PureLexical", "good other", row_of(1))) == {"both": 1.0, "good": 0.5}
    # Finite values, and a bad value past the shorter list (which is never stored), load.
    side.load_idf(["good", "other"], [2.0, 1.0, value])
    assert dict(side.search("PureLexical", "good other", row_of(1)))["good"] == pytest.approx(2 / 3)


BEYOND_THE_BOUND = re.compile(r"IDF value of 'beta' is (\S+); IDF values must lie between -1e9 and 1e9$")


@pytest.mark.parametrize("value,shown", [(3e38, "3e+38"), (-2e9, "-2e+09"), (1.5e9, "1.5e+09")])
@pytest.mark.parametrize("kind", ENGINES)
def test_idf_values_beyond_the_bound_are_refused(zc, kind, value, shown):
    side = Side(zc, kind)
    with pytest.raises(ValueError, match=re.escape(f"IDF value of 'beta' is {shown}")):
        side.load_idf(["alpha", "beta"], [2.0, value])


# Values whose 32-bit rounding is refused, as the caller may pass them: just beyond the bound
# (1000000100 rounds to 1000000128), beyond the 32-bit range (1e39 rounds to infinity, yet is a
# finite number), an int, and NumPy arrays of either width.
@pytest.mark.parametrize("scores", [
    [2.0, 1000000100.0], [2.0, -1000000100.0], [2.0, 1e39], [2.0, -1e39], [2.0, 3.4028235e38 * 1.01],
    (2.0, 2**64), np.array([2.0, 1e39]), np.array([2.0, 1000000100.0]), np.array([2.0, -1.5e9], dtype=np.float32),
], ids=repr)
@pytest.mark.parametrize("kind", ENGINES)
def test_a_refused_idf_value_is_named_as_the_caller_passed_it(zc, kind, scores):
    """The refusal prints the caller's value, with every digit that puts it beyond the bound: the
    number in the message reads back as exactly that value."""
    side = Side(zc, kind)
    with pytest.raises(ValueError) as refusal:
        side.load_idf(["alpha", "beta"], scores)
    shown = BEYOND_THE_BOUND.search(str(refusal.value))
    assert shown, str(refusal.value)
    assert float(shown.group(1)) == float(scores[1])
    assert abs(float(shown.group(1))) > 1e9


class RereadFails(list):
    """Iterates as a list; indexing fails with `error` (what re-reading a refused item meets)."""

    def __init__(self, items, error):
        super().__init__(items)
        self.error = error

    def __getitem__(self, index):
        raise self.error


@pytest.mark.parametrize("kind", ENGINES)
def test_a_refused_idf_value_that_cannot_be_read_again(zc, kind):
    side = Side(zc, kind)
    # An ordinary error: the refusal names the stored value.
    with pytest.raises(ValueError, match="IDF value of 'beta' is inf; IDF values must be finite numbers"):
        side.load_idf(["alpha", "beta"], RereadFails([2.0, 1e39], IndexError()))
    # Any other exception (Ctrl-C in the read) ends the call as itself.
    with pytest.raises(KeyboardInterrupt):
        side.load_idf(["alpha", "beta"], RereadFails([2.0, 1e39], KeyboardInterrupt()))


@pytest.mark.parametrize("backend", ["crystalline", "obx_dropin"])
def test_idf_values_at_the_bound_keep_fullhybrid_scores_finite(zc, backend):
    """Values just above 5e25 used to overflow the proximity factor (a NaN score on one engine, an
    internal fault on the other); the largest accepted values give finite scores."""
    row = [0.5, -0.5] * 4
    words = [["(alpha", "(beta"], ["gamma"]]
    e = zc.ZirEngine(backend=backend)
    if backend == "obx_dropin":
        e.create_hybrid_engine(8, [0.0] * 8)
        load, add, force, search = e.load_hybrid_idf, e.add_hybrid_docs, e.set_hybrid_force_route, e.search_hybrid
    else:
        e.set_crystalline_corpus_mean([0.0] * 8)
        load, add = e.load_crystalline_idf, e.add_crystalline_docs
        force, search = e.set_crystalline_force_route, lambda q, emb, _, k: e.search_crystalline_quantized(emb, q, k)
    with pytest.raises(ValueError, match="IDF value of 'alpha' is 3e\\+38"):
        load(["alpha", "beta"], [3e38, 3e38])
    load(["alpha", "beta"], [1e9, -1e9])
    load(["alpha", "beta"], [1e9, 1e9])
    add(["a", "b"], row * 2, [1, 1], [0.1] * 2, words)
    force("FullHybrid")
    hits = search("alpha beta", row, 0.5, 5)
    assert {doc for doc, _ in hits} == {"a", "b"}
    assert all(math.isfinite(score) for _, score in hits), hits
    assert hits[0][0] == "a"  # the document holding both rare terms, lifted by their proximity


@pytest.mark.parametrize("scores", [[-2.0, -3.0], [-2.0, 2.0], [-2.0, 3.0], [2.0, 3.0]],
                         ids=["negative-sum", "zero-sum", "positive-sum", "positive"])
@pytest.mark.parametrize("kind", ENGINES)
def test_fullhybrid_proximity_with_negative_idf_values(zc, kind, scores):
    """The proximity factor raises W, the IDF sum of the query terms a document holds, to the power
    1.5: a W of zero or less gives no boost (a negative W's power is not a number, which used to
    give a NaN score or an internal fault), and a positive W boosts as before."""
    row = [0.5] * DIM
    batch = (["a", "b"], row * 2, [1, 1], [0.1] * 2, [["alpha", "bravo", "charlie"], ["alpha", "delta"]])
    idf = (["alpha", "bravo"], scores)
    side = Side(zc, kind)
    side.load_idf(*idf)
    side.add(*batch)
    hits = side.search("FullHybrid", "alpha bravo", row, 5)
    assert all(math.isfinite(score) for _, score in hits), hits
    want = reference_full_hybrid(kind, False, batch, idf, "alpha bravo", row)
    assert [h[0] for h in sorted(hits)] == [w[0] for w in want]
    for (_, got), (_, expected) in zip(sorted(hits), want):
        assert got == pytest.approx(expected, rel=1e-5, abs=1e-6)


def test_an_absurd_dim_is_refused(zc):
    engine = zc.ZirEngine(backend="obx_dropin")
    engine.create_hybrid_engine(DIM, [0.0] * DIM)
    engine.add_hybrid_docs(*good_batch())
    for dim in (2**40, 2**16 + 1):
        with pytest.raises(ValueError, match="at most 65536"):
            engine.create_hybrid_engine(dim, [])
        assert engine.get_hybrid_stats() == (2, 2, 2), "the engine in place stays"
    engine.create_hybrid_engine(2**16, np.zeros(2**16, dtype=np.float32).tolist())
    assert engine.get_hybrid_stats() == (0, 0, 0)
