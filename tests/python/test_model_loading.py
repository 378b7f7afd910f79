"""Model loading through the Python API: the constructor's lines, load_model, the model path
rules, the tokenizer's optional presence, and every row of the loader's failure table, on test
models written by tools/make_test_model.py."""
import os
import re
import shutil

import pytest

from child_env import module_env

LOADED = "✅ ZIR loaded from: "
LOAD_ERROR = "❌ ZIR load error: "

# Repeated words push the later words past token 512: with the index's tokenizer (truncation off)
# they still count, so "tokens" tells both whether the index got a tokenizer and that its copy
# does not truncate.
LONG_TEXT = "the " * 600 + "quick brown fox"


def stderr_lines(capfd):
    return capfd.readouterr().err.splitlines()


def index_token_count(engine):
    return engine.stream_index("probe", LONG_TEXT)["tokens"]


def construct(zc, capfd, path):
    """A fresh engine on `path` and the lines its construction printed."""
    capfd.readouterr()
    engine = zc.ZirEngine(str(path))
    return engine, stderr_lines(capfd)


@pytest.fixture(scope="module")
def device_lines(zc, model_dir):
    """What a successful load prints before its own line: the device choice only."""
    import subprocess
    import sys

    code = f"import zir_candle; zir_candle.ZirEngine({str(model_dir)!r})"
    err = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=module_env()).stderr.splitlines()
    assert err[-1] == LOADED + str(model_dir)
    return err[:-1]


# ---------------------------------------------------------------- successful loads

def test_default_model_loads_with_tokenizer(zc, capfd, model_dir, device_lines):
    engine, lines = construct(zc, capfd, model_dir)
    assert lines == device_lines + [LOADED + str(model_dir)]
    assert engine.has_model()
    # The index got its own tokenizer copy, without truncation: the words after token 512
    # ("quick", "brown", "fox") are counted next to "the".
    assert index_token_count(engine) == 4


SUCCESS_VARIANTS = {
    "no tokenizer.json": dict(tokenizer="none"),
    "tokenizer.json not JSON": dict(tokenizer="invalid-json"),
    "tokenizer.json not UTF-8": dict(tokenizer="invalid-utf8"),
    "tokenizer.json of an unknown model": dict(tokenizer="unknown-model"),
    "tokenizer.json is a directory": dict(tokenizer="directory"),
}


@pytest.mark.parametrize("variant", SUCCESS_VARIANTS, ids=list(SUCCESS_VARIANTS))
def test_unusable_tokenizer_loads_without_tokenizer_silently(zc, capfd, make_model, device_lines, variant):
    path = make_model(**SUCCESS_VARIANTS[variant])
    engine, lines = construct(zc, capfd, path)
    # Exactly the lines of a good load: nothing is said about the tokenizer.
    assert lines == device_lines + [LOADED + str(path)]
    assert engine.has_model()
    assert index_token_count(engine) == 0


EXTRA_TENSOR_VARIANTS = {
    "extra F32 tensors (a seventh layer, a q_proj bias)": dict(
        extra_f32={"deltanet_layers.6.q_proj.weight": (384, 384), "deltanet_layers.0.q_proj.bias": (384,),
                   "unrelated": (3, 5)}),
    "an I32 tensor is read as f32 bits": dict(as_dtype={"deltanet_layers.1.o_norm.gate": "I32"}),
    "an empty extra tensor of another width": dict(extra_f16={"empty.half": (0, 7)}),
}


def _special_file(path, kind):
    """A FIFO without a writer (an ordinary read would block) or a link to the endless zero device."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path)
    else:
        path.symlink_to("/dev/zero")
    return path


@pytest.mark.parametrize("kind", ["fifo", "zero device"])
def test_tokenizer_that_is_not_a_regular_file_is_skipped(zc, capfd, model_dir, device_lines, tmp_path, kind):
    dst = tmp_path / "model"
    dst.mkdir()
    (dst / "model.safetensors").symlink_to(model_dir / "model.safetensors")
    _special_file(dst / "tokenizer.json", kind)
    engine, lines = construct(zc, capfd, dst)
    assert lines == device_lines + [LOADED + str(dst)]
    assert index_token_count(engine) == 0


@pytest.mark.parametrize("variant", EXTRA_TENSOR_VARIANTS, ids=list(EXTRA_TENSOR_VARIANTS))
def test_tolerated_tensors_load(zc, capfd, make_model, variant):
    path = make_model(**EXTRA_TENSOR_VARIANTS[variant])
    engine, lines = construct(zc, capfd, path)
    assert lines[-1] == LOADED + str(path)
    assert engine.has_model()


def test_weights_file_named_directly_reads_tokenizer_beside_it(zc, capfd, make_model, tmp_path):
    src = make_model(weights_name="weights.bin")
    engine, lines = construct(zc, capfd, src / "weights.bin")
    assert lines[-1] == LOADED + str(src / "weights.bin")
    assert index_token_count(engine) == 4

    # A symbolic link is followed for the file test, but the tokenizer is looked up beside the
    # path as given: here a directory without tokenizer.json.
    link = tmp_path / "linked.safetensors"
    link.symlink_to(src / "weights.bin")
    engine, lines = construct(zc, capfd, link)
    assert lines[-1] == LOADED + str(link)
    assert index_token_count(engine) == 0


def test_bare_file_name_and_empty_path_use_the_working_directory(zc, capfd, model_dir, monkeypatch):
    monkeypatch.chdir(model_dir)
    engine = zc.ZirEngine()
    assert engine.load_model("model.safetensors") is True
    assert engine.load_model("") is True
    assert engine.has_model()


# ---------------------------------------------------------------- failures

def _layer_missing(i, part, tensor):
    return f"Failed to build {part}.{i}: cannot find tensor {tensor}"


# (variant options, exact loader message)
FAILURES = {
    "missing embedding norm bias": (
        dict(missing=["embeddings.LayerNorm.bias"]),
        "Failed to build embeddings: cannot find tensor embeddings.LayerNorm.bias"),
    "word embeddings of the wrong size": (
        dict(wrong_shape={"embeddings.word_embeddings.weight": (30000, 384)}),
        "Failed to build embeddings: shape mismatch for embeddings.word_embeddings.weight, "
        "expected: [30522, 384], got: [30000, 384]"),
    "missing output projection of layer 2": (
        dict(missing=["deltanet_layers.2.o_proj.weight"]),
        _layer_missing(2, "deltanet_layers", "deltanet_layers.2.o_proj.weight")),
    "no resonance flux tensors": (
        dict(missing=["deltanet_layers.*.resonance_flux.*"]),
        _layer_missing(0, "deltanet_layers", "deltanet_layers.0.resonance_flux.W_bilinear")),
    "convolution of layer 3 without its middle axis": (
        dict(wrong_shape={"deltanet_layers.3.q_conv1d.conv.weight": (384, 4)}),
        "Failed to build deltanet_layers.3: shape mismatch for deltanet_layers.3.q_conv1d.conv.weight, "
        "expected: [384, 1, 4], got: [384, 4]"),
    "unused decay bias still required": (
        dict(missing=["deltanet_layers.5.slow_decay_bias"]),
        _layer_missing(5, "deltanet_layers", "deltanet_layers.5.slow_decay_bias")),
    "unused norm gate still shape-checked": (
        dict(wrong_shape={"deltanet_layers.1.o_norm.gate": (1, 32)}),
        "Failed to build deltanet_layers.1: shape mismatch for deltanet_layers.1.o_norm.gate, "
        "expected: [32], got: [1, 32]"),
    "missing attention norm of layer 4": (
        dict(missing=["deltanet_norms.4.weight"]),
        _layer_missing(4, "deltanet_norms", "deltanet_norms.4.weight")),
    "intermediate bias of layer 1 too short": (
        dict(wrong_shape={"deltanet_ffns.1.dense.bias": (1535,)}),
        "Failed to build ffn_intermediates.1: shape mismatch for deltanet_ffns.1.dense.bias, "
        "expected: [1536], got: [1535]"),
    "transposed output weight of layer 5": (
        dict(wrong_shape={"ffn_outputs.5.dense.weight": (1536, 384)}),
        "Failed to build ffn_outputs.5: shape mismatch for ffn_outputs.5.dense.weight, "
        "expected: [384, 1536], got: [1536, 384]"),
    "missing feed-forward norm bias of layer 0": (
        dict(missing=["ffn_norms.0.bias"]),
        _layer_missing(0, "ffn_norms", "ffn_norms.0.bias")),
    "an earlier part fails first": (
        dict(missing=["ffn_norms.0.bias", "deltanet_layers.1.q_proj.weight"]),
        _layer_missing(0, "ffn_norms", "ffn_norms.0.bias")),
    "extra F16 tensor nobody requests": (
        dict(extra_f16={"extra.half": (4, 6)}),
        re.compile(r"Failed to convert tensor extra\.half: .+")),
    "one BF16 tensor": (
        dict(as_dtype={"deltanet_norms.2.bias": "BF16"}),
        re.compile(r"Failed to convert tensor deltanet_norms\.2\.bias: .+")),
}


def _check_message(message, expected):
    if isinstance(expected, str):
        assert message == expected
    else:
        assert expected.fullmatch(message), message


@pytest.mark.parametrize("variant", FAILURES, ids=list(FAILURES))
def test_failure_table_constructor_and_load_model(zc, capfd, make_model, model_dir, variant):
    options, expected = FAILURES[variant]
    path = make_model(**options)
    engine, lines = construct(zc, capfd, path)
    assert not engine.has_model()
    assert lines[-1].startswith(LOAD_ERROR)
    _check_message(lines[-1][len(LOAD_ERROR):], expected)
    assert not any(line.startswith(LOADED) for line in lines)

    # load_model raises with the same message and keeps the model loaded before.
    good = zc.ZirEngine(str(model_dir))
    assert good.has_model()
    with pytest.raises(RuntimeError) as err:
        good.load_model(str(path))
    msg = str(err.value)
    assert msg.startswith("Failed to load model: ")
    _check_message(msg[len("Failed to load model: "):], expected)
    assert good.has_model()
    assert index_token_count(good) == 4  # the index keeps the first model's tokenizer


@pytest.mark.parametrize("dtype", ["F16", "BF16"])
def test_half_precision_file_fails_at_a_named_tensor(zc, make_model, model_writer, dtype):
    path = make_model(dtype=dtype)
    engine = zc.ZirEngine()
    with pytest.raises(RuntimeError) as err:
        engine.load_model(str(path))
    m = re.fullmatch(r"Failed to load model: Failed to convert tensor (\S+): (.+)", str(err.value))
    assert m, str(err.value)
    assert m.group(1) in {name for name, _, _ in model_writer.tensor_specs()}
    assert not engine.has_model()


def _write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path.parent


def _truncated(model_dir, tmp):
    data = (model_dir / "model.safetensors").read_bytes()
    return _write(tmp / "truncated" / "model.safetensors", data[: len(data) // 2])


def _lying_header(model_dir, tmp):
    data = bytearray((model_dir / "model.safetensors").read_bytes())
    data[0:8] = (len(data)).to_bytes(8, "little")  # the header would run past the end
    return _write(tmp / "lying" / "model.safetensors", bytes(data))


PATH_FAILURES = {
    "path does not exist": (lambda md, tmp: tmp / "nowhere" / "model",
                            lambda p: f"Model weights not found at {p}"),
    "directory without weights": (lambda md, tmp: (tmp / "empty_dir").mkdir() or tmp / "empty_dir",
                                  lambda p: f"Model weights not found at {p}"),
    "dangling symbolic link": (lambda md, tmp: (tmp / "dangling").symlink_to(tmp / "gone") or tmp / "dangling",
                               lambda p: f"Model weights not found at {p}"),
    "model.safetensors is a directory": (lambda md, tmp: (tmp / "d" / "model.safetensors").mkdir(parents=True)
                                         or tmp / "d",
                                         lambda p: "Failed to read weights: Is a directory (os error 21)"),
    "model.safetensors is a FIFO": (lambda md, tmp: _special_file(tmp / "f" / "model.safetensors", "fifo").parent,
                                    lambda p: "Failed to read weights: not a regular file"),
    "model.safetensors links to the zero device": (
        lambda md, tmp: _special_file(tmp / "z" / "model.safetensors", "zero device").parent,
        lambda p: "Failed to read weights: not a regular file"),
    "empty weights file": (lambda md, tmp: _write(tmp / "e" / "model.safetensors", b""),
                           lambda p: re.compile(r"Failed to parse safetensors: header too small.*")),
    "header length above the limit": (lambda md, tmp: _write(tmp / "h" / "model.safetensors",
                                                             (100_000_001).to_bytes(8, "little") + b"{}"),
                                      lambda p: re.compile(r"Failed to parse safetensors: header too large.*")),
    "header not UTF-8": (lambda md, tmp: _write(tmp / "u" / "model.safetensors",
                                                (6).to_bytes(8, "little") + b'{"\xff":1}'),
                         lambda p: re.compile(r"Failed to parse safetensors: .*UTF-8.*")),
    "truncated weights file": (_truncated, lambda p: re.compile(r"Failed to parse safetensors: .+")),
    "header length beyond the file": (_lying_header, lambda p: re.compile(r"Failed to parse safetensors: .+")),
}


@pytest.mark.parametrize("case", PATH_FAILURES, ids=list(PATH_FAILURES))
def test_path_and_file_failures(zc, model_dir, tmp_path, case):
    make_path, expected = PATH_FAILURES[case]
    path = make_path(model_dir, tmp_path)
    engine = zc.ZirEngine(str(model_dir))
    with pytest.raises(RuntimeError) as err:
        engine.load_model(str(path))
    msg = str(err.value)
    assert msg.startswith("Failed to load model: ")
    _check_message(msg[len("Failed to load model: "):], expected(path))
    assert engine.has_model()


def test_constructor_reports_read_and_parse_errors(zc, capfd, tmp_path):
    bad = _write(tmp_path / "bad" / "model.safetensors", b"\x01\x00")
    engine, lines = construct(zc, capfd, bad)
    assert lines[-1] == LOAD_ERROR + "Failed to parse safetensors: header too small: the file has 2 bytes, " \
                                     "fewer than the 8-byte header length"
    assert not engine.has_model()


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files whatever their permissions")
def test_unreadable_weights_file(zc, model_dir, tmp_path):
    dst = tmp_path / "locked"
    dst.mkdir()
    shutil.copy(model_dir / "model.safetensors", dst / "model.safetensors")
    os.chmod(dst / "model.safetensors", 0)
    with pytest.raises(RuntimeError, match=r"^Failed to load model: Failed to read weights: Permission denied"):
        zc.ZirEngine().load_model(str(dst))


@pytest.mark.parametrize("path", ["model\0dir", "\0", "/tmp/x\0/model.safetensors"])
def test_path_with_a_nul_character_is_a_value_error(zc, capfd, model_dir, path):
    # Never cut at the NUL and loaded from the shorter path.
    with pytest.raises(ValueError, match="^model_path: embedded null character in path$"):
        zc.ZirEngine(path)
    engine = zc.ZirEngine(str(model_dir))
    with pytest.raises(ValueError, match="^path: embedded null character in path$"):
        engine.load_model(str(model_dir) + "\0ignored")
    assert engine.has_model()


def test_empty_path_without_weights_names_the_empty_path(zc, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError) as err:
        zc.ZirEngine().load_model("")
    assert str(err.value) == "Failed to load model: Model weights not found at "


def test_load_model_after_construction_without_model(zc, capfd, model_dir):
    engine = zc.ZirEngine()
    capfd.readouterr()
    assert engine.load_model(str(model_dir)) is True
    lines = stderr_lines(capfd)
    # load_model prints nothing of its own (only the device choice).
    assert not any(line.startswith((LOADED, LOAD_ERROR)) for line in lines)
    assert engine.has_model()
    # The index's tokenizer is fixed at construction: it stays absent.
    assert index_token_count(engine) == 0
    assert engine.stats()["art_size"] == 0
