"""The thread pool under an address-space limit (RLIMIT_AS, as batch schedulers set) and a thread
limit (RLIMIT_NPROC): the first batch call sets the pool up, and whatever room is left, it either
stores the batch or raises with the engine unchanged; a later call stores it once the limit is
lifted; no process spins or aborts because a thread could not start or the pool could not be set
up.

Each case runs in a process forked from a child interpreter that has imported the module and
never used the pool (the pool is set up once per process, and a process with pool threads must
not fork). The sanitizer job skips this file: its runtime reserves far more address space than any
of these limits."""
import json
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from child_env import module_env, sanitizer_runtime_preloaded

pytestmark = pytest.mark.skipif(sanitizer_runtime_preloaded(),
                                reason="the sanitizer runtime reserves more address space than the limits leave")

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
ENGINES = ["crystalline", "hybrid"]
DOCS = 2000
# Room above the process size, in MiB: every step up to 40, then a few where glibc's per-thread
# malloc arenas (64 MiB each) can take the room of thread stacks.
HEADROOMS = list(range(1, 41)) + [48, 64, 96, 128, 192, 256]
CASE_TIMEOUT = 20  # seconds for one forked case (it takes well under one); a case that spins is killed

CHILD = textwrap.dedent(r'''
    import json, os, resource, select, signal, sys, time
    sys.path.insert(0, sys.argv[1])
    import zir_candle as zc
    from engine_state import DIM, batch, snapshot

    plan = json.loads(sys.argv[2])
    inputs = batch(plan["docs"], DIM)

    def threads():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))

    def canonical(state):
        return json.dumps(state, sort_keys=True, default=repr)

    def process_size():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")

    def make(kind):
        if kind == "crystalline":
            e = zc.ZirEngine()
            e.set_crystalline_corpus_mean([0.0] * DIM)
            return e, e.add_crystalline_docs
        e = zc.ZirEngine(backend="obx_dropin")
        e.create_hybrid_engine(DIM, [0.0] * DIM)
        return e, e.add_hybrid_docs

    def case(kind, limit, value):
        """Runs in the forked process: the call under the limit, then with the limit lifted."""
        e, add = make(kind)
        before = snapshot(e)
        alone = threads()
        if limit == "as":
            resource.setrlimit(resource.RLIMIT_AS, (process_size() + value * 2**20, resource.RLIM_INFINITY))
        else:  # a user of its own, allowed `value` threads beside this one
            uid = 100000 + os.getpid()
            try:
                os.setresgid(uid, uid, uid)
                os.setresuid(uid, uid, uid)
            except OSError:  # a user namespace without that user
                return {"outcome": "no user"}
            resource.setrlimit(resource.RLIMIT_NPROC, (1 + value, resource.getrlimit(resource.RLIMIT_NPROC)[1]))
        try:
            add(*inputs)
            outcome = "stored"
        except BaseException as exc:  # the internal fault derives from BaseException
            outcome = type(exc).__name__
        limited = snapshot(e)
        peak = threads()
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        if limit == "nproc":
            hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]
            resource.setrlimit(resource.RLIMIT_NPROC, (hard, hard))
        if outcome != "stored":
            add(*inputs)
        return {"outcome": outcome, "unchanged": limited == before, "limited": canonical(limited),
                "after": canonical(snapshot(e)), "threads": peak, "alone": alone}

    def forked(kind, limit, value):
        """The case's report, or how its process ended when it did not report."""
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            try:
                report = case(kind, limit, value)
            except BaseException as exc:
                report = {"outcome": "error", "error": repr(exc)}
            os.write(write_end, json.dumps(report).encode())
            os._exit(0)
        os.close(write_end)
        deadline = time.monotonic() + plan["timeout"]
        data, status = b"", None
        while status is None and time.monotonic() < deadline:
            if select.select([read_end], [], [], 0.05)[0]:
                data += os.read(read_end, 1 << 16)
            done, code = os.waitpid(pid, os.WNOHANG)
            if done:
                status = code
        if status is None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(read_end)
            return {"outcome": "hang"}
        while chunk := os.read(read_end, 1 << 16):
            data += chunk
        os.close(read_end)
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            return {"outcome": "died", "status": status}
        return json.loads(data)

    # Forking is only sound while this process has a single thread.
    assert threads() == 1, "the pool was set up before the cases forked"
    reference = {kind: forked(kind, "as", 1 << 20) for kind in plan["engines"]}
    reports = []
    for kind, limit, value in plan["cases"]:
        report = forked(kind, limit, value)
        report.update(kind=kind, limit=limit, value=value)
        report["reference"] = reference[kind].get("after")
        reports.append(report)
    print(json.dumps(reports))
''')


def run_child(cases, num_threads):
    """Runs the cases, forked one by one from one child interpreter, and returns their reports."""
    plan = {"docs": DOCS, "engines": ENGINES, "cases": cases, "timeout": CASE_TIMEOUT}
    env = module_env()
    env.pop("ZIR_NUM_THREADS", None)
    if num_threads is not None:
        env["ZIR_NUM_THREADS"] = str(num_threads)
    out = subprocess.run([sys.executable, "-c", CHILD, TESTS_DIR, json.dumps(plan)], env=env,
                         capture_output=True, text=True, timeout=CASE_TIMEOUT * (len(cases) + 2))
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def check(reports):
    """Every case ended normally; a raise left the engine as it was; every batch got stored."""
    assert reports
    for r in reports:
        where = f"{r['kind']} under {r['limit']}={r['value']}"
        assert r["outcome"] not in ("hang", "died", "error"), f"{where}: {r}"
        assert r["reference"] is not None
        assert r["alone"] == 1, f"{where}: the pool was set up before the call under the limit"
        if r["outcome"] == "stored":
            assert r["limited"] == r["reference"], where
        else:
            assert r["outcome"] in ("InternalFault", "MemoryError"), f"{where}: {r['outcome']}"
            assert r["unchanged"], f"{where}: a call that raised changed the engine"
        assert r["after"] == r["reference"], f"{where}: the call after the limit was lifted did not store the batch"


def in_groups(cases, groups):
    return [cases[i::groups] for i in range(groups)]


# The pool of two threads, the default pool (the CPU count; two on a two-CPU machine) and a pool
# of eight threads, so that the path where pool threads start further threads is taken too.
@pytest.mark.parametrize("num_threads", [2, None, 8], ids=["2-threads", "default", "8-threads"])
def test_a_batch_under_an_address_space_limit(num_threads):
    cases = [[kind, "as", mib] for kind in ENGINES for mib in HEADROOMS]
    with ThreadPoolExecutor(max_workers=2) as ex:
        reports = [r for part in ex.map(lambda c: run_child(c, num_threads), in_groups(cases, 2)) for r in part]
    check(reports)
    # Where the limit leaves room for them, the call runs on pool threads, not alone.
    if num_threads == 8:
        assert max(r["threads"] for r in reports) >= 4, "no case ran with more than one pool thread"


@pytest.mark.skipif(os.geteuid() != 0, reason="runs each case as a user of its own, which needs root")
def test_a_batch_under_a_thread_limit():
    # 0 to 4 more threads allowed beside the calling one, with pools of two and eight threads.
    cases = [[kind, "nproc", n] for kind in ENGINES for n in range(5)]
    with ThreadPoolExecutor(max_workers=2) as ex:
        reports = [r for part in ex.map(lambda t: run_child(cases, t), [2, 8]) for r in part]
    if any(r["outcome"] == "no user" for r in reports):
        pytest.skip("no user of its own can be made here")
    check(reports)
