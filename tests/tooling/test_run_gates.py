"""Tests marked memory_hungry run one at a time across a run's workers, and
those marked many_children one at a time, apart from them."""

import os
import subprocess
import sys
from pathlib import Path

import pytest
from wait_support import DEADLINE  # noqa: E402

TESTS_DIR = Path(__file__).resolve().parents[1]

# Each test says it runs, then looks for the others for a while: where the
# gate lets more through than it should, one of them sees too many at once.
# A test comes to the gate once its worker has set it up (ARRIVED, before
# any fixture): once all three have come, those the gate lets through at
# once are through it within moments, so the look ends a second after that
# (or after 5 s, when one worker runs two of them one after the other).
ARRIVED = '''\
import os, pathlib
import pytest
@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    (pathlib.Path(os.environ["GATE_ARRIVED"]) / item.callspec.id).touch()
'''
GATED = '''\
import os, pathlib, time
import pytest
RUNNING = pathlib.Path(os.environ["GATE_RUNNING"])
ARRIVED = pathlib.Path(os.environ["GATE_ARRIVED"])
@pytest.mark.{marker}
@pytest.mark.parametrize("i", range(3))
def test_gated(i):
    mine = RUNNING / str(i)
    mine.touch()
    try:
        end = time.monotonic() + 5
        seen = 1
        while time.monotonic() < end and seen <= {limit}:
            if len(list(ARRIVED.iterdir())) == 3:
                end = min(end, time.monotonic() + 1)
            seen = len(list(RUNNING.iterdir()))
            time.sleep(0.05)
        assert seen <= {limit}, seen
    finally:
        mine.unlink()
'''


@pytest.mark.parametrize("marker, limit", [("memory_hungry", 1), ("many_children", 1)])
def test_a_gated_tests_run_no_more_at_once_than_their_gate_lets(tmp_path, marker, limit):
    suite = tmp_path / "suite"
    running = tmp_path / "running"
    arrived = tmp_path / "arrived"
    for folder in (suite, running, arrived):
        folder.mkdir()
    (suite / "pytest.ini").write_text("[pytest]\n")
    (suite / "conftest.py").write_text(ARRIVED)
    (suite / "test_gated.py").write_text(GATED.format(marker=marker, limit=limit))
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST")}
    env.update(GATE_RUNNING=str(running), GATE_ARRIVED=str(arrived), PYTHONPATH=str(TESTS_DIR))
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "run_gates", "-p", "no:cacheprovider",
                           "-n", "3", "-q", f"--basetemp={tmp_path / 'base'}"],
                          cwd=suite, env=env, capture_output=True, text=True, timeout=DEADLINE)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "3 passed" in done.stdout
