"""Handing out the next submission and retry payload, and moving a claimed
queue row to the retry table, on SQLite and on PostgreSQL."""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from queue_support import StandInHandle, _legacy, enqueue, make_tracker, new_eval, queue_payload, tracker  # noqa: E402,F401



class MemoryStore:
    """A tracking store without a database connection."""

    _conn = None

    def __init__(self, items=(), error=None):
        self.items = list(items)
        self.error = error

    def dequeue_submission(self):
        if self.error:
            raise self.error
        return self.items.pop(0) if self.items else None

    dequeue_retryable = dequeue_submission


def test_superseded_or_blocked_handle_looks_nowhere():
    h = StandInHandle(MemoryStore(error=AssertionError("must not be called")))
    h._submission_queue.put({"eval_id": 1})
    h.aborted = True
    assert h._dequeue_submission_payload() is None and h._dequeue_retry_payload() is None
    h.aborted = False
    h._flush_pending_receipt_finalizations = lambda: False
    assert h._dequeue_submission_payload() is None
    assert h._submission_queue.qsize() == 1 and h.count_updates == 3


def test_memory_store_item_is_copied_and_a_failing_store_falls_through():
    item = {"eval_id": 1, "submission_type": "signal", "era_number": 1}
    h = StandInHandle(MemoryStore([item]))
    got = h._dequeue_submission_payload()
    assert got == item and got is not item
    h._tracker.error = RuntimeError("store down")
    h._submission_queue.put({"eval_id": 2})
    assert h._dequeue_submission_payload() == {"eval_id": 2}
    assert h.failures[-1][1:3] == ("dequeue_submission", "RuntimeError")


def test_due_memory_retry_with_highest_count_wins():
    h = StandInHandle(MemoryStore())
    now = time.time()
    a = {"n": "A", "retry_count": 1}
    b = {"n": "B", "retry_count": 3, "retry_after": now + 60}
    c = {"n": "C", "retry_count": 2, "retry_after": now - 1}
    d = {"n": "D", "retry_count": 2}
    e = {"n": "E"}
    h._retry_queue.extend([e, a, b, c, d])
    assert h._dequeue_retry_payload()["n"] == "C"
    assert [x["n"] for x in h._retry_queue] == ["E", "A", "B", "D"]
    assert [h._dequeue_retry_payload()["n"] for _ in range(3)] == ["D", "A", "E"]
    assert h._dequeue_retry_payload() is None and [x["n"] for x in h._retry_queue] == ["B"]
    # A count past 64 bits is the highest there is.
    h._retry_queue[:] = [a, {"n": "H", "retry_count": 2**70}, d]
    assert h._dequeue_retry_payload()["n"] == "H"


def test_in_memory_work_test():
    h = StandInHandle(MemoryStore())
    assert h._has_in_memory_submission_work() is False
    h._pending_receipts_by_queue_id[("queue", 1)] = ({}, None)
    assert h._has_in_memory_submission_work() is True


def test_persistent_dequeue_claims_rows_and_never_sends_memory_copies(tracker):
    h = StandInHandle(tracker)
    qid = enqueue(tracker, queue_payload(new_eval(tracker)))
    h._submission_queue.put({"eval_id": "memory copy"})
    got = h._dequeue_submission_payload()
    assert got["_queue_id"] == qid and h._submission_queue.empty()
    assert h.resets[-1] == "submission"
    # A memory retry is handed out even with the store persistent.
    h._retry_queue.append({"n": 1})
    assert h._dequeue_retry_payload() == {"n": 1}
    h._stop_event.set()
    assert h._dequeue_submission_payload() is None


def test_abort_during_claim_drops_the_payload_and_keeps_its_row_for_the_next_search(tracker):
    h = StandInHandle(tracker)
    enqueue(tracker, queue_payload(new_eval(tracker)))
    real_peek = h._peek_submission_payload

    def peek_then_abort():
        payload = real_peek()
        h.aborted = True
        return payload

    h._peek_submission_payload = peek_then_abort
    assert h._dequeue_submission_payload() is None
    # Dropped, not sent: its row is kept, its claim given back, so that the
    # search that replaces this one sends it at once.
    assert tracker._conn.execute(
        "SELECT COUNT(*), MAX(in_flight_owner) FROM signal_submission_queue").fetchone() == (1, None)
    assert StandInHandle(tracker, owner="owner-B")._dequeue_submission_payload()["eval_id"] is not None


def retry_rows(tracker):
    StandInHandle(tracker)._ensure_retry_claim_columns()
    return tracker._conn.execute(
        "SELECT retry_count, last_rejection_reason, retry_after, created_at, in_flight_owner, payload_json "
        "FROM signal_submission_retry").fetchall()


def test_move_to_retry_is_one_transaction(tracker):
    h = StandInHandle(tracker)
    enqueue(tracker, queue_payload(new_eval(tracker), idempotency_key="k"))
    got = h._peek_submission_payload()
    got["retry_count"] = 3
    text = _legacy._serialize_submission_payload(_legacy._submission_payload_for_storage(got))
    due = time.time() + 30
    rid = h._move_claimed_queue_to_retry(got, text, "rate limited", due)
    assert tracker._conn.execute("SELECT COUNT(*) FROM signal_submission_queue").fetchone()[0] == 0
    [(count, reason, after, created, owner, stored)] = retry_rows(tracker)
    assert (count, reason, owner, stored) == (0, "rate limited", None, text)
    assert after == pytest.approx(due) and abs(created - time.time()) < 5
    assert rid == tracker._conn.execute("SELECT retry_id FROM signal_submission_retry").fetchone()[0]


@pytest.mark.parametrize("change", ["other owner", "deleted", "rewritten"])
def test_move_of_a_row_no_longer_ours_changes_nothing(tracker, change):
    h = StandInHandle(tracker)
    qid = enqueue(tracker, queue_payload(new_eval(tracker)))
    got = h._peek_submission_payload()
    conn = tracker._conn
    if change == "other owner":
        conn.execute("UPDATE signal_submission_queue SET in_flight_owner='owner-B' WHERE queue_id=?", (qid,))
    elif change == "deleted":
        conn.execute("DELETE FROM signal_submission_queue WHERE queue_id=?", (qid,))
    else:
        conn.execute("UPDATE signal_submission_queue SET payload_json='{}' WHERE queue_id=?", (qid,))
    conn.commit()
    with pytest.raises(RuntimeError,
                       match="^claimed signal_submission_queue row was not moved to signal_submission_retry$"):
        h._move_claimed_queue_to_retry(got, "{}", "busy", None)
    assert retry_rows(tracker) == []


def test_move_refuses_bad_payloads_before_and_inside_the_transaction(tracker):
    h = StandInHandle(tracker)
    with pytest.raises(ValueError, match="^queue_id required to move claimed queue row to retry$"):
        h._move_claimed_queue_to_retry({"eval_id": 1}, "{}", "x", None)
    eval_id = tracker.record_signal_evaluation({"op": "x"}, None, 1, True, "core", "{}")
    enqueue(tracker, {"eval_id": eval_id, "submission_type": "signal", "era_number": 1, "signal_pool_name": "p"})
    got = h._peek_submission_payload()
    del got["signal_pool_name"]
    with pytest.raises(ValueError, match="^signal_pool_id must be a non-empty string$"):
        h._move_claimed_queue_to_retry(got, "{}", "x", None)
    # The failed move left the queue row in place and the connection usable.
    assert tracker._conn.execute("SELECT COUNT(*) FROM signal_submission_queue").fetchone()[0] == 1
    assert h._peek_submission_payload()["_queue_id"] == got["_queue_id"]


def test_a_claim_whose_transaction_never_began_logs_no_failed_rollback(monkeypatch, tmp_path, caplog):
    # Another writer holds the store, and this connection does not wait: the
    # claim's BEGIN is refused at every dequeue, so there is nothing to roll
    # back. Each failure is the handle's record; no "ROLLBACK failed" line.
    import logging
    import sqlite3

    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    store = make_tracker(str(tmp_path / "data"))
    h = StandInHandle(store)
    enqueue(store, queue_payload(new_eval(store)))
    assert h._ensure_submission_claim_columns()
    store._conn.execute("PRAGMA busy_timeout=0")
    writer = sqlite3.connect(store._db_path, isolation_level=None)
    writer.execute("BEGIN IMMEDIATE")
    try:
        with caplog.at_level(logging.WARNING, logger=_legacy.logger.name):
            for _ in range(5):
                assert h._dequeue_submission_payload() is None
    finally:
        writer.execute("ROLLBACK")
        writer.close()
    assert [f[1:3] for f in h.failures] == [("dequeue_submission", "OperationalError")] * 5
    assert not [r for r in caplog.records if "ROLLBACK failed" in r.getMessage()]
    assert h._dequeue_submission_payload()["eval_id"] is not None
    store.close()
