"""Each path's line at its own pace: a fault of the machine that a step of
the submission path, the polling path or the era poll meets is counted on
the line of the path whose step it was, at most once per try of that
path's back-off; the lines of the search's other repeating causes carry
their counts, and what the search logs of a cause that repeats is written
once in full, then as its count.
"""

from __future__ import annotations

import errno
import json
import logging
import os
import re
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import wait_until  # noqa: E402

import brindlecap.search_templates as templates  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402

pytestmark = pytest.mark.search_processes

platform = run.two_era_platform("path-lines-era")

CLOCK = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
FULL_DISK_DRIVER = os.path.join(os.path.dirname(__file__), "full_disk_driver.py")


def _count(line):
    found = re.search(r" \((\d+) times\)$", line)
    return int(found.group(1)) if found else 1


def _path_count(lines, path):
    """The count of `path`'s ("Submission", "Polling") fault line among
    `lines`, 0 without one."""
    mine = [e for e in lines if e.startswith(path + " ")]
    assert len(mine) <= 1, lines
    return _count(mine[0]) if mine else 0


# ------------------------------------------------- a full disk, held half a minute


@pytest.mark.slow
def test_a_full_disk_held_half_a_minute_counts_each_path_on_its_own_line_at_its_pace(
        platform, tmp_path):
    # The search's data directory on a tmpfs filled to its last byte while
    # the passes are being recorded and sent, held full for 30 s (the
    # field's case held a minute: the back-off is at its longest within 4 s
    # of the fill). Both paths may meet it (the polling pass flushes the
    # receipts held back too); each counts its tries on its own line, and
    # neither more often than its back-off lets it try (0.25 s doubling to
    # 2 s): over the last 20 s of the hold, at most one try every 2 s, and
    # a little slack for the cycle each try waits for. Each send is held a little by the platform,
    # slower than the passes come, so that passes wait in the queue when the
    # disk fills: the submission path meets it at its claim of the next one,
    # while its other steps (the retry table's claim, which finds nothing
    # and writes nothing) go through. It fills once 20 graphs are recorded
    # and a pass is sent, the queue grown by then.
    result = tmp_path / "result.json"
    args = [sys.executable, FULL_DISK_DRIVER, platform.url, str(tmp_path / "disk"), str(result),
            "256", "2", "20", "30"]
    platform.admin.fault("/signals", "delay", method="POST", times=1000, seconds=0.4)
    try:
        proc = subprocess.run(args, capture_output=True, text=True, timeout=900)
    finally:
        platform.admin.clear_faults()
    assert proc.returncode == 0 and result.exists(), (proc.returncode, proc.stderr[-5000:])
    out = json.loads(result.read_text())
    if "skip" in out:
        pytest.skip(f"the test mounts a tmpfs as root in a mount namespace of its own: {out['skip']}")
    assert "search_error" not in out, out["search_error"]
    timeline = out["timeline"]
    assert timeline and timeline[-1][0] >= 27, timeline[-1:]
    print(json.dumps(timeline[::10]))
    for path in ("Submission", "Polling"):
        at_10 = next(_path_count(lines, path) for t, lines in timeline if t >= 10)
        at_end = _path_count(timeline[-1][1], path)
        span = timeline[-1][0] - next(t for t, _ in timeline if t >= 10)
        # The held sends make the submission path meet the disk at its
        # claim; the polling path meets it only when a poll's answer or a
        # held receipt comes to be written while the disk is full, which
        # the machine's pace decides: its count is bounded, not required.
        if path == "Submission":
            assert at_end >= 1, (path, timeline[-1])
        assert at_end - at_10 <= span / 2.0 + 3, (path, at_10, at_end, span)
        # The fault lasts while the disk is full: neither line says it over.
        assert not [e for e in timeline[-1][1] if e.startswith(f"{path} fault of the system over")], \
            timeline[-1][1]


# ------------------------------------------------- a receipt held back, flushed by both paths


class FullDiskRecord:
    """A handle's record of an accepted submission, made to meet a full disk
    (ENOSPC) while `on`; each failing call's thread name is kept."""

    def __init__(self, real):
        self._real = real
        self.on = True
        self.failed = []

    def __call__(self, *args, **kwargs):
        if self.on:
            self.failed.append(threading.current_thread().name)
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return self._real(*args, **kwargs)


def test_a_held_receipt_that_both_paths_flush_counts_on_each_paths_line_at_its_pace(
        platform, tmp_path, monkeypatch):
    # The planted pass is sent and accepted, and its record meets a full
    # disk: its receipt is held back, and both the submission thread and the
    # polling thread (at 0.2 s a pass) flush it, meeting the full disk each
    # time. Each path's tries count on its own line, each at most once per
    # pause of its back-off (0.25 s doubling to 2 s); once the disk has room
    # the receipt is recorded and both lines say the fault over.
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.2)
    placed, done = threading.Event(), threading.Event()
    with run.onboarded(platform, tmp_path) as agent:
        handle = templates.search(run.Proposals([placed.wait, run.PLANTED, done.wait]), n_jobs=1)
        try:
            record = FullDiskRecord(handle._record_submission_and_delete_queue)
            handle._record_submission_and_delete_queue = record
            placed.set()
            assert wait_until(lambda: len(run.platform_submissions(platform, agent.address)) == 1), handle.status()
            began = time.monotonic()
            assert wait_until(lambda: {"submission_thread", "polling_thread"} <= set(record.failed)), record.failed
            samples = []
            while time.monotonic() - began < 16:
                samples.append((time.monotonic() - began, list(handle.status().errors)))
                time.sleep(0.1)
            record.on = False
            over = wait_until(lambda: handle.status().total_found == 1 and all(
                any(e.startswith(f"{path} fault of the system over at ") for e in
                    handle.status().errors) for path in ("Submission", "Polling")))
            status = handle.status()
        finally:
            done.set()
            handle.stop()
    full = f"ENOSPC: No space left on device in the data directory {str(handle._data_dir)!r}"
    assert over, status.errors
    for path in ("Submission", "Polling"):
        lines = [e for e in status.errors if e.startswith(path + " ")]
        assert len(lines) == 1 and re.fullmatch(
            rf"{path} fault of the system over at {CLOCK}, the steps go through again: "
            rf"{re.escape(full)} \(\d+ times\)", lines[0]), status.errors
        # At its pace: from 4 s on, once the pause has grown to 2 s, a try
        # every 2 s and the cycle it waits for.
        start = next((t, _path_count(e, path)) for t, e in samples if t >= 4)
        end = (samples[-1][0], _path_count(samples[-1][1], path))
        assert start[1] >= 1, samples[:5]
        assert end[1] - start[1] <= (end[0] - start[0]) / 2.0 + 2, (path, start, end)
        # And counted as often as the thread of the path met the full disk.
        thread = "submission_thread" if path == "Submission" else "polling_thread"
        assert _count(lines[0]) == record.failed.count(thread), (path, record.failed)
    assert [e for e in status.errors if not e.startswith(("Submission ", "Polling "))] == [], \
        status.errors


# ------------------------------------------------- the other errors of the system, counted


def test_another_error_of_the_system_under_the_evaluations_is_one_counted_line(
        platform, tmp_path, monkeypatch, caplog):
    # Five graphs whose evaluation meets EIO (a read that failed, each of
    # another file): one line in the errors, naming the errno and the first
    # file, counted at each graph; in the log, each graph's own failure.
    caplog.set_level(logging.WARNING, logger=L.logger.name)
    graphs = [run.passing(i) for i in range(1, 6)]
    files = iter(f"/data/part-{i}.arrow" for i in range(1, 6))

    def unreadable(self, graph):
        raise OSError(errno.EIO, os.strerror(errno.EIO), next(files))

    monkeypatch.setattr(L.SearchContext, "evaluate", unreadable)
    done = threading.Event()
    with run.onboarded(platform, tmp_path):
        handle = templates.search(run.Proposals(graphs + [done.wait]), n_jobs=1)
        try:
            assert wait_until(lambda: handle.status().total_evaluated == 5), \
                handle.status()
            status = handle.status()
        finally:
            done.set()
            handle.stop()
    lines = [e for e in status.errors if "EIO" in e]
    assert lines == ["Evaluation failed on an error of the system: EIO: Input/output error: "
                     "'/data/part-1.arrow' (5 times)"], status.errors
    logged = [r.getMessage() for r in caplog.records
              if r.getMessage().startswith("Expression evaluation failed: ")]
    assert logged == [f"Expression evaluation failed: [Errno 5] Input/output error: "
                      f"'/data/part-{i}.arrow'" for i in range(1, 6)], logged


# ------------------------------------------------- causes that repeat in the log


def test_a_background_failure_that_repeats_is_logged_once_then_with_its_count(
        platform, tmp_path, caplog):
    # The same failure of the submission loop five times: one warning with
    # its text as before, and, as the search stops, its count;
    # another failure is a cause of its own.
    caplog.set_level(logging.WARNING, logger=L.logger.name)
    refused = ConnectionRefusedError(111, "Connection refused")
    with run.onboarded(platform, tmp_path):
        handle = templates.search(run.Proposals([]), n_jobs=1)
        try:
            for _ in range(5):
                handle._record_background_failure("submission", "loop", refused, backoff=False)
            handle._record_background_failure("polling", "loop", refused, backoff=False)
            before_stop = [r.getMessage() for r in caplog.records if "loop failed" in r.getMessage()]
        finally:
            handle.stop()
    line = "submission loop failed (ConnectionRefusedError): [Errno 111] Connection refused"
    other = "polling loop failed (ConnectionRefusedError): [Errno 111] Connection refused"
    assert before_stop == [line, other], before_stop
    logged = [(r.levelname, r.getMessage()) for r in caplog.records if "loop failed" in r.getMessage()]
    assert logged == [("WARNING", line), ("WARNING", other), ("WARNING", f"{line} (5 times)")], logged


def test_a_worker_that_crashes_at_every_start_is_one_traceback_then_its_count_and_one_status_line(
        platform, tmp_path, monkeypatch, caplog):
    # Every worker's context cannot be built: each worker loop crashes at
    # once, and the supervisor starts another, every 0.5 s. The log shows
    # the crash in full once, "worker_loop_crashed" at error level with its
    # traceback, and its count as the search stops: not a traceback a crash.
    # The status says it too, once: a search whose workers evaluate nothing
    # is not one that runs unsaid.
    caplog.set_level(logging.WARNING, logger=L.logger.name)

    def no_context(**kwargs):
        raise RuntimeError("no context")

    with run.onboarded(platform, tmp_path):
        monkeypatch.setattr(L, "SearchContext", no_context)
        handle = templates.search(run.Proposals([]), n_jobs=2)
        try:
            assert wait_until(lambda: len(caplog.records) and handle._worker_start_count >= 8), handle._worker_start_count
            errors = handle.status().errors
        finally:
            handle.stop()
            monkeypatch.undo()
    said = [e for e in errors if e.startswith("Search worker ")]
    assert len(said) == 1, errors
    assert re.fullmatch(r"Search worker -?\d+ of template 'Proposals' failed: RuntimeError: no context; the "
                        r"supervisor starts another worker in its place \(the log has its traceback\)",
                        said[0]), said
    crashes = [r for r in caplog.records if r.getMessage().startswith("worker_loop_crashed")]
    assert all(r.levelname == "ERROR" for r in crashes), crashes
    full, *counted = [r.getMessage() for r in crashes]
    assert full.startswith("worker_loop_crashed\nTraceback (most recent call last):\n"), full
    assert full.endswith("\nRuntimeError: no context"), full
    assert len(counted) == 1 and re.fullmatch(
        r"worker_loop_crashed: RuntimeError: no context \((\d+) times\)", counted[0]), counted
    assert int(re.search(r"\((\d+) times", counted[0]).group(1)) >= 8, counted


def test_the_era_polls_failures_are_logged_once_then_with_their_count(caplog, monkeypatch):
    # The sync manager's era poll fails at every poll: its first failure
    # logged in full, the repeats counted, and the count written once the
    # polls go through again, or another failure comes; at most once a
    # minute while they go on.
    from brindlecap import sync

    caplog.set_level(logging.WARNING, logger=sync.logger.name)
    failures = sync._RepeatedFailure("era poll failed: %s")
    refused = ConnectionRefusedError(111, "Connection refused")
    for _ in range(60):
        failures.failed(refused)
    failures.over()
    failures.failed(refused)
    failures.over()  # once: nothing more to say
    for _ in range(3):
        failures.failed(refused)
    failures.failed(TimeoutError("timed out"))
    monkeypatch.setattr(sync._RepeatedFailure, "EVERY_SECONDS", 0.0)
    failures.failed(TimeoutError("timed out"))
    said = "era poll failed: [Errno 111] Connection refused"
    assert [r.getMessage() for r in caplog.records] == [
        said, f"{said} (60 times)", said, said, f"{said} (3 times)", "era poll failed: timed out",
        "era poll failed: timed out (2 times)"]
    assert {r.levelname for r in caplog.records} == {"WARNING"}
    # What the era thread hands the searches: named values.
    polls = sync.EraPolls()
    assert (polls.failed, polls.last_error, polls.through, polls.last_went_through) == (0, None, 0, True)
