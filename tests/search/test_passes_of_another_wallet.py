"""A store that two wallets write (one PostgreSQL database two agents share;
on SQLite, a store another wallet's rows were carried into): a graph only
the other wallet passed is this search's to evaluate and send, under its
own wallet, while a graph its own wallet passed is skipped as before, with
its line. Through `search()` against the loopback platform, whose record of
submissions by wallet is the witness."""

from __future__ import annotations

import json
import logging
import os
import sqlite3
import sys
import threading

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Store, quick_verdicts, wait_until  # noqa: E402,F401

from brindlecap.search_templates import _legacy as L  # noqa: E402

platform = run.two_era_platform("another-wallet-era")

GRAPHS = [run.passing(i) for i in range(2)]
KEYS = sorted(run.graph_key(g) for g in GRAPHS)


def of_wallet(store, address):
    """graph key -> [(passed, submission status)] of the wallet's
    evaluations, oldest first."""
    seen: dict = {}
    for graph, passed, status in store.rows(
            "SELECT e.graph_json, e.passed_thresholds, s.status FROM signal_evaluations e "
            "JOIN authors a ON a.id = e.author_id LEFT JOIN signal_submission_status s ON s.eval_id = e.eval_id "
            "WHERE a.wallet = ? ORDER BY e.eval_id", (address.lower(),)):
        seen.setdefault(run.graph_key(json.loads(graph)), []).append((bool(passed), status))
    return seen


def passes(store, address):
    """graph key -> whether each of the wallet's evaluations of it passed."""
    return {key: [p for p, _ in rows] for key, rows in of_wallet(store, address).items()}


def sent_keys(server, address):
    return sorted(key for key, _era, _final in run.platform_submissions(server, address).values())


def found_by(store, address):
    return sorted(k for k, rows in of_wallet(store, address).items() if (True, "signal_found") in rows) == KEYS


def searched(store, until):
    """A one-job search proposing GRAPHS and then nothing more, until `until()`
    holds; its status then, and once stopped."""
    done = threading.Event()
    handle = L.search(run.Proposals(GRAPHS + [done.wait]), n_jobs=1)
    try:
        assert wait_until(until), (handle.status(), store.rows("SELECT eval_id, author_id, passed_thresholds "
                                                               "FROM signal_evaluations"))
        status = handle.status()
    finally:
        done.set()
        handle.stop()
    return status, handle.status()


def repeated(store, caplog, address, server):
    """A search of the wallet proposing GRAPHS again, which it passed: both
    skipped with the line, nothing evaluated or sent again."""
    before = (of_wallet(store, address), sent_keys(server, address))
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=L.logger.name):
        done = threading.Event()
        handle = L.search(run.Proposals(GRAPHS + [done.set]), n_jobs=1)
        try:
            assert wait_until(done.is_set) and wait_until(lambda: handle.status().repeats_skipped == len(GRAPHS)), \
                handle.status()
            status = handle.status()
        finally:
            handle.stop()
    lines = [r for r in caplog.records if r.getMessage().startswith(f"Graph already passed in era {status.era}, "
                                                                     "not evaluated again: ")]
    assert lines and lines[0].levelno == logging.WARNING, [r.getMessage() for r in caplog.records]
    assert (of_wallet(store, address), sent_keys(server, address)) == before
    return status


def carry_rows_into(tracker, path, address):
    """The wallet's evaluations of the SQLite store at `path` written into
    the tracker's own store under that wallet, as a user's tool merging two
    stores would."""
    conn = sqlite3.connect(tracker._db_path, timeout=30.0, isolation_level=None)
    try:
        conn.execute("ATTACH DATABASE ? AS other", (path,))
        columns = [row[1] for row in conn.execute("PRAGMA main.table_info(signal_evaluations)")
                   if row[1] not in ("eval_id", "instance_id", "author_id")]
        shown = ", ".join(columns)
        conn.execute("BEGIN IMMEDIATE")
        conn.execute("INSERT INTO authors (wallet, created_at) SELECT wallet, created_at FROM other.authors "
                     "WHERE wallet = ?", (address.lower(),))
        conn.execute("INSERT INTO instances (instance_key, created_at) SELECT i.instance_key, i.created_at "
                     "FROM other.instances i WHERE i.instance_key NOT IN (SELECT instance_key FROM instances)")
        conn.execute(
            f"INSERT INTO signal_evaluations ({shown}, instance_id, author_id) "
            f"SELECT {', '.join('e.' + c for c in columns)}, "
            "(SELECT id FROM instances WHERE instance_key = i.instance_key), "
            "(SELECT id FROM authors WHERE wallet = a.wallet) "
            "FROM other.signal_evaluations e JOIN other.instances i ON i.id = e.instance_id "
            "JOIN other.authors a ON a.id = e.author_id WHERE a.wallet = ? ORDER BY e.eval_id", (address.lower(),))
        conn.execute("COMMIT")
        conn.execute("DETACH DATABASE other")
    finally:
        conn.close()


def test_a_graph_only_another_wallet_passed_is_evaluated_and_sent_by_this_search_its_own_repeat_skipped(
        platform, tmp_path, backend, caplog):
    # The first wallet passes both graphs, and its own search proposing them
    # again skips them with the line.
    with run.onboarded(platform, tmp_path / "one") as one:
        store = Store(one.tracker)
        try:
            searched(store, lambda: found_by(store, one.address))
            assert sent_keys(platform, one.address) == KEYS
            repeated(store, caplog, one.address, platform)
            first_rows = passes(store, one.address)
            assert first_rows == {k: [True] for k in KEYS}
        finally:
            store.close()
        first_store = one.tracker._db_path
    # The second wallet's store holds the first's passes: the database they
    # share, or its rows carried into this wallet's SQLite store.
    with run.onboarded(platform, tmp_path / "two") as two:
        if backend == "sqlite":
            carry_rows_into(two.tracker, first_store, one.address)
        store = Store(two.tracker)
        try:
            assert passes(store, one.address) == first_rows
            running, final = searched(store, lambda: found_by(store, two.address))
            # Evaluated and sent by this wallet, nothing of either skipped.
            assert running.repeats_skipped == 0 and running.errors == [], running
            assert final.error_code is None, final
            assert sent_keys(platform, two.address) == KEYS
            assert passes(store, two.address) == {k: [True] for k in KEYS}
            run_two = of_wallet(store, two.address)
            # Its own repeat is skipped, as the first wallet's was; the first
            # wallet's rows and submissions as they were.
            repeated(store, caplog, two.address, platform)
            assert of_wallet(store, two.address) == run_two
            assert passes(store, one.address) == first_rows
            assert sent_keys(platform, one.address) == KEYS
        finally:
            store.close()
