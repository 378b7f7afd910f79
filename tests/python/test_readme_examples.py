"""The README's "Using the engine" examples, run as written and in order on the same engine
objects: construction, the literal searches (which put text-side documents into the index), the
quantized side, the hybrid engine and OBX export and import. The names the README leaves to the
reader (rows, query_vec, ...) are given small values here, and the answers are checked."""
import ast
import re

import numpy as np
import pytest

RUN_SECTIONS = [
    "Construction and what goes to standard error",
    "Literal searches",
    "The quantized side of the crystalline index",
    "The hybrid engine",
    "OBX export and import",
]


def readme_examples(root):
    """{subsection title: its Python code blocks joined} of the "Using the engine" section."""
    text = (root / "README.md").read_text(encoding="utf-8")
    section = text.split("\n## Using the engine\n", 1)[1].split("\n## ", 1)[0]
    out = {}
    for part in section.split("\n### ")[1:]:
        title, body = part.split("\n", 1)
        out[title.strip()] = "\n".join(re.findall(r"```python\n(.*?)```", body, flags=re.S))
    return out


def run(code, namespace):
    """Runs code statement by statement; returns the value of every expression statement, keyed
    by the name of the method it calls last."""
    values = {}
    for stmt in ast.parse(code).body:
        if isinstance(stmt, ast.Expr):
            value = eval(compile(ast.Expression(stmt.value), "README", "eval"), namespace)
            call = stmt.value
            while isinstance(call, ast.Tuple):
                call = call.elts[0]
            if isinstance(call, ast.Call) and isinstance(call.func, ast.Attribute):
                values[call.func.attr] = value
        else:
            exec(compile(ast.Module([stmt], []), "README", "exec"), namespace)
    return values


def test_readme_examples_in_order(repo_root, model_dir, capfd):
    examples = readme_examples(repo_root)
    assert set(RUN_SECTIONS) <= set(examples)
    # Three passage rows of 384 components: two for "a", one for "b".
    rows = np.random.RandomState(5).uniform(-1, 1, (3, 384)).astype(np.float32)
    ns = {
        "rows": rows,
        "query_vec": rows[0].tolist(),  # a's first passage, and entity "x" below
        "words": ["red", "apple", "green", "pear"],
        "idf_scores": [2.0, 2.0, 3.0, 3.0],
        "corpus_mean": [0.0] * 384,
        "ids": ["a", "b"],
        "passage_counts": [2, 1],
        "gammas": [1.0, 1.0],
        "doc_words": [["red", "apple"], ["green", "pear"]],
    }
    code = examples[RUN_SECTIONS[0]].replace("path/to/model", str(model_dir))
    run(code, ns)
    run(examples["Literal searches"], ns)
    assert ns["engine"].get_doc_ids() == ["doc1", "doc2"]

    got = run(examples["The quantized side of the crystalline index"], ns)
    hits = got["search_crystalline_quantized"]
    assert hits and {doc for doc, _ in hits} <= {"a", "b"}, hits  # never a text-side id
    assert "b" in dict(hits)  # holds both query words
    assert got["get_crystalline_quantized_stats"] == (4, 3, 4)  # doc1, doc2, a, b; 3 passages; 4 words
    # Codes were written with 16 views: the document whose passage is the query scores 1.0.
    ns["engine"].set_crystalline_force_route("PureSemantic")
    assert ns["engine"].search_crystalline_quantized(rows[2].tolist(), "", 1) == [("b", 1.0)]
    ns["engine"].set_crystalline_force_route("auto")

    got = run(examples["The hybrid engine"], ns)
    hits = got["search_hybrid"]
    assert hits and {doc for doc, _ in hits} <= {"a", "b"}, hits
    assert "b" in dict(hits)
    assert got["get_hybrid_stats"] == (2, 3, 4)

    got = run(examples["OBX export and import"], ns)
    assert sorted(doc for doc, _ in ns["packed"]) == ["x", "y"]
    recalled = got["obx_recall_top_k"]
    assert recalled[0] == ("x", pytest.approx(1.0))
    assert {doc for doc, _ in recalled} == {"x", "y"}
    capfd.readouterr()


def test_readme_statements(zc, model_dir, capfd):
    """Statements of the README's prose, checked as they are written."""
    # The opening example: "brown fox" takes the semantic route when a model gives the query a
    # vector, and scores the cosine similarity of the two embeddings; without a model it takes
    # the main route, where the document holding the whole query scores 1.0.
    text = "The quick brown fox jumps over the lazy dog"
    engine = zc.ZirEngine(str(model_dir))
    engine.index("doc1", text)
    query, doc = engine.encode(["brown fox", text])
    [(doc_id, score)] = engine.recall("brown fox", top_k=5)
    assert doc_id == "doc1"
    assert score == pytest.approx(float(np.dot(query, doc)), abs=1e-5)
    assert score < 0.99
    words_only = zc.ZirEngine()
    words_only.index("doc1", text)
    assert words_only.recall("brown fox", top_k=5) == [("doc1", 1.0)]

    # encode(..., store_for_recall=True) stores the embedding it returns. index stores the same
    # for a text up to 512 estimated tokens (words x 1.3); a longer one it embeds once, cut at 512
    # tokens, where encode averages windows over the whole text. A query vector equal to
    # encode's row scores each stored embedding by its cosine with that row.
    for words, same in ((300, True), (450, False)):
        long_text = " ".join(f"word{i % 97}" for i in range(words))
        [row] = engine.encode([long_text])
        scores = []
        for store in ("encode", "index"):
            e = zc.ZirEngine(str(model_dir))
            if store == "encode":
                e.encode([long_text], doc_ids=["d"], store_for_recall=True)
            else:
                e.index("d", long_text)
            [(_, s)] = e.recall("word1", top_k=1, query_embedding=row[None, :])
            scores.append(s)
        assert scores[0] == pytest.approx(1.0, abs=1e-5)
        assert (scores[1] == pytest.approx(1.0, abs=1e-5)) == same, (words, scores)

    # get_doc_ids lists a text-side document once, and every id of every quantized batch.
    words_only.set_crystalline_corpus_mean([0.0] * 8)
    words_only.index("a", "some text")
    words_only.add_crystalline_docs(["a", "a"], [0.1] * 16, [1, 1], [1.0, 1.0], [["x"], ["y"]])
    words_only.index("a", "again")
    words_only.stream_index("a", "streamed")
    words_only.ensure_obx_ready()
    words_only.obx_register_entities_batch(["x"], [0.1] * 384)
    assert words_only.get_doc_ids() == ["doc1", "a", "a", "a"]  # OBX entities are not listed

    # The third statistic counts the distinct batch words longer than 2 bytes, on both engines.
    words = [["to", "be", "red", "ab", "abc", "é", "éa", "red"]]
    words_only.add_crystalline_docs(["w"], [0.1] * 8, [1], [1.0], words)
    assert words_only.get_crystalline_quantized_stats()[2] == 3  # red, abc, éa (3 bytes)
    hybrid = zc.ZirEngine(backend="obx_dropin")
    hybrid.create_hybrid_engine(8, [0.0] * 8)
    hybrid.add_hybrid_docs(["w"], [0.1] * 8, [1], [1.0], words)
    assert hybrid.get_hybrid_stats()[2] == 3
    assert hybrid.get_doc_ids() == []  # nor are the hybrid engine's documents
    capfd.readouterr()
