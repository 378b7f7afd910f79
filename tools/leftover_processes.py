#!/usr/bin/env python3
"""Fails when processes of a finished job are still running, and ends them.

A job marks the processes it starts with a variable in their environment (NAME=VALUE, a value
unique to the run); every descendant inherits it, so a process that outlived the job (a
symbolizer hung in a child's leak report, a server a test forgot to stop) still shows it in
/proc/PID/environ after its parent is gone. Processes that are still exiting get GRACE_SECONDS;
those left then are listed, killed (a leftover that holds the job's output pipe would keep
whatever reads it waiting forever) and make the exit status 1.

Usage: leftover_processes.py NAME=VALUE
"""
from __future__ import annotations

import os
import signal
import sys
import time
from pathlib import Path

# Time for the job's last processes to finish exiting after the job's commands have returned.
GRACE_SECONDS = 10.0
POLL_SECONDS = 0.2


def marked_processes(mark: str) -> dict[int, str]:
    """The running processes whose environment holds `mark` (NAME=VALUE), with their command lines."""
    wanted = mark.encode()
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            if wanted not in (entry / "environ").read_bytes().split(b"\0"):
                continue
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:  # gone meanwhile, or not ours to read
            continue
        found[int(entry.name)] = cmdline
    return found


def leftovers(mark: str, grace: float = GRACE_SECONDS) -> dict[int, str]:
    """The marked processes still running once `grace` seconds have passed (sooner when none is)."""
    deadline = time.monotonic() + grace
    while True:
        found = marked_processes(mark)
        if not found or time.monotonic() >= deadline:
            return found
        time.sleep(POLL_SECONDS)


def main(argv: list[str], grace: float = GRACE_SECONDS) -> int:
    if len(argv) != 2 or "=" not in argv[1]:
        print(__doc__, file=sys.stderr)
        return 2
    found = leftovers(argv[1], grace)
    for pid, cmdline in sorted(found.items()):
        print(f"left running by the job: pid {pid}: {cmdline}", file=sys.stderr)
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass  # it ended by itself meanwhile
    print(f"processes left running by the job: {len(found)}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
