"""The PostgreSQL tracking store's connection lost under a running search:
its server restarted (`pg_ctl restart -m fast`), stopped a while and
started again, the agent's sessions ended by an operator
(`pg_terminate_backend`), and every connection the server allows taken
while the agent connects again. Each is said as what it is (the server's
address without its password, the driver's words, BRINDLECAP_DB_URL), the
store connects again, what was under way is written again by the running
search (the accepted submission whose record met the loss too), and the
search goes on; a server that stays away past the give-up ends it, saying
so. On a cluster of each test's own, which the test restarts and stops;
the platform's record and the store, read afresh, as witnesses."""

from __future__ import annotations

import contextlib
import logging
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import wait_until  # noqa: E402
from wait_support import DEADLINE  # noqa: E402

import brindlecap._tracking_db as tracking_db  # noqa: E402
import brindlecap.search_templates as templates  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402

cluster = sys.modules["brindlecap_tests_postgres_cluster"]
platform = run.two_era_platform("pg-connection-lost-era")

LOST = "PostgreSQL: the connection to the tracking store's server "


class FreshStore(run.Store):
    """The store read through a new connection at each read: the test's own
    would be lost with the agent's."""

    def __init__(self, dsn):
        self.dialect = "postgres"
        self._dsn = dsn

    def rows(self, sql, params=()):
        import psycopg2

        conn = psycopg2.connect(self._dsn)
        try:
            with conn.cursor() as cur:
                cur.execute(sql.replace("?", "%s"), params)
                return cur.fetchall()
        finally:
            conn.close()

    def close(self):
        pass


@contextlib.contextmanager
def _session(dsn, conn=None):
    """`conn`, or a new connection to `dsn` closed after the block."""
    import psycopg2

    if conn is not None:
        yield conn
        return
    conn = psycopg2.connect(dsn)
    try:
        yield conn
    finally:
        conn.close()


def _agent_sessions(dsn, kind="search", conn=None):
    with _session(dsn, conn) as conn, conn.cursor() as cur:
        cur.execute("SELECT pid, application_name FROM pg_stat_activity WHERE application_name LIKE %s",
                    (f"brindlecap {kind} (pid {os.getpid()})",))
        rows = cur.fetchall()
        conn.rollback()
        return rows


def _terminate_agent(dsn, conn=None):
    with _session(dsn, conn) as conn:
        conn.autocommit = True
        with conn.cursor() as cur:
            cur.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name LIKE %s",
                        (f"brindlecap % (pid {os.getpid()})",))
            return len(cur.fetchall())


def _claimed(store):
    with contextlib.suppress(Exception):
        return store.rows("SELECT COUNT(*) FROM signal_submission_queue WHERE in_flight_owner IS NOT NULL")[0][0]
    return 0


def _lines(status, *parts):
    return [e for e in status.errors if all(p in e for p in parts)]


def _failing(status):
    """The lines of a path still waiting a fault out."""
    return [e for e in status.errors if e.startswith(("Submission failed on", "Polling failed on",
                                                      "Tracking store write failed on", "Evaluation failed on"))]


def _store_matches_platform(platform, agent, store, passes):
    """The platform's record of the wallet's submissions is the store's:
    the same ids, each pass once."""
    held = run.platform_submissions(platform, agent.address)
    recorded = {sid for sid, _status in store.statuses().values()}
    assert recorded == {str(sid) for sid in held}, (recorded, held)
    run.sent_once(platform, agent, store, passes)


@contextlib.contextmanager
def _searching_on(server, platform, tmp_path, monkeypatch, items):
    """An agent on the server's store, its search running over `items`, and
    the first pass's send held at the platform until the test clears it."""
    monkeypatch.setenv("BRINDLECAP_DB_URL", server.dsn)
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.1)
    # The store's pauses between its tries to connect again, and below the
    # search's give-up, short here: the rules are the same at any length.
    monkeypatch.setattr(tracking_db, "_RECONNECT_FIRST_PAUSE", 0.05)
    monkeypatch.setattr(tracking_db, "_RECONNECT_LONGEST_PAUSE", 0.25)
    with run.onboarded(platform, tmp_path) as agent:
        store = FreshStore(server.dsn)
        platform.admin.fault("/signals", "delay", method="POST", times=1000, seconds=120, until_cleared=True)
        handle = templates.search(run.Proposals(items), n_jobs=1)
        try:
            yield agent, store, handle
        finally:
            platform.admin.clear_faults()
            handle.stop()


# How each way of losing the connection is made; the server answers again
# at the end of each.
WAYS = {
    "server restarted": lambda server: server.restart("fast"),
    "server stopped then started": None,  # stopped, its loss said, then started (below)
    "the agent's sessions terminated": lambda server: _terminate_agent(server.dsn),
}


@pytest.mark.parametrize("way", list(WAYS))
def test_a_lost_connection_is_said_connected_again_and_nothing_is_lost(platform, tmp_path, monkeypatch,
                                                                      caplog, way):
    caplog.set_level(logging.WARNING, logger="brindlecap.search_tracking")
    gate = run.Gate()
    graphs = [run.PLANTED, run.passing(1), run.passing(2), run.NOISE]
    with cluster.started_cluster() as server:
        password = server.dsn.split("password=")[1].split()[0]
        with _searching_on(server, platform, tmp_path, monkeypatch, [run.PLANTED, gate] + graphs[1:]) as (
                agent, store, handle):
            # The first pass's send under way at the platform, its record to
            # come once the platform answers.
            assert wait_until(lambda: gate.reached.is_set() and _claimed(store) == 1), handle.status()
            assert [name for _pid, name in _agent_sessions(server.dsn)] == [f"brindlecap search (pid {os.getpid()})"]
            if WAYS[way] is not None:
                WAYS[way](server)
                platform.admin.clear_faults()
            else:
                server.stop("fast")
                # The platform accepts the send while the server is away: its
                # record meets the loss, and so does the poll after it.
                platform.admin.clear_faults()
                assert wait_until(lambda: _lines(handle.status(), LOST, "(BRINDLECAP_DB_URL)")), handle.status()
                down = handle.status()
                assert down.running and down.error_code is None, down
                server.start()
            gate.open()
            # The accepted submission recorded, and the rest evaluated and
            # sent, by the running search.
            assert wait_until(lambda: run.settled(store, graphs)), handle.status()
            status = handle.status()
            assert status.running and status.error_code is None, status
            # Each path's line said over once its steps go through again.
            assert wait_until(lambda: not _failing(handle.status())), handle.status()
            status = handle.status()
            _store_matches_platform(platform, agent, store, [g for g in graphs if g is not run.NOISE])
            rows = store.evaluations()
            assert len(rows) == len(graphs), rows
            assert not [r for r in rows if r["rejection_reason"] == "evaluate_exception"], rows
    # Said as what it is: the server, the driver's words, the variable; the
    # line of a path that met it said over once the store answers.
    said = [r.getMessage() for r in caplog.records if r.getMessage().startswith(LOST)]
    assert said, [r.getMessage() for r in caplog.records]
    where = f"{LOST}postgres@127.0.0.1:{server.dsn.split('port=')[1].split()[0]}/postgres (BRINDLECAP_DB_URL)"
    assert said[0].startswith(where), said
    assert [r for r in caplog.records if "is made again" in r.getMessage()], caplog.records
    for line in _lines(status, LOST):
        assert "over at " in line, status.errors
    for text in said + list(status.errors):
        assert password not in text, text
    if way == "server stopped then started":
        assert _lines(down, LOST, "(BRINDLECAP_DB_URL)")


def test_a_server_with_no_connection_left_is_said_and_waited_out(platform, tmp_path, monkeypatch, caplog):
    # Every connection the server allows taken by another program's idle
    # sessions while the agent connects again after its own was ended: the
    # refusal is said as what it is, and the agent connects once one is free.
    import psycopg2

    caplog.set_level(logging.WARNING, logger="brindlecap.search_tracking")
    gate = run.Gate()
    graphs = [run.PLANTED, run.passing(1)]
    with cluster.started_cluster("max_connections=12", "superuser_reserved_connections=0") as server:
        with _searching_on(server, platform, tmp_path, monkeypatch, [run.PLANTED, gate] + graphs[1:]) as (
                agent, store, handle):
            assert wait_until(lambda: gate.reached.is_set() and _claimed(store) == 1), handle.status()
            idle = []

            def take_every_connection():
                while True:
                    try:
                        idle.append(psycopg2.connect(server.dsn))
                    except psycopg2.OperationalError:
                        return

            def refused():
                return [r for r in caplog.records if "max_connections" in r.getMessage()]

            try:
                _terminate_agent(server.dsn)
                take_every_connection()
                platform.admin.clear_faults()
                gate.open()
                # The agent may connect again before the idle sessions have
                # taken every connection (on a loaded machine): its session
                # is then ended again from one of them, and its slot taken,
                # until a try of its is refused.
                deadline = time.monotonic() + DEADLINE
                while not refused() and time.monotonic() < deadline:
                    assert wait_until(lambda: refused() or _agent_sessions(server.dsn, conn=idle[0])), \
                        handle.status()
                    if not refused():
                        _terminate_agent(server.dsn, conn=idle[0])
                        take_every_connection()
                assert refused(), handle.status()
                status = handle.status()
                assert status.running and status.error_code is None, status
            finally:
                for conn in idle:
                    conn.close()
            assert wait_until(lambda: run.settled(store, graphs) and not _failing(handle.status())), \
                handle.status()
            status = handle.status()
            assert status.running and status.error_code is None, status
            _store_matches_platform(platform, agent, store, graphs)
    [refused] = {r.getMessage() for r in caplog.records
                 if "max_connections" in r.getMessage() and r.name == "brindlecap.search_tracking"}
    assert refused.startswith("PostgreSQL: the tracking store's server postgres@127.0.0.1:") and \
        "(BRINDLECAP_DB_URL) has no connection left for the agent" in refused, refused


def test_a_server_away_past_the_give_up_ends_the_search_saying_so(platform, tmp_path, monkeypatch):
    monkeypatch.setattr(L, "DATA_FAULT_GIVE_UP_SECONDS", 1.0)
    gate = run.Gate()
    with cluster.started_cluster() as server:
        with _searching_on(server, platform, tmp_path, monkeypatch, [run.PLANTED, gate, run.passing(1)]) as (
                agent, store, handle):
            assert wait_until(lambda: gate.reached.is_set() and _claimed(store) == 1), handle.status()
            server.stop("fast")
            try:
                platform.admin.clear_faults()
                gate.open()
                error = run.search_error(handle)
            finally:
                server.start()
    assert error is not None and error.error_code == "DATABASE_WRITE_FAILED", handle.status()
    assert error.recovery_advice.startswith(
        f"The tracking store's PostgreSQL server could not be reached ({LOST}postgres@127.0.0.1:"), \
        error.recovery_advice
    assert error.recovery_advice.endswith(
        "start the server, or set BRINDLECAP_DB_URL to one that answers, then restart the search."), \
        error.recovery_advice
    assert [e for e in error.status.errors if e.startswith("DATABASE_WRITE_FAILED: ") and LOST in e], \
        error.status.errors
