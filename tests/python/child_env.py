"""Environments of the processes that the tests start.

In the sanitizer job the interpreter under test runs with the sanitizer runtime preloaded
(LD_PRELOAD). No other program may inherit it: in a compiler, binutils, make or a helper
interpreter the runtime reports that program's own leaks and starts a symbolizer, which, preloaded
as well, hangs and outlives the job. So conftest.py takes the preload out of the environment of
every process that runs tests, before any test runs, and children started with os.environ (or a
copy of it) run without it. Only a child interpreter that imports the module under test gets it
back, through module_env(). The distributing process of pytest-xdist keeps it: its workers are
interpreters under test."""
import os
from pathlib import Path

PRELOAD = "LD_PRELOAD"

_preloaded = None  # what this interpreter was started with, once taken out of os.environ


def take_preload_from_environment():
    """Removes LD_PRELOAD from this process's environment and keeps its value for module_env()."""
    global _preloaded
    _preloaded = os.environ.pop(PRELOAD, None)


def sanitizer_runtime_preloaded():
    """Whether this interpreter runs with a sanitizer runtime preloaded (the sanitizer job)."""
    return "asan" in (_preloaded or os.environ.get(PRELOAD, ""))


def module_env(**extra):
    """The environment of a child interpreter that imports the module under test as this one
    does: this process's environment, the module's directory first on PYTHONPATH, the preload
    this interpreter was started with, then `extra`."""
    import zir_candle

    env = dict(os.environ)
    module_dir = str(Path(zir_candle.__file__).resolve().parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (module_dir, env.get("PYTHONPATH", "")) if p)
    if _preloaded:
        env[PRELOAD] = _preloaded
    env.update(extra)
    return env
