"""The tracking store held by another program: a second SQLite connection
with a write transaction under way (a database browser with a change not yet
written) while a search runs. Each of the search's paths that writes the
store (a graph's evaluation and record, a pass's receipt, a refused send's
way back to the queue, a poll's answer) waits the lock out on a line that
names the store and the lock, and goes on once it is let go: no graph gets a
verdict from it, nothing is lost or sent twice. A search with nothing to
write (its template pausing, nothing queued) only reads the store as it
looks for work, and meets no lock. A lock held past the give-up ends the search saying the same,
and what to do. Through `search()` against the loopback platform, the store
read afterwards with SQLite alone and the platform's record as witnesses."""

from __future__ import annotations

import contextlib
import os
import re
import sqlite3
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Store, wait_until  # noqa: E402

import brindlecap.search_templates as templates  # noqa: E402
from brindlecap import _tracking_db  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402

platform = run.two_era_platform("store-locked-era")

CLOCK = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
# The search's wait for another session's lock before a statement is
# refused, short where a test holds one past it.
LOCK_TIMEOUT_MS = 1000


@contextlib.contextmanager
def write_lock(db_path):
    """Another program's connection to the store, a write transaction open
    on it for the length of the block."""
    other = sqlite3.connect(db_path, isolation_level=None, timeout=30.0)
    try:
        other.execute("BEGIN IMMEDIATE")
        yield other
    finally:
        if other.in_transaction:
            other.execute("ROLLBACK")
        other.close()


def _short_busy_wait(tracker):
    # SQLite's own wait for the lock before it refuses a write, made short:
    # the search's wait beyond it is what is under test.
    with tracker._lock:
        tracker._conn.execute("PRAGMA busy_timeout=200")


def _locked(db_path):
    return f"SQLITE_BUSY: another connection holds a write lock on the tracking store {db_path!r}"


def _lines(handle, start):
    return [e for e in handle.status().errors if e.startswith(start)]


def _undefined_column():
    try:
        import psycopg2.errors
    except ImportError:
        return sqlite3.OperationalError
    return psycopg2.errors.UndefinedColumn


def _claimed(store):
    # The lease columns are made at the search's first claim.
    with contextlib.suppress(sqlite3.OperationalError, _undefined_column()):
        return store.rows("SELECT COUNT(*) FROM signal_submission_queue WHERE in_flight_owner IS NOT NULL")[0][0]
    return 0


# (the path, the platform's request held back until the store is locked,
#  what has happened once the lock may be taken, the start of the path's line,
#  the start of its line once over)
PATHS = {
    # A graph's evaluation writes the store before its record does: the
    # first of them to meet the lock says it.
    "record": (None, None, ("Evaluation failed on an error of the system: ",
                            "Tracking store write failed on an error of the system: "),
               ("Evaluation fault of the system over at ", "Tracking store write fault over at ")),
    "receipt": (("POST", "/signals"), lambda store: _claimed(store) == 1,
                "Submission failed on an error of the system: ", "Submission fault of the system over at "),
    "poll": (("GET", "/signals/*"), lambda store: len(store.statuses()) == 1,
             "Polling failed on an error of the system: ", "Polling fault of the system over at "),
}


def _path_search(path):
    """(the gate's reached and go events, the graphs, the template's items)
    of a search that meets the lock on `path`: on the record path the
    graphs after the first wait at a gate until the lock is taken."""
    reached, go = threading.Event(), threading.Event()

    def gate():
        reached.set()
        go.wait(120)

    if path != "record":
        return reached, go, [run.PLANTED], [run.PLANTED]
    graphs = [run.PLANTED, run.passing(1), run.passing(2), run.NOISE]
    return reached, go, graphs, [run.PLANTED, gate] + graphs[1:]


@pytest.mark.parametrize("path", list(PATHS))
def test_a_store_locked_by_another_connection_is_waited_out_on_each_path_that_writes_it(
        platform, tmp_path, monkeypatch, path):
    held, ready, line_start, over_start = PATHS[path]
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.1)
    reached, go, graphs, items = _path_search(path)
    with run.onboarded(platform, tmp_path) as agent:
        db = agent.tracker._db_path
        _short_busy_wait(agent.tracker)
        store = Store(agent.tracker)
        if held is not None:
            platform.admin.fault(held[1], "delay", method=held[0], times=1000, seconds=120,
                                 until_cleared=True)
        handle = templates.search(run.Proposals(items), n_jobs=1)
        try:
            if ready is None:
                assert wait_until(lambda: reached.is_set() and run.settled(store, [run.PLANTED])), handle.status()
            else:
                assert wait_until(lambda: ready(store)), handle.status()
            with write_lock(db):
                platform.admin.clear_faults()
                go.set()
                assert wait_until(lambda: _lines(handle, line_start)), handle.status()
                [line] = _lines(handle, line_start)
                assert _locked(db) in line, line
                # Waited out: no verdict, no end.
                status = handle.status()
                assert status.running and status.error_code is None, status
            assert wait_until(lambda: run.settled(store, graphs) and _lines(handle, over_start)), handle.status()
            status = handle.status()
            go.set()
        finally:
            go.set()
            platform.admin.clear_faults()
            handle.stop()
        store.close()
    [over] = [e for e in status.errors if e.startswith(over_start)]
    starts = over_start if isinstance(over_start, tuple) else (over_start,)
    assert re.match(rf"({'|'.join(map(re.escape, starts))}){CLOCK}, the [^:]*: {re.escape(_locked(db))}",
                    over), over
    assert not [e for e in status.errors if e.startswith(line_start)], status.errors
    assert status.error_code is None
    # The store as SQLite alone reads it: every graph once, each with its
    # own verdict (the passes passed), none of them the lock's.
    conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        reasons = conn.execute("SELECT rejection_reason, failure_reason FROM signal_evaluations").fetchall()
    finally:
        conn.close()
    assert not [r for r in reasons if "evaluate_exception" in map(str, r)], reasons
    verdicts = run.verdicts(_Reader(db))
    passes = [g for g in graphs if g is not run.NOISE]
    from brindlecap.search_templates.generation_core import graph_key

    for g in passes:
        assert verdicts[graph_key(g)] == [None], verdicts
    # Each pass sent once, its status row naming that submission.
    run.sent_once(platform, agent, _Reader(db), passes)


def _search_with_a_pause(agent):
    """A search whose template pauses in its step after its first graph
    (until the gate opens), on a store whose own wait for a lock is short:
    (the store's path, a reader of it, the handle, the gate)."""
    gate = run.Gate()
    _short_busy_wait(agent.tracker)
    store = Store(agent.tracker)
    handle = templates.search(run.Proposals([run.PLANTED, gate, run.passing(1)]), n_jobs=1)
    return agent.tracker._db_path, store, handle, gate


def test_a_search_with_nothing_to_write_looks_for_work_past_another_programs_write_lock(
        platform, tmp_path, monkeypatch):
    # The template pauses in its step, the pass settled, nothing queued: the
    # submission thread's looks for work, turn after turn under the lock,
    # are reads, which SQLite's write lock does not hold up. Nothing waits,
    # nothing is said, and the search goes on once the template does.
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.1)
    graphs = [run.PLANTED, run.passing(1)]
    with run.onboarded(platform, tmp_path) as agent:
        db, store, handle, gate = _search_with_a_pause(agent)
        try:
            assert wait_until(lambda: gate.reached.is_set() and run.settled(store, graphs[:1])), handle.status()
            seen = []
            with write_lock(db):
                agent.tracker._conn.set_trace_callback(seen.append)
                try:
                    assert wait_until(lambda: len([s for s in list(seen)
                                                   if "FROM signal_submission_queue" in s]) >= 4), seen
                finally:
                    agent.tracker._conn.set_trace_callback(None)
                under_lock = handle.status()
            gate.open()
            assert wait_until(lambda: run.settled(store, graphs)), handle.status()
            status = handle.status()
        finally:
            gate.open()
            handle.stop()
        store.close()
    assert not [s for s in seen if s.lstrip().upper().startswith(("BEGIN", "COMMIT"))], seen
    assert not [e for e in under_lock.errors if "SQLITE_BUSY" in e or "write lock" in e], under_lock.errors
    assert under_lock.running and under_lock.error_code is None, under_lock
    assert not [e for e in status.errors if "SQLITE_BUSY" in e], status.errors
    assert status.error_code is None


class _Reader(Store):
    """The store read by a connection of the test's own once the search's is closed."""

    def __init__(self, db_path):
        self.dialect = "sqlite"
        self._conn = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)


def test_a_store_locked_past_the_give_up_ends_the_search_naming_the_lock_and_what_to_do(
        platform, tmp_path, monkeypatch):
    monkeypatch.setattr(L, "DATA_FAULT_GIVE_UP_SECONDS", 3.0)
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.1)
    with run.onboarded(platform, tmp_path) as agent:
        db, store, handle, gate = _search_with_a_pause(agent)
        try:
            assert wait_until(lambda: gate.reached.is_set() and run.settled(store, [run.PLANTED])), handle.status()
            with write_lock(db):
                gate.open()
                error = run.search_error(handle)
        finally:
            gate.open()
            handle.stop()
        before = store.evaluations()
        store.close()
    assert error is not None and error.error_code == "DATABASE_LOCKED", handle._errors
    assert error.recovery_advice == (
        f"Another connection holds a write lock on the tracking store {db!r} (another program with "
        "it open, such as a database browser with a change not yet written): commit or undo that "
        "change, or close the program, then restart the search.")
    # Where it is raised, the error names the store and what to do.
    assert str(error) == (
        f"Another connection held a write lock on the tracking store {db!r} for too long (another program "
        "with it open, such as a database browser with a change not yet written): commit or undo that "
        "change, or close the program, then search again."), str(error)
    assert error.status.error_description == str(error)
    ended = [e for e in error.status.errors if e.startswith("DATABASE_LOCKED: ")]
    assert len(ended) == 1 and _locked(db) in ended[0], error.status.errors
    assert not [e for e in error.status.errors if "DATABASE_WRITE_FAILED" in e or "get_db_info" in e]
    # The graph the lock stopped has no verdict of it: not recorded at all.
    assert [e["rejection_reason"] for e in before if e["rejection_reason"]] == [], before
    assert len(before) == 1 and before[0]["passed"], before
    # Nothing said after the end (the lock let go, the shutdown's steps
    # through) has the steps or the writes go on.
    after = list(handle._errors) if hasattr(handle, "_errors") else list(error.status.errors)
    assert not [e for e in after if "go through again" in e], after


def test_a_store_locked_as_a_refused_send_is_set_aside_for_its_retry_is_waited_out(
        platform, tmp_path, monkeypatch):
    # The pass's first send is refused (503) while another connection holds
    # the store's write lock: its way back to the queue for a later try
    # meets the lock. The lock is taken as the send starts (through the
    # package's send hook, which then sends as it would), so that nothing
    # but that step can meet it first.
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.1)
    sent = templates._submit_signal_payload
    locked = threading.Event()
    with run.onboarded(platform, tmp_path) as agent:
        db = agent.tracker._db_path
        _short_busy_wait(agent.tracker)
        store = Store(agent.tracker)
        other = sqlite3.connect(db, isolation_level=None, timeout=30.0, check_same_thread=False)

        def send(payload):
            if not locked.is_set():
                other.execute("BEGIN IMMEDIATE")
                locked.set()
            return sent(payload)

        monkeypatch.setattr(templates, "_submit_signal_payload", send)
        platform.admin.fault("/signals", "status", method="POST", times=1, status=503)
        handle = templates.search(run.Proposals([run.PLANTED]), n_jobs=1)
        line_start = "Submission failed on an error of the system: "
        try:
            assert wait_until(lambda: _lines(handle, line_start)), handle.status()
            [line] = _lines(handle, line_start)
            assert _locked(db) in line, line
            assert handle.status().running
            other.execute("ROLLBACK")
            assert wait_until(lambda: run.settled(store, [run.PLANTED])), handle.status()
            status = handle.status()
        finally:
            if other.in_transaction:
                other.execute("ROLLBACK")
            other.close()
            platform.admin.clear_faults()
            handle.stop()
        store.close()
    assert status.error_code is None and not [e for e in status.errors if e.startswith(line_start)], status.errors
    [over] = [e for e in status.errors if e.startswith("Submission fault of the system over at ")]
    assert _locked(db) in over, over
    run.sent_once(platform, agent, _Reader(db), [run.PLANTED])


# What the status promises a caller that reads it every second (a
# dashboard), whatever another program does to the store.
STATUS_ANSWERS_WITHIN = 0.1


def test_every_status_answers_at_once_through_another_programs_write_lock(platform, tmp_path,
                                                                         monkeypatch):
    # Another program's `BEGIN IMMEDIATE` held while a graph's record and
    # the submission path's claims meet it: SQLite's own wait for the lock
    # (its length as the store sets it, not shortened here) before the
    # first refusal, the search's wait beyond it once said, and the lock's
    # end. Every status call through all of it answers within the promise,
    # with the counts it read last.
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.1)
    gate = run.Gate()
    took = []
    with run.onboarded(platform, tmp_path) as agent:
        db = agent.tracker._db_path
        store = Store(agent.tracker)
        handle = templates.search(run.Proposals([run.PLANTED, gate, run.passing(1)]), n_jobs=1)

        def status():
            began = time.monotonic()
            s = handle.status()
            took.append(time.monotonic() - began)
            return s

        try:
            assert wait_until(lambda: gate.reached.is_set() and run.settled(store, [run.PLANTED])), handle.status()
            before = status()
            with write_lock(db):
                gate.open()
                assert wait_until(lambda: [e for e in status().errors if _locked(db) in e], interval=0.01), \
                    handle.status()
                for _ in range(100):
                    held = status()
                    time.sleep(0.01)
            assert wait_until(lambda: run.settled(store, [run.PLANTED, run.passing(1)]) and status(), interval=0.01)
        finally:
            gate.open()
            handle.stop()
        store.close()
    assert held.running and held.error_code is None, held
    assert (held.submission_queued, held.submission_pending) == (before.submission_queued, before.submission_pending)
    assert len(took) > 100 and max(took) < STATUS_ANSWERS_WITHIN, (max(took), len(took))


# The agent's statements that can wait on another session's lock on
# PostgreSQL are its writes (reads wait only for an ACCESS EXCLUSIVE lock):
# a graph's record (signal_evaluations, with a pass's queue row), a pass's
# claim and receipt (signal_submission_queue, _attempts, _status), a poll's
# answer (signal_submission_status), each path by the table a user's
# LOCK TABLE ... IN SHARE MODE (the lock CREATE INDEX takes) holds.
POSTGRES_PATHS = {
    "record": ("signal_evaluations", None, None, PATHS["record"][2], PATHS["record"][3]),
    "receipt": ("signal_submission_queue", ("POST", "/signals"), lambda store: _claimed(store) == 1,
                PATHS["receipt"][2], PATHS["receipt"][3]),
    "poll": ("signal_submission_status", ("GET", "/signals/*"), lambda store: len(store.statuses()) == 1,
             PATHS["poll"][2], PATHS["poll"][3]),
}


@pytest.mark.parametrize("path", list(POSTGRES_PATHS))
def test_a_postgres_store_locked_by_another_session_is_said_with_its_holder_and_waited_out(
        platform, tmp_path, monkeypatch, postgres_db, path):
    import psycopg2

    table, held, ready, line_start, over_start = POSTGRES_PATHS[path]
    monkeypatch.setenv("BRINDLECAP_DB_URL", postgres_db)
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.1)
    monkeypatch.setattr(_tracking_db, "POSTGRES_LOCK_TIMEOUT_MS", LOCK_TIMEOUT_MS)
    reached, go, graphs, items = _path_search(path)
    statement = f"LOCK TABLE {table} IN SHARE MODE"
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        if held is not None:
            platform.admin.fault(held[1], "delay", method=held[0], times=1000, seconds=120, until_cleared=True)
        handle = templates.search(run.Proposals(items), n_jobs=1)
        holder = psycopg2.connect(postgres_db + " application_name=notebook-cell")
        try:
            if ready is None:
                assert wait_until(lambda: reached.is_set() and run.settled(store, [run.PLANTED])), handle.status()
            else:
                assert wait_until(lambda: ready(store)), handle.status()
            pid = holder.get_backend_pid()
            with holder.cursor() as cur:
                cur.execute(statement)
            began = time.monotonic()
            platform.admin.clear_faults()
            go.set()
            assert wait_until(lambda: _lines(handle, line_start)), handle.status()
            [line] = _lines(handle, line_start)
            said = time.monotonic() - began
            for part in (f"pid {pid} (application 'notebook-cell', idle in transaction",
                         f"its statement {statement!r}) holds {table} (ShareLock)",
                         "End that session's transaction (COMMIT or ROLLBACK in it)",
                         f"SELECT pg_terminate_backend({pid})"):
                assert part in line, (part, line)
            # The status answers all along, the search waits: no verdict, no
            # end, through more than two of the server's lock timeouts (the
            # field's case held its lock 30 s past 5 s ones, the same waits
            # again).
            while time.monotonic() - began < 3 * LOCK_TIMEOUT_MS / 1000.0:
                status = handle.status()
                assert status.running and status.error_code is None, status
                time.sleep(0.5)
            holder.rollback()
            assert wait_until(lambda: run.settled(store, graphs) and _lines(handle, over_start)), handle.status()
            status = handle.status()
        finally:
            go.set()
            holder.close()
            platform.admin.clear_faults()
            handle.stop()
        rows = store.evaluations()
        passes = [g for g in graphs if g is not run.NOISE]
        run.sent_once(platform, agent, store, passes)
        store.close()
    assert not [e for e in status.errors if e.startswith(line_start)], status.errors
    assert status.error_code is None
    assert not [r for r in rows if r["rejection_reason"] == "evaluate_exception"], rows
    assert len(rows) == len(graphs), rows
    print(f"the lock said after {said:.1f} s")


def test_a_postgres_status_answers_with_its_last_counts_while_another_session_holds_a_table_whole(
        platform, tmp_path, monkeypatch, postgres_db):
    # A TRUNCATE, ALTER TABLE or VACUUM FULL of another session, or its
    # LOCK TABLE in ACCESS EXCLUSIVE mode, holds reads of the table too: the
    # status gives the counts it read last, the search runs on, and once the
    # table is let go the counts are read again.
    import psycopg2

    monkeypatch.setenv("BRINDLECAP_DB_URL", postgres_db)
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.1)
    with run.onboarded(platform, tmp_path) as agent:
        gate = run.Gate()
        store = Store(agent.tracker)
        handle = templates.search(run.Proposals([run.PLANTED, gate, run.passing(1)]), n_jobs=1)
        holder = psycopg2.connect(postgres_db + " application_name=vacuum-full")
        try:
            assert wait_until(lambda: gate.reached.is_set() and run.settled(store, [run.PLANTED])), handle.status()
            assert wait_until(lambda: handle.status().total_evaluated == 1)
            before = handle.status()
            with holder.cursor() as cur:
                cur.execute("LOCK TABLE signal_submission_queue, signal_submission_status IN ACCESS EXCLUSIVE MODE")
            took = []
            for _ in range(5):
                began = time.monotonic()
                status = handle.status()
                took.append(time.monotonic() - began)
                assert status.running and status.error_code is None, status
                assert (status.total_evaluated, status.submission_queued, status.submission_pending) == (
                    before.total_evaluated, before.submission_queued, before.submission_pending)
            holder.rollback()
            assert wait_until(lambda: handle.status().submission_pending == before.submission_pending)
        finally:
            gate.open()
            holder.close()
            handle.stop()
        store.close()
    print(f"status() under the lock: at most {max(took):.2f} s")
