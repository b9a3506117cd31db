"""One PostgreSQL database that agents of two platforms share: the platform
served afresh numbers its submissions from the first id again, and an agent
of it (a new data directory, a new wallet, the same database) searches
beside the rows of the first. Every pass of each is sent once, recorded
under the id its own platform gave, found, and nothing is held; the first
agent's rows stay as they were. Through `search()` against two loopback
platforms, their records as the witnesses."""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Store  # noqa: E402

from devtools.platform.testing import running_platform  # noqa: E402

# Each day's template proposes graphs of its own.
GRAPHS = {"first": [run.passing(i) for i in range(3)], "next": [run.passing(i) for i in range(3, 6)]}


def wallet_statuses(store, address):
    """submission id -> (graph key, status) of the wallet's rows."""
    import json

    return {sid: (run.graph_key(json.loads(graph)), status) for sid, graph, status in store.rows(
        "SELECT s.submission_id, e.graph_json, s.status FROM signal_submission_status s "
        "JOIN signal_evaluations e ON e.eval_id = s.eval_id JOIN authors a ON a.id = s.author_id "
        "WHERE a.wallet = ?", (address.lower(),))}


def test_agents_of_two_platforms_numbering_alike_keep_every_submission_in_one_database(
        tmp_path, monkeypatch, postgres_db):
    monkeypatch.setenv("BRINDLECAP_DB_URL", postgres_db)
    kept = []
    for day in ("first", "next"):
        with running_platform(run.two_era_root(tmp_path / f"{day}-platform")) as server, \
                run.onboarded(server, tmp_path / day) as agent:
            store = Store(agent.tracker)
            try:
                running, final = run.search_until_found(store, GRAPHS[day])
                assert running.errors == [] and final.error_code is None, (running, final)
                assert store.waiting() == 0
                held = run.platform_submissions(server, agent.address)
                assert len(held) == len(GRAPHS[day])
                # The store holds each submission the platform holds, by the
                # platform's own id, and found.
                assert wallet_statuses(store, agent.address) == {
                    str(sid): (key, "signal_found") for sid, (key, _era, _final) in held.items()}
                kept.append((agent.address, wallet_statuses(store, agent.address)))
                # The first agent's rows as they were.
                for address, rows in kept:
                    assert wallet_statuses(store, address) == rows
            finally:
                store.close()
    (first, first_rows), (second, second_rows) = kept
    assert first != second
    # Both platforms numbered alike: the same ids, one row for each wallet.
    assert set(first_rows) == set(second_rows)
