"""A PostgreSQL tracking store's change marker beside what the database's
own users do with the agent's tables: two users' cleanups at once, a role
given no more than it needs, another search_path, a replication's apply, a
dump and a restore, a logical replica. Each runs as it would on tables
without the marker, and the marker still moves with it. Against the suite's
real server; the replica against two clusters of the test's own (the
publisher's logging what logical replication needs)."""

from __future__ import annotations

import contextlib
import os
import re
import secrets
import subprocess
import sys

import pytest

from brindlecap.identity import resolve_identity_for_data_dir
from brindlecap.search_tracking import BacktestStats, SearchTracker
from wait_support import wait

psycopg2 = pytest.importorskip("psycopg2")

EVALUATION = ("INSERT INTO signal_evaluations (timestamp, era_number, signal_pool_id, graph_json, tree_depth,"
              " passed_thresholds, sharpe, returns, turnover, drawdown, delta_exposure, max_weight,"
              " quality_score, agent_is_correlation, named_universe, metaparameters, instance_id, author_id)"
              " VALUES (1, 1, 'p1', %s, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'u', '{}', %s, %s)")


def connect(dsn, *settings):
    conn = psycopg2.connect(dsn)
    conn.autocommit = True
    with conn.cursor() as cur:
        for setting in settings:
            cur.execute(setting)
    return conn


def one(conn, sql, params=()):
    with conn.cursor() as cur:
        cur.execute(sql, params or None)
        return cur.fetchone()[0]


def run(conn, sql, params=()):
    with conn.cursor() as cur:
        cur.execute(sql, params or None)


@pytest.fixture
def store(monkeypatch, postgres_db, data_dir):
    """A store of 11 evaluations; (its DSN, the tracker)."""
    monkeypatch.setenv("BRINDLECAP_DB_URL", postgres_db)
    tracker = SearchTracker(data_dir, identity=resolve_identity_for_data_dir(data_dir, wallet_address="0xABC"))
    owner = connect(postgres_db)
    for i in range(11):
        run(owner, EVALUATION, (f'{{"n": {i}}}', *tracker._identity_columns()[1]))
    owner.close()
    yield postgres_db, tracker
    tracker.close()


def marker(conn):
    return one(conn, "SELECT COALESCE(pg_sequence_last_value('public.brindlecap_store_change_count'), 0)")


def evaluations(conn):
    return one(conn, "SELECT COUNT(*) FROM public.signal_evaluations")


def test_two_users_deletes_of_different_rows_wait_for_neither(store):
    dsn, _ = store
    first, second = connect(dsn), connect(dsn, "SET statement_timeout = '3s'")
    try:
        ids = [r[0] for r in _rows(first, "SELECT eval_id FROM signal_evaluations ORDER BY eval_id")]
        first.autocommit = second.autocommit = False
        # Many single-row statements in each transaction, left open.
        for eval_id in ids[:5]:
            run(first, "DELETE FROM signal_evaluations WHERE eval_id = %s", (eval_id,))
        for eval_id in ids[5:10]:
            run(second, "DELETE FROM signal_evaluations WHERE eval_id = %s", (eval_id,))
        second.commit()
        first.commit()
        assert evaluations(first) == 1
    finally:
        first.close()
        second.close()


def _rows(conn, sql, params=()):
    with conn.cursor() as cur:
        cur.execute(sql, params or None)
        return cur.fetchall()


def test_a_role_given_only_its_tables_rights_deletes_and_inserts(store, postgres_dsn):
    dsn, tracker = store
    role, password = "cleaner_" + secrets.token_hex(4), secrets.token_hex(8)
    owner = connect(dsn)
    run(owner, f"CREATE ROLE {role} LOGIN PASSWORD %s", (password,))
    try:
        run(owner, f"GRANT SELECT, INSERT, DELETE ON signal_evaluations TO {role}")
        run(owner, f"GRANT USAGE ON SEQUENCE signal_evaluations_eval_id_seq TO {role}")
        user = connect(dsn.replace("user=postgres", f"user={role}").replace(
            postgres_dsn.split("password=")[1].split()[0], password))
        try:
            before = marker(owner)
            run(user, "DELETE FROM signal_evaluations WHERE eval_id = (SELECT MIN(eval_id) FROM signal_evaluations)")
            run(user, EVALUATION, ('{"role": 1}', *tracker._identity_columns()[1]))
            assert evaluations(owner) == 11
            assert marker(owner) == before + 1
            # The marker is no table of theirs to read or write.
            with pytest.raises(psycopg2.errors.InsufficientPrivilege):
                run(user, "SELECT nextval('brindlecap_store_change_count')")
        finally:
            user.close()
    finally:
        run(owner, f"DROP OWNED BY {role}")
        run(owner, f"DROP ROLE {role}")
        owner.close()


@pytest.mark.parametrize("settings", [
    ["CREATE SCHEMA IF NOT EXISTS elsewhere", "SET search_path = elsewhere"],
    # What a logical replication's apply worker runs with: an empty
    # search_path and the replica role (the marker's triggers fire always).
    ["SET search_path = ''", "SET session_replication_role = replica"],
], ids=["another-search-path", "replication-apply"])
def test_a_session_with_another_search_path_changes_the_tables_and_moves_the_marker(store, settings):
    dsn, tracker = store
    user = connect(dsn, *settings)
    try:
        before = marker(user)
        run(user, "DELETE FROM public.signal_evaluations WHERE eval_id = "
                  "(SELECT MIN(eval_id) FROM public.signal_evaluations)")
        run(user, EVALUATION.replace("INTO signal_evaluations", "INTO public.signal_evaluations"),
            ('{"elsewhere": 1}', *tracker._identity_columns()[1]))
        run(user, "UPDATE public.signal_evaluations SET eval_id = eval_id + 1000 WHERE graph_json LIKE '%elsewhere%'")
        assert evaluations(user) == 11
        assert marker(user) == before + 2
    finally:
        user.close()


def _client(name):
    # The suite's cluster module, loaded by tests/conftest.py.
    return os.path.join(sys.modules["brindlecap_tests_postgres_cluster"]._server_bin_dir(), name)


def test_a_schema_then_data_dump_restores_every_row_and_the_marker(store, postgres_dsn, tmp_path):
    dsn, tracker = store
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    target = "r_" + secrets.token_hex(6)
    admin = connect(postgres_dsn)
    run(admin, f"CREATE DATABASE {target}")
    try:
        restored_dsn = dsn.replace(dsn.split("dbname=")[1].split()[0], target)
        for section in ("--schema-only", "--data-only"):
            dump = tmp_path / f"store{section}.dump"
            subprocess.run([_client("pg_dump"), "-Fc", section, "-f", str(dump), "-d", dsn], check=True, env=env,
                           capture_output=True, timeout=300)
            done = subprocess.run([_client("pg_restore"), "-d", restored_dsn, str(dump)], env=env,
                                  capture_output=True, text=True, timeout=300)
            assert done.returncode == 0, done.stderr
        restored = connect(restored_dsn)
        try:
            assert evaluations(restored) == 11
            before = marker(restored)
            run(restored, "DELETE FROM signal_evaluations WHERE eval_id = (SELECT MIN(eval_id) FROM signal_evaluations)")
            assert marker(restored) == before + 1
        finally:
            restored.close()
    finally:
        run(admin, f"DROP DATABASE IF EXISTS {target} WITH (FORCE)")
        admin.close()


GRAPH = {"type": "rotation", "node": "rank", "children": [{"type": "feature", "node": "alpha_a"}]}


def _record(tracker, passed):
    return tracker.record_signal_evaluation(GRAPH, BacktestStats(sharpe=1.0), 7, passed, "core", "{}",
                                            signal_pool_id="alpha",
                                            rejection_reason=None if passed else "thresholds_failed")


def _row_counts(conn):
    """Each of the store's tables' row count, by name."""
    tables = [r[0] for r in _rows(conn, "SELECT tablename FROM pg_tables WHERE schemaname = 'public'")]
    return {table: one(conn, f'SELECT COUNT(*) FROM public."{table}"') for table in tables}


def _apply_errors(conn, log):
    """What the replica's server said went wrong: its log's errors, and its
    subscription's counts of failed applies and copies."""
    with open(log, errors="replace") as fh:
        said = [line for line in fh if re.search(r"\b(ERROR|FATAL|PANIC):", line)]
    failed = []
    if one(conn, "SELECT to_regclass('pg_catalog.pg_stat_subscription_stats') IS NOT NULL"):  # from 15 on
        failed = _rows(conn, "SELECT apply_error_count, sync_error_count FROM pg_stat_subscription_stats")
    return said + [f"{n} failed applies, {m} failed copies" for n, m in failed if n or m]


@contextlib.contextmanager
def publisher_and_subscriber(monkeypatch):
    """(the store's DSN on a publisher of its own, the replica's DSN, the
    replica server's log), a database "store" on each of two clusters of
    the test's own, BRINDLECAP_DB_URL naming the publisher's."""
    cluster = sys.modules["brindlecap_tests_postgres_cluster"]
    for client in ("pg_dump", "psql"):
        if cluster._server_bin_dir() and not os.access(_client(client), os.X_OK):
            pytest.skip(f"the PostgreSQL client {client} is not installed beside the server")
    # The replica's own cluster: a subscriber needs no wal_level of its own.
    with cluster.started_cluster("wal_level=logical") as (publisher, _), \
            cluster.started_cluster() as (subscriber, replica_log):
        for dsn in (publisher, subscriber):
            admin = connect(dsn)
            run(admin, "CREATE DATABASE store")
            admin.close()
        source_dsn = publisher.replace("dbname=postgres", "dbname=store")
        monkeypatch.setenv("BRINDLECAP_DB_URL", source_dsn)
        yield source_dsn, subscriber.replace("dbname=postgres", "dbname=store"), replica_log


def schema_to_replica(source_dsn, replica_dsn, tmp_path):
    """The replica given the store's schema as a user would."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    schema = tmp_path / "store-schema.sql"
    for command in ([_client("pg_dump"), "--schema-only", "-f", str(schema), "-d", source_dsn],
                    [_client("psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-f", str(schema), "-d", replica_dsn]):
        done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr


def test_a_logical_replica_of_the_store_receives_every_row_its_apply_running_the_marker(monkeypatch, data_dir,
                                                                                        tmp_path):
    with publisher_and_subscriber(monkeypatch) as (source_dsn, replica_dsn, replica_log):
        tracker = SearchTracker(data_dir, identity=resolve_identity_for_data_dir(data_dir, wallet_address="0xABC"))
        source = replica = None
        try:
            # The store's first rows, there before the replica: its initial copy.
            first = [_record(tracker, passed=i % 3 != 2) for i in range(11)]
            tracker.record_submission_once_and_mark_submitted(first[0], "signal", "sig-000001", 7)
            schema_to_replica(source_dsn, replica_dsn, tmp_path)
            source, replica = connect(source_dsn), connect(replica_dsn)
            # The marker's triggers fire in the replica's apply worker (which
            # runs in the replica role) only as the store has them: always.
            assert _rows(replica, "SELECT DISTINCT tgenabled FROM pg_trigger WHERE tgname LIKE 'brindlecap_%'") \
                == [("A",)]
            run(source, "CREATE PUBLICATION brindlecap_store FOR ALL TABLES")
            run(replica, "CREATE SUBSCRIPTION brindlecap_replica CONNECTION %s PUBLICATION brindlecap_store",
                (source_dsn,))
            # Rows written while the replica follows: inserts, an update (a
            # poll's answer), the package's own cleanup's deletes (refused on
            # a published table that has no way to name its rows).
            later = [_record(tracker, passed=i % 2 == 0) for i in range(5)]
            tracker.record_submission_once_and_mark_submitted(later[0], "signal", "sig-000002", 7)
            tracker.update_submission_status("sig-000001", "signal_found")
            assert tracker.delete_failed_evaluations()["total_deleted"] == 5

            expected = _row_counts(source)
            assert expected["signal_evaluations"] == 11 and expected["signal_submission_status"] == 2

            def arrived():
                counts = _row_counts(replica)
                return counts if counts == expected else None

            assert wait(lambda: _apply_errors(replica, replica_log) or arrived(), step=0.1) == expected
            assert one(replica, "SELECT status FROM signal_submission_status WHERE submission_id = 'sig-000001'") \
                == "signal_found"

            # A user's script clearing the store: a replicated TRUNCATE runs
            # the marker's function in the replica's apply worker, which finds
            # the replica's own sequence by its schema.
            tracker.close()
            before = marker(replica)
            run(source, "TRUNCATE signal_evaluations CASCADE")
            assert wait(lambda: _apply_errors(replica, replica_log) or evaluations(replica) == 0, step=0.1) is True
            assert marker(replica) > before
            assert _apply_errors(replica, replica_log) == []
            assert one(replica, "SELECT COUNT(*) FROM pg_stat_subscription WHERE pid IS NOT NULL") >= 1
        finally:
            tracker.close()
            for conn in (source, replica):
                if conn is not None:
                    conn.close()


def test_a_cleanup_of_10000_evaluations_reaches_a_replica_whose_usage_rows_the_user_named_by_an_index(
        monkeypatch, data_dir, tmp_path):
    # The way docs/local-state.md gives a subscriber older than PostgreSQL
    # 16 (which finds a row of a REPLICA IDENTITY FULL table by a scan of
    # the table): a unique index of the user's own as each usage table's
    # identity, which the store's open keeps. The package's own cleanup of
    # 10,000 evaluations over 100,000 usage rows then reaches the replica
    # whole, its apply caught up with the publisher and without an error.
    # (With the tables' own REPLICA IDENTITY FULL, a PostgreSQL 15
    # subscriber's apply of the same cleanup outlasted the publisher's
    # wal_sender_timeout of 60 s, with an apply error.)
    with publisher_and_subscriber(monkeypatch) as (source_dsn, replica_dsn, replica_log):
        identity = resolve_identity_for_data_dir(data_dir, wallet_address="0xABC")
        tracker = SearchTracker(data_dir, identity=identity)
        source = connect(source_dsn)
        replica = None
        try:
            usage = [(f"{kind}_{what}_usage", f"{what}_name") for kind in ("signal", "strategy")
                     for what in ("function", "feature")]
            for table, column in usage:
                run(source, f"CREATE UNIQUE INDEX {table}_row ON {table} (eval_id, {column})")
                run(source, f"ALTER TABLE {table} REPLICA IDENTITY USING INDEX {table}_row")
            instance, author = tracker._identity_columns()[1]
            run(source, EVALUATION.replace("VALUES (1, 1, 'p1', %s,", "SELECT 1, 1, 'p1', '{}',")
                .replace(", %s, %s)", ", %s, %s FROM generate_series(1, 10000)"), (instance, author))
            run(source, "INSERT INTO signal_feature_usage (eval_id, feature_name) SELECT e.eval_id, 'f' || k"
                        " FROM signal_evaluations e, generate_series(1, 10) k")
            tracker.close()
            tracker = SearchTracker(data_dir, identity=identity)
            assert _rows(source, "SELECT DISTINCT relreplident FROM pg_class WHERE relkind = 'r'"
                                 " AND relname LIKE '%\\_usage'") == [("i",)]

            schema_to_replica(source_dsn, replica_dsn, tmp_path)
            replica = connect(replica_dsn)
            run(source, "CREATE PUBLICATION brindlecap_store FOR ALL TABLES")
            run(replica, "CREATE SUBSCRIPTION brindlecap_replica CONNECTION %s PUBLICATION brindlecap_store",
                (source_dsn,))

            def caught_up():
                expected = _row_counts(source)
                lsn = one(source, "SELECT pg_current_wal_lsn()::text")
                applied = one(source, "SELECT COALESCE(bool_and(replay_lsn >= %s::pg_lsn), false) FROM"
                                      " pg_stat_replication WHERE application_name = 'brindlecap_replica'", (lsn,))
                return applied and _row_counts(replica) == expected

            assert wait(lambda: _apply_errors(replica, replica_log) or caught_up(), step=0.2) is True
            assert one(replica, "SELECT COUNT(*) FROM signal_feature_usage") == 100000

            assert tracker.delete_evaluations(keep_last=0)["total_deleted"] == 10000
            assert one(source, "SELECT COUNT(*) FROM signal_feature_usage") == 0
            assert wait(lambda: _apply_errors(replica, replica_log) or caught_up(), step=0.2) is True
            assert one(replica, "SELECT COUNT(*) FROM signal_feature_usage") == 0
            assert _apply_errors(replica, replica_log) == []
        finally:
            tracker.close()
            for conn in (source, replica):
                if conn is not None:
                    conn.close()
