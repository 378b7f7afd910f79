"""Storing calls stopped at moments of their run from a tenth of it to past its end: a signal
whose handler raises (as Ctrl-C raises KeyboardInterrupt) must either end the call with the
handler's exception and the engine exactly as it was, or, when it comes too late to stop the
call, find the whole work stored and no exception raised by the call: never an exception with
the work stored (ids are not de-duplicated, so a caller who retries would store it twice). A
handler that the interpreter runs once the call has returned is told apart (see signal_after):
its exception comes after the call, which must then have stored the whole work. Early
moments must stop the call; a run that happens to finish before its signal must have stored the
whole batch. How soon each call answers, and moments spread over the whole call, are measured
by bench/bench_interrupt.py and bench/bench_interrupt_commit.py. Word-heavy batches spend their
time on words, document-heavy ones on per-document work; entity batches and packed imports on
vectors; the text and IDF calls on distinct words."""
import time

import pytest

from child_env import sanitizer_runtime_preloaded
from engine_state import snapshot
from interrupt_helpers import (BLOB, Stop, crystalline, doc_heavy, entity_batch, hybrid, hybrid_with_entities,
                               idf_probed, idf_scores, idf_table, new_words, obx, signal_after, word_heavy)

MOMENTS = (0.1, 0.33, 0.6)
# Moments near and past the end, where the commit runs and the call may finish first.
LATE_MOMENTS = (0.9, 0.97, 1.0, 1.05)
# Under the sanitizer job's preloaded runtime the same work runs several times slower: a third of
# each workload still runs long enough for every moment.
SIZE = 1 / 3 if sanitizer_runtime_preloaded() else 1


def sized(n):
    return max(1, int(n * SIZE))


IDF_WORDS = sized(1500000)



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
    ("crystalline-new-words", "crystalline", crystalline, "add_crystalline_docs", lambda: new_words(sized(100000))),
    ("hybrid-new-words", "obx_dropin", hybrid, "add_hybrid_docs", lambda: new_words(sized(100000))),
    ("index-words", "crystalline", lambda e: None, "index",
     lambda: ("long", " ".join(f"w{i}x" for i in range(sized(1000000))))),
    ("crystalline-idf", "crystalline", idf_probed("crystalline", IDF_WORDS), "load_crystalline_idf",
     lambda: idf_table(IDF_WORDS)),
    ("hybrid-idf", "obx_dropin", idf_probed("hybrid", IDF_WORDS), "load_hybrid_idf", lambda: idf_table(IDF_WORDS)),
]


# A packed import of 300,000 entities keeps several engines' worth of entity rows alive at once
# (about 7 GB at its peak): its two cases share one xdist worker (with --dist loadgroup, as the
# Makefile runs the suite), so that parallel workers never hold both peaks at the same time.
def as_params(cases):
    return [pytest.param(*c, id=c[0], marks=[pytest.mark.xdist_group("obx-import-memory")] if c[0] == "obx-import" else [])
            for c in cases]


def observed(e):
    """The engine's state, and for the IDF calls the scores of a search that reads the table."""
    return snapshot(e), idf_scores(e)


class Call:
    """One case's call on fresh engines: the state before it, after it, and its duration (the
    shortest of two uninterrupted runs: the first also pays for memory the process gets from the
    system), so that the moments fall where they are meant to."""

    def __init__(self, zc, backend, setup, method, args):
        self.zc, self.backend, self.setup, self.method, self.args = zc, backend, setup, method, args
        durations = []
        for _ in range(2):
            full = self.fresh()
            self.before = observed(full)
            start = time.monotonic()
            self.run(full)
            durations.append(time.monotonic() - start)
            self.whole = observed(full)
            assert self.whole != self.before
        self.duration = min(durations)

    def fresh(self):
        e = self.zc.ZirEngine(backend=self.backend)
        return self.setup(e) or e

    def run(self, e):
        getattr(e, self.method)(*self.args)


@pytest.mark.parametrize("name, backend, setup, method, make", as_params(CASES))
def test_batch_stopped_at_any_moment_stores_nothing(zc, name, backend, setup, method, make):
    call = Call(zc, backend, setup, method, make())
    for share in MOMENTS:
        # A run that finishes before its signal (a loaded machine makes durations vary) must have
        # stored the whole batch; the moment is then tried again, earlier.
        delay = share * call.duration
        for _ in range(6):
            e = call.fresh()
            timing = {}  # stays empty if the signal comes before the call starts
            try:
                with signal_after(delay, returns_from=method) as timing:
                    call.run(e)
            except Stop:
                if not timing.get("after_return"):
                    assert observed(e) == call.before, f"stopped {delay:.3f} s into a call of about {call.duration:.3f} s"
                    break
            assert observed(e) == call.whole, f"finished before its signal at {delay:.3f} s"
            delay /= 2
        else:
            pytest.fail(f"no signal from {share:.0%} of the call on reached it while it ran")


# Under the sanitizer runtime a packed import converts its lists of 1,256 ints many times slower
# than the other calls do their work, and the late moments run it whole six times: many minutes.
# There the entity batch case stands for it: both keep or take back one run of entity puts.
LATE_CASES = [c for c in CASES if SIZE == 1 or c[0] != "obx-import"]


@pytest.mark.parametrize("name, backend, setup, method, make", as_params(LATE_CASES))
def test_signal_near_or_past_the_end_never_raises_with_the_work_stored(zc, name, backend, setup, method, make):
    call = Call(zc, backend, setup, method, make())
    for share in LATE_MOMENTS:
        e = call.fresh()
        timing = {}  # stays empty if the signal comes before the call starts
        try:
            with signal_after(share * call.duration, returns_from=method) as timing:
                call.run(e)
        except Stop:
            if timing.get("after_return"):
                # Handled by the interpreter once the call had returned: the call itself completed.
                assert observed(e) == call.whole, f"returned with part of the work, signal at {share:.0%} of the call"
            else:
                assert observed(e) == call.before, f"raised with the work stored, signal at {share:.0%} of the call"
        else:
            assert observed(e) == call.whole, f"finished with part of the work, signal at {share:.0%} of the call"
