"""Sending queued payloads to the loopback platform: the submission thread,
the fate of a payload after each kind of answer, the idempotency key and the
local checks made before any request; on SQLite and on PostgreSQL."""

import os
import sys
import threading
import itertools
import time
import uuid

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from queue_support import StandInHandle, _legacy, enqueue, new_eval, platform_body, tracker  # noqa: E402,F401
from test_submission_polling import online, platform  # noqa: E402,F401


_NONCES = (f"{uuid.uuid4().hex}-{i}" for i in itertools.count())


class SendingHandle(StandInHandle):
    """The stand-in handle with the state the send path reads."""

    def __init__(self, tracker, sync_mgr=None):
        super().__init__(tracker)
        self._submission_start_lock = threading.Lock()
        self._submission_wakeup = threading.Event()
        self._sync_mgr = sync_mgr
        self._submission_discarded = 0
        self._submission_rejected = 0
        self._fatal_error = None

    def _submission_start_guard(self):
        return self._submission_start_lock

    def _record_background_failure(self, component, operation, exc, backoff=True):
        super()._record_background_failure(component, operation, exc, backoff)
        if backoff:
            with self._lock:
                self._submission_backoff = True
                self._submission_backoff_until = time.monotonic() + 0.2


@pytest.fixture
def nudges(monkeypatch):
    fired = []
    monkeypatch.setattr(_legacy, "_safe_update_nudge", lambda trigger, **kw: fired.append(trigger))
    return fired


def signal_payload(tracker, body, **extra):
    payload = dict(body, eval_id=new_eval(tracker), submission_type="signal", era_number=1, **extra)
    # A graph of its own: the platform outlives one test, and equal bodies
    # share one idempotency key there.
    payload["graph"] = {"op": "x", "n": payload["eval_id"], "nonce": next(_NONCES)}
    return payload


def platform_log(server, path="/signals"):
    return [e for e in server.admin.log() if e["method"] == "POST" and e["path"] == path]


def run_until(handle, done, timeout=30.0):
    """Runs the submission thread until `done()` holds, then stops it."""
    thread = threading.Thread(target=handle._submission_loop, name="submission_thread", daemon=True)
    thread.start()
    deadline = time.monotonic() + timeout
    try:
        while not done() and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        handle._stop_event.set()
        handle._submission_wakeup.set()
        thread.join(10)
    assert not thread.is_alive()
    return done()


def statuses(tracker):
    return tracker._conn.execute(
        "SELECT eval_id, submission_id FROM signal_submission_status ORDER BY status_id").fetchall()


# ---------------------------------------------------------------- end to end


def test_every_payload_reaches_one_submission_through_faults(tracker, online, nudges, monkeypatch):
    """Resets before and after the commit, a 503 burst and a 429 asking for a
    wait: each queued payload ends with exactly one submission at the
    platform, and the status rows name exactly those submissions."""
    token = _legacy._get_submission_token()
    body = platform_body(online, token)
    before = {s["submission_id"] for s in online.admin.submissions()}
    h = SendingHandle(tracker)
    payloads = [signal_payload(tracker, body) for _ in range(4)]
    for p in payloads:
        enqueue(tracker, p)
    online.admin.fault("/signals", "reset", method="POST")
    online.admin.fault("/signals", "reset_after_commit", method="POST")
    online.admin.fault("/signals", "status", method="POST", status=503, times=3)
    online.admin.fault("/signals", "status", method="POST", status=429, retry_after=1,
                       body={"error": "rate_limited", "retry_after": 1})
    # The back-off periods are shortened so that the test runs in seconds.
    h._submission_backoff_seconds = 0.05
    monkeypatch.setattr(_legacy, "_submission_backoff_sleep", lambda s: time.sleep(min(s, 0.05)))

    def cut_back(*a, **k):
        with h._lock:
            h._submission_backoff_seconds = min(h._submission_backoff_seconds, 0.05)
            h._submission_backoff_until = min(h._submission_backoff_until, time.monotonic() + 0.05)
    monkeypatch.setattr(h, "_update_submission_counts", cut_back)

    def all_recorded():
        return len(statuses(tracker)) == len(payloads)
    assert run_until(h, all_recorded), (statuses(tracker), h.errors, h.failures)

    rows = statuses(tracker)
    assert sorted(r[0] for r in rows) == sorted(p["eval_id"] for p in payloads)
    new = {s["submission_id"] for s in online.admin.submissions()} - before
    assert new == {r[1] for r in rows} and len(new) == len(payloads)
    assert h._submission_rejected == 0 and h.errors == []
    assert tracker._conn.execute("SELECT COUNT(*) FROM signal_submission_queue").fetchone()[0] == 0
    assert tracker._conn.execute("SELECT COUNT(*) FROM signal_submission_retry").fetchone()[0] == 0
