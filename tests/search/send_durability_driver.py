"""A search's submission thread in a process of its own, for the send
durability test: drains the persistent queue of a data directory to the
loopback platform through the real send path, until it is idle.

    python send_durability_driver.py DATA_DIR URL TOKEN"""

import os
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from queue_support import StandInHandle, _legacy, make_tracker  # noqa: E402

from brindlecap.submit import SignalServiceClient  # noqa: E402


def main():
    data_dir, url, token = sys.argv[1:4]
    # A dead process's claims lapse quickly here, so that the next process can
    # take its rows over within the test's time.
    _legacy.SUBMISSION_QUEUE_LEASE_SECONDS = 0.2
    _legacy._build_signal_service_client = lambda timeout=30.0: SignalServiceClient(url, token)
    tracker = make_tracker(data_dir)

    class Handle(StandInHandle):
        def __init__(self):
            super().__init__(tracker, owner=str(uuid.uuid4()))
            self._submission_start_lock = threading.Lock()
            self._submission_wakeup = threading.Event()
            self._sync_mgr = None
            self._submission_discarded = self._submission_rejected = 0
            self._fatal_error = None

        def _submission_start_guard(self):
            return self._submission_start_lock

    handle = Handle()
    handle._replay_receipt_journal()
    print("ready", flush=True)
    thread = threading.Thread(target=handle._submission_loop, daemon=True)
    thread.start()
    idle = 0
    while idle < 4:
        time.sleep(0.25)
        queued = tracker._conn.execute("SELECT COUNT(*) FROM signal_submission_queue").fetchone()[0]
        retried = tracker._conn.execute("SELECT COUNT(*) FROM signal_submission_retry").fetchone()[0]
        idle = idle + 1 if queued + retried == 0 else 0
    handle._stop_event.set()
    handle._submission_wakeup.set()
    thread.join(30)
    print("drained", handle._submission_rejected, handle.errors, flush=True)


if __name__ == "__main__":
    main()
