"""The tracking store on SQLite and on a real PostgreSQL server: the same
tests run on both (the ``backend`` fixture)."""

import functools
import json
import math
import os
import re
import logging
import sqlite3
import stat
import subprocess
import sys
import textwrap
import threading
import types
from collections.abc import Mapping

import psycopg2
import pytest

from brindlecap import search_tracking as st
from brindlecap.functions._typed_shapes import FunctionGraphNode
from brindlecap.identity import resolve_identity_for_data_dir
from brindlecap.search_tracking import BacktestStats, SearchTracker
from brindlecap.submission_status_notify import notify_submission_status
from wait_support import DEADLINE  # noqa: E402

INTEGRITY_ERRORS = (sqlite3.IntegrityError, psycopg2.IntegrityError)

GRAPH = {
    "type": "rotation",
    "node": "rank",
    "children": [
        {"type": "rotation", "node": "smooth", "children": [{"type": "feature", "node": "alpha_a"}],
         "config": {"window": 5}},
        {"type": "feature", "node": "alpha_a"},
        {"type": "feature", "node": "volume"},
    ],
}


def scalar(tracker, sql, params=()):
    return tracker._conn.execute(sql, params).fetchone()[0]


def record(tracker, graph=GRAPH, passed=True, era=7, pool="alpha", **kwargs):
    stats = kwargs.pop("stats", BacktestStats(sharpe=1.5, returns=0.2, turnover=0.3, drawdown=0.1,
                                              delta_exposure=0.01, max_weight=0.05, quality_score=0.9,
                                              correlation=0.25, depthgauge={"adv": 1.0}))
    return tracker.record_signal_evaluation(graph, stats, era, passed, "core", {"alpha": {"normalization": "rank"}},
                                            signal_pool_id=pool, **kwargs)


def payload(eval_id, pool="alpha", **extra):
    body = {"eval_id": eval_id, "submission_type": "signal", "era_number": 7, "signal_pool_name": pool,
            "graph": GRAPH, "idempotency_key": f"key-{eval_id}"}
    body.update(extra)
    return json.dumps(body, sort_keys=True)


# ---------------------------------------------------------------- opening


def test_sqlite_file_is_private_and_reopening_keeps_identity(monkeypatch, data_dir):
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    first = SearchTracker(data_dir)
    ids = first._identity_columns()
    eval_id = record(first)
    # The database and the journal files SQLite keeps beside it while open.
    for name in ("tracking.db", "tracking.db-wal", "tracking.db-shm", "instance-key"):
        assert stat.S_IMODE(os.stat(data_dir / name).st_mode) == 0o600, name
    first.close()
    assert first._db_path == str(data_dir / "tracking.db") and first.dialect == "sqlite"
    assert first._data_dir == str(data_dir)

    again = SearchTracker(str(data_dir))
    try:
        assert again._identity_columns() == ids == (("instance_id", "author_id"), ids[1])
        assert again.get_evaluation_count() == 1 and again.get_db_info()["tables"]["signal_evaluations"] == 1
        assert scalar(again, "SELECT instance_id FROM signal_evaluations WHERE eval_id=?", (eval_id,)) == ids[1][0]
        logged_in = SearchTracker(data_dir, identity=resolve_identity_for_data_dir(data_dir, wallet_address="0xFEED"))
        assert logged_in._identity_columns()[1][0] == ids[1][0], "same data directory, same instance"
        assert logged_in._identity_columns()[1][1] != ids[1][1], "another wallet, another author"
        logged_in.close()
    finally:
        again.close()


# What a running search reads again and again, as its status and count
# refresh and its discovery-rate nudge read it, and the polling path's list.
PENDING_COUNT = ("SELECT (SELECT COUNT(*) FROM signal_submission_status WHERE finalized_at IS NULL) + "
                 "(SELECT COUNT(*) FROM strategy_submission_status WHERE finalized_at IS NULL)")
WINDOW_COUNT = ("SELECT COUNT(*) FROM (SELECT submitted_at FROM signal_submission_status UNION ALL "
                "SELECT submitted_at FROM strategy_submission_status) AS submissions "
                "WHERE submitted_at >= ? AND submitted_at < ?")
PENDING_LIST = ("SELECT submission_id, eval_id, era_number, sim_id, status, submitted_at FROM "
                "signal_submission_status WHERE finalized_at IS NULL ORDER BY submitted_at, status_id")
STORE_INDEXES = {"idx_signal_substatus_unfinalized", "idx_strategy_substatus_unfinalized",
                 "idx_signal_substatus_submitted", "idx_strategy_substatus_submitted"}


def test_a_store_made_before_its_own_indexes_gets_them_once_and_its_repeated_reads_use_them(
        monkeypatch, data_dir, caplog):
    """A long-lived agent's store: its history finalised, a few submissions
    waiting. The repeated reads must cost what waits and what is recent:
    no read scans the status tables, whatever the store's age."""
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    from brindlecap import _questlogform as q

    old = sqlite3.connect(data_dir / "tracking.db", isolation_level=None)
    old.execute("PRAGMA journal_mode=WAL")
    for statement in (*q._SCHEMA_DDLS, *q._SCHEMA_INDEXES):
        old.execute(statement)
    old.execute("INSERT INTO instances (instance_key, created_at) VALUES ('old', 0)")
    old.execute("INSERT INTO authors (wallet, created_at) VALUES ('0xOLD', 0)")
    rows = [(i, "pool", f"sub-{i}", f"sim-{i}", 6, "signal_useful", 1000.0 + i, None if i % 500 == 0 else 2000.0 + i)
            for i in range(3000)]
    old.executemany("INSERT INTO signal_submission_status (eval_id, signal_pool_id, submission_id, sim_id, "
                    "era_number, status, submitted_at, finalized_at, instance_id, author_id) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, 1)", rows)
    old.close()

    def indexes(conn):
        return [r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'index'")]

    said = []
    for _ in range(2):  # made for the store as it opens, and the second open changes nothing
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="brindlecap.search_tracking"):
            tracker = SearchTracker(data_dir)
        said.append([r.getMessage() for r in caplog.records if r.name == "brindlecap.search_tracking"])
        try:
            names = indexes(tracker._conn)
            assert STORE_INDEXES <= set(names) and len(names) == len(set(names))
            assert [name for name in names if name.endswith("_unfinalized")] == [
                "idx_signal_substatus_unfinalized", "idx_strategy_substatus_unfinalized"]
            assert scalar(tracker, PENDING_COUNT) == 6
            assert scalar(tracker, WINDOW_COUNT, (1000.0, 1500.0)) == 500
            assert [p.submission_id for p in tracker.get_pending_submissions()] == [
                f"sub-{i}" for i in range(0, 3000, 500)]
            # The waiting submissions of the wallet, as the status counts them
            # and the polls list them: by the index of those rows still.
            own = ("SELECT COUNT(*) FROM signal_submission_status WHERE finalized_at IS NULL AND author_id = ?", (1,))
            own_list = (PENDING_LIST.replace(" ORDER BY", " AND author_id=? ORDER BY"), (1,))
            for sql, params in ((PENDING_COUNT, ()), (WINDOW_COUNT, (1000.0, 1500.0)), (PENDING_LIST, ()), own,
                                own_list):
                plan = [row[-1] for row in tracker._conn.execute("EXPLAIN QUERY PLAN " + sql, params)]
                assert not any(step.startswith("SCAN") and "submission_status" in step for step in plan), plan
                assert any("_substatus_unfinalized" in step or "_substatus_submitted" in step
                           for step in plan), plan
        finally:
            tracker.close()
    check = sqlite3.connect(data_dir / "tracking.db")
    assert check.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    check.close()
    # The build, which takes seconds on a large store, is said as it begins
    # and as it ends; the second open builds nothing and says nothing.
    path = str(data_dir / "tracking.db")
    assert len(said[0]) == 2, said
    assert said[0][0].startswith(f"The tracking store {path!r} is given the 6 indexes "), said
    assert said[0][1].startswith(f"The tracking store {path!r} has its indexes, built in "), said
    assert said[1] == [], said


def test_a_postgres_store_has_the_same_indexes(monkeypatch, postgres_db, data_dir):
    monkeypatch.setenv("BRINDLECAP_DB_URL", postgres_db)
    for _ in range(2):
        tracker = SearchTracker(data_dir, identity=resolve_identity_for_data_dir(data_dir, wallet_address="0xABC"))
        try:
            names = [r[0] for r in tracker._conn.execute(
                "SELECT indexname FROM pg_indexes WHERE indexname LIKE ?", ("idx_%_substatus_%",)).fetchall()]
            assert STORE_INDEXES <= set(names) and len(names) == len(set(names))
        finally:
            tracker.close()


def test_whose_store_it_is_is_one_step_of_the_author_index_for_the_wallet_that_wrote_it(
        monkeypatch, data_dir):
    # register() and login() ask whose store a data directory holds before
    # they log in: for the wallet whose rows are there, the answer is had
    # without counting a row, whatever the store's age (anonymous rows
    # written first included); another wallet is told whose it is, with
    # its counts.
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    owner = "0x" + "ab" * 20
    tracker = SearchTracker(data_dir, identity=resolve_identity_for_data_dir(data_dir, wallet_address=owner))
    anonymous = SearchTracker(data_dir, identity=resolve_identity_for_data_dir(data_dir))
    evaluation = ("INSERT INTO signal_evaluations (timestamp, era_number, signal_pool_id, graph_json, tree_depth,"
                  " passed_thresholds, sharpe, returns, turnover, drawdown, delta_exposure, max_weight,"
                  " quality_score, agent_is_correlation, named_universe, metaparameters, instance_id, author_id)"
                  " VALUES (1, 1, 'p1', '{}', 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'u', '{}', ?, ?)")
    for store, rows in ((anonymous, 3000), (tracker, 40)):
        store._conn.execute("BEGIN")
        store._conn.executemany(evaluation, [store._identity_columns()[1]] * rows)
        store._conn.execute("COMMIT")
    anonymous.close()
    tracker.close()
    seen = []
    connect = sqlite3.connect

    class Noted(sqlite3.Connection):
        def execute(self, sql, *params):
            seen.append((sql, *params))
            return super().execute(sql, *params)

    monkeypatch.setattr(sqlite3, "connect", lambda *a, **k: connect(*a, **{"factory": Noted, **k}))
    assert st.store_authors(data_dir, owner.upper().replace("0X", "0x")) == []
    plans = []
    check = connect(data_dir / "tracking.db")
    for sql, *params in seen:
        assert "COUNT(" not in sql.upper(), sql
        plans += [row[-1] for row in check.execute("EXPLAIN QUERY PLAN " + sql, *params)]
    assert not any(step.startswith("SCAN") and "evaluations" in step or "submission_status" in step
                   for step in plans), plans
    check.close()
    authors = st.store_authors(data_dir, "0x" + "cd" * 20)
    assert [(a.wallet, a.evaluations, a.submissions) for a in authors] == [(owner, 40, 0)]
    assert st.store_authors(data_dir) == authors


MARKED_TABLES = ("signal_evaluations", "strategy_evaluations", "signal_submission_status",
                 "strategy_submission_status")
MARK_TRIGGERS = ("brindlecap_store_adding", "brindlecap_store_changed")
SETTLING_LOCK = 0x62726E66


def test_a_postgres_stores_change_marker_moves_with_every_change_of_the_counted_rows_but_an_insert(
        monkeypatch, postgres_db, data_dir):
    # A running search keeps its counts of the store's evaluations and
    # submissions from one count to the next, reading the rows past the
    # highest ids it has seen. The marker's sequence tells it of every
    # change but an insert, at once (it is no transaction's); an insert
    # outside the store's write lock, and every marked change, hold the
    # settling lock until their transaction ends, which the search's kept
    # counts need whole. Inserts under the write lock take neither.
    import psycopg2

    monkeypatch.setenv("BRINDLECAP_DB_URL", postgres_db)
    identity = resolve_identity_for_data_dir(data_dir, wallet_address="0xABC")
    tracker = SearchTracker(data_dir, identity=identity)
    user = psycopg2.connect(postgres_db)
    user.autocommit = True
    third = psycopg2.connect(postgres_db)
    third.autocommit = True

    def marker():
        with third.cursor() as cur:
            cur.execute("SELECT COALESCE(pg_sequence_last_value('brindlecap_store_change_count'), 0)")
            return cur.fetchone()[0]

    def settled():
        with third.cursor() as cur:
            cur.execute("BEGIN")
            cur.execute("SELECT pg_try_advisory_xact_lock(%s)", (SETTLING_LOCK,))
            got = cur.fetchone()[0]
            cur.execute("COMMIT")
            return got

    def user_does(sql, params=()):
        with user.cursor() as cur:
            cur.execute(sql, params)

    try:
        conn = tracker._conn
        ids = tracker._identity_columns()[1]
        evaluation = ("INSERT INTO signal_evaluations (timestamp, era_number, signal_pool_id, graph_json, tree_depth,"
                      " passed_thresholds, sharpe, returns, turnover, drawdown, delta_exposure, max_weight,"
                      " quality_score, agent_is_correlation, named_universe, metaparameters, instance_id, author_id)"
                      " VALUES (1, 1, 'p1', '{}', 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'u', '{}', ?, ?)")
        conn.execute("INSERT INTO sims (id, named_universe, status, created_at) VALUES ('s', 'u', 'done', 1)")
        status = ("INSERT INTO signal_submission_status (eval_id, signal_pool_id, submission_id, sim_id, era_number,"
                  " status, submitted_at, instance_id, author_id) VALUES (?, 'p1', ?, 's', 1, 'pending', 1, ?, ?)")
        start = marker()
        for _ in range(2):
            conn.execute("BEGIN IMMEDIATE")
            eval_id = conn.execute(evaluation, ids).lastrowid
            conn.execute(status, (eval_id, f"sub-{eval_id}", *ids))
            # The search's own insert leaves the settling lock free.
            assert settled()
            conn.execute("COMMIT")
        # The search's own updates of a submission's other columns (its
        # polls), and inserts outside the write lock: counted by what they
        # add, the marker left as it is.
        conn.execute("UPDATE signal_submission_status SET status = 'accepted', finalized_at = 2")
        conn.execute(evaluation, ids)
        user_does(evaluation.replace("?", "%s"), ids)
        assert marker() == start
        moved = start
        for change in (
            lambda: user_does("UPDATE signal_submission_status SET submitted_at = submitted_at + 1"),
            lambda: user_does("DELETE FROM signal_submission_status WHERE status_id < 0"),  # no row
            lambda: user_does("DELETE FROM signal_submission_status"),
            lambda: user_does("DELETE FROM signal_evaluations"),
            lambda: user_does("TRUNCATE strategy_evaluations CASCADE"),
            # A restore's or a replication's apply, triggers off.
            lambda: user_does("SET session_replication_role = replica; DELETE FROM signal_submission_status; "
                              "SET session_replication_role = origin"),
        ):
            change()
            # One statement, one mark (more where it cascades to another
            # marked table).
            assert marker() > moved
            moved = marker()
        # Changes not committed yet hold the settling lock, and let it go as
        # they end, whichever way; an undone change has moved the marker.
        user.autocommit = False
        for sql, params in ((evaluation.replace("?", "%s"), ids), ("DELETE FROM signal_evaluations", ())):
            assert settled()
            user_does(sql, params)
            assert not settled()
            user.rollback()
            assert settled()
        user.autocommit = True
        assert marker() == moved + 1
    finally:
        user.close()
        third.close()
        tracker.close()

    # A store of the earlier version (one counter row, one trigger a table
    # that updated it) is given this marker as it is opened, once: the old
    # row and triggers go, a second open makes nothing again.
    plain = psycopg2.connect(postgres_db)
    plain.autocommit = True
    with plain.cursor() as cur:
        cur.execute("DROP SEQUENCE brindlecap_store_change_count")
        cur.execute("CREATE TABLE brindlecap_store_changes (id INTEGER PRIMARY KEY, changes BIGINT NOT NULL)")
        cur.execute("INSERT INTO brindlecap_store_changes VALUES (1, 0)")
        cur.execute("CREATE FUNCTION old_mark() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                    "UPDATE brindlecap_store_changes SET changes = changes + 1 WHERE id = 1; RETURN NULL; END $$")
        for table in MARKED_TABLES:
            for trigger in MARK_TRIGGERS:
                cur.execute(f"DROP TRIGGER {trigger} ON {table}")
            cur.execute(f"CREATE TRIGGER brindlecap_store_change AFTER INSERT OR DELETE ON {table} "
                        "FOR EACH STATEMENT EXECUTE FUNCTION old_mark()")
    for _ in range(2):
        SearchTracker(data_dir, identity=identity).close()
        with plain.cursor() as cur:
            cur.execute("SELECT tgrelid::regclass::text, tgname, tgenabled FROM pg_trigger "
                        "WHERE tgname LIKE 'brindlecap%' ORDER BY 1, 2")
            assert cur.fetchall() == sorted((table, trigger, "A") for table in MARKED_TABLES
                                            for trigger in MARK_TRIGGERS)
            cur.execute("SELECT to_regclass('brindlecap_store_changes'), "
                        "to_regclass('brindlecap_store_change_count') IS NOT NULL")
            assert cur.fetchone() == (None, True)
    plain.close()


def _tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


@pytest.mark.parametrize("mistyped, error, said", [
    ("agnet", FileNotFoundError, "there is no such folder"),
    ("agnet/deeper", FileNotFoundError, "there is no such folder"),
    ("agent/tracking.db", NotADirectoryError, "it is not a folder"),
], ids=["missing", "missing-parents", "a-file"])
def test_a_reader_on_a_path_that_is_no_data_directory_is_told_and_makes_nothing(
        monkeypatch, data_dir, tmp_path, mistyped, error, said):
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    SearchTracker(data_dir).close()  # a data directory with its store beside the mistyped path
    before = _tree(tmp_path)
    path = tmp_path / mistyped
    with pytest.raises(error) as caught:
        SearchTracker(str(path)).era_signal_evaluations(7)
    assert str(caught.value).startswith(f"No data directory at {str(path)!r}: {said}. Nothing "
                                        "was made there; give the data directory that register() "
                                        "made"), caught.value
    assert _tree(tmp_path) == before


def test_a_reader_on_a_folder_that_is_no_data_directory_is_refused_and_makes_nothing(
        monkeypatch, tmp_path):
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    home = tmp_path / "home"
    agent = home / "agent"
    agent.mkdir(parents=True)
    SearchTracker(str(agent)).close()  # the data directory itself, inside the folder
    (home / "notes.txt").write_text("mine")
    project = tmp_path / "project"
    project.mkdir()
    (project / "search.py").write_text("print()")
    before = _tree(tmp_path)
    cases = [(home, f" (the data directory in it: {str(agent)!r})"), (project, "")]
    for folder, inside in cases:
        with pytest.raises(FileNotFoundError) as caught:
            SearchTracker(str(folder)).era_signal_evaluations(7)
        assert str(caught.value) == (
            f"No data directory at {str(folder)!r}: the folder holds none of a data directory's files "
            f"(wallet.key, tracking.db, instance-key){inside}. Nothing was made there; give the data "
            f"directory that register() made.")
    # The current directory, named as ".", alike.
    monkeypatch.chdir(project)
    with pytest.raises(FileNotFoundError, match=re.escape(f"No data directory at {str(project)!r}")):
        SearchTracker(".")
    assert _tree(tmp_path) == before
    # A data directory is opened again, whatever else it holds; an empty folder is taken as a new one.
    (agent / "notes.txt").write_text("mine too")
    SearchTracker(str(agent)).close()
    fresh = tmp_path / "fresh"
    fresh.mkdir()
    SearchTracker(str(fresh)).close()
    assert (fresh / "tracking.db").exists()


def test_a_reader_on_a_relative_path_names_where_it_looked(monkeypatch, tmp_path):
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError, match=re.escape(f"No data directory at "
                                                          f"{str(tmp_path / 'agent')!r}")):
        SearchTracker("agent")
    assert list(tmp_path.iterdir()) == []


def test_sqlite_database_path_that_is_a_link_is_refused(monkeypatch, data_dir, tmp_path):
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    elsewhere = tmp_path / "elsewhere.db"
    elsewhere.write_bytes(b"")
    (data_dir / "tracking.db").symlink_to(elsewhere)
    with pytest.raises(PermissionError, match="symbolic link"):
        SearchTracker(data_dir)


def test_postgres_store_has_no_file(backend, tracker, data_dir):
    assert tracker.dialect == backend
    if backend == "postgres":
        assert tracker._db_path is None and tracker._conn.dialect == "postgres"
        assert not (data_dir / "tracking.db").exists()
        assert tracker.get_db_info()["size_bytes"] > 0


@pytest.mark.parametrize("url, error, said", [
    ("garbage", psycopg2.ProgrammingError,
     'invalid dsn: missing "=" after "garbage" in connection info string'),
    # The driver echoes the token it cannot read: here the password itself.
    ("postgresql://agent:s%zzcret@127.0.0.1/tracking", psycopg2.ProgrammingError,
     'invalid dsn: invalid percent-encoded token: "***"'),
    ("mysql://agent:s3cret@127.0.0.1/tracking", psycopg2.ProgrammingError,
     "the scheme of 'mysql://agent:***@127.0.0.1/tracking', 'mysql', is no PostgreSQL scheme "
     "(postgresql:// or postgres://)"),
    ("host=127.0.0.1 password='s3 cret' trailing", psycopg2.ProgrammingError,
     'invalid dsn: missing "=" after "trailing" in connection info string'),
    ("postgresql://agent:s3cret@127.0.0.1:badport/tracking", psycopg2.OperationalError,
     'invalid integer value "badport" for connection option "port"'),
])
def test_a_database_url_that_cannot_be_read_is_named_by_its_variable(monkeypatch, data_dir, url,
                                                                      error, said):
    import traceback

    monkeypatch.setenv("BRINDLECAP_DB_URL", url)
    with pytest.raises(error) as caught:
        SearchTracker(data_dir)
    assert str(caught.value).startswith(f"BRINDLECAP_DB_URL is not a valid database URL: {said}; set "
                                        "BRINDLECAP_DB_URL to a PostgreSQL URL of the form "
                                        "postgresql://user:password@host:port/database"), caught.value
    shown = "".join(traceback.format_exception(caught.value))
    assert "s3cret" not in shown and "s%zzcret" not in shown and "s3 cret" not in shown


def test_a_database_that_cannot_be_reached_keeps_the_drivers_words_and_names_the_variable(monkeypatch, data_dir):
    import socket

    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))  # bound, never listening: refused at once
        port = held.getsockname()[1]
        monkeypatch.setenv("BRINDLECAP_DB_URL", f"postgresql://agent@127.0.0.1:{port}/tracking")
        with pytest.raises(psycopg2.OperationalError) as caught:
            SearchTracker(data_dir)
    assert str(caught.value).startswith("BRINDLECAP_DB_URL names an address where no PostgreSQL server answers: "
                                        "connection to server at "), caught.value
    assert "Connection refused" in str(caught.value)


# ---------------------------------------------------------------- recording


def test_record_signal_evaluation_round_trip(tracker):
    typed = FunctionGraphNode.from_raw(GRAPH)
    verdict = {"evaluated": True, "passed": False, "reason": "correlation_exceeded", "value": 0.9,
               "threshold": 0.7, "detail": None}
    first = record(tracker, graph=typed, passed=False, rejection_reason="correlation_exceeded",
                   per_column_stats={"gross_returns_sharpe": 1.5, "net_returns_sharpe": float("nan")},
                   expression_elapsed_seconds=0.25, is_correlation=0.9, is_pnl_mi=float("inf"), agent_is_pnl_mi=0.1,
                   failure_reason="correlation", failure_detail={"metric": "correlation", "value": 0.9},
                   correlation_verdict=verdict)
    second = record(tracker, graph=GRAPH)
    assert isinstance(first, int) and second > first

    row = tracker._conn.execute(
        "SELECT graph_json, tree_depth, passed_thresholds, sharpe, agent_is_correlation, per_column_stats_json, "
        "rejection_reason, named_universe, metaparameters, submitted, source, is_correlation, is_pnl_mi, "
        "agent_is_pnl_mi, failure_detail, correlation_verdict_json, stats_verdict_json, depthgauge_json, "
        "signal_pool_id, era_number FROM signal_evaluations WHERE eval_id=?", (first,)).fetchone()
    (graph_json, depth, passed, sharpe, agent_corr, per_column, reason, universe, metaparameters, submitted, source,
     is_corr, is_mi, agent_mi, detail, corr_verdict, stats_verdict, depthgauge, pool, era) = row
    stored = json.loads(graph_json)
    assert FunctionGraphNode.from_raw(stored) == typed, "the typed graph is stored in its dictionary form"
    assert stored["children"][0]["config"] == {"window": 5}
    assert (depth, passed, sharpe, agent_corr) == (3, 0, 1.5, 0.25)
    assert json.loads(per_column) == {"gross_returns_sharpe": 1.5, "net_returns_sharpe": None}, "strict JSON"
    assert (reason, universe, submitted, source, pool, era) == ("correlation_exceeded", "core", 0, "search", "alpha", 7)
    assert json.loads(metaparameters) == {"alpha": {"normalization": "rank"}}
    assert (is_corr, is_mi, agent_mi) == (0.9, None, 0.1), "a non-finite figure is stored as unknown"
    assert json.loads(detail) == {"metric": "correlation", "value": 0.9}
    assert json.loads(corr_verdict) == verdict and stats_verdict is None
    assert json.loads(depthgauge) == {"adv": 1.0}

    functions = tracker._conn.execute(
        "SELECT function_name FROM signal_function_usage WHERE eval_id=? ORDER BY function_name", (first,)).fetchall()
    features = tracker._conn.execute(
        "SELECT feature_name FROM signal_feature_usage WHERE eval_id=? ORDER BY feature_name", (first,)).fetchall()
    assert [f[0] for f in functions] == ["rank", "smooth"]
    assert [f[0] for f in features] == ["alpha_a", "volume"], "each feature once per evaluation"


def test_record_tolerates_odd_statistics_and_graphs(tracker):
    bad = BacktestStats(sharpe=float("nan"), turnover=float("inf"))
    bad.passed = False  # callers set further attributes on the record
    eval_id = tracker.record_signal_evaluation("not a graph", bad, "7", 0, None, "{}", signal_pool_id=None)
    row = tracker._conn.execute(
        "SELECT sharpe, turnover, tree_depth, graph_json, signal_pool_id, metaparameters FROM signal_evaluations "
        "WHERE eval_id=?", (eval_id,)).fetchone()
    # What is no graph is never stored as one: its row holds none.
    assert row == (0.0, 0.0, 0, "null", "", "{}")
    assert record(tracker, stats=None)


@pytest.mark.parametrize("features", [0, 1, 199, 200, 201, 450])
def test_usage_rows_of_wide_graphs(tracker, features):
    # Usage rows go in a statement per table and a few hundred rows at most
    # per statement: every name lands once, under its own record only.
    names = [f"f{i:03d}" for i in range(features)]
    graph = {"type": "rotation", "node": "add", "children": [{"type": "feature", "node": n} for n in names]}
    before = record(tracker)
    eval_id = record(tracker, graph=graph)
    after = record(tracker)
    rows = tracker._conn.execute(
        "SELECT feature_name FROM signal_feature_usage WHERE eval_id=? ORDER BY feature_name", (eval_id,)).fetchall()
    assert [r[0] for r in rows] == names
    functions = tracker._conn.execute(
        "SELECT function_name FROM signal_function_usage WHERE eval_id=?", (eval_id,)).fetchall()
    assert functions == [("add",)]
    for other in (before, after):
        assert scalar(tracker, f"SELECT COUNT(*) FROM signal_feature_usage WHERE eval_id={int(other)}") == 2


class _Table(Mapping):
    """A mapping that is no dict."""

    def __init__(self, **items):
        self._items = items

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class _Figure(float):
    pass


@pytest.mark.parametrize("value, text", [
    # a key made text meets a key that is text: the first one's value stands
    ({1: "one", "1": "text"}, '{"1": "one"}'),
    ({"1": "text", 1: [float("nan")]}, '{"1": "text"}'),
    ({True: 1, None: 2, 2.5: float("-inf")}, '{"2.5": null, "None": 2, "True": 1}'),
    ({10: "a", 9: "b"}, '{"10": "a", "9": "b"}'),
    # mappings, tuples and float subclasses inside lists, and what has no JSON form
    ([_Table(b=(1, float("inf")), a=_Figure("nan")), (_Figure(2.5), {3})], '[{"a": null, "b": [1, null]}, [2.5, "{3}"]]'),
    ([[[[{"x": [float("nan")]}]]]], '[[[[{"x": [null]}]]]]'),
    (float("nan"), "null"),
])
def test_stored_texts_of_odd_values(tracker, value, text):
    eval_id = record(tracker, failure_detail=value)
    assert scalar(tracker, "SELECT failure_detail FROM signal_evaluations WHERE eval_id=?", (eval_id,)) == text


def test_search_stats_and_run_metrics(tracker):
    record(tracker)
    record(tracker, passed=False)
    record(tracker, pool="beta")
    stats = tracker.get_search_stats()
    assert stats.total_evaluations == 3 == tracker.get_evaluation_count()
    alpha = next(r for r in stats.rows if r["signal_pool_id"] == "alpha")
    assert (alpha["evaluations"], alpha["passed"], alpha["submitted"]) == (2, 1, 0)

    first = tracker.record_search_run_metrics(batch_size=8, process_count=2, candidate_count=40,
                                              terminal_reason="stopped", elapsed_simulation_seconds=1.5,
                                              determinism_metadata={"seed": 3})
    second = tracker.record_search_run_metrics(candidate_count=1)
    assert second > first
    row = tracker._conn.execute(
        "SELECT batch_size, candidate_count, improvement_round_count, terminal_reason, elapsed_simulation_seconds, "
        "determinism_metadata FROM search_run_metrics WHERE run_id=?", (first,)).fetchone()
    assert row == (8, 40, 0, "stopped", 1.5, '{"seed": 3}')

    tracker.set_search_active(True)
    assert tracker.search_active is True


# ---------------------------------------------------------------- atomicity


def test_a_failing_usage_row_leaves_no_evaluation(tracker):
    record(tracker)
    # Break the last table the write touches: the evaluation row and the
    # operator usage rows before it must go with it.
    tracker._conn.execute("DROP TABLE signal_feature_usage")
    with pytest.raises(Exception):
        record(tracker)
    assert scalar(tracker, "SELECT COUNT(*) FROM signal_evaluations") == 1
    assert scalar(tracker, "SELECT COUNT(*) FROM signal_function_usage") == 2
    # The connection is usable again afterwards.
    assert tracker.record_signal_evaluation({"type": "rotation", "node": "rank", "children": []}, None, 7, True,
                                            "core", "{}", signal_pool_id="alpha")


def test_failed_status_write_leaves_no_simulation_row(tracker):
    eval_id = record(tracker)
    tracker.record_submission(eval_id, "signal", "sub-1", 7)
    with pytest.raises(INTEGRITY_ERRORS):
        tracker.record_submission(eval_id, "signal", "sub-1", 7, sim_id="fresh-sim")
    assert scalar(tracker, "SELECT COUNT(*) FROM sims WHERE id=?", ("fresh-sim",)) == 0
    assert scalar(tracker, "SELECT COUNT(*) FROM signal_submission_status") == 1

    # Marking fails for an evaluation that does not exist: the status row of
    # the same call is not kept either.
    with pytest.raises(INTEGRITY_ERRORS + (ValueError,)):
        tracker.record_submission_once_and_mark_submitted(9999, "signal", "sub-2", 7, signal_pool_id="alpha")
    assert scalar(tracker, "SELECT COUNT(*) FROM signal_submission_status WHERE submission_id=?", ("sub-2",)) == 0


def test_write_inside_a_caller_transaction_undoes_only_itself(tracker):
    eval_id = record(tracker)
    conn = tracker._conn
    conn.execute("BEGIN IMMEDIATE")
    conn.execute("UPDATE signal_evaluations SET rejection_reason=? WHERE eval_id=?", ("kept", eval_id))
    with pytest.raises(ValueError):
        tracker.mark_submitted(424242)
    conn.execute("COMMIT")
    assert scalar(tracker, "SELECT rejection_reason FROM signal_evaluations WHERE eval_id=?", (eval_id,)) == "kept"


def refuse_queue_rows_at_commit(tracker):
    """A deferred constraint that every queue row breaks: the INSERT goes
    through and the database refuses the COMMIT."""
    conn = tracker._conn
    if tracker.dialect == "postgres":
        conn.execute("CREATE FUNCTION refuse_at_commit() RETURNS trigger LANGUAGE plpgsql AS "
                     "$$ BEGIN RAISE EXCEPTION 'refused at commit'; END $$")
        conn.execute("CREATE CONSTRAINT TRIGGER refuse_at_commit AFTER INSERT ON signal_submission_queue "
                     "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_at_commit()")
        return (psycopg2.Error,), "DROP TRIGGER refuse_at_commit ON signal_submission_queue"
    conn.execute("CREATE TABLE refuse_parent (id INTEGER PRIMARY KEY)")
    conn.execute("CREATE TABLE refuse_child (parent INTEGER REFERENCES refuse_parent(id) DEFERRABLE INITIALLY DEFERRED)")
    conn.execute("CREATE TRIGGER refuse_at_commit AFTER INSERT ON signal_submission_queue "
                 "BEGIN INSERT INTO refuse_child VALUES (-1); END")
    return (sqlite3.IntegrityError,), "DROP TRIGGER refuse_at_commit"


def test_a_refused_commit_undoes_its_transaction(tracker, data_dir):
    """Neither the refused write nor the writes joined to it stay, and no
    transaction is left open for the connection's next writes to vanish in."""
    errors, unrefuse = refuse_queue_rows_at_commit(tracker)
    with pytest.raises(errors):
        tracker.enqueue_submission(1, "signal", payload(1), 7)
    shared = tracker._transaction()
    shared.begin()
    eval_id = record(tracker)
    tracker.enqueue_submission(eval_id, "signal", payload(eval_id), 7)
    with pytest.raises(errors):
        shared.commit()
    assert not tracker._conn.in_transaction
    tracker._conn.execute(unrefuse)

    eval_id = record(tracker)
    other = SearchTracker(data_dir)
    try:
        rows = other._conn.execute("SELECT eval_id FROM signal_evaluations").fetchall()
        assert [r[0] for r in rows] == [eval_id]
        assert other._conn.execute("SELECT COUNT(*) FROM signal_submission_queue").fetchone()[0] == 0
    finally:
        other.close()


def test_a_transaction_that_ended_under_its_owner_does_not_commit_as_if_it_stood(monkeypatch, data_dir):
    from brindlecap._tracking_db import Transaction

    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    tracker = SearchTracker(data_dir)
    try:
        tx = Transaction(tracker._conn)
        tx.begin()
        record(tracker)
        tracker._conn.execute("ROLLBACK")  # as SQLite ends one on some failures
        with pytest.raises(sqlite3.OperationalError, match="no transaction is active"):
            tx.commit()
        assert scalar(tracker, "SELECT COUNT(*) FROM signal_evaluations") == 0
    finally:
        tracker.close()


def test_writes_in_a_shared_transaction_commit_together_or_not_at_all(tracker, data_dir):
    other = SearchTracker(data_dir)
    try:
        def counts():
            return [other._conn.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0]
                    for t in ("signal_evaluations", "signal_submission_queue")]

        shared = tracker._transaction()
        shared.begin()
        eval_id = record(tracker)
        # A failing write inside undoes only itself; the shared transaction goes on.
        with pytest.raises(ValueError):
            tracker.mark_submitted(424242)
        tracker.enqueue_submission(eval_id, "signal", payload(eval_id), 7)
        assert counts() == [0, 0]
        shared.rollback()
        assert counts() == [0, 0] and not tracker._conn.in_transaction

        shared = tracker._transaction()
        shared.begin()
        eval_id = record(tracker)
        tracker.enqueue_submission(eval_id, "signal", payload(eval_id), 7)
        shared.commit()
        assert counts() == [1, 1]
        record(tracker)  # the store's lock was given back
        assert counts() == [2, 1]
    finally:
        other.close()


KILL_MID_WRITE = textwrap.dedent("""
    import os, signal, sys
    from brindlecap.search_tracking import SearchTracker
    tracker = SearchTracker(sys.argv[1])
    conn = tracker._conn
    conn.execute("BEGIN IMMEDIATE")
    conn.execute("UPDATE signal_evaluations SET submitted=1")
    conn.execute("DELETE FROM signal_function_usage")
    print("in transaction", flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
""")


def test_process_killed_mid_transaction_leaves_the_committed_state(tracker, data_dir):
    record(tracker)
    proc = subprocess.run([sys.executable, "-c", KILL_MID_WRITE, str(data_dir)], capture_output=True, text=True,
                          timeout=DEADLINE, env=os.environ.copy())
    assert proc.returncode == -9 and "in transaction" in proc.stdout, proc.stderr
    assert scalar(tracker, "SELECT COUNT(*) FROM signal_evaluations WHERE submitted=1") == 0
    assert scalar(tracker, "SELECT COUNT(*) FROM signal_function_usage") == 2
    record(tracker)  # and the database takes writes again




def test_only_a_rejection_commits_without_waiting_for_the_disk(monkeypatch, data_dir):
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    tracker = SearchTracker(data_dir)
    try:
        statements = []
        tracker._conn.set_trace_callback(lambda sql: statements.append(" ".join(sql.split())))

        def levels_of(write):
            statements.clear()
            write()
            return [s for s in statements if s.startswith("PRAGMA") or s in ("BEGIN IMMEDIATE", "COMMIT")]

        assert levels_of(lambda: record(tracker, passed=False)) == [
            "PRAGMA synchronous=NORMAL", "BEGIN IMMEDIATE", "COMMIT", "PRAGMA synchronous=FULL"]
        assert levels_of(lambda: record(tracker, passed=True)) == ["BEGIN IMMEDIATE", "COMMIT"]

        def pass_with_queue_row():
            shared = tracker._transaction()
            shared.begin()
            eval_id = record(tracker, passed=False)  # inside a pass's transaction: its commit decides
            tracker.enqueue_submission(eval_id, "signal", payload(eval_id), 7)
            shared.commit()

        assert levels_of(pass_with_queue_row) == ["BEGIN IMMEDIATE", "COMMIT"]
        assert scalar(tracker, "PRAGMA synchronous") == 2
    finally:
        tracker.close()


@pytest.mark.parametrize("made_with", [None, 4096, 8192], ids=["made by the store", "4 KB pages", "8 KB pages"])
def test_the_store_it_makes_has_small_pages_and_a_store_made_before_keeps_its_own(monkeypatch, data_dir,
                                                                                  made_with):
    """Every commit writes each page it changed whole into the log: a record
    changes one page of each of some fifteen tables and indexes, so the
    page's size is what the log grows by. A store made before (other pages)
    opens as it is, its rows kept."""
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    from brindlecap import _questlogform as q

    if made_with is not None:
        old = sqlite3.connect(data_dir / "tracking.db", isolation_level=None)
        old.execute(f"PRAGMA page_size={made_with}")
        old.execute("PRAGMA journal_mode=WAL")
        for statement in (*q._SCHEMA_DDLS, *q._SCHEMA_INDEXES):
            old.execute(statement)
        old.execute("INSERT INTO sims (id, named_universe, status, created_at) VALUES ('kept', 'core', 'done', 1)")
        old.close()
    tracker = SearchTracker(data_dir)
    try:
        page = scalar(tracker, "PRAGMA page_size")
        assert page == (made_with or 1024)
        # The log is cut back to twice its usual length in pages of the store's own size.
        assert scalar(tracker, "PRAGMA journal_size_limit") == 2 * 4000 * page
        record(tracker, passed=False)  # the tables' first pages made
        wal = str(data_dir / "tracking.db") + "-wal"
        before = os.path.getsize(wal)
        record(tracker, passed=False, graph={**GRAPH, "node": "other"})
        wrote = os.path.getsize(wal) - before
        assert wrote % (page + 24) == 0
        frames = wrote // (page + 24)
        assert 10 <= frames <= 20, frames
        if made_with is None:
            assert wrote <= 20 * (1024 + 24)
        else:
            assert scalar(tracker, "SELECT id FROM sims") == "kept"
        assert scalar(tracker, "SELECT COUNT(*) FROM signal_evaluations") == 2
        assert scalar(tracker, "PRAGMA integrity_check") == "ok"
    finally:
        tracker.close()


KILL_AFTER_REJECTION = textwrap.dedent("""
    import os, signal, sys
    from brindlecap.search_tracking import BacktestStats, SearchTracker
    tracker = SearchTracker(sys.argv[1])
    tracker.record_signal_evaluation({"type": "feature", "node": "noise"}, BacktestStats(), 7, False, "core", {},
                                     rejection_reason="sharpe")
    print("recorded", flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
""")


def test_a_rejection_survives_a_kill_right_after_its_record(monkeypatch, data_dir):
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    proc = subprocess.run([sys.executable, "-c", KILL_AFTER_REJECTION, str(data_dir)], capture_output=True,
                          text=True, timeout=DEADLINE, env={k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"})
    assert proc.returncode == -9 and "recorded" in proc.stdout, proc.stderr
    tracker = SearchTracker(data_dir)
    try:
        assert scalar(tracker, "SELECT rejection_reason FROM signal_evaluations") == "sharpe"
    finally:
        tracker.close()


def test_begin_immediate_admits_one_writer_at_a_time(tracker, data_dir):
    """Two stores on one database (as two processes would have): a second
    "BEGIN IMMEDIATE" waits until the first writer commits."""
    other = SearchTracker(data_dir)
    events = []
    tracker._conn.execute("BEGIN IMMEDIATE")
    tracker._conn.execute("UPDATE signal_evaluations SET submitted=0")

    def second_writer():
        other._conn.execute("BEGIN IMMEDIATE")
        events.append("second began")
        other._conn.execute("COMMIT")

    thread = threading.Thread(target=second_writer)
    thread.start()
    thread.join(0.5)
    events.append("first commits")
    tracker._conn.execute("COMMIT")
    thread.join(30)
    other.close()
    assert events == ["first commits", "second began"]


def test_concurrent_writers_share_one_store(tracker):
    errors = []

    def work():
        try:
            for _ in range(15):
                record(tracker)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert scalar(tracker, "SELECT COUNT(DISTINCT eval_id) FROM signal_evaluations") == 60
    assert scalar(tracker, "SELECT COUNT(*) FROM signal_feature_usage") == 120


# ---------------------------------------------------------------- submissions


def test_queue_attempt_status_flow(tracker):
    eval_id = record(tracker)
    queue_id = tracker.enqueue_submission(eval_id, "signal", payload(eval_id), 7)
    row = tracker._conn.execute(
        "SELECT eval_id, signal_pool_id, era_number, priority, instance_id, author_id FROM signal_submission_queue "
        "WHERE queue_id=?", (queue_id,)).fetchone()
    assert row == (eval_id, "alpha", 7, 0, *tracker._identity_columns()[1])

    attempt = tracker.record_submission_attempt_started(eval_id, "signal", "key-1", 7, payload(eval_id),
                                                        signal_pool_id="alpha", strategy_pool_id=None)
    assert tracker.record_submission_attempt_started(eval_id, "signal", "key-1", 7, payload(eval_id)) == attempt
    other = record(tracker)
    with pytest.raises(ValueError, match="idempotency_key is already used"):
        tracker.record_submission_attempt_started(other, "signal", "key-1", 7, payload(other))

    status_id = tracker.record_submission(eval_id, "signal", "sub-1", 7, signal_pool_id="alpha")
    tracker.mark_submitted(eval_id, eval_type="signal")
    assert status_id is not None
    assert scalar(tracker, "SELECT submitted FROM signal_evaluations WHERE eval_id=?", (eval_id,)) == 1
    sim = st._synthetic_submission_sim_id(eval_id, "signal")
    assert scalar(tracker, "SELECT status FROM sims WHERE id=?", (sim,)) == "submission"
    pending = tracker.get_pending_submissions()
    assert [(p.submission_id, p.eval_type, p.eval_id, p.era_number, p.sim_id, p.status) for p in pending] == [
        ("sub-1", "signal", eval_id, 7, sim, "pending")]

    assert tracker.record_submission_once_and_mark_submitted(other, "signal", "sub-2", 7) is True
    assert tracker.record_submission_once_and_mark_submitted(other, "signal", "sub-2", 7) is False
    assert scalar(tracker, "SELECT COUNT(*) FROM signal_submission_status WHERE submission_id=?", ("sub-2",)) == 1
    with pytest.raises(ValueError, match="recorded for eval_id"):
        tracker.record_submission_once_and_mark_submitted(eval_id, "signal", "sub-2", 7)


def test_strategy_submissions_need_both_pools(tracker):
    conn = tracker._conn
    cursor = conn.execute(
        "INSERT INTO strategy_evaluations (timestamp, era_number, strategy_pool_id, strategy_signal_pool, graph_json, "
        "tree_depth, passed_thresholds, sharpe, returns, turnover, drawdown, delta_exposure, max_weight, "
        "quality_score, agent_is_correlation, named_universe, metaparameters, instance_id, author_id) "
        "VALUES (?, 7, 'sp', 'alpha', '{}', 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'core', '{}', ?, ?)",
        (1.0, *tracker._identity_columns()[1]))
    eval_id = cursor.lastrowid
    assert eval_id is not None
    with pytest.raises(ValueError, match="strategy_signal_pool"):
        tracker.record_submission(eval_id, "strategy", "s-1", 7, strategy_pool_id="sp")
    tracker.record_submission_once_and_mark_submitted(eval_id, "strategy", "s-1", 7, strategy_pool_id="sp",
                                                      strategy_signal_pool="alpha")
    assert [p.eval_type for p in tracker.get_pending_submissions()] == ["strategy"]


def test_retry_rows(tracker):
    eval_id = record(tracker)
    text = payload(eval_id)
    retry_id = tracker.enqueue_retry(eval_id, "signal", text, 7, "transport", signal_pool_id=None,
                                     strategy_pool_id=None)
    assert tracker._conn.execute(
        "SELECT signal_pool_id, retry_count, last_rejection_reason, retry_after FROM signal_submission_retry "
        "WHERE retry_id=?", (retry_id,)).fetchone() == ("alpha", 0, "transport", None)

    assert tracker.increment_retry(retry_id, eval_id, "signal", text, 7, "banned", 0, retry_after=1.7e9 + 0.5) == retry_id
    assert tracker._conn.execute(
        "SELECT retry_count, last_rejection_reason, retry_after FROM signal_submission_retry WHERE retry_id=?",
        (retry_id,)).fetchone() == (1, "banned", 1.7e9 + 0.5)
    # Without a row to update, the retry is recorded as a new row.
    fresh = tracker.increment_retry(None, eval_id, "signal", text, 7, "again", 2)
    assert fresh != retry_id and scalar(
        tracker, "SELECT retry_count FROM signal_submission_retry WHERE retry_id=?", (fresh,)) == 3

    queue_id = tracker.requeue_submission(eval_id, "signal", text, 7)
    assert scalar(tracker, "SELECT payload_json FROM signal_submission_queue WHERE queue_id=?", (queue_id,)) == text


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.enqueue_submission(1, "signals", "{}", 7), "submission_type must be"),
        (lambda t: t.enqueue_submission(1, "signal", "", 7), "payload_json"),
        (lambda t: t.record_submission_attempt_started(1, "signal", "", 7, "{}"), "idempotency_key"),
        (lambda t: t.record_submission(1, "signal", None, 7), "submission_id"),
        (lambda t: t.delete_evaluations(keep_last=-1), "keep_last"),
        (lambda t: t.delete_evaluations(keep_last=True), "keep_last"),
        (lambda t: t.delete_failed_evaluations(eval_type="bogus"), "eval_type must be"),
    ],
)
def test_bad_arguments_are_refused_by_name(tracker, call, message):
    with pytest.raises(ValueError, match=message):
        call(tracker)


# ---------------------------------------------------------------- status notification


def test_notify_terminal_and_intermediate_statuses(tracker, data_dir):
    eval_id = record(tracker)
    tracker.record_submission(eval_id, "signal", "sub-1", 7, signal_pool_id="alpha")

    assert notify_submission_status("sub-1", "signal_is_validating", tracker=tracker, data_dir=str(data_dir),
                                    is_stats_json="{}", payment_json=None, require_tracker=True) is True
    row = tracker._conn.execute("SELECT status, last_polled_at, finalized_at FROM signal_submission_status").fetchone()
    assert row[0] == "signal_is_validating" and row[1] is not None and row[2] is None
    assert [p.submission_id for p in tracker.get_pending_submissions()] == ["sub-1"]
    # An answer that named no status is a poll, not a new status.
    assert notify_submission_status("sub-1", None, tracker=tracker, require_tracker=True) is True
    assert scalar(tracker, "SELECT status FROM signal_submission_status") == "signal_is_validating"
    with pytest.raises(ValueError, match="status must be"):
        notify_submission_status("sub-1", 7, tracker=tracker)

    assert notify_submission_status("sub-1", "signal_useful", tracker=tracker, is_stats_json='{"sharpe": 1.5}',
                                    payment_json='{"usdc": 12.5}', payment={"usdc": 12.5}, is_correlation=0.2,
                                    is_pnl_mi=0.03, agent_is_pnl_mi=float("nan"), failure_reason=None,
                                    require_tracker=True) is True
    row = tracker._conn.execute(
        "SELECT status, finalized_at, is_stats_json, payment_json, payment_usdc, useful_flag "
        "FROM signal_submission_status WHERE submission_id='sub-1'").fetchone()
    assert row[0] == "signal_useful" and row[1] is not None
    assert row[2:] == ('{"sharpe": 1.5}', '{"usdc": 12.5}', 12.5, 1)
    assert tracker.get_pending_submissions() == [], "a terminal status is not polled again"
    assert tracker._conn.execute(
        "SELECT is_correlation, is_pnl_mi, agent_is_pnl_mi FROM signal_evaluations WHERE eval_id=?",
        (eval_id,)).fetchone() == (0.2, 0.03, None)

    # A later answer neither moves the finalisation time nor reopens the
    # submission.
    finalized = row[1]
    notify_submission_status("sub-1", "signal_useful", tracker=tracker)
    notify_submission_status("sub-1", "signal_is_validating", tracker=tracker)
    assert tracker._conn.execute("SELECT status, finalized_at FROM signal_submission_status").fetchone() == (
        "signal_useful", finalized)
    assert tracker.get_pending_submissions() == []


@pytest.mark.parametrize(
    "payment, usdc",
    [
        (None, None),
        (0, 0.0),
        (3, 3.0),
        ({"usdc": 2.5}, 2.5),
        ({"amount": 2.5, "currency": "USDC"}, 2.5),
        ({"amount": 1.0}, 1.0),
        ({"amount": 1.0, "currency": "credits"}, None),
        ({"amount": "lots"}, None),
        (float("nan"), None),
        (True, None),
    ],
)
def test_payment_amount_in_usdc(tracker, payment, usdc):
    eval_id = record(tracker)
    tracker.record_submission(eval_id, "signal", "sub-p", 7)
    notify_submission_status("sub-p", "signal_found", tracker=tracker, payment=payment)
    assert scalar(tracker, "SELECT payment_usdc FROM signal_submission_status") == usdc


def test_notify_without_a_row_or_tracker(tracker, data_dir):
    assert notify_submission_status("nobody", "signal_is_rejected", tracker=tracker, rejection_reason="401",
                                    require_tracker=True) is False
    with pytest.raises(ValueError, match="tracking store is required"):
        notify_submission_status("sub-1", "signal_found", tracker=None, data_dir=str(data_dir), require_tracker=True)
    eval_id = record(tracker)
    tracker.record_submission(eval_id, "signal", "sub-9", 7)
    # Without a tracker the notification opens one on the data directory.
    assert notify_submission_status("sub-9", "signal_not_useful", data_dir=str(data_dir)) is True
    assert tracker._conn.execute(
        "SELECT status, useful_flag FROM signal_submission_status WHERE submission_id='sub-9'").fetchone() == (
        "signal_not_useful", 0)


# ---------------------------------------------------------------- the connection contract


def without_lease_columns(tracker):
    """The queue and retry tables as a search's first claim finds them on
    SQLite: without their lease columns, which a PostgreSQL store is made
    with (so that a role that owns none of its tables claims rows too)."""
    if tracker.dialect == "postgres":
        for table in ("signal_submission_queue", "strategy_submission_queue", "signal_submission_retry",
                      "strategy_submission_retry"):
            tracker._conn.execute(f"ALTER TABLE {table} DROP COLUMN in_flight_owner, DROP COLUMN in_flight_at")


def test_statements_the_search_sends_directly(tracker):
    """The queue code's own SQL (SQLite form) runs unchanged on both databases."""
    conn = tracker._conn
    eval_id = record(tracker)
    ids = tracker._identity_columns()[1]
    without_lease_columns(tracker)

    if tracker.dialect == "postgres":
        columns = {r[0] for r in conn.execute(
            "SELECT column_name\n                   FROM information_schema.columns\n"
            "                   WHERE table_schema = current_schema()\n                     AND table_name = ?",
            ("signal_submission_queue",)).fetchall()}
    else:
        columns = {r[1] for r in conn.execute('PRAGMA table_info("signal_submission_queue")').fetchall()}
    assert "payload_json" in columns and "in_flight_owner" not in columns
    conn.execute("ALTER TABLE signal_submission_queue ADD COLUMN in_flight_owner TEXT")
    conn.execute("ALTER TABLE signal_submission_queue ADD COLUMN in_flight_at REAL")
    conn.commit()

    text = payload(eval_id, _submission_owner="owner-a", note="50% done?")
    cursor = conn.execute(
        "INSERT INTO signal_submission_queue (eval_id, signal_pool_id, payload_json, era_number, created_at, "
        "instance_id, author_id) VALUES (?, ?, ?, ?, ?, ?, ?)", (eval_id, "alpha", text, 7, 1.0, *ids))
    queue_id = cursor.lastrowid
    assert isinstance(queue_id, int)

    # A claim as the persistent queue makes it, with a claim time precise to
    # the sub-second (REAL must stay a double on every database).
    now = 1_765_000_000.125
    conn.execute("BEGIN IMMEDIATE")
    row = conn.execute("SELECT queue_id, payload_json FROM signal_submission_queue WHERE in_flight_owner IS NULL "
                       "OR in_flight_owner = ? ORDER BY priority DESC, queue_id ASC LIMIT 1", ("owner-a",)).fetchone()
    cursor = conn.execute("UPDATE signal_submission_queue SET in_flight_owner=?, in_flight_at=? WHERE queue_id=? "
                          "AND (in_flight_owner IS NULL OR in_flight_owner=?)", ("owner-a", now, row[0], "owner-a"))
    assert cursor.rowcount == 1
    conn.execute("COMMIT")
    assert scalar(tracker, "SELECT in_flight_at FROM signal_submission_queue WHERE queue_id=?", (queue_id,)) == now

    # Literal "?" and "%" inside quoted text are not parameters.
    assert conn.execute("SELECT COUNT(*) FROM signal_submission_queue WHERE payload_json LIKE ? AND '?%' = '?%'",
                        ('%"_submission_owner": "owner-a"%',)).fetchone()[0] == 1
    assert conn.execute("SELECT queue_id FROM signal_submission_queue WHERE payload_json LIKE '%50\\% done%' "
                        "ESCAPE '\\'").fetchone() == (queue_id,)

    conn.execute("BEGIN IMMEDIATE")
    conn.execute("DELETE FROM signal_submission_queue WHERE queue_id=? AND in_flight_owner=?", (queue_id, "owner-a"))
    conn.execute("ROLLBACK")
    assert scalar(tracker, "SELECT COUNT(*) FROM signal_submission_queue") == 1
    conn.rollback()  # nothing open: no error, as with SQLite
    assert conn.execute("SELECT 1 WHERE 1 = 0").fetchone() is None


QUEUE_SELECTION = "\n".join([
    "SELECT queue_id, eval_id, eval_type, payload_json, era_number, priority, created_at",
    "FROM (",
    "SELECT queue_id, eval_id, 'signal' AS eval_type,",
    "payload_json, era_number, priority, created_at,",
    "in_flight_owner, in_flight_at",
    "FROM signal_submission_queue",
    "UNION ALL",
    "SELECT queue_id, eval_id, 'strategy' AS eval_type,",
    "payload_json, era_number, priority, created_at,",
    "in_flight_owner, in_flight_at",
    "FROM strategy_submission_queue",
    ")",
    "WHERE in_flight_owner IS NULL",
    "OR in_flight_owner = ?",
    "OR in_flight_at IS NULL",
    "OR in_flight_at < ?",
    "ORDER BY priority DESC, queue_id ASC",
    "LIMIT 1",
])

RETRY_SELECTION = "\n".join([
    "SELECT retry_id, eval_id, eval_type, payload_json, era_number,",
    "retry_count, last_rejection_reason, retry_after, created_at",
    "FROM (",
    "SELECT retry_id, eval_id, 'signal' AS eval_type,",
    "payload_json, era_number, retry_count,",
    "last_rejection_reason, retry_after, created_at,",
    "in_flight_owner, in_flight_at",
    "FROM signal_submission_retry",
    "UNION ALL",
    "SELECT retry_id, eval_id, 'strategy' AS eval_type,",
    "payload_json, era_number, retry_count,",
    "last_rejection_reason, retry_after, created_at,",
    "in_flight_owner, in_flight_at",
    "FROM strategy_submission_retry",
    ")",
    "WHERE retry_count < 5",
    "AND (retry_after IS NULL OR retry_after <= ?)",
    "AND (in_flight_owner IS NULL",
    "OR in_flight_owner = ?",
    "OR in_flight_at IS NULL",
    "OR in_flight_at < ?)",
    "ORDER BY created_at ASC",
    "LIMIT 1",
])


def test_queue_claim_selections_run_as_written(tracker):
    """The claim selections read two tables through an unnamed subquery,
    which PostgreSQL only accepts once the connection names it."""
    conn = tracker._conn
    without_lease_columns(tracker)
    for table in ("signal_submission_queue", "strategy_submission_queue", "signal_submission_retry",
                  "strategy_submission_retry"):
        conn.execute(f"ALTER TABLE {table} ADD COLUMN in_flight_owner TEXT")
        conn.execute(f"ALTER TABLE {table} ADD COLUMN in_flight_at REAL")
    assert conn.execute(QUEUE_SELECTION, ("me", 0.0)).fetchone() is None
    low, high = record(tracker), record(tracker)
    tracker.enqueue_submission(low, "signal", payload(low), 7)
    tracker.enqueue_submission(high, "signal", payload(high), 7, priority=5)
    row = conn.execute(QUEUE_SELECTION, ("me", 0.0)).fetchone()
    assert (row[1], row[2], row[5]) == (high, "signal", 5)

    tracker.enqueue_retry(low, "signal", payload(low), 7, "later", retry_after=2e9)
    due = tracker.enqueue_retry(high, "signal", payload(high), 7, "now")
    row = conn.execute(RETRY_SELECTION, (1.8e9, "me", 0.0)).fetchone()
    assert (row[0], row[2], row[6]) == (due, "signal", "now")


def test_module_names_and_sim_parent(tracker):
    assert [st._submission_table(k, r) for k in ("signal", "strategy") for r in ("queue", "retry", "status")] == [
        "signal_submission_queue", "signal_submission_retry", "signal_submission_status",
        "strategy_submission_queue", "strategy_submission_retry", "strategy_submission_status"]
    assert (st._eval_table("strategy"), st._submission_pool_column("signal")) == ("strategy_evaluations",
                                                                                  "signal_pool_id")
    for bad in (lambda: st._eval_table("signal; DROP TABLE sims"), lambda: st._submission_table("signal", "x")):
        with pytest.raises(ValueError):
            bad()
    conn = tracker._conn
    conn.execute("BEGIN IMMEDIATE")
    st._ensure_submission_sim_parent(conn, "sim-a", 7)
    st._ensure_submission_sim_parent(conn, "sim-a", 7)
    conn.execute("COMMIT")
    assert scalar(tracker, "SELECT COUNT(*) FROM sims WHERE id='sim-a'") == 1


# ---------------------------------------------------------------- management


def test_delete_evaluations_keeps_newest_and_referenced_rows(tracker):
    ids = [record(tracker, passed=i % 2 == 0) for i in range(6)]
    tracker.enqueue_submission(ids[0], "signal", payload(ids[0]), 7)
    tracker.record_submission_once_and_mark_submitted(ids[1], "signal", "sub-1", 7)
    result = tracker.delete_evaluations(keep_last=2)
    assert result == {"deleted": {"signal": 2, "strategy": 0}, "total_deleted": 2}
    remaining = [r[0] for r in tracker._conn.execute("SELECT eval_id FROM signal_evaluations ORDER BY eval_id")]
    assert remaining == [ids[0], ids[1], ids[4], ids[5]]
    assert scalar(tracker, "SELECT COUNT(*) FROM signal_function_usage") == 8

    # Failed ones go unless something still refers to them.
    assert tracker.delete_failed_evaluations(eval_type="signal")["total_deleted"] == 1
    assert [r[0] for r in tracker._conn.execute("SELECT eval_id FROM signal_evaluations ORDER BY eval_id")] == [
        ids[0], ids[1], ids[4]]
    info = tracker.get_db_info()
    assert info["dialect"] == tracker.dialect and info["total_evaluations"] == 3
    assert info["tables"]["signal_submission_queue"] == 1 and info["tables"]["sims"] == 1


def test_closed_store_refuses_writes(backend, data_dir):
    store = SearchTracker(data_dir)
    store.close()
    store.close()
    assert store._conn is None
    with pytest.raises(RuntimeError, match="closed"):
        record(store)


class _Text(str):
    pass


@pytest.mark.parametrize("value", [
    {"gross_returns_sharpe": 1.2345678901234567, "gross_returns_drawdown": -0.0, "n": 3, "ok": True, "why": None},
    {"b": "\u00e9\U0001F600", "a": 1e-300},
    {"x": float("nan")}, {"x": float("inf"), "y": 1.0}, {"x": -float("inf")},
    {1: 2.0}, {True: 1, "True": 2}, {None: 1}, {"x": 10 ** 30}, {"x": _Text("t")}, {_Text("k"): 1},
    {"nested": {"v": float("nan")}}, {"list": [1.0, float("inf")]}, {"t": (1, 2)}, {"o": object},
    {}, [1.0, float("nan")], {"x": 1.5.__class__.fromhex("0x1.8p1")},
    # every escape, and keys in code point order (an astral key after the rest)
    {"\U0001F600": 1, "\uffff": 2, "b": 3, "B": 4, "\u00e9": 5, "": 6,
     "s": "a\"b\\c/\x00\x1f\x7f\b\f\n\r\t\u2028\ud7ff\ud800\U0010FFFF"},
    # the figures' own spellings, the ends of 64-bit ints and just beyond
    [1e16, 1e22, 5e-324, 2.5e-7, 123456789.0, -0.0, 0.1, 1.7976931348623157e308],
    [2**63 - 1, -2**63, 2**63, -2**63 - 1, 0, -1, False],
    # a graph as a template yields it; empty and nested containers; nesting
    # deeper than most
    {"type": "rotation", "node": "rank", "children": [
        {"type": "feature", "node": "close", "children": []}, {"type": "int", "node": 5, "children": []}]},
    {"e": [{}, [], ()], "t": ((1, (2, "x")), [None])},
    functools.reduce(lambda inner, _: [inner], range(200), [1.0]),
    functools.reduce(lambda inner, _: [inner], range(200), [float("nan")]),
])
def test_a_records_json_text_is_that_of_its_safe_copy(value):
    assert st._json_text(value) == st._encode_safe(st._json_safe(value))


_POOL_KEYS = ("signal_pool_name", "signal_pool_id")
_SEARCH_PAYLOAD = json.dumps({"eval_id": 7, "graph": {"type": "rotation", "node": "rank", "children": [
    {"type": "feature", "node": "close", "children": []}]}, "is_stats": {"sharpe": 1.5, "ok": True, "why": None},
    "metaparameters": {"alpha": {"normalization": "rescale"}}, "signal_pool_name": "alpha",
    "submission_type": "signal"}, sort_keys=True)


@pytest.mark.parametrize("text", [
    _SEARCH_PAYLOAD,
    # the first name's member is missing, empty or not text; names met twice (the last stands)
    '{"signal_pool_name": "", "signal_pool_id": "beta"}',
    '{"signal_pool_name": 3, "signal_pool_id": "beta"}',
    '{"signal_pool_name": "alpha", "signal_pool_name": "gamma"}',
    '{"signal_pool_name": "gamma", "signal_pool_name": null, "signal_pool_id": "b"}',
    '{"graph": {"signal_pool_name": "inner"}, "list": ["signal_pool_name"]}',
    ' \t\n{"signal_pool_id": "b\u00e9\U0001F600"}\r\n ',
    # escapes: in the wanted text, in a key, elsewhere
    '{"signal_pool_name": "al\\u0070ha"}',
    '{"signal_pool_\\u006eame": "alpha"}',
    '{"x": "a\\"b\\\\\\/\\b\\f\\n\\r\\t\\ud800\\u00E9", "signal_pool_id": "p"}',
    '{"n": [-0, 1.5e-3, 2E+10, -12.0e1, 0, 1e-0], "t": [true, false, null, {}, []], "signal_pool_id": "p"}',
    "{}", "[]", '"alpha"', "", "   ",
    # what json.loads refuses
    '{"signal_pool_id": "p",}', '{"signal_pool_id": "p"} x', '{"signal_pool_id": "p" "x": 1}',
    '{"n": 01, "signal_pool_id": "p"}', '{"n": 1., "signal_pool_id": "p"}', '{"n": 1e, "signal_pool_id": "p"}',
    '{"n": .5, "signal_pool_id": "p"}', '{"n": -, "signal_pool_id": "p"}', '{"n": +1, "signal_pool_id": "p"}',
    '{"signal_pool_id": "a\x01b"}', '{"x": "\\x"}', '{"x": "\\u12g4"}', '{"x": "\\', '\ufeff{"signal_pool_id": "p"}',
    '{"signal_pool_id": "p"', '{"signal_pool_id" "p"}', '{"n": [1, 2,], "signal_pool_id": "p"}',
    "{'signal_pool_id': 'p'}", '{"a": tru, "signal_pool_id": "p"}', '{"signal_pool_id": "p"}\x00',
    # a wanted member's text that fails to read, where what follows the bad escape reads as a value
    '{"signal_pool_name":"\\[],"signal_pool_id":"alpha"}',
    '{"signal_pool_name":"\\{},"signal_pool_id":"alpha"}',
    '{"signal_pool_name":"\\-1,"signal_pool_id":"alpha"}',
    '{"signal_pool_name":"\\7,"signal_pool_id":"alpha"}',
    '{"signal_pool_id":"\\[]}',
    '{"signal_pool_name":"ok\\{"x":1},"signal_pool_id":"alpha"}',
    # what json.loads reads its own way: constants, long numbers, deep nesting, a lone surrogate
    '{"n": NaN, "m": -Infinity, "k": Infinity, "signal_pool_id": "p"}',
    '{"n": ' + "1" * 5000 + ', "signal_pool_id": "p"}',
    '{"n": 0.' + "1" * 5000 + ', "signal_pool_id": "p"}',
    '{"n": ' + "[" * 100 + "]" * 100 + ', "signal_pool_id": "p"}',
    '{"n": ' + "[" * 100000 + "]" * 100000 + ', "signal_pool_id": "p"}',
    '{"x": "lone \ud800", "signal_pool_id": "p"}',
    # not text at all
    None, b'{"signal_pool_id": "p"}', 42,
])
def test_a_payloads_pool_is_what_json_loads_reads(text):
    try:
        expected = st._pool_by_json_loads(text, _POOL_KEYS)
    except RecursionError:
        with pytest.raises(RecursionError):
            st._pool_from_payload(text, _POOL_KEYS)
        return
    assert st._pool_from_payload(text, _POOL_KEYS) == expected


def test_the_searchs_own_payloads_are_read_natively():
    assert st._first_text_member(_SEARCH_PAYLOAD, _POOL_KEYS) == (True, "alpha")
    assert st._first_text_member('{"signal_pool_id": ""}', _POOL_KEYS) == (True, None)


@pytest.mark.parametrize("bad", ["\\[]", "\\{}", "\\-1", "\\7", "ok\\{\"x\":1}", "\\u12g4", "a\x01[]"])
def test_a_wanted_text_that_fails_to_read_is_left_to_json_loads(bad):
    # The native walk must not read on from inside the failed text as though a value began there.
    text = '{"signal_pool_name":"' + bad + ',"signal_pool_id":"alpha"}'
    assert st._first_text_member(text, _POOL_KEYS) is None


def _usage_walk(raw):
    # The walk as the Python form makes it, over any mappings and sequences.
    functions, features = [], []
    stack = [raw]
    while stack:
        node = stack.pop()
        if not isinstance(node, Mapping):
            continue
        kind, name = node.get("type"), node.get("node")
        if isinstance(name, str) and name:
            if kind in {"rotation", "reduction", "filtration", "aggregation"} and name not in functions:
                functions.append(name)
            elif kind == "feature" and name not in features:
                features.append(name)
        children = node.get("children")
        if isinstance(children, (list, tuple)):
            stack.extend(reversed(children))
    return functions, features


class _Node(dict):
    pass


class _Kids(list):
    pass


def _leaf(kind, name):
    return {"type": kind, "node": name, "children": []}


@pytest.mark.parametrize("raw", [
    None, {}, "rank", [],
    {"type": "rotation", "node": "rank", "children": [
        {"type": "aggregation", "node": "add", "children": [
            {"type": "rotation", "node": "mean", "children": [_leaf("feature", "close"), _leaf("int", 5)]},
            _leaf("feature", "open"), _leaf("feature", "close")]}]},
    # every operator kind, a name met twice, names that are no names, kinds that are none
    {"type": "reduction", "node": "sum", "children": (
        _leaf("filtration", "top"), _leaf("aggregation", "sum"), _leaf("feature", ""), _leaf("feature", 3),
        _leaf(None, "x"), {"node": "y"}, {"type": "feature"}, _leaf("float", 2.5), None, "text", 4, [1],
        {"type": "feature", "node": "z", "children": {"type": "feature", "node": "hidden"}})},
    # what only the Python form reads: other mappings, subclasses, other keys and kinds
    {"type": "rotation", "node": "rank", "children": [types.MappingProxyType(_leaf("feature", "close"))]},
    {"type": "rotation", "node": "rank", "children": [_Node(_leaf("feature", "close"))]},
    {"type": "rotation", "node": "rank", "children": _Kids([_leaf("feature", "close")])},
    {"type": "rotation", "node": type("Name", (str,), {})("rank"), "children": []},
    {"type": "rotation", "node": "rank", 1: "x", "children": [_leaf("feature", "close")]},
    {"type": 7, "node": "rank", "children": [_leaf("feature", "close")]},
    functools.reduce(lambda inner, i: {"type": "rotation", "node": f"op{i % 7}", "children": [inner]},
                     range(3000), _leaf("feature", "close")),
])
def test_a_graphs_usage_is_the_walks(raw):
    assert st._graph_usage(raw) == _usage_walk(raw)
