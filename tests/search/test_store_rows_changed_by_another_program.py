"""The rows of the tracking store changed by another program while a search
runs: the user's own script on a second connection (SQLite's, or
PostgreSQL's) deletes old rows (a cleanup), deletes rows of the last hours,
or inserts many. Every count of the store that the search's status gives
(the discovery rate that its nudge reads, the evaluations, what waits to be
sent) is the store's as it is now, whatever that connection did: the nudge
fires on a decline the rows show, and never on rows that are gone; the
search's own counts and its pace stay its own. Neither the status nor a
record counts the store afresh: that is the supervisor's round. Through
`search()` against the loopback platform; the agent's HEARTBEAT.md, where
the nudge is written, and counts of the test's own as the witnesses."""

from __future__ import annotations

import contextlib
import math
import os
import random
import re
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Store, quick_verdicts, wait_until  # noqa: E402,F401

import brindlecap.search_templates as templates  # noqa: E402

platform = run.two_era_platform("rows-changed-era")

NUDGE = "Search discovery rate has dropped significantly. Run analytics and consider adjusting your template."
HOUR = 3600.0


@contextlib.contextmanager
def searching(graphs):
    """A search of `graphs` that then holds at a gate until the block ends,
    and is stopped then."""
    gate = run.Gate()
    handle = templates.search(run.Proposals([*graphs, gate]), n_jobs=1)
    try:
        yield handle, gate
    finally:
        gate.open()
        handle.stop()


class Other:
    """The user's own connection to the store, in autocommit mode: SQLite's
    module, or psycopg2."""

    def __init__(self, tracker):
        self.dialect = tracker.dialect
        self.tracker = tracker
        if self.dialect == "sqlite":
            self.conn = sqlite3.connect(tracker._db_path, isolation_level=None, timeout=30.0)
        else:
            import psycopg2

            self.conn = psycopg2.connect(os.environ["BRINDLECAP_DB_URL"])
            self.conn.autocommit = True

    def _sql(self, sql):
        return sql if self.dialect == "sqlite" else sql.replace("?", "%s")

    def execute(self, sql, params=()):
        if self.dialect == "sqlite":
            return self.conn.execute(sql, params).fetchall()
        with self.conn.cursor() as cur:
            cur.execute(self._sql(sql), params)
            return cur.fetchall() if cur.description is not None else []

    def one(self, sql, params=()):
        return self.execute(sql, params)[0][0]

    def insert_many(self, sql, rows):
        """One transaction, as a user's script writes a batch."""
        if self.dialect == "sqlite":
            self.conn.execute("BEGIN")
            self.conn.executemany(sql, rows)
            self.conn.execute("COMMIT")
            return
        import psycopg2.extras

        self.conn.autocommit = False
        try:
            with self.conn.cursor() as cur:
                psycopg2.extras.execute_batch(cur, self._sql(sql), rows, page_size=1000)
            self.conn.commit()
        finally:
            self.conn.autocommit = True

    def evaluations(self, count, serial):
        """`count` evaluations of an earlier search; their ids."""
        t = self.tracker
        self.insert_many(
            "INSERT INTO signal_evaluations (timestamp, era_number, signal_pool_id, graph_json, tree_depth,"
            " passed_thresholds, sharpe, returns, turnover, drawdown, delta_exposure, max_weight, quality_score,"
            " agent_is_correlation, named_universe, metaparameters, instance_id, author_id)"
            " VALUES (?, 1, 'p1', ?, 2, 0, 0.1, 0.0, 0.1, 0.1, 0.0, 0.1, 0.1, 0.0, 'u', '{}', ?, ?)",
            [(time.time() - 2 * 86400.0, f'{{"earlier": "{serial}-{i}"}}', t._instance_id, t._author_id)
             for i in range(count)])
        return [r[0] for r in self.execute("SELECT eval_id FROM signal_evaluations WHERE graph_json LIKE ? "
                                           "ORDER BY eval_id", (f'{{"earlier": "{serial}-%',))]

    def evaluated(self):
        return sum(self.one(f"SELECT COUNT(*) FROM {kind}_evaluations") for kind in ("signal", "strategy"))

    def close(self):
        self.conn.close()


def _stamp(other, count, oldest_hours, newest_hours, serial):
    """`count` finalised submissions of an earlier search, stamped between
    `oldest_hours` and `newest_hours` ago: well inside one window of the
    discovery rate, so that the minutes the test takes move none of them to
    the other. They belong to one evaluation of that search."""
    t = other.tracker
    now = time.time()
    if not other.execute("SELECT 1 FROM sims WHERE id = 'earlier'"):
        other.execute("INSERT INTO sims (id, named_universe, status, created_at, instance_id, author_id)"
                      " VALUES ('earlier', 'u', 'completed', ?, ?, ?)", (now, t._instance_id, t._author_id))
    eval_id = other.evaluations(1, f"stamp-{serial}")[0]
    rng = random.Random(count + serial)
    rows = [(eval_id, f"earlier-{serial}-{i}",
             now - (newest_hours + rng.random() * (oldest_hours - newest_hours)) * HOUR, now, t._instance_id,
             t._author_id) for i in range(count)]
    other.insert_many(
        "INSERT INTO signal_submission_status (eval_id, signal_pool_id, submission_id, sim_id, era_number,"
        " status, submitted_at, finalized_at, instance_id, author_id)"
        " VALUES (?, 'p1', ?, 'earlier', 1, 'signal_not_useful', ?, ?, ?, ?)", rows)


def _declining(other) -> bool:
    """The decline a fresh count of the store shows now."""
    now = time.time()

    def count(lo, hi, upper):
        return sum(other.one(f"SELECT COUNT(*) FROM {kind}_submission_status WHERE submitted_at >= ? "
                             f"AND submitted_at {upper} ?", (lo, hi))
                   for kind in ("signal", "strategy"))

    prior = count(now - 12 * HOUR, now - 6 * HOUR, "<") / 6.0
    current = count(now - 6 * HOUR, now, "<=") / 6.0
    return prior > 0.0 and current < 0.7 * prior


def _checklist() -> str:
    """The agent's HEARTBEAT.md, where the nudge is written: a checklist
    with nothing ticked off."""
    heartbeat = os.path.abspath("HEARTBEAT.md")
    with open(heartbeat, "w", encoding="utf-8") as f:
        f.write("# My checklist\n")
    return heartbeat


def _nudged(heartbeat) -> bool:
    with open(heartbeat, encoding="utf-8") as f:
        return NUDGE in f.read()


def test_the_discovery_rate_is_the_stores_after_another_connection_deletes_or_inserts_rows(
        platform, tmp_path, backend):
    with run.onboarded(platform, tmp_path) as agent:
        heartbeat = _checklist()
        tracker = agent.tracker
        store = Store(tracker)
        assert tracker.dialect == backend
        other = Other(tracker)
        # 10,000 submissions 7 to 11 hours old and 8,000 of the last 1 to 5
        # hours: no decline (8,000 is more than 0.7 of 10,000).
        _stamp(other, 10_000, 11, 7, 1)
        _stamp(other, 8_000, 5, 1, 2)
        with searching([run.PLANTED]) as (handle, gate):

            def seen():
                # The flag the nudge keeps is the decline the last evaluation saw.
                handle.status()
                return handle._discovery_rate_declining_nudge_active is _declining(other)

            def each_status_counts_the_store(times=3):
                # The supervisor's round counts the changed store afresh, and a
                # status soon after agrees: from then on every status agrees.
                assert wait_until(seen), (handle._discovery_rate_declining_nudge_active, _declining(other))
                for _ in range(times):
                    assert seen()

            assert wait_until(lambda: gate.reached.is_set() and run.settled(store, [run.PLANTED])), handle.status()
            each_status_counts_the_store()
            assert not _nudged(heartbeat)

            # 3,000 rows of the last hours deleted: 5,000 against 10,000 is
            # a decline, and the nudge says it at the next status.
            other.execute("DELETE FROM signal_submission_status WHERE submission_id IN (SELECT submission_id "
                          "FROM signal_submission_status WHERE submission_id LIKE ? LIMIT 3000)", ("earlier-2-%",))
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
            _stamp(other, 12_000, 11, 7, 3)
            assert _declining(other)
            each_status_counts_the_store()
            assert handle._discovery_rate_declining_nudge_active is True and _nudged(heartbeat)
            status = handle.status()
        other.close()
        store.close()
    assert status.running and status.error_code is None, status


# The counts a search's status gives, each by its name: those of the store,
# the store's as it stands; those of the search, its own.
STORE_COUNTS = ("total_evaluated", "submission_queued", "submission_pending", "submission_retrying")
SEARCH_COUNTS = {"total_found": 1, "submission_accepted": 1, "submission_rejected": 0, "submission_discarded": 0,
                 "crash_count": 0, "repeats_skipped": 0}


def _store_counts(other, handle) -> dict:
    """What a fresh count of the store gives for each of STORE_COUNTS (the
    retries the search holds in memory besides)."""
    def rows(role, where=""):
        return sum(other.one(f"SELECT COUNT(*) FROM {kind}_submission_{role}{where}") for kind in ("signal", "strategy"))

    return {"total_evaluated": other.evaluated(), "submission_queued": rows("queue"),
            "submission_pending": rows("status", " WHERE finalized_at IS NULL"),
            "submission_retrying": rows("retry") + len(handle._retry_queue)}


def _held_by_another_search(other, eval_id, role):
    """A queue or retry row of `eval_id` that another search holds (its lease
    far ahead): counted as waiting, never taken by this search."""
    t = other.tracker
    extra, values = (", retry_count, last_rejection_reason", ", 1, 'x'") if role == "retry" else ("", "")
    other.execute(f"INSERT INTO signal_submission_{role} (eval_id, signal_pool_id, payload_json, era_number, created_at,"
                  f" instance_id, author_id, in_flight_owner, in_flight_at{extra})"
                  f" VALUES (?, 'p1', '{{}}', 1, ?, ?, ?, 'another-search', ?{values})",
                  (eval_id, time.time(), t._instance_id, t._author_id, time.time() + 1e6))


def test_every_count_the_status_gives_is_the_stores_or_the_searchs_own_after_another_connections_change(
        platform, tmp_path, backend):
    with run.onboarded(platform, tmp_path) as agent:
        tracker = agent.tracker
        store = Store(tracker)
        other = Other(tracker)
        earlier = other.evaluations(300, "counts")
        with searching([run.PLANTED, run.NOISE]) as (handle, gate):
            # The search's own evaluations: the two it was given.
            own = 2

            def agrees():
                s = handle.status()
                want = _store_counts(other, handle)
                got = {name: getattr(s, name) for name in STORE_COUNTS}
                mine = {name: getattr(s, name) for name in SEARCH_COUNTS}
                # Its pace: its own evaluations over the time it made them in.
                pace = math.isclose(s.signals_per_hour, own * 3600.0 / s.elapsed_seconds, rel_tol=1e-9)
                return (got == want and mine == SEARCH_COUNTS and pace), (got, want, mine, s.signals_per_hour)

            def every_status_agrees():
                assert wait_until(lambda: agrees()[0]), agrees()[1]
                for _ in range(3):
                    assert agrees()[0], agrees()[1]

            assert wait_until(lambda: gate.reached.is_set() and run.settled(store, [run.PLANTED])), handle.status()
            assert wait_until(lambda: handle.status().total_found == 1)
            every_status_agrees()
            assert handle.status().total_evaluated == 300 + own

            # Rows another search holds: waiting in the store.
            _held_by_another_search(other, earlier[0], "queue")
            _held_by_another_search(other, earlier[0], "queue")
            _held_by_another_search(other, earlier[1], "retry")
            every_status_agrees()
            assert handle.status().submission_queued == 2 and handle.status().submission_retrying == 1

            # The user's cleanup of 250 old evaluations, then 40 more of
            # another program's, then a TRUNCATE-free clear of the rows held.
            other.execute("DELETE FROM signal_evaluations WHERE eval_id >= ? AND eval_id <= ?",
                          (earlier[50], earlier[-1]))
            every_status_agrees()
            assert handle.status().total_evaluated == 50 + own
            other.evaluations(40, "later")
            every_status_agrees()
            assert handle.status().total_evaluated == 90 + own
            for role in ("queue", "retry"):
                other.execute(f"DELETE FROM signal_submission_{role} WHERE in_flight_owner = 'another-search'")
            every_status_agrees()
            status = handle.status()
        other.close()
        store.close()
    assert status.running and status.error_code is None, status
    assert (status.submission_queued, status.submission_retrying, status.submission_pending) == (0, 0, 0)


# A statement that counts rows of the store afresh: the evaluations of a
# table with no bound, or the submissions of a table by their time alone
# (each of the search's own wallet).
_WHOLE_COUNT = re.compile(r"\(SELECT COUNT\(\*\) FROM \w+_evaluations( WHERE author_id = \?)?\)"
                          r"|\(SELECT COUNT\(\*\) FROM \w+_submission_status WHERE submitted_at >= \S+ "
                          r"AND submitted_at <=? \S+( AND \+author_id = \?)?\)")


class Statements:
    """The statements run on the search's connection, with the thread that
    ran each, seen on the way into the connection's `execute`: on SQLite a
    connection of a subclass that notes them (made for the store as the
    agent is onboarded; a trace callback would need the interpreter inside
    SQLite while other threads wait on the connection), on PostgreSQL the
    connection's own `execute` wrapped."""

    def __init__(self, monkeypatch, backend):
        self.seen = []
        self._monkeypatch = monkeypatch
        if backend == "sqlite":
            statements = self

            class Noted(sqlite3.Connection):
                def execute(self, sql, *params):
                    statements.note(sql)
                    return super().execute(sql, *params)

            connect = sqlite3.connect
            monkeypatch.setattr(sqlite3, "connect", lambda *a, **k: connect(*a, **{"factory": Noted, **k}))

    def watch(self, tracker):
        conn = tracker._conn
        if tracker.dialect == "sqlite":
            assert type(conn).__name__ == "Noted"
            return
        execute = conn.execute

        def noted(sql, params=()):
            self.note(str(sql))
            return execute(sql, params)

        self._monkeypatch.setattr(conn, "execute", noted, raising=False)

    def note(self, sql):
        self.seen.append((threading.current_thread().name, sql))

    def carried(self, thread):
        """The counts carried from the last that `thread` made."""
        return [sql for t, sql in list(self.seen) if t == thread and "+status_id <= " in sql]

    def whole_counts(self):
        return [(thread, sql) for thread, sql in list(self.seen) if _WHOLE_COUNT.search(sql)]


def test_neither_the_status_nor_a_record_counts_the_store_afresh_the_first_status_included(
        platform, tmp_path, backend, monkeypatch):
    statements = Statements(monkeypatch, backend)
    with run.onboarded(platform, tmp_path) as agent:
        tracker = agent.tracker
        store = Store(tracker)
        other = Other(tracker)
        _stamp(other, 2_000, 11, 7, 1)
        statements.watch(tracker)
        graphs = [run.PLANTED, run.passing(1)]
        with searching(graphs) as (handle, gate):
            # The first status calls, at once: the store's first count is
            # the supervisor's, never made in them.
            assert all(handle.status().running for _ in range(5))
            assert wait_until(lambda: gate.reached.is_set() and run.settled(store, graphs)), handle.status()
            assert wait_until(lambda: handle.status().total_evaluated == other.evaluated())
            # Another connection's rows: on PostgreSQL counted by what they
            # add, the supervisor's rounds carrying the counts on; on SQLite
            # (which tells a connection of another's commit, never of what
            # it changed) counted afresh once more, by the supervisor's round.
            made = len(statements.whole_counts())
            _stamp(other, 500, 5, 1, 2)
            if backend == "postgres":
                rounds = len(statements.carried("supervisor"))
                assert wait_until(lambda: handle.status().total_evaluated == other.evaluated()
                                  and len(statements.carried("supervisor")) >= rounds + 3)
                assert len(statements.whole_counts()) == made, statements.whole_counts()[made:]
                # Another connection's delete: counted afresh once.
                other.execute("DELETE FROM signal_submission_status WHERE submission_id = 'earlier-2-0'")
            assert wait_until(lambda: handle.status().total_evaluated == other.evaluated()
                              and len(statements.whole_counts()) > made)
            # Nothing changed since but the search's own rows: the rounds
            # that follow carry the counts from the last, as the status does.
            made = len(statements.whole_counts())
            rounds = len(statements.carried("supervisor"))
            assert wait_until(lambda: len(statements.carried("supervisor")) >= rounds + 3)
            assert len(statements.whole_counts()) == made, statements.whole_counts()[made:]
        whole = statements.whole_counts()
        assert {thread for thread, _ in whole} == {"supervisor"}, whole
        # The records of the two passes ran on the submission thread, their
        # nudge checks among them, and the status calls on this one.
        threads = {thread for thread, _ in statements.seen}
        assert {"submission_thread", threading.current_thread().name} <= threads, threads
        other.close()
        store.close()


def test_a_postgres_store_whose_change_marker_is_removed_is_counted_afresh_and_said_once(
        platform, tmp_path, monkeypatch, postgres_db, caplog):
    # A script that clears the store's schema of what it does not know (the
    # marker's sequence, a trigger): the next look of the search notices,
    # counts the store afresh, says it once and makes the marker again;
    # every later change is seen as before.
    import logging

    monkeypatch.setenv("BRINDLECAP_DB_URL", postgres_db)
    caplog.set_level(logging.WARNING, logger="brindlecap.search_tracking")
    with run.onboarded(platform, tmp_path) as agent:
        tracker = agent.tracker
        store = Store(tracker)
        other = Other(tracker)
        earlier = other.evaluations(11, "marker")
        with searching([run.PLANTED]) as (handle, gate):
            assert wait_until(lambda: gate.reached.is_set() and run.settled(store, [run.PLANTED])), handle.status()
            assert wait_until(lambda: handle.status().total_evaluated == other.evaluated())
            for removal in ("DROP SEQUENCE brindlecap_store_change_count",
                            "DROP TRIGGER brindlecap_store_changed ON signal_evaluations",
                            "ALTER TABLE signal_evaluations DISABLE TRIGGER brindlecap_store_adding"):
                caplog.clear()
                other.execute(removal)
                other.execute("DELETE FROM signal_evaluations WHERE eval_id = ?", (earlier.pop(),))
                assert wait_until(lambda: handle.status().total_evaluated == other.evaluated()), (
                    handle.status().total_evaluated, other.evaluated())
                assert wait_until(lambda: other.one(
                    "SELECT COUNT(*) FROM pg_trigger WHERE tgname IN ('brindlecap_store_changed', "
                    "'brindlecap_store_adding') AND tgenabled = 'A'") == 8
                    and other.one("SELECT to_regclass('brindlecap_store_change_count') IS NOT NULL"))
                # Made again: the next delete is seen as before.
                other.execute("DELETE FROM signal_evaluations WHERE eval_id = ?", (earlier.pop(),))
                assert wait_until(lambda: handle.status().total_evaluated == other.evaluated())
                said = [r.getMessage() for r in caplog.records if "change marker" in r.getMessage()]
                assert len(said) == 1 and "made again" in said[0], said
            status = handle.status()
        other.close()
        store.close()
    assert status.running and status.error_code is None, status


def test_every_count_of_the_status_is_its_own_wallets_in_a_store_another_wallet_writes_too(
        platform, tmp_path, backend):
    # A database two agents share (or a store two wallets wrote): another
    # wallet's evaluations and submissions, however many and whenever
    # written, are counted by that wallet's own search, never by this one's:
    # its evaluations, its discovery rate's windows (no decline from the
    # other's rows), its waiting submissions.
    with run.onboarded(platform, tmp_path) as agent:
        heartbeat = _checklist()
        tracker = agent.tracker
        store = Store(tracker)
        other = Other(tracker)
        mine = other.evaluations(30, "mine")
        other.execute("INSERT INTO authors (wallet, created_at) VALUES (?, ?)", ("0x" + "ef" * 20, time.time()))
        theirs = other.one("SELECT id FROM authors WHERE wallet = ?", ("0x" + "ef" * 20,))
        # The other wallet's rows: evaluations, and 5,000 submissions 7 to 11
        # hours old (a decline for this search, were they its own).
        real_author = tracker._author_id
        tracker._author_id = theirs
        try:
            other.evaluations(40, "theirs")
            _stamp(other, 5_000, 11, 7, 9)
        finally:
            tracker._author_id = real_author

        def own_evaluations():
            return sum(other.one(f"SELECT COUNT(*) FROM {kind}_evaluations WHERE author_id = ?", (real_author,))
                       for kind in ("signal", "strategy"))

        with searching([run.PLANTED]) as (handle, gate):
            assert wait_until(lambda: gate.reached.is_set() and run.settled(store, [run.PLANTED])), handle.status()
            assert wait_until(lambda: handle.status().total_evaluated == own_evaluations())
            assert handle.status().total_evaluated == len(mine) + 1 < other.evaluated()
            # More of theirs while it runs: still its own count.
            tracker._author_id = theirs
            try:
                other.evaluations(25, "theirs-later")
            finally:
                tracker._author_id = real_author
            other.execute("DELETE FROM signal_evaluations WHERE eval_id = ?", (mine[0],))
            assert wait_until(lambda: handle.status().total_evaluated == own_evaluations())
            for _ in range(3):
                status = handle.status()
                assert status.total_evaluated == len(mine), status
            assert handle._discovery_rate_declining_nudge_active is False
            assert not _nudged(heartbeat)
        other.close()
        store.close()
    assert status.running and status.error_code is None, status


def test_a_stopped_searchs_count_is_the_stores_on_a_postgres_store_with_rows_past_its_sequence(
        platform, tmp_path, monkeypatch, postgres_db):
    # A row another program numbered past the table's sequence: the rows
    # the search writes next are numbered below it, so the store is counted
    # afresh at each supervisor round, and the status gives the last
    # round's count. Once the search has stopped no round is left: its
    # count is made at the stop (the rounds here made rare, so that only
    # that count can be the store's).
    from brindlecap.search_templates import _legacy as L

    monkeypatch.setenv("BRINDLECAP_DB_URL", postgres_db)
    monkeypatch.setattr(L, "SUPERVISOR_HEALTH_CHECK_INTERVAL", 3600.0)
    with run.onboarded(platform, tmp_path) as agent:
        tracker = agent.tracker
        store = Store(tracker)
        other = Other(tracker)
        ids = other.evaluations(5, "past")
        other.execute("UPDATE signal_evaluations SET eval_id = eval_id + 1000000 WHERE eval_id = ?", (ids[-1],))
        graphs = [run.PLANTED, run.passing(1), run.NOISE]
        handle = templates.search(run.Proposals(graphs), n_jobs=1)
        try:
            assert wait_until(lambda: run.settled(store, graphs)), handle.status()
        finally:
            handle.stop()
        assert other.evaluated() == 5 + len(graphs)
        for _ in range(3):
            assert handle.status().total_evaluated == other.evaluated(), handle.status()
        other.close()
        store.close()
