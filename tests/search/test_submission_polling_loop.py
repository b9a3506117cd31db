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
from dialect_support import quick_passes  # noqa: E402,F401
from wait_support import DEADLINE, wait  # noqa: E402


class PollingHandle(StandInHandle):
    def __init__(self, tracker):
        super().__init__(tracker)
        self._polling_degraded = False
        self._polling_backoff_seconds = 5.0
        self._polling_backoff_until = 0.0
        self._poll_records = {}
        self._poll_threads = []
        self._last_poll_time = 0.0
        self._poll_start_lock = threading.Lock()
        self._submission_accepted = 0
        self._submission_rejected = 0
        # The counted lines (a rate limit's) are kept with the other errors.
        self._errors = self.errors

    def _interruptible_wait(self, event, timeout):
        return event.wait(min(timeout, 0.01))

    def _poll_start_guard(self):
        return self._poll_start_lock


def run(h, until, settled=None, release=None):
    """Runs the polling loop of `h` until `until()` holds (and, when given,
    `settled()` still holds a moment later: nothing more comes of the polls
    under way), then stops it, calls `release` (polls held by the test let
    go) and waits for its polls' threads."""
    loop = threading.Thread(target=h._polling_loop_inner, daemon=True)
    loop.start()
    try:
        assert wait(until, timeout=DEADLINE), (h.errors, h._poll_records)
        if settled is not None:
            time.sleep(0.3)
            assert settled(), (h.errors, h._poll_records)
    finally:
        h._stop_event.set()
        if release is not None:
            release()
        loop.join(DEADLINE)
        for thread in list(h._poll_threads):
            thread.join(DEADLINE)
    assert not loop.is_alive()
    h._stop_event.clear()


def acted(h, *sids):
    """Whether every poll of `sids` made so far was acted on (a poll's
    thread is listed until its poll was acted on and it ended)."""
    return lambda: all(sid in h._poll_records and h._poll_records[sid]["asked"] > 0
                       for sid in sids) and not h._poll_threads


@pytest.fixture
def polls(monkeypatch):
    """Replaces the package's poll: each submission id answers from a script
    (an outcome, or a callable giving it, run in the poll's own thread)."""
    import brindlecap.search_templates as package

    script, asked = {}, []

    def poll(submission_id):
        asked.append(submission_id)
        outcome = script[submission_id]
        if callable(outcome) and not isinstance(outcome, type):
            outcome = outcome()
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    monkeypatch.setattr(package, "_poll_status_internal", poll, raising=False)
    monkeypatch.setattr(_legacy, "notify_submission_status", lambda *a, **k: None)
    return script, asked


def after(condition, outcome):
    """An outcome given once `condition()` holds (a poll whose answer comes
    after something the test waits for)."""
    def answer():
        assert wait(condition, timeout=DEADLINE)
        return outcome
    return answer


def rejected(code, reason="", details=None):
    from brindlecap.submit import SubmissionRejectedError

    return SubmissionRejectedError(code, reason, details)


def pending(h, *sids):
    for sid in sids:
        h._pending_submissions[sid] = {"submission_id": sid}


def path_waits(h):
    return h._polling_backoff_until > time.monotonic()


@pytest.mark.parametrize("code, details, min_wait", [
    (401, None, 5.0), (429, {"retry_after": 42}, 42.0),
])
@pytest.mark.parametrize("other", ["refused too", "answered"])
def test_a_refused_token_or_a_rate_limit_holds_the_whole_path_one_step(tracker, polls, code,
                                                                       details, min_wait, other):
    """A 401 (the agent's token) or a 429 (the platform's own wait) holds
    every poll back; the poll of another submission under way when that
    wait began, refused the same way or answered after it, takes no step of
    its own and ends no wait: one step for one refusal."""
    from brindlecap.submit import SubmissionStatus

    script, asked = polls
    h = PollingHandle(tracker)
    pending(h, "a", "b")
    # a's refusal comes once b's poll is under way, b's answer after it.
    script["a"] = after(lambda: "b" in asked, rejected(code, "", details))
    script["b"] = after(lambda: path_waits(h), rejected(code, "", details)
                        if other == "refused too" else SubmissionStatus("b", "signal_is_validating"))
    run(h, acted(h, "a", "b"))
    assert sorted(asked) == ["a", "b"] and set(h._pending_submissions) == {"a", "b"}
    assert h._submission_rejected == 0
    if code == 429:
        # A rate limit is said in a counted line, and waited in place of a
        # back-off step: the period is not doubled.
        assert [e.split(" since ")[0] for e in h.errors] == [
            "The platform rate-limits the status polls (HTTP 429)"], h.errors
        assert h._polling_backoff_seconds == 5.0
    else:
        # The deferral's step, said on its counted line, once.
        assert [e.split(" since ")[0] for e in h.errors] == [
            f"The status polls are held back by refusals that lift by themselves (HTTP {code})"], \
            h.errors
        assert h.errors[0].endswith(": polling waits 5 s (its back-off's step) and polls again; "
                                    "no submission is given up on it"), h.errors
        assert h._polling_backoff_seconds == 10.0
    assert h._polling_backoff_until - time.monotonic() > min_wait - 1


def test_a_submission_s_own_line_while_the_whole_path_waits(tracker, polls):
    """A submission's own fault said while the whole path waits (a rate
    limit asked by another poll) does not claim that the others are polled
    meanwhile: it says the path's wait holds them."""
    script, asked = polls
    h = PollingHandle(tracker)
    pending(h, "a", "b")
    script["a"] = after(lambda: "b" in asked, rejected(429, "", {"retry_after": 42}))
    script["b"] = after(lambda: path_waits(h),
                        answered_no_status("Server error 502 while polling b", 502))
    run(h, acted(h, "a", "b"))
    [line] = [e for e in h.errors if "before it polls b again" in e]
    assert line.endswith("before it polls b again, polling as a whole waits meanwhile, on its "
                         "own line; no submission is given up on it"), line


def test_after_a_wait_of_the_whole_path_one_poll_goes_out_then_the_slots_open(tracker, polls,
                                                                           monkeypatch):
    """Once the path's wait is over, one poll goes out, and not the refused
    submission's (it would start the next wait at once); each answer of a
    poll made since opens twice as many slots, so that a platform that asked
    a wait is not met by every pending submission's poll at once."""
    from brindlecap.submit import SubmissionStatus

    monkeypatch.setattr(_legacy, "POLLING_INTERVAL", 0.2)
    script, asked = polls
    h = PollingHandle(tracker)
    pending(h, "s0")
    script["s0"] = rejected(429, "", {"retry_after": 1})
    sids = [f"s{i}" for i in range(1, 12)]
    alone = []

    def answer(sid):
        def given():
            if not alone:
                time.sleep(0.3)
                alone.append(list(asked))
            return SubmissionStatus(sid, "signal_is_validating")
        return given

    for sid in sids:
        script[sid] = answer(sid)

    def then_the_others():
        # The others come while the path waits: listed once it is over.
        if path_waits(h) and "s1" not in h._pending_submissions:
            pending(h, *sids)
        return set(sids) <= set(asked)
    run(h, then_the_others)
    [first] = alone
    assert len(first) == 2 and first[0] == "s0" and first[1] != "s0", (first, asked)


def test_polls_take_free_slots_by_due_time_whatever_their_history(tracker, polls):
    """Twenty pending submissions with polls that hang: at most the slots'
    count of polls are under way, and the free slots go to the submissions
    due longest, whether their last poll was answered, failed or never
    made; one not due yet waits."""
    from brindlecap.submit import SubmissionStatus

    script, asked = polls
    h = PollingHandle(tracker)
    now = time.monotonic()
    sids = [f"s{i:02d}" for i in range(20)]
    pending(h, *sids)
    lasts = ["answered", "failed", None]
    for i, sid in enumerate(sids):
        # s19 was due longest, s00 least; s10 is not due for an hour.
        h._poll_records[sid] = {"period": 5.0, "until": now - 100 + i * (-1), "last": lasts[i % 3],
                                "asked": 0.0, "not_found_since": None}
    h._poll_records["s10"]["until"] = now + 3600
    gate = threading.Event()
    for sid in sids:
        script[sid] = after(gate.is_set, SubmissionStatus(sid, "signal_is_validating"))
    run(h, lambda: len(asked) >= 16, settled=lambda: len(asked) == 16, release=gate.set)
    assert set(asked) == set(sorted(set(sids) - {"s10"}, reverse=True)[:16]), asked
    run(h, lambda: set(asked) == set(sids) - {"s10"}, settled=lambda: "s10" not in asked)


@pytest.mark.parametrize("code, details, min_wait, kind", [
    (403, {"error": "banned"}, 5.0, "the platform's refusals of a submission (HTTP 403 'banned'), "
                                    "taken as its final refusal only once one lasts 600 s"),
    (408, None, 5.0, "refusals that lift by themselves (HTTP 408)"),
    (403, {"error": "banned", "retry_after": 42}, 42.0,
     "the platform's refusals of a submission (HTTP 403 'banned'), taken as its final refusal "
     "only once one lasts 600 s"),
])
def test_a_refusal_that_may_lift_backs_off_that_submission_alone(tracker, polls, code, details,
                                                                 min_wait, kind):
    """The platform's own 403 within its grace, or a 408, for one
    submission is that submission's: it is kept and waits its own back-off's
    step (or the longer wait asked), the others are polled and the path
    waits nothing."""
    from brindlecap.submit import SubmissionStatus

    script, asked = polls
    h = PollingHandle(tracker)
    pending(h, "a", "b")
    script["a"] = rejected(code, "", details)
    script["b"] = SubmissionStatus("b", "signal_found")
    run(h, acted(h, "a", "b"))
    assert sorted(asked) == ["a", "b"] and set(h._pending_submissions) == {"a"}
    assert (h._submission_accepted, h._submission_rejected) == (1, 0)
    assert (h._polling_backoff_seconds, h._polling_backoff_until) == (5.0, 0.0)
    record = h._poll_records["a"]
    assert record["last"] == "failed" and record["until"] - time.monotonic() > min_wait - 1
    assert (record["refused_since"] is not None) == (code == 403), record
    [line] = [e for e in h.errors if e.startswith("The status polls ")]
    assert line.startswith(f"The status polls are held back by {kind} since "), h.errors
    assert "before it polls a again, the other submissions polled meanwhile" in line, line


@pytest.mark.parametrize("first_refused", [None, 30.0, 700.0],
                         ids=["first", "within the grace", "past the grace"])
def test_the_platform_s_own_403_is_final_once_it_lasts(tracker, polls, first_refused):
    """A 403 in the platform's form is that submission's final refusal once
    the first of its 403s is the grace old (600 s), recorded with its
    reason; before that it is kept, and an answer between starts the grace
    afresh."""
    script, asked = polls
    h = PollingHandle(tracker)
    pending(h, "a")
    if first_refused is not None:
        h._poll_records["a"] = {"period": 5.0, "until": 0.0, "last": "failed", "asked": 0.0,
                                "not_found_since": None,
                                "refused_since": time.monotonic() - first_refused}
    script["a"] = rejected(403, "banned", {"error": "banned"})
    run(h, acted(h, "a"))
    if first_refused == 700.0:
        assert h.errors == ["poll 403: a banned"] and h._pending_submissions == {}
        assert h._submission_rejected == 1
    else:
        assert set(h._pending_submissions) == {"a"} and h._submission_rejected == 0
        assert h._poll_records["a"]["refused_since"] <= time.monotonic() - (first_refused or 0)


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
    run(h, acted(h, "gone", "odd", "ok"))
    assert sorted(asked) == ["gone", "odd", "ok"]
    assert sorted(h.errors) == ["poll 404: gone not_found", "poll failed: bad answer"]
    assert set(h._pending_submissions) == {"odd"}
    assert (h._submission_accepted, h._submission_rejected) == (1, 1)
    assert (h._polling_backoff_seconds, h._polling_backoff_until) == (5.0, 0.0)
    # A poll that gets no answer backs off its own submission, not the path.
    script["odd"] = ConnectionError("down")
    run(h, lambda: h._poll_records["odd"]["last"] == "failed")
    assert (h._polling_backoff_seconds, h._polling_backoff_until) == (5.0, 0.0)
    record = h._poll_records["odd"]
    assert record["period"] == 10.0 and record["until"] > time.monotonic() + 4


@pytest.mark.parametrize("fault", ["no answer", "a 503"])
def test_every_pending_submission_failing_backs_each_off_alone(tracker, polls, quick_passes,
                                                               fault):
    """Three submissions whose polls had been answered, then every one of
    them gets no answer (or the same 503): each backs off on its own, and
    the path waits nothing, since no wait was asked by the platform."""
    from brindlecap.submit import SubmissionStatus

    script, asked = polls
    h = PollingHandle(tracker)
    pending(h, "a", "b", "c")
    for sid in ("a", "b", "c"):
        script[sid] = SubmissionStatus(sid, "signal_is_validating")
    run(h, acted(h, "a", "b", "c"))
    failing = {"no answer": lambda sid: ConnectionError(f"GET /signals/{sid} failed"),
               "a 503": lambda sid: answered_no_status(f"Server error 503 while polling {sid}",
                                                       503)}[fault]
    for sid in ("a", "b", "c"):
        script[sid] = failing(sid)
    run(h, lambda: all(h._poll_records[s]["last"] == "failed" for s in "abc"))
    assert (h._polling_backoff_seconds, h._polling_backoff_until) == (5.0, 0.0)
    assert not any(e.endswith("and polls again; no submission is given up on it")
                   for e in h.errors), h.errors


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
def test_one_held_submission_holds_no_other_back(tracker, polls, quick_passes, fault):
    """Of four pending ids, the first is held (a 404 within its grace, a
    503, a 200 page, a status the agent does not know): all four are polled;
    the held one then waits its own back-off while the others are polled
    again, and an id that became pending meanwhile, at its first listing."""
    from brindlecap.submit import SubmissionStatus

    script, asked = polls
    h = PollingHandle(tracker)
    pending(h, "a", "b", "c", "d")
    for sid in ("a", "b", "c", "d"):
        script[sid] = SubmissionStatus(sid, "signal_is_validating")
    script["a"] = held_faults()[fault]
    began = time.monotonic()
    run(h, acted(h, "a", "b", "c", "d"))
    h._pending_submissions["e"] = {"submission_id": "e"}
    script["e"] = SubmissionStatus("e", "signal_is_validating")
    run(h, lambda: all(asked.count(s) >= 2 for s in "bcd") and "e" in asked)
    assert asked.count("a") == 1, asked
    assert set(h._pending_submissions) == {"a", "b", "c", "d", "e"}
    assert h._submission_rejected == 0
    # The held submission's own back-off: its first step; the path's is as
    # it was, and the line names the submission that waits.
    record = h._poll_records["a"]
    assert record["period"] == 10.0 and record["until"] >= began + 5.0
    assert (h._polling_backoff_seconds, h._polling_backoff_until) == (5.0, 0.0)
    [line] = h.errors
    assert line.startswith("The status polls are held back by "), h.errors
    assert line.endswith(": polling waits 5 s (its back-off's step) before it polls a again, "
                         "the other submissions polled meanwhile; no submission is given up on "
                         "it"), h.errors


def test_two_held_submissions_hold_no_other_back_and_each_waits_its_own_step(tracker, polls,
                                                                            quick_passes):
    """Two submissions whose polls fail at every poll (a 503, a 404 within
    its grace) back off each at its own pace, 5, 10, 20 s ... from its own
    first fault; the others are polled meanwhile, and a verdict given
    meanwhile is applied at once."""
    from brindlecap.submit import SubmissionStatus

    script, asked = polls
    h = PollingHandle(tracker)
    steps = {"a": [], "b": []}
    pending(h, "a", "b", "c", "d")
    for sid in ("a", "b", "c", "d"):
        script[sid] = SubmissionStatus(sid, "signal_is_validating")
    script["a"] = answered_no_status("Server error 503 while polling a", 503)
    script["b"] = rejected(404, "not_found", {"error": "not_found"})

    def four_steps_each():
        # Each held one's wait cut short once it was noted: the pace of the
        # others and the steps are what is tested.
        # (A wait of its own lasts its step, 5 s at least: a poll begun is
        # due again at the polling interval.)
        with h._lock:
            now = time.monotonic()
            for sid, seen in steps.items():
                record = h._poll_records.get(sid)
                if record and record["last"] == "failed" and record["until"] > now + 2.0:
                    seen.append(record["period"])
                    record["until"] = now
        if len(steps["a"]) == 2:
            script["d"] = SubmissionStatus("d", "signal_found")
        return all(len(seen) >= 4 for seen in steps.values()) and h._submission_accepted == 1

    run(h, four_steps_each)
    assert (h._submission_accepted, h._submission_rejected) == (1, 0)
    assert set(h._pending_submissions) == {"a", "b", "c"}
    assert {sid: seen[:4] for sid, seen in steps.items()} == {
        "a": [10.0, 20.0, 40.0, 80.0], "b": [10.0, 20.0, 40.0, 80.0]}, steps
    assert asked.count("c") >= 2 and asked.count("d") >= 1, asked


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
    h = PollingHandle(tracker)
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
                                                                      quick_passes, monkeypatch):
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
    run(h, acted(h, "here"))
    assert set(asked) == {"here"}, asked
    assert set(h._poll_records) == {"stored", "gone", "here"}, h._poll_records
    assert set(h._held_polls) == {"stored", "gone"}, h._held_polls
    assert {f[1] for f in h.failures} == {"get_pending_submissions"}, h.failures
    # The listing whole again: "stored" is still pending in the store,
    # "gone" is pending nowhere.
    monkeypatch.setattr(h._tracker, "get_pending_submissions",
                        lambda: [type("Row", (), {"submission_id": "stored"})()])
    run(h, lambda: set(h._poll_records) == {"stored", "here"})
    assert set(h._held_polls) == {"stored"}, h._held_polls


def test_a_submission_due_waiting_long_for_a_slot_is_said_on_the_pace_line(tracker, polls):
    """Sixteen polls under way that the platform does not answer and a
    seventeenth submission due: once it has waited more than 10 s for a free
    slot, the pace line says so ("a submission due waiting up to N s for a
    free slot"), each submission still polled in turn once the slots free."""
    from brindlecap.submit import SubmissionStatus

    script, asked = polls
    h = PollingHandle(tracker)
    sids = [f"s{i:02d}" for i in range(17)]
    pending(h, *sids)
    release = threading.Event()

    def held(sid):
        def answer():
            release.wait(DEADLINE)
            return SubmissionStatus(sid, "signal_is_validating")
        return answer

    for sid in sids:
        script[sid] = held(sid)

    def slot_wait_said():
        return any(e.startswith("The status polls are slow since ") and
                   re.search(r", a submission due waiting up to \d+ s for a free slot; each is "
                             r"polled in turn", e) for e in h.errors)
    try:
        run(h, lambda: len(set(asked)) == 16 and slot_wait_said(), release=release.set)
    finally:
        release.set()
    [line] = [e for e in h.errors if e.startswith("The status polls are slow since ")]
    waited = int(re.search(r"waiting up to (\d+) s for a free slot", line).group(1))
    assert waited > 10 and "16 polls under way (at most 16 at once)" in line, line
