"""Retries and deferrals of claimed submissions, and the end of a payload
whose retries are used up; on SQLite and on PostgreSQL."""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from queue_support import StandInHandle, _legacy, enqueue, make_tracker, new_eval, queue_payload, tracker  # noqa: E402,F401



class Handle(StandInHandle):
    def __init__(self, tracker, **kw):
        super().__init__(tracker, **kw)
        self._submission_discarded = 0
        self._submission_rejected = 0
        import threading

        self._submission_wakeup = threading.Event()


def retry_row(tracker):
    return tracker._conn.execute(
        "SELECT retry_id, retry_count, last_rejection_reason, retry_after, in_flight_owner "
        "FROM signal_submission_retry").fetchall()


def test_counted_retries_walk_a_payload_through_the_retry_table_to_its_end(tracker, monkeypatch):
    h = Handle(tracker)
    h._ensure_retry_claim_columns()
    enqueue(tracker, queue_payload(new_eval(tracker)))
    payload = h._peek_submission_payload()
    h._enqueue_retry_payload(payload, "busy")  # first failure: the queue row moves
    [(rid, count, reason, after, owner)] = retry_row(tracker)
    assert (count, reason, after, owner) == (0, "busy", None, None)
    for expected in (1, 2, 3, 4):
        claimed = h._peek_retry_payload()
        h._enqueue_retry_payload(claimed, f"busy {expected}")
        assert retry_row(tracker)[0][1:3] == (expected, f"busy {expected}")
    # Count 4: the next failure ends it; with a recorded status row it is
    # given the not-useful status with the retry reason.
    claimed = h._peek_retry_payload()
    notified = []
    monkeypatch.setattr("brindlecap.submission_status_notify.notify_submission_status",
                        lambda sid, status, **kw: notified.append((sid, status, kw["rejection_reason"])))
    claimed["submission_id"] = "sub-7"
    h._enqueue_retry_payload(claimed, "busy 5")
    assert notified == [("sub-7", "signal_not_useful", "retry_exhausted: busy 5")]
    assert retry_row(tracker) == [] and (h._submission_discarded, h._submission_rejected) == (1, 1)
    assert h.errors == ["submission retry exhausted: busy 5"]


def new_strategy_eval(tracker, era=1):
    cursor = tracker._conn.execute(
        "INSERT INTO strategy_evaluations (timestamp, era_number, strategy_pool_id, strategy_signal_pool, graph_json, "
        "tree_depth, passed_thresholds, sharpe, returns, turnover, drawdown, delta_exposure, max_weight, "
        "quality_score, agent_is_correlation, named_universe, metaparameters, instance_id, author_id) "
        "VALUES (?, ?, 'spool-1', 'pool-1', '{}', 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'core', '{}', ?, ?)",
        (1.0, era, *tracker._identity_columns()[1]))
    tracker._conn.commit()
    return cursor.lastrowid


@pytest.mark.parametrize("kind, retry_count", [("signal", 4), ("strategy", 4), ("signal", 2**70)],
                         ids=["signal", "strategy", "count_past_64_bits"])
def test_exhausted_submission_of_either_kind_ends_not_useful(tracker, kind, retry_count):
    if kind == "strategy":
        eval_id = new_strategy_eval(tracker)
        tracker.record_submission(eval_id, kind, "sub-9", 1, strategy_pool_id="spool-1", strategy_signal_pool="pool-1")
    else:
        eval_id = new_eval(tracker)
        tracker.record_submission(eval_id, kind, "sub-9", 1)
    h = Handle(tracker)
    payload = {"eval_id": eval_id, "submission_type": kind, "era_number": 1, "retry_count": retry_count}
    h._enqueue_retry_payload(payload, "busy")
    row = tracker._conn.execute(
        f"SELECT status, rejection_reason, finalized_at FROM {kind}_submission_status WHERE submission_id=?",
        ("sub-9",)).fetchone()
    assert tuple(row[:2]) == ("signal_not_useful", "retry_exhausted: busy") and row[2] is not None
    assert h.failures == [] and (h._submission_discarded, h._submission_rejected) == (1, 1)


def test_exhausted_payload_whose_end_cannot_be_recorded_is_kept_not_lost():
    class Memory:
        _conn = None
        _data_dir = None

    h = Handle(Memory())
    payload = {"eval_id": 1, "submission_type": "strategy", "era_number": 1, "retry_count": 4,
               "submission_id": "str-1"}
    # notify_submission_status needs a tracker here; it fails, so the end is not recorded.
    h._enqueue_retry_payload(payload, "busy")
    assert [f[1] for f in h.failures] == ["finalize_retry_exhausted"]
    assert h.errors == ["submission retry exhausted; final status not recorded: busy"]
    assert h._retry_queue == [dict(payload, retry_count=4, retry_after=None)]
    assert (h._submission_discarded, h._submission_rejected) == (0, 0)


def test_memory_retries_are_ordered_by_due_time():
    calls = []

    class Memory:
        _conn = None

        def enqueue_retry(self, *args, **kw):
            calls.append(("enqueue_retry", args[-1], kw["retry_after"]))

        def increment_retry(self, *args, **kw):
            calls.append(("increment_retry", args[0], args[-1]))

    h = Handle(Memory())
    later = time.time() + 3600
    h._enqueue_retry_payload({"eval_id": 1, "submission_type": "signal", "era_number": 1, "n": "a"}, "r")
    h._enqueue_retry_payload({"eval_id": 1, "submission_type": "signal", "era_number": 1, "n": "b"}, "r",
                             retry_after=later)
    h._enqueue_retry_payload({"eval_id": 1, "submission_type": "signal", "era_number": 1, "n": "c",
                              "retry_count": "2", "retry_id": 9}, "r")
    assert [(p["n"], p["retry_count"]) for p in h._retry_queue] == [("c", 3), ("a", 1), ("b", 1)]
    assert calls == [("enqueue_retry", "r", None), ("enqueue_retry", "r", later), ("increment_retry", 9, 2)]
    assert h._submission_wakeup.is_set()


def test_deferrals_give_the_row_back_without_counting(tracker):
    h = Handle(tracker)
    enqueue(tracker, queue_payload(new_eval(tracker)))
    payload = h._peek_submission_payload()
    h._defer_claimed_queue_payload(payload)
    assert tracker._conn.execute(
        "SELECT priority, in_flight_owner FROM signal_submission_queue").fetchone() == (1, None)
    h._enqueue_retry_payload(h._peek_submission_payload(), "busy")
    claimed = h._peek_retry_payload()
    h._defer_claimed_retry_payload(claimed, 123.0, "network_error")
    assert retry_row(tracker)[0][1:] == (0, "network_error", 123.0, None)
    with pytest.raises(ValueError, match="queue_id required to defer claimed queue row"):
        h._defer_claimed_queue_payload({})
    # A lease another handle holds now: nothing changes, the error says why.
    other = Handle(tracker, owner="owner-B")
    tracker._conn.execute("UPDATE signal_submission_retry SET retry_after=NULL")
    tracker._conn.commit()
    taken = other._peek_retry_payload()
    with pytest.raises(RuntimeError, match="^claimed signal_submission_retry row was not updated$"):
        h._update_claimed_retry_payload(dict(taken), "{}", "x", 3, None)
    assert retry_row(tracker)[0][4] == "owner-B"
