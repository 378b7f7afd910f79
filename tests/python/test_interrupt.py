"""Long calls stopped by a signal whose handler raises (as Ctrl-C raises KeyboardInterrupt): each
call ends with the handler's exception, stores nothing of its work, and leaves an engine that
answers the same call afterwards. Calls that store nothing anyway (searches, evaluations) must
answer the signal soon: a call that never looked would run the handler only when it returned,
seconds later.

Each workload runs many times longer than SIGNAL_DELAY uninterrupted (several seconds where the
latency is checked), so the signal always arrives while the call runs, whether it converts its
arguments or works on them; the interrupted calls end at once, which keeps the module fast."""
import gc
import os
import subprocess
import sys
import threading
import time
from pathlib import Path
from dataclasses import dataclass
from typing import Callable

import numpy  # (imported here, not by the first call under a timer: the engine imports it on first use)
import pytest

from child_env import module_env, sanitizer_runtime_preloaded
from engine_state import DIM, ROW, batch, fill_every_store, snapshot
from interrupt_helpers import BIG_TEXT, Stop, signal_after

SIGNAL_DELAY = 0.05
# Between the signal and its handler: the work between two questions to the check (a forward-pass
# layer, a search, a chunk of rows), with room for a loaded machine. Under the sanitizer job's
# preloaded runtime that work runs several times slower (one query of search_mteb takes up to a
# second on a busy core), while the uninterrupted workloads still run far longer than this.
MAX_LATENCY = 5.0 if sanitizer_runtime_preloaded() else 1.0


def corpus(n, chars):
    return [f"m{i}" for i in range(n)], [BIG_TEXT[i * chars:(i + 1) * chars] for i in range(n)]


def queries(n):
    return [f"q{i}" for i in range(n)], [BIG_TEXT[i * 300:(i + 1) * 300] for i in range(n)]


@dataclass
class Case:
    name: str
    backend: str
    model: bool
    method: str
    args: Callable          # args(big): the arguments of the long workload (big) or of a small one
    stores: bool = True     # a completed call changes the engine
    latency: bool = False   # the workload runs long enough (several seconds) to time the answer
    setup: Callable = fill_every_store


def eval_corpus(e, backend):
    """30,000 documents of dim 8 on the side the evaluation reads."""
    ids, flat, counts, gammas, words = batch(30000, 8)
    if backend == "obx_dropin":
        e.create_hybrid_engine(8, [0.0] * 8)
        e.add_hybrid_docs(ids, flat, counts, gammas, words)
    else:
        e.set_crystalline_corpus_mean([0.0] * 8)
        e.add_crystalline_docs(ids, flat, counts, gammas, words)


def evaluation_args(big):
    n = 1000 if big else 3
    texts = [f"word{i % 97} shared tail{i}" for i in range(n)]
    return [ROW[:8]] * n, texts, [[f"b{i}"] for i in range(n)], 10


def packed(n):
    blob = list(range(256)) * 4 + list(range(232))  # 1,256 bytes, as obx_export_packed gives
    return [(f"p{i}", blob) for i in range(n)]


CASES = [
    Case("index", "crystalline", True, "index", lambda big: ("long", BIG_TEXT if big else "a short text")),
    Case("stream_index", "crystalline", True, "stream_index",
         lambda big: ("long", BIG_TEXT * 2 if big else "a short text")),
    Case("index_passages", "crystalline", True, "index_passages",
         lambda big: ("long", BIG_TEXT[:150000] if big else "a short text", 2000, 1000, 150000), latency=True),
    *[Case(f"{method}-{backend}", backend, True, method,
           lambda big: (*(corpus(20, 3000) if big else corpus(2, 300)), "task"), latency=True)
      for method in ("index_mteb", "index_mteb_quantized") for backend in ("crystalline", "obx_dropin")],
    Case("search_mteb", "crystalline", True, "search_mteb",
         lambda big: (*queries(200 if big else 2), "task", 10), stores=False, latency=True),
    Case("evaluate_retrieval", "crystalline", True, "evaluate_retrieval",
         lambda big: (*queries(200 if big else 2), [["b0"]] * (200 if big else 2), 10), stores=False, latency=True),
    Case("evaluate_batch_crystalline", "crystalline", False, "evaluate_batch_crystalline", evaluation_args,
         stores=False, latency=True, setup=lambda e: eval_corpus(e, "crystalline")),
    Case("evaluate_batch_hybrid", "obx_dropin", False, "evaluate_batch_hybrid", evaluation_args,
         stores=False, latency=True, setup=lambda e: eval_corpus(e, "obx_dropin")),
    Case("add_crystalline_docs", "crystalline", False, "add_crystalline_docs",
         lambda big: batch(30000 if big else 2, DIM)),
    Case("add_hybrid_docs", "obx_dropin", False, "add_hybrid_docs", lambda big: batch(30000 if big else 2, DIM)),
    Case("obx_register_entities_batch", "crystalline", False, "obx_register_entities_batch",
         lambda big: batch(30000 if big else 2, DIM)[:2]),
    Case("obx_import_packed", "crystalline", False, "obx_import_packed",
         lambda big: (packed(100000 if big else 2),)),
]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_signal_stops_a_long_call_which_stores_nothing(zc, model_dir, case):
    e = zc.ZirEngine(str(model_dir) if case.model else None, backend=case.backend)
    case.setup(e)
    before = snapshot(e)
    call = getattr(e, case.method)
    args = case.args(True)  # built before the timer runs: the signal must find the call running
    with pytest.raises(Stop):
        with signal_after(SIGNAL_DELAY) as timing:
            call(*args)
    if case.latency:
        assert timing["handled"] - timing["sent"] < MAX_LATENCY
    assert snapshot(e) == before

    # The engine is usable: the same call with a small workload completes.
    result = call(*case.args(False))
    if case.stores:
        assert snapshot(e) != before
    else:
        assert result


def test_encode_stores_all_its_texts_or_none(zc, model_dir):
    """Once every text is embedded, each is prepared for the index (lower-cased, tokenized, its
    words counted) before the first is stored, and the store step after that is taken back whole
    when a signal comes during it or at the look after it: a call that raises has stored nothing,
    one that returns has stored every text. The first text is one whitespace-free run, so embedding it
    (truncated at 512 tokens) is quick while preparing it (every token) is not; signals sent at
    several points of the call reach the preparation."""
    texts, ids = ["a." * 1_500_000, "short"], ["x", "y"]

    def stored(e):
        return e.doc_count(), e.has_document("x"), e.has_document("y")

    warm = zc.ZirEngine(str(model_dir))
    warm.encode(texts, store_for_recall=False)
    start = time.monotonic()
    warm.encode(texts, doc_ids=ids, store_for_recall=True)
    duration = time.monotonic() - start
    outcomes = []  # (the signal was raised during the call, what was stored)
    for share in (0.3, 0.5, 0.7):
        e = zc.ZirEngine(str(model_dir))
        try:
            with signal_after(share * duration):
                e.encode(texts, doc_ids=ids, store_for_recall=True)
            outcomes.append((False, stored(e)))
        except Stop:
            outcomes.append((True, stored(e)))
    assert {what for _, what in outcomes} <= {(0, False, False), (2, True, True)}
    assert all(what == (0, False, False) for raised, what in outcomes if raised)
    assert (True, (0, False, False)) in outcomes  # some signal found the preparation running



@pytest.mark.skipif(sys.version_info < (3, 12),
                    reason="before Python 3.12 the interpreter's signal check does nothing off the main thread")
def test_calls_off_the_main_thread_do_not_collect_garbage_at_their_checks(zc):
    """Asking the interpreter for pending signals runs a scheduled garbage collection (Python 3.12
    on), whose finalizers are Python code that meets the running call's borrow. Only the main
    thread can handle signals, so only calls there may ask. Each call converts a long list, with
    a check every 1,024 items; with a collection threshold of one allocation, making that list
    schedules a collection of the cycle made just before, so a call that asks collects it. On the
    main thread every call does (which shows the workload reaches the checks); on another thread
    none may."""
    calls = 200

    def finalizers_meeting_the_borrow(on_main_thread):
        engine = zc.ZirEngine()
        met = []

        class Cycle:
            def __init__(self):
                self.me = self

            def __del__(self):
                try:
                    engine.doc_count()
                except RuntimeError:  # "Already mutably borrowed": inside set_crystalline_corpus_mean
                    met.append(1)

        def run():
            for _ in range(calls):
                Cycle()
                engine.set_crystalline_corpus_mean([0.0] * 20_000)

        if on_main_thread:
            run()
        else:
            thread = threading.Thread(target=run)
            thread.start()
            thread.join()
        return len(met)

    threshold = gc.get_threshold()
    gc.set_threshold(1)
    try:
        assert finalizers_meeting_the_borrow(on_main_thread=True) == calls
        assert finalizers_meeting_the_borrow(on_main_thread=False) == 0
    finally:
        gc.set_threshold(*threshold)


# A child interpreter that runs a long index under a timer signal on the thread the interpreter
# runs signal handlers on, and prints what came of it. "fork": the module is imported on the main
# thread, then a worker thread forks; the forking thread is the child's only thread, and the one
# that handles its signals. "worker-import": started without site (nothing has imported
# threading yet), the module is imported first on a worker thread, then the main thread indexes.
# The first argument names the tests' directory and NumPy's, which without site is not on the
# path; that one goes last, behind the module under test (an installed build of the module may
# lie beside NumPy).
SIGNAL_THREAD_CHILD = r"""
import os, sys, _thread
tests_dir, numpy_dir = sys.argv[1].split(os.pathsep)
sys.path.insert(0, tests_dir)
sys.path.append(numpy_dir)
model_dir, how, delay = sys.argv[2], sys.argv[3], float(sys.argv[4])


def stopped_index():
    import numpy  # the engine imports it on first use: not under the timer
    import zir_candle
    from interrupt_helpers import BIG_TEXT, Stop, signal_after
    e = zir_candle.ZirEngine(model_dir)
    try:
        with signal_after(delay) as timing:
            e.index("long", BIG_TEXT)
    except Stop:
        return f"stopped {timing['handled'] - timing['sent']:.3f} {e.doc_count()} {zir_candle.__file__}"
    return f"completed - {e.doc_count()} {zir_candle.__file__}"


if how == "fork":
    import threading
    import zir_candle
    status = []

    def fork_and_index():
        pid = os.fork()
        if pid == 0:
            print(stopped_index(), flush=True)
            os._exit(0)
        status.append(os.waitpid(pid, 0)[1])

    worker = threading.Thread(target=fork_and_index)
    worker.start()
    worker.join()
    sys.exit(0 if status == [0] else 1)
else:
    assert "threading" not in sys.modules
    imported = _thread.allocate_lock()
    imported.acquire()

    def import_module():
        import zir_candle
        imported.release()

    _thread.start_new_thread(import_module, ())
    imported.acquire()
    print(stopped_index(), flush=True)
"""


@pytest.mark.parametrize("how", ["fork", "worker-import"])
def test_signal_reaches_the_thread_that_handles_signals(zc, model_dir, how):
    """The interruption check asks on the thread the interpreter runs signal handlers on, which is
    not always the one the threading module calls main: a fork from a worker thread makes that
    thread the child's signal thread, and the threading module takes for main whichever thread
    imports it first. Each case answers the signal within the usual time and stores nothing."""
    flags = ["-S"] if how == "worker-import" else []
    paths = os.pathsep.join([str(Path(__file__).parent), str(Path(numpy.__file__).parent.parent)])
    run = subprocess.run([sys.executable, *flags, "-c", SIGNAL_THREAD_CHILD, paths, str(model_dir), how,
                          str(SIGNAL_DELAY)],
                         env=module_env(), capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    outcome, latency, stored, module = run.stdout.rstrip("\n").split(" ", 3)
    assert Path(module).resolve() == Path(zc.__file__).resolve()  # the build under test
    assert (outcome, stored) == ("stopped", "0"), run.stdout
    assert float(latency) < MAX_LATENCY
