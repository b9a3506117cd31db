"""Another session's locks on a PostgreSQL tracking store under a running
search, beyond the table locks: a notebook's transaction holding the
store's write lock and the queue's rows `FOR UPDATE` past the lock timeout
while sends, polls and evaluations run. Each wait is said with the session
that holds it (pid, application, statement, when its transaction began)
for as long as it holds it, a refused wait leaves no transaction behind it,
no graph takes the store's fault for its verdict, and every line is said
over once the path goes through. The agent's own sessions are named for
what they do; a reader the user opens waits out a lock as any client of the
server does. The search's lock timeout is made short: the rule is the same
at any length."""

from __future__ import annotations

import os
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Store, wait_until  # noqa: E402

import brindlecap._tracking_db as tracking_db  # noqa: E402
import brindlecap.search_templates as templates  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402

platform = run.two_era_platform("pg-row-locks-era")

# The search's wait for a lock before a statement is refused, short here:
# every holder the tests take is named by the server once the wait is
# refused, however soon.
LOCK_TIMEOUT_MS = 400
CLOCK = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"


def _failing(status):
    return [e for e in status.errors if e.startswith(("Submission failed on", "Polling failed on",
                                                      "Tracking store write failed on", "Evaluation failed on"))]


def _sessions(dsn, like, waiting=False):
    """The applications of the server's sessions named `like`: those waiting
    for a lock, with `waiting`."""
    import psycopg2

    conn = psycopg2.connect(dsn)
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT application_name FROM pg_stat_activity WHERE application_name LIKE %s"
                        + (" AND wait_event_type = 'Lock'" if waiting else ""), (like,))
            return sorted(row[0] for row in cur.fetchall())
    finally:
        conn.close()


def test_the_write_lock_and_a_row_lock_held_past_the_timeout_are_named_and_waited_out(
        platform, tmp_path, monkeypatch, postgres_db):
    import psycopg2

    monkeypatch.setenv("BRINDLECAP_DB_URL", postgres_db)
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.1)
    monkeypatch.setattr(tracking_db, "POSTGRES_LOCK_TIMEOUT_MS", LOCK_TIMEOUT_MS)
    gate = run.Gate()
    graphs = [run.PLANTED, run.passing(1), run.passing(2), run.passing(3), run.NOISE, run.passing(4)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        # The sends held at the platform, so that the queue has rows for
        # the notebook to lock while graphs still wait to be evaluated.
        platform.admin.fault("/signals", "delay", method="POST", times=1000, seconds=120, until_cleared=True)
        handle = templates.search(run.Proposals(graphs[:3] + [gate] + graphs[3:]), n_jobs=1)
        holder = psycopg2.connect(postgres_db + " application_name=notebook")
        seen = []
        try:
            assert wait_until(lambda: gate.reached.is_set() and store.waiting() >= 2), handle.status()
            assert _sessions(postgres_db, "brindlecap search%") == [f"brindlecap search (pid {os.getpid()})"]
            pid = holder.get_backend_pid()
            with holder.cursor() as cur:
                cur.execute("SELECT * FROM signal_submission_queue FOR UPDATE")
                cur.execute("SELECT pg_advisory_xact_lock(%s)", (tracking_db._WRITE_LOCK_KEY,))
            platform.admin.clear_faults()
            gate.open()
            # Every line of a wait names the notebook's session while it
            # holds its locks, for several times the lock timeout from the
            # first.
            assert wait_until(lambda: _failing(handle.status())), handle.status()
            began = time.monotonic()
            while time.monotonic() - began < 6 * LOCK_TIMEOUT_MS / 1000:
                status = handle.status()
                assert status.running and status.error_code is None, status
                seen.extend(_failing(status))
                time.sleep(0.1)
            assert seen, handle.status()
            for line in set(seen):
                assert f"pid {pid} (application 'notebook', idle in transaction, in a transaction begun at " in line, \
                    line
                assert "SELECT pg_terminate_backend" in line and "let it go" not in line, line
                assert "named no session" not in line, line
            holder.rollback()
            assert wait_until(lambda: run.settled(store, graphs) and not _failing(handle.status())), handle.status()
            status = handle.status()
        finally:
            gate.open()
            holder.close()
            platform.admin.clear_faults()
            handle.stop()
        rows = store.evaluations()
        passes = [g for g in graphs if g is not run.NOISE]
        run.sent_once(platform, agent, store, passes)
        store.close()
    assert status.error_code is None, status
    # Every graph once, with its own verdict: none is the store's fault.
    assert len(rows) == len(graphs), rows
    assert not [r for r in rows if r["rejection_reason"] == "evaluate_exception"], rows
    assert not [r for r in rows if "current transaction is aborted" in str(r["failure_detail"])], rows
    assert not [e for e in status.errors if "InFailedSqlTransaction" in e or "is aborted" in e], status.errors


@pytest.mark.parametrize("holder_kind", ["a notebook", "the package's own clean-up"])
def test_a_begin_refused_at_the_write_lock_leaves_no_transaction(postgres_db, monkeypatch, holder_kind):
    # The store's BEGIN for a write takes the write lock after it begins: a
    # wait for it refused leaves the connection in no transaction, and its
    # next statement (another thread's) runs on its own. The holder is
    # named by its application, the package's own by what it does.
    import psycopg2

    monkeypatch.setattr(tracking_db, "POSTGRES_LOCK_TIMEOUT_MS", LOCK_TIMEOUT_MS)
    conn = tracking_db.PostgresConnection(postgres_db, "search")
    if holder_kind == "a notebook":
        holder = psycopg2.connect(postgres_db + " application_name=notebook")
        pid, application = holder.get_backend_pid(), "notebook"
        with holder.cursor() as cur:
            cur.execute("SELECT pg_advisory_xact_lock(%s)", (tracking_db._WRITE_LOCK_KEY,))
    else:
        holder = tracking_db.PostgresConnection(postgres_db, "clean-up")
        pid, application = holder._pid, f"brindlecap clean-up (pid {os.getpid()})"
        holder.execute("BEGIN IMMEDIATE")
    try:
        conn.execute("CREATE TABLE t (x int)")
        for begin in (lambda: conn.execute("BEGIN IMMEDIATE"),
                      lambda: tracking_db.Transaction(conn).begin()):
            with pytest.raises(psycopg2.errors.LockNotAvailable) as refused:
                begin()
            assert f"pid {pid} (application {application!r}" in str(refused.value), refused.value
            assert "the store's write lock" in str(refused.value), refused.value
            assert not conn.in_transaction
            conn.execute("INSERT INTO t VALUES (1)")
        with pytest.raises(psycopg2.errors.LockNotAvailable):
            with tracking_db.transaction(conn):
                pass
        assert not conn.in_transaction
        holder.rollback()
        assert [row[0] for row in conn.execute("SELECT x FROM t").fetchall()] == [1, 1]
    finally:
        holder.close()
        conn.close()


def test_a_readers_session_waits_out_a_lock_and_the_search_and_a_clean_up_are_named(
        platform, tmp_path, monkeypatch, postgres_db):
    # A reader the user opened before another session locks the table whole
    # (a notebook keeps one) waits as any client of the server does, past
    # the search's lock timeout, and returns once the lock is let go. A
    # clean-up waits the search's time-out, and names the holder.
    import psycopg2

    from brindlecap.search_tracking import SearchTracker

    monkeypatch.setenv("BRINDLECAP_DB_URL", postgres_db)
    monkeypatch.setattr(tracking_db, "POSTGRES_LOCK_TIMEOUT_MS", LOCK_TIMEOUT_MS)
    with run.onboarded(platform, tmp_path) as agent:
        reader = SearchTracker(agent.data_dir)
        cleaner = SearchTracker(agent.data_dir)
        holder = psycopg2.connect(postgres_db + " application_name=notebook")
        try:
            assert _sessions(postgres_db, f"brindlecap reader (pid {os.getpid()})")
            with holder.cursor() as cur:
                cur.execute("LOCK TABLE signal_evaluations IN ACCESS EXCLUSIVE MODE")
            got = []
            thread = threading.Thread(target=lambda: got.append(reader.era_signal_evaluations(7)), daemon=True)
            thread.start()
            # Its wait timed from the moment the server has it waiting.
            assert wait_until(lambda: _sessions(postgres_db, f"brindlecap reader (pid {os.getpid()})",
                                                waiting=True)), thread.is_alive()
            with pytest.raises(psycopg2.errors.LockNotAvailable) as refused:
                cleaner.delete_evaluations(keep_last=0)
            assert f"pid {holder.get_backend_pid()} (application 'notebook'" in str(refused.value)
            thread.join(3 * LOCK_TIMEOUT_MS / 1000)
            assert thread.is_alive() and not got
            holder.rollback()
            thread.join(60)
            assert got == [[]], got
            # Named for what it did, then for what it does again.
            assert cleaner._conn.purpose == "reader"
        finally:
            holder.close()
            reader.close()
            cleaner.close()
