"""The whole search process killed with SIGKILL and restarted on the same data
directory, again and again: a child process onboards against the loopback
platform and runs `search()` with two workers and its submission and polling
threads;
it dies at a chosen occurrence of a queue claim, a send, a receipt-journal
write or a status write (before and after each), or now and then at a random
moment, and the next process picks up where it stopped. After a last clean
run to the end: every queued payload reached exactly one submission id, none
was submitted twice (the platform's own records are the witness), every
receipt found in the journal was replayed at most once and recorded once, and
the queue, the retry table and the journal are empty, and no candidate (all
of them pass) was ever stored as rejected. Before the kills, a
process that returns from its main while its search runs exits cleanly.

Two data directories (two wallets) run side by side, so that the kills fit
the test's time. BRINDLECAP_SEARCH_KILL_ROUNDS sets the kills per directory
(30 by default and at least) for a longer local run."""

import collections
import contextlib
import json
import os
import random
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

from devtools.platform.testing import DEFAULT_INVITE_CODE

sys.path.insert(0, os.path.dirname(__file__))
import search_kill_driver as driver  # noqa: E402
from wait_support import DEADLINE  # noqa: E402

pytestmark = pytest.mark.search_processes

DRIVER = driver.__file__
LANES = 2
ROUNDS = max(30, int(os.environ.get("BRINDLECAP_SEARCH_KILL_ROUNDS", "30")))
# Enough distinct passing graphs that no run drains the queue before its
# kill point: a run gets at most three payloads through, but its workers may
# queue several more meanwhile, and a queued graph is not proposed again. A
# lane whose runs drain them all the same (a busy machine) gets more, up to
# every graph the driver can make.
MOST_CANDIDATES = len(driver.OUTER) * driver.WINDOWS
CANDIDATES = min(6 * ROUNDS + 20, MOST_CANDIDATES)
GROUPS = {"claim": ("claim-open", "claim-held"), "send": ("send-before", "send-after"),
          "journal": ("journal-tmp", "journal-done"), "status": ("status-open", "status-done")}


@pytest.fixture(scope="module")
def platform(tmp_path_factory):
    from devtools.platform.testing import platform_root, running_platform

    root = platform_root(tmp_path_factory.mktemp("era"), profile="tiny")
    with running_platform(root) as server:
        yield server


def start(server, lane_dir, kill=None, *extra, template=str(CANDIDATES)):
    """The driver process running `template` (see the driver) in `lane_dir`,
    armed with `kill` when it is a point and occurrence."""
    env = {k: v for k, v in os.environ.items() if k not in ("BRINDLECAP_DB_URL", driver.KILL_ENV)}
    if isinstance(kill, str):
        env[driver.KILL_ENV] = kill
    # The lane's folder is the working directory: onboarding writes its
    # heartbeat checklist there.
    return subprocess.Popen([sys.executable, DRIVER, server.url, DEFAULT_INVITE_CODE,
                             os.path.join(lane_dir, "data"), os.path.join(lane_dir, "witness"),
                             template, *extra],
                            cwd=lane_dir, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def run(server, lane_dir, kill=None, *extra, template=str(CANDIDATES)):
    """One driver process running `template` (see the driver); `kill` is a
    point and occurrence ("send-after:2") or, as a number, the seconds after
    start-up at which the test kills it wherever it is."""
    proc = start(server, lane_dir, kill, *extra, template=template)
    if isinstance(kill, float):
        if proc.stdout.readline().startswith("ready"):
            time.sleep(kill)
            proc.send_signal(signal.SIGKILL)
    try:
        out, err = proc.communicate(timeout=DEADLINE + 60)
    except subprocess.TimeoutExpired:
        # A run that hangs is a failure of its own, never counted as a kill.
        proc.kill()
        out, err = proc.communicate()
        return f"hung (no end within {DEADLINE + 60:g} s)", out, err
    return proc.returncode, out, err


def lane(server, lane_dir, seed, outcome, rounds=ROUNDS, template=str(CANDIDATES), extra=(),
         until_killed=False):
    """Kills at the points of a shuffled round robin, each at a random
    occurrence, and now and then at a random moment; then one clean run.
    With `until_killed`, rounds whose process ended before its kill are made
    up for (up to three times as many again: how many end so is the
    machine's pace), so that `rounds` kills land. A process
    ends so only once it has proposed, sent and recorded everything (on a
    busy machine the search gets further before a point is reached): a
    numbered template then gets new candidates for the kills still to land.
    The candidates the template had in the end are `outcome["candidates"]`."""
    rng = random.Random(seed)
    order = []
    while len(order) < (4 * rounds if until_killed else rounds):
        batch = list(driver.POINTS) + ["timed"]
        rng.shuffle(batch)
        order.extend(batch)
    kills = collections.Counter()
    # A process that ends while its search still runs exits cleanly, with no
    # crash on the way out, and the next one takes over from it.
    code, out, err = run(server, lane_dir, None, "leave-running", *extra, template=template)
    if code != 0 or "leaving True" not in out:
        outcome["failure"] = f"leaving a running search: exit {code}\n{out[-1000:]}\n{err[-3000:]}"
        return
    for point in order if until_killed else order[:rounds]:
        if until_killed and sum(kills.values()) >= rounds:
            break
        kill = rng.uniform(0.05, 1.5) if point == "timed" else f"{point}:{rng.randint(1, 3)}"
        code, out, err = run(server, lane_dir, kill, *extra, template=template)
        if code == -signal.SIGKILL:
            kills[point] += 1
        elif code != 0:
            outcome["failure"] = f"{kill}: exit {code}\n{err[-3000:]}"
            return
        elif until_killed and template.isdigit():
            outcome["unkilled"] = outcome.get("unkilled", 0) + 1
            to_land = rounds - sum(kills.values())
            template = str(min(int(template) + 6 * to_land + 20, MOST_CANDIDATES))
    code, out, err = run(server, lane_dir, None, *extra, template=template)
    if code != 0 or "finished" not in out:
        outcome["failure"] = f"clean run: exit {code}\n{out[-1000:]}\n{err[-3000:]}"
        return
    outcome["kills"], outcome["last"] = kills, out.strip().splitlines()[-1]
    outcome["candidates"] = int(template) if template.isdigit() else None


def read_witness(lane_dir):
    """The witness lines by kind, and all of them in order."""
    events, order = collections.defaultdict(list), []
    with open(os.path.join(lane_dir, "witness")) as f:
        for line in f:
            word, *rest = line.split()
            events[word].append(rest)
            order.append((word, rest))
    return events, order


def unrecorded_journal_entries_not_replayed(order):
    """Submission ids found in the journal at a start while no recording of
    them was witnessed yet, whose next recording was not the replay's. (One
    that is never recorded again was committed by a process killed before
    its witness line; its status row is checked with all the others.)"""
    recorded, waiting, wrong = set(), set(), []
    for word, rest in order:
        if word == "journal" and rest[0] not in recorded:
            waiting.add(rest[0])
        elif word == "record":
            if rest[0] in waiting and rest[1] != "replay":
                wrong.append(rest[0])
            waiting.discard(rest[0])
            recorded.add(rest[0])
    return wrong


def journal_temporaries(data_dir):
    """The receipt journal's temporary files in `data_dir`."""
    folder = os.path.join(data_dir, driver.JOURNAL)
    return sorted(n for n in os.listdir(folder) if n.endswith(".tmp")) if os.path.isdir(folder) else []


def check_lane(server, lane_dir, candidates=CANDIDATES):
    """The lane's figures; asserts every durability property on the way.
    `candidates` is the custom template's count, None for the package's
    default template (whose graphs the test does not choose)."""
    from brindlecap.search_templates.generation_core import MACHINERY_FAILURES
    from brindlecap.search_templates.generation_core import graph_key as canonical

    events, order = read_witness(lane_dir)
    [address] = {r[0] for r in events["ready"]}
    data_dir = os.path.join(lane_dir, "data")

    # The platform's records: one submission per idempotency key, one key per
    # submission, no graph sent twice.
    with server.state.lock:
        sent = {s.submission_id: s for s in server.state.submissions.values() if s.address == address}
        keys = {k: sid for (a, kind, k), (_, sid) in server.state.idempotency.items() if a == address}
    assert sorted(keys.values()) == sorted(sent)
    graphs = collections.Counter(driver.graph_key(s.body["graph"]) for s in sent.values())
    assert [g for g, n in graphs.items() if n > 1] == []
    forms = collections.Counter(canonical(s.body["graph"]) for s in sent.values())
    assert [g for g, n in forms.items() if n > 1] == []

    store = sqlite3.connect(os.path.join(data_dir, "tracking.db"))
    try:
        enqueued = [e for (e,) in store.execute("SELECT eval_id FROM kill_test_enqueued")]
        rows = store.execute("SELECT eval_id, submission_id, status FROM signal_submission_status").fetchall()
        passing = store.execute("SELECT eval_id, graph_json, submitted FROM signal_evaluations "
                                "WHERE passed_thresholds=1").fetchall()
        rejected = store.execute("SELECT graph_json, rejection_reason FROM signal_evaluations "
                                 "WHERE passed_thresholds=0").fetchall()
        left = [store.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0]
                for t in ("signal_submission_queue", "signal_submission_retry")]
    finally:
        store.close()

    if candidates is not None:
        # Every candidate clears the era's gates: none was ever stored as
        # rejected (a restart's first evaluations included).
        assert rejected == []
    else:
        # The default template's graphs are the era's: a graph that passed
        # was never (before or after) stored as rejected, and a graph the
        # store holds a verdict for was not evaluated and recorded again. (A
        # failure of the agent's own machinery is no verdict on the graph.)
        passed = collections.Counter(canonical(json.loads(g)) for _, g, _ in passing)
        failed = collections.Counter(canonical(json.loads(g)) for g, reason in rejected
                                     if reason not in MACHINERY_FAILURES)
        assert [g for g in passed if g in failed] == []
        assert [g for g, n in (passed + failed).items() if n > 1] == []

    # Every payload that reached the queue has exactly one status row, under
    # a submission id the platform gave exactly once.
    assert len(enqueued) == len(set(enqueued))
    assert sorted(r[0] for r in rows) == sorted(enqueued)
    assert sorted(r[1] for r in rows) == sorted(sent)
    assert {r[2] for r in rows} <= set(terminal_statuses())
    # Every candidate graph reached the platform once; a passing evaluation
    # that never reached the queue (its process died in between) was proposed
    # again and sent through its second evaluation.
    if candidates is not None:
        assert set(forms) == {canonical(driver.candidate(i)) for i in range(candidates)}
    submitted_evals = {e for e, _, flag in passing if flag == 1}
    assert submitted_evals == set(enqueued)
    orphans = len(passing) - len(submitted_evals)
    # Every passing evaluation row has its queue row (and so, the queue now
    # being empty, its submission): no kill left a pass that nothing sends.
    assert [e for e, _, _ in passing if e not in set(enqueued)] == []
    assert orphans == 0

    # Receipts: recorded once each (live or by a replay), finalised at most
    # once; an entry found in the journal at a start is recorded by the
    # replay unless it was recorded already, and none is left.
    records = collections.Counter(r[0] for r in events["record"])
    assert [sid for sid, n in records.items() if n > 1] == []
    assert set(records) <= set(sent)
    finals = collections.Counter(r[0] for r in events["final"])
    assert [sid for sid, n in finals.items() if n > 1] == []
    journalled = {r[0] for r in events["journal"]}
    assert journalled <= set(sent)
    replayed = {r[0] for r in events["record"] if r[1] == "replay"}
    assert replayed <= journalled
    assert unrecorded_journal_entries_not_replayed(order) == []

    assert left == [0, 0]
    assert driver.journal_entries(data_dir) == []
    # Nor a temporary file of one that a kill left half written.
    assert journal_temporaries(data_dir) == []
    return {"payloads": len(enqueued), "submissions": len(sent), "journalled": len(journalled),
            "rejected": len(rejected),
            "machinery_failures": sum(reason in MACHINERY_FAILURES for _, reason in rejected),
            "replay_recorded": len(replayed), "orphaned_evaluations": orphans}


def terminal_statuses():
    from brindlecap.search_templates import _legacy

    return _legacy._SUBMISSION_TERMINAL_STATUSES


@pytest.mark.many_children
@pytest.mark.slow
def test_a_search_killed_anywhere_loses_nothing_and_sends_nothing_twice(platform, tmp_path):
    lanes = []
    for i in range(LANES):
        lane_dir = tmp_path / f"lane{i}"
        lane_dir.mkdir()
        lanes.append((str(lane_dir), {}))
    # Each lane goes on until its kills have landed: on a busy machine a kill
    # point may come only after the run has done all there was to do.
    threads = [threading.Thread(target=lane, args=(platform, d, 20261217 + i, out),
                                kwargs={"until_killed": True})
               for i, (d, out) in enumerate(lanes)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for _, out in lanes:
        assert "failure" not in out, out["failure"]

    kills = sum((out["kills"] for _, out in lanes), collections.Counter())
    by_group = {g: sum(kills[p] for p in points) for g, points in GROUPS.items()}
    assert sum(kills.values()) >= 50, (kills, [out.get("unkilled", 0) for _, out in lanes])
    assert all(by_group.values()), by_group
    figures = [check_lane(platform, d, out["candidates"]) for d, out in lanes]
    print(f"\nsearch kill durability: {sum(kills.values())} kills {dict(sorted(kills.items()))}, "
          f"per group {by_group}, lanes {figures}, {time.monotonic() - started:.0f} s")


DEFAULT_ROUNDS = max(40, int(os.environ.get("BRINDLECAP_SEARCH_KILL_ROUNDS", "40")))


@pytest.mark.slow
def test_the_default_template_at_three_jobs_killed_anywhere_loses_nothing(platform, tmp_path):
    # The package's own template, its lanes at three jobs, on one data
    # directory killed again and again: what its runs propose after each
    # restart is the era's ledger read back from the store.
    started = time.monotonic()
    outcome = {}
    lane(platform, str(tmp_path), 20261229, outcome, rounds=DEFAULT_ROUNDS, template="default",
         extra=("jobs=3",), until_killed=True)
    assert "failure" not in outcome, outcome["failure"]
    kills = outcome["kills"]
    by_group = {g: sum(kills[p] for p in points) for g, points in GROUPS.items()}
    assert sum(kills.values()) >= 40, kills
    assert all(by_group.values()), by_group
    figures = check_lane(platform, str(tmp_path), candidates=None)
    assert figures["submissions"] > 0
    print(f"\ndefault template kill durability: {sum(kills.values())} kills "
          f"{dict(sorted(kills.items()))}, per group {by_group}, {figures}, "
          f"{time.monotonic() - started:.0f} s")


# ------------------------------------------------------------ the store's log parted from it


def _count(path, table="signal_evaluations"):
    """Rows of `table` in the store's file at `path` alone, as the file holds
    them (its log, wherever it is, left unread)."""
    conn = sqlite3.connect(f"file:{path}?immutable=1", uri=True)
    try:
        return conn.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]
    finally:
        conn.close()


def _committed(path, table="signal_evaluations"):
    """Rows of `table` as the store's connections see them, log and all."""
    conn = sqlite3.connect(path, timeout=30.0)
    try:
        return conn.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]
    except sqlite3.OperationalError:
        return 0
    finally:
        conn.close()


def _until_committed(proc, db, rows, candidates, seconds=DEADLINE):
    """Waits (the child running) until the store holds `rows` evaluations
    and, with 3 candidates, is idle: everything sent and recorded, the store
    quiet. The test fails once `seconds` pass first."""
    deadline = time.monotonic() + seconds
    while _committed(db) < rows:
        assert time.monotonic() < deadline and proc.poll() is None, proc.stderr.read()[-3000:]
        time.sleep(0.05)
    if candidates == 3:
        while _committed(db, "signal_submission_status") < 3:
            assert time.monotonic() < deadline and proc.poll() is None, proc.stderr.read()[-3000:]
            time.sleep(0.05)


def _held_still(pid):
    """Every thread of the process `pid` stopped (by SIGSTOP)."""
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/stat") as fh:
            if fh.read().rsplit(")", 1)[1].split()[0] not in ("T", "t"):
                return False
    return True


@contextlib.contextmanager
def _held_still_meanwhile(proc):
    """Holds the search still (SIGSTOP) for the block, every thread of it
    stopped before the block runs: what the block counts and does is what
    the search finds once it goes on (SIGCONT), however busy the machine."""
    proc.send_signal(signal.SIGSTOP)
    try:
        deadline = time.monotonic() + DEADLINE
        while not _held_still(proc.pid):
            assert time.monotonic() < deadline, "the search was not held still"
            time.sleep(0.005)
        yield
    finally:
        proc.send_signal(signal.SIGCONT)


def _line_within(proc, seconds=DEADLINE + 60):
    """The child's next line, or the test fails once `seconds` pass without
    one (the child killed, its last words shown): a search that never says
    what the test waits for must not hold the suite."""
    got = []
    reader = threading.Thread(target=lambda: got.append(proc.stdout.readline()), daemon=True)
    reader.start()
    reader.join(seconds)
    if not got:
        proc.kill()
        proc.wait()
        said = proc.stderr.read()
        # The child's watchdog dumps every thread's stack before the test
        # gives up on it: the whole dump, which says where it waits.
        dump = said.rfind("Timeout (")
        pytest.fail(f"no line from the search in {seconds:g} s: "
                    f"{said[dump:] if dump >= 0 else said[-3000:]}")
    return got[0]


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="names the open file by /proc/self/fd")
@pytest.mark.parametrize("fault, jobs, candidates, rows", [
    # A busy search: its workers commit a record per candidate.
    ("log removed", 1, CANDIDATES, 20),
    ("log removed", 3, CANDIDATES, 20),
    # A search that has evaluated all it had: only the submission thread's
    # claims look at the store.
    ("log removed", 2, 3, 3),
    ("store moved without its log", 2, CANDIDATES, 20),
    ("index removed", 2, CANDIDATES, 20),
])
def test_a_store_parted_from_its_log_loses_nothing_to_a_kill_after_it(
        platform, tmp_path, fault, jobs, candidates, rows):
    # SQLite writes every commit into its log first and copies it into the
    # file only every few thousand pages: the log removed under a search
    # held every row since (the schema too, on a new store), which a kill
    # then lost, and the store's file moved without it held none of them.
    lane_dir = str(tmp_path)
    db = os.path.join(lane_dir, "data", "tracking.db")
    proc = start(platform, lane_dir, None, f"jobs={jobs}", "until-ended", template=str(candidates))
    try:
        assert _line_within(proc).startswith("ready"), proc.stderr.read()[-3000:]
        _until_committed(proc, db, rows, candidates)
        moved = db + ".moved"
        # Counted and parted while the search is held still: what it commits
        # after is what it commits once the file is parted.
        with _held_still_meanwhile(proc):
            before = _committed(db)
            if fault == "log removed":
                os.remove(db + "-wal")
                said, where = f"the tracking store's log {db + '-wal'!r} is gone; the file it had open was removed", db
            elif fault == "index removed":
                os.remove(db + "-shm")
                said, where = f"the tracking store's index {db + '-shm'!r} is gone; the file it had open was removed", db
            else:
                os.rename(db, moved)
                said, where = f"the tracking store {db!r} is gone; the file it had open is now {moved!r}", moved
        ended = _line_within(proc).split(" ", 2)
        assert ended[:2] == ["ended", "DATABASE_WRITE_FAILED"], (ended, proc.stderr.read()[-3000:])
        lines = [e for e in json.loads(ended[2]) if e.startswith("DATABASE_WRITE_FAILED: ")]
        assert lines == [f"DATABASE_WRITE_FAILED: Database write failed after retry: {said}; "
                         f"every row written is in {where!r}"], lines
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=DEADLINE)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    # Every row committed before the fault is in the file alone, with those
    # of the commits under way when it came.
    after = _count(where)
    assert after >= before, (before, after)
    assert after <= before + jobs, (before, after)
    assert _count(where, "instances") == 1


# ------------------------------------------------------------ the store's log or index emptied in place


def _read_alone_by_sqlite(path):
    """(integrity check, every table's name, top signal eval_id, the status
    rows' submission ids) of the store at `path`, read by SQLite alone."""
    conn = sqlite3.connect(path, timeout=30.0)
    try:
        return (conn.execute("PRAGMA integrity_check").fetchall(),
                {n for (n,) in conn.execute("SELECT name FROM sqlite_master WHERE type='table'")},
                conn.execute("SELECT MAX(eval_id) FROM signal_evaluations").fetchone()[0],
                {sid for (sid,) in conn.execute("SELECT submission_id FROM signal_submission_status")})
    finally:
        conn.close()


_HELD = re.compile(r"; nothing of it but the commits it holds whole is kept in '(?P<db>[^']+)', which "
                   r"holds (?:the signal evaluations up to eval_id (?P<top>\d+)|no signal evaluation) and "
                   r"(?:the strategy evaluations up to eval_id \d+|no strategy evaluation): the rows "
                   r"written after them may be missing$")


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="finds the store's open files by /proc/self/fd")
@pytest.mark.parametrize("fault, jobs, candidates, rows, end", [
    # A busy search: its workers commit a record per candidate.
    ("log emptied", 1, CANDIDATES, 20, "kill"),
    ("log emptied", 1, CANDIDATES, 20, "stop"),
    ("log emptied", 3, CANDIDATES, 20, "kill"),
    ("log emptied", 3, CANDIDATES, 20, "stop"),
    # Idle: everything evaluated, sent and recorded.
    ("log emptied", 2, 3, 3, "kill"),
    ("log emptied", 2, 3, 3, "stop"),
    # SQLite maps the index into memory: whichever comes first, a touch of
    # it or the store's check, finds it emptied.
    ("index emptied", 1, CANDIDATES, 20, "kill"),
    ("index emptied", 3, CANDIDATES, 20, "stop"),
    ("index emptied", 3, CANDIDATES, 20, "kill"),
    ("index emptied", 2, 3, 3, "kill"),
    ("index emptied", 2, 3, 3, "stop"),
])
def test_a_store_whose_log_or_index_is_emptied_in_place_ends_the_search_and_stays_readable(
        platform, tmp_path, fault, jobs, candidates, rows, end):
    # The log cut to nothing in place (the same file, so that its device and
    # inode say nothing): SQLite's index still points into it, and a
    # checkpoint from it (every few thousand pages, or the last
    # connection's close) copied zeros over the store's pages. The search
    # compares the log with what its own commits wrote, ends on it, and
    # lets SQLite read only the commits that check.
    lane_dir = str(tmp_path)
    db = os.path.join(lane_dir, "data", "tracking.db")
    extra = ["then-stop"] if end == "stop" else []
    proc = start(platform, lane_dir, None, f"jobs={jobs}", "until-ended", *extra, template=str(candidates))
    try:
        assert _line_within(proc).startswith("ready"), proc.stderr.read()[-3000:]
        _until_committed(proc, db, rows, candidates)
        side = db + ("-wal" if fault == "log emptied" else "-shm")
        # Counted and emptied while the search is held still: what it commits
        # after is what it commits once the file is emptied.
        with _held_still_meanwhile(proc):
            before = _committed(db)
            identity = os.stat(side)
            os.truncate(side, 0)
        assert (os.stat(side).st_dev, os.stat(side).st_ino) == (identity.st_dev, identity.st_ino)
        ended = _line_within(proc).split(" ", 2)
        assert ended[:2] == ["ended", "DATABASE_WRITE_FAILED"], (ended, proc.stderr.read()[-3000:])
        lines = [e for e in json.loads(ended[2]) if e.startswith("DATABASE_WRITE_FAILED: ")]
        assert len(lines) == 1, lines
        said = lines[0].removeprefix("DATABASE_WRITE_FAILED: Database write failed after retry: ")
        if end == "stop":
            assert _line_within(proc).strip() == "stopped", proc.stderr.read()[-3000:]
            assert proc.wait(timeout=DEADLINE) == 0, proc.stderr.read()[-3000:]
        else:
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=DEADLINE)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    checked, tables, top, statuses = _read_alone_by_sqlite(db)
    assert checked == [("ok",)]
    assert {"signal_evaluations", "signal_submission_status", "instances"} <= tables
    if fault == "log emptied":
        prefix = f"the tracking store's log {side!r} was emptied or overwritten in place: "
        assert said.startswith(prefix), said
        held = _HELD.search(said)
        assert held and held["db"] == db, said
        # The store holds what the end says it holds, nothing of the emptied
        # log in its place.
        assert top == (int(held["top"]) if held["top"] else None), (said, top)
    else:
        assert re.fullmatch(
            re.escape(f"the tracking store's index {side!r} was emptied in place: ")
            + r"(it holds 0 bytes where SQLite's index of the log took \d+|it was cut short where SQLite's "
              r"index of the log took \d+ bytes)"
            + re.escape(f"; it is made again from the log, and every row written is in {db!r} and its log"),
            said), said
        # The log was whole: nothing lost.
        after = _committed(db)
        assert before <= after <= before + jobs, (before, after)
    # Every status row the store holds names a submission the platform has.
    with platform.state.lock:
        sent = {s.submission_id for s in platform.state.submissions.values()}
    assert statuses <= sent
    # The next login() opens the store and a search runs on it to the end
    # (its passes polled to their final status at a short interval): over
    # the first 40 graphs at most, so that the graphs it evaluates and sends
    # on the store are a few dozen, not the busy search's whole supply.
    code, out, err = run(platform, lane_dir, None, "poll=0.1", template=str(min(candidates, 40)))
    assert code == 0 and "finished" in out, (code, out[-1000:], err[-3000:])


# ------------------------------------------------------------ what a kill left half written


def test_a_receipt_left_in_its_temporary_file_by_a_kill_goes_with_the_next_search(platform, tmp_path):
    # Killed with the platform's receipt in its temporary file, before the
    # rename: the file stayed for good, and kept the journal's folder from
    # going with its last entry.
    lane_dir = str(tmp_path)
    data_dir = os.path.join(lane_dir, "data")
    code, out, err = run(platform, lane_dir, "journal-tmp:1", template="4")
    assert code == -signal.SIGKILL, (code, err[-3000:])
    left = journal_temporaries(data_dir)
    assert len(left) == 1 and re.fullmatch(r".+\.json\.[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\.tmp", left[0]), left
    code, out, err = run(platform, lane_dir, None, "poll=0.1", template="4")
    assert code == 0 and "finished" in out, (code, out[-1000:], err[-3000:])
    assert journal_temporaries(data_dir) == [] and not os.path.exists(os.path.join(data_dir, driver.JOURNAL))
    check_lane(platform, lane_dir, candidates=4)
