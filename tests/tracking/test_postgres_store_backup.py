"""A PostgreSQL store backed up and restored as docs/local-state.md says:
each form that keeps every row does, counted table by table against the
source (sims, statuses, usage and queue rows among them), and the next
record numbers past the restored rows; the one form that loses rows (a
whole archive restored data-only without --disable-triggers) is said as
such. A store restored from before the data directory's last search says
so as it opens. Against the suite's real server and its own clients."""

from __future__ import annotations

import logging
import os
import secrets
import subprocess
import sys

import pytest

from brindlecap.identity import resolve_identity_for_data_dir
from brindlecap.search_tracking import BacktestStats, SearchTracker

psycopg2 = pytest.importorskip("psycopg2")

GRAPH = {"type": "rotation", "node": "rank", "children": [{"type": "feature", "node": "alpha_a"}]}


def _client(name):
    # The suite's cluster module, loaded by tests/conftest.py.
    path = os.path.join(sys.modules["brindlecap_tests_postgres_cluster"]._server_bin_dir() or "", name)
    if not os.access(path, os.X_OK):
        pytest.skip(f"the PostgreSQL client {name} is not installed beside the server")
    return path


def _run(*command):
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run(list(command), env=env, capture_output=True, text=True, timeout=300)


def _connect(dsn):
    conn = psycopg2.connect(dsn)
    conn.autocommit = True
    return conn


def counts(dsn):
    """Every table's row count, by name, and the id sequences' last values."""
    conn = _connect(dsn)
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1")
            tables = [r[0] for r in cur.fetchall()]
            found = {}
            for table in tables:
                cur.execute(f'SELECT COUNT(*) FROM public."{table}"')
                found[table] = cur.fetchone()[0]
            cur.execute("SELECT sequencename, last_value FROM pg_sequences WHERE schemaname = 'public'")
            found.update({f"sequence {name}": value for name, value in cur.fetchall()})
            return found
    finally:
        conn.close()


def write_as_a_search(tracker, n, start=0):
    """Rows of each kind a search writes: evaluations with their usage, a
    submission's status (with its sims row), a queued pass, a send's
    attempt and a retry."""
    ids = []
    for i in range(start, start + n):
        graph = {**GRAPH, "children": [{"type": "feature", "node": f"alpha_{i}"}]}
        ids.append(tracker.record_signal_evaluation(graph, BacktestStats(sharpe=1.0), 7, i % 2 == 0, "core", "{}",
                                                    signal_pool_id="alpha",
                                                    rejection_reason=None if i % 2 == 0 else "thresholds_failed"))
    for k, eval_id in enumerate(ids[::2]):
        tracker.record_submission_once_and_mark_submitted(eval_id, "signal", f"sig-{start + k:06d}", 7)
        tracker.record_submission_attempt_started(eval_id, "signal", f"key-{start + k}", 7, "{}",
                                                  signal_pool_id="alpha")
    tracker.enqueue_submission(ids[-1], "signal", '{"signal_pool_id": "alpha"}', 7)
    tracker.enqueue_retry(ids[-2], "signal", '{"signal_pool_id": "alpha"}', 7, "later")
    return ids


@pytest.fixture
def source(monkeypatch, postgres_db, data_dir):
    monkeypatch.setenv("BRINDLECAP_DB_URL", postgres_db)
    tracker = SearchTracker(data_dir, identity=resolve_identity_for_data_dir(data_dir, wallet_address="0xABC"))
    write_as_a_search(tracker, 12)
    yield postgres_db, tracker
    tracker.close()


@pytest.fixture
def target(postgres_dsn):
    """An empty database to restore into; its DSN."""
    name = "r_" + secrets.token_hex(6)
    admin = _connect(postgres_dsn)
    with admin.cursor() as cur:
        cur.execute(f"CREATE DATABASE {name}")
    yield postgres_dsn.replace("dbname=postgres", f"dbname={name}")
    with admin.cursor() as cur:
        cur.execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
    admin.close()


def _dump(dsn, path, *options):
    done = _run(_client("pg_dump"), "-Fc", *options, "-f", str(path), "-d", dsn)
    assert done.returncode == 0, done.stderr
    return path


# (the form, its steps: each the archive's dump options and the restore's)
KEPT = {
    "whole": [((), ())],
    "whole-single-transaction": [((), ("--single-transaction",))],
    "schema-dump-then-data-dump": [(("--schema-only",), ()), (("--data-only",), ())],
    "archive-in-two-steps-triggers-off": [((), ("--schema-only",)), ((), ("--data-only", "--disable-triggers"))],
}


@pytest.mark.parametrize("form", list(KEPT))
def test_each_documented_form_restores_every_row_of_every_table(source, target, tmp_path, monkeypatch, form):
    dsn, tracker = source
    expected = counts(dsn)
    assert all(expected[t] for t in ("sims", "signal_submission_status", "signal_function_usage",
                                     "signal_feature_usage", "signal_submission_queue",
                                     "signal_submission_retry", "signal_submission_attempts")), expected
    for i, (dump_options, restore_options) in enumerate(KEPT[form]):
        archive = _dump(dsn, tmp_path / f"store-{i}.dump", *dump_options)
        done = _run(_client("pg_restore"), *restore_options, "-d", target, str(archive))
        assert done.returncode == 0, done.stderr
    assert counts(target) == expected
    # The restored store numbers its next rows past the restored ones, and
    # its change marker moves.
    restored = _connect(target)
    with restored.cursor() as cur:
        cur.execute("SELECT COALESCE(pg_sequence_last_value('brindlecap_store_change_count'), 0)")
        before = cur.fetchone()[0]
        cur.execute("DELETE FROM signal_evaluations WHERE false")
        cur.execute("SELECT COALESCE(pg_sequence_last_value('brindlecap_store_change_count'), 0)")
        assert cur.fetchone()[0] == before + 1
        cur.execute("SELECT MAX(eval_id) FROM signal_evaluations")
        highest = cur.fetchone()[0]
    restored.close()
    monkeypatch.setenv("BRINDLECAP_DB_URL", target)
    again = SearchTracker(tracker._data_dir, identity=tracker._identity)
    try:
        assert min(write_as_a_search(again, 2, start=100)) > highest
    finally:
        again.close()
    assert counts(target)["signal_evaluations"] == expected["signal_evaluations"] + 2


def test_a_whole_archive_restored_data_only_without_triggers_off_loses_the_status_rows(source, target, tmp_path):
    dsn, _ = source
    archive = _dump(dsn, tmp_path / "store.dump")
    assert _run(_client("pg_restore"), "--schema-only", "-d", target, str(archive)).returncode == 0
    done = _run(_client("pg_restore"), "--data-only", "-d", target, str(archive))
    assert done.returncode == 1 and "violates foreign key constraint" in done.stderr, done.stderr
    assert counts(target)["signal_submission_status"] == 0 < counts(dsn)["signal_submission_status"]


def test_a_store_restored_from_before_the_last_search_says_so_as_it_opens(source, target, tmp_path, caplog,
                                                                         monkeypatch):
    dsn, tracker = source
    archive = _dump(dsn, tmp_path / "store.dump")
    # The search goes on after the dump, then stops.
    write_as_a_search(tracker, 6, start=50)
    data_dir = tracker._data_dir
    tracker.close()
    assert _run(_client("pg_restore"), "-d", target, str(archive)).returncode == 0
    caplog.set_level(logging.WARNING, logger="brindlecap.search_tracking")
    monkeypatch.setenv("BRINDLECAP_DB_URL", target)
    for _ in range(2):
        SearchTracker(data_dir, identity=resolve_identity_for_data_dir(data_dir, wallet_address="0xABC")).close()
    said = [r.getMessage() for r in caplog.records if "than this data directory's last search left" in r.getMessage()]
    # Said once: the note then holds the restored store's own ids.
    assert len(said) == 1, said
    assert said[0].startswith("The tracking store of BRINDLECAP_DB_URL holds fewer signal submissions and signal "
                              "evaluations than this data directory's last search left in it"), said[0]
    assert "sends their passes again, as new submissions" in said[0]
