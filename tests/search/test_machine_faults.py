"""Faults of the machine under a search's own work: out of descriptors on
the submission and polling paths, a full disk under the tracking store and
the receipt journal. The search waits each out and says so in one counted
line that names the error by its errno and, once it is over, when; one that
outlasts the wait ends the search, naming the errno with advice that fits.
Through `search()` with its own threads against the loopback platform (the
tiny era), with the tracking store and the platform's records as witnesses.
"""

from __future__ import annotations

import contextlib
import errno
import itertools
import json
import os
import re
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Store, wait_until  # noqa: E402

import brindlecap.search_templates as templates  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402
from brindlecap.search_templates.generation_core import graph_key  # noqa: E402
from wait_support import DEADLINE  # noqa: E402

pytestmark = pytest.mark.search_processes

platform = run.two_era_platform("machine-faults-era")

CLOCK = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
COUNT = r"( \(\d+ times\))?"

needs_fd_table = pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc/self/fd")
# The sanitizer runtime probes memory through a pipe of its own: out of
# descriptors, its checks of the package's code fail, whatever that code does.
not_sanitized = pytest.mark.skipif(os.environ.get("BRINDLECAP_SANITIZE") == "1",
                                   reason="the sanitizer runtime needs descriptors of its own")


def _standard_descriptors():
    """How many of the standard descriptors 0, 1 and 2 are open in a row
    from 0: a limit under which no descriptor that another thread closes can
    free a place."""
    taken = {int(n) for n in os.listdir("/proc/self/fd")}
    return next(fd for fd in range(4) if fd not in taken or fd == 3)


@contextlib.contextmanager
def out_of_descriptors():
    """The process's soft open-file limit below every descriptor but the
    standard three while the block runs."""
    with run.soft_open_file_limit(_standard_descriptors()):
        yield


_verdicts = run.verdicts


def _sent(server, agent, graphs):
    """The platform holds a submission of the planted pass and of each graph
    of `graphs` (the graphs go out in the era's own names, so they are
    counted)."""
    return len(run.platform_submissions(server, agent.address)) >= 1 + len(graphs)


def _faults_pending(server):
    with server.state.lock:
        return sum(f.times for f in server.state.faults if f.times > 0)


def _held_search(graphs, n_jobs=2):
    """A search over the planted pass, then `graphs` once `placed` is set."""
    placed = threading.Event()

    def hold():
        placed.wait(60)

    holds = [hold] * n_jobs
    handle = templates.search(run.Proposals([run.PLANTED] + holds + graphs), n_jobs=n_jobs)
    return handle, placed


def _descriptor_advice():
    return ("The process ran out of file descriptors (EMFILE): raise its open-file limit "
            "(ulimit -n) or lower n_jobs, then restart the search.")


def _disk_advice(data_dir):
    return (f"The disk is full (ENOSPC): free space in the data directory {data_dir!r}, then "
            "restart the search.")


# ------------------------------------------------- the submission path, out of descriptors


_PATH_FAULT_OVER = (rf"(Submission|Polling) fault of the system over at {CLOCK}, the steps go through "
                    rf"again: EMFILE: Too many open files{COUNT}")


def _path_fault_lines(errors):
    """The submission and polling paths' lines of a shortage of descriptors."""
    return [e for e in errors if "EMFILE" in e and e.startswith(("Sub", "Pol"))]


@needs_fd_table
@not_sanitized
def test_the_submission_path_out_of_descriptors_for_10_s_waits_and_sends_its_passes(
        platform, tmp_path):
    # 2 jobs, the soft RLIMIT_NOFILE at 3 for 10 s: the answer to a pass's
    # request (held by the platform while the limit comes down) meets the
    # process out of descriptors, and so do the sends, polls and receipt
    # journal writes after it. The search does not end: it waits, and the
    # passes are sent after.
    graphs = [run.passing(i) for i in range(1, 5)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        handle, placed = _held_search(graphs)
        try:
            assert wait_until(lambda: store.statuses()), handle.status()
            platform.admin.fault("/signals", "delay", method="POST", times=1, seconds=6)
            placed.set()
            assert wait_until(lambda: _faults_pending(platform) == 0
                              and len(_verdicts(store)) == 1 + len(graphs)), \
                handle.status()
            with out_of_descriptors():
                # Held until the submission path has met the shortage and,
                # after its pause, tried again and met it once more (its line
                # read from the handle, which takes no descriptor).
                met = wait_until(lambda: any(
                    e.startswith("Submission failed on an error of the system: EMFILE")
                    and e.endswith(" times)") for e in list(handle._errors)))
                during = handle.status()
            assert met, during.errors
            sent = wait_until(lambda: _sent(platform, agent, graphs)
                              and len(store.statuses()) == 1 + len(graphs))
            # Each path tries again at its own pace once its pause is over:
            # the polling path's line says its fault over at its first pass
            # after the pause, which may come after the sends.
            wait_until(lambda: all(re.fullmatch(_PATH_FAULT_OVER, e)
                                   for e in _path_fault_lines(handle.status().errors)))
            status = handle.status()  # raises SearchError had the search ended
        finally:
            handle.stop()
        assert sent, (handle.status(), store.statuses())
        assert all(v == [None] for v in _verdicts(store).values()), _verdicts(store)
        assert status.error_code is None, status
        for errors in (during.errors, status.errors):
            # The cause by its name, once per path; never its number, never
            # the ten-failures rule.
            assert not [e for e in errors if "[Errno 24]" in e or "consecutive" in e], errors
            for path in ("Submission", "Polling"):
                lines = [e for e in errors if e.startswith(path) and "EMFILE" in e]
                assert len(lines) <= 1, errors
        lines = [e for e in during.errors if e.startswith("Submission") and "EMFILE" in e]
        assert len(lines) == 1 and re.fullmatch(
            rf"Submission (failed on an error of the system: EMFILE: Too many open files \(since "
            rf"{CLOCK}\); the search waits and tries again|fault of the system over at {CLOCK}, the "
            rf"steps go through again: EMFILE: Too many open files){COUNT}", lines[0]), during.errors
        # Once the passes have gone out, each path's line says its fault is over.
        for line in _path_fault_lines(status.errors):
            assert re.fullmatch(_PATH_FAULT_OVER, line), status.errors
        store.close()


@needs_fd_table
@not_sanitized
def test_the_submission_path_out_of_descriptors_past_the_wait_ends_the_search_naming_it(
        platform, tmp_path, monkeypatch):
    monkeypatch.setattr(L, "DATA_FAULT_GIVE_UP_SECONDS", 2.0)
    graphs = [run.passing(i) for i in range(1, 3)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        handle, placed = _held_search(graphs, n_jobs=1)
        try:
            assert wait_until(lambda: store.statuses()), handle.status()
            # The platform holds the next request while the limit comes
            # down; the pass's answer, and each try after it, meet it.
            platform.admin.fault("/signals", "delay", method="POST", times=1, seconds=2)
            placed.set()
            assert wait_until(lambda: _faults_pending(platform) == 0), handle.status()
            with out_of_descriptors():
                # Held until the search has met the shortage, waited out its
                # give-up and ended on it.
                wait_until(lambda: handle._fatal_error is not None)
            error = run.search_error(handle)
        finally:
            handle.stop()
        assert error is not None
        assert error.recovery_advice == _descriptor_advice(), (error.error_code, error.status)
        ended = [e for e in error.status.errors if e.startswith(error.error_code + ": ")]
        assert ended and "EMFILE: Too many open files" in ended[-1], error.status.errors
        assert not [e for e in error.status.errors if "consecutive" in e], error.status.errors
        store.close()


# ------------------------------------------------- the era poll, out of descriptors


@needs_fd_table
@not_sanitized
def test_the_era_poll_out_of_descriptors_has_its_counted_line_which_says_it_over(
        platform, tmp_path, monkeypatch):
    # Nothing but the era poll meets the shortage: the template holds its
    # workers and nothing is queued or pending. Its failures are counted on
    # one line of the search's errors, naming the errno; once a poll goes
    # through again the line says so. The search goes on meanwhile.
    monkeypatch.setattr(L, "ERA_POLL_INTERVAL", 0.1)
    placed = threading.Event()

    def hold():
        placed.wait(60)

    with run.onboarded(platform, tmp_path) as agent:
        handle = templates.search(run.Proposals([hold, hold]), n_jobs=2)
        try:
            manager = handle._sync_mgr
            polled = manager._era_polls
            manager.era_poll_interval = 0.2
            manager._era_thread._wake.set()
            assert wait_until(lambda: manager._era_polls.through > polled.through), \
                manager._era_polls
            with out_of_descriptors():
                failing = wait_until(lambda: manager._era_polls.failed >= polled.failed + 3)
                during = handle.status()
            assert failing, manager._era_polls
            over = wait_until(lambda: any(e.startswith("Era poll fault of the system over")
                                          for e in handle.status().errors))
            after = handle.status()
        finally:
            placed.set()
            handle.stop()
    assert during.running and during.error_code is None, during
    assert len(during.errors) == 1 and re.fullmatch(
        rf"Era poll failed on an error of the system: EMFILE: Too many open files \(since "
        rf"{CLOCK}\); the search polls again \((\d+) times\)", during.errors[0]), during.errors
    assert over, after.errors
    assert len(after.errors) == 1 and re.fullmatch(
        rf"Era poll fault of the system over at {CLOCK}, the polls go through again: EMFILE: "
        rf"Too many open files \(\d+ times\)", after.errors[0]), after.errors
    assert after.running and after.error_code is None, after


# ------------------------------------------------- a full disk under the store


@contextlib.contextmanager
def store_full(handle, tracker):
    """The tracking store's database can grow no more while the block runs:
    SQLite answers its writes as a full disk does ("database or disk is
    full"), through its own limit on the database's pages."""
    conn = tracker._conn
    with handle._tracker_write_lock:
        pages = conn.execute("PRAGMA page_count").fetchone()[0]
        conn.execute(f"PRAGMA max_page_count = {pages}")
    try:
        yield
    finally:
        # Not under the store's write lock: a write that waits out the full
        # disk holds it until the disk has room again.
        conn.execute("PRAGMA max_page_count = 1073741823")


@pytest.mark.parametrize("outlasting", [False, True], ids=["waited-out", "outlasting-the-wait"])
def test_a_full_disk_under_the_store_is_named_with_the_data_directory(
        platform, tmp_path, monkeypatch, outlasting):
    if outlasting:
        monkeypatch.setattr(L, "DATA_FAULT_GIVE_UP_SECONDS", 2.0)
    graphs = [run.passing(i) for i in range(1, 9)]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        handle, placed = _held_search(graphs)
        data_dir = str(handle._data_dir)
        try:
            assert wait_until(lambda: len(_verdicts(store)) == 1), handle.status()
            if outlasting:
                assert wait_until(lambda: handle.status().total_found >= 1), \
                    handle.status()
                before = handle.status()
            with store_full(handle, agent.tracker):
                placed.set()
                if outlasting:
                    error = run.search_error(handle)
                else:
                    # Full for 3 s (the field's case lasted 10 s: the writes'
                    # waits are the same at any length, far from the give-up),
                    # and at least until a write has met it.
                    end = time.monotonic() + 3
                    assert wait_until(lambda: any(e.startswith("Tracking store write")
                                                  for e in handle.status().errors)), handle.status()
                    time.sleep(max(0.0, end - time.monotonic()))
                    during = handle.status()
            if not outlasting:
                recorded = wait_until(lambda: len(_verdicts(store)) == 1 + len(graphs))
                status = handle.status()  # raises SearchError had the search ended
        finally:
            handle.stop()
        full = (f"ENOSPC: No space left on device in the data directory {data_dir!r}")
        if outlasting:
            assert error is not None and error.error_code == "DISK_FULL", error
            assert error.recovery_advice == _disk_advice(data_dir)
            ended = [e for e in error.status.errors if e.startswith("DISK_FULL: ")]
            assert len(ended) == 1 and ended[0].startswith(
                f"DISK_FULL: Database write failed on an error of the system: {full} ("), \
                error.status.errors
            assert not [e for e in error.status.errors if "get_db_info" in e]
            # The error carries the search's last status: its era, the time
            # it ran, what it found; the graphs whose records the full disk
            # refused are not counted, once the search is stopped too.
            stopped = run.search_error(handle)
            rows = len(store.evaluations())
            for ended_status in (error.status, stopped.status):
                assert ended_status.era == before.era != "", (ended_status, before)
                assert ended_status.elapsed_seconds >= before.elapsed_seconds + 2.0, ended_status
                assert ended_status.total_found >= before.total_found >= 1, ended_status
                assert not ended_status.running and ended_status.error_code == "DISK_FULL"
            assert stopped.status.total_evaluated == rows, (stopped.status, rows)
        else:
            assert recorded, _verdicts(store)
            assert status.error_code is None
            lines = [e for e in during.errors if e.startswith("Tracking store write")]
            assert len(lines) == 1 and re.fullmatch(
                re.escape(f"Tracking store write failed on an error of the system: {full}; the "
                          "search waits and writes it again") + COUNT, lines[0]), during.errors
            lines = [e for e in status.errors if e.startswith("Tracking store write")]
            assert len(lines) == 1 and re.fullmatch(
                rf"Tracking store write fault over at {CLOCK}, the writes go through again: "
                + re.escape(full) + COUNT, lines[0]), status.errors
            # Each graph has its one record: none was lost or written twice.
            verdicts = _verdicts(store)
            assert all(len(verdicts[graph_key(g)]) == 1 for g in graphs), verdicts
            assert not [e for e in status.errors if "database or disk is full" in e
                        or "DATABASE_WRITE_FAILED" in e]
        store.close()


# ------------------------------------------------- a file system that is really full

FULL_DISK_DRIVER = os.path.join(os.path.dirname(__file__), "full_disk_driver.py")
from full_disk_driver import WRITES as FULL_DISK_WRITES  # noqa: E402

# How long the file system is held full where the search is to wait it out.
# The field's case lasted 10 s; the writes' waits and their back-off are the
# same at any length, far from the give-up, and 2 s holds each write that
# meets the full disk through a few of its pauses (0.25 s doubling).
FULL_HOLD_SECONDS = 2


def _on_a_full_file_system(platform, workdir, *, size_mb, jobs, hold_seconds, give_up_seconds=None,
                           at=None, stop=None, fill_at_rows=6):
    """The driver's run: a search at `jobs` jobs, its data directory on a
    tmpfs of `size_mb` in a mount namespace of its own, filled to the last
    byte while the search is recording and sending passes, once it has
    recorded `fill_at_rows` graphs and sent a pass (see full_disk_driver.py).
    Skips where the tmpfs cannot be mounted."""
    result = workdir / "result.json"
    args = [sys.executable, FULL_DISK_DRIVER, platform.url, str(workdir / "disk"), str(result),
            str(size_mb), str(jobs), str(fill_at_rows), str(hold_seconds)]
    if give_up_seconds is not None:
        args.append(str(give_up_seconds))
    if at is not None:
        args.append(f"at={at}")
    if stop is not None:
        args.append(f"stop={stop}")
    proc = subprocess.run(args, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0 and result.exists(), (proc.returncode, proc.stderr[-5000:])
    out = json.loads(result.read_text())
    if "skip" in out:
        pytest.skip(f"the test mounts a tmpfs as root in a mount namespace of its own: {out['skip']}")
    return out


def _nothing_lost(platform, out):
    """The search went on past the full disk and lost nothing of what it
    was handed: each graph its one row, with its own verdict (the noise
    fails, every other graph passes: none recorded as failing for a write
    it met), and each pass its status row and one submission at the
    platform, nothing left in the queue."""
    assert "search_error" not in out, out["search_error"]
    assert out["settled"], out
    rows, proposed = out["rows"], out["proposed"]
    per_graph = {}
    for key, _, _ in rows:
        per_graph[key] = per_graph.get(key, 0) + 1
    assert per_graph == {key: 1 for key in proposed}, (len(rows), len(proposed))
    noise = set(out["noise"])
    assert {key for key, passed, _ in rows if passed} == set(proposed) - noise, rows
    passes = [e for _, passed, e in rows if passed]
    assert {str(e) for e in passes} <= set(out["statuses"]), (passes, out["statuses"])
    sent = run.platform_submissions(platform, out["address"])
    assert len(sent) == len(passes) == len({key for key, _, _ in sent.values()}), (len(sent), len(passes))
    # And the search counts what it kept, no more: the store's evaluations,
    # the passes recorded as sent.
    assert out["counted"], (out["counts"], len(rows), len(passes))


@pytest.mark.slow
@pytest.mark.parametrize("jobs, outlasting", [(2, False), (3, False), (2, True)],
                         ids=["2-jobs-waited-out", "3-jobs-waited-out", "outlasting-the-wait"])
def test_a_really_full_file_system_under_the_passes_commits(platform, tmp_path, jobs, outlasting):
    # Most graphs pass: a pass's record and queue row commit together, and
    # on a real file system it is that commit that meets the full disk. A
    # 256 MB file system filled to the last byte once the search has
    # recorded half a dozen graphs and sent a pass, and held full for 2 s: the
    # search waits and goes on, no DISK_FULL, every graph handed over has
    # its one row, every pass reaches the platform once. Held past a wait
    # lowered to 2 s (on a 64 MB one), the search ends on DISK_FULL.
    out = _on_a_full_file_system(platform, tmp_path, size_mb=64 if outlasting else 256, jobs=jobs,
                                 hold_seconds=FULL_HOLD_SECONDS,
                                 give_up_seconds=2 if outlasting else None)
    data_dir = out["data_dir"]
    full = f"ENOSPC: No space left on device in the data directory {data_dir!r}"
    # What met the full disk first is the timing's: a pass's commit, the
    # store's write of a record, an evaluation's own files, or the
    # submission path (whose wait can hold the workers' writes back). Each
    # commit refused was refused for the full disk, and the search's work
    # met it one way or another. (That a pass's commit on a full file system
    # is waited out, every time, is the atomic-record tests'.)
    refused = out["refused_pass_commits"]
    assert set(refused) <= {"database or disk is full"}, refused
    met = [e for e in out["errors_seen"] + out.get("search_error", {}).get("errors", [])
           if full in e]
    assert refused or met, out["errors_seen"]
    if outlasting:
        error = out.get("search_error")
        assert error is not None and error["code"] == "DISK_FULL", out
        assert error["advice"] == _disk_advice(data_dir)
        ended = [e for e in error["errors"] if e.startswith("DISK_FULL: ")]
        # Ended by the first of the search's steps whose wait it outlasted.
        assert len(ended) == 1 and re.match(
            rf"DISK_FULL: (Database write failed on an error of the system: {re.escape(full)} \(|"
            rf"(Evaluation|Submission) failed on an error of the system for \d+ s: "
            rf"{re.escape(full)}; the search has ended)", ended[0]), error["errors"]
        # Not before the fault had lasted its wait.
        assert out["held_seconds"] >= 2.0, out["held_seconds"]
        # Its end is announced in the events file, the disk full as it was:
        # the room for it was set aside when the search began.
        fatal = [e for e in out["events"] if e["severity"] == "fatal"]
        assert [e["payload"]["code"] for e in fatal] == ["DISK_FULL"], out["events"]
        return
    _nothing_lost(platform, out)
    # The fault in one counted line while it lasted, and that line says it over after.
    for errors in (out["during_errors"], out["errors_seen"]):
        assert not [e for e in errors if "DISK_FULL" in e or "DATABASE_WRITE_FAILED" in e
                    or "database or disk is full" in e], errors
    # (A write may go through while the disk is full, into room that a
    # refused one left in the store's log: the line says the fault over
    # until the next write meets it.)
    lines = [e for e in out["during_errors"] if e.startswith("Tracking store write")]
    assert len(lines) <= 1 and all(re.fullmatch(
        "(" + re.escape(f"Tracking store write failed on an error of the system: {full}; the search "
                        "waits and writes it again") + rf"|Tracking store write fault over at {CLOCK}, "
        "the writes go through again: " + re.escape(full) + ")" + COUNT, line)
        for line in lines), out["during_errors"]
    # Each cause that met it has its one line, which says the fault over.
    for kind, over in (("Tracking store write", "Tracking store write fault over at "),
                       ("Evaluation f", "Evaluation fault of the system over at "),
                       ("Submission f", "Submission fault of the system over at ")):
        lines = [e for e in out["final_errors"] if e.startswith(kind)]
        assert len(lines) <= 1 and all(line.startswith(over) and full in line
                                       for line in lines), out["final_errors"]
        if any(e.startswith(kind) for e in out["errors_seen"]):
            assert lines, out["final_errors"]


@pytest.mark.slow
@pytest.mark.parametrize("write", list(FULL_DISK_WRITES))
def test_a_full_disk_met_by_each_write_of_the_search_s_path_loses_nothing(platform, tmp_path, write):
    # The 256 MB file system under the data directory fills to its last byte
    # the moment the search, at two jobs, begins one write of its path (a
    # graph's row, a pass's row with its queue row, the claim, the attempt
    # row, the receipt journal after the platform's answer, the status row,
    # a poll's answer), once half a dozen graphs are recorded and a pass sent,
    # and stays full for 2 s (the field's case held 10 s; the writes' waits
    # and their back-off are the same, far from the give-up at any length):
    # that write, and the others after it, meet the full disk. The search waits and goes on, and nothing is lost:
    # every graph its one row with its own verdict, every pass at the
    # platform once and recorded, nothing left queued.
    out = _on_a_full_file_system(platform, tmp_path, size_mb=256, jobs=2,
                                 hold_seconds=FULL_HOLD_SECONDS, at=write)
    data_dir = out["data_dir"]
    full = f"ENOSPC: No space left on device in the data directory {data_dir!r}"
    assert out["filled"] > 0 and out["held_seconds"] >= FULL_HOLD_SECONDS, out
    # The fault was met, and met as a full disk only.
    assert set(out["refused_pass_commits"]) <= {"database or disk is full"}, out["refused_pass_commits"]
    assert out["refused_pass_commits"] or [e for e in out["errors_seen"] if full in e], out["errors_seen"]
    for errors in (out["during_errors"], out["errors_seen"], out.get("final_errors", [])):
        assert not [e for e in errors if "DISK_FULL" in e or "DATABASE_WRITE_FAILED" in e], errors
    _nothing_lost(platform, out)


@pytest.mark.slow
@pytest.mark.parametrize("write, stop", [(None, 0.0), ("pass-record-and-queue-row", 0.3),
                                         ("rejected-record", 0.6), ("status-row", 0.3),
                                         ("receipt-journal", 1.0)],
                         ids=["filled-in-its-stride", "pass-record-and-queue-row", "rejected-record",
                              "status-row", "receipt-journal"])
def test_a_search_stopped_just_after_a_full_disk_leaves_each_graph_its_row_or_its_line(
        platform, tmp_path, write, stop):
    # As above, and the search is stopped moments after the disk is freed,
    # whatever is under way: passes waiting to write again after their
    # commit was refused, a receipt held for its record, graphs being
    # evaluated. Every graph handed over has its one row, or one line that
    # says its record was not written as the search stopped (a later search
    # evaluates it again); every pass kept is recorded as sent or still
    # waits in the queue; the platform holds no submission of any other.
    out = _on_a_full_file_system(platform, tmp_path, size_mb=256, jobs=2,
                                 hold_seconds=FULL_HOLD_SECONDS, at=write,
                                 stop=stop)
    assert "search_error" not in out, out["search_error"]
    rows, proposed, given_up = out["rows"], out["proposed"], out["given_up"]
    per_graph = {}
    for key, _, _ in rows:
        per_graph[key] = per_graph.get(key, 0) + 1
    assert set(per_graph) <= set(proposed) and set(per_graph.values()) <= {1}, per_graph
    assert len(rows) + len(given_up) == len(proposed), (len(rows), given_up, len(proposed))
    noise = set(out["noise"])
    assert {key for key, passed, _ in rows if passed} == set(per_graph) - noise, rows
    passes = {str(e) for _, passed, e in rows if passed}
    recorded = set(out["statuses"])
    assert passes <= recorded | set(out["waiting"]), passes - recorded - set(out["waiting"])
    sent = run.platform_submissions(platform, out["address"])
    assert len(recorded) <= len(sent) <= len(passes), (len(recorded), len(sent), len(passes))
    assert len({key for key, _, _ in sent.values()}) == len(sent), sent


# ------------------------------------------------- one line per cause


def test_one_cause_is_one_counted_line_and_the_ten_failures_rule_keeps_to_other_failures(
        platform, tmp_path):
    # The receipt journal's writes of 26 receipts on a full disk: each names
    # its own file, the cause is one (ENOSPC, at the data directory). Then a
    # failure that is no fault of the machine, ten times in a row: one line
    # too, and the tenth ends the path as before.
    with run.onboarded(platform, tmp_path) as agent:
        handle = templates.search(run.Proposals([run.PLANTED]), n_jobs=1)
        try:
            data_dir = str(handle._data_dir)
            journal = os.path.join(data_dir, "submission_receipts_pending")
            for i in range(26):
                name = os.path.join(journal, f"queue__{i}__sig-{i:06d}.json.owner.tmp")
                handle._record_background_failure(
                    "submission", "receipt_journal_write",
                    OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), name), backoff=False)
            during = list(handle.status().errors)
            handle._reset_background_failures("submission")
            over = list(handle.status().errors)
            refused = ConnectionRefusedError(111, "Connection refused")
            for i in range(9):
                handle._record_background_failure("submission", "loop", refused)
            with pytest.raises(L.BackgroundInfrastructureError,
                               match="submission infrastructure failed 10 consecutive times"):
                handle._record_background_failure("submission", "loop", refused)
            status = handle.status()
        finally:
            handle.stop()
    full = f"ENOSPC: No space left on device in the data directory {data_dir!r}"
    lines = [e for e in during if "ENOSPC" in e or "Errno" in e]
    assert len(lines) == 1 and re.fullmatch(
        rf"Submission failed on an error of the system: {re.escape(full)} \(since {CLOCK}\); the "
        r"search waits and tries again \(26 times\)", lines[0]), during
    lines = [e for e in over if "ENOSPC" in e]
    assert len(lines) == 1 and re.fullmatch(
        rf"Submission fault of the system over at {CLOCK}, the steps go through again: "
        rf"{re.escape(full)} \(26 times\)", lines[0]), over
    lines = [e for e in status.errors if "Connection refused" in e]
    assert lines == ["submission loop failed (ConnectionRefusedError): [Errno 111] Connection "
                     "refused (10 times)"], status.errors


# ------------------------------------------------- the send's own fault, and its end


def _next_search_sends_the_rest(platform, agent, store, graphs):
    """A new search with nothing to propose, run until the platform holds
    the planted graph's pass and those of `graphs`, and nothing waits in the
    queue; whether it came to that, and the search (stopped)."""
    again = templates.search(run.Proposals([]), n_jobs=1)
    try:
        sent = wait_until(lambda: len(run.platform_submissions(platform, agent.address))
                          == 1 + len(graphs) and store.waiting() == 0)
    finally:
        again.stop()
    return sent, again


def _stop_while_the_send_is_held(handle, release):
    """Stops the search while its send is held, letting the send go once the
    stop has begun, and waits for the stop to return."""
    stopping = threading.Thread(target=handle.stop, kwargs={"join_timeout": 30.0})
    stopping.start()
    assert wait_until(handle._stop_event.is_set)
    release.set()
    stopping.join(60)
    assert not stopping.is_alive()


class FailingCall:
    """A hook of the package (its send, its status poll) made to raise the
    machine's EMFILE on the calls that `fails(n)` picks (n counts the calls
    from 0), `seconds` after it began (after `release` is set, when one is
    given); the other calls go to the real hook. Keeps the monotonic time at
    which each failing call failed."""

    def __init__(self, real, fails, seconds=0.0, release=None):
        self._real = real
        self._fails, self._seconds, self._release = fails, seconds, release
        self._lock = threading.Lock()
        self._calls = itertools.count()
        self.failed = []
        self.through = 0
        self.trying = threading.Event()
        self.on = True

    def __call__(self, *args):
        if not (self.on and self._fails(next(self._calls))):
            answer = self._real(*args)
            with self._lock:
                self.through += 1
            return answer
        self.trying.set()
        try:
            if self._release is not None:
                assert self._release.wait(DEADLINE)
            time.sleep(self._seconds)  # the try takes this long to fail
        finally:
            self.trying.clear()
        with self._lock:
            self.failed.append(time.monotonic())
        raise OSError(errno.EMFILE, os.strerror(errno.EMFILE))


def _fault_lines(errors, path):
    """The lines of the search's errors that speak of a fault of `path`
    ("Submission", "Polling"): the cause's counted line, and the others (the
    search's end, anything a loop recorded again)."""
    lines = [e for e in errors if "EMFILE" in e or "BackgroundInfrastructureError" in e
             or "loop failed" in e or "consecutive" in e]
    counted = [e for e in lines if e.startswith(path + " ")]
    return counted, [e for e in lines if e not in counted]


def _waiting_line(path):
    return (rf"{path} failed on an error of the system: EMFILE: Too many open files \(since "
            rf"{CLOCK}\); the search waits and tries again{COUNT}")


def _given_up_line(path):
    return (rf"BACKGROUND_TASK_FAILED: {path} failed on an error of the system for \d+ s: "
            r"EMFILE: Too many open files; the search has ended")


@pytest.mark.slow
def test_a_shortage_that_lets_every_other_send_through_never_ends_the_search(
        platform, tmp_path, monkeypatch):
    # Every other send raises EMFILE, the wait's limit at 1.5 s: each fault
    # is over with the send after it, so the search goes on however long the
    # shortage lasts, and every pass reaches the platform once. (The 17
    # failures are at least the wait's first pause, 0.25 s, apart: the
    # shortage lasts twice the limit and more, however fast the machine.)
    monkeypatch.setattr(L, "DATA_FAULT_GIVE_UP_SECONDS", 1.5)
    graphs = [run.passing(i) for i in range(1, 17)]
    with run.onboarded(platform, tmp_path) as agent:
        send = FailingCall(templates._submit_signal_payload, lambda n: n % 2 == 0)
        monkeypatch.setattr(templates, "_submit_signal_payload", send)
        handle = templates.search(run.Proposals([run.PLANTED] + graphs), n_jobs=2)
        try:
            sent = wait_until(lambda: send.through == 1 + len(graphs)
                              or handle._fatal_error is not None)
            status = handle.status()  # raises SearchError had the search ended
        finally:
            handle.stop()
        assert sent, (send.through, len(send.failed), handle.status())
        submitted = run.platform_submissions(platform, agent.address)
        assert sorted(k for k, _era, _st in submitted.values()) == sorted(
            run.graph_key(g) for g in [run.PLANTED] + graphs), submitted
        # The shortage outlasted the wait's limit several times over.
        assert len(send.failed) == 1 + len(graphs)
        assert send.failed[-1] - send.failed[0] > 2 * L.DATA_FAULT_GIVE_UP_SECONDS, send.failed
        assert status.error_code is None
        counted, others = _fault_lines(status.errors, "Submission")
        assert others == [] and len(counted) == 1 and re.fullmatch(
            rf"Submission fault of the system over at {CLOCK}, the steps go through again: EMFILE: "
            rf"Too many open files \({len(send.failed)} times\)", counted[0]), status.errors


@pytest.mark.slow
@pytest.mark.parametrize("end", ["given-up", "stopped"])
def test_a_send_fault_that_ends_its_wait_gives_its_pass_back_and_says_its_cause_once(
        platform, tmp_path, monkeypatch, end):
    # Every send raises EMFILE. Given up: each try takes 3 s to fail, the
    # wait's limit is 2 s, so the second failure (3 s into the fault, the
    # dequeues between the tries having gone through) ends the search. Or the
    # search is stopped while a try is on its way. Either way the pass whose
    # send failed last goes back to its queue at once: a new search in the
    # same process, the fault gone, sends every pass without waiting out the
    # claim's lease. The cause has its one line, and the loop counts no
    # failure of its own for it.
    monkeypatch.setattr(L, "DATA_FAULT_GIVE_UP_SECONDS", 2.0)
    assert L.SUBMISSION_QUEUE_LEASE_SECONDS >= 300
    graphs = [run.passing(i) for i in range(1, 3)]
    release = threading.Event()  # the first try goes on once every pass is queued
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        send = FailingCall(templates._submit_signal_payload, lambda n: True,
                           seconds=3.0 if end == "given-up" else 0.0, release=release)
        monkeypatch.setattr(templates, "_submit_signal_payload", send)
        handle = templates.search(run.Proposals([run.PLANTED] + graphs), n_jobs=1)
        try:
            assert wait_until(lambda: len(_verdicts(store)) == 1 + len(graphs)
                              and send.trying.is_set()), handle.status()
            if end == "stopped":
                _stop_while_the_send_is_held(handle, release)
                status = handle.status()
            else:
                release.set()
                error = run.search_error(handle)
                assert error is not None, handle.status()
            assert wait_until(lambda: not handle._submission_thread.is_alive())
            if end == "given-up":
                error = run.search_error(handle)
                status = error.status
            claims = store.rows("SELECT in_flight_owner FROM signal_submission_queue")
            failures = handle._submission_failures
        finally:
            release.set()
            handle.stop()
        if end == "given-up":
            assert error.error_code == "BACKGROUND_TASK_FAILED", error.error_code
            assert error.recovery_advice == _descriptor_advice()
            # Given up at the first failure past the limit: the second try's.
            assert len(send.failed) == 2, send.failed
        else:
            assert len(send.failed) == 1, send.failed
        assert send.through == 0
        # No pass is held: every row waits unclaimed.
        assert claims == [(None,)] * (1 + len(graphs)), claims
        # One cause, one line: the send's, never "over", and with a given-up
        # search the search's end naming it; nothing recorded again by the loop.
        counted, ended = _fault_lines(status.errors, "Submission")
        assert len(counted) == 1 and re.fullmatch(_waiting_line("Submission"), counted[0]), \
            status.errors
        if end == "given-up":
            assert len(ended) == 1 and re.fullmatch(_given_up_line("Submission"), ended[0]), \
                status.errors
        else:
            assert ended == [], status.errors
        assert status.crash_count == len(send.failed), status
        assert failures == 0
        # The next search sends all three at once.
        send.on = False
        sent, again = _next_search_sends_the_rest(platform, agent, store, graphs)
        assert sent, (run.platform_submissions(platform, agent.address), again.status())
        store.close()


@pytest.mark.slow
def test_a_poll_fault_whose_tries_outlast_the_wait_ends_the_search_on_time(
        platform, tmp_path, monkeypatch):
    # The pass is sent; each status poll of it then takes 3 s to fail on
    # EMFILE, the wait's limit at 2 s, the reads of the pending list going
    # through between the tries: the second failure, 3 s into the fault,
    # ends the search. The polling line is never "over", and is said once.
    monkeypatch.setattr(L, "DATA_FAULT_GIVE_UP_SECONDS", 2.0)
    with run.onboarded(platform, tmp_path) as agent:
        poll = FailingCall(templates._poll_status_internal, lambda n: True, seconds=3.0)
        monkeypatch.setattr(templates, "_poll_status_internal", poll)
        handle = templates.search(run.Proposals([run.PLANTED]), n_jobs=1)
        try:
            assert run.search_error(handle) is not None, handle.status()
            assert wait_until(lambda: not handle._polling_thread.is_alive())
            error = run.search_error(handle)
            failures = handle._polling_failures
        finally:
            handle.stop()
        assert len(run.platform_submissions(platform, agent.address)) == 1
        assert error.error_code == "BACKGROUND_TASK_FAILED", error.error_code
        assert error.recovery_advice == _descriptor_advice()
        assert len(poll.failed) == 2, poll.failed
        counted, ended = _fault_lines(error.status.errors, "Polling")
        assert len(counted) == 1 and re.fullmatch(_waiting_line("Polling"), counted[0]), \
            error.status.errors
        assert len(ended) == 1 and re.fullmatch(_given_up_line("Polling"), ended[0]), \
            error.status.errors
        assert error.status.crash_count == len(poll.failed), error.status
        assert failures == 0


# ------------------------------------------------- an answer of any status ends the send's fault


class TwoBlips:
    """The package's send raising the machine's EMFILE twice: on its first
    call, and on the first call after `between` is set; the other calls go
    to the real send."""

    def __init__(self, real, between, code=errno.EMFILE):
        self._real, self._between, self._code = real, between, code
        self._lock = threading.Lock()
        self._calls = 0
        self._second_done = False
        self.failed = []

    def __call__(self, *args):
        with self._lock:
            first = self._calls == 0
            self._calls += 1
            second = not first and self._between.is_set() and not self._second_done
            if second:
                self._second_done = True
        if not (first or second):
            return self._real(*args)
        with self._lock:
            self.failed.append(time.monotonic())
        raise OSError(self._code, os.strerror(self._code))


def _answers(server, status, since=0):
    """The platform's times of its answers of `status` to signal submissions."""
    return [e["time"] for e in run.signal_posts(server, since) if e["status"] == status]


@pytest.mark.parametrize("code, status", [(errno.EMFILE, 503), (errno.EMFILE, 429),
                                          (errno.ENOSPC, 503)],
                         ids=["EMFILE-503", "EMFILE-429", "ENOSPC-503"])
def test_an_answer_of_any_status_ends_the_send_s_fault_and_its_own_back_off_follows(
        platform, tmp_path, monkeypatch, code, status):
    # The wait's limit at 4 s: one EMFILE on a send, then two 503 (or 429)
    # answers, then one more EMFILE (or the same with a full disk). Each
    # answer is the send going through, so the first fault is over with the
    # first answer and the second is a fault of its own: the search goes on
    # and all 3 passes are recorded. The answers are retried after the
    # search's own back-off (5 s, then 10 s), not the short pauses of a fault
    # of the machine.
    monkeypatch.setattr(L, "DATA_FAULT_GIVE_UP_SECONDS", 4.0)
    graphs = [run.passing(i) for i in range(1, 3)]
    window_over = threading.Event()
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        since = run.log_position(platform)
        platform.admin.fault("/signals", "status", method="POST", status=status, times=1_000_000)
        send = TwoBlips(templates._submit_signal_payload, window_over, code)
        monkeypatch.setattr(templates, "_submit_signal_payload", send)

        def close_the_window():
            # Two such answers, the search's first back-off (5 s) between
            # them, which shows the back-off follows them; then the faults
            # end, and the back-off the second answer began (10 s, and the
            # retry row's time after a 503) is cut short until the next send
            # has met the second EMFILE.
            if wait_until(lambda: len(_answers(platform, status, since)) >= 2):
                platform.admin.clear_faults()
                window_over.set()
                rows = Store(agent.tracker)  # this thread's own connection
                try:
                    wait_until(lambda: len(send.failed) >= 2
                               or not (run.short_waits(handle) and run.retries_due(rows)))
                finally:
                    rows.close()
            platform.admin.clear_faults()
            window_over.set()
        closer = threading.Thread(target=close_the_window, daemon=True)
        closer.start()
        handle = templates.search(run.Proposals([run.PLANTED] + graphs), n_jobs=1)
        try:
            recorded = wait_until(lambda: len(store.statuses()) == 1 + len(graphs)
                                  or handle._fatal_error is not None)
            final = handle.status()  # raises SearchError had the search ended
        finally:
            window_over.set()
            closer.join(130)
            platform.admin.clear_faults()
            handle.stop()
        assert recorded and handle._fatal_error is None, (handle.status(), store.statuses())
        assert final.error_code is None and final.running is True
        assert len(send.failed) == 2, send.failed
        assert sorted(k for k, _era, _st in run.platform_submissions(platform, agent.address)
                      .values()) == sorted(run.graph_key(g) for g in [run.PLANTED] + graphs)
        assert all(sid.startswith("sig-") for sid, _st in store.statuses().values())
        # The search's back-off between the answers: at least its first 5 s.
        times = _answers(platform, status, since)
        assert times and all(b - a >= 4.5 for a, b in zip(times, times[1:])), times
        # One line for the cause, which says both faults over.
        text = (f"{errno.errorcode[code]}: {os.strerror(code)}"
                + (f" in the data directory {handle._data_dir!r}" if code == errno.ENOSPC else ""))
        counted = [e for e in final.errors if e.startswith("Submission ")]
        assert not [e for e in final.errors if "consecutive" in e or "BACKGROUND" in e]
        assert len(counted) == 1 and re.fullmatch(
            rf"Submission fault of the system over at {CLOCK}, the steps go through again: "
            + re.escape(text) + r" \(2 times\)", counted[0]), final.errors
        store.close()


# ------------------------------------------------- the polling path's writes on a full disk


class FullDiskWrites:
    """The tracking store's status writes refused as a full disk refuses
    them ("database or disk is full"), from the first one on, for `seconds`;
    keeps the monotonic time of each write refused."""

    def __init__(self, real, seconds):
        self._real, self._seconds = real, seconds
        self._lock = threading.Lock()
        self.began = None
        self.refused = []

    def full(self):
        with self._lock:
            return self.began is None or time.monotonic() - self.began < self._seconds

    def __call__(self, *args, **kwargs):
        import sqlite3

        with self._lock:
            now = time.monotonic()
            if self.began is None:
                self.began = now
            full = now - self.began < self._seconds
            if full:
                self.refused.append(now)
        if full:
            raise sqlite3.OperationalError("database or disk is full")
        return self._real(*args, **kwargs)


@pytest.mark.slow
@pytest.mark.parametrize("refusal", [False, True], ids=["answers", "a-refusal-among-them"])
def test_a_poll_answer_refused_by_a_full_disk_is_tried_again_at_the_pace_of_the_wait(
        platform, tmp_path, monkeypatch, refusal):
    # The pass is sent and recorded; every write of a poll's answer is then
    # refused for 6 s (the field's full disk lasted 10 s), the polling
    # passes 0.05 s apart. The tries follow the wait's pause (0.25 s
    # doubling to 2 s), not the passes: 6 of them in 6 s, a few more on a
    # slow machine at most. The polling line counts
    # each, and says the fault over only once an answer has been written:
    # reading the pending list, which goes through all along, does not end
    # it, nor does a poll the platform refuses for now (401) in the middle of
    # the fault, which writes nothing. The answer that gets through is the
    # one recorded.
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.05)
    seconds = 6.0
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        writes = FullDiskWrites(agent.tracker.update_submission_status, seconds)
        monkeypatch.setattr(agent.tracker, "update_submission_status", writes)
        handle = templates.search(run.Proposals([run.PLANTED]), n_jobs=1)
        samples = []
        try:
            assert wait_until(lambda: writes.began is not None), handle.status()
            if refusal:
                platform.admin.fault("/signals/*", "status", method="GET", times=1, status=401)
            refused_while_full = False
            while writes.full():
                samples.append(list(handle.status().errors))
                refused_while_full = refused_while_full or (refusal and _faults_pending(platform) == 0)
                time.sleep(0.05)
            assert wait_until(lambda: run.settled(store, [run.PLANTED])), handle.status()
            status = handle.status()
            faults_left = _faults_pending(platform)
        finally:
            handle.stop()
            platform.admin.clear_faults()
        store.close()
    assert faults_left == 0 and refused_while_full == refusal
    refused = writes.refused
    assert 3 <= len(refused) <= seconds / 2 + 4, [round(t - refused[0], 2) for t in refused]
    # Never sooner than the pause before it.
    gaps = [b - a for a, b in zip(refused, refused[1:])]
    assert all(gap >= min(0.25 * 2 ** i, 2.0) - 0.02 for i, gap in enumerate(gaps)), gaps
    data_dir = agent.data_dir
    full = re.escape(f"ENOSPC: No space left on device in the data directory {data_dir!r}")
    for errors in samples:
        lines = [e for e in errors if e.startswith("Polling ")]
        assert len(lines) <= 1 and all(re.fullmatch(
            rf"Polling failed on an error of the system: {full} \(since {CLOCK}\); the search waits "
            rf"and tries again{COUNT}", line) for line in lines), errors
    assert [e for e in samples[-1] if e.startswith("Polling ")], samples[-1]
    lines = [e for e in status.errors if e.startswith("Polling ")]
    assert len(lines) == 1 and re.fullmatch(
        rf"Polling fault of the system over at {CLOCK}, the steps go through again: {full} "
        rf"\({len(refused)} times\)", lines[0]), status.errors
    assert status.error_code is None


# ------------------------------------------------- a pass the platform took, on a full disk

HELD_RECEIPT_DRIVER = os.path.join(os.path.dirname(__file__), "held_receipt_driver.py")


@pytest.mark.slow
@pytest.mark.parametrize("end", ["stopped", "given-up"])
def test_a_pass_taken_while_the_disk_is_full_is_recorded_by_the_next_search_at_once(
        platform, tmp_path, end):
    # The platform takes a pass while the data directory's file system is
    # full to its last byte: neither its journal entry nor its record can be
    # written, and the search ends while it waits (stopped 2 s in, or given
    # up at a wait lowered to 2 s). The disk freed, a new search in the same
    # process records that pass at once, long before the claim on its row
    # would lapse, and sends the other two: the platform holds each pass
    # once, and the store a status row of each.
    assert L.SUBMISSION_QUEUE_LEASE_SECONDS >= 300
    result = tmp_path / "result.json"
    proc = subprocess.run([sys.executable, HELD_RECEIPT_DRIVER, platform.url, str(tmp_path / "disk"),
                           str(result), end], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0 and result.exists(), (proc.returncode, proc.stderr[-5000:])
    out = json.loads(result.read_text())
    if "skip" in out:
        pytest.skip(f"the test mounts a tmpfs as root in a mount namespace of its own: {out['skip']}")
    assert out["taken"], out
    if end == "given-up":
        assert out.get("search_error") == "DISK_FULL", out
    # The first search ended with the pass taken and not recorded.
    assert out["statuses_at_end"] == 0, out
    assert out["settled"], out
    first = min(out["recorded_after"].values())
    assert max(out["recorded_after"].values()) < 60, out["recorded_after"]
    assert first < 60 and out["waiting"] == 0, out
    submitted = run.platform_submissions(platform, out["address"])
    graphs = [run.PLANTED, run.passing(1), run.passing(2)]
    assert sorted(k for k, _era, _st in submitted.values()) == sorted(run.graph_key(g) for g in graphs)
    assert sorted(out["statuses"].values()) == sorted(submitted)
    # Nothing sent twice but under its own key again.
    keys = {}
    for graph, key in out["sends"]:
        keys.setdefault(graph, set()).add(key)
    assert all(len(k) == 1 for k in keys.values()), out["sends"]


@pytest.mark.slow
def test_a_pass_whose_give_back_a_full_disk_refuses_is_sent_by_the_next_search_at_once(
        platform, tmp_path, monkeypatch):
    # Every send raises EMFILE, and the search is stopped while a try is on
    # its way; the pass's give-back at the end of the wait is then refused
    # by a full disk, so its row stays claimed by the stopped search. The
    # next search in the same process, the faults gone, releases that claim
    # and sends all three passes at once, each once.
    import sqlite3

    assert L.SUBMISSION_QUEUE_LEASE_SECONDS >= 300
    graphs = [run.passing(i) for i in range(1, 3)]
    release = threading.Event()
    full = threading.Event()
    full.set()
    give_back = L._SearchHandleImpl._defer_claimed_queue_payload
    refused = []

    def refused_while_full(self, payload):
        if full.is_set():
            refused.append(payload.get("_queue_id"))
            raise sqlite3.OperationalError("database or disk is full")
        return give_back(self, payload)

    monkeypatch.setattr(L._SearchHandleImpl, "_defer_claimed_queue_payload", refused_while_full)
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        send = FailingCall(templates._submit_signal_payload, lambda n: True, release=release)
        monkeypatch.setattr(templates, "_submit_signal_payload", send)
        handle = templates.search(run.Proposals([run.PLANTED] + graphs), n_jobs=1)
        try:
            assert wait_until(lambda: len(_verdicts(store)) == 1 + len(graphs)
                              and send.trying.is_set()), handle.status()
            _stop_while_the_send_is_held(handle, release)
            claims = store.rows("SELECT in_flight_owner FROM signal_submission_queue")
        finally:
            release.set()
            handle.stop()
        assert len(refused) == 1 and len(send.failed) == 1 and send.through == 0
        assert sorted(owner is not None for (owner,) in claims) == [False, False, True], claims
        send.on = False
        full.clear()
        sent, again = _next_search_sends_the_rest(platform, agent, store, graphs)
        submitted = run.platform_submissions(platform, agent.address)
        assert sent, (submitted, again.status())
        assert sorted(k for k, _era, _st in submitted.values()) == sorted(
            run.graph_key(g) for g in [run.PLANTED] + graphs)
        assert sorted(s for s, _ in store.statuses().values()) == sorted(submitted)
        store.close()


# ------------------------------------------------- the end's event on a full disk


@pytest.mark.parametrize("refused", ["whole", "half"])
def test_an_event_the_full_disk_refuses_is_written_by_the_next_search_before_its_own(
        tmp_path, monkeypatch, refused):
    # The disk refuses the event of a search's end (all of it, or after half
    # of its line): it is kept, and the next search on the data directory
    # writes it, whole and once, before anything of its own.
    from brindlecap import callbacks

    data = tmp_path / "data"
    data.mkdir()
    real = os.write
    full = [True]

    def write(fd, chunk):
        if full[0]:
            if refused == "half" and len(chunk) > 1:
                full[0] = "half written"
                return real(fd, chunk[: len(chunk) // 2])
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return real(fd, chunk)

    monkeypatch.setattr(os, "write", write)
    with pytest.raises(OSError, match="the event is kept and written to .* by the next search on"):
        callbacks.emit_event(data_dir=str(data), event_type="failure", severity="fatal",
                             payload={"code": "DISK_FULL"})
    full[0] = False
    reserve = callbacks.reserve_events(str(data))
    try:
        callbacks.emit_event(data_dir=str(data), event_type="note", payload={"n": 1})
    finally:
        reserve.close()
    lines = (data / callbacks.EVENTS_FILE).read_text().splitlines()
    events = [json.loads(line) for line in lines]
    assert [(e["event_type"], e["payload"]) for e in events] == [
        ("failure", {"code": "DISK_FULL"}), ("note", {"n": 1})], lines


def test_a_search_s_events_file_has_room_set_aside_beyond_its_end(tmp_path):
    # The room that lets the end's event be written on a full disk: blocks
    # past the file's end, its size unchanged.
    from brindlecap import callbacks

    data = tmp_path / "data"
    reserve = callbacks.reserve_events(str(data))
    try:
        st = os.stat(data / callbacks.EVENTS_FILE)
        assert st.st_size == 0
        if st.st_blocks == 0:
            pytest.skip("this file system sets no room aside beyond a file's end")
        assert st.st_blocks * 512 >= callbacks.RESERVED_BYTES, st
    finally:
        reserve.close()
