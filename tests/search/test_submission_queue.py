"""The persistent submission queue: the stored form of a payload, the claim
columns, claiming rows and deleting them, on SQLite and on PostgreSQL."""

import datetime
import json
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from queue_support import StandInHandle, _legacy, enqueue, insert_retry, make_tracker, new_eval, queue_payload, tracker  # noqa: E402,F401



@pytest.fixture
def handle(tracker):
    return StandInHandle(tracker)


def claim_columns(tracker, id_name, row_id, table="signal_submission_queue"):
    return tracker._conn.execute(
        f"SELECT in_flight_owner, in_flight_at FROM {table} WHERE {id_name}=?", (row_id,)).fetchone()


def count(tracker, table):
    return tracker._conn.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]


# ---------------------------------------------------------------- stored form


def test_stored_form_is_sorted_ascii_json_with_safe_non_finite_values():
    payload = {"z": 1, "y": [float("inf"), (float("-inf"), float("nan"))], "when": datetime.date(2026, 1, 2),
               "name": "Zoë", "_submission_owner": "own-1"}
    text = _legacy._serialize_submission_payload(payload)
    assert text == ('{"_submission_owner": "own-1", "name": "Zo\\u00eb", "when": "2026-01-02", '
                    '"y": ["Infinity", ["-Infinity", null]], "z": 1}')
    # The clean-up of a superseded handle finds its rows by this exact text.
    assert '"_submission_owner": "own-1"' in text
    assert _legacy._serialize_submission_payload(dict(reversed(list(payload.items())))) == text
    assert json.loads(text)["name"] == "Zoë"
    assert payload["y"][0] == float("inf")  # the payload itself is untouched


def test_non_finite_float_subtype_is_refused_by_the_writer():
    numpy = pytest.importorskip("numpy")
    with pytest.raises(ValueError):
        _legacy._serialize_submission_payload({"x": numpy.float64("inf")})


def test_storage_copy_drops_only_bookkeeping_keys():
    payload = {"_queue_id": 1, "retry_id": 2, "retry_count": 3, "retry_after": 4.0, "_journal_replay": True,
               "_source_created_at": 5.0, "_source_payload_json": "{}", "_submission_owner": "o",
               "idempotency_key": "k", "eval_id": 9}
    copy = _legacy._submission_payload_for_storage(payload)
    assert copy == {"_submission_owner": "o", "idempotency_key": "k", "eval_id": 9}
    assert len(payload) == 10


@pytest.mark.parametrize("text, error", [
    (None, "payload_json must not be empty"),
    ("", "payload_json must not be empty"),
    ("[]", "payload_json must decode to an object"),
    ("null", "payload_json must decode to an object"),
    ("0", "payload_json must decode to an object"),
    ('{"a": 1', None),
])
def test_loading_refuses_what_is_not_an_object(text, error):
    with pytest.raises(ValueError) as info:
        _legacy._load_submission_payload(text)
    if error is not None:
        assert str(info.value) == error
    else:
        assert isinstance(info.value, json.JSONDecodeError)


@pytest.mark.parametrize("kwargs, message", [
    (dict(source_kind="submission_retry", row_id="7"), "submission_retry row '7' payload_json schema violation"),
    (dict(source_kind="submission_queue", row_id=42, missing=("eval_id", "era_number")),
     "submission_queue row 42 payload_json schema violation; missing keys: era_number, eval_id"),
    (dict(source_kind=5, missing=["eval_id"]), "5 row None payload_json schema violation; missing keys: eval_id"),
    (dict(source_kind="x", row_id=1, missing=("a",), message="own text"), "own text"),
])
def test_row_schema_error_fields_and_message(kwargs, message):
    kind = kwargs.pop("source_kind")
    err = _legacy.RowSchemaError(kind, **kwargs)
    assert isinstance(err, ValueError) and str(err) == message
    assert err.source_kind == str(kind) and err.missing == frozenset(kwargs.get("missing", ()))
    assert err.row_id == kwargs.get("row_id")


def test_required_keys_check():
    _legacy._require_payload_typed_keys({"eval_id": None, "submission_type": 1, "era_number": "x"}, "k", 1)
    with pytest.raises(_legacy.RowSchemaError) as info:
        _legacy._require_payload_typed_keys({}, "submission_queue", 3)
    assert info.value.missing == frozenset(_legacy._REQUIRED_ROW_PAYLOAD_KEYS)
    with pytest.raises(_legacy.RowSchemaError) as info:
        _legacy._require_payload_typed_keys(["eval_id"], "tracker_item", None)
    assert info.value.missing == frozenset(_legacy._REQUIRED_ROW_PAYLOAD_KEYS)
    with pytest.raises(_legacy.RowSchemaError, match="missing keys: era_number$"):
        _legacy._require_payload_typed_keys({"eval_id": 1, "submission_type": "signal"}, "submission_queue", 3)


def test_persistent_store_predicate_and_payload_table():
    class Bare:
        pass

    with_none, with_conn = Bare(), Bare()
    with_none._conn, with_conn._conn = None, 0
    assert [_legacy._tracker_uses_persistent_store(t) for t in (Bare(), with_none, with_conn)] == [False, False, True]
    assert _legacy._payload_submission_table({}, "queue") == "signal_submission_queue"
    assert _legacy._payload_submission_table({"submission_type": "strategy"}, "retry") == "strategy_submission_retry"
    assert _legacy._payload_submission_pool_column({"submission_type": "strategy"}) == "strategy_pool_id"
    for bad in ("Strategy", None):
        with pytest.raises(ValueError, match="submission_type must be 'signal' or 'strategy'"):
            _legacy._payload_submission_type({"submission_type": bad})


# ---------------------------------------------------------------- claim columns


def test_claim_columns_are_added_once_and_only_where_missing(tracker, handle):
    if tracker.dialect == "postgres":
        # Made with a PostgreSQL store: taken away, for the handle's own add.
        for table in ("signal_submission_queue", "strategy_submission_queue", "signal_submission_retry",
                      "strategy_submission_retry"):
            tracker._conn.execute(f"ALTER TABLE {table} DROP COLUMN in_flight_owner, DROP COLUMN in_flight_at")
    assert {"in_flight_owner", "in_flight_at"}.isdisjoint(handle._persistent_table_columns("signal_submission_queue"))
    # One queue table already has one of the two columns.
    tracker._conn.execute("ALTER TABLE strategy_submission_queue ADD COLUMN in_flight_owner TEXT")
    tracker._conn.commit()
    assert handle._ensure_submission_claim_columns() is True
    assert handle._submission_claim_columns_ready is True and handle._retry_claim_columns_ready is False
    for table in ("signal_submission_queue", "strategy_submission_queue"):
        assert {"in_flight_owner", "in_flight_at"} <= handle._persistent_table_columns(table)
    assert handle._ensure_retry_claim_columns() is True
    assert {"in_flight_owner", "in_flight_at"} <= handle._persistent_table_columns("strategy_submission_retry")
    # A second handle finds them in place and adds nothing.
    other = StandInHandle(tracker, owner="owner-B")
    assert other._ensure_submission_claim_columns() is True and not other.failures and not handle.failures


def test_claim_columns_failure_is_recorded_and_retried(tracker, handle, monkeypatch):
    tracker._conn.execute("DROP TABLE strategy_submission_queue")
    tracker._conn.commit()
    assert handle._ensure_submission_claim_columns() is False
    assert handle._submission_claim_columns_ready is False
    assert [f[:2] + (f[4],) for f in handle.failures] == [("submission", "submission_queue_claim_schema", True)]


def test_no_persistent_store_needs_no_columns():
    class Memory:
        _conn = None

    h = StandInHandle(Memory())
    assert h._ensure_submission_claim_columns() is True and h._ensure_retry_claim_columns() is True
    assert h._submission_claim_columns_ready is False
    assert h._delete_submission_queue_item(3) is True
    assert h._delete_claimed_submission_source({"_queue_id": 3}) is True


# ---------------------------------------------------------------- claims


def test_queue_claims_follow_priority_then_id_and_carry_their_row(tracker, handle):
    first = queue_payload(new_eval(tracker), _submission_owner="owner-A", idempotency_key="k1")
    low = enqueue(tracker, first, priority=0)
    high = enqueue(tracker, queue_payload(new_eval(tracker)), priority=1)
    low2 = enqueue(tracker, queue_payload(new_eval(tracker)), priority=0)

    got = handle._peek_submission_payload()
    assert got["_queue_id"] == high
    owner, at = claim_columns(tracker, "queue_id", high)
    assert owner == "owner-A" and abs(at - time.time()) < 5
    # The row stays claimed by this owner, so the next claim takes it again.
    assert handle._peek_submission_payload()["_queue_id"] == high
    assert handle._delete_claimed_submission_source(got) is True
    got = handle._peek_submission_payload()
    assert got["_queue_id"] == low
    stored = tracker._conn.execute("SELECT payload_json, created_at FROM signal_submission_queue WHERE queue_id=?",
                                   (low,)).fetchone()
    assert got["_source_payload_json"] == stored[0] and got["_source_created_at"] == stored[1]
    assert _legacy._submission_payload_for_storage(got) == first
    handle._delete_claimed_submission_source(got)
    assert handle._peek_submission_payload()["_queue_id"] == low2
    handle._delete_submission_queue_item(low2, "signal")
    assert handle._peek_submission_payload() is None and handle.resets[-1] == "submission"
    assert not handle.failures


@pytest.mark.parametrize("age, claimable", [(299.0, False), (301.0, True), (None, True)])
def test_another_owners_claim_lapses_after_the_lease(tracker, handle, age, claimable):
    qid = enqueue(tracker, queue_payload(new_eval(tracker)))
    handle._ensure_submission_claim_columns()
    at = None if age is None else time.time() - age
    tracker._conn.execute("UPDATE signal_submission_queue SET in_flight_owner=?, in_flight_at=? WHERE queue_id=?",
                          ("owner-B", at, qid))
    tracker._conn.commit()
    got = handle._peek_submission_payload()
    if claimable:
        assert got["_queue_id"] == qid and claim_columns(tracker, "queue_id", qid)[0] == "owner-A"
    else:
        assert got is None and claim_columns(tracker, "queue_id", qid)[0] == "owner-B"
        # Nor may this owner delete a row another owner holds.
        assert handle._delete_submission_queue_item(qid, "signal") is False
    assert not handle.failures


@pytest.mark.parametrize("table, id_name, key, peek", [
    ("signal_submission_queue", "queue_id", "_queue_id", "_peek_submission_payload"),
    ("signal_submission_retry", "retry_id", "retry_id", "_peek_retry_payload")], ids=["queue", "retry"])
def test_the_claims_of_a_search_that_ended_in_this_process_are_free_at_once(tracker, table, id_name, key,
                                                                             peek):
    # A search stopped, its submission thread done, still holding a row it
    # could not give back: the next claim on the same data directory
    # releases it and takes it, long before the lease; once only.
    e = new_eval(tracker)
    row = enqueue(tracker, queue_payload(e)) if id_name == "queue_id" else insert_retry(tracker, e, queue_payload(e))
    ended = StandInHandle(tracker, owner="ended-search")
    assert getattr(ended, peek)()[key] == row
    following = StandInHandle(tracker, owner="next-search")
    # While the search that holds it runs, the claim stands.
    assert getattr(following, peek)() is None
    ended._note_submission_owner_ended()
    assert getattr(following, peek)()[key] == row
    assert claim_columns(tracker, id_name, row, table)[0] == "next-search"
    # Released once: the claim of the search that runs now stands.
    assert getattr(StandInHandle(tracker, owner="third-search"), peek)() is None
    assert claim_columns(tracker, id_name, row, table)[0] == "next-search"
    assert not (ended.failures or following.failures)


@pytest.mark.parametrize("text", ["[]", "not json"])
def test_undecodable_queue_row_is_consumed(tracker, handle, text):
    qid = enqueue(tracker, queue_payload(new_eval(tracker)), text=text)
    assert handle._peek_submission_payload() == {}
    assert [(f[1], f[4]) for f in handle.failures] == [("payload_json decode", False)]
    assert count(tracker, "signal_submission_queue") == 0
    assert handle._peek_submission_payload() is None


def test_row_missing_a_required_key_is_dropped_not_reclaimed_for_ever(tracker, handle):
    eval_id = new_eval(tracker)
    enqueue(tracker, {"eval_id": eval_id, "submission_type": "signal"})
    good = enqueue(tracker, queue_payload(new_eval(tracker)))
    assert handle._peek_submission_payload() == {}
    assert handle.failures[0][1] == "payload_json decode" and "missing keys: era_number" in handle.failures[0][3]
    # The next claim moves on to the good row instead of the broken one again.
    assert handle._peek_submission_payload()["_queue_id"] == good


def test_finished_queue_row_is_deleted_without_decoding(tracker, handle):
    qid = enqueue(tracker, queue_payload(new_eval(tracker)), text="{broken")
    handle._finished_queue_ids.add(qid)
    assert handle._peek_submission_payload() == {}
    assert handle._finished_queue_ids == set() and not handle.failures
    assert count(tracker, "signal_submission_queue") == 0


def test_retry_claims_respect_limit_due_time_and_age(tracker, handle):
    now = time.time()
    e = new_eval(tracker)
    exhausted = insert_retry(tracker, e, queue_payload(e), retry_count=5, created_at=now - 50)
    later = insert_retry(tracker, e, queue_payload(e), retry_after=now + 60, created_at=now - 40)
    young = insert_retry(tracker, e, queue_payload(e), retry_count=4, created_at=now - 10)
    old = insert_retry(tracker, e, queue_payload(e, _queue_id=77), retry_count=2, retry_after=now - 1,
                       created_at=now - 20)
    got = handle._peek_retry_payload()
    assert got["retry_id"] == old and got["retry_count"] == 2 and got["retry_after"] == pytest.approx(now - 1)
    assert "_queue_id" not in got and got["_source_created_at"] == pytest.approx(now - 20)
    assert claim_columns(tracker, "retry_id", old, "signal_submission_retry")[0] == "owner-A"
    assert handle._delete_claimed_submission_source(got) is True
    assert handle._peek_retry_payload()["retry_id"] == young
    handle._delete_submission_retry_item(young, "signal")
    assert handle._peek_retry_payload() is None
    assert {exhausted, later} == {r[0] for r in tracker._conn.execute("SELECT retry_id FROM signal_submission_retry")}


def test_undecodable_retry_row_is_deleted_by_id_and_owner(tracker, handle):
    e = new_eval(tracker)
    rid = insert_retry(tracker, e, queue_payload(e))
    tracker._conn.execute("UPDATE signal_submission_retry SET payload_json='[1]' WHERE retry_id=?", (rid,))
    tracker._conn.commit()
    assert handle._peek_retry_payload() == {}
    assert count(tracker, "signal_submission_retry") == 0


# ---------------------------------------------------------------- deletes


def test_source_predicates():
    h = StandInHandle(None)
    base = {"eval_id": 3, "submission_type": "signal", "era_number": 2}
    assert h._source_sql_predicates(base, "queue_id", 9) == ("queue_id=? AND eval_id=? AND era_number=?", [9, 3, 2])
    full = dict(base, _source_created_at=None, _source_payload_json="{}")
    assert h._source_sql_predicates(full, "retry_id", 9, require_owner=True) == (
        "retry_id=? AND eval_id=? AND era_number=? AND payload_json=? AND in_flight_owner=?",
        [9, 3, 2, "{}", "owner-A"])
    with pytest.raises(_legacy.RowSchemaError) as info:
        h._source_sql_predicates({"eval_id": 3}, "retry_id", 9)
    assert info.value.source_kind == "submission_retry" and info.value.row_id == 9


def test_delete_matches_the_claimed_version_of_the_row(tracker, handle):
    qid = enqueue(tracker, queue_payload(new_eval(tracker)))
    got = handle._peek_submission_payload()
    # The row was rewritten after the claim: the stale payload deletes nothing.
    tracker._conn.execute("UPDATE signal_submission_queue SET payload_json=? WHERE queue_id=?",
                          (got["_source_payload_json"].replace("pool-1", "pool-2"), qid))
    tracker._conn.commit()
    assert handle._delete_claimed_submission_source(got) is False and not handle.failures
    bad = dict(got)
    del bad["era_number"]
    assert handle._delete_submission_queue_payload(bad) is False
    assert handle.failures[-1][:2] == ("submission", "delete_submission_queue")
    assert count(tracker, "signal_submission_queue") == 1


def test_delete_by_id_without_kind_never_guesses_between_tables(tracker, handle):
    handle._ensure_submission_claim_columns()
    qid = enqueue(tracker, queue_payload(new_eval(tracker)))
    # With only the signal table holding that id, the row goes.
    assert handle._delete_submission_queue_item(qid) is True
    assert handle._delete_submission_queue_item(qid) is False
    assert handle._delete_submission_queue_item(qid, "other") is False
    assert handle.failures[-1][1] == "delete_submission_queue"


def test_payload_from_tracker_item(handle):
    class Item:
        def __init__(self, **kw):
            self.__dict__.update(kw)

    body = queue_payload(1)
    assert handle._payload_from_tracker_item(Item(queue_id=9, payload_json=json.dumps(body)))["_queue_id"] == 9
    kept = handle._payload_from_tracker_item(Item(queue_id=9, payload_json=json.dumps(dict(body, _queue_id=3))))
    assert kept["_queue_id"] == 3
    assert handle._payload_from_tracker_item(Item(queue_id=9)) is None
    assert handle.failures[-1][1] == "payload_json decode"
    with pytest.raises(_legacy.RowSchemaError):
        handle._payload_from_tracker_item(Item(queue_id=4, payload_json="{}"))


def test_pool_ids_come_from_the_payload_then_the_evaluation_row(tracker):
    eval_id = new_eval(tracker)
    conn = tracker._conn
    resolve = _legacy._resolve_submission_pool_ids
    assert resolve(conn, {"eval_id": eval_id, "signal_pool_name": "", "signal_pool_id": "P"}) == ("P", None)
    assert resolve(conn, {"eval_id": eval_id}) == ("pool-1", None)
    assert resolve(conn, {"eval_id": 999999}) == (None, None)
    assert resolve(conn, {"eval_id": 1, "submission_type": "strategy", "strategy_pool_id": "S",
                          "strategy_signal_pool": "pool-1"}) == ("S", "pool-1")
    with pytest.raises(ValueError, match="^strategy_signal_pool must be a non-empty string$"):
        resolve(conn, {"eval_id": 999999, "submission_type": "strategy", "strategy_pool_id": "S"})
