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
