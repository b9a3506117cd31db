"""The process that reports for the workers lets a passed test's reports go,
and the summary still shows everything it shows of a failure or a named pass."""

import os
import subprocess
import sys
from pathlib import Path

import pytest
from wait_support import DEADLINE  # noqa: E402

TESTS_DIR = Path(__file__).resolve().parents[1]

SUITE = '''\
import pytest

@pytest.fixture
def said():
    print("SETUP-OF-" + __import__("os").environ["PYTEST_CURRENT_TEST"].split("::")[1].split(" ")[0])
    yield
    print("TEARDOWN-OF-" + __import__("os").environ["PYTEST_CURRENT_TEST"].split("::")[1].split(" ")[0])

def test_fails(said):
    print("CALL-OF-test_fails")
    assert False

def test_passes(said):
    print("CALL-OF-test_passes")

@pytest.mark.parametrize("n", range(20))
def test_many(n):
    pass
'''

# Says, at the session's end, how many reports the terminal still holds.
COUNTER = '''\
import pytest

@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session):
    stats = session.config.pluginmanager.get_plugin("terminalreporter").stats
    print("KEPT", len(stats.get("", [])), len(stats.get("passed", [])), len(stats.get("failed", [])))
'''


@pytest.mark.parametrize("asked, passes_shown, kept_setups", [
    ([], False, 1),          # the failed test's teardown only
    (["-rA"], True, 44),     # every report, as -rA shows each pass
])
def test_a_passed_tests_reports_are_let_go_and_the_summary_shows_as_much(
        tmp_path, asked, passes_shown, kept_setups):
    suite = tmp_path / "suite"
    suite.mkdir()
    (suite / "pytest.ini").write_text("[pytest]\n")
    (suite / "test_said.py").write_text(SUITE)
    (suite / "report_counter.py").write_text(COUNTER)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST")}
    env["PYTHONPATH"] = os.pathsep.join([str(TESTS_DIR), str(suite)])
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "report_memory", "-p", "report_counter",
                           "-p", "no:cacheprovider", "-n", "2", *asked, "test_said.py"],
                          cwd=suite, env=env, capture_output=True, text=True, timeout=DEADLINE)
    out = done.stdout
    assert done.returncode == 1 and "1 failed, 21 passed" in out, out + done.stderr
    # The failure with all it captured, its teardown's too.
    for line in ("SETUP-OF-test_fails", "CALL-OF-test_fails", "TEARDOWN-OF-test_fails",
                 "Captured stdout teardown"):
        assert line in out, out
    # A pass's captures only where the summary names passes.
    for line in ("CALL-OF-test_passes", "TEARDOWN-OF-test_passes"):
        assert (line in out) == passes_shown, out
    assert f"KEPT {kept_setups} 21 1" in out, out
