#!/usr/bin/env python3
"""Reads the AddressSanitizer / UBSan / LeakSanitizer logs that a sanitized run of the Python
suite wrote (every file of LOG_DIR: one per process, whatever its name; the shared runtime writes
all three kinds of report of a process to the one log_path it was given) and fails on what
belongs to zir_candle.

Every memory error and undefined-behaviour report fails the run. Leak reports are filtered: the
interpreter never frees much of its own memory at exit, so only direct leaks (blocks that nothing
points to any more) allocated through our own code count; memory that a never-freed Python object
still holds is an indirect leak of the interpreter's, not ours.

Usage: sanitizer_report.py LOG_DIR [MODULE_MARKER ...]  (markers default to our module files and
this checkout's src/ and tests/ trees; a frame naming one of them makes a leak ours).
"""
from __future__ import annotations

import re
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
# Our module files and our source trees (frames carry absolute source paths).
DEFAULT_MARKERS = ("zir_candle.", "_zir_frame_test.", f"{REPO}/src/", f"{REPO}/tests/")
LEAK_HEAD = re.compile(r"^(Direct|Indirect) leak of \d+ byte")


def leak_blocks(text: str):
    """Yields (kind, block text) for each leak report of a log."""
    block, kind = [], None
    for line in text.splitlines():
        m = LEAK_HEAD.match(line)
        if m or line.startswith("SUMMARY:"):
            if kind:
                yield kind, "\n".join(block)
            block, kind = ([line], m.group(1)) if m else ([], None)
        elif kind:
            block.append(line)
    if kind:
        yield kind, "\n".join(block)


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    log_dir = Path(argv[1])
    markers = tuple(argv[2:]) or DEFAULT_MARKERS
    failures = []
    logs = sorted(log_dir.glob("*")) if log_dir.is_dir() else []
    for log in logs:
        text = log.read_text(errors="replace")
        if re.search(r"ERROR: AddressSanitizer|runtime error:", text):
            failures.append(f"{log.name}: memory error or undefined behaviour\n{text}")
            continue
        for kind, block in leak_blocks(text):
            if kind == "Direct" and any(marker in block for marker in markers):
                failures.append(f"{log.name}: leak through zir_candle\n{block}")
    print(f"sanitizer logs read: {len(logs)}; reports of ours: {len(failures)}")
    for f in failures:
        print(f, end="\n\n")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
