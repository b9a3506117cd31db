"""Receipts of accepted submissions: the journal on disk, the record of an
accepted submission in one transaction, the replay after a crash or a failed
record, and finalisation; on SQLite and on PostgreSQL."""

import fcntl
import json
import os
import stat
import subprocess
import sys
import uuid

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from queue_support import StandInHandle, _legacy, enqueue, make_tracker, new_eval, queue_payload, tracker  # noqa: E402,F401

STALE = "submission receipt journal source row missing or mismatched; dropping stale entry"



@pytest.fixture
def nudges(monkeypatch):
    fired = []
    monkeypatch.setattr(_legacy, "_safe_update_nudge", lambda trigger, **kw: fired.append(trigger))
    return fired


class Receipt:
    def __init__(self, submission_id):
        self.submission_id = submission_id


def journal_dir(handle):
    return os.path.join(handle._data_dir, "submission_receipts_pending")


def statuses(tracker):
    return tracker._conn.execute(
        "SELECT submission_id, status, eval_id FROM signal_submission_status ORDER BY status_id").fetchall()


def claimed(tracker, handle, **extra):
    enqueue(tracker, queue_payload(new_eval(tracker), idempotency_key="idem", **extra))
    return handle._peek_submission_payload()


# ---------------------------------------------------------------- journal


def test_journal_files_are_owner_only_and_named_safely(tracker):
    h = StandInHandle(tracker)
    payload = {"idempotency_key": "../a b/ç", "eval_id": 1}
    key = h._append_receipt_journal(payload, Receipt("sub/1"))
    assert key == ("fresh", "../a b/ç", "sub/1")
    path = h._receipt_journal_file_path(key)
    assert os.path.basename(path) == "fresh__.._a_b_ç__sub_1.json"
    assert os.path.dirname(path) == journal_dir(h)
    assert stat.S_IMODE(os.stat(journal_dir(h)).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with open(path, encoding="utf-8") as fh:
        text = fh.read()
    assert text.endswith("\n") and list(json.loads(text)) == [
        "created_at", "payload", "source_id", "source_kind", "submission_id"]
    assert h._receipt_journal_key_for_payload(payload, "sub/1") == key
    h._rewrite_receipt_journal_without(key)
    key = h._receipt_journal_key_for_payload(payload, "sub-1")
    assert not os.path.exists(h._receipt_journal_file_path(key))
    h._rewrite_receipt_journal_without(key)  # already gone: silent
    assert h.failures == []


def test_journal_source_precedence_and_nothing_without_a_source(tracker):
    h = StandInHandle(tracker)
    both = {"retry_id": 4, "_queue_id": 3, "idempotency_key": "k"}
    assert h._receipt_journal_entry(both, Receipt("s"))["source_kind"] == "retry"
    assert h._receipt_journal_key_for_payload({"_queue_id": 3, "idempotency_key": "k"}, 9) == ("queue", "3", "9")
    assert h._append_receipt_journal({"idempotency_key": ""}, Receipt("s")) is None
    with pytest.raises(RuntimeError, match="receipt journal path unavailable"):
        h._data_dir = None
        tracker_dir, tracker._data_dir = tracker._data_dir, None
        db_path, tracker._db_path = tracker._db_path, "bare.db"
        try:
            h._append_receipt_journal({"idempotency_key": "k"}, Receipt("s"), required=True)
        finally:
            tracker._data_dir, tracker._db_path = tracker_dir, db_path


def test_journal_read_order_and_bad_files(tracker):
    h = StandInHandle(tracker)
    for key in ("b", "a"):
        h._append_receipt_journal({"idempotency_key": key}, Receipt("s"))
    with open(os.path.join(journal_dir(h), "fresh__c.json"), "w") as fh:
        fh.write("{broken")
    with open(os.path.join(journal_dir(h), "fresh__d.json"), "w") as fh:
        fh.write("[1, 2]")
    with open(os.path.join(journal_dir(h), "x.json.owner.tmp"), "w") as fh:
        fh.write("{}")
    entries = h._read_receipt_journal()
    assert [e["source_id"] for e in entries] == ["a", "b"]
    assert [(f[1], f[4]) for f in h.failures] == [("receipt_journal_decode", False)]


def test_until_durable_retries_a_failing_write(tracker, monkeypatch):
    h = StandInHandle(tracker)
    # A file where the directory must go makes every attempt fail at first.
    os.makedirs(h._data_dir, exist_ok=True)
    blocker = journal_dir(h)
    with open(blocker, "w") as fh:
        fh.write("x")

    sleeps = []

    def sleep(seconds):
        sleeps.append(seconds)
        if len(sleeps) == 2:
            os.remove(blocker)

    monkeypatch.setattr(_legacy, "_submission_backoff_sleep", sleep)
    key = h._append_receipt_journal_until_durable({"_queue_id": 5}, Receipt("s"))
    assert key == ("queue", "5", "s") and os.path.exists(h._receipt_journal_file_path(key))
    assert [(f[1], f[4]) for f in h.failures] == [("receipt_journal_write", True)] * 2
    assert sleeps == [5.0, 5.0]


# ---------------------------------------------------------------- record


def test_record_is_one_transaction(tracker):
    h = StandInHandle(tracker)
    payload = claimed(tracker, h)
    h._record_submission_and_delete_queue(payload, Receipt("sub-1"))
    assert statuses(tracker) == [("sub-1", "pending", payload["eval_id"])]
    assert tracker._conn.execute("SELECT submitted FROM signal_evaluations WHERE eval_id=?",
                                 (payload["eval_id"],)).fetchone()[0] == 1
    assert tracker._conn.execute("SELECT COUNT(*) FROM signal_submission_queue").fetchone()[0] == 0
    # The same submission id again: refused by the unique index, nothing kept.
    again = claimed(tracker, h)
    with pytest.raises(Exception):
        h._record_submission_and_delete_queue(again, Receipt("sub-1"))
    assert len(statuses(tracker)) == 1
    assert tracker._conn.execute("SELECT COUNT(*) FROM signal_submission_queue").fetchone()[0] == 1


def test_record_of_a_row_taken_over_keeps_nothing(tracker):
    h = StandInHandle(tracker)
    payload = claimed(tracker, h)
    tracker._conn.execute("UPDATE signal_submission_queue SET in_flight_owner='owner-B'")
    tracker._conn.commit()
    with pytest.raises(RuntimeError, match="^claimed submission row was not deleted$"):
        h._record_submission_and_delete_queue(payload, Receipt("sub-1"))
    assert statuses(tracker) == []
    assert tracker._conn.execute("SELECT submitted FROM signal_evaluations WHERE eval_id=?",
                                 (payload["eval_id"],)).fetchone()[0] == 0


# ---------------------------------------------------------------- success, flush and replay


def test_failed_record_is_kept_and_flushed_once(tracker, nudges):
    h = StandInHandle(tracker)
    payload = claimed(tracker, h)
    tracker._conn.execute("UPDATE signal_submission_queue SET in_flight_owner='owner-B'")
    tracker._conn.commit()
    with pytest.raises(RuntimeError):
        h._handle_submission_success(payload, Receipt("sub-1"))
    assert list(h._pending_receipts_by_queue_id) == [("queue", payload["_queue_id"])]
    assert len(h._read_receipt_journal()) == 1
    # Still held by another owner: the flush fails and keeps the item.
    assert h._flush_pending_receipt_finalizations() is False
    assert h.failures[-1][1] == "record_submission"
    tracker._conn.execute("UPDATE signal_submission_queue SET in_flight_owner='owner-A'")
    tracker._conn.commit()
    assert h._flush_pending_receipt_finalizations() is True
    assert h._pending_receipts_by_queue_id == {} and h._read_receipt_journal() == []
    assert [s[0] for s in statuses(tracker)] == ["sub-1"]
    assert list(h._pending_submissions) == ["sub-1"] and h._total_found == 1 and nudges == ["first_signal"]
    assert h._flush_pending_receipt_finalizations() is True and h._total_found == 1


@pytest.mark.parametrize("ended_at", ["journal-write", "until-durable"])
def test_a_receipt_the_journal_could_not_take_is_recorded_by_the_next_search_at_once(
        tracker, nudges, tmp_path, ended_at):
    """The platform took the pass, but its journal entry could not be
    written (a full disk) and the path ended before its record went through:
    at the journal's best-effort write, or in the write until durable after
    the record failed. The receipt stays in this process for the next search
    on the same data directory, which records it in its first flush, once,
    whoever holds the row's claim; a search on another data directory does
    not see it."""
    h = StandInHandle(tracker, owner="ended-search")
    payload = claimed(tracker, h)
    ended = _legacy.BackgroundInfrastructureError("submission stopped on an error of the system")

    def journal_write(payload, receipt, required=False):
        if ended_at == "journal-write":
            raise ended
        return None

    def until_durable(payload, receipt):
        raise ended

    h._append_receipt_journal = journal_write
    h._append_receipt_journal_until_durable = until_durable
    if ended_at == "until-durable":
        # The record fails: the row is claimed by another owner meanwhile.
        tracker._conn.execute("UPDATE signal_submission_queue SET in_flight_owner='owner-B'")
        tracker._conn.commit()
    with pytest.raises(_legacy.BackgroundInfrastructureError):
        h._handle_submission_success(payload, Receipt("sub-1"))
    assert list(h._pending_receipts_by_queue_id) == [("queue", payload["_queue_id"])]
    assert h._read_receipt_journal() == [] and statuses(tracker) == []

    other_tracker = make_tracker(str(tmp_path / "other"))
    try:
        other = StandInHandle(other_tracker, owner="elsewhere")
        assert other._flush_pending_receipt_finalizations() is True
        assert other._total_found == 0 and statuses(tracker) == []
    finally:
        other_tracker.close()

    fresh = StandInHandle(tracker, owner="next-search")
    assert fresh._flush_pending_receipt_finalizations() is True
    assert [s[0] for s in statuses(tracker)] == ["sub-1"]
    assert tracker._conn.execute("SELECT COUNT(*) FROM signal_submission_queue").fetchone()[0] == 0
    assert fresh._total_found == 1 and list(fresh._pending_submissions) == ["sub-1"]
    assert fresh.errors == [] and fresh.failures == [] and nudges == ["first_signal"]
    # Recorded once: the next search after it finds nothing more.
    later = StandInHandle(tracker, owner="later-search")
    assert later._flush_pending_receipt_finalizations() is True
    assert later._total_found == 0 and len(statuses(tracker)) == 1


def test_replay_after_a_crash_records_each_receipt_once(tracker, nudges):
    # A crash after the journal write and before the record.
    h = StandInHandle(tracker, owner="dead-process")
    payload = claimed(tracker, h)
    key = h._append_receipt_journal(payload, Receipt("sub-1"))
    assert key is not None
    # A new process: another owner, the row still claimed by the dead one.
    fresh = StandInHandle(tracker, owner="new-process")
    assert fresh._flush_pending_receipt_finalizations() is True
    assert [s[0] for s in statuses(tracker)] == ["sub-1"]
    assert tracker._conn.execute("SELECT COUNT(*) FROM signal_submission_queue").fetchone()[0] == 0
    assert fresh._total_found == 1 and fresh._read_receipt_journal() == []
    # A receipt journalled again for a submission already recorded is removed
    # without a second finalisation.
    fresh._append_receipt_journal(payload, Receipt("sub-1"))
    assert fresh._flush_pending_receipt_finalizations() is True
    assert fresh._total_found == 1 and fresh._read_receipt_journal() == [] and fresh.errors == []


def test_replay_of_an_acceptance_whose_row_is_gone_still_records_it(tracker, nudges):
    h = StandInHandle(tracker)
    payload = claimed(tracker, h)
    h._append_receipt_journal(payload, Receipt("sub-9"))
    # The row was removed (a replaced search's clean-up) before the record.
    tracker._conn.execute("DELETE FROM signal_submission_queue")
    tracker._conn.commit()
    assert h._flush_pending_receipt_finalizations() is True
    assert [s[0] for s in statuses(tracker)] == ["sub-9"] and h.errors == []
    assert "sub-9" in h._pending_submissions


def test_replay_drops_stale_and_malformed_entries(tracker, nudges):
    h = StandInHandle(tracker)
    payload = claimed(tracker, h)
    h._append_receipt_journal(payload, Receipt("sub-1"))
    # The row was rewritten since the claim: another payload now, not this one.
    tracker._conn.execute("UPDATE signal_submission_queue SET payload_json='{}'")
    tracker._conn.commit()
    os.makedirs(journal_dir(h), exist_ok=True)
    for name, entry in [("a.json", {"submission_id": "", "payload": {}}),
                        ("b.json", {"submission_id": "x", "payload": []}),
                        ("c.json", {"submission_id": "x", "source_kind": "fresh", "source_id": "other",
                                    "payload": {"idempotency_key": "mine"}})]:
        with open(os.path.join(journal_dir(h), name), "w") as fh:
            json.dump(entry, fh)
    assert h._flush_pending_receipt_finalizations() is True
    assert h.errors == [STALE] and statuses(tracker) == [] and h._total_found == 0
    key = h._receipt_journal_key_for_payload(payload, "sub-1")
    assert not os.path.exists(h._receipt_journal_file_path(key))


# Ids of other platforms' forms, as a journal may hold them (one kept by an
# earlier run, or one of a platform that names submissions otherwise), and
# the text each is recorded under.
KEPT_IDS = {
    "colon": ("sig:000001", "sig:000001"),
    "path": ("signals/000001", "signals/000001"),
    "dots and slashes": ("../../etc/passwd", "../../etc/passwd"),
    "urn": ("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
            "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"),
    "braced uuid": ("{0f8fad5b-d9cb-469f-a165-70867728950e}", "{0f8fad5b-d9cb-469f-a165-70867728950e}"),
    "base64": ("c2lnLTAwMDAwMQ==", "c2lnLTAwMDAwMQ=="),
    "underscore first": ("_sig_1", "_sig_1"),
    "129 characters": ("y" * 129, "y" * 129),
    "1024 characters": ("z" * 1024, "z" * 1024),
    "1024 letters of 2 bytes": ("é" * 1024, "é" * 1024),
    "an integer": (12345, "12345"),
    "an integer of 70 bits": (2 ** 70, str(2 ** 70)),
}


@pytest.mark.parametrize("case", list(KEPT_IDS))
def test_replay_records_a_receipt_under_an_id_of_any_kept_form(tracker, nudges, case):
    """A journal entry left by a process that died after the platform took
    the pass: it is replayed under its id as text, its file removed, the
    queue row finished, whatever the form of the id."""
    submission_id, text = KEPT_IDS[case]
    h = StandInHandle(tracker, owner="dead-process")
    payload = claimed(tracker, h)
    key = h._append_receipt_journal(payload, Receipt(submission_id))
    assert key is not None and os.path.exists(h._receipt_journal_file_path(key))
    fresh = StandInHandle(tracker, owner="new-process")
    assert fresh._flush_pending_receipt_finalizations() is True
    assert statuses(tracker) == [(text, "pending", payload["eval_id"])]
    assert fresh._read_receipt_journal() == [] and not os.path.exists(journal_dir(h))
    assert fresh._total_found == 1 and fresh.errors == [] and fresh.failures == []
    assert text in fresh._pending_submissions
    assert tracker._conn.execute("SELECT COUNT(*) FROM signal_submission_queue").fetchone()[0] == 0


@pytest.mark.parametrize("submission_id", [float("nan"), None, "", "sig-\ud800", "sig\x00-1",
                                           "x" * 5000, "local-rejected-signal-1-2", ["sig-1"]])
def test_replay_drops_a_receipt_whose_id_is_none_the_search_keeps(tracker, nudges, submission_id):
    """A journal kept by an earlier run that took the platform's answer
    unchecked, its id no id at all: its entry is removed with nothing
    recorded and no failure counted, and the payload's row stays, to be sent
    again."""
    h = StandInHandle(tracker, owner="dead-process")
    payload = claimed(tracker, h)
    assert h._append_receipt_journal(payload, Receipt(submission_id)) is not None
    fresh = StandInHandle(tracker, owner="new-process")
    assert fresh._flush_pending_receipt_finalizations() is True
    assert statuses(tracker) == [] and fresh._read_receipt_journal() == []
    assert fresh._total_found == 0 and fresh.errors == [] and fresh.failures == []
    assert tracker._conn.execute("SELECT COUNT(*) FROM signal_submission_queue").fetchone()[0] == 1


@pytest.mark.parametrize("kind, source, submission_id", [
    ("fresh", "bc1-" + "a" * 64, "y" * 129),
    ("fresh", "bc1-" + "a" * 64, "s/" * 2048),
    ("queue", 7, "\u00e9" * 300),
    ("retry", 7, "\U0001f600" * 100),
    ("fresh", "k" * 400, "sig-1"),
])
def test_a_journal_file_name_keeps_to_the_length_a_name_may_have(tracker, kind, source, submission_id):
    """However long a key, its file's name and its temporary file's name keep
    to 255 bytes, the name as the rule makes it while it fits, a digest for
    its tail beyond; keys that differ only past the cut name two files."""
    h = StandInHandle(tracker)
    key = (kind, str(source), submission_id)
    name = os.path.basename(h._receipt_journal_file_path(key))
    rule = "__".join("".join(c if c.isalnum() or c in "-_." else "_" for c in part) or "_"
                     for part in key) + ".json"
    if len(rule.encode()) + len(".00000000-0000-0000-0000-000000000000.tmp") <= 255:
        assert name == rule
    else:
        assert len((name + ".00000000-0000-0000-0000-000000000000.tmp").encode()) <= 255
        stem = name[:-len(".json")]
        assert rule.startswith(stem[:-65]) and stem[-65] == "-" and len(stem[-64:]) == 64
        other = os.path.basename(h._receipt_journal_file_path((kind, str(source), submission_id + "2")))
        assert other != name
    # The entry is written under that name and read back whole.
    payload = {"retry_id": source} if kind == "retry" else {"_queue_id": source} if kind == "queue" \
        else {"idempotency_key": source}
    assert h._append_receipt_journal(payload, Receipt(submission_id)) == key
    assert [e["submission_id"] for e in h._read_receipt_journal()] == [submission_id]
    h._rewrite_receipt_journal_without(key)
    assert h._read_receipt_journal() == [] and h.failures == []


def test_milestones_fire_when_the_count_crosses_them(tracker, nudges):
    h = StandInHandle(tracker)
    payload = {"submission_type": "signal", "eval_id": 1, "era_number": 2, "sim_id": ""}
    for start, fired in [(0, ["first_signal"]), (9, ["10_signals"]), (99, ["strategy_unlock"]), (10, [])]:
        nudges.clear()
        h._total_found = start
        h._submission_backoff, h._submission_backoff_seconds = True, 80.0
        h._finalize_persisted_receipt(payload, "s")
        assert nudges == fired and h._total_found == start + 1
        assert (h._submission_backoff, h._submission_backoff_seconds, h._submission_backoff_until) == (
            False, 5.0, 0.0)
    from brindlecap.search_tracking import _synthetic_submission_sim_id

    assert h._pending_submissions["s"] == {"submission_id": "s", "submission_type": "signal", "eval_id": 1,
                                           "era_number": 2, "sim_id": _synthetic_submission_sim_id(1, "signal")}


# ---------------------------------------------------------------- client binding and pause


@pytest.fixture
def onboarding(monkeypatch):
    import brindlecap.joinflow as joinflow

    monkeypatch.setattr(joinflow, "_config", {"server_url": "http://127.0.0.1:9"}, raising=False)
    monkeypatch.setattr(joinflow, "_auth_manager", None, raising=False)
    monkeypatch.setattr(_legacy, "_library_runtime", None, raising=False)
    monkeypatch.setattr(_legacy, "_auth", None, raising=False)
    return joinflow


class Auth:
    def __init__(self, token=None, error=None):
        self.token, self.error, self.calls = token, error, 0

    def get_token(self):
        self.calls += 1
        if self.error:
            raise self.error
        return self.token


@pytest.mark.parametrize("url, expected", [
    ("https://x.invalid", None), ("https://x.invalid/", "https://x.invalid/"), (" ", " "), (42, None),
    (None, None), ("", None),
])
def test_server_address(onboarding, url, expected):
    onboarding._config["server_url"] = url
    assert _legacy._resolve_signal_service_url() == expected


def test_client_binding_reads_the_token_afresh(onboarding, monkeypatch):
    from brindlecap.auth import AuthError

    onboarding._config["server_url"] = "https://x.invalid"
    auth = Auth("t1")
    onboarding._auth_manager = auth
    with pytest.raises(ConnectionError, match="No submission server configured"):
        _legacy._build_signal_service_client()
    assert auth.calls == 0
    onboarding._config["server_url"] = "http://127.0.0.1:9"
    first = _legacy._build_signal_service_client()
    auth.token = "t2"
    second = _legacy._build_signal_service_client()
    assert first is not second and (first._token, second._token) == ("t1", "t2")
    assert first.timeout == 30.0
    # The runtime bundle's proxy comes first, then the module's own _auth.
    monkeypatch.setattr(_legacy, "_auth", Auth("own"))
    assert _legacy._get_submission_token() == "own"
    monkeypatch.setattr(_legacy, "_library_runtime", type("R", (), {"auth_proxy": Auth("proxy")})())
    assert _legacy._get_submission_token() == "proxy"
    for bad in (Auth(""), Auth(error=AuthError("expired", reason="not_authenticated"))):
        monkeypatch.setattr(_legacy, "_library_runtime", type("R", (), {"auth_proxy": bad})())
        with pytest.raises(AuthError, match="^Not authenticated") as info:
            _legacy._get_submission_token()
        assert info.value.__cause__ is bad.error
    other = AuthError("server down", reason="transport")
    monkeypatch.setattr(_legacy, "_library_runtime", type("R", (), {"auth_proxy": Auth(error=other)})())
    with pytest.raises(AuthError) as info:
        _legacy._get_submission_token()
    assert info.value is other


@pytest.mark.parametrize("seconds, slept", [(30, 0.5), (0.2, 0.2), ("0.1", 0.1)])
def test_pause_is_capped(monkeypatch, seconds, slept):
    naps = []
    monkeypatch.setattr("time.sleep", naps.append)
    _legacy._submission_backoff_sleep(seconds)
    assert naps == [slept]
    with pytest.raises(ValueError):
        _legacy._submission_backoff_sleep("soon")


# ------------------------------------------------------------ what a killed write left


def _gone_process():
    """The number of a process that has ended."""
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def test_the_store_opened_again_removes_what_a_killed_write_left_and_nothing_else(tmp_path):
    # A receipt's temporary file is renamed into place under its writer's
    # lock, the attempt marker's by a process named in it: one whose lock
    # can be taken, or whose process is gone, was left by a kill.
    data_dir = str(tmp_path / "data")
    first = make_tracker(data_dir)
    handle = StandInHandle(first, owner=str(uuid.uuid4()))
    entry = handle._receipt_journal_file_path(
        handle._append_receipt_journal({"idempotency_key": "k", "eval_id": 1}, Receipt("sub-1")))
    first.close()
    journal = journal_dir(handle)
    owner, gone = str(uuid.uuid4()), _gone_process()
    live = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
    outside = tmp_path / "outside.json"
    outside.write_text("{}")
    try:
        left = [entry + f".{owner}.tmp",
                os.path.join(journal, f"retry__9__sub-9.json.{uuid.uuid4()}.tmp"),
                os.path.join(data_dir, f".last-evaluation-attempt.json.{gone}-7.tmp"),
                os.path.join(data_dir, f".heartbeat.json.{gone}-0.tmp")]
        kept = [
            entry,
            # Names the agent's writes never make.
            entry + ".tmp", os.path.join(journal, f"notes.{owner}.tmp"), entry + f".{owner}.tmp.bak",
            entry + f".{owner.upper()}.tmp", os.path.join(data_dir, f".notes.txt.{gone}-1.tmp"),
            os.path.join(data_dir, f"last-evaluation-attempt.json.{gone}-1.tmp"),
            os.path.join(data_dir, f"fresh__k__sub-1.json.{owner}.tmp"),
            # Writes that may be under way: this process's, another live one's.
            os.path.join(data_dir, f".last-evaluation-attempt.json.{os.getpid()}-7.tmp"),
            os.path.join(data_dir, f".last-evaluation-attempt.json.{live.pid}-7.tmp"),
        ]
        for path in left + kept[1:]:
            with open(path, "w") as fh:
                fh.write("{")
        # A receipt being written: its writer holds the lock.
        writing = os.path.join(journal, f"queue__3__sub-3.json.{uuid.uuid4()}.tmp")
        held = os.open(writing, os.O_WRONLY | os.O_CREAT, 0o600)
        fcntl.flock(held, fcntl.LOCK_EX)
        # What is no regular file: a link (never followed) and a folder.
        linked = os.path.join(journal, f"fresh__l__sub-2.json.{uuid.uuid4()}.tmp")
        os.symlink(outside, linked)
        folder = os.path.join(data_dir, f".last-evaluation-attempt.json.{gone}-8.tmp")
        os.mkdir(folder)
        others = []
        if os.geteuid() == 0:
            # Another user's file of an own name.
            others = [os.path.join(journal, f"fresh__o__sub-4.json.{uuid.uuid4()}.tmp"),
                      os.path.join(data_dir, f".heartbeat.json.{gone}-3.tmp")]
            for path in others:
                open(path, "w").close()
                os.chown(path, 65534, 65534)
        try:
            again = make_tracker(data_dir)
            again.close()
        finally:
            os.close(held)
        assert [p for p in left if os.path.lexists(p)] == []
        assert [p for p in kept + [writing, linked, folder] + others if not os.path.lexists(p)] == []
        assert outside.read_text() == "{}"
    finally:
        live.kill()
        live.wait()
