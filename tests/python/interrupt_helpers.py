"""Interrupting an engine call the way Ctrl-C does, and the batch workloads that the tests and
bench/bench_interrupt.py stop. A call holds the interpreter lock from start
to end, so no Python thread can act while it runs; a timer signal can: its C handler only marks
the signal, and the Python handler (which raises Stop) runs when the call asks for pending
signals, or only after the call returns when it never asks."""
import contextlib
import signal
import sys
import time

from engine_state import ROW


class Stop(Exception):
    """Raised by the signal handler: stands in for KeyboardInterrupt."""


@contextlib.contextmanager
def signal_after(delay, returns_from=None):
    """Delivers SIGALRM `delay` seconds after entering. Yields a dict that receives "sent" (when
    the signal was due) and "handled" (when the handler ran), both from time.monotonic().

    With `returns_from` (a method name), the dict also receives "after_return": whether the
    handler ran after a call of that C method had returned its result. The interpreter runs a
    pending handler right after a call returns, and its exception then comes out at the line of
    the call as if the call had raised it: a signal that arrives in the moment between the
    call's last look for signals and its return is handled there, with the call's work done. A
    profile function tells the two apart: it sees the call return, and a handler that runs
    between the return and the profile function's first step runs in that function's frame."""
    timing = {}

    def returned(event, arg):
        return event == "c_return" and getattr(arg, "__name__", None) == returns_from

    def watch(frame, event, arg):
        if returned(event, arg):
            timing["returned"] = True

    def handler(signum, frame):
        timing["handled"] = time.monotonic()
        if returns_from is not None:
            in_watch = frame is not None and frame.f_code is watch.__code__ and returned(
                frame.f_locals.get("event"), frame.f_locals.get("arg"))
            timing["after_return"] = timing.get("returned", False) or in_watch
        raise Stop()

    old = signal.signal(signal.SIGALRM, handler)
    try:
        if returns_from is not None:
            sys.setprofile(watch)
        timing["sent"] = time.monotonic() + delay
        signal.setitimer(signal.ITIMER_REAL, delay)
        yield timing
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        if returns_from is not None:
            sys.setprofile(None)
        signal.signal(signal.SIGALRM, old)


WORDS = " ".join(f"w{i}x" for i in range(2000)) + " "
BIG_TEXT = WORDS * 1000  # 13 MB: seconds of tokenizing for index, one second of streaming twice over


# Batch workloads and engine set-ups of the tests and benchmarks that stop batch calls.


def word_heavy(n, vocabulary=50000):
    """n documents of 200 non-ASCII words from a vocabulary of the given size."""
    words = [[f"ñandú{(i * 7 + j) % vocabulary}é" for j in range(200)] for i in range(n)]
    return [f"d{i}" for i in range(n)], [0.5] * (8 * n), [1] * n, [0.1] * n, words


def doc_heavy(n):
    """n documents of two words each."""
    return [f"d{i}" for i in range(n)], [0.5] * (8 * n), [1] * n, [0.1] * n, [["alpha", f"w{i % 5000}"] for i in range(n)]


def new_words(n, per_doc=4):
    """n documents of per_doc words that no other document holds."""
    words = [[f"nw{i}x{j}" for j in range(per_doc)] for i in range(n)]
    return [f"d{i}" for i in range(n)], [0.5] * (8 * n), [1] * n, [0.1] * n, words


def entity_batch(n):
    """n documents of one 384-float row each: their entities' projections take the time."""
    return [f"d{i}" for i in range(n)], ROW * n, [1] * n, [0.1] * n, [["alpha", f"w{i}"] for i in range(n)]


def crystalline(e):
    e.set_crystalline_corpus_mean([0.0] * 8)
    e.add_crystalline_docs(["first"], [0.1] * 8, [1], [0.1], [["alpha", "earlier"]])


def hybrid(e):
    e.create_hybrid_engine(8, [0.0] * 8)
    e.add_hybrid_docs(["first"], [0.1] * 8, [1], [0.1], [["alpha", "earlier"]])


def hybrid_with_entities(e):
    e.create_hybrid_engine(384, [0.0] * 384)
    e.init_hybrid_hdc()
    e.add_hybrid_docs(["first"], ROW, [1], [0.1], [["alpha"]])


def obx(e):
    e.ensure_obx_ready()
    e.obx_register_entity("d3", ROW)  # replaced by the batch when it completes


def idf_table(n):
    """An IDF table of n words (upper-case letters: the engines store them lower-cased)."""
    return [f"Wort{i}" for i in range(n)], [1.0 + (i % 7) for i in range(n)]


class Probed:
    """An engine whose loaded IDF values show in a lexical search over three documents, each
    holding one word of an idf_table(n) (its first, middle and last)."""

    def __init__(self, engine, kind, n):
        self.engine, self.kind, self.n = engine, kind, n

    def __getattr__(self, name):
        return getattr(self.engine, name)

    def idf_probe(self):
        query = f"wort0 wort{self.n // 2} wort{self.n - 1}"
        if self.kind == "crystalline":
            return self.engine.search_crystalline_quantized([0.5] * 8, query, 10)
        return self.engine.search_hybrid(query, [0.5] * 8, 0.5, 10)


def idf_probed(kind, n):
    """A set-up for the IDF calls of `kind` ("crystalline" or "hybrid"): it returns the engine
    wrapped as Probed."""
    def setup(e):
        words = [["wort0"], [f"wort{n // 2}"], [f"wort{n - 1}"]]
        if kind == "crystalline":
            crystalline(e)
            e.add_crystalline_docs(["p0", "p1", "p2"], [0.5] * 24, [1, 1, 1], [0.1] * 3, words)
            e.set_crystalline_force_route("PureLexical")
        else:
            hybrid(e)
            e.add_hybrid_docs(["p0", "p1", "p2"], [0.5] * 24, [1, 1, 1], [0.1] * 3, words)
            e.set_hybrid_force_route("PureLexical")
        return Probed(e, kind, n)
    return setup


def idf_scores(e):
    """The probe search of a Probed engine; None for any other."""
    return e.idf_probe() if isinstance(e, Probed) else None


BLOB = list(range(256)) * 4 + list(range(232))  # a packed vector: 1,256 bytes, as obx_export_packed gives
