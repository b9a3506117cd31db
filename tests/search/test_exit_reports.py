"""However an agent's process ends while a search's worker is inside a
template step, nothing of the package's is left for the interpreter's
teardown: no instance of the bindings reported as leaked, no crash, and the
worker has ended before the interpreter finalises. Each exit runs in a real
child process against the loopback platform (exit_reports_driver.py), whose
stderr is read whole."""

import os
import re
import signal
import subprocess
import sys

import pytest
from child_support import interrupt_when

from tests.platform.conftest import era_root, platform  # noqa: F401
from wait_support import DEADLINE  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DRIVER = os.path.join(HERE, "exit_reports_driver.py")

pytestmark = pytest.mark.search_processes


def _env():
    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    return env


def _run(platform, tmp_path, how):
    args = [sys.executable, DRIVER, platform.url, str(tmp_path / "data"), how]
    if how not in ("interrupted", "fault-interrupted", "caught"):
        proc = subprocess.run(args, cwd=tmp_path, env=_env(), capture_output=True, text=True,
                              timeout=DEADLINE)
        return proc, proc.stdout
    seen, warned = [], []

    def stopping(child):
        if not seen or not seen[-1].startswith("stopping"):
            seen.append(child.stdout.readline())
            assert seen[-1], seen
            return False
        # stop() is waiting on the worker, held in its step, once it says so.
        warned.append(child.stderr.readline())
        assert warned[-1], warned
        return warned[-1].startswith("stop(): waiting for the template 'sleepy'")

    proc = interrupt_when(args, stopping, step=0, cwd=tmp_path, env=_env())
    proc.stderr = "".join(warned) + proc.stderr
    return proc, "".join(seen) + proc.stdout


# (how the process ends, its exit status, what it printed before it left)
EXITS = [
    # Ctrl-C while stop() waits on the step: a join interrupted so marks the
    # worker as ended in Python 3.11 although it runs on; the search was let
    # go of with the worker inside it, which kept its loader and sandbox
    # alive into the teardown (or crashed the process there).
    ("interrupted", -signal.SIGINT, ["stepping True", "stopping"]),
    ("fault-interrupted", -signal.SIGINT, ["stepping True", "faulted True", "stopping"]),
    # The same interruption caught by the script: the worker still in its
    # step is a search still running.
    ("caught", 0, ["stepping True", "stopping", "interrupted True", "leaving"]),
    ("busy", 0, ["stepping True", "leaving"]),  # never stopped: the exit stops it
    ("fault-busy", 0, ["stepping True", "faulted True", "leaving"]),
    # The search's error raised out of the script: its traceback holds the
    # script's frame, and the handle in it, into the teardown.
    ("fault-raised", 1, ["stepping True", "faulted True"]),
]


@pytest.mark.parametrize("how,status,said", EXITS, ids=[e[0] for e in EXITS])
def test_an_exit_with_a_worker_inside_its_step_leaves_nothing_for_the_teardown(
        platform, tmp_path, how, status, said):
    proc, out = _run(platform, tmp_path, how)
    err = proc.stderr
    assert proc.returncode == status, (proc.returncode, out, err[-3000:])
    assert out.splitlines() == said + ["worker at exit: ended"], (out, err[-3000:])
    for report in ("leaked", "Fatal Python error", "already executing", "Search template"):
        assert report not in err, (report, err[-3000:])
    # The stop at exit may say that it waits on the step, or on the
    # evaluation the worker went on to once its step returned, after the rest.
    lines = [line for line in err.rstrip().splitlines()
             if not line.startswith(("stop(): waiting for the template 'sleepy'",
                                     "stop(): waiting for 1 worker to finish an evaluation"))]
    if how.endswith(("interrupted", "caught")):
        # The Ctrl-C kept for stop()'s end is said as it comes, before the
        # waits that follow it are over: what stop() still waits for, that it
        # goes on, and the way out now.
        noted = [i for i, line in enumerate(err.splitlines())
                 if line.startswith("stop(): Ctrl-C noted")]
        ended = [i for i, line in enumerate(err.splitlines())
                 if line.startswith("stop() returned after")]
        assert len(noted) == 1 and ended and noted[0] < ended[0], err[-3000:]
        assert re.fullmatch(
            r"stop\(\): Ctrl-C noted; stop\(\) goes on, waiting for the template 'sleepy' to "
            r"return from its step on 1 worker(?: and the search's [a-z, ]+ threads? to end)? "
            r"\(up to \d+ s more\), so that nothing of the search runs on once it returns; it "
            r"then raises KeyboardInterrupt\. Press Ctrl-C again to leave stop\(\) now, leaving "
            r"what it waits for running", err.splitlines()[noted[0]]), err.splitlines()[noted[0]]
    if how.endswith("interrupted"):
        # The interruption is reported as usual: stop()'s own traceback.
        assert lines[-1] == "KeyboardInterrupt", err[-3000:]
        assert "handle.stop()" in err, err[-3000:]
    if how == "fault-raised":
        assert lines[-1].startswith("brindlecap.search_templates._legacy.SearchError: "), err[-3000:]
