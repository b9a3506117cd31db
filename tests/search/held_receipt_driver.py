"""A pass the platform took while the data directory's disk is full, and
the search that sent it ending before its receipt could be kept.

    python held_receipt_driver.py URL WORKDIR RESULT END

In a mount namespace of its own, the driver mounts a small tmpfs at WORKDIR
(see full_disk_driver.py), onboards an agent there against the loopback
platform at URL, and starts `search()` over three passes with their sends
held back. Once all three are queued and the first send is on its way, it
fills the file system to its last byte and lets the send go: the platform
takes the pass, and neither the receipt journal nor the store can keep its
receipt. The search then ends while it waits: END "stopped" stops it 2 s
into the fault; "given-up" lowers DATA_FAULT_GIVE_UP_SECONDS to 2 s and
waits for the search to end on DISK_FULL, then stops it. The disk is freed,
and a new search in the same process, with nothing to propose, is started.

RESULT receives one JSON object: "skip" (why the file system could not be
mounted) alone, or the agent's address, what the store held once the first
search had ended (status rows, queue rows and their claims), how long the
new search took to record each pass, the store's rows at the end, the
search error of the first search, and every send made (the graph and the
idempotency key).
"""

from __future__ import annotations

import json
import os
import sys
import threading
import time
import types
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def main(url, workdir, result_path, end):
    import full_disk_driver as disk

    workdir = Path(workdir)
    why = disk.private_tmpfs(workdir, 64)
    if why is not None:
        Path(result_path).write_text(json.dumps({"skip": why}))
        return

    import search_run_support as run
    from search_run_support import Store, wait_until
    import wait_support

    import brindlecap.search_templates as templates
    from brindlecap.search_templates import _legacy as L

    os.environ.pop("BRINDLECAP_DB_URL", None)
    L.POLLING_INTERVAL = 0.2
    if end == "given-up":
        L.DATA_FAULT_GIVE_UP_SECONDS = 2.0

    real_send = templates._submit_signal_payload
    let_go, on_its_way, taken = threading.Event(), threading.Event(), threading.Event()
    sends = []

    def held_send(payload):
        on_its_way.set()
        assert let_go.wait(120)
        sends.append([run.graph_key(payload.get("graph")), payload.get("idempotency_key")])
        receipt = real_send(payload)
        taken.set()
        return receipt

    templates._submit_signal_payload = held_send
    out = {"sends": sends}
    graphs = [run.PLANTED, run.passing(1), run.passing(2)]
    with run.onboarded(types.SimpleNamespace(url=url), workdir) as agent:
        out["address"] = agent.address
        store = Store(agent.tracker)
        handle = templates.search(run.Proposals(graphs), n_jobs=1)
        try:
            queued = wait_until(lambda: on_its_way.is_set() and len(store.evaluations()) == 3
                                and store.waiting() == 3)
            if not queued:
                raise AssertionError(f"the passes were not queued: {handle.status()}")
            for _ in range(200):
                if store.rows("PRAGMA wal_checkpoint(TRUNCATE)")[0][0] == 0:
                    break
                time.sleep(0.05)
            disk.fill(workdir)
            filled = time.monotonic()
            let_go.set()
            out["taken"] = taken.wait(60)
            if end == "stopped":
                time.sleep(max(0.0, filled + 2.0 - time.monotonic()))
            else:
                deadline = time.monotonic() + wait_support.DEADLINE
                while time.monotonic() < deadline:
                    try:
                        handle.status()
                    except L.SearchError as exc:
                        out["search_error"] = exc.error_code
                        break
                    time.sleep(0.1)
        finally:
            let_go.set()
            handle.stop()
        out["ended_after"] = time.monotonic() - filled
        out["statuses_at_end"] = len(store.statuses())
        out["claims_at_end"] = store.rows("SELECT in_flight_owner IS NOT NULL FROM signal_submission_queue")
        os.unlink(workdir / disk.FILLER)

        # The next search, the disk freed: each pass recorded, and when.
        began = time.monotonic()
        again = templates.search(run.Proposals([]), n_jobs=1)
        recorded = {}
        try:
            def each_recorded():
                for e in store.statuses():
                    recorded.setdefault(str(e), time.monotonic() - began)
                return len(recorded) == len(graphs) and store.waiting() == 0

            out["settled"] = wait_until(each_recorded)
        finally:
            again.stop()
        out["recorded_after"] = recorded
        out["statuses"] = {str(e): s for e, (s, _) in store.statuses().items()}
        out["waiting"] = store.waiting()
        store.close()
    Path(result_path).write_text(json.dumps(out))


if __name__ == "__main__":
    main(*sys.argv[1:5])
