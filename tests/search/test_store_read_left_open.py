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


def _small_log(monkeypatch, tracker, look_seconds=0.05):
    # The log held past a few dozen frames, looked at often (or at the
    # watch's own pace), and copied back every few dozen: what a day of
    # searching does in megabytes, done here in a few passes.
    monkeypatch.setattr(_tracking_db.TrackingDatabase, "LOG_USUAL_FRAMES", 30)
    if look_seconds is not None:
        monkeypatch.setattr(_tracking_db.TrackingDatabase, "LOG_LOOK_SECONDS", look_seconds)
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
    # The planted graph and a few more, then the template waits until the
    # read is open: every other distinct graph it has is recorded while the
    # read lasts, however far a busy machine let the search run ahead.
    gate = run.Gate()
    graphs = [run.PLANTED] + [run.passing(i) for i in range(1, 20)] + [gate] + \
        [run.passing(i) for i in range(20, run.driver.WINDOWS * len(run.driver.OUTER))]
    with run.onboarded(platform, tmp_path) as agent:
        db = agent.tracker._db_path
        _small_log(monkeypatch, agent.tracker)
        store = Store(agent.tracker)
        handle = templates.search(run.Proposals(graphs), n_jobs=1)
        try:
            assert wait_until(gate.reached.is_set), handle.status()
            assert wait_until(lambda: run.settled(store, [run.PLANTED])), handle.status()
            assert wait_until(lambda: _log_at_rest(agent.tracker, handle)), handle.status()
            earlier = len(_log_lines(handle))
            with caplog.at_level(logging.WARNING, logger="brindlecap.search_tracking"):
                with READS[read](db) as let_go:
                    began = len(caplog.records)
                    before = os.path.getsize(db + "-wal")
                    gate.open()
                    assert wait_until(lambda: [e for e in _log_lines(handle, earlier) if " has grown to " in e]), \
                        handle.status()
                    [line] = _log_lines(handle, earlier)
                    # The log grows while the read lasts (here past twice
                    # its length as the hold was said, over many looks of
                    # the watch), and the hold is said for as long: nothing
                    # says it over meanwhile.
                    grown = max(before, os.path.getsize(db + "-wal"))
                    assert wait_until(lambda: os.path.getsize(db + "-wal") > 2 * grown), (
                        grown, os.path.getsize(db + "-wal"), len(store.evaluations()),
                        handle.status())
                    [lasting] = _log_lines(handle, earlier)
                    while_held = [r.getMessage() for r in caplog.records[began:]]
                    let_go()
                    assert wait_until(lambda: [e for e in _log_lines(handle, earlier) if "was let go by" in e]), \
                        handle.status()
            status = handle.status()
        finally:
            gate.open()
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


@pytest.mark.parametrize("checkpoints", [True, False], ids=["user checkpoints", "user never checkpoints"])
def test_a_users_large_committed_insert_beside_a_search_is_said_as_no_held_read(
        platform, tmp_path, monkeypatch, caplog, checkpoints):
    # A user's INSERT of 20,000 rows in one transaction, committed, into a
    # table of their own beside a running search (some 30 MB of log at 1 KB
    # pages), twice: no read was open, and nothing says one was, however
    # often the search looks at its log meanwhile.
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.1)
    monkeypatch.setattr(_tracking_db.TrackingDatabase, "LOG_LOOK_SECONDS", 0.05)
    graphs = [run.PLANTED] + [run.passing(i) for i in range(1, 150)]
    gates = [run.Gate(), run.Gate()]
    with run.onboarded(platform, tmp_path) as agent:
        db = agent.tracker._db_path
        store = Store(agent.tracker)
        user = sqlite3.connect(db, isolation_level=None)
        user.execute("CREATE TABLE notes (x)")
        user.close()
        # Each write made while the template waits in its step; the search
        # then records some fifty graphs past it, looking at its log after
        # its commits and on its clock.
        proposals = run.Proposals(graphs[:50] + [gates[0]] + graphs[50:100] + [gates[1]] + graphs[100:])
        handle = templates.search(proposals, n_jobs=1)
        try:
            with caplog.at_level(logging.WARNING, logger="brindlecap.search_tracking"):
                for gate in gates:
                    assert wait_until(gate.reached.is_set), handle.status()
                    users_large_write(db, checkpoints=checkpoints)
                    gate.open()
                assert wait_until(lambda: proposals.finished.is_set() and run.settled(store, graphs)), \
                    handle.status()
                status = handle.status()
        finally:
            for gate in gates:
                gate.open()
            handle.stop()
        store.close()
    assert not [e for e in status.errors if e.startswith(HELD)], status.errors
    said = [r.getMessage() for r in caplog.records if r.name == "brindlecap.search_tracking"]
    assert not [m for m in said if m.startswith(HELD)], said
    assert status.error_code is None and status.running, status


@pytest.fixture
def filler_store(tmp_path, monkeypatch):
    """The store alone, its log held past a few dozen frames and looked at
    every commit, with a table of its own to write as a search writes."""
    monkeypatch.setattr(_tracking_db.TrackingDatabase, "LOG_USUAL_FRAMES", 30)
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


@pytest.fixture(params=[1024, 4096], ids=["1 KB pages", "4 KB pages"])
def paged_store(request, tmp_path):
    """The store alone at each page size a store has (this version's, and
    that of the versions before, which a store they made keeps), at the
    watch's own lengths and pace, with a table of the user's own."""
    page = request.param
    path = tmp_path / _tracking_db.TRACKING_DB_FILENAME
    made = sqlite3.connect(path, isolation_level=None)
    made.execute(f"PRAGMA page_size={page}")
    made.execute("CREATE TABLE notes (x)")
    # (Rows enough that a cursor read one row at a time is not at its end
    # after its first.)
    made.executemany("INSERT INTO notes VALUES (?)", [(i,) for i in range(3)])
    made.close()
    os.chmod(path, 0o600)
    db = _tracking_db.open_tracking_database(tmp_path)
    try:
        assert db.conn.execute("PRAGMA page_size").fetchone()[0] == page
        yield db
    finally:
        db.close()


def users_large_write(db_path, rows=20_000, checkpoints=True):
    """A user's INSERT of `rows` rows of some 1.5 KB in one transaction,
    committed, through a plain connection of their own (one that copies the
    log back at its commit as SQLite does by default, or a tool that never
    does); the log then holds more than the watch's usual length at either
    page size."""
    user = sqlite3.connect(db_path, isolation_level=None)
    try:
        if not checkpoints:
            user.execute("PRAGMA wal_autocheckpoint=0")
        user.execute("BEGIN")
        user.executemany("INSERT INTO notes VALUES (randomblob(1500))", ((),) * rows)
        user.execute("COMMIT")
    finally:
        user.close()


class Clock:
    """The watch's clock, moved by the test: two looks LOG_LOOK_SECONDS
    apart on any machine."""

    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now

    def step(self, db):
        self.now += db.LOG_LOOK_SECONDS


def _looks(db, clock, **kind):
    db.look_at_log(_clock=clock, **kind)


@pytest.mark.parametrize("checkpoints", [True, False], ids=["user checkpoints", "user never checkpoints"])
def test_a_users_large_committed_write_is_no_held_read(paged_store, checkpoints):
    # No read is open: the log is long only because the user wrote much in
    # one transaction. Every look, after the store's own commits and on the
    # clock, finds every frame copied back, and says nothing; the log starts
    # again.
    db, clock = paged_store, Clock()
    users_large_write(db.path, checkpoints=checkpoints)
    with db.lock:
        frames = db._log_in_use()[0]
    assert frames > db.LOG_USUAL_FRAMES
    for _ in range(3):
        _looks(db, clock)
        assert db.log_held is None
        clock.step(db)
    db.conn.execute("INSERT INTO notes VALUES (2)")
    _looks(db, clock)
    assert db.log_held is None
    _looks(db, clock, between_commits=True)
    assert db.log_held is None
    with db.lock:
        assert db._log_in_use()[0] <= db.LOG_USUAL_FRAMES


@pytest.mark.parametrize("read", list(READS))
def test_a_read_that_lasts_across_a_users_large_write_is_said_and_its_end_too(paged_store, read, caplog):
    # The same write with a read held open from before it: no checkpoint can
    # copy the log back past the read, look after look. Said (its length and
    # since when) at the second look that finds the copy stopped at the same
    # frame, however the log grew; let go, the log is emptied and the hold
    # said over.
    db, clock = paged_store, Clock()
    with caplog.at_level(logging.WARNING, logger="brindlecap.search_tracking"):
        with READS[read](db.path, "notes") as let_go:
            users_large_write(db.path)
            _looks(db, clock)
            assert db.log_held is None
            clock.step(db)
            _looks(db, clock)
            held = db.log_held
            assert held is not None and held["path"] == db.path + "-wal"
            assert held["bytes"] > 20_000 * 1500
            assert held["line"].startswith(f"{HELD}{db.path + '-wal'!r} has grown to ")
            assert "another connection has held a read of the store open since about " in held["line"]
            clock.step(db)
            _looks(db, clock, between_commits=True)
            assert db.log_held is not None
            let_go()
            clock.step(db)
            _looks(db, clock, between_commits=True)
            assert db.log_held is None
            assert os.path.getsize(db.path + "-wal") == 0
    said = [r.getMessage() for r in caplog.records]
    assert any(m == held["line"] for m in said), said
    assert any(f"is no longer held: the read that held it since {held['since_text']} has ended" in m
               for m in said), said


@pytest.mark.parametrize("read", list(READS))
def test_a_read_that_ends_between_two_looks_is_no_hold(paged_store, read):
    # A read open for a moment across the user's write (a count, a status
    # read): the first look finds the copy stopped at it, the next finds
    # every frame copied back. Nothing is said.
    db, clock = paged_store, Clock()
    with READS[read](db.path, "notes") as let_go:
        users_large_write(db.path)
        _looks(db, clock)
        let_go()
    clock.step(db)
    _looks(db, clock)
    assert db.log_held is None
    clock.step(db)
    _looks(db, clock)
    assert db.log_held is None


def test_the_look_on_the_clock_is_not_kept_from_its_turn_by_the_looks_after_commits(paged_store):
    # The looks after commits come many a second; only the one on the
    # search's clock lets the log go. A look after a commit just made does
    # not take the clock's turn: the read let go, the clock's next look
    # empties the log and says the hold over.
    db, clock = paged_store, Clock()
    with transaction_left_open(db.path, "notes") as let_go:
        users_large_write(db.path)
        _looks(db, clock)
        clock.step(db)
        _looks(db, clock)
        _looks(db, clock, between_commits=True)
        assert db.log_held is not None
        let_go()
        clock.step(db)
        _looks(db, clock)
        _looks(db, clock, between_commits=True)
        assert db.log_held is None
        assert os.path.getsize(db.path + "-wal") == 0


class Statements:
    """The statements the search's connection runs, as SQLite traces them."""

    def __init__(self, conn):
        self._conn = conn
        self.seen = []

    def __enter__(self):
        self._conn.set_trace_callback(self.seen.append)
        return self

    def __exit__(self, *exc):
        self._conn.set_trace_callback(None)

    def claims(self):
        return [s for s in list(self.seen) if "FROM signal_submission_queue" in s]

    def writes(self):
        words = ("BEGIN", "COMMIT", "INSERT", "UPDATE", "DELETE", "REPLACE")
        return [s for s in list(self.seen) if s.lstrip().upper().startswith(words)]


IDLE = ("template done", "template paused")


@pytest.mark.parametrize("idle", IDLE)
@pytest.mark.parametrize("read", list(READS))
def test_a_read_let_go_beside_an_idle_search_is_said_over_and_its_log_emptied(
        platform, tmp_path, monkeypatch, read, idle):
    # The template is done, or pauses in its step, and every pass has its
    # verdict, the queue empty: the search has nothing to write, and writes
    # nothing, its submission thread looking for work at each turn all the
    # same. SQLite, which starts its log again only at a commit, would keep
    # the long log and the hold's line for good. The watch keeps a pace of
    # its own, long beside the test's reads of the store (a second here, 5 s
    # as the store has it); its look on the search's clock finds the read's
    # end, says it over and empties the log.
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.1)
    graphs = [run.PLANTED] + [run.passing(i) for i in range(1, 12)]
    first, pause = run.Gate(), run.Gate()
    later = [pause, run.passing(12)] if idle == "template paused" else []
    with run.onboarded(platform, tmp_path) as agent:
        db = agent.tracker._db_path
        _small_log(monkeypatch, agent.tracker, look_seconds=1.0)
        store = Store(agent.tracker)
        proposals = run.Proposals([graphs[0], first] + graphs[1:] + later)
        idled = pause.reached.is_set if later else proposals.finished.is_set
        handle = templates.search(proposals, n_jobs=1)
        try:
            assert wait_until(lambda: first.reached.is_set() and run.settled(store, graphs[:1])), handle.status()
            assert wait_until(lambda: _log_at_rest(agent.tracker, handle)), handle.status()
            earlier = len(_log_lines(handle))
            # (Of the schema: the one evaluation recorded so far would end
            # the cursor's read with its first row.)
            with READS[read](db, "sqlite_master") as let_go:
                first.open()
                assert wait_until(lambda: idled() and run.settled(store, graphs)
                                  and [e for e in _log_lines(handle, earlier) if " has grown to " in e]), \
                    handle.status()
                [line] = _log_lines(handle, earlier)
                held = os.path.getsize(db + "-wal")
                with Statements(agent.tracker._conn) as traced:
                    # Some turns of the submission thread, each a look for work.
                    assert wait_until(lambda: len(traced.claims()) >= 4), traced.seen
                    idle_writes = traced.writes()
                    let_go()
                    assert wait_until(lambda: [e for e in _log_lines(handle, earlier) if "was let go by" in e]), \
                        handle.status()
                    assert wait_until(lambda: os.path.getsize(db + "-wal") < held), os.path.getsize(db + "-wal")
                    writes = traced.writes()
            status = handle.status()
        finally:
            first.open()
            pause.open()
            handle.stop()
        store.close()
    # The search wrote nothing while idle, before the read's end or after.
    assert idle_writes == [] and writes == [], writes
    [over] = [e for e in status.errors if e.startswith(HELD)][earlier:]
    assert over.startswith(f"{HELD}{db + '-wal'!r} held by a read open since {_since(line)} was let go by "), over
    assert status.error_code is None and status.running, status
    conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        assert conn.execute("SELECT COUNT(*) FROM signal_evaluations").fetchone()[0] == len(graphs)
    finally:
        conn.close()
