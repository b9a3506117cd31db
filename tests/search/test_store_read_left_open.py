"""A read that another program leaves open on the tracking store while a
search runs: a second SQLite connection with a transaction begun and not
ended (`BEGIN; SELECT ...`), or the read-only connection the docs show with a
cursor not read to its end, as a notebook leaves it. SQLite cannot start its
log again while the read lasts, so the log grows with every commit of the
search: the search says so (its status and its log), with the log's length,
since when and what to do, and says the hold's end once the read is let go.
Through `search()` against the loopback platform, with SQLite's own files as
the witness."""

from __future__ import annotations

import contextlib
import logging
import os
import sqlite3
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Store, wait_until  # noqa: E402

import brindlecap.search_templates as templates  # noqa: E402
from brindlecap import _tracking_db  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402

platform = run.two_era_platform("read-left-open-era")

HELD = "The tracking store's log "


@contextlib.contextmanager
def transaction_left_open(db_path, table="signal_evaluations"):
    """`BEGIN; SELECT ...` in the sqlite3 tool or a database browser."""
    other = sqlite3.connect(db_path, isolation_level=None)
    other.execute("BEGIN")
    other.execute(f"SELECT COUNT(*) FROM {table}").fetchone()
    try:
        yield lambda: other.execute("COMMIT")
    finally:
        other.close()


@contextlib.contextmanager
def cursor_left_unread(db_path, table="signal_evaluations"):
    """The docs' read-only connection, a cursor read one row at a time and
    left there (a notebook cell that showed the first rows)."""
    other = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    cursor = other.execute(f"SELECT rowid FROM {table}")
    assert cursor.fetchone() is not None
    try:
        yield lambda: cursor.fetchall()
    finally:
        other.close()


READS = {"transaction": transaction_left_open, "cursor": cursor_left_unread}


def _small_log(monkeypatch, tracker):
    # The log held past a few dozen frames, looked at often, and copied back
    # every few dozen: what a day of searching does in megabytes, done here
    # in a few passes.
    monkeypatch.setattr(_tracking_db.TrackingDatabase, "LOG_USUAL_FRAMES", 30)
    monkeypatch.setattr(_tracking_db.TrackingDatabase, "LOG_HELD_FRAMES", 60)
    monkeypatch.setattr(_tracking_db.TrackingDatabase, "LOG_LOOK_SECONDS", 0.05)
    with tracker._lock:
        tracker._conn.execute("PRAGMA wal_autocheckpoint=20")


def _log_lines(handle, after=0):
    """The search's status lines of the store's log, from the `after`th on
    (the end of a hold stays said where it was; a hold after it is said
    after it)."""
    return [e for e in handle.status().errors if e.startswith(HELD)][after:]


def _log_at_rest(tracker, handle):
    """No read holds the store's log, nor is a hold said: SQLite's index
    puts the log at its usual length, and the search's status says no hold
    but the ends of earlier ones. The test's own reads of the store (its
    waits for the records) are reads like any other: on a busy machine they
    meet the search's checkpoints over enough of its commits that the log
    is held past its length for a moment, and the line of that short hold,
    or of its end, would be taken for that of the read under test. At its usual length, with no other
    read, the log is held past it only by a read begun from here on. (The
    length first: a hold still said once the log has started again is said
    over at the next look.)"""
    db = tracker._db
    with db.lock:
        got = db._log_in_use()
    return (got is not None and got[0] <= db.LOG_USUAL_FRAMES
            and not [e for e in _log_lines(handle) if " was let go by " not in e])


def _since(line):
    """Since when a line of the store's log says its read is open."""
    return line.split(" open since about ", 1)[1].split(" (a transaction", 1)[0]


@pytest.mark.parametrize("read", list(READS))
def test_a_read_left_open_beside_a_search_is_said_with_the_logs_length_and_its_end_once_let_go(
        platform, tmp_path, monkeypatch, caplog, read):
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.1)
    graphs = [run.PLANTED] + [run.passing(i) for i in range(1, 1000)]
    with run.onboarded(platform, tmp_path) as agent:
        db = agent.tracker._db_path
        _small_log(monkeypatch, agent.tracker)
        store = Store(agent.tracker)
        handle = templates.search(run.Proposals(graphs), n_jobs=1)
        try:
            assert wait_until(lambda: run.settled(store, [run.PLANTED])), handle.status()
            assert wait_until(lambda: _log_at_rest(agent.tracker, handle)), handle.status()
            earlier = len(_log_lines(handle))
            with caplog.at_level(logging.WARNING, logger="brindlecap.search_tracking"):
                with READS[read](db) as let_go:
                    began = len(caplog.records)
                    before = os.path.getsize(db + "-wal")
                    assert wait_until(lambda: [e for e in _log_lines(handle, earlier) if " has grown to " in e]), \
                        handle.status()
                    [line] = _log_lines(handle, earlier)
                    # The log grows while the read lasts (here past twice
                    # its length as the hold was said, over many looks of
                    # the watch), and the hold is said for as long: nothing
                    # says it over meanwhile.
                    grown = max(before, os.path.getsize(db + "-wal"))
                    assert wait_until(lambda: os.path.getsize(db + "-wal") > 2 * grown)
                    [lasting] = _log_lines(handle, earlier)
                    while_held = [r.getMessage() for r in caplog.records[began:]]
                    let_go()
                    assert wait_until(lambda: [e for e in _log_lines(handle, earlier) if "was let go by" in e]), \
                        handle.status()
            status = handle.status()
        finally:
            handle.stop()
        store.close()
    assert line.startswith(f"{HELD}{db + '-wal'!r} has grown to "), line
    assert " MB: another connection has held a read of the store open since about " in line, line
    assert "finish or close that read" in line, line
    since = _since(line)
    assert lasting.startswith(f"{HELD}{db + '-wal'!r} has grown to ") and _since(lasting) == since, lasting
    assert not any("is no longer held" in m for m in while_held), while_held
    [over] = [e for e in status.errors if e.startswith(HELD)][earlier:]
    assert over.startswith(f"{HELD}{db + '-wal'!r} held by a read open since {since} was let go by "), over
    assert status.error_code is None and status.running, status
    said = [r.getMessage() for r in caplog.records[began:] if r.name == "brindlecap.search_tracking"]
    assert any(m.startswith(HELD) and "has grown to" in m for m in said), said
    assert any(f"is no longer held: the read that held it since {since} has ended" in m for m in said), said
    conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    finally:
        conn.close()


@pytest.fixture
def filler_store(tmp_path, monkeypatch):
    """The store alone, its log held past a few dozen frames and looked at
    every commit, with a table of its own to write as a search writes."""
    monkeypatch.setattr(_tracking_db.TrackingDatabase, "LOG_USUAL_FRAMES", 30)
    monkeypatch.setattr(_tracking_db.TrackingDatabase, "LOG_HELD_FRAMES", 60)
    monkeypatch.setattr(_tracking_db.TrackingDatabase, "LOG_LOOK_SECONDS", 0.0)
    db = _tracking_db.open_tracking_database(tmp_path)
    try:
        db.conn.execute("PRAGMA wal_autocheckpoint=20")
        db.conn.execute("CREATE TABLE filler (x)")
        yield db
    finally:
        db.close()


@pytest.mark.parametrize("read", list(READS))
def test_the_stores_watch_finds_the_log_held_only_while_a_read_holds_it(filler_store, read):
    # The store alone, written as a search writes it (a commit at a time):
    # its log is found held while the read lasts, and given back (started
    # again, and no longer held) once it ends.
    db = filler_store

    def commits(n):
        for _ in range(n):
            db.conn.execute("INSERT INTO filler VALUES (randomblob(3000))")
            db.look_at_log()

    commits(100)
    assert db.log_held is None
    with READS[read](db.path, "filler") as let_go:
        commits(150)
        held = db.log_held
        assert held is not None and held["path"] == db.path + "-wal"
        assert held["bytes"] > 60 * 4096
        let_go()
        commits(30)
        assert db.log_held is None


@pytest.mark.parametrize("read", list(READS))
def test_a_read_begun_at_the_logs_end_still_holds_it_on_the_searchs_clock(filler_store, read):
    # A read begun after the last commit holds the log's very end: every
    # frame can be copied back, yet SQLite cannot start the log again. The
    # look on the search's clock, with no commit since, keeps the hold while
    # that read lasts, and says it over once it ends.
    db = filler_store
    for _ in range(2):
        db.conn.execute("INSERT INTO filler VALUES (randomblob(3000))")
    with transaction_left_open(db.path, "filler") as let_first_go:
        for _ in range(150):
            db.conn.execute("INSERT INTO filler VALUES (randomblob(3000))")
            db.look_at_log()
        assert db.log_held is not None
        with READS[read](db.path, "filler") as let_go:
            let_first_go()
            db.look_at_log(between_commits=True)
            assert db.log_held is not None
            assert os.path.getsize(db.path + "-wal") > 60 * 4096
            let_go()
            db.look_at_log(between_commits=True)
            assert db.log_held is None
            assert os.path.getsize(db.path + "-wal") == 0


def _rows_written(tracker):
    """The rows the search's connection has written since it opened."""
    return tracker._conn.total_changes


@pytest.mark.parametrize("read", list(READS))
def test_a_read_let_go_beside_an_idle_search_is_said_over_and_its_log_emptied(
        platform, tmp_path, monkeypatch, read):
    # The template is done and every pass has its verdict: the search
    # commits nothing more, and SQLite, which starts its log again only at a
    # commit, would keep the long log and the hold's line for good. The
    # search's own clock finds the read's end: said over, the log emptied.
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.1)
    graphs = [run.PLANTED] + [run.passing(i) for i in range(1, 12)]
    gate = run.Gate()
    with run.onboarded(platform, tmp_path) as agent:
        db = agent.tracker._db_path
        _small_log(monkeypatch, agent.tracker)
        store = Store(agent.tracker)
        proposals = run.Proposals([graphs[0], gate] + graphs[1:])
        handle = templates.search(proposals, n_jobs=1)
        try:
            assert wait_until(lambda: gate.reached.is_set() and run.settled(store, graphs[:1])), handle.status()
            assert wait_until(lambda: _log_at_rest(agent.tracker, handle)), handle.status()
            earlier = len(_log_lines(handle))
            # (Of the schema: the one evaluation recorded so far would end
            # the cursor's read with its first row.)
            with READS[read](db, "sqlite_master") as let_go:
                gate.open()
                assert wait_until(lambda: proposals.finished.is_set() and run.settled(store, graphs)
                                  and [e for e in _log_lines(handle, earlier) if " has grown to " in e]), \
                    handle.status()
                [line] = _log_lines(handle, earlier)
                held = os.path.getsize(db + "-wal")
                commits = _rows_written(agent.tracker)
                let_go()
                assert wait_until(lambda: [e for e in _log_lines(handle, earlier) if "was let go by" in e]), \
                    handle.status()
                assert wait_until(lambda: os.path.getsize(db + "-wal") < held), os.path.getsize(db + "-wal")
                idle = _rows_written(agent.tracker) == commits
            status = handle.status()
        finally:
            gate.open()
            handle.stop()
        store.close()
    # The premise: the search wrote nothing from the read's end on.
    assert idle
    [over] = [e for e in status.errors if e.startswith(HELD)][earlier:]
    assert over.startswith(f"{HELD}{db + '-wal'!r} held by a read open since {_since(line)} was let go by "), over
    assert status.error_code is None and status.running, status
    conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        assert conn.execute("SELECT COUNT(*) FROM signal_evaluations").fetchone()[0] == len(graphs)
    finally:
        conn.close()
