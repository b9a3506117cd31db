"""What a search's worker still does once stop() has returned: a worker held
inside the search's own evaluation (or inside the template's step) as stop()
runs, then the data directory removed, as the README's TemporaryDirectory
block removes it once the search has stopped; and a script that ends right
after stop() (or without it) with the worker still inside its evaluation.
Each runs in a real child process against the loopback platform
(stopped_search_driver.py)."""

import json
import os
import subprocess
import sys

import pytest

from tests.platform.conftest import era_root, platform  # noqa: F401
from wait_support import DEADLINE  # noqa: E402

pytestmark = pytest.mark.search_processes

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DRIVER = os.path.join(HERE, "stopped_search_driver.py")


def _run(platform, tmp_path, where, how):
    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run([sys.executable, DRIVER, platform.url, str(tmp_path), where, how],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=DEADLINE)


@pytest.mark.parametrize("where", ["evaluation", "step"])
def test_a_worker_that_outlives_stop_never_ends_the_search_as_failed(platform, tmp_path, where):
    proc = _run(platform, tmp_path, where, "removed")
    out, err = proc.stdout.splitlines(), proc.stderr
    assert proc.returncode == 0, (proc.stdout, err[-3000:])
    assert out[:2] == ["holding True", "stopped"], (proc.stdout, err[-3000:])
    said = json.loads(out[2])
    # stop() returned with the worker still held, and said so.
    assert any(e.startswith("stop() returned after ") for e in said["errors"]), said
    # The worker then met the removed folder: nothing of it ends the
    # stopped search, announces an end into the gone folder or makes it
    # again, and status() answers.
    assert said["ended"] and said["running"] is False and said["error_code"] is None, said
    assert not said["fatal"] and not said["remade"], said
    for line in ("DATABASE_WRITE_FAILED", "callback dispatch failed", "event failure"):
        assert line not in err, (line, err[-3000:])
    assert "Fatal Python error" not in err and "leaked" not in err, err[-3000:]


@pytest.mark.parametrize("how", ["exit-stopped", "exit-running"])
def test_the_exit_says_that_it_waits_for_an_evaluation_and_waits_only_as_long_as_it_takes(
        platform, tmp_path, how):
    # The held evaluation goes on only once the exit has said that it waits
    # for it: a process that never says so never ends its evaluation, and
    # the exit's own bound (300 s) would then outlast the test's deadline.
    proc = _run(platform, tmp_path, "evaluation", how)
    err = proc.stderr
    assert proc.returncode == 0, (proc.stdout, err[-3000:])
    assert proc.stdout.split() == ["holding", "True", "leaving"], (proc.stdout, err[-3000:])
    waits = [line for line in err.splitlines() if line.startswith("At exit: waiting")]
    assert len(waits) == 1, err[-3000:]
    agent = repr(str(tmp_path / "agent"))
    assert waits[0].startswith("At exit: waiting up to "), waits
    assert f" s for 1 worker of the search on {agent} to finish the evaluation it is in: " in waits[0]
    assert "call os._exit() once stop() has returned" in waits[0], waits
    assert "Fatal Python error" not in err and "leaked" not in err, err[-3000:]
