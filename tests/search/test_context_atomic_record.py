"""A passing candidate's evaluation row and its queue row reach the tracking
store together or not at all, on SQLite and on PostgreSQL: a process killed
between the two writes, a queue write or a COMMIT the database refuses, a
payload that fails to build and a stop in between each leave either both
rows or neither, never a pass that nothing will send.

The kills are real: a child process evaluates one passing graph over a real
tracking store and SIGKILLs itself from the store connection's statement
trace (at every statement of the pass in turn) or from the sync manager's
manifest read while the payload is built, and the store is opened again
afterwards as a restarted search would open it.
"""

import os
import pathlib
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))  # the shared fixtures beside this file

from search_context_support import (  # noqa: E402,F401  (legacy is a fixture)
    GOOD,
    Backtester,
    context,
    handle_objects,
    legacy,
)
# This file is also its own child process (below), where the root conftest.py
# has not loaded the tests' waits: they are found last on the path.
if "wait_support" not in sys.modules:
    sys.path.append(str(HERE.parent))
from wait_support import DEADLINE  # noqa: E402

ADVICE = "Run get_db_info() to check database state. Consider restarting the search."


def open_store(data_dir):
    from brindlecap.search_tracking import SearchTracker

    return SearchTracker(data_dir)


@pytest.fixture
def tracker(backend, data_dir):
    store = open_store(data_dir)
    yield store
    store.close()


class Outside:
    """A second connection to the tracking database: what another process
    (or a restarted search) sees committed."""

    def __init__(self, data_dir):
        url = os.environ.get("BRINDLECAP_DB_URL")
        if url:
            import psycopg2

            self.conn = psycopg2.connect(url)
            self.conn.autocommit = True
            self.postgres = True
        else:
            self.conn = sqlite3.connect(os.path.join(data_dir, "tracking.db"), isolation_level=None)
            self.postgres = False

    def run(self, sql):
        cur = self.conn.cursor()
        cur.execute(sql)
        return cur

    def pairs(self):
        """(passing evaluation ids, queue rows as (eval_id, payload eval_id))."""
        import json

        passing = sorted(r[0] for r in self.run(
            "SELECT eval_id FROM signal_evaluations WHERE passed_thresholds=1").fetchall())
        queued = sorted((r[0], json.loads(r[1])["eval_id"]) for r in self.run(
            "SELECT eval_id, payload_json FROM signal_submission_queue").fetchall())
        return passing, queued

    def count(self, table):
        return self.run(f"SELECT COUNT(*) FROM {table}").fetchone()[0]

    def close(self):
        self.conn.close()


def assert_both_or_neither(data_dir):
    """Every passing evaluation has its queue row and every queue row its
    passing evaluation; returns how many pairs there are."""
    outside = Outside(data_dir)
    try:
        passing, queued = outside.pairs()
    finally:
        outside.close()
    assert [e for e, _ in queued] == passing
    assert all(str(e) == str(p) for e, p in queued)
    return len(passing)


def refuse(outside, where):
    """Make the database refuse the queue write: at the INSERT itself, or only
    at the COMMIT of its transaction (a deferred constraint)."""
    if outside.postgres:
        outside.run("CREATE FUNCTION atomic_test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                    "$$ BEGIN RAISE EXCEPTION 'queue row refused'; END $$")
        deferred = "DEFERRABLE INITIALLY DEFERRED" if where == "commit" else "NOT DEFERRABLE"
        outside.run(f"CREATE CONSTRAINT TRIGGER atomic_test_refuse AFTER INSERT ON signal_submission_queue "
                    f"{deferred} FOR EACH ROW EXECUTE FUNCTION atomic_test_refuse()")
    elif where == "commit":
        outside.run("CREATE TABLE atomic_test_parent (id INTEGER PRIMARY KEY)")
        outside.run("CREATE TABLE atomic_test_child (parent INTEGER REFERENCES atomic_test_parent(id) "
                    "DEFERRABLE INITIALLY DEFERRED)")
        outside.run("CREATE TRIGGER atomic_test_refuse AFTER INSERT ON signal_submission_queue "
                    "BEGIN INSERT INTO atomic_test_child VALUES (-1); END")
    else:
        outside.run("CREATE TRIGGER atomic_test_refuse BEFORE INSERT ON signal_submission_queue "
                    "BEGIN SELECT RAISE(ABORT, 'queue row refused'); END")


def unrefuse(outside):
    outside.run("DROP TRIGGER atomic_test_refuse ON signal_submission_queue" if outside.postgres
                else "DROP TRIGGER atomic_test_refuse")


# ---------------------------------------------------------------- one transaction


def test_a_pass_writes_its_record_and_queue_row_in_one_commit(legacy, tracker, data_dir, backend):
    objs = handle_objects()
    ctx = context(legacy, tracker, **objs)
    statements = []
    if backend == "sqlite":
        tracker._conn.set_trace_callback(statements.append)
    res = ctx.evaluate(GOOD)
    if backend == "sqlite":
        tracker._conn.set_trace_callback(None)
    assert res.passed and not res.submitted
    assert assert_both_or_neither(data_dir) == 1
    copy = objs["submission_queue"].get_nowait()
    assert objs["submission_wakeup"].is_set() and copy["submission_type"] == "signal"
    if backend == "sqlite":
        assert [s for s in statements if s.split()[0] in ("BEGIN", "COMMIT")] == ["BEGIN IMMEDIATE", "COMMIT"]
    # A collected payload's record commits alone; nothing is queued for it.
    out = ctx._evaluate_for_template(GOOD)
    [payload] = out["submission_payloads"]
    outside = Outside(data_dir)
    try:
        assert outside.count("signal_evaluations") == 2 and outside.count("signal_submission_queue") == 1
        newest = outside.run("SELECT MAX(eval_id) FROM signal_evaluations").fetchone()[0]
    finally:
        outside.close()
    assert payload["eval_id"] == newest != copy["eval_id"]


@pytest.mark.parametrize("where", ["insert", "commit"])
def test_a_refused_queue_write_leaves_neither_row(legacy, tracker, data_dir, backend, where):
    """Refused at the INSERT, the enqueue's error reaches evaluate's caller (the
    worker then records its own rejection); refused at the COMMIT, the search
    fails as for any lost write. Either way nothing of the pass stays, no
    copy reaches the in-memory queue, and the store's next write commits."""
    outside = Outside(data_dir)
    try:
        refuse(outside, where)
        fatal = []
        objs = handle_objects()
        ctx = context(legacy, tracker, fatal_callback=lambda *a: fatal.append(a), **objs)
        if where == "insert":
            with pytest.raises(Exception, match="queue row refused"):
                ctx.evaluate(GOOD)
            assert fatal == []
        else:
            res = ctx.evaluate(GOOD)
            assert res.passed and not res.submitted
            [(code, advice, message)] = fatal
            assert (code, advice) == ("DATABASE_WRITE_FAILED", ADVICE)
            assert message.startswith("Database write failed after retry: ")
            assert ("queue row refused" if backend == "postgres" else "FOREIGN KEY constraint failed") in message
        assert outside.count("signal_evaluations") == 0 and outside.count("signal_submission_queue") == 0
        assert objs["submission_queue"].empty() and not objs["submission_wakeup"].is_set()

        # No transaction was left open on the store's connection: the next
        # candidate commits where another connection sees it.
        unrefuse(outside)
        assert ctx.evaluate(GOOD).passed
        assert outside.pairs()[0] and assert_both_or_neither(data_dir) == 1
    finally:
        outside.close()


class FailingManifest:
    """A sync manager whose manifest read fails while the payload is built."""

    def request_for_sync(self):
        return []

    def get_manifest(self):
        raise RuntimeError("manifest unreadable")


@pytest.mark.parametrize("template", [False, True])
def test_a_payload_that_fails_to_build_leaves_no_pass(legacy, tracker, data_dir, template):
    objs = handle_objects()
    ctx = context(legacy, tracker, **objs)
    ctx._sync_mgr = FailingManifest()
    with pytest.raises(RuntimeError, match="manifest unreadable"):
        ctx._evaluate_for_template(GOOD) if template else ctx.evaluate(GOOD)
    outside = Outside(data_dir)
    try:
        assert outside.count("signal_evaluations") == 0 and outside.count("signal_submission_queue") == 0
    finally:
        outside.close()
    assert objs["submission_queue"].empty()
    # The worker's own rejection of the candidate then records normally.
    assert ctx._safe_record(GOOD, False, rejection_reason="evaluate_exception") is not None


def test_a_stop_between_the_writes_leaves_neither_a_stop_after_the_queue_row_both(legacy, tracker, data_dir):
    objs = handle_objects()
    ctx = context(legacy, tracker, **objs)
    record, enqueue = tracker.record_signal_evaluation, tracker.enqueue_submission

    def stop_then(write):
        def wrapped(*args, **kwargs):
            result = write(*args, **kwargs)
            objs["stop_event"].set()
            return result
        return wrapped

    tracker.record_signal_evaluation = stop_then(record)
    res = ctx.evaluate(GOOD)
    assert res.passed and not res.submitted
    assert assert_both_or_neither(data_dir) == 0
    assert ctx._last_evaluation_record["passed"] is True

    objs["stop_event"].clear()
    tracker.record_signal_evaluation, tracker.enqueue_submission = record, stop_then(enqueue)
    assert ctx.evaluate(GOOD).passed
    # The queue row was stored before the stop: both stay, for the next
    # search to send; this search hands nothing more on.
    assert assert_both_or_neither(data_dir) == 1
    assert objs["submission_queue"].empty() and not objs["submission_wakeup"].is_set()


def test_a_terminated_backend_between_the_writes_leaves_neither_row(legacy, monkeypatch, data_dir, postgres_db):
    monkeypatch.setenv("BRINDLECAP_DB_URL", postgres_db)
    store = open_store(data_dir)
    outside = Outside(data_dir)
    try:
        pid = store._conn.execute("SELECT pg_backend_pid()").fetchone()[0]

        class Terminating:
            def request_for_sync(self):
                return []

            def get_manifest(self):
                if store._conn.execute("SELECT COUNT(*) FROM signal_evaluations").fetchone()[0]:
                    outside.run(f"SELECT pg_terminate_backend({int(pid)}, 10000)")
                return {}

        fatal = []
        ctx = context(legacy, store, fatal_callback=lambda *a: fatal.append(a[0]), **handle_objects())
        ctx._sync_mgr = Terminating()
        with pytest.raises(Exception) as raised:
            ctx.evaluate(GOOD)
        assert type(raised.value).__module__.startswith("psycopg2") or "closed" in str(raised.value).lower()
        assert outside.count("signal_evaluations") == 0 and outside.count("signal_submission_queue") == 0
        # The store connects again for the worker's next record, which is
        # written: the lost connection ends nothing.
        assert ctx._safe_record(GOOD, False, rejection_reason="evaluate_exception") is not None
        assert fatal == []
        assert outside.count("signal_evaluations") == 1 and outside.count("signal_submission_queue") == 0
        assert store._conn.execute("SELECT pg_backend_pid()").fetchone()[0] != pid
    finally:
        outside.close()
        try:
            store.close()
        except Exception:
            pass


# ---------------------------------------------------------------- a full disk under the commit


class Search:
    """What a context of a search reads of its search: the status lines, the
    stop event, the data directory and the fatal callback (a bound method)."""

    def __init__(self, data_dir, stop_event):
        self._errors = []
        self._lock = threading.RLock()
        self._stop_event = stop_event
        self._data_dir = str(data_dir)
        self.fatal = []

    def _set_fatal_error(self, code, advice, message):
        self.fatal.append([code, advice, message])


def full_disk_child(workdir, then, result_path):
    """Evaluate a first pass, fill the tmpfs the store lives on to its last
    byte, evaluate a second pass and, once its commit has been refused, free
    the disk ("freed"), stop the search ("stopped"), or keep the disk full
    past a wait lowered to 1 s ("outlasting")."""
    import json

    import full_disk_driver
    from search_context_support import _stand_ins, era, legacy_module

    workdir = pathlib.Path(workdir)
    why = full_disk_driver.private_tmpfs(workdir, 16)
    if why is not None:
        pathlib.Path(result_path).write_text(json.dumps({"skip": why}))
        return
    for name, value in _stand_ins().items():
        if not hasattr(legacy_module, name):
            setattr(legacy_module, name, value)
    if then == "outlasting":
        legacy_module.DATA_FAULT_GIVE_UP_SECONDS = 1.0
    data_dir = workdir / "agent"
    data_dir.mkdir()
    store = open_store(data_dir)
    objs = handle_objects()
    search = Search(data_dir, objs["stop_event"])
    ctx = context(legacy_module, store, spec=era(), fatal_callback=search._set_fatal_error, **objs)
    refused = full_disk_driver.refused_pass_commits()
    first = ctx.evaluate(GOOD)
    full_disk_driver.fill(workdir)
    second = []
    worker = threading.Thread(target=lambda: second.append(ctx.evaluate(GOOD)))
    worker.start()
    deadline = time.monotonic() + DEADLINE
    while not (refused and search._errors) and time.monotonic() < deadline:
        time.sleep(0.01)
    during = list(search._errors)
    if then == "freed":
        os.unlink(workdir / full_disk_driver.FILLER)
    elif then == "stopped":
        objs["stop_event"].set()
    worker.join(60)
    if then != "freed":
        os.unlink(workdir / full_disk_driver.FILLER)
    copies = []
    while not objs["submission_queue"].empty():
        copies.append(objs["submission_queue"].get_nowait()["eval_id"])
    passing, queued = Outside(data_dir).pairs()
    pathlib.Path(result_path).write_text(json.dumps({
        "data_dir": str(data_dir), "refused": refused, "during": during, "after": list(search._errors),
        "fatal": search.fatal, "passed": [r is not None and bool(r.passed) for r in (first, *second)],
        "finished": not worker.is_alive(), "copies": [str(c) for c in copies],
        "passing": [str(e) for e in passing], "queued": [[str(e), str(p)] for e, p in queued]}))


@pytest.mark.parametrize("then", ["freed", "stopped", "outlasting"])
def test_a_pass_commit_on_a_full_file_system(tmp_path, monkeypatch, then):
    """A pass's commit refused by a file system that is really full (a tmpfs
    of the test's own, filled to the last byte): its transaction is begun
    again and the record and queue row written again until the disk has room,
    then committed once and handed on once. A stop while it waits gives the
    pass up, rows and all, without failing the search; a fault that outlasts
    the wait ends the search on DISK_FULL and leaves neither row."""
    import json

    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    result = tmp_path / "result.json"
    proc = subprocess.run([sys.executable, __file__, "full-disk", str(tmp_path / "disk"), then, str(result)],
                          capture_output=True, text=True, timeout=DEADLINE)
    assert proc.returncode == 0 and result.exists(), (proc.returncode, proc.stderr[-5000:])
    out = json.loads(result.read_text())
    if "skip" in out:
        pytest.skip(f"the test mounts a tmpfs as root in a mount namespace of its own: {out['skip']}")
    full = f"ENOSPC: No space left on device in the data directory {out['data_dir']!r}"
    assert out["finished"] and out["refused"] and set(out["refused"]) == {"database or disk is full"}, out
    [line] = out["during"]
    assert re.fullmatch(re.escape(f"Tracking store write failed on an error of the system: {full}; the "
                                  "search waits and writes it again") + r"( \(\d+ times\))?", line), line
    passing, queued, copies = out["passing"], out["queued"], out["copies"]
    # Both rows or neither, for each pass; the first pass stands throughout.
    assert [e for e, _ in queued] == passing and all(e == p for e, p in queued)
    if then == "freed":
        assert out["fatal"] == [] and out["passed"] == [True, True]
        # Committed once, and the copy handed on names the committed row.
        assert len(passing) == 2 and copies == passing, out
        [line] = out["after"]
        assert line.startswith("Tracking store write fault over at ") and full in line, out["after"]
    elif then == "stopped":
        assert out["fatal"] == [] and len(passing) == 1 and copies == passing, out
    else:
        [(code, advice, message)] = out["fatal"]
        assert code == "DISK_FULL" and advice.startswith("The disk is full (ENOSPC)"), out["fatal"]
        assert message == (f"Database write failed on an error of the system: {full} "
                           "(database or disk is full)"), message
        assert len(passing) == 1 and copies == passing, out


@pytest.mark.parametrize("then", ["freed", "outlasting"])
def test_a_queue_row_refused_for_a_full_database_waits_with_its_record(legacy, data_dir, monkeypatch, then):
    """The queue row's write itself refused as a full disk refuses it (the
    database may grow by a few pages only, and the row brings a megabyte
    along): the pass's transaction is undone and made again, record and
    queue row together, once there is room; past the wait, the search ends
    on DISK_FULL with neither row."""
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    if then == "outlasting":
        monkeypatch.setattr(legacy, "DATA_FAULT_GIVE_UP_SECONDS", 0.5)
    store = open_store(data_dir)
    outside = Outside(data_dir)
    try:
        outside.run("CREATE TABLE atomic_test_ballast (b BLOB)")
        outside.run("CREATE TRIGGER atomic_test_ballast BEFORE INSERT ON signal_submission_queue "
                    "BEGIN INSERT INTO atomic_test_ballast VALUES (zeroblob(4000000)); END")
        pages = store._conn.execute("PRAGMA page_count").fetchone()[0]
        store._conn.execute(f"PRAGMA max_page_count = {pages + 64}")
        objs = handle_objects()
        search = Search(data_dir, objs["stop_event"])
        ctx = context(legacy, store, fatal_callback=search._set_fatal_error, **objs)
        statements = []
        store._conn.set_trace_callback(statements.append)
        done = []
        worker = threading.Thread(target=lambda: done.append(ctx.evaluate(GOOD)))
        worker.start()
        deadline = time.monotonic() + DEADLINE
        while not search._errors and time.monotonic() < deadline:
            time.sleep(0.01)
        if then == "freed":
            outside.run("DROP TRIGGER atomic_test_ballast")
        worker.join(60)
        assert not worker.is_alive() and done[0].passed
        full = f"ENOSPC: No space left on device in the data directory {str(data_dir)!r}"
        [line] = search._errors
        copies = [objs["submission_queue"].get_nowait()["eval_id"] for _ in range(objs["submission_queue"].qsize())]
        passing, queued = outside.pairs()
        store._conn.set_trace_callback(None)
        # The transaction undone and begun again, the record and the queue
        # row written again in it (a statement SQLite prepares again is
        # traced again).
        shape = []
        for sql in statements:
            word = sql.split()[0] if sql in ("BEGIN IMMEDIATE", "COMMIT", "ROLLBACK") else None
            if sql.startswith(("INSERT INTO signal_evaluations ", "INSERT INTO signal_submission_queue ")):
                word = sql.split()[2]
            if word and (not shape or shape[-1] != word):
                shape.append(word)
        attempt = ["BEGIN", "signal_evaluations", "signal_submission_queue"]
        assert shape[:7] == attempt + ["ROLLBACK"] + attempt, shape
        assert shape[-1] == ("COMMIT" if then == "freed" else "ROLLBACK"), shape
        if then == "freed":
            assert search.fatal == [] and len(passing) == 1 and queued == [(passing[0], passing[0])]
            assert copies == passing and objs["submission_wakeup"].is_set()
            assert line.startswith("Tracking store write fault over at ") and full in line, line
        else:
            [(code, _, message)] = search.fatal
            assert code == "DISK_FULL" and message == (
                f"Database write failed on an error of the system: {full} (database or disk is full)")
            assert passing == [] and queued == [] and copies == []
    finally:
        outside.close()
        store.close()


# ---------------------------------------------------------------- real kills


def child(data_dir, point, count):
    """Evaluate one passing graph over a real store and SIGKILL this process
    at the `count`-th statement of the store's connection (SQLite's trace),
    or at the manifest read once the evaluation row is written ("manifest")."""
    from search_context_support import _stand_ins, era, legacy_module

    for name, value in _stand_ins().items():  # neighbours' names not yet in the module
        if not hasattr(legacy_module, name):
            setattr(legacy_module, name, value)
    store = open_store(data_dir)
    ctx = context(legacy_module, store, spec=era(), **handle_objects())

    def die():
        os.kill(os.getpid(), signal.SIGKILL)

    if point == "statement":
        seen = [0]

        def trace(sql):
            seen[0] += 1
            if seen[0] == count:
                die()

        store._conn.set_trace_callback(trace)
    else:
        class Dying:
            def request_for_sync(self):
                return []

            def get_manifest(self):
                if store._conn.execute("SELECT COUNT(*) FROM signal_evaluations").fetchone()[0]:
                    die()
                return {}

        ctx._sync_mgr = Dying()
    res = ctx.evaluate(GOOD)
    print("finished", bool(res is not None and res.passed), flush=True)


def run_child(data_dir, point, count=0):
    proc = subprocess.run([sys.executable, __file__, str(data_dir), point, str(count)], capture_output=True,
                          text=True, timeout=DEADLINE, env=dict(os.environ))
    if proc.returncode not in (0, -signal.SIGKILL):
        raise AssertionError(f"child exit {proc.returncode}\n{proc.stderr[-3000:]}")
    return proc.returncode == -signal.SIGKILL, proc.stdout


@pytest.mark.slow
def test_a_process_killed_at_each_statement_of_a_pass_leaves_both_rows_or_neither(tmp_path, monkeypatch):
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    kills, outcomes = 0, set()
    for count in range(1, 40):
        data_dir = tmp_path / f"run{count}"
        data_dir.mkdir()
        killed, out = run_child(data_dir, "statement", count)
        # The restarted store: both rows or neither.
        open_store(data_dir).close()
        outcomes.add(assert_both_or_neither(data_dir))
        if not killed:
            assert out.split() == ["finished", "True"]
            break
        kills += 1
    else:
        raise AssertionError("the child was still being killed after 39 statements")
    assert kills >= 5 and outcomes == {0, 1}


def test_a_process_killed_while_the_payload_is_built_leaves_neither_row(backend, data_dir):
    killed, _ = run_child(data_dir, "manifest")
    assert killed
    open_store(data_dir).close()
    assert assert_both_or_neither(data_dir) == 0
    outside = Outside(data_dir)
    try:
        assert outside.count("signal_evaluations") == 0
    finally:
        outside.close()


if __name__ == "__main__":
    if sys.argv[1] == "full-disk":
        full_disk_child(*sys.argv[2:5])
    else:
        child(sys.argv[1], sys.argv[2], int(sys.argv[3]))


# ---------------------------------------------------------------- the store's log emptied under a pass


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="finds the store's open files by /proc/self/fd")
def test_a_pass_whose_record_fails_with_the_log_emptied_ends_the_search_saying_the_rows_held(
        legacy, data_dir, monkeypatch):
    # The log emptied in place while a pass's transaction is open, and the
    # pass's record refused inside it: the search ends once, and in the
    # account the store gives once the transaction is undone, which names
    # the rows it still holds, not the bare finding alone.
    import types

    import handle_support as hs
    import search_run_support as run
    from brindlecap.identity import resolve_identity_for_data_dir
    from brindlecap.search_tracking import SearchTracker

    hs.install_neighbours(monkeypatch)
    store = SearchTracker(data_dir, identity=resolve_identity_for_data_dir(data_dir, wallet_address="0xABC"))
    search = None
    try:
        store.set_search_active(True)
        outside = Outside(data_dir)
        try:
            outside.run("CREATE TRIGGER log_test_refuse BEFORE INSERT ON signal_evaluations "
                        "WHEN NEW.graph_json LIKE '%close%' BEGIN SELECT RAISE(ABORT, 'record refused'); END")
        finally:
            outside.close()
        run.rows_in_file_and_log(store)
        db = store._db_path
        search = hs.L._SearchHandleImpl(
            template=hs.endless, n_jobs=0, tracker=store, sync_mgr=None, bt=None, obf=hs.obf(),
            era_cfg=hs.era_config(), auth_mock=types.SimpleNamespace(wallet_secret=b"k" * 32),
            data_dir=data_dir)
        objs = handle_objects()
        objs["stop_event"] = search._stop_event
        ctx = context(legacy, store, fatal_callback=search._set_fatal_error, **objs)

        def trace(statement):
            # The record's own write scope, inside the pass's transaction.
            if statement.startswith("SAVEPOINT") and store._conn.in_transaction:
                store._conn.set_trace_callback(None)
                os.truncate(db + "-wal", 0)
        store._conn.set_trace_callback(trace)
        ctx.evaluate(GOOD)
        store._conn.set_trace_callback(None)
        ends = [e for e in search._errors if e.startswith("DATABASE_WRITE_FAILED: ")]
        assert len(ends) == 1, search._errors
        wal = db + "-wal"
        assert re.fullmatch(
            re.escape(f"DATABASE_WRITE_FAILED: Database write failed after retry: the tracking store's log {wal!r} "
                      f"was emptied or overwritten in place: ") + r".+"
            + re.escape(f"; nothing of it but the commits it holds whole is kept in {db!r}, which holds the "
                        f"signal evaluations up to eval_id 3 and no strategy evaluation: the rows written after "
                        f"them may be missing"), ends[0]), ends[0]
        assert objs["submission_queue"].empty()
    finally:
        if search is not None:
            search.stop(join_timeout=2.0)
        store.close()
    checked = sqlite3.connect(db)
    try:
        assert checked.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        assert [e for (e,) in checked.execute("SELECT eval_id FROM signal_evaluations ORDER BY eval_id")] == [1, 2, 3]
    finally:
        checked.close()
