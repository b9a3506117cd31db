"""A child process of the answer-id tests: the README's session (the tiny era
served by the loopback platform, a fresh agent registered with the demo
invite code, a search), with a platform that answers every signal submission
with {"submission_id": NaN}. The search's template proposes the era's planted
signal and then waits.

    python answer_ids_driver.py FOLDER stop
        Once the search has refused two answers (the path's back-off and the
        refused pass's retry row made due at once, so the second comes soon),
        the session prints what it
        saw, stops the search and prints the status after the stop; the
        interpreter then exits.

    python answer_ids_driver.py FOLDER exit
        The same, without the stop: the interpreter exits with the search
        running, and its exit stops it.

    python answer_ids_driver.py FOLDER failed
        The platform answers well, but the tracking store refuses every
        status row (a trigger of the database's own), so the search ends with
        BACKGROUND_TASK_FAILED from the submission path; the session reads
        status() (the error), stops the search and reads status() again.

The last line of the output is one JSON object.
"""

from __future__ import annotations

import json
import os
import sqlite3
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from devtools import demo  # noqa: E402
from devtools.platform.testing import DEFAULT_INVITE_CODE, platform_root, running_platform  # noqa: E402

from brindlecap.joinflow import configure, register  # noqa: E402
from brindlecap.search_templates import search  # noqa: E402
# The tests' deadline for an event, in this driver's own process too.
if "wait_support" not in sys.modules:
    sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from wait_support import DEADLINE  # noqa: E402

PLANTED = demo.rank(demo.feature("alpha_a"))
ended = threading.Event()


def planted_then_wait(ctx):
    yield PLANTED
    while not ended.wait(0.2):
        pass


def refused(status):
    total = 0
    for line in status.errors:
        if line.startswith("The submissions are held back by answers without a usable id"):
            total += int(line.rsplit("(", 1)[1].split()[0]) if line.endswith(" times)") else 1
    return total


def main(folder, mode):
    era = platform_root(f"{folder}/era", profile="tiny")
    with running_platform(era) as platform:
        configure(server_url=platform.url, data_dir=f"{folder}/agent")
        register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
        if mode != "failed":
            platform.state.add_fault({"action": "body",
                                      "match": {"path": "/signals", "method": "POST"},
                                      "times": 1_000_000, "text": '{"submission_id": NaN}',
                                      "status": 202})
        handle = search(planted_then_wait, n_jobs=1)
        handle._submission_backoff_seconds = 0.2
        if mode == "failed":
            print(json.dumps(failed_end(handle)), flush=True)
            return
        end = time.monotonic() + DEADLINE
        status = handle.status()
        while refused(status) < 2 and time.monotonic() < end:
            time.sleep(0.1)
            with handle._lock:
                handle._submission_backoff_seconds = 0.2
                handle._submission_backoff_until = 0.0
            retries_due(handle)
            status = handle.status()
        tracker = handle._tracker
        rows = tracker._conn.execute("SELECT COUNT(*) FROM signal_submission_status").fetchone()[0]
        seen = {"refused": refused(status), "running": status.running, "rows": rows,
                "errors": status.errors}
        if mode == "stop":
            handle.stop()
            seen["stopped"] = bool(handle._stopped)
            seen["final_running"] = handle.status().running
        print(json.dumps(seen), flush=True)


def retries_due(handle):
    own = sqlite3.connect(handle._tracker._db_path, isolation_level=None, timeout=30)
    own.execute("UPDATE signal_submission_retry SET retry_after = 0 WHERE retry_after > 0")
    own.close()


def error_code(handle):
    try:
        handle.status()
    except Exception as exc:  # the search's SearchError
        return getattr(exc, "error_code", repr(exc))
    return None


def failed_end(handle):
    own = sqlite3.connect(handle._tracker._db_path, isolation_level=None)
    own.execute("CREATE TRIGGER refuse_status_rows BEFORE INSERT ON signal_submission_status "
                "BEGIN SELECT RAISE(ABORT, 'the store refuses status rows'); END")
    own.close()
    end = time.monotonic() + DEADLINE
    while handle._fatal_error is None and time.monotonic() < end:
        with handle._lock:  # short waits between the record's attempts
            handle._submission_backoff_seconds = min(handle._submission_backoff_seconds, 0.2)
            handle._submission_backoff_until = min(handle._submission_backoff_until,
                                                   time.monotonic() + 0.2)
        time.sleep(0.1)
    seen = {"code": error_code(handle)}
    handle.stop()
    seen["stopped"] = bool(handle._stopped)
    seen["code_after_stop"] = error_code(handle)
    return seen

if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
