"""The tracking store taken away under a running search, and a second
`search()` in the same process: the store's path is checked against the file
the search has open, so a store removed or moved away ends the search at once
naming what became of it; and a search replaced by a newer one leaves its
queued and retried passes to it, which sends them. Through `search()` with
its own threads against the loopback platform (the tiny era), with the
tracking store and the platform's records as witnesses."""

from __future__ import annotations

import contextlib
import itertools
import json
import logging
import os
import re
import shutil
import sqlite3
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Store, on_sqlite, wait_until  # noqa: E402,F401

import brindlecap.search_templates as templates  # noqa: E402
from brindlecap._tracking_db import TrackingStoreGone  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402
from wait_support import DEADLINE  # noqa: E402

# A test's process of its own runs a search (some 155 MB).
pytestmark = pytest.mark.search_processes

platform = run.two_era_platform("store-and-replacement-era")


def _passes_forever(ctx):
    for i in itertools.count(1):
        yield run.passing(i % 600)


def _rows(path, table="signal_evaluations"):
    conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30.0)
    try:
        return conn.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]
    finally:
        conn.close()


# ------------------------------------------------------------ the store taken away


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="names the open file by /proc/self/fd")
@pytest.mark.parametrize("taken,n_jobs", [("file removed", 2), ("data directory moved", 2),
                                           ("data directory moved", 6)])
def test_a_store_taken_away_under_a_busy_search_ends_it_at_once_naming_what_became_of_it(
        platform, tmp_path, taken, n_jobs):
    # SQLite goes on writing into the file it has open, removed or moved
    # away: without a check nothing fails, and every pass after it goes where
    # no search reads. The search checks the path at each commit instead.
    with run.onboarded(platform, tmp_path) as agent:
        db_path = agent.tracker._db_path
        data_dir = os.path.dirname(db_path)
        moved = data_dir + "-moved"
        handle = templates.search(_passes_forever, n_jobs=n_jobs)
        try:
            assert wait_until(lambda: handle.status().total_evaluated >= 20), handle.status()
            if taken == "file removed":
                os.remove(db_path)
            else:
                os.rename(data_dir, moved)
            taken_at = time.monotonic()
            before = _rows(os.path.join(moved, "tracking.db")) if taken != "file removed" else None
            error = run.search_error(handle, interval=0.02)
            took = time.monotonic() - taken_at
        finally:
            handle.stop()
            # Every worker meets the store gone: what they add after the end
            # is seen here, once they have stopped.
            errors = list(handle._errors)
            if taken != "file removed":
                # The announcement of the end goes to the events file the
                # search holds, in the directory moved; nothing is made
                # where the data directory was.
                recreated = sorted(os.listdir(data_dir)) if os.path.isdir(data_dir) else None
                with open(os.path.join(moved, "search-events.jsonl")) as fh:
                    announced = [json.loads(line) for line in fh]
                if os.path.isdir(data_dir):
                    shutil.rmtree(data_dir)
                os.rename(moved, data_dir)
        assert error is not None and error.error_code == "DATABASE_WRITE_FAILED", handle._errors
        # Each write refused ends the search at once: within seconds on any
        # machine, far sooner than a bound a busy one could reach.
        assert took < 20.0, took
        if taken == "file removed":
            said = f"the tracking store {db_path!r} is gone; the file it had open was removed"
        else:
            said = (f"the tracking store's folder {data_dir!r} is gone; the file it had open is "
                    f"now {os.path.join(moved, 'tracking.db')!r}")
        # One end, one line: no worker whose write is refused after it ends
        # the search again, and no step failing for the folder gone (the
        # runtime's or the vault's files, a receipt's journal) gives a cause
        # of its own.
        line = f"DATABASE_WRITE_FAILED: Database write failed after retry: {said}"
        assert error.status.errors == [line] and errors == [line], (error.status.errors, errors)
        assert str(error) == error.message == (
            f"An evaluation could not be written to the local database: {said}.")
        if taken == "file removed":
            assert error.recovery_advice == ("Run get_db_info() to check database state. "
                                             "Consider restarting the search.")
        else:
            # The data directory is whole where it went: the agent searches
            # there.
            assert error.recovery_advice == (
                f"The data directory is now at {moved!r}: to search there, run "
                f"configure(data_dir={moved!r}) and register(bootstrap_runtime=True) (it logs in "
                f"with the wallet.key there), then search() again.")
        if taken != "file removed":
            assert recreated is None, recreated
            assert [(e["event_type"], e["severity"], e["payload"]["code"]) for e in announced
                    if e["severity"] == "fatal"] == [("failure", "fatal", "DATABASE_WRITE_FAILED")], announced
            assert [e["payload"]["recovery"] for e in announced if e["severity"] == "fatal"] == [
                error.recovery_advice], announced
        if before is not None:
            # What was committed after the move: at most the commits that
            # were under way when it came.
            after = _rows(os.path.join(data_dir, "tracking.db"))
            assert after - before <= 2, (before, after)


def test_a_read_only_connection_reads_the_store_under_a_search_and_holds_none_of_its_writes(
        platform, tmp_path):
    import pandas as pd

    with run.onboarded(platform, tmp_path) as agent:
        path = agent.tracker._db_path
        handle = templates.search(_passes_forever, n_jobs=2)
        try:
            assert wait_until(lambda: _rows(path) >= 5), handle.status()
            # As the page reads it: a read-only connection and pandas on it.
            conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
            try:
                frame = pd.read_sql("SELECT * FROM signal_evaluations", conn)
                assert len(frame) >= 5 and "graph_json" in frame.columns
                # A read left open (a snapshot held) holds no write back.
                conn.execute("BEGIN")
                held = conn.execute("SELECT COUNT(*) FROM signal_evaluations").fetchone()[0]
                assert wait_until(lambda: _rows(path) >= held + 10), handle.status()
                with pytest.raises(sqlite3.OperationalError):
                    conn.execute("DELETE FROM signal_evaluations")
            finally:
                conn.close()
            assert handle.status().running and handle.status().errors == [], handle.status()
        finally:
            handle.stop()


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="names the open file by /proc/self/fd")
def test_the_advice_for_a_data_directory_moved_away_searches_there_when_followed_as_written(
        platform, tmp_path):
    with run.onboarded(platform, tmp_path) as agent:
        jf = agent.joinflow
        data_dir = os.path.dirname(agent.tracker._db_path)
        moved = data_dir + "-moved"
        handle = templates.search(_passes_forever, n_jobs=1)
        try:
            assert wait_until(lambda: handle.status().total_evaluated >= 5), handle.status()
            os.rename(data_dir, moved)
            error = run.search_error(handle, interval=0.02)
        finally:
            handle.stop()
        assert error is not None and error.recovery_advice.startswith(
            f"The data directory is now at {moved!r}: to search there, run "
            f"configure(data_dir={moved!r}) and register(bootstrap_runtime=True)"), error
        before = _rows(os.path.join(moved, "tracking.db"))
        # What the advice says, as it says it.
        jf.configure(data_dir=moved)
        jf.register(bootstrap_runtime=True)
        again = templates.search(_passes_forever, n_jobs=1)
        try:
            assert wait_until(lambda: _rows(os.path.join(moved, "tracking.db")) >= before + 5), again.status()
            assert again.status().running and again.status().errors == [], again.status()
        finally:
            again.stop()
        assert not os.path.exists(data_dir)
        os.rename(moved, data_dir)


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="names the open file by /proc/self/fd")
def test_a_store_removed_under_a_search_that_evaluates_nothing_ends_it_within_a_second(
        platform, tmp_path):
    # No worker commits anything: the submission thread's claim, at each of
    # its turns, finds the store gone.
    held = threading.Event()
    with run.onboarded(platform, tmp_path) as agent:
        db_path = agent.tracker._db_path
        handle = templates.search(run.Proposals([lambda: held.wait(60)]), n_jobs=1)
        try:
            assert wait_until(lambda: handle._submission_thread is not None
                              and handle._submission_thread.is_alive())
            time.sleep(1.0)
            os.remove(db_path)
            taken_at = time.monotonic()
            error = run.search_error(handle, interval=0.02)
            took = time.monotonic() - taken_at
        finally:
            held.set()
            handle.stop()
        assert error is not None and error.error_code == "DATABASE_WRITE_FAILED", handle._errors
        # Found at the submission thread's next claim (every poll interval,
        # under a second): the bound is far above a busy machine's pace and
        # below any slower round of the search's that could notice it.
        assert took < 20.0, took
        assert (f"DATABASE_WRITE_FAILED: Database write failed after retry: the tracking store "
                f"{db_path!r} is gone; the file it had open was removed") in error.status.errors


def _held_still(pid):
    with open(f"/proc/{pid}/stat") as fh:
        return fh.read().rsplit(")", 1)[1].split()[0] in ("T", "t")


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="names the open file by /proc/self/fd")
def test_the_data_directory_removed_under_a_search_says_what_became_of_it_and_how_to_search_again(
        platform, tmp_path):
    import signal
    import subprocess

    data_dir = str(tmp_path / "agent")
    driver = subprocess.Popen(
        [sys.executable, os.path.join(os.path.dirname(__file__), "removed_data_dir_driver.py"),
         platform.url, str(tmp_path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)
    try:
        assert driver.stdout.readline() == "searching\n", driver.communicate(timeout=DEADLINE)
        # Removed whole while the search is held still: it meets the folder
        # gone, never a folder half removed.
        driver.send_signal(signal.SIGSTOP)
        assert wait_until(lambda: _held_still(driver.pid))
        shutil.rmtree(data_dir)
        driver.send_signal(signal.SIGCONT)
        out, err = driver.communicate("removed\n", timeout=DEADLINE)
    finally:
        if driver.poll() is None:
            driver.send_signal(signal.SIGCONT)
            driver.kill()
            driver.wait()
    assert driver.returncode == 0, err
    ended, again = map(json.loads, out.splitlines())
    said = (f"the tracking store's folder {data_dir!r} is gone; the file it had open was removed")
    assert ended == {
        "code": "DATABASE_WRITE_FAILED",
        "message": f"An evaluation could not be written to the local database: {said}.",
        "advice": (f"The data directory {data_dir!r} was removed under the search, and with it what "
                   "the agent kept there: its wallet key, the synced era data and the tracking store "
                   "with its evaluations; nothing is made again there. To search again, make a data "
                   "directory anew: configure(data_dir=...) (this path or another), then "
                   "register(invite_code=..., bootstrap_runtime=True) (a new wallet, unless a copy of "
                   "wallet.key is put back in the folder first), then search()."),
        "remade": False}
    # What it advises goes through: a new wallet, the era synced again, a search.
    assert again["evaluated"] >= 1 and again["errors"] == [], again
    assert again["address"] != again["first_address"]


def test_a_store_whose_path_names_its_file_is_not_gone(tmp_path):
    from brindlecap.identity import resolve_identity_for_data_dir
    from brindlecap.search_tracking import SearchTracker

    data_dir = str(tmp_path / "agent")
    tracker = SearchTracker(data_dir, identity=resolve_identity_for_data_dir(data_dir, wallet_address="0xABC"))
    try:
        assert tracker.store_gone() is None
        tracker.set_search_active(True)
        eval_id = tracker.record_signal_evaluation({"op": "x"}, None, 1, True, "core", "{}", signal_pool_id="p")
        # Another file put in the store's place: the writes are refused,
        # none goes into the file the store has open.
        path = tracker._db_path
        os.rename(path, path + ".old")
        open(path, "wb").close()
        said = tracker.store_gone()
        assert said.startswith(f"the tracking store {path!r} is another file now; the file it had open is now ")
        with pytest.raises(TrackingStoreGone) as info:
            tracker.record_signal_evaluation({"op": "y"}, None, 1, True, "core", "{}", signal_pool_id="p")
        assert str(info.value) == said and isinstance(info.value, sqlite3.OperationalError)
        # Inside the template sandbox too (a template's own call that
        # writes), where the os module's functions refuse.
        with L._template_sandbox():
            assert L._template_sandbox_active()
            with pytest.raises(TrackingStoreGone):
                tracker._check_store()
            assert tracker.store_gone() == said
        # Put back, it is the store's file again, and the refused write is
        # not in it.
        os.remove(path)
        os.rename(path + ".old", path)
        assert tracker.store_gone() is None
        with L._template_sandbox():
            tracker._check_store()
        assert _rows(path) == 1 and eval_id is not None
        tracker.record_signal_evaluation({"op": "y"}, None, 1, True, "core", "{}", signal_pool_id="p")
        assert _rows(path) == 2
    finally:
        tracker.close()


def _tracker(data_dir):
    from brindlecap.identity import resolve_identity_for_data_dir
    from brindlecap.search_tracking import SearchTracker

    return SearchTracker(data_dir, identity=resolve_identity_for_data_dir(data_dir, wallet_address="0xABC"))


def _record_passes(tracker, prefix, count=3):
    """Records `count` passing evaluations, of ops `prefix`0, `prefix`1, ..."""
    for i in range(count):
        tracker.record_signal_evaluation({"op": f"{prefix}{i}"}, None, 1, True, "core", "{}", signal_pool_id="p")


def _alone(path, table="signal_evaluations"):
    """Rows of `table` in the store's file alone, its log left unread; None
    when the file alone has no such table."""
    conn = sqlite3.connect(f"file:{path}?immutable=1", uri=True)
    try:
        return conn.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]
    except sqlite3.OperationalError:
        return None
    finally:
        conn.close()


def _part(db, fault, elsewhere):
    """Apply `fault` to the store at `db`; (what the end says of it, where
    the store's file is now)."""
    wal, shm = db + "-wal", db + "-shm"
    if fault == "log removed":
        os.remove(wal)
        return f"the tracking store's log {wal!r} is gone; the file it had open was removed", db
    if fault == "log moved away":
        os.rename(wal, elsewhere)
        return f"the tracking store's log {wal!r} is gone; the file it had open is now {elsewhere!r}", db
    if fault == "log another file now":
        os.rename(wal, elsewhere)
        open(wal, "wb").close()
        return (f"the tracking store's log {wal!r} is another file now; the file it had open is now "
                f"{elsewhere!r}"), db
    if fault == "log a folder now":
        os.remove(wal)
        os.mkdir(wal)
        return f"the tracking store's log {wal!r} is not a regular file; the file it had open was removed", db
    if fault == "index removed":
        os.remove(shm)
        return f"the tracking store's index {shm!r} is gone; the file it had open was removed", db
    assert fault == "store moved without its log"
    os.rename(db, elsewhere)
    return f"the tracking store {db!r} is gone; the file it had open is now {elsewhere!r}", elsewhere


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="names the open file by /proc/self/fd")
@pytest.mark.parametrize("fault", ["log removed", "log moved away", "log another file now", "log a folder now",
                                   "index removed", "store moved without its log"])
def test_a_store_parted_from_its_log_or_index_refuses_writes_and_keeps_every_row_in_its_file(tmp_path, fault):
    # SQLite keeps its log and index open as it keeps the file: what stands
    # at their paths is checked as the file's path is. The commits since the
    # last checkpoint are in the log alone; parted from the file, they are
    # copied into it, so that the file alone holds every row written.
    data_dir = str(tmp_path / "agent")
    tracker = _tracker(data_dir)
    try:
        tracker.set_search_active(True)
        _record_passes(tracker, "x")
        db = tracker._db_path
        # A new store: its tables are in the file, its rows in the log alone.
        assert _alone(db) == 0 and tracker.store_gone() is None
        said, where = _part(db, fault, str(tmp_path / "elsewhere"))
        said += f"; every row written is in {where!r}"
        with pytest.raises(TrackingStoreGone) as info:
            tracker.record_signal_evaluation({"op": "y"}, None, 1, True, "core", "{}", signal_pool_id="p")
        assert str(info.value) == said
        assert _alone(where) == 3 and _alone(where, "instances") == 1
        # Said the same at each look, and on a thread of the template sandbox
        # (a template's own call that writes), where the os module's
        # functions refuse.
        assert tracker.store_gone() == said
        with L._template_sandbox():
            with pytest.raises(TrackingStoreGone) as info:
                tracker.record_signal_evaluation({"op": "z"}, None, 1, True, "core", "{}", signal_pool_id="p")
            assert str(info.value) == said
        assert _alone(where) == 3
    finally:
        tracker.close()


def _damage(db, fault):
    """Damage the store's log or index at `db` in place (the same file)."""
    wal, shm = db + "-wal", db + "-shm"
    if fault == "log emptied":
        os.truncate(wal, 0)
    elif fault == "log cut short":
        os.truncate(wal, os.path.getsize(wal) - 1000)
    elif fault == "log header overwritten":
        with open(wal, "r+b") as fh:
            fh.write(b"\xa5" * 32)
    elif fault == "log's last frame overwritten":
        with open(wal, "r+b") as fh:
            # The log's header gives the page of its frames (each 24 bytes
            # of header, then the page).
            page = int.from_bytes(fh.read(12)[8:12], "big")
            size = fh.seek(0, os.SEEK_END)
            fh.seek(size - page - 24)
            fh.write(b"\xa5" * 24)
    else:
        assert fault == "index emptied"
        os.truncate(shm, 0)


def _read_by_sqlite(db):
    """(integrity check, table names, evaluations) of the store, read by
    SQLite alone, log and all."""
    conn = sqlite3.connect(db, timeout=30.0)
    try:
        return (conn.execute("PRAGMA integrity_check").fetchall(),
                {n for (n,) in conn.execute("SELECT name FROM sqlite_master WHERE type='table'")},
                [e for (e,) in conn.execute("SELECT eval_id FROM signal_evaluations ORDER BY eval_id")])
    finally:
        conn.close()


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="finds the store's open files by /proc/self/fd")
@pytest.mark.parametrize("fault, how, kept", [
    ("log emptied", "it holds 0 bytes where the store's commits wrote ", [1, 2, 3]),
    ("log cut short", "it holds ", [1, 2, 3, 4, 5]),
    ("log header overwritten", "its header is not the one the store wrote", [1, 2, 3]),
    ("log's last frame overwritten", "its last commit is not the one the store wrote", [1, 2, 3, 4, 5]),
])
@pytest.mark.parametrize("then", ["write", "close"])
def test_a_log_damaged_in_place_is_never_copied_into_the_store(tmp_path, fault, how, kept, then):
    # Three rows checkpointed into the file, three in the log alone. The
    # log damaged in place keeps its device and inode; what SQLite's index
    # says the store's commits wrote is compared with it instead. Nothing of
    # the damaged part is copied into the file, by a checkpoint or by the
    # last connection's close; the commits the log still holds whole stay.
    data_dir = str(tmp_path / "agent")
    tracker = _tracker(data_dir)
    closed = False
    try:
        tracker.set_search_active(True)
        _record_passes(tracker, "x")
        # Emptied, so that the log holds the next commits alone (SQLite
        # writes a log over from its start, leaving what was past its end).
        tracker._conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        _record_passes(tracker, "y")
        db = tracker._db_path
        assert _alone(db) == 3 and tracker.store_gone() is None
        _damage(db, fault)
        if then == "close":
            # Stopped before anything commits again: the close looks first.
            tracker.close()
            closed = True
        else:
            with pytest.raises(TrackingStoreGone) as info:
                tracker.record_signal_evaluation({"op": "z"}, None, 1, True, "core", "{}", signal_pool_id="p")
            said = str(info.value)
            wal = db + "-wal"
            assert said.startswith(f"the tracking store's log {wal!r} was emptied or overwritten in place: {how}")
            assert said.endswith(
                f"; nothing of it but the commits it holds whole is kept in {db!r}, which holds the signal "
                f"evaluations up to eval_id {kept[-1]} and no strategy evaluation: the rows written after "
                f"them may be missing"), said
            # Said the same at each look, and every write refused, in the
            # template sandbox too.
            assert tracker.store_gone() == said
            with L._template_sandbox():
                with pytest.raises(TrackingStoreGone):
                    tracker.record_signal_evaluation({"op": "w"}, None, 1, True, "core", "{}", signal_pool_id="p")
    finally:
        if not closed:
            tracker.close()
    checked, tables, rows = _read_by_sqlite(db)
    assert checked == [("ok",)] and {"signal_evaluations", "instances"} <= tables
    assert rows == kept


def test_another_program_writing_and_checkpointing_the_store_never_ends_a_search(platform, tmp_path):
    # A program of the user's own on the store (a notebook keeping a table
    # of its own in tracking.db) writes and checkpoints beside a search: the
    # log is started over and emptied again and again under the search's
    # looks. SQLite's own moves are no damage; the search goes on, and the
    # store holds every row.
    with run.onboarded(platform, tmp_path) as agent:
        db = agent.tracker._db_path
        done = threading.Event()
        moves = []

        def other_program():
            conn = sqlite3.connect(db, timeout=30.0, isolation_level=None)
            try:
                conn.execute("CREATE TABLE IF NOT EXISTS users_own (n INTEGER)")
                for n in itertools.count():
                    if done.is_set():
                        return
                    conn.execute("INSERT INTO users_own VALUES (?)", (n,))
                    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)" if n % 2 else "PRAGMA wal_checkpoint(PASSIVE)")
                    moves.append(n)
            finally:
                conn.close()

        handle = templates.search(_passes_forever, n_jobs=2)
        other = threading.Thread(target=other_program, daemon=True)
        try:
            assert wait_until(lambda: handle.status().total_evaluated >= 5), handle.status()
            other.start()
            start = handle.status().total_evaluated
            # Many moves of the log and many commits of the search's beside them.
            assert wait_until(lambda: len(moves) >= 200 and handle.status().total_evaluated >= start + 60), (len(moves), handle.status())
            status = handle.status()
            assert status.running and status.errors == [], status.errors
        finally:
            done.set()
            other.join(60)
            handle.stop()
        assert not other.is_alive()
        checked, tables, rows = _read_by_sqlite(db)
        assert checked == [("ok",)] and "users_own" in tables
        assert rows == list(range(1, len(rows) + 1)) and len(rows) >= start + 60


def _other_connection(db, move):
    """What another connection of the store's makes SQLite do to its log."""
    conn = sqlite3.connect(db, timeout=30.0, isolation_level=None)
    try:
        conn.execute("CREATE TABLE IF NOT EXISTS users_own (n INTEGER)")
        if move == "restarts the log at its next write":
            conn.execute("INSERT INTO users_own VALUES (1)")
        else:
            assert move == "empties the log by a checkpoint"
            assert conn.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()[0] == 0
    finally:
        conn.close()


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="finds the store's open files by /proc/self/fd")
@pytest.mark.parametrize("move", ["restarts the log at its next write", "empties the log by a checkpoint"])
def test_sqlite_moving_its_log_under_a_look_is_no_damage(tmp_path, move):
    # The look reads SQLite's index, then the log, holding none of SQLite's
    # locks. Another connection's write between the two, after a checkpoint
    # copied every frame into the file, starts the log over (a new salt, its
    # frames written from the start); a checkpoint that empties it cuts it
    # to nothing. Both are SQLite's own moves: no damage, nothing set aside,
    # every row there.
    data_dir = str(tmp_path / "agent")
    tracker = _tracker(data_dir)
    try:
        tracker.set_search_active(True)
        _record_passes(tracker, "x")
        db = tracker._db_path
        store = tracker._db
        # Every frame copied into the file, the log left as it is: the next
        # write of any connection starts it over.
        if move == "restarts the log at its next write":
            assert tracker._conn.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchone()[0] == 0
        read = store._side_read
        moved = []

        def read_then_move(suffix, offset, length):
            if suffix == "-wal" and not moved:
                moved.append(move)
                _other_connection(db, move)
            return read(suffix, offset, length)

        store._side_read = read_then_move
        try:
            assert tracker.store_gone() is None and moved == [move]
            _record_passes(tracker, "y")
        finally:
            del store._side_read
        assert tracker.store_gone() is None and store._found is None and store._damaged is None
        _record_passes(tracker, "z")
    finally:
        tracker.close()
    checked, tables, rows = _read_by_sqlite(db)
    assert checked == [("ok",)] and "users_own" in tables
    assert rows == list(range(1, 10))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="finds the store's open files by /proc/self/fd")
@pytest.mark.parametrize("fault", ["log emptied", "log's last frame overwritten"])
def test_a_commit_of_the_search_s_own_steps_into_a_damaged_log_is_refused(tmp_path, fault):
    # The submission path begins its own transactions on the store's
    # connection (a receipt's record, a move to a retry row) and commits
    # them through the store's look, made while the transaction holds
    # SQLite's write lock. Into a log damaged in place the commit would be
    # taken for recorded, and would make the damaged index whole again for
    # the close's checkpoint to copy the garbage into the file.
    data_dir = str(tmp_path / "agent")
    tracker = _tracker(data_dir)
    try:
        tracker.set_search_active(True)
        run.rows_in_file_and_log(tracker)
        db = tracker._db_path
        conn = tracker._conn
        conn.execute("BEGIN IMMEDIATE")
        conn.execute("UPDATE signal_evaluations SET submitted = 1 WHERE eval_id = 1")
        _damage(db, fault)
        with pytest.raises(TrackingStoreGone) as info:
            tracker._commit_looked()
        said = str(info.value)
        assert not conn.in_transaction
        assert said.startswith(f"the tracking store's log {db + '-wal'!r} was emptied or overwritten in place: ")
        assert said.endswith(": the rows written after them may be missing"), said
        assert tracker.store_gone() == said
        # Every later commit of the path is refused the same.
        conn.execute("BEGIN IMMEDIATE")
        with pytest.raises(TrackingStoreGone):
            tracker._commit_looked()
    finally:
        tracker.close()
    checked, tables, rows = _read_by_sqlite(db)
    assert checked == [("ok",)] and {"signal_evaluations", "instances"} <= tables
    assert rows == ([1, 2, 3] if fault == "log emptied" else [1, 2, 3, 4, 5])
    conn = sqlite3.connect(db)
    assert conn.execute("SELECT COUNT(*) FROM signal_evaluations WHERE submitted = 1").fetchone() == (0,)
    conn.close()


def test_the_interpreter_s_end_waits_a_bounded_time_for_a_store_another_thread_holds(tmp_path):
    # A record that waits out a full disk holds the store as long as the
    # disk stays full: the exit looks at the other stores and goes on.
    from brindlecap import _tracking_db

    held = _tracker(str(tmp_path / "held"))
    free = _tracker(str(tmp_path / "free"))
    looked = []
    free_close = free._db._before_close
    free._db._before_close = lambda: (looked.append("free"), free_close())[1]
    taken, release = threading.Event(), threading.Event()

    def hold():
        with held._lock:
            taken.set()
            release.wait(120)

    holder = threading.Thread(target=hold, daemon=True)
    holder.start()
    try:
        assert taken.wait(DEADLINE)
        ending = threading.Thread(target=_tracking_db._before_exit, kwargs={"_wait": 0.05}, daemon=True)
        ending.start()
        ending.join(60)
        assert not ending.is_alive() and looked == ["free"]
    finally:
        release.set()
        holder.join(60)
        del free._db._before_close
        held.close()
        free.close()


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="finds the store's open files by /proc/self/fd")
def test_a_log_emptied_under_another_threads_transaction_is_said_with_the_rows_held(tmp_path):
    # The submission pipeline begins its own transactions on the store's
    # connection under the search's write lock, not the store's. A look from
    # another thread while one is open (a worker's, the claim check's) finds
    # the log emptied: the log is set aside once that transaction ends, and
    # the account, the search's one end, says which rows the store holds.
    data_dir = str(tmp_path / "agent")
    tracker = _tracker(data_dir)
    try:
        tracker.set_search_active(True)
        run.rows_in_file_and_log(tracker)
        db = tracker._db_path
        tracker._conn.execute("BEGIN IMMEDIATE")
        _damage(db, "log emptied")
        said = []
        looking = threading.Thread(target=lambda: said.append(tracker.store_gone()))
        looking.start()
        try:
            # The damage found: the look is under way.
            assert wait_until(lambda: tracker._db._found is not None or said)
        finally:
            tracker._conn.execute("ROLLBACK")
            looking.join(timeout=DEADLINE)
        assert not looking.is_alive()
        wal = db + "-wal"
        assert len(said) == 1 and re.fullmatch(
            re.escape(f"the tracking store's log {wal!r} was emptied or overwritten in place: it holds 0 bytes "
                      f"where the store's commits wrote ") + r"\d+"
            + re.escape(f"; nothing of it but the commits it holds whole is kept in {db!r}, which holds the "
                        f"signal evaluations up to eval_id 3 and no strategy evaluation: the rows written after "
                        f"them may be missing"), said[0]), said
        assert tracker.store_gone() == said[0]
    finally:
        tracker.close()
    checked, tables, rows = _read_by_sqlite(db)
    assert checked == [("ok",)] and {"signal_evaluations", "instances"} <= tables
    assert rows == [1, 2, 3]


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="finds the store's open files by /proc/self/fd")
@pytest.mark.parametrize("first, how", [
    ("the store's check", "it holds 0 bytes where SQLite's index of the log took {took}"),
    # SQLite's own read of its map of the index, which faults (SIGBUS)
    # where the file was cut short.
    ("SQLite", "it was cut short where SQLite's index of the log took {took} bytes"),
])
@pytest.mark.parametrize("beside", ["nothing", "a reader opened and closed", "a reader still open"])
def test_an_index_emptied_in_place_is_rebuilt_from_the_log_and_loses_nothing(tmp_path, first, how, beside):
    # The part cut off is given back (as zeros, which SQLite rebuilds from
    # the log) before SQLite reads it, or as its read faults. Every store
    # object of the process maps the same index: one opened beside the
    # search's (a reader's `SearchTracker(data_dir)`) and closed again
    # leaves the index guarded for the search's.
    data_dir = str(tmp_path / "agent")
    tracker = _tracker(data_dir)
    reader = None
    try:
        tracker.set_search_active(True)
        _record_passes(tracker, "x")
        db = tracker._db_path
        shm = db + "-shm"
        if beside != "nothing":
            reader = _tracker(data_dir)
            assert reader.get_evaluation_count() == 3 and reader.store_gone() is None
            if beside == "a reader opened and closed":
                reader.close()
                reader = None
        took = os.path.getsize(shm)
        _damage(db, "index emptied")
        if first == "SQLite":
            assert tracker._conn.execute("SELECT COUNT(*) FROM signal_evaluations").fetchone() == (3,)
            assert os.path.getsize(shm) == took
        with pytest.raises(TrackingStoreGone) as info:
            tracker.record_signal_evaluation({"op": "z"}, None, 1, True, "core", "{}", signal_pool_id="p")
        assert str(info.value) == (
            f"the tracking store's index {shm!r} was emptied in place: {how.format(took=took)}; it is made "
            f"again from the log, and every row written is in {db!r} and its log")
        assert tracker.store_gone() == str(info.value)
    finally:
        if reader is not None:
            reader.close()
        tracker.close()
    checked, tables, rows = _read_by_sqlite(db)
    assert checked == [("ok",)] and rows == [1, 2, 3]


def _unreadable(db, how):
    """Damage the store's file at `db` as the log's checkpoint of zeros did."""
    with open(db, "r+b") as fh:
        if how == "no database":
            fh.write(b"\0" * 100)
        else:
            # The schema's page: the first page after the file's header.
            page = int.from_bytes(open(db, "rb").read(18)[16:18], "big") or 65536
            fh.seek(100)
            fh.write(b"\xa5" * (page - 100))


def _files(folder):
    """Every file of the store's in `folder`, with its bytes."""
    return {name: open(os.path.join(folder, name), "rb").read()
            for name in sorted(os.listdir(folder)) if name.startswith("tracking.db")}


@pytest.mark.parametrize("how, said", [("no database", "file is not a database"),
                                       ("schema damaged", "database disk image is malformed")])
def test_a_store_that_does_not_open_is_named_with_what_to_do_by_login_and_search(
        platform, tmp_path, monkeypatch, how, said):
    from devtools.platform.testing import new_wallet_key, register_wallet

    with run.onboarded(platform, tmp_path) as agent:
        jf = agent.joinflow
        key = new_wallet_key()
        register_wallet(platform, key)
        agent.tracker.record_signal_evaluation({"op": "x"}, None, 1, True, "core", "{}", signal_pool_id="p")
        db = agent.tracker._db_path
        folder = os.path.dirname(db)
        agent.tracker.close()
        _unreadable(db, how)
        before = _files(folder)
        told = (f"the tracking store {db!r} does not open ({said}); nothing of it was changed or removed. "
                f"Move 'tracking.db', 'tracking.db-wal' and 'tracking.db-shm' out of {folder!r} to start an "
                f"empty store (the evaluations they recorded are then evaluated and sent again), or put back "
                f"a copy of them, then call register(bootstrap_runtime=True) again (it logs in with the "
                f"data directory's wallet.key) or search()")
        with pytest.raises(RuntimeError) as info:
            jf.login(key, bootstrap_runtime=True)
        assert told in str(info.value), str(info.value)
        assert _files(folder) == before
        # search() in a process whose login() failed so bootstraps the
        # runtime again, and says the same.
        import brindlecap._runtime as rt

        monkeypatch.setattr(rt, "_runtime", None)
        monkeypatch.setattr(templates, "_library_runtime", None)
        with pytest.raises(L.SearchError) as info:
            templates.search(run.Proposals([]), n_jobs=1)
        assert info.value.error_code == "RUNTIME_BOOTSTRAP_FAILED"
        assert told in str(info.value), str(info.value)
        assert _files(folder) == before


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_store_judges_only_the_files_of_its_own_kind(tmp_path, monkeypatch, request, kind):
    # A PostgreSQL store has no file in the data directory: files of the
    # SQLite store's names there are none of its own.
    if kind == "postgres":
        monkeypatch.setenv("BRINDLECAP_DB_URL", request.getfixturevalue("postgres_db"))
    else:
        monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    data_dir = str(tmp_path / "agent")
    tracker = _tracker(data_dir)
    try:
        tracker.set_search_active(True)
        tracker.record_signal_evaluation({"op": "x"}, None, 1, True, "core", "{}", signal_pool_id="p")
        suffixes = sorted(tracker._db.side_identities)
        assert suffixes == (["-shm", "-wal"] if kind == "sqlite" else [])
        if kind == "postgres":
            for name in ("tracking.db", "tracking.db-wal", "tracking.db-shm"):
                open(os.path.join(data_dir, name), "wb").close()
            for name in ("tracking.db-wal", "tracking.db-shm"):
                os.remove(os.path.join(data_dir, name))
        assert tracker.store_gone() is None
        tracker.record_signal_evaluation({"op": "y"}, None, 1, True, "core", "{}", signal_pool_id="p")
        count = tracker._conn.execute("SELECT COUNT(*) FROM signal_evaluations").fetchone()[0]
        assert count == 2
    finally:
        tracker.close()


# ------------------------------------------------------------ a second search()


def _idle_template(released):
    return run.Proposals([lambda: released.wait(120)])


def _stopped(released, *handles):
    """The idle template released, and each search that was started stopped
    (in the order given)."""
    released.set()
    for handle in handles:
        if handle is not None:
            handle.stop()


def _each_sent_once(platform, agent, graphs):
    """Each pass sent once: one submission per graph at the platform."""
    subs = run.platform_submissions(platform, agent.address)
    assert sorted(k for k, _, _ in subs.values()) == sorted(run.graph_key(g) for g in graphs)


@pytest.fixture
def held_sends(platform):
    """Every signal send answered 503 until the test clears it."""
    platform.admin.fault("/signals", "status", method="POST", status=503, times=100000)
    yield
    platform.admin.clear_faults()


def test_a_second_search_sends_the_passes_the_first_one_had_queued(platform, tmp_path, held_sends):
    graphs = [run.passing(i) for i in range(1, 7)]
    released = threading.Event()
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        first = templates.search(run.Proposals(graphs), n_jobs=1)
        second = None
        try:
            # The six passes wait in the queue: the platform answered 503.
            assert wait_until(lambda: sum(e["passed"] for e in store.evaluations()) == 6
                              and store.waiting() == 6
                              and len(run.signal_posts(platform)) >= 1), (
                store.evaluations(), first.status())
            second = templates.search(_idle_template(released), n_jobs=1)
            # The replaced search kept them: released, not deleted.
            assert store.waiting() == 6
            claimed = store.rows("SELECT COUNT(*) FROM signal_submission_queue WHERE in_flight_owner=?",
                                 (first._submission_owner,))[0][0]
            assert claimed == 0
            assert wait_until(lambda: not first.status().running), first.status()
            status = first.status()
            assert status.error_code is None
            replaced = [e for e in status.errors if e.startswith("Search replaced at ")]
            assert len(replaced) == 1 and re.fullmatch(
                r"Search replaced at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d by a newer search\(\) in this "
                r"process \(template 'Proposals', n_jobs=1\): this search has ended; the passes it "
                r"had queued or was retrying are kept for the search that replaces it",
                replaced[0]), status.errors
            platform.admin.clear_faults()
            # The retries the 503s set are due at once: the rule is who
            # sends them, not when.
            assert wait_until(lambda: run.retries_due(store) and run.settled(store, graphs)), (
                store.statuses(), store.waiting(), second.status())
            assert second.status().running and second.status().errors == []
        finally:
            _stopped(released, second, first)
        _each_sent_once(platform, agent, graphs)
        assert len(store.statuses()) == 6
        store.close()


class _MemoryStore:
    """The agent's tracking store seen without its database connection: the
    search keeps its queue, retries and pending submissions in memory (its
    records still go to the store's methods)."""

    _conn = None

    def __init__(self, real):
        self._real = real
        self.enqueued = []

    def enqueue_submission(self, payload):
        self.enqueued.append(payload)

    def dequeue_submission(self):
        return None

    def dequeue_retryable(self):
        return None

    def requeue_submission(self, *args):
        pass

    def __getattr__(self, name):
        return getattr(self._real, name)


def test_a_second_search_over_the_in_memory_queue_sends_what_the_first_one_held(
        platform, tmp_path, held_sends, monkeypatch):
    graphs = [run.passing(i) for i in range(1, 5)]
    released = threading.Event()
    with run.onboarded(platform, tmp_path) as agent:
        memory = _MemoryStore(agent.tracker)
        monkeypatch.setattr(agent.runtime, "search_tracker", memory)
        first = templates.search(run.Proposals(graphs), n_jobs=1)
        second = None
        try:
            assert not first._tracker_uses_persistent_store
            assert wait_until(lambda: len(memory.enqueued) == 4 and len(run.signal_posts(platform)) >= 1), first.status()
            held = first._submission_queue.qsize() + len(first._retry_queue)
            second = templates.search(_idle_template(released), n_jobs=1)
            assert first._submission_queue.empty() and first._retry_queue == []
            platform.admin.clear_faults()
            assert wait_until(lambda: len(run.platform_submissions(platform, agent.address)) == 4), second.status()
            assert held >= 3, held
        finally:
            _stopped(released, second, first)
        _each_sent_once(platform, agent, graphs)


# ------------------------------------------------------------ two searches started at once


def test_two_threads_starting_a_search_at_once_run_one_the_later_replacing_the_earlier(
        platform, tmp_path):
    # Past a barrier, two threads call search() on one data directory: each
    # would find no earlier handle to replace, both would run on it, and both
    # would make the queue's lease columns. One runs; the other has ended,
    # replaced, and said so; the columns are made once.
    with run.onboarded(platform, tmp_path) as agent:
        db_path = agent.tracker._db_path
        store = Store(agent.tracker)

        def lease_columns():
            return {table: [row[1] for row in store.rows(f"PRAGMA table_info({table})")]
                    for table in ("signal_submission_queue", "signal_submission_retry")}

        def both_claimed():
            # Each table's columns are made at its path's first claim: the
            # queue's at the submission thread's first try, the retry
            # table's after it in the same try (a busy machine's thread may
            # not have got there when the evaluations have).
            return all("in_flight_owner" in names for names in lease_columns().values())

        for round_ in range(3):
            barrier = threading.Barrier(2)
            handles, failures = [None, None], []

            def start(i):
                try:
                    barrier.wait(30)
                    handles[i] = templates.search(_passes_forever, n_jobs=1)
                except BaseException as exc:  # noqa: BLE001 - the test reports it
                    failures.append(exc)

            threads = [threading.Thread(target=start, args=(i,)) for i in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            try:
                assert failures == [] and None not in handles, failures
                assert wait_until(lambda: any(h.status().total_evaluated >= 3 for h in handles)
                                  and both_claimed()), ([h.status() for h in handles], lease_columns())
                running = [h for h in handles if h.status().running]
                assert len(running) == 1, [h.status() for h in handles]
                [earlier] = [h for h in handles if h is not running[0]]
                assert L._active_search_handle is running[0]
                assert earlier._stopped
                replaced = [e for e in earlier.status().errors if e.startswith("Search replaced at ")]
                assert len(replaced) == 1, earlier.status().errors
                for h in handles:
                    assert not [e for e in h.status().errors if "claim_schema" in e or "duplicate" in e], \
                        h.status().errors
            finally:
                for h in handles:
                    if h is not None:
                        h.stop()
        for names in lease_columns().values():
            assert names.count("in_flight_owner") == 1 and names.count("in_flight_at") == 1, names
        store.close()
    assert os.path.exists(db_path)


# ------------------------------------------------------------ a store removed between two searches


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="names the open file by /proc/self/fd")
def test_a_search_started_after_the_store_was_removed_opens_a_new_store_and_says_so_once(
        platform, tmp_path):
    # Starting over: stop(), the store's files removed, search() again in the
    # same interpreter. The runtime's store still has the removed file open;
    # the new search opens a new store at the path instead of ending at its
    # first write, and says so once. The new store knows nothing of what the
    # old one sent: the pass is evaluated and sent again, as a new submission.
    with run.onboarded(platform, tmp_path) as agent:
        db_path = agent.tracker._db_path
        store = Store(agent.tracker)
        first = templates.search(run.Proposals([run.PLANTED]), n_jobs=1)
        try:
            assert wait_until(lambda: run.settled(store, [run.PLANTED])), first.status()
        finally:
            first.stop()
        store.close()
        for suffix in ("", "-wal", "-shm"):
            with contextlib.suppress(FileNotFoundError):
                os.remove(db_path + suffix)
        graphs = [run.PLANTED, run.passing(1)]
        second = templates.search(run.Proposals(graphs), n_jobs=1)
        try:
            tracker = agent.runtime.search_tracker
            assert tracker._db_path == db_path and os.path.exists(db_path)
            store = Store(tracker)
            assert wait_until(lambda: run.settled(store, graphs)), second.status()
            status = second.status()
        finally:
            second.stop()
        rows = store.evaluations()
        store.close()
        held = run.platform_submissions(platform, agent.address)
    assert status.running and status.error_code is None, status
    said = [e for e in status.errors if e.startswith("Tracking store opened again")]
    assert said == [
        f"Tracking store opened again as this search started: the tracking store {db_path!r} is gone; "
        f"the file it had open was removed; this search records in {db_path!r}, a new empty store: the "
        "graphs the old one held are evaluated again, and its passes sent again as new submissions"], \
        status.errors
    assert not [e for e in status.errors if "DATABASE_WRITE_FAILED" in e]
    assert [bool(r["passed"]) for r in rows] == [True, True], rows
    planted = [sid for sid, (key, _era, _final) in held.items() if key == run.graph_key(run.PLANTED)]
    assert len(planted) == 2, held


# ------------------------------------------------------------ a store damaged under a search, or a folder


def _cut_short(agent, handle):
    """The store's file cut to half its length (its first page whole): every
    page copied into the file first, by the search's own connection, with
    the search's write lock and the store's held, as its writes hold them,
    so that no commit lands in the log between the copy and the cut; then
    the pages the connection kept in memory let go. The store's next read,
    whichever of the search's paths makes it, finds the file shorter than
    its first page says. False when the connection was busy: tried again."""
    db_path = agent.tracker._db_path
    with handle._tracker_write_lock, agent.tracker._lock:
        try:
            agent.tracker._conn.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
        except sqlite3.OperationalError as exc:
            # Another of the search's threads has a read of the connection
            # under way ("database table is locked"): tried again once it is
            # done, the locks let go meanwhile, as that thread may wait for
            # them.
            if "locked" not in str(exc):
                raise
            return False
        size = os.path.getsize(db_path)
        os.truncate(db_path, max(4096, size // 2))
        agent.tracker._conn.execute("PRAGMA shrink_memory")
        return True


def _error_of_a_cut_under(agent, handle, store, ready, go_on, go_on_before_the_end=False):
    """The search's error once `ready()` and its store cut short; its
    template let go on (`go_on`) before that end is waited for, or after."""
    try:
        assert wait_until(ready), handle.status()
        store.close()
        assert wait_until(lambda: _cut_short(agent, handle)), handle.status()
        if go_on_before_the_end:
            go_on()
        return run.search_error(handle)
    finally:
        go_on()
        handle.stop()


def _assert_ended_unreadable(error, errors, db_path):
    assert error is not None and error.error_code == "DATABASE_UNREADABLE", errors
    folder = os.path.dirname(db_path)
    advice = (f"Move 'tracking.db', 'tracking.db-wal' and 'tracking.db-shm' out of {folder!r} to start an "
              "empty store (the evaluations they recorded are then evaluated and sent again), or put back "
              "a copy of them, then call register(bootstrap_runtime=True) again (it logs in with the "
              "data directory's wallet.key) or search()")
    assert error.recovery_advice == advice
    told = (f"the tracking store {db_path!r} does not open (database disk image is malformed); nothing "
            f"of what it held was removed. {advice}")
    assert str(error) == f"The tracking store cannot be read: {told}.", str(error)
    # One end, one line: no worker's, poll's or send's failure adds its own.
    assert [e for e in errors if "malformed" in e] == [f"DATABASE_UNREADABLE: {told}"], errors


@pytest.mark.parametrize("n_jobs", [1, 3])
def test_a_store_cut_short_under_a_search_ends_it_naming_the_store_and_what_to_do(
        platform, tmp_path, n_jobs):
    # The store's file cut to half its length (its first page whole) under
    # a running search: SQLite answers "database disk image is malformed" to
    # the workers, the submission and the polling paths alike. The search
    # ends once, in the words of a store that does not open, with what to do.
    with run.onboarded(platform, tmp_path) as agent:
        db_path = agent.tracker._db_path
        reached, go = threading.Event(), threading.Event()

        def gate():
            reached.set()
            go.wait(120)

        first = [run.passing(i) for i in range(1, 21)]
        later = [run.passing(i) for i in range(21, 41)]
        store = Store(agent.tracker)
        handle = templates.search(run.Proposals(first + [gate] + later), n_jobs=n_jobs)
        error = _error_of_a_cut_under(agent, handle, store, lambda: reached.is_set() and run.settled(store, first),
                                      go.set, go_on_before_the_end=True)
        errors = list(handle._errors)
    _assert_ended_unreadable(error, errors, db_path)


@pytest.mark.parametrize("n_jobs", [1, 3])
def test_a_store_cut_short_under_an_idle_search_ends_it_all_the_same(platform, tmp_path, caplog, n_jobs):
    # Every graph judged, every pass sent and its verdict recorded, one
    # worker held in its template: nothing is left to write, and the store
    # is read only for the search's status and its supervisor's counts (and
    # the stats of each run the other workers begin). Whichever of them
    # meets the damage first ends the search; none of them lets it go, with
    # at most a warning of its own, while the search goes on.
    with run.onboarded(platform, tmp_path) as agent:
        db_path = agent.tracker._db_path
        gate = run.Gate()
        graphs = [run.passing(i) for i in range(1, 21)]
        store = Store(agent.tracker)
        with caplog.at_level(logging.INFO, logger=L.logger.name):
            handle = templates.search(run.Proposals(graphs + [gate]), n_jobs=n_jobs)
            error = _error_of_a_cut_under(agent, handle, store,
                                          lambda: gate.reached.is_set() and run.settled(store, graphs), gate.open)
            errors = list(handle._errors)
    _assert_ended_unreadable(error, errors, db_path)
    # The end's own lines (its warning, its event) name its code; a read
    # that let the damage go would say it without.
    warned = [r.getMessage() for r in caplog.records
              if r.levelno >= logging.WARNING and "malformed" in r.getMessage()]
    assert [w for w in warned if "DATABASE_UNREADABLE" not in w] == [], warned


def test_a_folder_where_the_store_goes_is_named_as_a_folder_by_login_with_what_to_do(platform, tmp_path):
    from devtools.platform.testing import new_wallet_key, register_wallet

    with run.onboarded(platform, tmp_path) as agent:
        jf = agent.joinflow
        key = new_wallet_key()
        register_wallet(platform, key)
        db = agent.tracker._db_path
        folder = os.path.dirname(db)
        agent.tracker.close()
        for suffix in ("", "-wal", "-shm"):
            with contextlib.suppress(FileNotFoundError):
                os.remove(db + suffix)
        os.mkdir(db)
        with open(os.path.join(db, "mine.txt"), "w") as fh:
            fh.write("the user's own")
        with pytest.raises(RuntimeError) as info:
            jf.login(key, bootstrap_runtime=True)
        said = str(info.value)
        assert (f"refusing {db!r}: it is a folder, where the tracking store's file goes; nothing in it was "
                f"changed. Move 'tracking.db', 'tracking.db-wal' and 'tracking.db-shm' out of {folder!r} "
                "to start an empty store") in said, said
        assert sorted(os.listdir(db)) == ["mine.txt"]
        os.remove(os.path.join(db, "mine.txt"))
        os.rmdir(db)
