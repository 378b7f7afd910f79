"""Fixtures shared by the Python tests: the module, a fresh engine, the repository root and the
test-only call-frame extension `_zir_frame_test` (built beside the module by CMake)."""
import importlib
import importlib.util
import sysconfig
from pathlib import Path

import pytest

import child_env

ROOT = Path(__file__).resolve().parents[2]


def pytest_configure(config):
    # A process that runs tests takes the preloaded sanitizer runtime out of its environment, so
    # that the programs its tests start do not inherit it (see child_env.py). pytest-xdist's
    # distributing process runs none and keeps it for the workers it starts.
    distributing = (config.getoption("dist", "no") != "no" and bool(config.getoption("tx", None))
                    and not hasattr(config, "workerinput"))
    if not distributing:
        child_env.take_preload_from_environment()


@pytest.fixture(scope="session")
def repo_root():
    return ROOT


@pytest.fixture(scope="session")
def zc():
    return importlib.import_module("zir_candle")


@pytest.fixture
def engine(zc):
    return zc.ZirEngine()


def _sanitized_build(build_dir):
    # A sanitizer build can only be loaded with its runtime preloaded; never pick one by chance.
    cache = build_dir / "CMakeCache.txt"
    return cache.exists() and "ZIR_SANITIZE:BOOL=ON" in cache.read_text(errors="replace")


def _load_frame_test_module():
    try:
        return importlib.import_module("_zir_frame_test")
    except ImportError:
        pass
    # Not on the path (the module under test was pip-installed): take the newest plain build.
    suffix = sysconfig.get_config_var("EXT_SUFFIX") or ".so"
    candidates = [p for p in ROOT.glob(f"build/*/_zir_frame_test{suffix}") if not _sanitized_build(p.parent)]
    if not candidates:
        return None
    path = max(candidates, key=lambda p: p.stat().st_mtime)
    spec = importlib.util.spec_from_file_location("_zir_frame_test", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def frame():
    module = _load_frame_test_module()
    if module is None:
        pytest.skip("the test-only extension _zir_frame_test is not built (cmake with ZIR_BUILD_TESTS=ON)")
    return module


# Test-model fixtures (model_dir, make_model, model_writer), defined beside the loader tests.
from model_fixtures import make_model, model_dir, model_writer  # noqa: E402,F401
