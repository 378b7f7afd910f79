"""Batch calls stopped at several moments of their run: a signal whose handler raises (as Ctrl-C
raises KeyboardInterrupt) at a tenth, a third or three fifths of the call's uninterrupted
duration must end the call with the handler's exception and leave the engine exactly as it was.
A run that happens to finish before its signal must have stored the whole batch; a run that
raises must have stored nothing. How soon each call answers, and the moments up to its end, are
measured by bench/bench_interrupt.py. Word-heavy batches spend their time on words,
document-heavy ones on per-document work; entity batches and packed imports on vectors."""
import os
import time

import pytest

from engine_state import snapshot
from interrupt_helpers import (BLOB, Stop, crystalline, doc_heavy, entity_batch, hybrid, hybrid_with_entities,
                               obx, signal_after, word_heavy)

MOMENTS = (0.1, 0.33, 0.6)
# Under the sanitizer job's preloaded runtime the same work runs several times slower: a third of
# each workload still runs long enough for every moment.
SIZE = 1 / 3 if "asan" in os.environ.get("LD_PRELOAD", "") else 1


def sized(n):
    return max(1, int(n * SIZE))



# (name, back end, set-up, method, arguments): each call runs a good fraction of a second.
CASES = [
    ("crystalline-words", "crystalline", crystalline, "add_crystalline_docs", lambda: word_heavy(sized(6000), vocabulary=20000)),
    ("crystalline-docs", "crystalline", crystalline, "add_crystalline_docs", lambda: doc_heavy(sized(400000))),
    ("hybrid-words", "obx_dropin", hybrid, "add_hybrid_docs", lambda: word_heavy(sized(6000), vocabulary=20000)),
    ("hybrid-docs", "obx_dropin", hybrid, "add_hybrid_docs", lambda: doc_heavy(sized(400000))),
    ("hybrid-entities", "obx_dropin", hybrid_with_entities, "add_hybrid_docs", lambda: entity_batch(sized(12000))),
    ("obx-entities", "obx_dropin", obx, "obx_register_entities_batch", lambda: entity_batch(sized(12000))[:2]),
    ("obx-import", "obx_dropin", obx, "obx_import_packed",
     lambda: ([(f"d{i}", BLOB) for i in range(sized(300000))],)),
]


@pytest.mark.parametrize("name, backend, setup, method, make", CASES, ids=[c[0] for c in CASES])
def test_batch_stopped_at_any_moment_stores_nothing(zc, name, backend, setup, method, make):
    args = make()

    def fresh():
        e = zc.ZirEngine(backend=backend)
        setup(e)
        return e

    # The shortest of two uninterrupted runs (the first also pays for memory the process gets
    # from the system), so that every moment falls inside the interrupted runs.
    durations = []
    for _ in range(2):
        full = fresh()
        before = snapshot(full)
        start = time.monotonic()
        getattr(full, method)(*args)
        durations.append(time.monotonic() - start)
        whole = snapshot(full)
        assert whole != before
    duration = min(durations)

    for share in MOMENTS:
        # A run that finishes before its signal (a loaded machine makes durations vary) must have
        # stored the whole batch; the moment is then tried again, earlier.
        delay = share * duration
        for _ in range(6):
            e = fresh()
            try:
                with signal_after(delay):
                    getattr(e, method)(*args)
            except Stop:
                assert snapshot(e) == before, f"stopped {delay:.3f} s into a call of about {duration:.3f} s"
                break
            assert snapshot(e) == whole, f"finished before its signal at {delay:.3f} s"
            delay /= 2
        else:
            pytest.fail(f"no signal from {share:.0%} of the call on reached it while it ran")
