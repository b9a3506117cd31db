"""A search whose data directory is on a small file system that fills up.

    python full_disk_driver.py URL WORKDIR RESULT SIZE_MB JOBS FILL_AT_ROWS HOLD_SECONDS [GIVE_UP_SECONDS] [at=WRITE] [stop=SECONDS]

In a mount namespace of its own (with mount propagation made private, so
nothing of it is seen outside the process), the driver mounts a tmpfs of
SIZE_MB at WORKDIR, onboards an agent there against the loopback platform at
URL (its data directory is WORKDIR/agent), and starts `search()` at JOBS jobs
with a template that proposes distinct graphs, most of them passes, some
five a second at most. Once the search is in its stride (FILL_AT_ROWS
graphs recorded, and a pass of them sent and its status recorded), it fills
the file system to its last byte, holds it full, and frees it:

    HOLD_SECONDS given (> 0)   the disk is full for that long, then freed; the
                               template is let finish once writes go through
                               again, and the driver waits until every graph
                               proposed has its row and every pass its status.
    GIVE_UP_SECONDS given      DATA_FAULT_GIVE_UP_SECONDS is set to it; the disk
                               fills once the first graphs are all recorded and
                               sent, the template then goes on, and the disk
                               stays full (HOLD_SECONDS is ignored) until the
                               search ends on the fault, or a minute at most.

    at=WRITE given             the disk fills at the moment the search begins
                               that write (one of WRITES, below), the first
                               once the search is in its stride; then as for
                               HOLD_SECONDS.
    stop=SECONDS given         the search is stopped that long after the disk
                               is freed, whatever is under way, rather than
                               let finish.

RESULT receives one JSON object: "skip" (why the file system could not be
mounted) alone, or what the test checks: the agent's address, the graphs
proposed (and which of them are noise), the tracking store's rows, the
search's counts once every graph is settled (and whether they came to the
rows kept), the status lines seen while the disk
was full and after it, the search's error, the events of its events file,
the submission and polling paths' lines every 0.5 s while the disk was
full, and the refused commits of the passes' transactions (their text), the
witness that a pass's commit met the full disk.
"""

from __future__ import annotations

import ctypes
import errno
import json
import os
import sys
import threading
import time
import types
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
FILLER = "filler"


def private_tmpfs(target: Path, size_mb: int):
    """None once a tmpfs of `size_mb` is mounted at `target` in a mount
    namespace of this process's own; else why it could not be."""
    if not hasattr(os, "fork") or not sys.platform.startswith("linux"):
        return "mount namespaces are Linux's"
    libc = ctypes.CDLL(None, use_errno=True)

    def call(what, result):
        if result != 0:
            code = ctypes.get_errno()
            return f"{what} failed: {errno.errorcode.get(code, code)} ({os.strerror(code)})"
        return None

    why = call("unshare(CLONE_NEWNS)", libc.unshare(CLONE_NEWNS))
    why = why or call("making / private", libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None))
    target.mkdir(parents=True, exist_ok=True)
    options = f"size={int(size_mb)}m,mode=0700".encode()
    return why or call("mounting a tmpfs", libc.mount(b"tmpfs", os.fsencode(target), b"tmpfs", 0, options))


def fill(directory: Path) -> int:
    """Fill the file system of `directory` to its last byte: a filler file in
    large writes until the disk refuses one, then in single bytes until it
    refuses even one. Returns the filler's size."""
    path = directory / FILLER
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    written = 0
    try:
        for chunk in (b"\0" * (1 << 20), b"\0" * 4096, b"\0"):
            while True:
                try:
                    n = os.write(fd, chunk)
                except OSError as exc:
                    if exc.errno != errno.ENOSPC:
                        raise
                    break
                written += n
                if n < len(chunk):
                    break
    finally:
        os.close(fd)
    return written


def refused_pass_commits():
    """The witness that the full disk met a pass's own commit: from now on,
    the tracking store's transactions for a pass's record and queue row run
    as they are, and the texts of the commits refused are added to the list
    returned."""
    from brindlecap import search_tracking

    refused = []
    opened = search_tracking.SearchTracker._transaction

    def pass_transaction(self):
        scope = opened(self)
        commit = scope.commit

        def noted_commit():
            try:
                return commit()
            except Exception as exc:
                refused.append(str(exc))
                raise

        scope.commit = noted_commit
        return scope

    search_tracking.SearchTracker._transaction = pass_transaction
    return refused


# The writes of the search's path, each told by the first statement of it
# that the search's own connection runs (whitespace folded), or, for the
# receipt journal, by the send whose answer it keeps: the disk fills as
# that write begins, so that it is the write that meets the full disk.
WRITES = {
    # A graph that did not pass: its row, committed without waiting for the disk.
    "rejected-record": "PRAGMA synchronous=NORMAL",
    # A pass: its record and its queue row, one transaction.
    "pass-record-and-queue-row": "INSERT INTO signal_submission_queue",
    # The submission path's claim on a queue row.
    "claim": "UPDATE signal_submission_queue SET in_flight_owner",
    # The attempt row written before the send.
    "attempt": "INSERT INTO signal_submission_attempts",
    # The platform's receipt: the journal file, then its status row.
    "receipt-journal": None,
    # The status row, the evaluation marked sent and the queue row removed.
    "status-row": "INSERT INTO signal_submission_status",
    # A poll's answer.
    "poll-answer": "UPDATE signal_submission_status SET",
}


class FillAt:
    """Fills the disk once, at the first write of `kind` begun after
    `arm()`, on the thread that begins it; `filled` is set then."""

    def __init__(self, kind, directory, tracker):
        self.kind, self._directory = kind, directory
        self.filled = threading.Event()
        self.size = None
        self._armed = False
        self._lock = threading.Lock()
        self._prefix = WRITES[kind]
        if self._prefix is not None:
            tracker._conn.set_trace_callback(self._statement)
        else:
            import brindlecap.search_templates as package

            send = package._submit_signal_payload

            def sent(payload):
                receipt = send(payload)
                self._fire()
                return receipt

            package._submit_signal_payload = sent

    def arm(self):
        self._armed = True

    def _fire(self):
        with self._lock:
            if not self._armed or self.filled.is_set():
                return
            self.size = fill(self._directory)
            self.filled.set()

    def _statement(self, text):
        if self._armed and not self.filled.is_set() and " ".join(text.split()).startswith(self._prefix):
            self._fire()


GIVEN_UP = "Evaluation record not written, the search stopping: "


def records_given_up():
    """The lines of the graphs whose records a stopping search gave up, as
    the search's log says them."""
    import logging

    said = []

    class Said(logging.Handler):
        def emit(self, record):
            text = record.getMessage()
            if text.startswith(GIVEN_UP):
                said.append(text)

    logger = logging.getLogger("brindlecap")
    logger.addHandler(Said(logging.INFO))
    logger.setLevel(logging.INFO)
    return said


class Template:
    """Distinct graphs, most of them passes (every fifth is noise through a
    moving mean and a cross-sectional map, which misses the era's gates),
    until `enough` is set. With `pause_after`, it waits after that many
    graphs until `released` is set."""

    def __init__(self, pause_after=None):
        self.enough = threading.Event()
        self.released = threading.Event()
        self.proposed = []
        self.noise = []
        self._pause_after = pause_after
        self._lock = threading.Lock()
        self._index = 0

    def _next(self):
        import search_kill_driver as driver
        from search_run_support import NOISE

        with self._lock:
            # Some five graphs a second, whatever the jobs: the store's log is
            # still growing (far from its first checkpoint, after which its
            # commits would write over room it already has) when the disk fills.
            if self._index:
                time.sleep(0.2)
            if self._index == self._pause_after:
                self.released.wait(120)
            if self.enough.is_set() or self._index >= 560:
                return None
            self._index += 1
            i = self._index
            if i % 5 == 0:
                n = i // 5
                window = {"type": "int", "node": 2 + n // len(driver.OUTER), "children": []}
                smoothed = {"type": "rotation", "node": driver.SMOOTH, "children": [NOISE, window]}
                graph = {"type": "rotation", "node": driver.OUTER[n % len(driver.OUTER)],
                         "children": [smoothed]}
                self.noise.append(graph)
            else:
                graph = driver.candidate(i - i // 5)
            self.proposed.append(graph)
            return graph

    def __call__(self, ctx):
        while True:
            graph = self._next()
            if graph is None:
                return
            yield graph


def rows(store):
    return [(e["graph"], bool(e["passed"]), e["eval_id"]) for e in store.evaluations()]


def main(url, workdir, result_path, size_mb, jobs, fill_at_rows, hold, give_up=None, at=None,
         stop=None):
    workdir = Path(workdir)
    out = {}
    why = private_tmpfs(workdir, size_mb)
    if why is not None:
        Path(result_path).write_text(json.dumps({"skip": why}))
        return

    import search_kill_driver as driver
    import search_run_support as run
    from search_run_support import Store, wait_until
    import wait_support

    import brindlecap.search_templates as templates
    from brindlecap.search_templates import _legacy as L

    os.environ.pop("BRINDLECAP_DB_URL", None)
    L.POLLING_INTERVAL = 0.2
    if give_up is not None:
        L.DATA_FAULT_GIVE_UP_SECONDS = float(give_up)

    out["refused_pass_commits"] = refused_pass_commits()
    out["given_up"] = records_given_up()

    # Waited out, the disk fills while the passes are being recorded and
    # sent. Outlasting the wait, it fills once the search has sent every pass
    # so far and has nothing to poll, and the next pass is the first write to
    # meet it: the search's end is the pass commit's own.
    template = Template(pause_after=None if give_up is None else 14)
    during, errors, seen_error = [], set(), None
    # The lines of the submission and polling paths' faults as they stood,
    # at most every 0.5 s while the disk was full: (seconds since it
    # filled, the lines).
    timeline = []
    with run.onboarded(types.SimpleNamespace(url=url), workdir) as agent:
        out["address"] = agent.address
        out["data_dir"] = agent.data_dir
        store = Store(agent.tracker)
        fill_at = None if at is None else FillAt(at, workdir, agent.tracker)
        handle = templates.search(template, n_jobs=jobs)
        try:
            # The search in its stride: graphs recorded, and the submission
            # path through a whole send (a pass sent and its status kept),
            # the passes after it being recorded and sent as the disk fills.
            if give_up is None:
                recording = wait_until(lambda: len(store.evaluations()) >= fill_at_rows
                                       and store.statuses())
            else:
                recording = wait_until(lambda: len(template.proposed) == 14
                                       and run.settled(store, template.proposed))
            if not recording:
                raise AssertionError(f"the search recorded too little: {handle.status()}")
            # The store's log emptied first: a log that kept its size takes the
            # next commits into room it already has, and they would not meet
            # the full disk at all.
            for _ in range(200):
                if store.rows("PRAGMA wal_checkpoint(TRUNCATE)")[0][0] == 0:
                    break
                time.sleep(0.05)
            if fill_at is None:
                out["filled"] = fill(workdir)
            else:
                fill_at.arm()
                if not fill_at.filled.wait(wait_support.DEADLINE):
                    raise AssertionError(f"the search began no {at} write: {handle.status()}")
                out["filled"] = fill_at.size
            template.released.set()
            out["rows_at_fill"] = len(store.evaluations())
            started = time.monotonic()
            limit = 60.0 if give_up is not None else float(hold)
            while time.monotonic() - started < limit:
                try:
                    status = handle.status()
                except L.SearchError as exc:
                    seen_error = exc
                    break
                errors.update(status.errors)
                at = time.monotonic() - started
                if not timeline or at - timeline[-1][0] >= 0.5:
                    timeline.append((at, [e for e in status.errors
                                          if e.startswith(("Submission ", "Polling "))]))
                time.sleep(0.1)
            out["held_seconds"] = time.monotonic() - started
            try:
                during = list(handle.status().errors)
            except L.SearchError as exc:
                seen_error = seen_error or exc
            os.unlink(workdir / FILLER)
            if stop is not None:
                # Stopped soon after, whatever is under way: a pass waiting
                # to write again, a receipt not yet recorded.
                time.sleep(stop)
                template.enough.set()
                handle.stop()
                out["waiting"] = [str(e) for (e,) in store.rows(
                    "SELECT eval_id FROM signal_submission_queue UNION ALL "
                    "SELECT eval_id FROM signal_submission_retry")]
            elif give_up is None and seen_error is None:
                # Writes go through again: a few more graphs, then the rest
                # of the work (every graph recorded, every pass sent).
                freed_at = len(store.evaluations())
                wait_until(lambda: len(store.evaluations()) >= freed_at + 5)
                template.enough.set()

                def settled():
                    recorded = rows(store)
                    passes = {e for _, passed, e in recorded if passed}
                    return (len(recorded) >= len(template.proposed)
                            and passes <= set(store.statuses()) and store.waiting() == 0)

                out["settled"] = wait_until(settled)

                # The search's own counts of what it kept: the evaluations
                # the store holds, the passes it recorded as sent, nothing
                # said queued or retrying (the store's counts are read on the
                # search's clock, so they are waited for).
                def counts():
                    status = handle.status()
                    return {"total_evaluated": status.total_evaluated, "total_found": status.total_found,
                            "submission_queued": status.submission_queued,
                            "submission_retrying": status.submission_retrying}

                def counted():
                    recorded = rows(store)
                    return counts() == {"total_evaluated": len(recorded),
                                        "total_found": sum(1 for _, passed, _ in recorded if passed),
                                        "submission_queued": 0, "submission_retrying": 0}

                out["counted"] = wait_until(counted)
                out["counts"] = counts()
                try:
                    out["final_errors"] = list(handle.status().errors)
                except L.SearchError as exc:
                    seen_error = exc
        finally:
            template.enough.set()
            template.released.set()
            handle.stop()
        key = driver.canonical_key
        out["proposed"] = [key(g) for g in template.proposed]
        out["noise"] = [key(g) for g in template.noise]
        out["rows"] = [(key(json.loads(g)) if g else None, passed, e) for g, passed, e in rows(store)]
        out["statuses"] = {str(e): s for e, (s, _) in store.statuses().items()}
        store.close()
    # The events the search announced, its end's among them, as the events
    # file holds them (read while the disk is free again).
    from brindlecap import callbacks

    events = Path(agent.data_dir) / callbacks.EVENTS_FILE
    out["events"] = [json.loads(line) for line in events.read_text().splitlines()] \
        if events.exists() else []
    out["errors_seen"] = sorted(errors)
    out["during_errors"] = during
    out["timeline"] = timeline
    if seen_error is not None:
        out["search_error"] = {"code": seen_error.error_code, "advice": seen_error.recovery_advice,
                               "errors": list(seen_error.status.errors)}
    Path(result_path).write_text(json.dumps(out))


if __name__ == "__main__":
    named = dict(a.split("=", 1) for a in sys.argv[1:] if a.startswith(("at=", "stop=")))
    args = [a for a in sys.argv[1:] if not a.startswith(("at=", "stop="))]
    main(args[0], args[1], args[2], int(args[3]), int(args[4]), int(args[5]), float(args[6]),
         *(float(a) for a in args[7:8]), at=named.get("at"),
         stop=float(named["stop"]) if "stop" in named else None)
