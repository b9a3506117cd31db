"""The polling thread's passes: transient refusals keep a submission pending
and back off (honouring a wait the service asks for), final refusals end it
with its error line, and a submission is followed to its terminal status on
the loopback platform through injected faults."""

import os
import re
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from queue_support import StandInHandle, _legacy, enqueue, new_eval, queue_payload, tracker  # noqa: E402,F401
from test_submission_polling import accepted_submission, online, platform  # noqa: E402,F401
from wait_support import DEADLINE  # noqa: E402


class PollingHandle(StandInHandle):
    def __init__(self, tracker, passes=1):
        super().__init__(tracker)
        self._polling_degraded = False
        self._polling_backoff_seconds = 5.0
        self._polling_backoff_until = 0.0
        self._poll_records = {}
        self._last_poll_time = 0.0
        self._poll_start_lock = threading.Lock()
        self._submission_accepted = 0
        self._submission_rejected = 0
        self.waits = 0
        self.passes = passes
        # The counted lines (a rate limit's) are kept with the other errors.
        self._errors = self.errors

    def _interruptible_wait(self, event, timeout):
        self.waits += 1
        if self.waits > self.passes:
            event.set()
        return event.is_set()

    def _poll_start_guard(self):
        return self._poll_start_lock


@pytest.fixture
def polls(monkeypatch):
    """Replaces the package's poll: each submission id answers from a script."""
    import brindlecap.search_templates as package

    script, asked = {}, []

    def poll(submission_id):
        asked.append(submission_id)
        outcome = script[submission_id]
        if isinstance(outcome, Exception):
            raise outcome
        return outcome

    monkeypatch.setattr(package, "_poll_status_internal", poll, raising=False)
    monkeypatch.setattr(_legacy, "notify_submission_status", lambda *a, **k: None)
    return script, asked


def rejected(code, reason="", details=None):
    from brindlecap.submit import SubmissionRejectedError

    return SubmissionRejectedError(code, reason, details)


def pending(h, *sids):
    """`sids` pending, in the order a pass polls new submissions: the one
    sent last first."""
    for sid in reversed(sids):
        h._pending_submissions[sid] = {"submission_id": sid}


@pytest.mark.parametrize("code, details, min_wait", [
    (401, None, 5.0), (429, {"retry_after": 42}, 42.0),
])
def test_a_refused_token_or_a_rate_limit_holds_the_whole_path(tracker, polls, code, details,
                                                              min_wait):
    """A 401 (the agent's token) or a 429 (the platform's own wait) holds
    every poll back: the pass ends, the submission is kept."""
    script, asked = polls
    h = PollingHandle(tracker)
    pending(h, "a", "b")
    script["a"] = rejected(code, "", details)
    script["b"] = AssertionError("not polled in this pass")
    h._polling_loop_inner()
    assert asked == ["a"] and set(h._pending_submissions) == {"a", "b"}
    assert h._submission_rejected == 0
    if code == 429:
        # A rate limit is said in a counted line, and waited in place of a
        # back-off step: the period is not doubled.
        assert [e.split(" since ")[0] for e in h.errors] == [
            "The platform rate-limits the status polls (HTTP 429)"], h.errors
        assert h._polling_backoff_seconds == 5.0
    else:
        # The deferral's step, said on its counted line.
        assert [e.split(" since ")[0] for e in h.errors] == [
            f"The status polls are held back by refusals that lift by themselves (HTTP {code})"], \
            h.errors
        assert h.errors[0].endswith(": polling waits 5 s (its back-off's step) and polls again; "
                                    "no submission is given up on it"), h.errors
        assert h._polling_backoff_seconds == 10.0
    assert h._polling_backoff_until - time.monotonic() > min_wait - 1


@pytest.mark.parametrize("code, details, min_wait", [
    (403, {"error": "banned"}, 5.0), (408, None, 5.0), (403, {"error": "banned", "retry_after": 42}, 42.0),
])
def test_a_refusal_that_lifts_by_itself_backs_off_that_submission_alone(tracker, polls, code,
                                                                        details, min_wait):
    """A 403 or a 408 for one submission is that submission's: it is kept
    and waits its own back-off's step (or the longer wait asked), the pass
    goes on with the others and the path waits nothing."""
    from brindlecap.submit import SubmissionStatus

    script, asked = polls
    h = PollingHandle(tracker)
    pending(h, "a", "b")
    script["a"] = rejected(code, "", details)
    script["b"] = SubmissionStatus("b", "signal_found")
    h._polling_loop_inner()
    assert asked == ["a", "b"] and set(h._pending_submissions) == {"a"}
    assert (h._submission_accepted, h._submission_rejected) == (1, 0)
    assert (h._polling_backoff_seconds, h._polling_backoff_until) == (5.0, 0.0)
    record = h._poll_records["a"]
    assert record["last"] == "failed" and record["until"] - time.monotonic() > min_wait - 1
    [line] = [e for e in h.errors if e.startswith("The status polls ")]
    assert line.startswith(f"The status polls are held back by refusals that lift by themselves "
                           f"(HTTP {code}) since "), h.errors
    assert "before it polls a again, the other submissions polled meanwhile" in line, line


def test_final_refusals_connection_failures_and_applied_statuses(tracker, polls, monkeypatch):
    from brindlecap.submit import SubmissionStatus

    # A 404 is the platform's refusal once it outlasts the grace (none here).
    monkeypatch.setattr(_legacy, "POLL_NOT_FOUND_GRACE_SECONDS", 0.0)
    script, asked = polls
    h = PollingHandle(tracker)
    pending(h, "gone", "odd", "ok")
    script["gone"] = rejected(404, "", {"error": "not_found"})
    script["odd"] = ValueError("bad answer")
    script["ok"] = SubmissionStatus("ok", "signal_found")
    h._polling_backoff_seconds = 40.0
    h._polling_loop_inner()
    assert asked == ["gone", "odd", "ok"]
    assert h.errors == ["poll 404: gone not_found", "poll failed: bad answer"]
    assert set(h._pending_submissions) == {"odd"}
    assert (h._submission_accepted, h._submission_rejected) == (1, 1)
    assert (h._polling_backoff_seconds, h._polling_backoff_until) == (5.0, 0.0)
    # A poll that gets no answer backs off its own submission, not the path.
    script["odd"] = ConnectionError("down")
    h.waits, h.passes = 0, 1
    h._stop_event.clear()
    h._polling_loop_inner()
    assert (h._polling_backoff_seconds, h._polling_backoff_until) == (5.0, 0.0)
    record = h._poll_records["odd"]
    assert record["period"] == 10.0 and record["until"] > time.monotonic() + 4


@pytest.mark.parametrize("fault", ["no answer", "a 503"])
@pytest.mark.parametrize("one_answered", [False, True], ids=["none answered", "one answered"])
def test_every_pending_submission_failing_holds_the_path(tracker, polls, fault, one_answered):
    """Three submissions whose polls had been answered, then every one of
    them gets no answer (or the same 503), none answered meanwhile: the
    platform fails, not one of them, and the whole path waits one back-off
    step, on a line that names them. While one of them is still answered,
    each failing one backs off alone, the path waiting nothing, whatever
    the order of the faults."""
    from brindlecap.submit import SubmissionStatus

    script, asked = polls
    h = PollingHandle(tracker, passes=2)
    pending(h, "a", "b", "c")
    for sid in ("a", "b", "c"):
        script[sid] = SubmissionStatus(sid, "signal_is_validating")
    failing = {"no answer": lambda sid: ConnectionError(f"GET /signals/{sid} failed"),
               "a 503": lambda sid: answered_no_status(f"Server error 503 while polling {sid}",
                                                       503)}[fault]
    waits = h._interruptible_wait

    def next_pass(event, timeout):
        if h.waits == 1:
            for sid in ("a", "b") if one_answered else ("a", "b", "c"):
                script[sid] = failing(sid)
        return waits(event, timeout)

    h._interruptible_wait = next_pass
    h._polling_loop_inner()
    assert asked == ["a", "b", "c", "a", "b", "c"], asked
    if one_answered:
        assert (h._polling_backoff_seconds, h._polling_backoff_until) == (5.0, 0.0)
        assert {s for s, r in h._poll_records.items() if r["last"] == "failed"} == {"a", "b"}
        assert not any(e.endswith("and polls again; no submission is given up on it")
                       for e in h.errors), h.errors
    else:
        assert h._polling_backoff_seconds == 10.0
        assert h._polling_backoff_until > time.monotonic() + 4
        named = [re.search(r"every pending submission \((.*)\), none answered meanwhile", e)
                 for e in h.errors if e.endswith("and polls again; no submission is given up "
                                                 "on it")]
        assert [set(m.group(1).split(", ")) for m in named if m] == [{"a", "b", "c"}], h.errors


def answered_no_status(words, code):
    """A poll answered by something, but with no status of the polled
    submission (a page, another submission's answer, a server error)."""
    exc = ConnectionError(words)
    exc.status_code = code
    return exc


def held_faults():
    from brindlecap.submit import SubmissionStatus

    return {
        "a 404 within its grace": rejected(404, "not_found", {"error": "not_found"}),
        "a 503": answered_no_status("Server error 503 while polling a", 503),
        "a 200 page": answered_no_status("polling a: the answer is not JSON", 200),
        "an unknown status": SubmissionStatus("a", "SIGNAL_FOUND"),
    }


@pytest.mark.parametrize("fault", ["a 404 within its grace", "a 503", "a 200 page",
                                   "an unknown status"])
def test_a_pass_polls_every_pending_submission_whatever_the_first_meets(tracker, polls, fault):
    """A pass over four pending ids whose first is held (a 404 within its
    grace, a 503, a 200 page, a status the agent does not know) polls all
    four; the held one then waits its own back-off while the next pass polls
    the others, and an id that became pending meanwhile, at once."""
    from brindlecap.submit import SubmissionStatus

    script, asked = polls
    h = PollingHandle(tracker, passes=2)
    pending(h, "a", "b", "c", "d")
    for sid in ("a", "b", "c", "d"):
        script[sid] = SubmissionStatus(sid, "signal_is_validating")
    script["a"] = held_faults()[fault]
    waits = h._interruptible_wait

    def next_pass(event, timeout):
        if h.waits == 1:
            h._pending_submissions["e"] = {"submission_id": "e"}
            script["e"] = SubmissionStatus("e", "signal_is_validating")
        return waits(event, timeout)

    h._interruptible_wait = next_pass
    began = time.monotonic()
    h._polling_loop_inner()
    assert asked == ["a", "b", "c", "d", "e", "b", "c", "d"], asked
    assert set(h._pending_submissions) == {"a", "b", "c", "d", "e"}
    assert h._submission_rejected == 0
    # The held submission's own back-off: its first step; the path's is as
    # it was, and the line names the submission that waits.
    record = h._poll_records["a"]
    # (its first step, 5 s, taken after the pass began)
    assert record["period"] == 10.0 and record["until"] >= began + 5.0
    assert (h._polling_backoff_seconds, h._polling_backoff_until) == (5.0, 0.0)
    [line] = h.errors
    assert line.startswith("The status polls are held back by "), h.errors
    assert line.endswith(": polling waits 5 s (its back-off's step) before it polls a again, "
                         "the other submissions polled meanwhile; no submission is given up on "
                         "it"), h.errors


def test_two_held_submissions_hold_no_other_back_and_each_waits_its_own_step(tracker, polls):
    """Two submissions whose polls fail at every pass (a 503, a 404 within
    its grace) back off each at its own pace, 5, 10, 20 s ... from its own
    first fault; the others are polled at every pass, and a verdict given
    meanwhile is applied at once."""
    from brindlecap.submit import SubmissionStatus

    script, asked = polls
    h = PollingHandle(tracker, passes=4)
    waits = h._interruptible_wait
    steps = {"a": [], "b": []}

    def next_pass(event, timeout):
        # Each held one's wait taken at once once it was noted: the pace of
        # the others and the steps are what is tested.
        for sid, seen in steps.items():
            record = h._poll_records.get(sid)
            if record and record["last"] == "failed":
                seen.append(record["period"])
                record["until"] = 0.0
        if h.waits == 2:
            script["d"] = SubmissionStatus("d", "signal_found")
        return waits(event, timeout)

    h._interruptible_wait = next_pass
    pending(h, "a", "b", "c", "d")
    for sid in ("a", "b", "c", "d"):
        script[sid] = SubmissionStatus(sid, "signal_is_validating")
    script["a"] = answered_no_status("Server error 503 while polling a", 503)
    script["b"] = rejected(404, "not_found", {"error": "not_found"})
    h._polling_loop_inner()
    # Each pass polls the held one due longest first, then those whose last
    # poll was answered, then the other held one.
    assert asked == ["a", "b", "c", "d"] + ["a", "c", "d", "b"] * 2 + ["a", "c", "b"], asked
    assert (h._submission_accepted, h._submission_rejected) == (1, 0)
    assert set(h._pending_submissions) == {"a", "b", "c"}
    assert steps == {"a": [10.0, 20.0, 40.0, 80.0], "b": [10.0, 20.0, 40.0, 80.0]}, steps


def test_pending_list_merges_store_and_memory(tracker):
    h = PollingHandle(tracker)
    enqueue(tracker, queue_payload(new_eval(tracker)))
    payload = h._peek_submission_payload()
    h._record_submission_and_delete_queue(payload, _legacy._ReceiptRecord("sub-1"))
    h._pending_submissions["sub-2"] = {"submission_id": "sub-2", "x": 1}
    h._pending_submissions["sub-1"] = {"submission_id": "sub-1", "memory": True}
    listed = h._pending_payloads()
    assert [p["submission_id"] for p in listed] == ["sub-1", "sub-2"] and listed[0] == {
        "submission_id": "sub-1", "memory": True}
    listed[1]["x"] = 2
    assert h._pending_submissions["sub-2"]["x"] == 1
    h.aborted = True
    assert h._pending_payloads() == []


def test_polling_thread_follows_a_submission_through_faults(tracker, online, monkeypatch):
    sid = accepted_submission(online)
    h = PollingHandle(tracker, passes=10_000)
    h._interruptible_wait = lambda event, timeout: event.wait(0.01)
    h._pending_submissions[sid] = {"submission_id": sid, "submission_type": "signal"}
    notified = []
    monkeypatch.setattr(_legacy, "notify_submission_status", lambda s, status, **k: notified.append(status))
    online.admin.fault("/signals/*", "status", method="GET", times=3, status=503)
    online.admin.fault("/signals/*", "status", method="GET", times=1, status=429,
                       body={"error": "rate_limited", "retry_after": 0.3})
    # Short periods so that the test does not wait out real back-offs.
    h._polling_backoff_seconds = 0.01
    thread = threading.Thread(target=h._polling_loop, daemon=True)
    thread.start()
    deadline = time.monotonic() + DEADLINE
    while h._pending_submissions and time.monotonic() < deadline:
        with h._lock:
            h._polling_backoff_seconds = min(h._polling_backoff_seconds, 0.05)
            for record in h._poll_records.values():
                record["period"] = min(record["period"], 0.05)
                record["until"] = min(record["until"], time.monotonic() + 0.05)
        time.sleep(0.02)
    h._stop_event.set()
    thread.join(5)
    assert not thread.is_alive()
    assert h._pending_submissions == {} and notified[-1] in _legacy._SUBMISSION_TERMINAL_STATUSES
    assert h._submission_accepted + h._submission_rejected == 1
    # Each cause that held the polls back has its line, over once the next
    # answer was another.
    assert [e.split(" at ")[0] for e in h.errors] == [
        "The status polls held back by the platform's server errors (HTTP 503) over",
        "The platform's rate limit on the status polls over"], h.errors
    assert h.errors[0].endswith(": the platform answers the polls again (3 times)"), h.errors


def test_a_submission_s_record_lasts_while_it_is_pending_and_no_longer(tracker, polls,
                                                                      monkeypatch):
    """A pass whose listing of the store fails polls the in-memory
    submissions alone and keeps the records of the others (their back-offs,
    the held line's hold on them): they are still pending. A submission that
    left the pending set meanwhile, from outside, loses its record and its
    hold on the line at the next whole listing."""
    from brindlecap.submit import SubmissionStatus

    script, asked = polls
    h = PollingHandle(tracker)
    far = time.monotonic() + 3600.0
    h._poll_records = {"stored": {"period": 10.0, "until": far}, "gone": {"period": 20.0, "until": far}}
    h._held_polls = {"stored": "held:polling:no-answer", "gone": "held:polling:no-answer"}
    h._pending_submissions["here"] = {"submission_id": "here"}
    script["here"] = SubmissionStatus("here", "signal_is_validating")

    def failing():
        raise RuntimeError("the store cannot be read")

    monkeypatch.setattr(h._tracker, "get_pending_submissions", failing)
    h._polling_loop_inner()
    assert asked == ["here"], asked
    assert set(h._poll_records) == {"stored", "gone", "here"}, h._poll_records
    assert set(h._held_polls) == {"stored", "gone"}, h._held_polls
    assert [f[1] for f in h.failures] == ["get_pending_submissions"], h.failures
    # The listing whole again: "stored" is still pending in the store,
    # "gone" is pending nowhere.
    monkeypatch.setattr(h._tracker, "get_pending_submissions",
                        lambda: [type("Row", (), {"submission_id": "stored"})()])
    h.waits, h.passes = 0, 1
    h._stop_event.clear()
    h._polling_loop_inner()
    assert set(h._poll_records) == {"stored", "here"}, h._poll_records
    assert set(h._held_polls) == {"stored"}, h._held_polls
