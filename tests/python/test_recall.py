"""Tests of recall, recall_legacy and the query-id boost.

The scores are checked against `Reference`, a plain-Python transcription of the word index, IDF
refresh, query analysis and the three recall routes, run on the same documents. Scores are
compared with a relative tolerance (the engine sums in 32-bit floats); documents with equal
scores may come back in any order on the main route, so lists are compared score by score.
"""
import math
import random
import re
from collections import Counter

import numpy as np
import pytest

# ---- reference -------------------------------------------------------------------------------

PUNCT = "".join(chr(c) for c in list(range(33, 48)) + list(range(58, 65)) + list(range(91, 97)) + list(range(123, 127)))
TRIGGERS = {"serial", "needle", "password", "passcode", "passkey"}
COMPOUNDS = {"passkey": ["pass", "key"], "passcode": ["pass", "code"], "password": ["pass", "word"]}
SOUNDEX = {**{c: "1" for c in "BFPV"}, **{c: "2" for c in "CGJKQSXZ"}, **{c: "3" for c in "DT"}, "L": "4",
           **{c: "5" for c in "MN"}, "R": "6"}
F = np.float32


def query_words(text):
    out = []
    for piece in text.split():
        w = piece.lower().rstrip(PUNCT)
        if len(w.encode()) > 2:
            out.append(w)
    return out


def soundex(word):
    if not word:
        return "0000"
    up = word.upper()
    code = up[0]
    prev = SOUNDEX.get(up[0])
    for ch in up[1:]:
        d = SOUNDEX.get(ch)
        if d is not None and d != prev:
            code += d
            if len(code.encode()) == 4:
                break
        prev = d
    while len(code.encode()) < 4:
        code += "0"
    return code


def levenshtein(a, b):
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


def is_numeric_passkey(word):
    if any(s in word for s in "/-$€£,") or word.startswith(("(", "[")) or any(s in word for s in "±×÷"):
        return False
    cleaned = "".join(c for c in word if c.isalnum())
    if not 5 <= len(cleaned.encode()) <= 15:
        return False
    low = cleaned.lower()
    for suf in ("st", "nd", "rd", "th"):
        if low.endswith(suf) and low[:-2] and low[:-2].isascii() and low[:-2].isdigit():
            return False
    for suf in ("kg", "km", "cm", "mm", "ml", "mg", "gb", "mb", "kb", "hz", "bn", "mn", "bln"):
        if low.endswith(suf) and all(c in "0123456789." for c in low[: -len(suf)]):
            return False
    digits = sum(c in "0123456789" for c in cleaned)
    letters = sum(c.isascii() and c.isalpha() for c in cleaned)
    return 5 <= digits <= 10 and letters == 0


def dot(a, b):
    n = min(len(a), len(b))
    s = F(0)
    for i in range(n):
        s = F(s + F(a[i]) * F(b[i]))
    return s


class Reference:
    def __init__(self):
        self.doc_ids, self.text, self.counts, self.inverted, self.vocab = [], {}, {}, {}, set()
        self.emb, self.passages = {}, {}

    def index(self, doc_id, text, embedding=None):
        if doc_id not in self.text:
            self.doc_ids.append(doc_id)
        self.text[doc_id] = text
        self.counts[doc_id] = Counter(re.findall(r"\w+", text.lower()))
        for w in self.counts[doc_id]:
            self.vocab.add(w)
            self.inverted.setdefault(w, set()).add(doc_id)
        if embedding is not None:
            self.emb[doc_id] = [F(v) for v in np.asarray(embedding, dtype=np.float32).ravel()]

    def refresh(self):
        n = F(len(self.doc_ids))
        groups = {}
        for w in self.vocab:
            norm = w.lower().rstrip(PUNCT)
            if len(norm.encode()) > 2:
                groups.setdefault(norm, set()).update(self.inverted.get(w, ()))
        self.idf = {w: F(F(np.log(F(n + F(1)) / F(len(d) + 1))) + F(1)) for w, d in groups.items()}
        self.sx = {}
        for w in self.idf:
            self.sx.setdefault(soundex(w), []).append(w)

    def analyze(self, query):
        words = query_words(query)
        if not words:
            return words, set(), F(0.5), F(0), False, 1
        terms, total, known, unknown = set(), F(0), 0, 0
        numeric = False
        for w in words:
            if is_numeric_passkey(w):
                total, known, numeric = F(total + F(5)), known + 1, True
                terms.add(w)
            elif w in self.idf:
                total, known = F(total + self.idf[w]), known + 1
                terms.add(w)
            elif w in self.vocab:
                total, known = F(total + F(1.5)), known + 1
                terms.add(w)
            else:
                unknown += 1
                if w in COMPOUNDS:
                    terms.update(COMPOUNDS[w] + [w])
                    continue
                pairs = [(c, levenshtein(w, c)) for c in self.sx.get(soundex(w), [])]
                pairs = sorted([p for p in pairs if p[1] < 3], key=lambda p: p[1])
                # Equal distances may be cut anywhere at 5; the tests use no such buckets.
                cands = [c for c, _ in pairs[:5]] or [w]
                kept = [c for c in cands if c != w and c in self.vocab]
                terms.update(kept if kept else [w])
        rare = [self.idf[t] for t in terms if t in self.idf and self.idf[t] >= F(1.5)]
        if rare:
            mean = F(sum(rare, F(0)) / F(len(rare)))
        elif numeric:
            mean = F(10)
        elif known < 1:
            mean = F(1)
        else:
            mean = F(total / F(known))
        nonkey = sum(not is_numeric_passkey(w) for w in words)
        oov = F(unknown / nonkey) if nonkey else F(0)
        trigger = any(w in TRIGGERS for w in words)
        no_high = not self.idf or not any(self.idf.get(t, 0) > 2.5 for t in terms)
        if len(words) < 9 and not numeric:
            route = 0 if trigger else (1 if no_high and mean <= F(1.2) and oov < F(0.1) else 2)
        else:
            route = 0 if numeric or trigger else 2
        return words, terms, mean, oov, numeric, route

    def semantic(self, doc_id, q):
        if doc_id in self.passages:
            return max([max(dot(q, p), F(0)) for p in self.passages[doc_id]], default=F(0))
        if doc_id in self.emb:
            return max(dot(q, self.emb[doc_id]), F(0))
        return F(0)

    def phrase(self, query, doc_id):
        raw = query.split()
        if len(raw) < 3:
            return F(1)
        words = set(self.counts[doc_id])
        low = self.text[doc_id].lower()
        for size, factor in ((4, F(1.25)), (3, F(1.15))):
            for i in range(len(raw) - size + 1):
                run = raw[i:i + size]
                cleaned = [re.sub(r"^[\W_]+|[\W_]+$", "", w).lower() for w in run]
                if not all(c in words for c in cleaned):
                    continue
                if F(sum((self.idf.get(c, F(0.5)) for c in cleaned), F(0)) / F(size)) < F(2.2):
                    continue
                phrase = " ".join(run).lower().strip()
                if len(phrase.encode()) >= 10 and phrase in low:
                    return factor
        return F(1)

    def recall(self, query, k, q=None, alpha=None):
        """All hits as {doc_id: score} plus the route; the caller cuts to k."""
        if not self.doc_ids:
            return {}, None
        self.refresh()
        _, terms, _, _, _, route = self.analyze(query)
        lowq = query.lower()
        if route == 0:
            total = max(sum((self.idf.get(t, F(1)) for t in terms), F(0)), F(1))
            hits = {}
            for d in self.doc_ids:
                s = sum((self.idf.get(t, F(1)) for t in terms if t in self.counts.get(d, {})), F(0))
                if s > 0:
                    hits[d] = F(s / total)
            return hits, route
        if route == 1 and q is not None:
            return {d: max(dot(q, self.emb[d]), F(0)) for d in self.doc_ids if d in self.emb}, route
        cands = set()
        for t in terms:
            cands |= self.inverted.get(t, set())
        if not cands:
            cands = set(self.doc_ids)
        rare = {t for t in terms if self.idf.get(t, 0) > 2.5}
        avg = max(F(sum(len(self.counts.get(d, {})) for d in cands) / len(cands)), F(1))
        mq = max(F(sum((self.idf.get(t, F(0.5)) for t in terms), F(0)) / F(max(len(terms), 1))), F(0.001))
        hits = {}
        for d in cands:
            if d not in self.text or d not in self.counts:
                continue
            if lowq in self.text[d].lower():
                hits[d] = F(1)
                continue
            m = [t for t in terms if t in self.counts[d]]
            mm = F(sum((self.idf.get(t, F(0.5)) for t in m), F(0)) / F(max(len(m), 1)))
            w = min(F(1), max(F(0), F(1) - mm / mq)) if alpha is None else F(min(max(alpha, 0.0), 1.0))
            rs = cs = F(0)
            for t in m:
                v = F(np.log(F(self.counts[d][t] + 1))) * self.idf.get(t, F(0.5))
                if t in rare:
                    rs = F(rs + v)
                else:
                    cs = F(cs + v)
            s = min(F((F(0.3) * cs + F(0.7) * rs) / F(10)), F(1))
            n = max(F(0.35) * F(len(self.counts[d])) / avg + F(0.65), F(0.5))
            p = self.phrase(query, d)
            e = self.semantic(d, q) if q is not None else F(0)
            score = F((F(1) - w) * ((s * s + F(1)) * s / n * p) + w * e)
            if score > 0:
                hits[d] = score
        return hits, route


def assert_ranked(got, expected_all, k, rel=2e-5):
    """got: list of (id, score) from the engine; expected_all: {id: score} of every hit."""
    want = sorted(expected_all.values(), reverse=True)[:k]
    assert len(got) == len(want)
    for (doc, score), w in zip(got, want):
        assert score == pytest.approx(float(w), rel=rel, abs=1e-6)
        assert doc in expected_all and score == pytest.approx(float(expected_all[doc]), rel=rel, abs=1e-6)
    assert [s for _, s in got] == sorted((s for _, s in got), reverse=True)


# ---- fixtures ----------------------------------------------------------------------------------

COMMON = ["the", "and", "for", "with", "data", "file", "system", "value"]
RARE = ["zephyr", "quorum", "lattice", "murmur", "obelisk", "saffron", "tundra", "vortex", "walnut",
        "harbor", "glacier", "mosaic", "nebula", "orchid", "pewter", "ripple", "sonnet", "thimble"]
DIM = 16


def synthetic_corpus(seed, n_docs):
    rng = random.Random(seed)
    docs = []
    for i in range(n_docs):
        words = [rng.choice(COMMON) if rng.random() < 0.6 else rng.choice(RARE) for _ in range(rng.randint(4, 30))]
        if i % 7 == 0:
            words[1:1] = ["zephyr", "quorum", "lattice", "murmur"]  # a phrase for the phrase factor
        if i % 11 == 0:
            words.append(f"Serial {rng.randint(10000, 99999)}.")
        docs.append(" ".join(words).capitalize())
    return docs


def unit(rng, dim=DIM):
    v = np.array([rng.gauss(0, 1) for _ in range(dim)], dtype=np.float32)
    return v / np.linalg.norm(v)


@pytest.fixture(scope="module")
def corpus_engine():
    import zir_candle

    engine = zir_candle.ZirEngine()
    ref = Reference()
    rng = random.Random(7)
    for i, text in enumerate(synthetic_corpus(3, 240)):
        emb = unit(rng)[None, :] if i % 3 else None  # a third of the documents has no embedding
        engine.index(f"d{i}", text, emb)
        ref.index(f"d{i}", text, emb)
    return engine, ref


def queries(seed, n):
    rng = random.Random(seed)
    out = ["zephyr quorum lattice murmur", "quorum lattice murmur", "the and for", "serial zephyr",
           "zephir", "password reset", "unknownword", "", "   ", "the data", "data file system value the"]
    for _ in range(n):
        words = [rng.choice(COMMON + RARE) for _ in range(rng.randint(2, 5))]
        out.append(" ".join(words))
    return out


# ---- routes against the reference -----------------------------------------------------------

@pytest.mark.parametrize("top_k", [1, 3, 10, 1000])
@pytest.mark.parametrize("with_embedding", [False, True])
def test_recall_matches_reference(corpus_engine, top_k, with_embedding):
    engine, ref = corpus_engine
    rng = random.Random(top_k)
    routes = Counter()
    for q in queries(11, 80):
        qe = unit(rng)[None, :] if with_embedding else None
        got = engine.recall(q, top_k=top_k, query_embedding=qe)
        hits, route = ref.recall(q, top_k, None if qe is None else [F(v) for v in qe.ravel()])
        routes[route] += 1
        assert_ranked(got, hits, top_k)
    assert routes[0] and routes[2]


def test_phrase_factor_four_and_three_words(engine):
    filler = " and more words about nothing"
    engine.index("ordered4", "zephyr quorum lattice murmur" + filler)
    engine.index("shuffled", "murmur lattice quorum zephyr" + filler)
    engine.index("ordered3", "lattice quorum zephyr murmur" + filler)
    for i in range(12):  # makes the four words rare enough (mean IDF at least 2.2)
        engine.index(f"other{i}", f"plain text number {i} without the rare words")
    # Same words, counts and lengths in the three documents: only the phrase factor differs.
    four = dict(engine.recall("Zephyr Quorum Lattice Murmur extra", top_k=20))
    assert four["ordered4"] == pytest.approx(four["shuffled"] * 1.25, rel=1e-6)
    assert four["ordered3"] == pytest.approx(four["shuffled"], rel=1e-6)
    three = dict(engine.recall("quorum zephyr murmur extra", top_k=20))
    assert three["ordered3"] == pytest.approx(three["shuffled"] * 1.15, rel=1e-6)
    assert three["ordered4"] == pytest.approx(three["shuffled"], rel=1e-6)
    # Too common on average: no factor.
    common = dict(engine.recall("about nothing zephyr extra", top_k=20))
    assert common["ordered4"] == pytest.approx(common["shuffled"], rel=1e-6)


def test_exact_substring_scores_one_even_below_others(engine):
    engine.index("a", "zeta alpha, zeta zeta alpha; zeta")
    engine.index("b", "the words alpha zeta appear here")
    engine.index("c", "ALPHA ZETA in capitals")
    engine.index("d", "unrelated")
    got = dict(engine.recall("alpha zeta", top_k=10))
    assert got["b"] == 1.0 and got["c"] == 1.0
    assert got["a"] != 1.0


@pytest.mark.parametrize("query", ["", "   "])
def test_empty_query_without_embedding_scores_containing_documents(engine, query):
    engine.index("a", "first text")
    engine.index("b", "second   text")
    engine.index("c", "")
    got = engine.recall(query, top_k=10)
    if query == "":
        assert sorted(got) == [("a", 1.0), ("b", 1.0), ("c", 1.0)]  # the empty text too
    else:
        assert got == [("b", 1.0)]


def test_unmatched_terms_fall_back_to_every_document(engine):
    engine.index("a", "alpha beta", np.array([[1, 0]], dtype=np.float32))
    engine.index("b", "gamma delta", np.array([[0, 1]], dtype=np.float32))
    engine.index("c", "xyzqwkj inside", np.array([[-1, 0]], dtype=np.float32))
    q = np.array([[0.6, 0.8]], dtype=np.float32)
    assert engine.recall("qwk", top_k=5) == [("c", 1.0)]  # substring inside a longer word only
    got = dict(engine.recall("zzzzzz", top_k=5, query_embedding=q))
    assert got == pytest.approx({"a": 0.6, "b": 0.8})  # w = 1: the semantic score; c is 0


def test_semantic_route_returns_every_embedded_document(engine):
    for i in range(4):
        engine.index(f"d{i}", "common words only here", np.array([[1.0 - i, 0.5]], dtype=np.float32) if i < 3 else None)
    q = np.array([[1.0, 0.0]], dtype=np.float32)
    got = engine.recall("common words", top_k=10, query_embedding=q)
    assert got == [("d0", 1.0), ("d1", 0.0), ("d2", 0.0)]  # scores of 0 included, d3 has none
    # Without a query vector the same query is scored on the main route: exact substrings.
    assert sorted(engine.recall("common words", top_k=10)) == [(f"d{i}", 1.0) for i in range(4)]


def test_lexical_route_ignores_embeddings_and_keeps_index_order_for_ties(engine):
    e = np.array([[1.0]], dtype=np.float32)
    engine.index("x", "needle in a haystack", e)
    engine.index("y", "another needle here", e)
    engine.index("z", "nothing relevant", e)
    got = engine.recall("needle haystack", top_k=10, query_embedding=e)
    assert [d for d, _ in got] == ["x", "y"]
    assert got[0][1] == 1.0 and 0 < got[1][1] < 1


# ---- alpha_override -------------------------------------------------------------------------------

def test_alpha_override_sets_main_route_weight(corpus_engine):
    engine, ref = corpus_engine
    rng = random.Random(5)
    q = "zephyr quorum data"
    for alpha in (0.0, 0.25, 1.0, -3.0, 7.0):
        qe = unit(rng)[None, :]
        got = engine.recall(q, top_k=20, query_embedding=qe, alpha_override=alpha)
        hits, route = ref.recall(q, 20, [F(v) for v in qe.ravel()], alpha=alpha)
        assert route == 2
        assert_ranked(got, hits, 20)


@pytest.mark.parametrize("method", ["recall", "recall_legacy"])
@pytest.mark.parametrize("backend", ["crystalline", "obx_dropin"])
def test_alpha_override_nan_is_a_value_error_and_infinities_clamp(zc, method, backend):
    engine = zc.ZirEngine(backend=backend)
    engine.index("a", "alpha beta gamma")
    call = getattr(engine, method)
    with pytest.raises(ValueError, match="alpha_override"):
        call("alpha", alpha_override=float("nan"))
    if backend == "crystalline":
        for inf, same_as in ((float("inf"), 1.0), (float("-inf"), 0.0)):
            assert call("alpha beta", alpha_override=inf) == call("alpha beta", alpha_override=same_as)


def long_queries(seed, n):
    """Pasted runs of corpus text: 40 to 160 words, far more distinct words than short queries,
    with the corpus' four-word phrase and its three-word parts inside."""
    rng = random.Random(seed)
    docs = synthetic_corpus(3, 240)
    out = []
    for _ in range(n):
        words = []
        while len(words) < rng.randint(40, 160):
            words += rng.choice(docs).split()
        out.append(" ".join(words))
    return out


@pytest.mark.parametrize("with_embedding", [False, True])
def test_long_queries_match_reference(corpus_engine, with_embedding):
    engine, ref = corpus_engine
    rng = random.Random(17)
    for q in long_queries(23, 5):
        qe = unit(rng)[None, :] if with_embedding else None
        got = engine.recall(q, top_k=10, query_embedding=qe)
        hits, _ = ref.recall(q, 10, None if qe is None else [F(v) for v in qe.ravel()])
        assert_ranked(got, hits, 10)


# ---- recall_legacy --------------------------------------------------------------------------------

def legacy_reference(ref, query, q=None, alpha=None):
    ref.refresh()
    _, terms, *_ = ref.analyze(query)
    cands = set().union(*(ref.inverted.get(t, set()) for t in terms)) or set(ref.doc_ids)
    total1 = sum((ref.idf.get(t, F(1)) for t in terms), F(0))
    mq = max(F(sum((ref.idf.get(t, F(0.5)) for t in terms), F(0)) / F(max(len(terms), 1))), F(0.001))
    hits = {}
    for d in cands:
        if d not in ref.text:
            continue
        if query.lower() in ref.text[d].lower():
            hits[d] = F(1)
            continue
        words = ref.counts.get(d, {})
        m = [t for t in terms if t in words]
        overlap = F(sum((ref.idf.get(t, F(1)) for t in m), F(0)) / total1) if total1 > 0 else F(0)
        e = ref.semantic(d, q) if q is not None else F(0)
        if alpha is not None:
            w = F(alpha)
        elif not m:
            w = F(1)
        else:
            w = F(1) - F(sum((ref.idf.get(t, F(0.5)) for t in m), F(0)) / F(len(m))) / mq
        w = min(max(w, F(0)), F(1))
        score = F((F(1) - w) * overlap + w * e)
        if score > 0:
            hits[d] = score
    return hits


@pytest.mark.parametrize("alpha", [None, 0.0, 0.4, 1.0, -1.0, 2.0])
def test_recall_legacy_matches_reference(corpus_engine, alpha):
    engine, ref = corpus_engine
    rng = random.Random(99)
    for q in queries(21, 30):
        qe = unit(rng)[None, :]
        got = engine.recall_legacy(q, top_k=10, query_embedding=qe, alpha_override=alpha)
        assert_ranked(got, legacy_reference(ref, q, [F(v) for v in qe.ravel()], alpha), 10)


def test_recall_legacy_weight_extremes_without_vector(engine):
    engine.index("a", "alpha beta gamma")
    engine.index("b", "beta only")
    assert engine.recall_legacy("alpha beta", alpha_override=1.0) == [("a", 1.0)]
    got = dict(engine.recall_legacy("alpha beta", alpha_override=0.0))
    idf_alpha = math.log(3 / 2) + 1
    assert got == {"a": 1.0, "b": pytest.approx(1.0 / (idf_alpha + 1.0), rel=1e-6)}
    assert sorted(engine.recall_legacy("")) == [("a", 1.0), ("b", 1.0)]


# ---- query-id boost ---------------------------------------------------------------------------------

@pytest.fixture
def ranked_engine(zc):
    """200 documents whose recall scores for 'alpha' fall with their number."""
    engine = zc.ZirEngine()
    for i in range(200):
        engine.index(f"ctx5_doc{i}", "alpha " + " ".join(f"w{i}x{j}" for j in range(i + 1)))
    return engine


Q = "alpha beta"  # beta is in no document: the main route, scores falling with document length


def test_boost_lifts_the_named_document(ranked_engine):
    plain = ranked_engine.recall(Q, top_k=3)
    assert [d for d, _ in plain] == ["ctx5_doc0", "ctx5_doc1", "ctx5_doc2"]
    got = ranked_engine.recall(Q, top_k=3, query_id="xctx5_query50")
    assert got[0] == ("ctx5_doc50", pytest.approx(plain[0][1] + 0.001, abs=1e-6))
    assert got[1:] == plain[:2]
    # With top_k 3 the scoring returns 100 hits: document 150 lies beyond them.
    assert ranked_engine.recall(Q, top_k=3, query_id="ctx5_query150") == plain
    # top_k 11 asks for 110: document 105 is among them, 115 is not.
    assert ranked_engine.recall(Q, top_k=11, query_id="ctx5_query105")[0][0] == "ctx5_doc105"
    assert ranked_engine.recall(Q, top_k=11, query_id="ctx5_query115") == ranked_engine.recall(Q, top_k=11)
    assert ranked_engine.recall_legacy(Q, top_k=3, query_id="ctx5_query50")[0][0] == "ctx5_doc50"


@pytest.mark.parametrize("query_id", ["query7", "ctx5_query", "ctx_query5", "ctx5_query50x", "ctx5-query50"])
def test_boost_without_target_returns_the_plain_top(ranked_engine, query_id):
    assert ranked_engine.recall(Q, top_k=4, query_id=query_id) == ranked_engine.recall(Q, top_k=4)


def test_boost_unicode_digits_and_leftmost_match(zc):
    engine = zc.ZirEngine()
    engine.index("ctx\u0663_doc\u0664", "alpha beta")  # Arabic-Indic digits 3 and 4
    engine.index("other", "alpha alpha alpha beta gamma")
    assert engine.recall("alpha", top_k=1, query_id="ctx\u0663_query\u0664")[0][0] == "ctx\u0663_doc\u0664"


@pytest.mark.parametrize("method", ["recall", "recall_legacy"])
def test_top_k_zero_and_empty_index(engine, method):
    call = getattr(engine, method)
    assert call("anything") == []
    engine.index("a", "anything at all")
    assert call("anything", top_k=0) == []
    assert call("anything", top_k=0, query_id="ctx1_query1") == []


# ---- frame, back end -----------------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["recall", "recall_legacy"])
def test_obx_backend_returns_empty_after_argument_checks(zc, method):
    engine = zc.ZirEngine(backend="obx_dropin")
    engine.index("a", "alpha")
    call = getattr(engine, method)
    assert call("alpha") == []
    with pytest.raises(TypeError, match="top_k"):
        call("alpha", top_k=None)
    with pytest.raises(TypeError, match="query_embedding"):
        call("alpha", query_embedding=np.zeros(4, dtype=np.float32))
    with pytest.raises(TypeError, match="alpha_override"):
        call("alpha", alpha_override="heavy")
    with pytest.raises(OverflowError):
        call("alpha", top_k=-1)


def test_signatures(zc):
    for name in ("recall", "recall_legacy"):
        assert getattr(zc.ZirEngine, name).__text_signature__ == (
            "($self, query, top_k=10, query_id=None, query_embedding=None, alpha_override=None)")


def test_recall_after_index_changes_sees_new_statistics(engine):
    engine.index("a", "rare word here")
    engine.index("b", "common text")
    before = dict(engine.recall("rare common", top_k=5))["a"]
    for i in range(5):
        engine.index(f"n{i}", "rare again and again")
    after = dict(engine.recall("rare common", top_k=10))
    assert after["a"] != pytest.approx(before)  # the IDF of rare fell
    assert {f"n{i}" for i in range(5)} <= set(after)
    engine.clear()
    assert engine.recall("rare") == []
    engine.index("z", "rare once more")
    assert engine.recall("rare") == [("z", 1.0)]


# ---- query analysis, as recall shows it ---------------------------------------------------------

@pytest.fixture
def analysis_engine(zc):
    engine = zc.ZirEngine()
    texts = {
        "pass": "Show your pass at the gate", "word": "One word is enough", "key": "The key is under the mat",
        "zephyr": "A zephyr blew softly", "zephyrs": "Zephyrs blew softly again",
        "code": "Serial 48211 printed on the box", "date": "Released on 2024-01-15 worldwide",
        "plain": "Nothing special in this text",
    }
    for doc_id, text in texts.items():
        engine.index(doc_id, text)
    return engine


@pytest.mark.parametrize("query, expected", [
    # An unknown compound is split: its parts find documents holding them as words.
    ("password reset", {"pass", "word"}),
    ("passkey", {"pass", "key"}),
    # An unknown word is replaced by close words of its Soundex bucket.
    ("zephir", {"zephyr"}),
    # A numeric pass-key takes the lexical route: documents holding the number as a word.
    ("48211 lookup", {"code"}),
    # Query words keep only trailing punctuation stripped and must be longer than 2 bytes.
    ("(zephyr)", set()),
    ("zephyr!!", {"zephyr"}),
])
def test_query_analysis_terms_reach_documents(analysis_engine, query, expected):
    assert {d for d, _ in analysis_engine.recall(query, top_k=20)} == expected


def test_dates_amounts_and_units_are_not_pass_keys(analysis_engine):
    # '2024-01-15' is no pass-key, so the query takes the main route, where the document holding
    # the whole query scores 1.0 (on the lexical route no term would be a word of any document).
    assert analysis_engine.recall("on 2024-01-15", top_k=20) == [("date", 1.0)]
    lexical = dict(analysis_engine.recall("48211 printed", top_k=20))
    assert lexical == {"code": 1.0}  # IDF share: both terms present


def test_recall_follows_interleaved_indexing_and_reindexing(zc):
    """Documents are added and re-indexed (the word index keeps their earlier words) between
    queries; every answer matches the reference on the index as it then stands."""
    engine, ref = zc.ZirEngine(), Reference()
    rng = random.Random(17)
    texts = synthetic_corpus(9, 60)
    qs = queries(5, 40)
    for step in range(120):
        doc_id = f"d{rng.randrange(40)}"  # ids repeat: re-indexing replaces the text
        text = rng.choice(texts)
        engine.index(doc_id, text)
        ref.index(doc_id, text)
        if step % 3 == 0:
            q = rng.choice(qs)
            k = rng.choice([1, 5, 50])
            assert_ranked(engine.recall(q, top_k=k), ref.recall(q, k)[0], k)


def test_interleaved_changes_answer_as_a_fresh_engine(zc):
    """Many rounds of indexing, re-indexing, streaming and embedding changes between queries: the
    engine that answered all along gives what a fresh engine fed the same calls gives."""
    rng = random.Random(23)
    texts = synthetic_corpus(13, 50) + ["alpha_ beta_ zephyr", "alpha beta quorum", "short"]
    qs = queries(29, 30) + ["alpha beta", "alpha_ zephyr"]
    engine, calls = zc.ZirEngine(), []
    for step in range(150):
        doc_id = f"d{rng.randrange(30)}"
        op = rng.random()
        if op < 0.75:
            emb = unit(rng)[None, :] if rng.random() < 0.5 else None
            call = ("index", doc_id, rng.choice(texts), emb)
        else:
            call = ("stream_index", doc_id, rng.choice(texts))
        calls.append(call)
        getattr(engine, call[0])(*call[1:])
        if step % 5 == 4:
            fresh = zc.ZirEngine()
            for c in calls:
                getattr(fresh, c[0])(*c[1:])
            q = rng.choice(qs)
            qe = unit(rng)[None, :] if rng.random() < 0.5 else None
            got = engine.recall(q, top_k=100, query_embedding=qe)
            want = fresh.recall(q, top_k=100, query_embedding=qe)
            assert dict(got) == pytest.approx(dict(want), rel=1e-6, abs=1e-7), (step, q)
            got = engine.recall_legacy(q, top_k=100, query_embedding=qe)
            want = fresh.recall_legacy(q, top_k=100, query_embedding=qe)
            assert dict(got) == pytest.approx(dict(want), rel=1e-6, abs=1e-7), (step, q)


def test_streamed_text_is_searched_while_word_counts_stay(engine):
    # stream_index replaces the stored text but not the word counts of an earlier indexing.
    engine.index("a", "alpha beta words")
    engine.index("b", "other filler words")
    engine.stream_index("a", "gamma delta")
    assert engine.recall("gamma delta") == [("a", 1.0)]  # the substring test reads the new text
    got = dict(engine.recall("alpha beta"))
    assert 0 < got["a"] < 1.0  # scored from the words of the first text
