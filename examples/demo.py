"""zir_candle demo: an engine on the demo model, a few hundred real paragraphs, and the main
searches with their timings.

The paragraphs are the docstrings of modules of Python's standard library (text written by the
Python developers, found on every machine that runs this). The model is made once by
tools/make_demo_model.py (see there and the README for what it is and is not).
"""
import importlib
import importlib.util
import inspect
import re
import sys
import time
from pathlib import Path

import zir_candle

ROOT = Path(__file__).resolve().parent.parent
MODULES = ["json", "csv", "argparse", "pathlib", "collections", "functools", "itertools", "datetime", "decimal",
           "fractions", "statistics", "textwrap", "string", "heapq", "bisect", "shutil", "tempfile", "logging",
           "unittest", "sqlite3", "urllib.parse", "http.client", "email.message", "zipfile", "tarfile", "gzip",
           "random", "socket", "subprocess", "threading", "difflib", "calendar", "codecs", "pickle", "copy"]
MAX_PARAGRAPHS = 400


def demo_model_dir() -> Path:
    spec = importlib.util.spec_from_file_location("make_demo_model", ROOT / "tools" / "make_demo_model.py")
    tool = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tool)
    cache = Path.home() / ".cache" / "zir_candle"
    return tool.build(ROOT / "models" / "demo-minilm-words", None, cache, force=False)


def stdlib_paragraphs(limit):
    seen, out = set(), []
    for name in MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        objects = [module] + [getattr(module, n, None) for n in sorted(dir(module)) if not n.startswith("_")]
        for obj in objects:
            if not (inspect.ismodule(obj) or inspect.isclass(obj) or inspect.isroutine(obj)):
                continue
            doc = inspect.getdoc(obj)
            for block in re.split(r"\n\s*\n", doc or ""):
                text = " ".join(block.split())
                letters = sum(c.isalpha() for c in text)
                if len(text) >= 80 and len(text.split()) >= 12 and letters > 0.7 * len(text.replace(" ", "")) \
                        and text not in seen:
                    seen.add(text)
                    out.append((f"{name}:{len(out)}", text))
                    if len(out) >= limit:
                        return out
    return out


def timed(fn, *args, **kwargs):
    start = time.perf_counter()
    result = fn(*args, **kwargs)
    return result, (time.perf_counter() - start) * 1000.0


def short(text, width=88):
    return text if len(text) <= width else text[: width - 3] + "..."


def main():
    print(f"zir_candle {zir_candle.__version__}")
    model_dir = demo_model_dir()
    print(f"model: {model_dir} (MiniLM word embeddings, pass-through layers: a demo model, not a trained encoder)")
    engine, ms = timed(zir_candle.ZirEngine, str(model_dir))
    print(f"engine built in {ms:.0f} ms; model loaded: {engine.has_model()}")

    paragraphs = stdlib_paragraphs(MAX_PARAGRAPHS)
    texts = dict(paragraphs)
    start = time.perf_counter()
    for doc_id, text in paragraphs:
        engine.index(doc_id, text)
    ms = (time.perf_counter() - start) * 1000.0
    print(f"indexed {len(paragraphs)} standard-library docstring paragraphs in {ms:.0f} ms "
          f"({ms / max(len(paragraphs), 1):.2f} ms each, embedding included)\n")

    for query in ["compress files into an archive", "parse command line arguments",
                  "round a decimal number", "start a new thread"]:
        hits, ms = timed(engine.recall, query, top_k=3)
        print(f"recall({query!r}, top_k=3)  {ms:.2f} ms")
        for doc_id, score in hits:
            print(f"  {score:6.3f}  {doc_id:18s} {short(texts[doc_id], 70)}")
    print()

    hits, ms = timed(engine.search_exact, "temporary directory")
    print(f"search_exact('temporary directory')  {ms:.2f} ms: {len(hits)} documents")
    for doc_id, _ in sorted(hits)[:3]:
        print(f"  {doc_id:18s} {short(texts[doc_id], 70)}")

    pairs, ms = timed(engine.search_kv, "default", 3)
    print(f"search_kv('default', top_k=3)  {ms:.2f} ms")
    for value, doc_id in pairs:
        print(f"  {doc_id:18s} default -> {short(value, 60)!r}")

    found, ms = timed(engine.recall_context, "archive format", 50)
    print(f"recall_context('archive format', 50)  {ms:.2f} ms")
    if found:
        window, doc_id = found
        print(f"  {doc_id}: ...{window}...")
    return 0


if __name__ == "__main__":
    sys.exit(main())
