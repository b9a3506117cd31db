"""A submission process for the durability test: drains the persistent queue
of a data directory to the loopback platform, and can kill itself with
SIGKILL at a chosen point of the road of one payload.

    python durability_driver.py DATA_DIR URL TOKEN [PHASE COUNT]

PHASE is one of claim, send, journal, status: the process dies right after
the COUNT-th claim, send, journal write or status write. The send itself
stands in for the handle's send step: the signal-service client with the
payload's idempotency key."""

import os
import signal
import sys
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from queue_support import StandInHandle, _legacy, make_tracker  # noqa: E402

from brindlecap.submit import SignalServiceClient  # noqa: E402

BODY_KEYS = ("graph", "named_universe", "signal_pool_name", "is_stats", "is_pnl_mi",
             "expression_elapsed_seconds", "idempotency_key", "client_manifest_version",
             "client_manifest_market_id", "client_manifest_era_number")


def main():
    data_dir, url, token = sys.argv[1:4]
    phase, count = (sys.argv[4], int(sys.argv[5])) if len(sys.argv) > 5 else (None, 0)
    seen = {"claim": 0, "send": 0, "journal": 0, "status": 0}

    def reached(name):
        seen[name] += 1
        if name == phase and seen[name] == count:
            os.kill(os.getpid(), signal.SIGKILL)

    class Driven(StandInHandle):
        def _peek_submission_payload(self):
            payload = super()._peek_submission_payload()
            if payload:
                reached("claim")
            return payload

        def _append_receipt_journal(self, payload, receipt, required=False):
            key = super()._append_receipt_journal(payload, receipt, required=required)
            reached("journal")
            return key

        def _record_submission_and_delete_queue(self, payload, receipt):
            super()._record_submission_and_delete_queue(payload, receipt)
            reached("status")

    # A dead process's claims lapse quickly here, so that the next process can
    # take its rows over within the test's time.
    _legacy.SUBMISSION_QUEUE_LEASE_SECONDS = 0.2
    tracker = make_tracker(data_dir)
    handle = Driven(tracker, owner=str(uuid.uuid4()))
    print("ready", flush=True)
    client = SignalServiceClient(url, token)
    idle = 0
    while idle < 3:
        payload = handle._dequeue_submission_payload()
        if payload is None:
            idle += 1
            import time

            time.sleep(0.25)
            continue
        idle = 0
        body = {k: payload.get(k) for k in BODY_KEYS}
        answer = client.submit_signal(**body)
        if answer.status_code not in (200, 202) or not answer.submission_id:
            raise SystemExit(f"send refused: {answer.status_code} {answer.error}")
        reached("send")
        handle._handle_submission_success(payload, _legacy._ReceiptRecord(answer.submission_id))
    print("drained", handle._total_found, flush=True)


if __name__ == "__main__":
    main()
