"""ZirEngine.search_exact, search_all_instances, search_kv, recall_context, get_document and
has_document: candidate rules, letter case, stop-word skipping, window arithmetic, offsets
carried back from lower-cased text (U+0130, the Kelvin sign, emoji) and argument errors."""
import random

import numpy as np
import pytest

from text_index_fixtures import tok_engine, token_model_dir  # noqa: F401


def index_all(engine, docs):
    for doc_id, text in docs.items():
        engine.index(doc_id, text)


# ---- without a tokenizer ---------------------------------------------------------------------

def test_token_searches_need_a_tokenizer(engine):
    engine.index("d", "say HELLO colour: blue")
    assert engine.search_exact("hello") == []
    assert engine.search_all_instances("hello") == []
    assert engine.search_kv("colour") == []
    assert engine.recall_context("hello", 0) == ("HELLO", "d")
    assert engine.get_document("d") == "say HELLO colour: blue"
    assert engine.has_document("d") is True


def test_lookups_of_unknown_ids(engine):
    assert engine.get_document("nope") is None
    assert engine.has_document("nope") is False
    assert engine.recall_context("anything") is None
    engine.index("d", "one")
    engine.index("d", "two")
    assert engine.get_document("d") == "two"


# ---- exact and all-instances -----------------------------------------------------------------

def test_search_exact_ignores_case(tok_engine):
    index_all(tok_engine, {"d": "say HELLO", "e": "nothing here"})
    hits = tok_engine.search_exact("Hello")
    assert hits == [("d", 1.0)]
    assert type(hits[0][1]) is float


@pytest.mark.parametrize("query,found", [
    ("", False),          # no tokens at all
    ("\u65e5", False),    # only the unknown token, an excluded id
    ("!!!", True),
])
def test_search_exact_needs_usable_query_tokens(tok_engine, query, found):
    tok_engine.index("d", "a \u65e5 b !!!")
    assert tok_engine.search_exact(query) == ([("d", 1.0)] if found else [])
    assert tok_engine.search_all_instances(query) == ([("d", 1)] if found else [])


def test_query_tokens_no_document_has_scan_every_text(tok_engine):
    index_all(tok_engine, {"d": "ab", "e": "cd"})
    # 'b' as a word-initial token occurs in no document; every stored text is tested instead.
    assert tok_engine.search_exact("b") == [("d", 1.0)]
    assert tok_engine.search_all_instances("B") == [("d", 1)]


@pytest.mark.parametrize("text,query,count", [
    ("ABab ab", "ab", 3),
    ("aaaaa", "aa", 2),
    ("x", "x", 1),
    ("\u0130\u0130 \u0130", "\u0130", 3),
    ("stra\u00dfe STRASSE", "strasse", 1),
])
def test_search_all_instances_counts(tok_engine, text, query, count):
    tok_engine.index("d", text)
    tok_engine.index("other", "unrelated words")
    assert tok_engine.search_all_instances(query) == [("d", count)]


def test_search_results_are_one_per_document(tok_engine):
    index_all(tok_engine, {f"d{i}": f"hello number {i}" for i in range(20)})
    hits = tok_engine.search_exact("hello number")
    assert sorted(hits) == sorted((f"d{i}", 1.0) for i in range(20))
    assert sorted(tok_engine.search_all_instances("number")) == sorted((f"d{i}", 1) for i in range(20))


# ---- exact and all-instances against a reference of the rule ---------------------------------

EXCLUDED_TOKEN_IDS = {0, 100, 101, 102, 103}
MIN_TOKEN_ID = 1000


class LiteralReference:
    """search_exact and search_all_instances written from the rule, with the reference tokenizer
    library: the candidates are the documents holding any usable token id of the lower-cased
    query (every document when none does, nobody when the query has no usable id), in
    first-indexing order; a candidate matches when its lower-cased text contains the lower-cased
    query, and occurrences are counted left to right without overlaps."""

    def __init__(self, tokenizer_json, docs):
        """docs: (id, text, streamed) in indexing order; a streamed text (stream_index, one chunk)
        records every usable id of its tokens, an indexed one those the document filter keeps."""
        tokenizers = pytest.importorskip("tokenizers")
        self.tok = tokenizers.Tokenizer.from_file(str(tokenizer_json))
        self.tok.no_truncation()
        self.tok.no_padding()
        self.texts, streamed = {}, {}
        for doc_id, text, stream in docs:  # a later text replaces an earlier one; the first place stays
            self.texts[doc_id] = text
            streamed[doc_id] = stream
        self.order = list(self.texts)
        encodings = self.tok.encode_batch([self.texts[d].lower() for d in self.order], add_special_tokens=False)
        self.tokens = {d: {i for i, t in zip(e.ids, e.tokens) if self.usable(i)
                           and (streamed[d] or t.replace("##", "").replace("\u0120", "").strip())}
                       for d, e in zip(self.order, encodings)}

    @staticmethod
    def usable(token_id):
        return token_id >= MIN_TOKEN_ID and token_id not in EXCLUDED_TOKEN_IDS

    def candidates(self, query):
        """(candidates, whether every document was taken because no document has a query id)."""
        ids = {i for i in self.tok.encode(query.lower(), add_special_tokens=False).ids if self.usable(i)}
        if not ids:
            return [], False
        union = [d for d in self.order if self.tokens[d] & ids]
        return (union, False) if union else (list(self.order), True)

    def exact(self, query):
        q = query.lower()
        return [(d, 1.0) for d in self.candidates(query)[0] if q in self.texts[d].lower()]

    def all_instances(self, query):
        q = query.lower()
        counts = [(d, self.texts[d].lower().count(q)) for d in self.candidates(query)[0]] if q else []
        return [(d, n) for d, n in counts if n > 0]


# Pieces of the documents: letter case, overlaps, characters whose lower case has another byte
# length (U+0130, the Kelvin sign, capital sharp s), accents the tokenizer strips, CJK and emoji
# (unknown tokens), and words that a query cuts in the middle.
PIECES = ["Hello World", "say HELLO colour", "hello", "aaaa", "abab ab", "\u0130stanbul", "STRASSE",
          "stra\u00dfe", "\u1e9e", "\u212aelvin", "caf\u00e9", "CAF\u00c9", "\u65e5\u672c", "\U0001F600 smile",
          "xgamma", "deep blue", "old rover", "key: value", "lo wo", "hel", "LOWORLD", "", "   "]
QUERIES = ["", "   ", "hello", "HELLO", "Hello World", "lo wo", "o w", "ell", "wor", "aa", "aaa", "abab", "ab a",
           "\u0130stanbul", "i\u0307s", "stanbul", "strasse", "stra\u00dfe", "\u00df", "\u212a", "kelvin", "caf\u00e9",
           "CAF\u00c9", "cafe", "\u65e5\u672c", "\U0001F600", "\U0001F600 smile", "gamma", "xgam", "blue old",
           "y: v", "colour hello", "hello colour", "e", "!", "d only w", "only", "ed only words he"]


def literal_corpus(n, seed):
    """(id, text, streamed) in indexing order: every seventh document streamed instead of
    indexed, then a few documents given a new text, indexed or streamed."""
    rng = random.Random(seed)
    cases = [str, str.upper, str.lower, str.title]
    docs = []
    for i in range(n):
        text = " ".join(rng.choice(cases)(rng.choice(PIECES)) for _ in range(rng.randint(0, 4)))
        docs.append((f"d{i}", text, i % 7 == 3))
    # Updated documents: the later text counts, the first place in the order stays. Streaming
    # over an indexed text leaves the earlier text's words in the word index, not the new ones.
    step = max(1, n // 10)
    docs += [(f"d{i}", rng.choice(PIECES) + " again " + docs[i][1], i % 3 == 0) for i in range(1, n, step)]
    # Words that only a streamed text has: the word index knows none of them.
    docs.append(("streamed", "Streamed ONLY words here", True))
    return docs


@pytest.mark.parametrize("n", [40, 20000])  # the larger corpus is tested in several blocks at once
def test_exact_and_all_instances_follow_the_reference(tok_engine, token_model_dir, n):
    docs = literal_corpus(n, seed=n)
    given = np.ones((1, 1), dtype=np.float32)  # an embedding of their own keeps the encoder idle
    for doc_id, text, streamed in docs:
        if streamed:
            tok_engine.stream_index(doc_id, text)
        else:
            tok_engine.index(doc_id, text, given)
    ref = LiteralReference(token_model_dir / "tokenizer.json", docs)
    paths = set()
    for query in QUERIES:
        candidates, every_document = ref.candidates(query)
        paths.add("none" if not candidates else "all" if every_document else "union")
        assert tok_engine.search_exact(query) == ref.exact(query), query
        assert tok_engine.search_all_instances(query) == ref.all_instances(query), query
    assert paths == {"none", "all", "union"}  # every candidate rule was exercised


# ---- key-value -------------------------------------------------------------------------------

@pytest.mark.parametrize("text,key,value", [
    ("The colour is: deep blue (old)", "colour", "deep blue"),
    ("colour = ; x", "colour", None),
    ("Name: the Rover", "name", "Rover"),
    ("Name : is the Rover", "name", "is the Rover"),
    ("name\u3000=\u00a0value\r\nnext", "NAME", "value"),
    ("name:the", "name", None),                                   # only a stop word follows
    ("\u0130\u0130 colour: deep blue", "colour", "deep blue"),    # lower-casing grew before the key
    ("\u212a\u212a colour: blue", "colour", "blue"),              # lower-casing shrank before the key
    ("colour:\U0001F600 blue", "colour", "\U0001F600 blue"),
    ("colour: \u00e9t\u00e9; hiver", "colour", "\u00e9t\u00e9"),
])
def test_search_kv_values(tok_engine, text, key, value):
    tok_engine.index("d", text)
    expected = [] if value is None else [(value, "d")]
    assert tok_engine.search_kv(key, 1) == expected


def test_search_kv_needs_the_key_as_a_phrase(tok_engine):
    tok_engine.index("d", "blue colour deep")
    assert tok_engine.search_kv("deep blue") == []
    assert tok_engine.search_kv("") == []


@pytest.mark.parametrize("top_k,returned", [(1, 1), (2, 2), (5, 5), (9, 5), (0, 5), (-1, 5), (-(2**31), 5)])
def test_search_kv_top_k(tok_engine, top_k, returned):
    index_all(tok_engine, {f"d{i}": f"key: value{i}" for i in range(5)})
    out = tok_engine.search_kv("key", top_k)
    assert len(out) == returned
    for value, doc in out:
        assert value == "value" + doc[1:]


@pytest.mark.parametrize("top_k", [2**31, -(2**31) - 1])
def test_search_kv_top_k_range(tok_engine, top_k):
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        tok_engine.search_kv("key", top_k)


# ---- context ---------------------------------------------------------------------------------

TEXT = "The Quick brown fox"


@pytest.mark.parametrize("key,ctx,window", [
    ("quick", 0, "Quick"),
    ("quick", 2, "e Quick b"),
    ("QUICK BROWN", 1, " Quick brown "),
    ("quick", 100, TEXT),
    ("quick", 2**64 - 1, TEXT),
    ("", 3, "The"),
    ("fox", 3, "wn fox"),
])
def test_recall_context_windows(engine, key, ctx, window):
    engine.index("d", TEXT)
    assert engine.recall_context(key, ctx) == (window, "d")


def test_recall_context_default_width(engine):
    text = "x" * 300 + " needle " + "y" * 300
    engine.index("d", text)
    window, doc = engine.recall_context("needle")
    assert doc == "d"
    assert window == "x" * 99 + " needle " + "y" * 99


@pytest.mark.parametrize("key,ctx,window", [
    ("KEY", 0, "key"),
    ("key", 1, "key"),                                      # bounds inside the emoji move inwards
    ("key", 4, "\U0001F600key\U0001F600"),
    ("i\u0307", 0, "\u0130"),                               # the lower-cased form maps to the capital
    ("\u0130\u0130", 1, "\u0130\u0130 "),
    ("k tail", 0, "\u212a tail"),                           # Kelvin sign (3 bytes) lower-cases to k
    ("tail", 2, " tail"),                                   # two bytes back end inside the sign
    ("tail", 4, "\u212a tail"),
])
def test_recall_context_non_ascii(engine, key, ctx, window):
    engine.index("d", "\u0130\u0130 na\u00df \U0001F600key\U0001F600 \u212a tail")
    assert engine.recall_context(key, ctx) == (window, "d")


@pytest.mark.parametrize("ctx", [-1, 2**64])
def test_recall_context_width_range(engine, ctx):
    engine.index("d", TEXT)
    with pytest.raises(OverflowError):
        engine.recall_context("quick", ctx)


def test_recall_context_over_several_documents(engine):
    index_all(engine, {"a": "alpha one", "b": "beta two", "c": "gamma three"})
    assert engine.recall_context("two", 0) == ("two", "b")
    assert engine.recall_context("absent words", 5) is None
    window, doc = engine.recall_context("", 4)
    assert window == engine.get_document(doc)[:4]


# ---- back end and argument types -------------------------------------------------------------

def test_searches_ignore_the_back_end(tok_engine):
    tok_engine.index("d", "colour: blue HELLO")
    tok_engine.set_backend("obx_dropin")
    assert tok_engine.search_exact("hello") == [("d", 1.0)]
    assert tok_engine.search_all_instances("hello") == [("d", 1)]
    assert tok_engine.search_kv("colour") == [("blue HELLO", "d")]
    assert tok_engine.recall_context("hello", 0) == ("HELLO", "d")
    assert tok_engine.get_document("d") == "colour: blue HELLO"
    assert tok_engine.has_document("d")


@pytest.mark.parametrize("method,args,param", [
    ("search_exact", (1,), "query"),
    ("search_all_instances", (None,), "query"),
    ("search_kv", (b"key",), "key"),
    ("search_kv", ("key", 1.5), "top_k"),
    ("recall_context", (3,), "key"),
    ("recall_context", ("k", "3"), "context_chars"),
    ("get_document", (1,), "doc_id"),
    ("has_document", (None,), "doc_id"),
])
def test_argument_types(engine, method, args, param):
    with pytest.raises(TypeError, match=param):
        getattr(engine, method)(*args)


@pytest.mark.parametrize("text", ["a\x00b hello", "\x00hello\x00", "hello \U0010FFFD \U000E0041"])
def test_nul_and_high_planes(tok_engine, text):
    tok_engine.index("d", text)
    assert tok_engine.search_exact("hello") == [("d", 1.0)]
    assert tok_engine.get_document("d") == text
    assert tok_engine.recall_context("hello", 0) == ("hello", "d")
