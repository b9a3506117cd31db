"""A search in a process of its own whose evaluations meet a fault of the
machine for a while (the process's open-file limit, or its memory check):

    python machine_fault_driver.py URL DATA_DIR FAULT SECONDS TEMPLATE JOBS [GIVE_UP]

Onboards DATA_DIR against the loopback platform at URL and starts `search()`
with JOBS workers. TEMPLATE is "genetic" (the package's default template) or
"passing": the planted pass, then, once the fault is on, a graph whose
operator's module is loaded at its first use and the passing graphs
`candidate(1)` to `candidate(12)`. The first verdict is written before the
fault begins (what the search keeps of the era is read by then). FAULT is:

    descriptors  the soft RLIMIT_NOFILE at the lowest free descriptor (at 3,
                 below every descriptor but the standard three, with GIVE_UP)
    memory-enomem   psutil.virtual_memory raises OSError(ENOMEM)
    memory-broken   psutil.virtual_memory raises a RuntimeError of its own

The fault lasts SECONDS (the search's own threads run meanwhile), and at
least until an evaluation has met it (its line in the status), then is
over; with GIVE_UP (the search's DATA_FAULT_GIVE_UP_SECONDS) it lasts until
the search has ended. The driver waits until the search has evaluated what
it took (or ended), stops it, and prints one JSON line: the status's errors
and counts, the status's errors as they were every 0.2 s while the fault
lasted, the search's error (code, message, advice, description) if it
ended, how many rows the store held when the fault ended, and every row of
the store; with GIVE_UP, the status before the fault and that of the
search's error, and the events the search announced.
"""

from __future__ import annotations

import contextlib
import errno
import json
import os
import sqlite3
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import search_kill_driver as driver  # noqa: E402
import wait_support  # noqa: E402
from search_run_support import soft_open_file_limit  # noqa: E402


LOADED_AT_FIRST_USE = {"type": "rotation", "node": "latitudinal_regression_cb24e7", "children": [
    {"type": "feature", "node": "alpha_a", "children": []},
    {"type": "feature", "node": "noise", "children": []}]}


def lowest_free_descriptor():
    fd = os.open(os.devnull, os.O_RDONLY)
    os.close(fd)
    return fd


@contextlib.contextmanager
def fault_on(kind, lasting=False):
    if kind == "descriptors":
        # At the lowest free descriptor, a descriptor below it that another
        # thread closes (a socket) lets one open through, and the evaluation
        # that takes it ends the fault. A fault that is to last lets none
        # through: the limit below every descriptor but the standard three.
        with soft_open_file_limit(3 if lasting else lowest_free_descriptor()):
            yield
        return
    import psutil

    real = psutil.virtual_memory

    def failing():
        if kind == "memory-enomem":
            raise OSError(errno.ENOMEM, os.strerror(errno.ENOMEM))
        raise RuntimeError("no memory report")

    psutil.virtual_memory = failing
    try:
        yield
    finally:
        psutil.virtual_memory = real


def rows(db_path):
    conn = sqlite3.connect(db_path, timeout=30.0)
    try:
        return [dict(zip(("graph", "passed", "rejection_reason", "failure_reason",
                          "failure_detail"), r))
                for r in conn.execute("SELECT graph_json, passed_thresholds, rejection_reason, "
                                      "failure_reason, failure_detail FROM signal_evaluations "
                                      "ORDER BY eval_id")]
    finally:
        conn.close()


def _status_fields(status):
    return {"running": status.running, "era": status.era, "total_found": status.total_found,
            "total_evaluated": status.total_evaluated,
            "elapsed_seconds": status.elapsed_seconds, "error_code": status.error_code}


def main(url, data_dir, kind, seconds, template, jobs, give_up=None):
    import brindlecap._runtime as rt
    import brindlecap.joinflow as joinflow
    from devtools.platform.testing import DEFAULT_INVITE_CODE

    joinflow.configure(server_url=url, data_dir=data_dir)
    joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    import brindlecap.search_templates as templates
    from brindlecap.search_templates import _legacy as L

    L.POLLING_INTERVAL = 0.2
    if give_up is not None:
        L.DATA_FAULT_GIVE_UP_SECONDS = float(give_up)
    db_path = rt.get_runtime().search_tracker._db_path
    placed = threading.Event()
    graphs = [driver.candidate(i) for i in range(1, 13)]

    def proposals(ctx):
        yield driver.candidate(0)
        placed.wait(120)
        # First, a graph whose operator's module is loaded at its first use:
        # the loader meets the fault too (out of descriptors, it cannot open
        # the module's file).
        yield LOADED_AT_FIRST_USE
        yield from graphs

    handle = templates.search("genetic" if template == "genetic" else proposals, n_jobs=jobs)
    out = {"graphs": [driver.graph_key(g) for g in graphs]}

    def wait_for(predicate):
        return bool(wait_support.wait(predicate))

    def ended():
        try:
            handle.status()
        except L.SearchError as exc:
            return exc
        return None

    def status_now():
        """The status, or None once the search has ended on its error (it
        may end between any two looks)."""
        try:
            return handle.status()
        except L.SearchError:
            return None

    assert wait_for(lambda: rows(db_path)), "no first verdict"
    if give_up is not None:
        # The first pass found (sent and its answer kept) before the fault.
        def found_one():  # or the search has ended
            now = status_now()
            return now is None or now.total_found >= 1

        assert wait_for(found_one), "no pass found"
        before = handle.status()
        out["status_before"] = {"era": before.era, "total_found": before.total_found,
                                "total_evaluated": before.total_evaluated,
                                "elapsed_seconds": before.elapsed_seconds}
    seen = []
    with fault_on(kind, lasting=give_up is not None):
        placed.set()
        began = time.monotonic()

        def met():
            # An evaluation has met it: on a busy machine the workers may
            # reach none within the fault's seconds, so it lasts until one
            # has (the line that says so is the event).
            return any(e.startswith("Evaluation failed on an error of the system")
                       for errors in seen for e in errors)

        while (time.monotonic() < began + seconds or (give_up is not None and not ended())
               or (give_up is None and not met())):
            if time.monotonic() > began + seconds + 120:
                break
            # The status as it is while the fault lasts (no file is opened
            # for it).
            now = status_now()
            if now is not None:
                seen.append(list(now.errors))
            time.sleep(0.2)
    over = time.monotonic()
    out["rows_at_end_of_fault"] = len(rows(db_path))
    if template == "genetic":
        # A few more graphs after the fault.
        wait_for(lambda: ended() or len(rows(db_path)) >= out["rows_at_end_of_fault"] + 20)
    else:
        keys = set(out["graphs"])
        wait_for(lambda: ended() or keys <= {driver.graph_key(json.loads(r["graph"]))
                                             for r in rows(db_path)})
    status = status_now()
    error = ended() if status is None else None
    if error is None:
        out["running"] = status.running
        out["errors"] = list(status.errors)
    else:
        out["error"] = {"code": error.error_code, "message": str(error),
                        "advice": error.recovery_advice,
                        "errors": list(error.status.errors)}
        out["error_status"] = _status_fields(error.status)
    handle.stop()
    if error is None:
        out["total_evaluated"] = handle.status().total_evaluated
    else:
        # As the search's threads left it: the worker that ended it has
        # finished its account of the end. Its last status, as the error a
        # stopped search raises gives it.
        final = ended()
        out["error"]["message"] = str(final)
        out["error"]["description"] = final.status.error_description
        out["error_status_after_stop"] = _status_fields(final.status)
        out["total_evaluated"] = None
    events = os.path.join(data_dir, "search-events.jsonl")
    out["events"] = ([json.loads(line) for line in open(events).read().splitlines()]
                     if os.path.exists(events) else [])
    out["during"] = seen
    out["fault_seconds"] = over - began
    out["rows"] = rows(db_path)
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5],
         int(sys.argv[6]), *sys.argv[7:8])
