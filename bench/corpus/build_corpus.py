#!/usr/bin/env python3
"""Builds the recall benchmark corpus from English text already on the machine, and its queries.

Sources (none written by this project): docstrings of every Python module installed for the
interpreters on the machine, package metadata descriptions, Debian's /usr/share/doc files, the
English man pages and info manuals, and /usr/share/common-licenses. Text is cut into paragraphs at
blank lines (man pages at their paragraph macros), white space is collapsed, paragraphs that do not
look like English prose are dropped and exact duplicates (compared in lower case) are removed.

Output (one item per line, UTF-8):
  <out>/corpus.txt   up to --docs paragraphs, shuffled with a fixed seed
  <out>/queries.txt  --queries queries of 2 to 5 words; each query takes distinct words of 3 or
                     more ASCII letters from one randomly chosen paragraph of the corpus, so its
                     words follow the corpus' own word frequencies (common words included)
  <out>/corpus_info.json  counts per source, and whether windows of long paragraphs were needed

When fewer distinct paragraphs exist than asked for, the script says so on stderr and fills up
with sentence windows cut from the longest paragraphs, marking that in corpus_info.json.
"""
from __future__ import annotations

import argparse
import ast
import gzip
import hashlib
import json
import os
import random
import re
import sys
from pathlib import Path

MIN_CHARS = 80
MAX_CHARS = 1500
MIN_WORDS = 12
WINDOW_SENTENCES = 3

PYTHON_ROOTS = [
    Path(sys.prefix) / "lib",
    Path(sys.base_prefix) / "lib",
    Path("/usr/lib/python3"),
    Path("/usr/lib/python3.11"),
    Path("/usr/local/lib"),
]
DOC_ROOT = Path("/usr/share/doc")
MAN_ROOT = Path("/usr/share/man")
INFO_ROOT = Path("/usr/share/info")
LICENSE_ROOT = Path("/usr/share/common-licenses")

WORD_RE = re.compile(r"[A-Za-z]+")
SPACE_RE = re.compile(r"\s+")
SENTENCE_RE = re.compile(r"(?<=[.!?])\s+(?=[A-Z])")


def read_text(path: Path) -> str:
    try:
        raw = gzip.open(path).read() if path.suffix == ".gz" else path.read_bytes()
    except (OSError, EOFError, gzip.BadGzipFile):
        return ""
    if b"\0" in raw[:4096]:
        return ""
    return raw.decode("utf-8", errors="replace")


def blocks(text: str):
    """Blank-line separated blocks of a plain text."""
    for block in re.split(r"\n\s*\n", text):
        yield block


def looks_like_prose(par: str) -> bool:
    if not (MIN_CHARS <= len(par) <= MAX_CHARS * 4):
        return False
    words = par.split()
    if len(words) < MIN_WORDS:
        return False
    letters = sum(c.isalpha() for c in par)
    if letters < 0.7 * len(par.replace(" ", "")):
        return False
    plain = sum(1 for w in words if WORD_RE.fullmatch(w.strip(".,;:()'\"!?")) and w.islower())
    if plain < 0.5 * len(words):
        return False
    if "\ufffd" in par or par.count("|") > 3 or par.count("=") > 3 or par.count("{") > 1:
        return False
    return True


def split_long(par: str):
    """Long paragraphs are cut at sentence ends into pieces of at most MAX_CHARS."""
    if len(par) <= MAX_CHARS:
        yield par
        return
    piece = ""
    for sentence in SENTENCE_RE.split(par):
        if piece and len(piece) + 1 + len(sentence) > MAX_CHARS:
            yield piece
            piece = ""
        piece = f"{piece} {sentence}" if piece else sentence
    if piece:
        yield piece


# ---- sources --------------------------------------------------------------------------------

def python_files():
    seen = set()
    for root in PYTHON_ROOTS:
        if not root.is_dir():
            continue
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(".py"):
                    path = Path(dirpath) / name
                    try:
                        key = path.resolve()
                    except OSError:
                        continue
                    if key not in seen:
                        seen.add(key)
                        yield path


def python_docstrings():
    for path in python_files():
        source = read_text(path)
        if not source:
            continue
        try:
            tree = ast.parse(source)
        except (SyntaxError, ValueError, RecursionError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                doc = ast.get_docstring(node, clean=True)
                if doc:
                    yield from blocks(doc)


def package_descriptions():
    for root in PYTHON_ROOTS:
        if not root.is_dir():
            continue
        for meta in sorted(root.glob("**/site-packages/*.dist-info/METADATA")) + sorted(
                root.glob("**/dist-packages/*.dist-info/METADATA")):
            text = read_text(meta)
            _, _, body = text.partition("\n\n")
            yield from blocks(body)


def doc_files():
    for dirpath, dirnames, filenames in os.walk(DOC_ROOT):
        dirnames.sort()
        for name in sorted(filenames):
            base = name[:-3] if name.endswith(".gz") else name
            if base.endswith((".html", ".htm", ".png", ".gif", ".jpg", ".svg", ".css", ".js",
                              ".c", ".h", ".cpp", ".pp", ".pas", ".py", ".pl", ".sh", ".xml",
                              ".json", ".cocci", ".fpc", ".output", ".pdf", ".ps")):
                continue
            yield from blocks(read_text(Path(dirpath) / name))


ROFF_FONT_RE = re.compile(r"\\f(\[[^\]]*\]|\(..|.)")
ROFF_ESCAPE_RE = re.compile(r"\\(\(..|\[[^\]]*\]|[&|^%e\-0 ])")
ROFF_OTHER_RE = re.compile(r"\\[*nsk](\(..|\[[^\]]*\]|[+-]?\d|.)")
ROFF_BREAK_MACROS = {"PP", "P", "LP", "SH", "SS", "TP", "IP", "HP", "TH", "sp", "br", "RS", "RE",
                     "nf", "fi", "EX", "EE", "TS", "TE", "de", ".."}
ROFF_TEXT_MACROS = {"B", "I", "BR", "BI", "IB", "IR", "RB", "RI", "SM", "SB", "UR", "MT"}


def roff_to_paragraphs(text: str):
    """A rough man(7) reader: text lines and font macros make prose, layout macros end a
    paragraph, tables and literal blocks are skipped."""
    par: list[str] = []
    literal = False
    for line in text.splitlines():
        if line.startswith((".", "'")):
            parts = line[1:].split(None, 1)
            macro = parts[0] if parts else ""
            if macro in ("nf", "EX", "TS", "de"):
                literal = True
            elif macro in ("fi", "EE", "TE", ".."):
                literal = False
            if macro in ROFF_TEXT_MACROS and len(parts) > 1 and not literal:
                par.append(parts[1].replace('"', ""))
            elif macro in ROFF_BREAK_MACROS or macro.startswith("\\\""):
                if par:
                    yield " ".join(par)
                par = []
            continue
        if literal:
            continue
        if not line.strip():
            if par:
                yield " ".join(par)
            par = []
            continue
        par.append(line)
    if par:
        yield " ".join(par)


def clean_roff(s: str) -> str:
    s = ROFF_FONT_RE.sub("", s)
    s = ROFF_OTHER_RE.sub("", s)
    s = ROFF_ESCAPE_RE.sub(lambda m: "-" if m.group(1) == "-" else ("\\" if m.group(1) == "e" else ""), s)
    return s.replace("\\\\", "\\")


def man_pages():
    sections = sorted(p for p in MAN_ROOT.glob("man*") if p.is_dir())  # English pages only
    for section in sections:
        for path in sorted(section.iterdir()):
            text = read_text(path)
            if text.startswith(".so "):
                continue
            for par in roff_to_paragraphs(text):
                yield clean_roff(par)


def info_manuals():
    for path in sorted(INFO_ROOT.glob("*.info*")):
        yield from blocks(read_text(path))


def licenses():
    for path in sorted(LICENSE_ROOT.iterdir()):
        if path.is_file():
            yield from blocks(read_text(path))


SOURCES = [
    ("python_docstrings", python_docstrings),
    ("package_descriptions", package_descriptions),
    ("man_pages", man_pages),
    ("info_manuals", info_manuals),
    ("usr_share_doc", doc_files),
    ("common_licenses", licenses),
]


def build(out_dir: Path, n_docs: int, n_queries: int, seed: int) -> None:
    seen: set[bytes] = set()
    paragraphs: list[str] = []
    per_source: dict[str, int] = {}
    for name, source in SOURCES:
        before = len(paragraphs)
        for block in source():
            par = SPACE_RE.sub(" ", block).strip()
            if not looks_like_prose(par):
                continue
            for piece in split_long(par):
                if len(piece) < MIN_CHARS or len(piece.split()) < MIN_WORDS:
                    continue
                key = hashlib.blake2b(piece.lower().encode(), digest_size=16).digest()
                if key in seen:
                    continue
                seen.add(key)
                paragraphs.append(piece)
        per_source[name] = len(paragraphs) - before
        print(f"{name}: {per_source[name]} distinct paragraphs", file=sys.stderr)

    distinct = len(paragraphs)
    windows = 0
    if distinct < n_docs:
        print(f"only {distinct} distinct paragraphs exist; filling up to {n_docs} with windows of "
              f"{WINDOW_SENTENCES} sentences from the longest paragraphs", file=sys.stderr)
        for par in sorted(paragraphs, key=len, reverse=True):
            sentences = SENTENCE_RE.split(par)
            for i in range(1, max(0, len(sentences) - WINDOW_SENTENCES) + 1):
                window = " ".join(sentences[i:i + WINDOW_SENTENCES])
                key = hashlib.blake2b(window.lower().encode(), digest_size=16).digest()
                if len(window) >= MIN_CHARS and key not in seen:
                    seen.add(key)
                    paragraphs.append(window)
                    windows += 1
                    if len(paragraphs) >= n_docs:
                        break
            if len(paragraphs) >= n_docs:
                break

    rng = random.Random(seed)
    rng.shuffle(paragraphs)
    corpus = paragraphs[:n_docs]

    queries: list[str] = []
    while len(queries) < n_queries:
        doc = corpus[rng.randrange(len(corpus))]
        words = sorted({w.lower() for w in WORD_RE.findall(doc) if len(w) >= 3})
        want = rng.randint(2, 5)
        if len(words) < want:
            continue
        queries.append(" ".join(rng.sample(words, want)))

    out_dir.mkdir(parents=True, exist_ok=True)
    (out_dir / "corpus.txt").write_text("\n".join(corpus) + "\n", encoding="utf-8")
    (out_dir / "queries.txt").write_text("\n".join(queries) + "\n", encoding="utf-8")
    info = {"documents": len(corpus), "distinct_paragraphs": distinct, "sentence_windows": windows,
            "per_source": per_source, "queries": len(queries), "seed": seed}
    (out_dir / "corpus_info.json").write_text(json.dumps(info, indent=1) + "\n")
    print(json.dumps(info), file=sys.stderr)


def main() -> None:
    here = Path(__file__).resolve().parent
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", type=Path, default=here.parent / "data")
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1_000)
    ap.add_argument("--seed", type=int, default=20240611)
    args = ap.parse_args()
    build(args.out, args.docs, args.queries, args.seed)


if __name__ == "__main__":
    main()
