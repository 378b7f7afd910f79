"""tools/leftover_processes.py, the sanitizer job's last step: it finds the processes that carry
the job's mark in their environment and are still running after a grace period, ends them and
fails; processes that end within the grace period, or carry another mark, pass."""
import importlib.util
import os
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

TOOL = Path(__file__).resolve().parents[2] / "tools" / "leftover_processes.py"
GRACE = 2.0
MARK_NAME = "ZIR_TEST_JOB"

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="needs /proc")


@pytest.fixture(scope="module")
def tool():
    spec = importlib.util.spec_from_file_location("leftover_processes", TOOL)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def start(seconds, env_mark):
    """A process that sleeps `seconds`, with `env_mark` (NAME=VALUE) in its environment, returned
    once it runs. Popen returns as soon as the exec has closed the child's descriptors, which is
    before the kernel has set up the new environment: a check right then reads an empty
    /proc/PID/environ on a loaded machine. The child's first line says it has started."""
    name, value = env_mark.split("=", 1)
    code = f"import time; print('started', flush=True); time.sleep({seconds})"
    proc = subprocess.Popen([sys.executable, "-c", code], env=dict(os.environ, **{name: value}),
                            stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "started\n"
    return proc


@pytest.mark.parametrize("seconds, marked, left", [
    (60, True, True),            # outlives the grace period: reported and ended
    (GRACE / 4, True, False),    # still exiting when the check starts: waited for
    (60, False, False),          # another run's mark: not this job's
])
def test_reports_and_ends_only_the_job_processes_still_running(tool, capsys, seconds, marked, left):
    mark = f"{MARK_NAME}={uuid.uuid4().hex}"
    proc = start(seconds, mark if marked else f"{MARK_NAME}={uuid.uuid4().hex}")
    try:
        status = tool.main(["leftover_processes.py", mark], grace=GRACE)
        assert status == (1 if left else 0)
        err = capsys.readouterr().err
        assert (f"pid {proc.pid}:" in err) == left
        if left:
            assert proc.wait(timeout=5) < 0  # killed by the check
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()

