"""A PostgreSQL tracking store's change marker beside what the database's
own users do with the agent's tables: two users' cleanups at once, a role
given no more than it needs, another search_path, a replication's apply, a
dump and a restore. Each runs as it would on tables without the marker,
and the marker still moves with it. Against the suite's real server."""

from __future__ import annotations

import os
import secrets
import subprocess
import sys

import pytest

from brindlecap.identity import resolve_identity_for_data_dir
from brindlecap.search_tracking import SearchTracker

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
