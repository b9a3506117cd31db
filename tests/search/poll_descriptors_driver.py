"""A search in a process of its own whose status polls meet the process out
of descriptors for a while (the open-file limit stays in this process):

    python poll_descriptors_driver.py URL DATA_DIR COUNT ANSWERED SECONDS

Onboards DATA_DIR against the platform at URL (the tests' proxy in front of
the loopback) and starts `search()` at three jobs over the passing graphs
`candidate(1000)` to `candidate(1000 + COUNT - 1)`. Once every one of them
is sent and pending, the soft RLIMIT_NOFILE comes down to the lowest free
descriptor: a poll's socket then meets EMFILE, but where a poll under way
(one the platform holds) closes its own socket and frees a place. The limit
stays down SECONDS, and at least until the polling path's line of the
shortage has been said again after its pause; then it is raised again. The
driver waits until ANSWERED submissions have their verdict (those whose
polls the platform holds stay pending), stops the search and
prints one JSON line: the limit, the status's errors every 0.2 s while the
limit was down and after it, and each submission's status by its id.
"""

from __future__ import annotations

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
from machine_fault_driver import lowest_free_descriptor  # noqa: E402
from search_run_support import soft_open_file_limit  # noqa: E402


def statuses(db_path):
    """submission id -> its status, of the submissions sent."""
    conn = sqlite3.connect(db_path, timeout=30.0)
    try:
        return dict(conn.execute("SELECT submission_id, status FROM signal_submission_status "
                                 "WHERE submission_id IS NOT NULL"))
    finally:
        conn.close()


def main(url, data_dir, count, answered_count, seconds):
    import brindlecap._runtime as rt
    import brindlecap.joinflow as joinflow
    from devtools.platform.testing import DEFAULT_INVITE_CODE

    joinflow.configure(server_url=url, data_dir=data_dir)
    joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    import brindlecap.search_templates as templates

    db_path = rt.get_runtime().search_tracker._db_path
    graphs = [driver.candidate(1000 + i) for i in range(count)]
    done = threading.Event()

    def proposals(ctx):
        yield from graphs
        done.wait(600)

    handle = templates.search(proposals, n_jobs=3)
    seen, out = [], {}

    def look():
        errors = list(handle.status().errors)  # opens no file
        seen.append(errors)
        return errors

    def polling_said_again():
        # The polling path's line of the shortage, counted more than once:
        # polls met it after the pause it takes.
        return any(e.startswith("Polling failed on an error of the system: EMFILE")
                   and e.endswith(" times)") for e in seen[-1])

    try:
        assert wait_support.wait(lambda: len(statuses(db_path)) == count), "not all sent"
        out["limit"] = lowest_free_descriptor()
        with soft_open_file_limit(out["limit"]):
            began = time.monotonic()
            while time.monotonic() < began + 120:
                look()
                if time.monotonic() >= began + seconds and polling_said_again():
                    break
                time.sleep(0.2)
        out["during"], seen[:] = list(seen), []

        def answered():
            look()
            return sum(s == "signal_found" for s in statuses(db_path).values()) >= answered_count

        wait_support.wait(answered, step=0.2)
        # The line of the shortage says it over at the polls' next pass.
        wait_support.wait(lambda: not [e for e in look() if e.startswith("Polling failed on")],
                          step=0.2)
        out["after"] = seen
        out["statuses"] = statuses(db_path)
    finally:
        done.set()
        handle.stop()
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
