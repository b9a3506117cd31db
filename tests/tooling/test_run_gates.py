"""Tests marked memory_hungry run one at a time across a run's workers, and
those marked many_children one at a time, apart from them; the tests of a
file marked search_processes only as many at a time as the run's height
leaves room for."""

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


# A height of 1 MB leaves room for no search process beside the run's own:
# each such test waits for the others, and still runs.
@pytest.mark.parametrize("marker, limit, height", [
    ("memory_hungry", 1, None), ("many_children", 1, None), ("search_processes", 1, "1")])
def test_a_gated_tests_run_no_more_at_once_than_their_gate_lets(tmp_path, marker, limit, height):
    suite = tmp_path / "suite"
    running = tmp_path / "running"
    arrived = tmp_path / "arrived"
    for folder in (suite, running, arrived):
        folder.mkdir()
    (suite / "pytest.ini").write_text("[pytest]\n")
    (suite / "conftest.py").write_text(ARRIVED)
    (suite / "test_gated.py").write_text(GATED.format(marker=marker, limit=limit))
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST")}
    env.pop("TESTS_HEIGHT_MB", None)
    env.update(GATE_RUNNING=str(running), GATE_ARRIVED=str(arrived), PYTHONPATH=str(TESTS_DIR))
    if height is not None:
        env["TESTS_HEIGHT_MB"] = height
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "run_gates", "-p", "no:cacheprovider",
                           "-n", "3", "-q", f"--basetemp={tmp_path / 'base'}"],
                          cwd=suite, env=env, capture_output=True, text=True, timeout=DEADLINE)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "3 passed" in done.stdout


SIDE_BY_SIDE = '''\
import os, pathlib, time
import pytest
RUNNING = pathlib.Path(os.environ["GATE_RUNNING"])
pytestmark = pytest.mark.search_processes
@pytest.mark.parametrize("i", range(2))
def test_side_by_side(i):
    (RUNNING / str(i)).touch()
    end = time.monotonic() + float(os.environ["GATE_DEADLINE"])
    while len(list(RUNNING.iterdir())) < 2:
        assert time.monotonic() < end, "the other test never ran beside this one"
        time.sleep(0.05)
'''


def test_tests_that_start_searches_run_side_by_side_while_the_height_leaves_room(tmp_path):
    suite = tmp_path / "suite"
    running = tmp_path / "running"
    suite.mkdir()
    running.mkdir()
    (suite / "pytest.ini").write_text("[pytest]\n")
    (suite / "test_side_by_side.py").write_text(SIDE_BY_SIDE)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST")}
    env.update(GATE_RUNNING=str(running), GATE_DEADLINE=str(DEADLINE / 2), PYTHONPATH=str(TESTS_DIR),
               TESTS_HEIGHT_MB=str(1 << 20))
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "run_gates", "-p", "no:cacheprovider",
                           "-n", "2", "--dist", "load", "-q", f"--basetemp={tmp_path / 'base'}"],
                          cwd=suite, env=env, capture_output=True, text=True, timeout=DEADLINE)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "2 passed" in done.stdout
