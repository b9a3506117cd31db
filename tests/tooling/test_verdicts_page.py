"""The page on reading each submission's verdict: its session, pasted as a
reader pastes it, prints what the page says it prints, and the columns the
page describes are the store's own."""

import sqlite3

import pytest

from tests.tooling.doc_pages import line_block, section
from tests.tooling.test_readme import checkout_state, pasted, readers_env

# The page's session, pasted, runs a search (some 150 MB with the compiler
# beside it).
pytestmark = pytest.mark.search_processes

SESSION = "A session that reads each verdict"


@pytest.mark.slow
def test_the_verdicts_session_runs_as_pasted_and_prints_what_the_page_says(tmp_path):
    _, blocks = section(SESSION)
    assert len(blocks) == 1, "the section holds one Python block"
    printed = line_block(lambda line: line.startswith("1 passed")).splitlines()
    before = checkout_state()
    env, _ = readers_env(tmp_path)
    done = pasted(blocks[0], env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Traceback" not in done.stderr, done.stderr
    # Each evaluation with the submission made of it: the passed graph's
    # accepted, the two rejected ones never submitted.
    assert done.stdout.splitlines() == printed, done.stdout
    assert checkout_state() == before


def test_the_columns_the_page_describes_are_the_stores_own(tmp_path):
    from brindlecap.search_tracking import SearchTracker

    text, _ = section("Evaluations and submissions")
    described = [line.split("|")[1].strip() for line in text.splitlines()
                 if line.startswith("| `")]
    described = [name.strip("` ") for cell in described for name in cell.split(",")]
    (tmp_path / "agent").mkdir()
    tracker = SearchTracker(str(tmp_path / "agent"))
    try:
        path = tracker.get_db_info()["path"]
    finally:
        tracker.close()
    conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        columns = [row[1] for row in conn.execute("PRAGMA table_info(signal_submission_status)")]
    finally:
        conn.close()
    assert described == columns
