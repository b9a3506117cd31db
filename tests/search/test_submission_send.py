"""Sending queued payloads to the loopback platform: the submission thread,
the fate of a payload after each kind of answer, the idempotency key and the
local checks made before any request; on SQLite and on PostgreSQL."""

import os
import sys
import re
import threading
import itertools
import time
import uuid

import pytest
import wait_support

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
        # The counted lines (a rate limit's) are kept with the other errors.
        self._errors = self.errors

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


def run_until(handle, done):
    """Runs the submission thread until `done()` holds (see wait_support),
    then stops it."""
    thread = threading.Thread(target=handle._submission_loop, name="submission_thread", daemon=True)
    thread.start()
    try:
        wait_support.wait(done)
    finally:
        handle._stop_event.set()
        handle._submission_wakeup.set()
        thread.join(10)
    assert not thread.is_alive()
    return done()


def at_t(line):
    """A line with its wall-clock times as T."""
    return re.sub(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", "T", line)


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
    assert h._submission_rejected == 0
    # Each cause that held the sends back has its line, each over once the
    # platform answered otherwise: the resets, the 503s, the rate limit.
    lines = [re.sub(r"no answer \(.*\) over", "no answer (...) over", at_t(e)) for e in h.errors]
    assert sorted(lines) == sorted([
        "The submissions held back by sends that get no answer (...) over at T: the platform "
        "answers the sends again (2 times)",
        "The submissions held back by the platform's server errors (HTTP 503) over at T: the "
        "platform answers the sends again (3 times)",
        "The platform's rate limit on the submissions over at T: it takes the sends again"]), lines
    assert tracker._conn.execute("SELECT COUNT(*) FROM signal_submission_queue").fetchone()[0] == 0
    assert tracker._conn.execute("SELECT COUNT(*) FROM signal_submission_retry").fetchone()[0] == 0


# ---------------------------------------------------------------- one payload, each outcome


def rejection(code, reason="", details=None, body=None):
    from brindlecap.submit import SubmissionRejectedError

    return SubmissionRejectedError(code, reason, details, body=body)


@pytest.fixture
def send_hook(monkeypatch):
    """Replaces the package's send hook: each call pops the next outcome (an
    exception to raise or a submission id to accept) and keeps the payload."""
    import brindlecap.search_templates as package
    from brindlecap.submit import SubmissionReceipt

    sent, outcomes = [], []

    def hook(payload):
        sent.append(dict(payload))
        outcome = outcomes.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return SubmissionReceipt(outcome)
    monkeypatch.setattr(package, "_submit_signal_payload", hook, raising=False)
    return sent, outcomes


def claimed(tracker, h, **extra):
    payload = {"eval_id": new_eval(tracker), "submission_type": "signal", "era_number": 1,
               "signal_pool_name": "pool-1", "graph": {"op": "x"}, **extra}
    enqueue(tracker, payload)
    return h._peek_submission_payload()


def rows(tracker, table):
    return tracker._conn.execute(f"SELECT COUNT(*) FROM signal_submission_{table}").fetchone()[0]


def retry_row(tracker):
    return tracker._conn.execute(
        "SELECT last_rejection_reason, retry_after, retry_count FROM signal_submission_retry").fetchone()


@pytest.mark.parametrize("outcome, reason, after, given_up, error", [
    (rejection(403, "banned", {"error": "banned", "ban_expiry": 4e9}), "banned", 4e9, False, None),
    (rejection(422, "", {"error": ""}), None, None, True, "submission 422: unknown"),
    (rejection(403, "forbidden", ["ban_expiry", 1]), None, None, True, "submission 403: forbidden"),
    (rejection(500, "boom"), None, None, True, "submission 500: boom"),
])
def test_outcomes_of_a_claimed_payload(tracker, send_hook, outcome, reason, after, given_up, error):
    sent, outcomes = send_hook
    h = SendingHandle(tracker)
    h._submission_backoff, h._submission_backoff_seconds = True, 40.0
    payload = claimed(tracker, h)
    outcomes.append(outcome)
    h._submit_payload(payload)
    assert len(sent) == 1 and sent[0]["idempotency_key"]
    assert payload["_submission_attempt_recorded"] is True
    attempts = tracker._conn.execute(
        "SELECT idempotency_key FROM signal_submission_attempts").fetchall()
    assert [a[0] for a in attempts] == [payload["idempotency_key"]]
    assert rows(tracker, "queue") == 0
    if given_up:
        assert rows(tracker, "retry") == 0
        assert (h._submission_discarded, h._submission_rejected) == (1, 1)
        assert (h._submission_backoff, h._submission_backoff_seconds) == (False, 5.0)
        local = tracker._conn.execute("SELECT submission_id FROM signal_submission_status").fetchall()
        assert [r[0] for r in local] == [f"local-rejected-signal-{payload['eval_id']}-"
                                         f"{payload['_submission_attempt_id']}"]
    else:
        row = retry_row(tracker)
        assert row[0] == reason and row[1] == after
        assert (h._submission_discarded, h._submission_rejected) == (0, 0)
        assert (h._submission_backoff, h._submission_backoff_seconds) == (True, 40.0)
    assert h.errors == ([error] if error else [])


def test_a_refused_token_keeps_the_pass_queued_and_spends_no_retry(tracker, send_hook):
    """A 401 refuses the agent's token, not the pass: the first goes back at
    once (the next send logs in anew), one that follows holds the path back
    by its back-off's step on its line; neither spends a retry nor records a
    verdict, and the pass goes again with its key."""
    sent, outcomes = send_hook
    h = SendingHandle(tracker)
    payload = claimed(tracker, h)
    outcomes.extend([rejection(401, "token_expired")] * 2)
    h._submit_payload(payload)
    assert rows(tracker, "queue") == 1 and rows(tracker, "retry") == 0 and h.errors == []
    again = h._peek_submission_payload()
    h._submit_payload(again)
    assert rows(tracker, "queue") == 1 and rows(tracker, "retry") == 0
    assert (h._submission_discarded, h._submission_rejected) == (0, 0)
    assert h._submission_backoff is True and h._submission_backoff_seconds == 10.0
    assert [at_t(e) for e in h.errors] == [
        "The submissions are held back by the platform's refusals of the agent's token (HTTP 401 "
        "token_expired), which a new login does not lift since T: the search waits 5 s (its "
        "back-off's step) and sends again; no pass spends a retry on it"]
    assert not tracker._conn.execute("SELECT 1 FROM signal_submission_status").fetchall()
    assert sent[0]["idempotency_key"] == sent[1]["idempotency_key"]


@pytest.mark.parametrize("error, said", [
    (dict(message="login answer carries no token", reason="protocol_error"),
     "which the platform answers without a usable token (login answer carries no token)"),
    (dict(message="no wallet with this address", reason="wallet_not_registered", status_code=404),
     "which does not know the agent's wallet (its login answered HTTP 404 wallet_not_registered): "
     "register() there, or set server_url to the platform the wallet was registered at"),
    (dict(message="login signature does not verify", reason="invalid_signature", status_code=401),
     "(HTTP 401 invalid_signature: login signature does not verify)"),
], ids=["empty token", "wallet unknown there", "login refused"])
def test_a_failed_login_keeps_the_pass_queued_and_spends_no_retry(tracker, send_hook, error,
                                                                   said):
    """The agent's login failing before the send (its AuthError) is no
    verdict on the pass: its queue row stays, no retry is spent, nothing is
    recorded, and the path's line says what refused."""
    from brindlecap.auth import AuthError

    sent, outcomes = send_hook
    h = SendingHandle(tracker)
    payload = claimed(tracker, h)
    error = dict(error)
    message = error.pop("message")
    outcomes.append(AuthError(message, **error))
    h._submit_payload(payload)
    assert rows(tracker, "queue") == 1 and rows(tracker, "retry") == 0
    assert (h._submission_discarded, h._submission_rejected) == (0, 0)
    assert not tracker._conn.execute("SELECT 1 FROM signal_submission_status").fetchall()
    assert len(h.errors) == 1 and h.errors[0].startswith("The submissions are held back by "), \
        h.errors
    assert said in h.errors[0] and h.errors[0].endswith(
        ": the search waits 5 s (its back-off's step) and sends again; no pass spends a retry on "
        "it"), h.errors


def test_a_rate_limit_spends_no_retry_and_holds_the_path_for_the_wait_asked(tracker, send_hook):
    """A 429 is no verdict on the pass: its queue row goes back as it was (no
    retry row, no retry spent), the whole path holds back for the wait the
    platform asked (30 s, in place of a back-off step: the period stays 5 s),
    one counted line says so, and the pass is sent again with its key."""
    sent, outcomes = send_hook
    h = SendingHandle(tracker)
    payload = claimed(tracker, h)
    outcomes.append(rejection(429, "rate_limited", {"error": "rate_limited", "retry_after": 30}))
    h._submit_payload(payload)
    assert rows(tracker, "retry") == 0 and rows(tracker, "queue") == 1
    assert h._submission_rejected == 0 and h._submission_backoff is True
    assert 25 <= h._submission_backoff_until - time.monotonic() <= 30
    assert h._submission_backoff_seconds == 5.0
    assert len(h.errors) == 1 and h.errors[0].startswith(
        "The platform rate-limits the submissions (HTTP 429) since "), h.errors
    again = h._dequeue_submission_payload()
    assert "retry_count" not in again
    assert h._ensure_submission_idempotency_key(again) == sent[0]["idempotency_key"]


@pytest.mark.parametrize("code", [408])
def test_busy_refusals_wait_and_keep_the_key(tracker, send_hook, code):
    """A refusal the service lifts by itself is not final: the payload waits
    in the retry table for at least the time asked, with its key."""
    sent, outcomes = send_hook
    h = SendingHandle(tracker)
    payload = claimed(tracker, h)
    outcomes.append(rejection(code, "rate_limited", {"error": "rate_limited", "retry_after": 30}))
    start = time.time()
    h._submit_payload(payload)
    reason, after, _ = retry_row(tracker)
    assert reason == "rate_limited" and after >= start + 30
    assert h._submission_rejected == 0 and h._submission_backoff is True
    assert [at_t(e) for e in h.errors] == [
        f"The submissions are held back by refusals that lift by themselves (HTTP {code}) since "
        f"T: the search waits 30 s (as the platform asks) and sends again; the pass refused "
        f"spends a retry on it"]
    assert h._submission_backoff_until >= time.monotonic() + 25
    retried = h._dequeue_retry_payload()
    assert retried is None  # not due yet
    tracker._conn.execute("UPDATE signal_submission_retry SET retry_after=0")
    tracker._conn.commit()
    retried = h._dequeue_retry_payload()
    assert retried["idempotency_key"] == sent[0]["idempotency_key"]


@pytest.mark.parametrize("answer, kept", [
    ("sig:000001", "sig:000001"),
    ("signals/000001", "signals/000001"),
    ("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"),
    ("{0f8fad5b-d9cb-469f-a165-70867728950e}", "{0f8fad5b-d9cb-469f-a165-70867728950e}"),
    ("c2lnLTE=", "c2lnLTE="),
    ("_sig-1", "_sig-1"),
    ("-sig-7", "-sig-7"),
    ("sig 7", "sig 7"),
    ("sig-7\n", "sig-7\n"),
    ("y" * 129, "y" * 129),
    ("\u00e9" * 1024, "\u00e9" * 1024),
    (12345, "12345"),
    (0, "0"),
    (-3, "-3"),
    (2 ** 70, str(2 ** 70)),
])
def test_a_send_hook_s_id_is_kept_in_any_form_a_platform_gives(tracker, send_hook, answer, kept):
    """A receipt's id is kept as the platform gave it, a number as its
    decimal text: the status row holds it, the pass is finished, nothing is
    refused and the back-off is cleared."""
    sent, outcomes = send_hook
    h = SendingHandle(tracker)
    h._submission_backoff, h._submission_backoff_seconds = True, 40.0
    payload = claimed(tracker, h)
    outcomes.append(answer)
    h._submit_payload(payload)
    assert statuses(tracker) == [(payload["eval_id"], kept)]
    assert type(statuses(tracker)[0][1]) is str
    assert rows(tracker, "queue") == 0 and rows(tracker, "retry") == 0
    assert h.errors == [] and h.failures == [] and h._pending_receipts_by_queue_id == {}
    assert (h._submission_backoff, h._submission_backoff_seconds) == (False, 5.0)
    assert kept in h._pending_submissions and h._read_receipt_journal() == []


class Text(str):
    def __str__(self):
        raise AssertionError("a method of the answer's id ran")


def test_a_subclass_of_text_is_kept_as_its_text_without_its_methods(tracker, send_hook):
    sent, outcomes = send_hook
    h = SendingHandle(tracker)
    payload = claimed(tracker, h)
    outcomes.append(Text("sig/77"))
    h._submit_payload(payload)
    assert statuses(tracker) == [(payload["eval_id"], "sig/77")]
    assert type(statuses(tracker)[0][1]) is str and h.errors == []


def held_by(what, wait="5"):
    return (f"The submissions are held back by answers without a usable id (the platform's "
            f"submission_id {what}) since T: the search waits {wait} s (its back-off's step) and "
            f"sends again; no pass spends a retry on it")


REFUSED_ANSWERS = [
    (float("nan"), "is a float (nan), not text"),
    (True, "is a bool (True), not text"),
    (["sig-1"], "is a value of type 'list', not text"),
    ("", "is empty"),
    ("sig-\ud800", "holds text that cannot be encoded (a lone surrogate): " + repr("sig-\ud800")),
    ("sig\x00-1", "holds a NUL character: 'sig\\x00-1'"),
    ("y" * 4097, "is 4097 characters long, more than 4096: '" + "y" * 40 + "'..."),
    (10 ** 4200, "is an int of more than 4096 digits"),
    ("local-rejected-signal-1-2",
     "has the form of the agent's own ids of local rejections: 'local-rejected-signal-1-2'"),
    # A send hook's protocol error: an answer without an id, in its words.
    (_legacy.SubmissionProtocolError("no id"), "is missing: no id"),
]


@pytest.mark.parametrize("answer, what", REFUSED_ANSWERS)
@pytest.mark.parametrize("source", ["queue", "retry"])
def test_a_send_hook_s_answer_without_an_id_to_keep_holds_the_path_back_and_spends_no_retry(
        tracker, send_hook, monkeypatch, answer, what, source):
    """A receipt whose id is none the search keeps, from whatever send hook:
    the platform cannot answer the pass yet, as with a server error. Nothing
    is stored, the path holds back one back-off step (5 s, the period
    doubled), one counted line names the answer and the wait, and the pass
    waits as long in a retry row behind the queued passes, its retries as
    they were (a queue row's none, a retry row's 2). Sent again under the
    same key, it is recorded once the platform gives an id, and the line
    says the wait is over."""
    from queue_support import insert_retry

    monkeypatch.setattr(_legacy, "_submission_backoff_sleep", lambda s: None)
    sent, outcomes = send_hook
    h = SendingHandle(tracker)
    if source == "queue":
        payload = claimed(tracker, h)
    else:
        e = new_eval(tracker)
        insert_retry(tracker, e, {"eval_id": e, "submission_type": "signal", "era_number": 1,
                                  "signal_pool_name": "pool-1", "graph": {"op": "r"}},
                     retry_count=2, retry_after=0)
        payload = h._dequeue_retry_payload()
    outcomes.append(answer)
    before, held_from = time.time(), time.monotonic()
    h._submit_payload(payload)
    after, held_to = time.time(), time.monotonic()
    assert [at_t(e) for e in h.errors] == [held_by(what)]
    assert statuses(tracker) == [] and h.failures == [] and h._pending_receipts_by_queue_id == {}
    assert (h._submission_discarded, h._submission_rejected) == (0, 0)
    assert h._submission_backoff is True and h._submission_backoff_seconds == 10.0
    assert h._submission_backoff_until - held_from >= 5.0 >= h._submission_backoff_until - held_to
    reason, retry_at, count = retry_row(tracker)
    assert reason == "no_usable_id" and before + 5.0 <= retry_at <= after + 5.0
    assert count == (0 if source == "queue" else 2) and rows(tracker, "queue") == 0
    tracker._conn.execute("UPDATE signal_submission_retry SET retry_after=0")
    tracker._conn.commit()
    again = h._dequeue_retry_payload()
    assert again is not None and again["eval_id"] == payload["eval_id"]
    outcomes.append("sig-000123")
    h._submit_payload(again)
    assert statuses(tracker) == [(payload["eval_id"], "sig-000123")]
    assert rows(tracker, "queue") == 0 and rows(tracker, "retry") == 0
    assert sent[0]["idempotency_key"] == sent[1]["idempotency_key"]
    assert [at_t(e) for e in h.errors] == [
        f"The submissions held back by answers without a usable id (the platform's submission_id "
        f"{what}) over at T: the platform answers the sends again"]


def test_an_answer_without_an_id_past_the_retries_is_no_exhaustion(tracker, send_hook,
                                                                   monkeypatch):
    """A pass on its last retry (a retry row of count 4) answered without an
    id, again and again: it is never rejected locally, its row keeps its
    count, and the path's wait doubles at each answer (5, 10, 20 s) on one
    counted line that says the latest wait."""
    from queue_support import insert_retry

    monkeypatch.setattr(_legacy, "_submission_backoff_sleep", lambda s: None)
    sent, outcomes = send_hook
    h = SendingHandle(tracker)
    e = new_eval(tracker)
    insert_retry(tracker, e, {"eval_id": e, "submission_type": "signal", "era_number": 1,
                              "signal_pool_name": "pool-1", "graph": {"op": "r"}},
                 retry_count=4, retry_after=0)
    for _ in range(3):
        tracker._conn.execute("UPDATE signal_submission_retry SET retry_after=0")
        tracker._conn.commit()
        payload = h._dequeue_retry_payload()
        outcomes.append(float("nan"))
        h._submit_payload(payload)
    assert [at_t(x) for x in h.errors] == [
        held_by("is a float (nan), not text", wait="20") + " (3 times)"]
    assert rows(tracker, "retry") == 1 and retry_row(tracker)[2] == 4
    assert statuses(tracker) == [] and (h._submission_discarded, h._submission_rejected) == (0, 0)
    assert len({s["idempotency_key"] for s in sent}) == 1


class MemoryTracker:
    """A tracking store without a database: the in-memory queue's."""

    def __init__(self):
        self.requeued = []

    def requeue_submission(self, *args):
        self.requeued.append(args)


def _in_memory_queue():
    """A store of the in-memory queue, a handle over it and a payload of its."""
    store = MemoryTracker()
    h = SendingHandle(store)
    assert h._tracker_uses_persistent_store is False
    payload = {"eval_id": 7, "submission_type": "signal", "era_number": 2, "graph": {"op": "x"},
               "signal_pool_name": "p"}
    return store, h, payload


def test_an_answer_without_an_id_to_keep_and_no_store_waits_in_memory(send_hook, monkeypatch):
    """With the in-memory queue the pass goes back to it, as after a server
    error, and waits the path's back-off; nothing is given up."""
    monkeypatch.setattr(_legacy, "_submission_backoff_sleep", lambda s: None)
    sent, outcomes = send_hook
    store, h, payload = _in_memory_queue()
    outcomes.append(float("nan"))
    h._submit_payload(payload)
    assert [at_t(e) for e in h.errors] == [held_by("is a float (nan), not text")]
    assert (h._submission_discarded, h._submission_rejected) == (0, 0)
    assert [a[:2] + a[3:] for a in store.requeued] == [(7, "signal", 2)]
    assert h._submission_queue.get_nowait()["eval_id"] == 7 and h._submission_backoff is True


def test_an_id_the_store_holds_is_this_submission_s_or_another_s(tracker, send_hook, monkeypatch):
    """An answer naming the status row this very submission has (its type and
    evaluation) writes nothing again and finishes the row it was sent from;
    one naming another submission's row is refused: the pass waits in a
    retry row, the row of the other left as it is."""
    monkeypatch.setattr(_legacy, "_submission_backoff_sleep", lambda s: None)
    sent, outcomes = send_hook
    h = SendingHandle(tracker)
    payload = claimed(tracker, h)
    tracker.record_submission(payload["eval_id"], "signal", "sig/000007", 1, signal_pool_id="pool-1")
    outcomes.append("sig/000007")
    h._submit_payload(payload)
    assert statuses(tracker) == [(payload["eval_id"], "sig/000007")]
    assert rows(tracker, "queue") == 0 and h.errors == [] and h.failures == []
    assert h._total_found == 0 and h._submission_backoff is False

    other = claimed(tracker, h, graph={"op": "y"})
    outcomes.append("sig/000007")
    h._submit_payload(other)
    assert statuses(tracker) == [(payload["eval_id"], "sig/000007")]
    assert [at_t(e) for e in h.errors] == [held_by(
        f"'sig/000007' was given to another submission already (signal eval_id {payload['eval_id']})")]
    assert rows(tracker, "queue") == 0 and rows(tracker, "retry") == 1
    assert h._submission_backoff is True and h.failures == []


def test_transport_failures_give_back_and_back_off(tracker, send_hook, monkeypatch):
    sent, outcomes = send_hook
    slept = []
    monkeypatch.setattr(_legacy, "_submission_backoff_sleep", slept.append)
    h = SendingHandle(tracker)
    payload = claimed(tracker, h)
    deadlines = []
    for _ in range(8):
        outcomes.append(ConnectionError("reset"))
        before = time.monotonic()
        h._submit_payload(dict(payload))
        deadlines.append(round(h._submission_backoff_until - before))
        # The pass waits in a retry row behind the queued passes (its
        # retries none), not in the in-memory queue.
        assert rows(tracker, "queue") == 0 and rows(tracker, "retry") == 1
        assert retry_row(tracker)[0] == "network_error" and retry_row(tracker)[2] == 0
        assert h._submission_queue.empty()
        tracker._conn.execute("UPDATE signal_submission_retry SET retry_after=0")
        tracker._conn.commit()
        payload = h._dequeue_retry_payload()
    assert deadlines == [5, 10, 20, 40, 80, 160, 300, 300]
    assert slept == [5.0, 10.0, 20.0, 40.0, 80.0, 160.0, 300.0, 300.0]
    assert h._submission_backoff_seconds == 300.0
    # One counted line, saying the latest wait.
    assert [at_t(e) for e in h.errors] == [
        "The submissions are held back by sends that get no answer (reset) since T: the search "
        "waits 300 s (its back-off's step) and sends again; no pass spends a retry on it (8 times)"]
    # Every attempt went out under one key.
    assert len({s["idempotency_key"] for s in sent}) == 1


def test_transport_failure_without_a_store_requeues_in_memory(send_hook, monkeypatch):
    sent, outcomes = send_hook
    monkeypatch.setattr(_legacy, "_submission_backoff_sleep", lambda s: None)
    store, h, payload = _in_memory_queue()
    outcomes.append(ConnectionError("down"))
    h._submit_payload(payload)
    assert [a[:2] + a[3:] for a in store.requeued] == [(7, "signal", 2)]
    again = h._submission_queue.get_nowait()
    assert again == payload and again is not payload and h._submission_wakeup.is_set()
    assert "_submission_attempt_recorded" not in payload and payload["idempotency_key"]


def test_superseded_handle_and_failed_attempt_record(tracker, send_hook):
    sent, outcomes = send_hook
    h = SendingHandle(tracker)
    payload = claimed(tracker, h)
    h.aborted = True
    h._submit_payload(payload)
    # Not sent, and kept for the search that replaces this one: its row
    # stays, its claim given back.
    assert sent == [] and rows(tracker, "queue") == 1 and h.errors == [] and h.failures == []
    assert rows(tracker, "attempts") == 0
    assert tracker._conn.execute("SELECT in_flight_owner FROM signal_submission_queue").fetchone() == (None,)
    # An attempt record that fails for a payload with no persistent row and
    # an error that is no database error: nothing is sent, the payload is
    # given up with the error's text.
    h.aborted = False

    def broken(*a, **k):
        raise KeyError("boom")
    h._tracker.record_submission_attempt_started = broken
    fresh = {"eval_id": new_eval(tracker), "submission_type": "signal", "era_number": 1,
             "signal_pool_name": "pool-1", "graph": {"op": "y"}}
    h._submit_payload(fresh)
    assert sent == [] and h.errors == ["submission failed: 'boom'"]
    assert (h._submission_discarded, h._submission_rejected) == (1, 1)
    # A database error of the record is counted and the payload still sent.
    import sqlite3

    def db_down(*a, **k):
        raise sqlite3.OperationalError("locked")
    h._tracker.record_submission_attempt_started = db_down
    outcomes.append("sub-1")
    h._submit_payload(dict(fresh, graph={"op": "z"}))
    assert len(sent) == 1
    assert ("submission", "record_submission_attempt_started", "OperationalError", "locked",
            False) in h.failures


def test_fatal_error_stops_sending(tracker, send_hook):
    """A search that failed fatally sends nothing more; its payloads stay."""
    sent, outcomes = send_hook
    h = SendingHandle(tracker)
    for _ in range(2):
        enqueue(tracker, {"eval_id": new_eval(tracker), "submission_type": "signal", "era_number": 1,
                          "signal_pool_name": "pool-1", "graph": {"op": "x"}})
    h._fatal_error = RuntimeError("fatal")
    thread = threading.Thread(target=h._submission_loop, daemon=True)
    thread.start()
    thread.join(5)
    assert not thread.is_alive() and sent == [] and rows(tracker, "queue") == 2


# ---------------------------------------------------------------- login, ban and resync at the platform


class SyncManager:
    """Syncs by asking nothing: its manifest is the platform's current one."""

    def __init__(self, required):
        self.required, self.synced = required, 0

    def sync(self):
        self.synced += 1

    def get_manifest(self):
        return {"version": self.required["client_manifest_version"],
                "market_id": self.required["client_manifest_market_id"],
                "era_number": self.required["client_manifest_era_number"]}


def test_relogin_ban_and_resync_at_the_platform(tracker, online, platform, nudges, monkeypatch):
    server, auth = platform
    body = platform_body(online, _legacy._get_submission_token())
    required = {k: body[k] for k in _legacy._CLIENT_MANIFEST_FIELDS}
    before = {s["submission_id"] for s in online.admin.submissions()}
    h = SendingHandle(tracker, sync_mgr=SyncManager(required))
    monkeypatch.setattr(_legacy, "_submission_backoff_sleep", lambda s: None)
    # An expired login: a 401 is no verdict on the pass, which stays queued
    # with its key and spends no retry; once the agent has logged in again
    # it goes through.
    online.admin.set_token_ttl(3600, expire_now=True)
    first = signal_payload(tracker, body)
    enqueue(tracker, first)
    h._submit_payload(h._peek_submission_payload())
    assert rows(tracker, "queue") == 1 and rows(tracker, "retry") == 0
    assert h._submission_rejected == 0 and not statuses(tracker)
    auth.authenticate()
    h._submit_payload(h._peek_submission_payload())
    assert len(statuses(tracker)) == 1 and rows(tracker, "retry") == 0, (h.errors, h.failures, retry_row(tracker))
    assert rows(tracker, "queue") == 0
    # A ban: retried once the ban has lapsed, under the same key.
    online.admin.ban(auth.get_wallet_address(), seconds=1.0)
    second = signal_payload(tracker, body)
    enqueue(tracker, second)
    h._submit_payload(h._peek_submission_payload())
    reason, after, _ = retry_row(tracker)
    assert reason == "banned" and after is not None
    assert h._dequeue_retry_payload() is None
    time.sleep(max(0.0, after - time.time()) + 0.1)
    h._submit_payload(h._dequeue_retry_payload())
    assert len(statuses(tracker)) == 2
    # Stale manifest fields: the platform asks for a resync; the payload is
    # refreshed, given up as stale, and never sent again.
    stale = signal_payload(tracker, body, client_manifest_version=required["client_manifest_version"] + 7)
    enqueue(tracker, stale)
    h._submit_payload(h._peek_submission_payload())
    assert h._sync_mgr.synced == 1
    assert h.errors == ["submission 403: resync_required; synced manifest and discarded stale MI payload"]
    assert rows(tracker, "queue") == 0 and rows(tracker, "retry") == 0
    new = {s["submission_id"] for s in online.admin.submissions()} - before
    accepted = [r for r in statuses(tracker) if not r[1].startswith("local-rejected-")]
    assert new == {r[1] for r in accepted} and len(new) == 2
    assert [r[0] for r in accepted] == [first["eval_id"], second["eval_id"]]


# ---------------------------------------------------------------- local checks before a request

GOOD = {"graph": {"op": "x"}, "named_universe": "u", "signal_pool_name": "p", "is_stats": {"s": 1.0},
        "is_pnl_mi": 0.5, "expression_elapsed_seconds": 0.25}


@pytest.mark.parametrize("change, message", [
    ({"is_pnl_mi_values": [1]}, "is_pnl_mi_values is no longer supported; provide is_pnl_mi as a scalar"),
    ({"signal_pool_id": "p"}, "signal_pool_id is retired; submit signal_pool_name"),
    ({"signal_pool_name": ""}, "signal_pool_name must be a non-empty string"),
    ({"is_stats": [1]}, "is_stats must be a dict"),
    ({"is_stats": {"a": [{"is_mi": 1}]}}, "is_stats must not contain MI contract fields"),
    ({"is_stats": {"a": float("nan")}}, "is_stats values must be finite numbers"),
    ({"is_pnl_mi": float("nan")}, "is_pnl_mi must be a scalar number or Infinity"),
    ({"is_pnl_mi": True}, "is_pnl_mi must be a scalar number or Infinity"),
    ({"is_pnl_mi": "inf"}, "is_pnl_mi must be a scalar number or Infinity"),
    ({"expression_elapsed_seconds": 5}, "expression_elapsed_seconds must be a positive float"),
    ({"expression_elapsed_seconds": 0.0}, "expression_elapsed_seconds must be a positive float"),
    ({"expression_elapsed_seconds": float("inf")}, "expression_elapsed_seconds must be a positive float"),
    ({"client_manifest_market_id": True}, "client_manifest_market_id must be a positive integer"),
    ({"client_manifest_market_id": "3"}, "client_manifest_market_id must be a positive integer"),
    ({"client_manifest_era_number": 0}, "client_manifest_era_number must be a positive integer"),
    ({"graph": None, "named_universe": None}, None),
])
def test_submit_contract(change, message):
    payload = {k: v for k, v in dict(GOOD, **change).items() if v is not None or k not in change}
    if message is None:
        with pytest.raises(ValueError, match="^graph is required$"):
            _legacy._submit_kwargs_from_payload(payload, _legacy._SIGNAL_SUBMIT_KWARGS)
        return
    with pytest.raises(ValueError) as info:
        _legacy._submit_kwargs_from_payload(payload, _legacy._SIGNAL_SUBMIT_KWARGS)
    assert str(info.value) == message


def test_projection_defaults_and_pool_metaparameters():
    for mi in (float("inf"), "Infinity", "-Infinity"):
        _legacy._validate_submit_contract_kwargs(dict(GOOD, is_pnl_mi=mi))
    meta = {"p": {"a": 1}, "q": {"b": 2}}
    kwargs = _legacy._submit_kwargs_from_payload(dict(GOOD, metaparameters=meta), _legacy._SIGNAL_SUBMIT_KWARGS)
    assert list(kwargs) == list(_legacy._SIGNAL_SUBMIT_KWARGS)
    assert kwargs["metaparameters"] == {"a": 1} and kwargs["metaparameters"] is not meta["p"]
    assert kwargs["idempotency_key"] is None and kwargs["client_manifest_version"] is None
    other = _legacy._submit_kwargs_from_payload(dict(GOOD, signal_pool_name="r", metaparameters=meta),
                                                _legacy._SIGNAL_SUBMIT_KWARGS)
    assert other["metaparameters"] is meta


class Answer:
    def __init__(self, status_code, submission_id=None, error=None, body=None):
        self.status_code, self.submission_id, self.error, self.body = status_code, submission_id, error, body


@pytest.mark.parametrize("answer, raised, text", [
    (Answer(0, error=""), ConnectionError, "transport error during signal submission"),
    (Answer(0, error="refused"), ConnectionError, "refused"),
    (Answer(503), ConnectionError, "Server error 503 during signal submission"),
    # A redirect is no answer: the pass is sent again, the line naming it.
    (Answer(302, error="moved"), ConnectionError,
     "signal submission answered HTTP 302 (a redirect without a Location), which the agent "
     "does not follow: check server_url"),
    (Answer(409, error="", body={"error": ""}), ConnectionError,
     "signal submission answered by a page that is not the platform's: the answer is JSON "
     "without the platform's error (HTTP 409)"),
    (Answer(409, error="", body=[1]), ConnectionError,
     "signal submission answered by a page that is not the platform's: the answer is JSON "
     "without the platform's error (HTTP 409)"),
    (Answer(404, error="", body="<h1>404 Not Found</h1>"), ConnectionError,
     "signal submission answered by a page that is not the platform's: the answer is not JSON "
     "(HTTP 404: '<h1>404 Not Found</h1>')"),
    (Answer(409, error="conflict", body={"error": "conflict", "field": "graph"}), "rejected",
     None),
    (Answer(201, submission_id=""), _legacy.SubmissionProtocolError,
     "signal submission response missing required submission_id"),
    (Answer(200, submission_id="sig-1"), None, None),
])
def test_answers_to_receipts(answer, raised, text):
    from brindlecap.submit import SubmissionReceipt, SubmissionRejectedError

    convert = lambda: _legacy._result_to_receipt(answer, "signal", SubmissionReceipt,  # noqa: E731
                                                 SubmissionRejectedError)
    if raised is None:
        assert convert() == SubmissionReceipt("sig-1")
    elif raised == "rejected":
        with pytest.raises(SubmissionRejectedError) as info:
            convert()
        e = info.value
        assert e.status_code == answer.status_code and e.reason == (answer.error or "unknown")
        assert e.body == answer.body and e.details == answer.body
    else:
        with pytest.raises(raised) as info:
            convert()
        assert str(info.value) == text


def test_a_redirect_is_no_answer_and_an_id_only_in_location_is_none():
    """A 302 naming the portal it points at is a send without an answer that
    carries its status and Location; a 202 that names its id only in its
    Location (no body) names no submission: the platform's id is read from
    its body alone."""
    from brindlecap.submit import SubmissionReceipt, SubmissionRejectedError, SubmitResponse

    def convert(answer):
        return _legacy._result_to_receipt(answer, "signal", SubmissionReceipt,
                                          SubmissionRejectedError)

    with pytest.raises(ConnectionError) as info:
        convert(SubmitResponse(302, error="HTTP 302",
                               headers={"location": "http://portal.example/login"}))
    assert str(info.value) == ("signal submission answered HTTP 302 redirecting to "
                               "'http://portal.example/login', which the agent does not follow: "
                               "check server_url")
    assert (info.value.status_code, info.value.location) == (302, "http://portal.example/login")
    assert not isinstance(info.value, SubmissionRejectedError)
    with pytest.raises(_legacy.SubmissionProtocolError) as info:
        convert(SubmitResponse(202, headers={"location": "/signals/sig-000123"}))
    # The id named only in its Location is said so: the agent reads none there.
    assert info.value.submission_id_fault == (
        "is missing: the answer has no body; it names only a Location, '/signals/sig-000123', "
        "which the agent does not read as the submission's id")


def test_a_server_error_says_the_platform_answered_and_a_number_0_is_an_id():
    """A 5xx is a transport failure that carries the answer's status (the
    send reached the platform); an id 0 is an id, judged where it is kept."""
    from brindlecap.submit import SubmissionReceipt, SubmissionRejectedError

    with pytest.raises(ConnectionError) as info:
        _legacy._result_to_receipt(Answer(503), "signal", SubmissionReceipt, SubmissionRejectedError)
    assert info.value.status_code == 503
    assert _legacy._result_to_receipt(Answer(202, submission_id=0), "signal", SubmissionReceipt,
                                      SubmissionRejectedError) == SubmissionReceipt(0)
    with pytest.raises(_legacy.SubmissionProtocolError):
        _legacy._result_to_receipt(Answer(202, submission_id=None), "signal", SubmissionReceipt,
                                   SubmissionRejectedError)


def test_send_closes_the_client_and_sends_nothing_invalid(monkeypatch):
    calls = []

    class Client:
        def submit_signal(self, **kwargs):
            calls.append(kwargs)
            return Answer(202, submission_id="sig-9")

        def close(self):
            calls.append("closed")
    monkeypatch.setattr(_legacy, "_build_signal_service_client", Client)
    payload = dict(GOOD, client_manifest_version=1, client_manifest_market_id=2, client_manifest_era_number=3,
                   idempotency_key="k", eval_id=4)
    assert _legacy._submit_signal_payload(payload).submission_id == "sig-9"
    assert calls[0]["idempotency_key"] == "k" and "eval_id" not in calls[0] and calls[1] == "closed"
    calls.clear()
    with pytest.raises(ValueError):
        _legacy._submit_signal_payload(dict(payload, expression_elapsed_seconds=1))
    assert calls == ["closed"]


# ---------------------------------------------------------------- idempotency key


def test_idempotency_key_body(tracker, monkeypatch):
    from brindlecap.submit import SignalServiceClient

    bodies = []
    monkeypatch.setattr(SignalServiceClient, "_idempotency_key_for_body",
                        staticmethod(lambda body: bodies.append(body) or f"key-{len(bodies)}"))
    h = SendingHandle(tracker)
    meta = {"p": {"a": 1}, "q": {"b": 2}}
    payload = {"graph": {"op": "x"}, "signal_pool_name": "", "signal_pool_id": "p", "is_pnl_mi": float("nan"),
               "metaparameters": meta, "search_state": None, "idempotency_key": "", "eval_id": 1,
               "referenced_signal_ids": [1]}
    assert h._ensure_submission_idempotency_key(payload) == "key-1" and payload["idempotency_key"] == "key-1"
    assert bodies == [{"graph": {"op": "x"}, "signal_pool_name": "", "is_pnl_mi": None,
                       "metaparameters": {"a": 1}, "search_state": None}]
    assert list(bodies[0]) == ["graph", "signal_pool_name", "is_pnl_mi", "metaparameters", "search_state"]
    assert payload["is_pnl_mi"] != payload["is_pnl_mi"]  # the payload keeps its NaN
    assert h._ensure_submission_idempotency_key(payload) == "key-1" and len(bodies) == 1
    assert _legacy._submission_idempotency_body_value("is_pnl_mi", float("-inf"), None) == "-Infinity"
    assert _legacy._submission_metaparameters_for_submit("p", None) is None
    assert _legacy._submission_metaparameters_for_submit("", meta) is meta


def test_attempt_record_and_markers(tracker, send_hook):
    h = SendingHandle(tracker)
    assert h._submission_attempt_recorded({"_submission_attempt_id": 0}) is True
    assert h._submission_attempt_recorded({"_submission_attempt_recorded": False}) is False
    assert h._payload_has_persistent_submission_source({"_queue_id": None, "retry_id": 3}) is True
    memory = SendingHandle(object())
    assert memory._payload_has_persistent_submission_source({"_queue_id": 1}) is False
    payload = {"graph": {"op": "x"}, "submission_type": "signal", "eval_id": 1}
    memory._record_submission_attempt_started(payload)
    assert payload["idempotency_key"] and not memory._submission_attempt_recorded(payload)


@pytest.mark.parametrize("payload, expected", [
    ({"submission_type": "signal", "eval_id": 3, "idempotency_key": "0123456789abcdefXYZ"},
     "local-rejected-signal-3-3456789abcdefXYZ"),
    ({"submission_type": "strategy", "eval_id": 3, "idempotency_key": "short"}, "local-rejected-strategy-3-short"),
    ({"submission_type": "signal", "eval_id": 3}, "local-rejected-signal-3-unknown"),
    ({"submission_type": "signal", "eval_id": 3, "_submission_attempt_id": 12, "idempotency_key": "k"},
     "local-rejected-signal-3-12"),
])
def test_local_rejection_ids(tracker, payload, expected):
    assert SendingHandle(tracker)._local_rejected_submission_id(payload) == expected


def test_local_rejection_is_written_once_and_deferral(tracker, send_hook, monkeypatch):
    import brindlecap.submission_status_notify as notify

    told = []
    monkeypatch.setattr(notify, "notify_submission_status", lambda *a, **k: told.append((a, k["rejection_reason"])))
    h = SendingHandle(tracker)
    payload = claimed(tracker, h)
    h._record_submission_attempt_started(payload)
    assert h._record_local_submission_rejection(payload, "why") is True
    assert h._record_local_submission_rejection(payload, "why") is True
    assert rows(tracker, "status") == 1 and len(told) == 2 and told[0][0][1] == "signal_is_rejected"
    # A fresh payload (no row) is deferred through the store's retry table.
    fresh = {"eval_id": new_eval(tracker), "submission_type": "signal", "era_number": 1,
             "signal_pool_name": "pool-1", "graph": {"op": "q"}}
    assert h._defer_recorded_submission_attempt(fresh, "x") is False
    h._record_submission_attempt_started(fresh)
    counted = h.count_updates
    assert h._defer_recorded_submission_attempt(fresh, "x") is True
    assert retry_row(tracker)[0] == "x" and h.count_updates == counted + 1
    stored = _legacy._load_submission_payload(
        tracker._conn.execute("SELECT payload_json FROM signal_submission_retry").fetchone()[0])
    assert stored["_submission_attempt_recorded"] is True


# ---------------------------------------------------------------- client manifest


class Obj:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class Manager:
    def __init__(self, manifest):
        self.manifest = manifest

    def get_manifest(self):
        return self.manifest


@pytest.mark.parametrize("value, expected", [
    (True, None), ("3", 3), (2.9, 2), (0.5, None), (-1, None), ("abc", None), (None, None), (7, 7)])
def test_manifest_positive_int(value, expected):
    assert _legacy._manifest_positive_int({"version": value}, "version") == expected
    assert _legacy._manifest_positive_int(Obj(version=value), "version") == expected


@pytest.fixture
def onboarding(monkeypatch, tmp_path):
    import brindlecap._client_manifest as component
    import brindlecap.joinflow as joinflow
    import brindlecap.search_templates as package

    asked = []
    monkeypatch.setattr(joinflow, "_config", {"data_dir": str(tmp_path), "market_id": 9}, raising=False)
    monkeypatch.setattr(component, "local_client_manifest_metadata",
                        lambda d, market_id=None, era_number=None: asked.append((market_id, era_number)) or {
                            "client_manifest_version": 4, "client_manifest_market_id": 5,
                            "client_manifest_era_number": 6})
    monkeypatch.setattr(package, "_library_runtime", Obj(sync_manager=Manager(
        {"version": 1, "market_id": 2, "era_number": 3})))
    return asked


def test_annotation_sources(onboarding):
    full = {"client_manifest_version": 1, "client_manifest_market_id": 2, "client_manifest_era_number": 3}
    payload = {"client_manifest_version": 8, "client_manifest_market_id": 8, "client_manifest_era_number": 8}
    # The package runtime's manager first; it overwrites complete fields.
    assert _legacy._annotate_submission_client_manifest(payload) is True and payload == full
    # A manager given without get_manifest goes to the local source.
    payload = {"client_manifest_market_id": 0, "market_id": 5}
    assert _legacy._annotate_submission_client_manifest(payload, object()) is True
    assert onboarding == [(5, None)] and payload["client_manifest_version"] == 4
    _legacy._annotate_submission_client_manifest({}, Manager({"version": True, "market_id": 2,
                                                                "era_number": 3}))
    assert onboarding[-1] == (9, None)
    # Ensure consults nothing for a complete payload.
    done = dict(full)
    assert _legacy._ensure_submission_client_manifest(done, object()) is True and len(onboarding) == 2
    assert _legacy._submission_client_manifest_complete(dict(full, client_manifest_version=0)) is False
    assert _legacy._submission_client_manifest_complete(dict(full, client_manifest_era_number="x")) is False


def test_annotation_without_any_source(monkeypatch):
    import brindlecap.joinflow as joinflow
    import brindlecap.search_templates as package

    monkeypatch.setattr(joinflow, "_config", {}, raising=False)
    monkeypatch.setattr(package, "_library_runtime", None)
    payload = {"a": 1}
    assert _legacy._annotate_submission_client_manifest(payload) is False and payload == {"a": 1}


@pytest.mark.parametrize("reason, details, body, expected", [
    ("resync_required", {}, None, True),
    ("unknown", {"error": "resync_required"}, None, True),
    ("unknown", ["resync_required"], {"error": "resync_required"}, True),
    ("unknown", None, "resync_required", False),
    ("banned", {"error": "banned"}, None, False),
])
def test_resync_recognition(reason, details, body, expected):
    assert _legacy._is_resync_required_rejection(reason, details, body) is expected


def test_refresh_after_resync(onboarding):
    payload = {"idempotency_key": "k", "client_manifest_version": 1}
    assert _legacy._refresh_payload_after_resync_required(payload, None) is False
    assert payload["idempotency_key"] == "k"

    class Syncing(Manager):
        synced = 0

        def sync(self):
            self.synced += 1
    empty = Syncing({})
    empty.get_manifest = None  # no manifest after the sync, and no local state either
    import brindlecap.joinflow as joinflow
    joinflow._config = {}
    assert _legacy._refresh_payload_after_resync_required(payload, empty) is False
    assert empty.synced == 1 and payload["idempotency_key"] == "k"
    fresh = Syncing({"version": 5, "market_id": 6, "era_number": 7})
    assert _legacy._refresh_payload_after_resync_required(payload, fresh) is True
    assert payload == {"client_manifest_version": 5, "client_manifest_market_id": 6,
                       "client_manifest_era_number": 7}


def test_direct_submit_resolves_the_universe_and_manifest(onboarding, monkeypatch):
    import brindlecap.joinflow as joinflow

    sent = []
    monkeypatch.setattr(_legacy, "_submit_signal_payload", lambda p: sent.append(p) or "receipt")
    args = dict(signal_pool_name="p", is_stats={}, is_pnl_mi=1.0, expression_elapsed_seconds=0.5)
    assert _legacy.submit_signal({"op": "x"}, "  u1 ", client_manifest_version=9, **args) == "receipt"
    assert sent[0]["named_universe"] == "u1" and sent[0]["client_manifest_version"] == 1
    assert sent[0]["metaparameters"] is None and "idempotency_key" not in sent[0]
    monkeypatch.setattr(joinflow, "_config", {"named_universe": " "}, raising=False)
    monkeypatch.setattr(_legacy, "_library_runtime", Obj(default_named_universe=" u2"), raising=False)
    _legacy.submit_signal({"op": "x"}, " ", **args)
    assert sent[1]["named_universe"] == "u2"
    monkeypatch.setattr(_legacy, "_library_runtime", None, raising=False)
    with pytest.raises(ValueError, match="^named_universe is required$"):
        _legacy.submit_signal({"op": "x"}, **args)
    assert len(sent) == 2


# ---------------------------------------------------------------- the thread


def test_loop_alternates_queue_and_retry_and_ends_on_stop(tracker, send_hook, nudges):
    sent, outcomes = send_hook
    from queue_support import insert_retry

    h = SendingHandle(tracker)
    for n in range(3):
        enqueue(tracker, {"eval_id": new_eval(tracker), "submission_type": "signal", "era_number": 1,
                          "signal_pool_name": "pool-1", "graph": {"q": n}})
    for n in range(2):
        e = new_eval(tracker)
        insert_retry(tracker, e, {"eval_id": e, "submission_type": "signal", "era_number": 1,
                                  "signal_pool_name": "pool-1", "graph": {"r": n}}, retry_after=0)
    outcomes.extend(f"sub-{n}" for n in range(5))
    assert run_until(h, lambda: len(sent) == 5)
    assert [list(s["graph"])[0] for s in sent] == ["q", "r", "q", "r", "q"]
    assert rows(tracker, "queue") == 0 and rows(tracker, "retry") == 0 and len(statuses(tracker)) == 5
    # Stopped with rows still queued and no in-memory work: nothing is sent.
    enqueue(tracker, {"eval_id": new_eval(tracker), "submission_type": "signal", "era_number": 1,
                      "signal_pool_name": "pool-1", "graph": {"q": 9}})
    h._stop_event.set()
    h._submission_loop()
    assert len(sent) == 5 and rows(tracker, "queue") == 1


def test_ten_failing_cycles_end_the_thread(tracker, monkeypatch):
    h = SendingHandle(tracker)
    monkeypatch.setattr(_legacy, "_submission_backoff_sleep", lambda s: None)

    class Limit(Exception):
        pass

    def count(component, operation, exc, backoff=True):
        h.failures.append(operation)
        if len(h.failures) == 10:
            raise Limit()

    def broken():
        raise OSError("disk")
    h._record_background_failure = count
    h._flush_pending_receipt_finalizations = broken
    h._submission_wakeup.set()
    monkeypatch.setattr(h, "_has_in_memory_submission_work", lambda: True)
    with pytest.raises(Limit):
        h._submission_loop()
    assert h.failures == ["loop"] * 10
