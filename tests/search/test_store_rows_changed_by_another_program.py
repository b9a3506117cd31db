"""The submissions of the tracking store changed by another program while a
search runs: the user's own script on a second SQLite connection deletes old
rows (a cleanup), deletes rows of the last hours, or inserts many. The
discovery rate that the search's status and its nudge give is the store's
as it is now, whatever that connection did: the nudge fires on a decline the
rows show, and never on rows that are gone. Through `search()` against the
loopback platform; the agent's HEARTBEAT.md, where the nudge is written, and
a count of the test's own as the witnesses."""

from __future__ import annotations

import os
import random
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Store, wait_until  # noqa: E402

import brindlecap.search_templates as templates  # noqa: E402

platform = run.two_era_platform("rows-changed-era")

NUDGE = "Search discovery rate has dropped significantly. Run analytics and consider adjusting your template."
HOUR = 3600.0


def _stamp(conn, tracker, count, oldest_hours, newest_hours, serial):
    """`count` finalised submissions of an earlier search, stamped between
    `oldest_hours` and `newest_hours` ago: well inside one window of the
    discovery rate, so that the minutes the test takes move none of them to
    the other."""
    now = time.time()
    rng = random.Random(count + serial)
    rows = [(f"earlier-{serial}-{i}", now - (newest_hours + rng.random() * (oldest_hours - newest_hours)) * HOUR,
             now, tracker._instance_id, tracker._author_id) for i in range(count)]
    conn.execute("BEGIN")
    conn.executemany(
        "INSERT INTO signal_submission_status (eval_id, signal_pool_id, submission_id, sim_id, era_number,"
        " status, submitted_at, finalized_at, instance_id, author_id)"
        " VALUES (0, 'p1', ?, 'earlier', 1, 'signal_not_useful', ?, ?, ?, ?)", rows)
    conn.execute("COMMIT")


def _declining(conn) -> bool:
    """The decline a fresh count of the store shows now."""
    now = time.time()

    def count(lo, hi, upper):
        return sum(conn.execute(f"SELECT COUNT(*) FROM {kind}_submission_status WHERE submitted_at >= ? "
                                f"AND submitted_at {upper} ?", (lo, hi)).fetchone()[0]
                   for kind in ("signal", "strategy"))

    prior = count(now - 12 * HOUR, now - 6 * HOUR, "<") / 6.0
    current = count(now - 6 * HOUR, now, "<=") / 6.0
    return prior > 0.0 and current < 0.7 * prior


def _nudged(heartbeat) -> bool:
    with open(heartbeat, encoding="utf-8") as f:
        return NUDGE in f.read()


def test_the_discovery_rate_is_the_stores_after_another_connection_deletes_or_inserts_rows(
        platform, tmp_path):
    gate = run.Gate()
    with run.onboarded(platform, tmp_path) as agent:
        heartbeat = os.path.abspath("HEARTBEAT.md")
        with open(heartbeat, "w", encoding="utf-8") as f:
            f.write("# My checklist\n")
        tracker = agent.tracker
        store = Store(tracker)
        other = sqlite3.connect(tracker._db_path, isolation_level=None, timeout=30.0)
        # 10,000 submissions 7 to 11 hours old and 8,000 of the last 1 to 5
        # hours: no decline (8,000 is more than 0.7 of 10,000).
        _stamp(other, tracker, 10_000, 11, 7, 1)
        _stamp(other, tracker, 8_000, 5, 1, 2)
        handle = templates.search(run.Proposals([run.PLANTED, gate]), n_jobs=1)

        def seen():
            # The flag the nudge keeps is the decline the last evaluation saw.
            handle.status()
            return handle._discovery_rate_declining_nudge_active is _declining(other)

        def each_status_counts_the_store(times=3):
            # The next status counts the changed store afresh (on a store
            # whose count afresh is slow, the search's own round does, and a
            # status soon after): from then on every status agrees.
            assert wait_until(seen), (handle._discovery_rate_declining_nudge_active, _declining(other))
            for _ in range(times):
                assert seen()

        try:
            assert wait_until(lambda: gate.reached.is_set() and run.settled(store, [run.PLANTED])), handle.status()
            each_status_counts_the_store()
            assert not _nudged(heartbeat)

            # 3,000 rows of the last hours deleted: 5,000 against 10,000 is
            # a decline, and the nudge says it at the next status.
            other.execute("DELETE FROM signal_submission_status WHERE submission_id IN (SELECT submission_id "
                          "FROM signal_submission_status WHERE submission_id LIKE 'earlier-2-%' LIMIT 3000)")
            assert _declining(other)
            each_status_counts_the_store()
            assert handle._discovery_rate_declining_nudge_active is True and _nudged(heartbeat)

            # The agent ticks the line off; the user's cleanup deletes every
            # row older than six hours: no prior window, no decline, and no
            # nudge at this status or any later one.
            with open(heartbeat, "w", encoding="utf-8") as f:
                f.write("# My checklist\n")
            other.execute("DELETE FROM signal_submission_status WHERE submitted_at < ?", (time.time() - 6 * HOUR,))
            each_status_counts_the_store()
            assert handle._discovery_rate_declining_nudge_active is False
            assert not _nudged(heartbeat)

            # An INSERT of many rows into the prior window: 12,000 against
            # 5,000, a decline again, said again.
            _stamp(other, tracker, 12_000, 11, 7, 3)
            assert _declining(other)
            each_status_counts_the_store()
            assert handle._discovery_rate_declining_nudge_active is True and _nudged(heartbeat)
            status = handle.status()
        finally:
            gate.open()
            handle.stop()
        other.close()
        store.close()
    assert status.running and status.error_code is None, status
