"""Which interpreter the README's commands run: `make -n` (a dry run, nothing is installed) shows
every Python step of `make test`, `make demo` and `make test-sanitize` on the interpreter that
scripts/project-python.sh chooses, while the set-up step still gets the one asked for."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PROJECT_VENV_PYTHON = str(ROOT / ".venv" / "bin" / "python")
SYSTEM_PYTHON = "/usr/bin/python3"

# The Python steps of the three targets, each recognised by a piece of its command line.
PYTHON_STEPS = {
    "pip install": r" -m pip install ",
    "pytest": r" -m pytest ",
    "installed-module check": r"zir_candle\.__file__",
    "demo": r" examples/demo\.py",
    "sanitizer report": r" tools/sanitizer_report\.py",
    "leftover-process check": r" tools/leftover_processes\.py",
    "cmake configure": r"-DPython_EXECUTABLE=",
}

pytestmark = pytest.mark.skipif(shutil.which("make") is None, reason="needs make")


def plain_env(**extra):
    """The environment without an active virtual environment or the outer make's flags."""
    env = {k: v for k, v in os.environ.items() if k not in ("VIRTUAL_ENV", "MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    env.update(extra)
    return env


def interpreter_state(python):
    """'in-venv', 'managed' (pip refuses it, PEP 668), 'plain', or None when it does not run."""
    code = ("import os, sys, sysconfig; print('in-venv' if sys.prefix != sys.base_prefix else 'managed' "
            "if os.path.isfile(os.path.join(sysconfig.get_path('stdlib'), 'EXTERNALLY-MANAGED')) else 'plain')")
    try:
        out = subprocess.run([python, "-c", code], capture_output=True, text=True, env=plain_env(), timeout=60)
    except OSError:
        return None
    return out.stdout.strip() if out.returncode == 0 else None


def dry_run(asked, virtual_env=None):
    env = plain_env() if virtual_env is None else plain_env(VIRTUAL_ENV=str(virtual_env))
    out = subprocess.run(["make", "-n", "-C", str(ROOT), f"PYTHON={asked}", "test", "demo", "test-sanitize"],
                         capture_output=True, text=True, env=env, timeout=120, check=True)
    return out.stdout.splitlines()


def fake_virtual_env(tmp_path):
    python = tmp_path / "venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text("#!/bin/sh\n")
    python.chmod(0o755)
    return python.parent.parent, str(python)


def assert_steps_run(lines, asked, expected):
    deps = [line for line in lines if "scripts/install-deps.sh" in line]
    assert deps and all(re.search(f"PYTHON='?{re.escape(asked)}'? ", line) for line in deps), deps
    found = set()
    for line in lines:
        for step, pattern in PYTHON_STEPS.items():
            if re.search(pattern, line):
                found.add(step)
                assert expected in line, (step, line)
                if expected != asked:
                    assert asked not in line, (step, line)
    assert found == set(PYTHON_STEPS)


def test_externally_managed_interpreter_runs_every_step_in_the_checkout_venv(tmp_path):
    if interpreter_state(SYSTEM_PYTHON) != "managed":
        pytest.skip(f"{SYSTEM_PYTHON} is not an externally managed interpreter here")
    assert_steps_run(dry_run(SYSTEM_PYTHON), SYSTEM_PYTHON, PROJECT_VENV_PYTHON)
    # An active virtual environment is used instead of making one.
    venv_dir, venv_python = fake_virtual_env(tmp_path)
    assert_steps_run(dry_run(SYSTEM_PYTHON, venv_dir), SYSTEM_PYTHON, venv_python)


def test_interpreter_that_pip_may_install_into_is_used_as_given():
    # The interpreter running these tests: one that pip installs into (a plain one such as
    # pyenv's, or a virtual environment's), never replaced.
    if interpreter_state(sys.executable) not in ("plain", "in-venv"):
        pytest.skip("the tests run on an externally managed interpreter")
    assert_steps_run(dry_run(sys.executable), sys.executable, sys.executable)
