"""Test-model fixtures, made available to every test through conftest.py: `model_dir` (the
default test model, written once per session by tools/make_test_model.py) and `make_model`
(a factory writing broken or altered variants, each written once per session)."""
import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
MAKE_TEST_MODEL = ROOT / "tools" / "make_test_model.py"


def load_model_writer():
    """tools/make_test_model.py as a module (write_model, tensor_specs, model_tensors, ...)."""
    spec = importlib.util.spec_from_file_location("make_test_model", MAKE_TEST_MODEL)
    module = importlib.util.module_from_spec(spec)
    sys.modules.setdefault("make_test_model", module)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def model_writer():
    return load_model_writer()


@pytest.fixture(scope="session")
def model_dir(tmp_path_factory):
    """The default test model directory (245 F32 tensors and a WordPiece tokenizer.json)."""
    out = tmp_path_factory.mktemp("test_model")
    subprocess.run([sys.executable, str(MAKE_TEST_MODEL), str(out)], check=True, capture_output=True)
    return out


@pytest.fixture(scope="session")
def make_model(tmp_path_factory, model_writer):
    """make_model(**options) -> directory of a model variant; options as write_model takes them
    (missing, wrong_shape, dtype, as_dtype, extra_f32, extra_f16, tokenizer, weights_name)."""
    cache = {}

    def make(**options):
        key = repr(sorted(options.items()))
        if key not in cache:
            out = tmp_path_factory.mktemp("model_variant")
            model_writer.write_model(str(out), **options)
            cache[key] = out
        return cache[key]

    return make
