"""The page on an agent's local state: its samples that read and copy the
tracking store, pasted one after the other as a reader pastes them, work on
the same data directory."""

import sqlite3
import subprocess
import sys

import pytest

from tests.tooling.doc_pages import indented_samples, section
from tests.tooling.test_readme import CONSOLE, readers_env
from wait_support import DEADLINE  # noqa: E402

# The page's samples, pasted, run in a process of their own (some 110 MB).
pytestmark = pytest.mark.search_processes


def test_the_read_and_the_backup_samples_work_on_the_data_directory_they_name(tmp_path):
    from brindlecap.search_tracking import SearchTracker

    text, _ = section("Reading the tracking store")
    read, backup = indented_samples(text)
    env, home = readers_env(tmp_path)
    agent = home / "agents" / "one"
    agent.mkdir(parents=True)
    tracker = SearchTracker(str(agent))
    try:
        for n in range(3):
            tracker.record_signal_evaluation({"op": f"g{n}"}, None, 7, n == 0, "core", "{}",
                                             signal_pool_id="alpha")
    finally:
        tracker.close()
    work = tmp_path / "work"
    work.mkdir()

    def paste(code):
        done = subprocess.run([sys.executable, "-c", CONSOLE], input=code, cwd=work, env=env,
                              capture_output=True, text=True, timeout=DEADLINE)
        assert done.returncode == 0 and "Traceback" not in done.stderr, done.stdout + done.stderr
        return done.stdout

    assert paste(read + "print(len(evaluations))\n").split() == ["3"]
    paste(backup)
    copy = sqlite3.connect(f"file:{work / 'copy.db'}?mode=ro", uri=True)
    try:
        assert copy.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        assert copy.execute("SELECT COUNT(*) FROM signal_evaluations").fetchone() == (3,)
    finally:
        copy.close()
