"""The borrow flag of the call frame: Python code run while arguments are converted (a list
subclass's iteration, __index__) that calls back into the same engine meets the borrow, and the
flag is released on every way out (success, conversion error, error value, internal fault)."""
import pytest

from child_env import module_env


class CallbackList(list):
    """A list whose iteration first runs `callback` and records its outcome."""

    def __init__(self, items, callback, propagate=False):
        super().__init__(items)
        self.callback = callback
        self.propagate = propagate
        self.outcome = None

    def __iter__(self):
        try:
            self.outcome = ("ok", self.callback())
        except RuntimeError as exc:
            self.outcome = ("error", str(exc))
            if self.propagate:
                raise
        return super().__iter__()


class CallbackIndex:
    def __init__(self, callback):
        self.callback = callback
        self.outcome = None

    def __index__(self):
        try:
            self.outcome = ("ok", self.callback())
        except RuntimeError as exc:
            self.outcome = ("error", str(exc))
        return 3


@pytest.fixture
def test_engine(frame):
    return frame.Engine()


@pytest.mark.parametrize("outer,inner,expected", [
    ("exclusive_list", "count", ("error", "Already mutably borrowed")),
    ("exclusive_list", "exclusive_int", ("error", "Already borrowed")),
    ("shared_list", "count", ("ok", 0)),
    ("shared_list", "exclusive_int", ("error", "Already borrowed")),
])
def test_reentrant_call_meets_the_borrow(test_engine, outer, inner, expected):
    inner_call = (lambda: test_engine.count()) if inner == "count" else (lambda: test_engine.exclusive_int(1))
    values = CallbackList(["a", "b"], inner_call)
    assert getattr(test_engine, outer)(values) == 2
    assert values.outcome == expected
    # The flag is back to free: both kinds of borrow work again.
    assert test_engine.exclusive_int(5) == 5
    assert test_engine.count() == (2 if outer == "exclusive_list" else 0)


def test_nested_shared_borrows_stack(test_engine):
    innermost = CallbackList(["x"], lambda: test_engine.count())
    middle = CallbackList(["y"], lambda: test_engine.shared_list(innermost))
    assert test_engine.shared_list(middle) == 1
    assert middle.outcome == ("ok", 1) and innermost.outcome == ("ok", 0)
    assert test_engine.exclusive_int(1) == 1


def test_index_conversion_meets_the_borrow(test_engine):
    idx = CallbackIndex(lambda: test_engine.count())
    assert test_engine.exclusive_int(idx) == 3
    assert idx.outcome == ("error", "Already mutably borrowed")
    assert test_engine.count() == 0


def test_borrow_error_propagating_out_of_conversion_leaves_engine_usable(test_engine):
    values = CallbackList(["a"], lambda: test_engine.count(), propagate=True)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        test_engine.exclusive_list(values)
    assert test_engine.count() == 0  # the body never ran
    assert test_engine.exclusive_list(["a"]) == 1


@pytest.mark.parametrize("failing", [
    lambda e, f: e.exclusive_list(["a", 1]),
    lambda e, f: e.exclusive_list(),
    lambda e, f: e.exclusive_int(-1),
    lambda e, f: e.shared_error(),
    lambda e, f: e.exclusive_fault(),
])
def test_flag_released_on_every_way_out(frame, test_engine, failing):
    with pytest.raises((TypeError, OverflowError, ValueError, frame.InternalFault)):
        failing(test_engine, frame)
    assert test_engine.exclusive_int(2) == 2
    assert test_engine.count() == 0


# Exclusive engine methods that take a list argument, with a builder of their arguments from the
# list under test; those not registered yet are skipped.
REAL_EXCLUSIVE_LIST_METHODS = [
    ("encode", lambda seq: (seq,)),
    ("load_crystalline_idf", lambda seq: (seq, [])),
    ("set_crystalline_corpus_mean", lambda seq: (seq,)),
    ("obx_register_entities_batch", lambda seq: (seq, [])),
    ("index_mteb", lambda seq: (seq, [], "task")),
]


@pytest.mark.parametrize("name,build", REAL_EXCLUSIVE_LIST_METHODS, ids=[m[0] for m in REAL_EXCLUSIVE_LIST_METHODS])
def test_engine_methods_meet_the_borrow(engine, name, build):
    if not hasattr(engine, name):
        pytest.skip(f"ZirEngine.{name} is not registered yet")
    values = CallbackList([], lambda: engine.doc_count())
    try:
        getattr(engine, name)(*build(values))
    except (RuntimeError, ValueError, TypeError):
        pass  # the outcome of the body itself is not under test here
    assert values.outcome == ("error", "Already mutably borrowed")
    assert engine.doc_count() == 0
    engine.set_backend("crystalline")


# ---- Python code that a call runs: other threads and Python exceptions ----------------------------

# Runs in a fresh interpreter, where NumPy is not imported yet: a meta-path finder stands in for the
# NumPy import (it blocks until another thread has made a call, or raises), then `encode` is the
# first call that needs NumPy. Prints the other thread's outcome, or the exception encode raised.
NUMPY_IMPORT_SCRIPT = r"""
import importlib.abc, sys, threading
import zir_candle
assert "numpy" not in sys.modules
mode, model = sys.argv[1], sys.argv[2]
started, other_done = threading.Event(), threading.Event()

class NumpyImport(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name.split(".")[0] != "numpy":
            return None
        if mode == "wait" and not started.is_set():
            started.set()
            other_done.wait(20)
        if mode == "interrupt":
            raise KeyboardInterrupt("stand-in for Ctrl-C")
        if mode == "fail":
            raise ImportError("stand-in for a broken NumPy")
        return None

sys.meta_path.insert(0, NumpyImport())
engine = zir_candle.ZirEngine(model)
outcome = []
def other():
    started.wait(20)
    try:
        outcome.append(engine.doc_count())
    except RuntimeError as exc:
        outcome.append(str(exc))
    other_done.set()
thread = threading.Thread(target=other)
thread.start()
try:
    engine.encode(["first call that needs NumPy"])
    print("returned", outcome)
except BaseException as exc:
    print("raised", type(exc).__name__, engine.doc_count())
started.set()
thread.join()
"""


def run_numpy_import_script(zc, mode, model_dir):
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", NUMPY_IMPORT_SCRIPT, mode, str(model_dir)],
                          env=module_env(CUDA_VISIBLE_DEVICES=""),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()[-1]


def test_numpy_is_imported_before_the_borrow(zc, model_dir):
    # The import runs Python code, letting the other thread call into the engine meanwhile: it
    # must find the engine free.
    assert run_numpy_import_script(zc, "wait", model_dir) == "returned [0]"


@pytest.mark.parametrize("mode,exception", [("interrupt", "KeyboardInterrupt"), ("fail", "ImportError")])
def test_exceptions_of_python_code_pass_through_as_themselves(zc, model_dir, mode, exception):
    # Not the internal fault; and the engine is free afterwards (doc_count answers 0).
    assert run_numpy_import_script(zc, mode, model_dir) == f"raised {exception} 0"


def test_python_exception_pending_after_a_body_wins_over_its_error_value(frame):
    with pytest.raises(KeyboardInterrupt, match="^interrupted$"):
        frame.python_error_then_error_value()


def in_other_thread(call):
    """Makes `call` on another thread and waits for it; the wait lets that thread run now, as any
    Python code run during a conversion may. Its RuntimeError is raised here again."""
    import threading

    outcome = []

    def run():
        try:
            outcome.append(("ok", call()))
        except RuntimeError as exc:
            outcome.append(("error", exc))

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    kind, value = outcome[0]
    if kind == "error":
        raise value
    return value


# The outer call converts an argument that lets another thread call the same engine: that call
# meets the outer call's borrow (the engine is borrowed before its arguments are converted).
@pytest.mark.parametrize("outer,other,expected", [
    ("exclusive", "doc_count", ("error", "Already mutably borrowed")),
    ("exclusive", "clear", ("error", "Already borrowed")),
    ("shared", "clear", ("error", "Already borrowed")),
    ("shared", "doc_count", ("ok", 0)),
])
def test_other_thread_calling_during_conversion_meets_the_borrow(engine, outer, other, expected):
    other_call = getattr(engine, other)
    if outer == "exclusive":
        argument = CallbackList(["w"], lambda: in_other_thread(other_call))
        engine.load_crystalline_idf(argument, [1.0])
    else:
        argument = CallbackIndex(lambda: in_other_thread(other_call))
        assert engine.search_kv("key", argument) == []
    assert argument.outcome == expected
    engine.clear()  # free again once the outer call has ended
    assert engine.doc_count() == 0
