"""A stand-in search handle for the queue and submission tests.

The search handle class is built in another area of the search module and is
not on this branch yet; this stand-in takes the module's queue mixin as its
base and carries the handle attributes and failure accounting those
operations use, so that they run against the real tracking store."""

import queue
import threading
import time

import pytest

from entry_support import load_legacy

# The runtime names the module needs at load may still be landing.
_legacy = load_legacy()


class StandInHandle(_legacy._SubmissionQueueMixin):
    def __init__(self, tracker, owner="owner-A"):
        self._tracker = tracker
        self._tracker_write_lock = threading.RLock()
        self._lock = threading.Lock()
        self._submission_owner = owner
        self._finished_queue_ids = set()
        self._tracker_uses_persistent_store = _legacy._tracker_uses_persistent_store(tracker)
        self._submission_claim_columns_ready = False
        self._retry_claim_columns_ready = False
        self._submission_queue = queue.Queue()
        self._queue_empty = queue.Empty
        self._retry_queue = []
        self._pending_receipts_by_queue_id = {}
        self._stop_event = threading.Event()
        self._submission_degraded = False
        self.aborted = False
        self._data_dir = getattr(tracker, "_data_dir", None)
        self._pending_submissions = {}
        self._total_found = 0
        self._submission_backoff = False
        self._submission_backoff_seconds = 5.0
        self._submission_backoff_until = 0.0
        self.errors = []
        self.failures = []
        self.resets = []
        self.count_updates = 0

    def _replacement_abort_requested(self):
        return self.aborted

    def _update_submission_counts(self):
        self.count_updates += 1

    def _append_error(self, message):
        self.errors.append(message)

    def _maybe_fire_discovery_rate_declining_nudge(self):
        pass

    def _record_background_failure(self, component, operation, exc, backoff=True):
        self.failures.append((component, operation, type(exc).__name__, str(exc), backoff))

    def _reset_background_failures(self, component):
        self.resets.append(component)


@pytest.fixture(params=["sqlite", "postgres"])
def tracker(request, monkeypatch, tmp_path):
    """The tracking store of a fresh data directory, on SQLite or on a fresh
    database of the throwaway PostgreSQL cluster."""
    if request.param == "postgres":
        monkeypatch.setenv("BRINDLECAP_DB_URL", request.getfixturevalue("postgres_db"))
    else:
        monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    store = make_tracker(str(tmp_path / "data"))
    yield store
    store.close()


def make_tracker(data_dir):
    from brindlecap.identity import resolve_identity_for_data_dir
    from brindlecap.search_tracking import SearchTracker

    return SearchTracker(data_dir, identity=resolve_identity_for_data_dir(data_dir, wallet_address="0xABC"))


def new_eval(tracker, era=1):
    return tracker.record_signal_evaluation({"op": "x"}, None, era, True, "core", "{}", signal_pool_id="pool-1")


def queue_payload(eval_id, era=1, **extra):
    payload = {"eval_id": eval_id, "submission_type": "signal", "era_number": era, "signal_pool_name": "pool-1"}
    payload.update(extra)
    return payload


def enqueue(tracker, payload, priority=0, text=None):
    if text is None:
        text = _legacy._serialize_submission_payload(payload)
    return tracker.enqueue_submission(payload.get("eval_id"), "signal", text, payload.get("era_number", 1),
                                      priority=priority)


def insert_retry(tracker, eval_id, payload, *, retry_count=0, retry_after=None, created_at=None, kind="signal"):
    """A retry row written straight into the table, so the test picks its times."""
    names, ids = tracker._identity_columns()
    table = f"{kind}_submission_retry"
    pool = f"{kind}_pool_id"
    cols = ("eval_id", pool, "payload_json", "era_number", "retry_count", "last_rejection_reason", "retry_after",
            "created_at") + names
    vals = (eval_id, "pool-1", _legacy._serialize_submission_payload(payload), 1, retry_count, "busy", retry_after,
            time.time() if created_at is None else created_at) + ids
    cur = tracker._conn.execute(
        f"INSERT INTO {table} ({', '.join(cols)}) VALUES ({', '.join('?' for _ in cols)})", vals)
    tracker._conn.commit()
    return cur.lastrowid


def platform_body(server, token):
    """A signal body the loopback platform accepts, manifest fields included
    (taken from the platform's own resync answer)."""
    from brindlecap.submit import SignalServiceClient

    record = server.state.records[server.state.active_era]
    pool = record["signal_pools"][0]
    body = {"graph": {"op": "x"}, "named_universe": pool["allowed_named_universes"][0],
            "signal_pool_name": pool["name"], "is_stats": {"sharpe": 1.0}, "is_pnl_mi": 0.5,
            "expression_elapsed_seconds": 0.1}
    answer = SignalServiceClient(server.url, token).submit_signal(**body)
    assert answer.status_code == 403, answer
    details = answer.body.get("details") or answer.body
    body.update(details["required"])
    return body
