"""A running search whose sends (and polls) a proxy in front of the loopback
platform holds back, read at fixed moments of the hold: what status()
counts while the path is held, a redirect in the platform's place, a
refusal said again, several causes holding several passes at once, and one
pass the platform never takes while the others go through.

Each runs a real `search()` with its own threads, the agent onboarded
through a dialect proxy: the proxy's log says what the agent was answered,
the platform's own record is the witness of what reached it, and the
tracking store of what was recorded.

- status() counts each waiting pass once (never more than the search
  found), and every submission the search polls, one it inherited from the
  store too.
- A redirect is never followed and decides nothing: the pass is sent again
  with its key, spending no retry, and its line names the status and where
  the redirect points.
- A refusal said again keeps its line's first moment and is logged once.
- Each cause that holds a pass has its own line while it holds one.
- A pass the platform answers 5xx (or not at all) every time waits behind
  the others, which are sent and found meanwhile.
"""

from __future__ import annotations

import json
import logging
import os
import re
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import dialect_support as dialects  # noqa: E402
from dialect_support import COUNT, by_key, held_over, plain_proxy, proxy, said  # noqa: E402,F401
import search_run_support as run  # noqa: E402
from search_run_support import (Proposals, Store, ended, eval_ids, found,  # noqa: E402,F401
                                on_sqlite, passing, quick_verdicts, retries_due, sent_once,
                                short_waits, wait_until)

from test_poll_dialects import short_polling_waits  # noqa: E402

from brindlecap import auth  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402
from devtools.platform.testing import (  # noqa: E402
    Dialect,
    PlatformAnswer,
    coded_unreadably,
    rate_limited,
)

platform = run.two_era_platform("held-sends-era")

SINCE = re.compile(r" since (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")
HELD = "The submissions are held back by "
POLLS_HELD = "The status polls are held back by "


# One agent for every case of the module, onboarded through the proxy.
agent = dialects.proxied_agent("held-sends-agent")


def platform_id(answer: PlatformAnswer):
    """The submission id of the platform's own answer to a send."""
    try:
        return json.loads(answer.body).get("submission_id")
    except (ValueError, AttributeError):
        return None


class ByPass:
    """A dialect's answer that tells the passes apart by the id the platform
    gave each (a replay of a pass's key is given the same): the first
    passes it meets get the answers of `answers`, in order, at every send;
    any other pass the platform's own answer."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.chosen: dict = {}
        self.lock = threading.Lock()

    def __call__(self, platform_answer):
        sid = platform_id(platform_answer)
        with self.lock:
            if sid is not None and sid not in self.chosen and len(self.chosen) < len(self.answers):
                self.chosen[sid] = self.answers[len(self.chosen)]
            answer = self.chosen.get(sid)
        return platform_answer if answer is None else answer(platform_answer)


def json_answer(status, body):
    return lambda _platform: PlatformAnswer(status, {"Content-Type": "application/json"},
                                            json.dumps(body).encode())


# ------------------------------------------------------------ what status() counts


def test_the_passes_waiting_behind_a_held_send_are_each_counted_once(platform, proxy, agent):
    """Every send is answered 503 asking 45 s: the path holds back, each pass
    sent meanwhile waits in a retry row and those not yet sent in their
    queue rows (their copies waking the submission thread in memory too).
    Read while held, status() counts each of the five found once, as queued
    or retrying as the store holds it, and none pending; once the platform
    answers, all five are sent once and found, and nothing is counted
    waiting."""
    graphs = [passing(500 + i) for i in range(5)]
    store = Store(agent.tracker)
    proxy.speak(Dialect("503", "POST", "/signals", forward=False,
                        answer=rate_limited(retry_after=45, status=503)))
    done = threading.Event()
    handle = L.search(Proposals(graphs + [done.wait]), n_jobs=1)

    def waiting():
        return (store.rows("SELECT COUNT(*) FROM signal_submission_queue")[0][0],
                store.rows("SELECT COUNT(*) FROM signal_submission_retry")[0][0])

    readings = []
    try:
        # All five waiting, the first sent and answered (it waits in a
        # retry row): the path is held from then on.
        assert wait_until(lambda: (w := waiting()) and sum(w) == 5 and w[1] >= 1), \
            (handle.status(), store.statuses())
        # Each reading between two looks at the store that agree: the passes
        # it counts are those the store holds then.
        while len(readings) < 5:
            before = waiting()
            status = handle.status()
            if waiting() == before:
                readings.append((before, status))
        proxy.quiet()
        with handle._lock:
            handle._submission_backoff_until = 0.0
        assert wait_until(lambda: retries_due(store) and found(store, graphs)), \
            (handle.status(), store.statuses())
        after = handle.status()
    finally:
        done.set()
        ended(handle)
    for (queued, retrying), status in readings:
        assert (status.submission_queued, status.submission_retrying, status.submission_pending,
                status.total_found) == (queued, retrying, 0, 0), (queued, retrying, status)
        assert queued + retrying == 5 and retrying >= 1, (queued, retrying)
    assert (after.submission_queued, after.submission_retrying, after.submission_pending) == \
        (0, 0, 0), after
    sent_once(platform, agent, store, graphs)
    store.close()


@pytest.mark.parametrize("status, held, first", [
    (503, "The submissions were held back by ", 610),
    (429, "The platform rate-limited the submissions (HTTP 429) since T ", 615),
], ids=["503", "429"])
def test_stop_while_the_sends_are_held_promises_no_send(platform, proxy, agent, status, held,
                                                        first):
    """Every send is answered 503 (or 429) asking 45 s: the search is
    stopped while its passes wait. status() after the stop says the path was
    held when the search stopped, that no send follows and that the next
    search sends the passes left unsent, and promises no send; the next
    search sends each of them once, and they are found."""
    graphs = [passing(first + i) for i in range(3)]
    store = Store(agent.tracker)
    proxy.speak(Dialect(str(status), "POST", "/signals", forward=False,
                        answer=rate_limited(retry_after=45, status=status)))
    seen = len(proxy.entries())
    done = threading.Event()
    handle = L.search(Proposals(graphs + [done.wait]), n_jobs=1)
    try:
        # All three waiting in the store, the path held: stopped then.
        assert wait_until(lambda: store.waiting() >= 3
                          and proxy.entries("POST", "/signals", since=seen)
                          and any(e.startswith(("The submissions are held back by ",
                                                "The platform rate-limits the submissions "))
                                  for e in handle.status().errors)), \
            (handle.status(), proxy.entries(since=seen))
    finally:
        done.set()
        ended(handle)
    after = handle.status()
    assert not any("sends again" in e or "The submissions are held" in e
                   or "rate-limits the submissions" in e for e in after.errors), after.errors
    [line] = [line for line, _ in said(after.errors) if line.startswith(held)]
    assert line.endswith(" when the search stopped at T: no send follows; the next search sends "
                         "the passes left unsent"), line
    proxy.quiet()
    idle = threading.Event()
    handle = L.search(Proposals([idle.wait]), n_jobs=1)
    try:
        assert wait_until(lambda: retries_due(store) and found(store, graphs)), \
            (handle.status(), store.statuses())
    finally:
        idle.set()
        ended(handle)
    sent_once(platform, agent, store, graphs)
    store.close()


def test_a_new_search_counts_the_submission_it_inherited_as_pending_while_it_polls_it(
        platform, proxy, agent):
    """A pass is sent and recorded; its polls are answered 503 asking 45 s,
    and the search stops. A new search on the same store polls the
    submission it inherited (answered so again, its polls held 45 s): read
    while held, status() counts it pending, though this search sent
    nothing; once the hold is cut short its verdict is recorded and nothing
    is counted pending."""
    graph = passing(520)
    store = Store(agent.tracker)
    proxy.speak(Dialect("503", "GET", "/signals/*", forward=False,
                        answer=rate_limited(retry_after=45, status=503)))
    seen = len(proxy.entries())
    done = threading.Event()
    first = L.search(Proposals([graph, done.wait]), n_jobs=1)
    try:
        assert wait_until(lambda: proxy.entries("GET", "/signals/*", since=seen)), \
            first.status()
        before = first.status()
    finally:
        done.set()
        ended(first)
    status = store.statuses()[eval_ids(store, [graph])[0]][1]
    assert status != "signal_found" and before.submission_pending == 1, (status, before)
    polled = len(proxy.entries("GET", "/signals/*"))
    idle = threading.Event()
    second = L.search(Proposals([idle.wait]), n_jobs=1)
    try:
        # Polled, and the answer taken in: the polls are held.
        assert wait_until(lambda: len(proxy.entries("GET", "/signals/*")) > polled
                          and second._polling_backoff_until > time.monotonic()), second.status()
        readings = [second.status() for _ in range(5)]
        proxy.quiet()
        with second._lock:
            # The path's hold (a server error asking a wait is the
            # platform's word for every poll).
            second._polling_backoff_until = 0.0
        assert wait_until(lambda: found(store, [graph])), \
            (second.status(), store.statuses())
        after = second.status()
    finally:
        idle.set()
        ended(second)
    assert [(r.submission_pending, r.submission_queued, r.total_found) for r in readings] == \
        [(1, 0, 0)] * 5, readings
    assert after.submission_pending == 0, after
    sent_once(platform, agent, store, [graph])
    store.close()


# ------------------------------------------------------------ a redirect


PORTAL = "http://portal.example/login"
REDIRECTED = (f"sends that get no answer (signal submission answered HTTP 302 redirecting to "
              f"{PORTAL!r}, which the agent does not follow: check server_url)")


def test_a_send_redirected_to_a_portal_is_sent_again_with_its_key(platform, proxy, agent):
    """A portal answers four sends 302 with its login page as Location: no
    pass is rejected, none spends a retry; each redirected pass is sent
    again with its key and recorded once the platform answers. While it
    holds, the path's line names the status and the Location (the user's
    server_url to correct); it is over once the platform answered."""
    graphs = [passing(530 + i) for i in range(3)]
    store = Store(agent.tracker)
    proxy.speak(Dialect("302", "POST", "/signals", forward=False,
                        answer=lambda _p: PlatformAnswer(302, {"Location": PORTAL}, b""), times=4))
    since, seen = run.log_position(platform), len(proxy.entries())
    done = threading.Event()
    handle = L.search(Proposals(graphs + [done.wait]), n_jobs=1)
    during, counts = [], set()
    try:
        def settled():
            counts.update(c for (c,) in store.rows(
                "SELECT retry_count FROM signal_submission_retry"))
            errors = handle.status().errors
            if errors and not during:
                during.extend(errors)
            return short_waits(handle) and retries_due(store) and found(store, graphs)
        assert wait_until(settled), (handle.status(), store.statuses())
        status = handle.status()
    finally:
        done.set()
        ended(handle)
    assert status.error_code is None and status.submission_rejected == 0
    [(line, _count)] = said(during)
    assert line.startswith(f"{HELD}{REDIRECTED} since T: the search waits ") and \
        line.endswith(" s (its back-off's step) and sends again; no pass spends a retry on it"), \
        during
    assert said(status.errors) == [(held_over(REDIRECTED), 4)], status.errors
    assert counts <= {0}, counts
    # No status row of a local rejection; every pass once at the platform.
    assert not [s for s, _ in store.statuses().values() if str(s).startswith("local-rejected")]
    sent_once(platform, agent, store, graphs)
    posts = by_key(proxy.entries("POST", "/signals", since=seen))
    assert len(posts) == 3
    for sends in posts.values():
        assert [s["dialect"] for s in sends[:-1]] == ["302"] * (len(sends) - 1), sends
        assert (sends[-1]["dialect"], sends[-1]["platform"]) == (None, 202), sends
    assert sum(len(s) - 1 for s in posts.values()) == 4
    # The redirects never reached the platform.
    assert len(run.signal_posts(platform, since)) == 3
    store.close()


# ------------------------------------------------------------ a refusal said again


def refusal(status):
    return json_answer(status, {"error": "request_timeout" if status == 408 else "not_now",
                                "message": "try again"})


# The first step of the path's back-off, and of a submission's own polls',
# where a test waits the refusals' steps out: long enough that two refusals
# a step apart fall in two seconds of the clock, shorter than the 5 s the
# search takes.
FIRST_STEP = 1.5


def refused_twice(proxy, agent, caplog, seed, code, method, route, first_step=None):
    """A search of one passing graph whose first two requests of `method`
    on `route` are refused with `code`, its warnings captured: (graph,
    store, the proxy's log position before it, the event that ends its
    template, the handle). With `first_step`, the first step of each
    back-off is that many seconds, set before the graph is proposed."""
    graph = passing(seed)
    store = Store(agent.tracker)
    proxy.speak(Dialect(str(code), method, route, forward=False, answer=refusal(code), times=2))
    seen = len(proxy.entries())
    done, steps_set = threading.Event(), threading.Event()
    caplog.set_level(logging.WARNING, logger=L.logger.name)
    handle = L.search(Proposals(([steps_set.wait] if first_step else []) + [graph, done.wait]),
                      n_jobs=1)
    if first_step:
        with handle._lock:
            handle._submission_backoff_seconds = first_step
            handle._poll_backoff_first_seconds = first_step
        steps_set.set()
    return graph, store, seen, done, handle


def test_a_send_refused_408_twice_keeps_its_line_and_logs_it_once(platform, proxy, agent,
                                                                  caplog):
    """The pass's first two sends are refused 408, the second after the
    path's back-off (its first step, not cut short: the moments differ):
    the path's line keeps the first refusal's moment, counts two, says the
    latest wait, and is logged once; the third send records the pass."""
    graph, store, seen, done, handle = refused_twice(proxy, agent, caplog, 540, 408, "POST",
                                                     "/signals", first_step=FIRST_STEP)
    readings = []
    try:
        def refused(times):
            lines = handle.status().errors
            if len(proxy.entries("POST", "/signals", since=seen)) >= times and lines:
                readings.append(lines)
                return True
            return False
        assert wait_until(lambda: refused(1)), handle.status()
        assert wait_until(lambda: refused(2) and COUNT.search(readings[-1][0])), \
            handle.status()
        # The line read with both refusals: the doubled step it says is not
        # waited out.
        assert wait_until(lambda: short_waits(handle) and retries_due(store)
                          and found(store, [graph])), \
            (handle.status(), store.statuses())
        status = handle.status()
    finally:
        done.set()
        ended(handle)
    first, second = readings[0], readings[-1]
    what = "refusals that lift by themselves (HTTP 408)"
    assert len(first) == 1 and len(second) == 1, (first, second)
    assert SINCE.search(second[0]).group(1) == SINCE.search(first[0]).group(1), (first, second)
    assert said(second) == [(
        f"{HELD}{what} since T: the search waits {2 * FIRST_STEP:g} s (its back-off's step) and "
        f"sends again; the pass refused spends a retry on it", 2)], second
    assert said(status.errors) == [(held_over(what), 2)], status.errors
    logged = [r for r in caplog.records if r.getMessage().startswith(HELD + what)]
    assert len(logged) == 1, [r.getMessage() for r in caplog.records]
    sent_once(platform, agent, store, [graph])
    store.close()


@pytest.mark.parametrize("code", [403, 408])
def test_a_poll_refused_twice_keeps_its_line_and_logs_it_once(platform, proxy, agent, caplog,
                                                              code):
    """The submission's first two polls are refused (403 in the platform's
    own form, within its 600 s grace, or 408), the second after its polls'
    back-off (its first step): the submission's line keeps the first
    refusal's moment and counts two, and each of its warnings is logged
    once; the next poll records the verdict."""
    graph, store, seen, done, handle = refused_twice(proxy, agent, caplog, 550 + code % 10, code,
                                                     "GET", "/signals/*", first_step=FIRST_STEP)
    readings = []
    try:
        def refused(times):
            lines = [e for e in handle.status().errors if e.startswith(POLLS_HELD)]
            if len(proxy.entries("GET", "/signals/*", since=seen)) >= times and lines:
                readings.append(lines)
                return True
            return False
        assert wait_until(lambda: refused(1)), handle.status()
        assert wait_until(lambda: refused(2) and COUNT.search(readings[-1][0])), \
            handle.status()
        # The line read with both refusals: the submission's next step is
        # not waited out.
        assert wait_until(lambda: short_polling_waits(handle) and found(store, [graph])), \
            (handle.status(), store.statuses())
        status = handle.status()
    finally:
        done.set()
        ended(handle)
    first, second = readings[0], readings[-1]
    what = {
        403: "the platform's refusals of a submission (HTTP 403 'not_now'), taken as its final "
             "refusal only once one lasts 600 s",
        408: "refusals that lift by themselves (HTTP 408)",
    }[code]
    assert len(first) == 1 and len(second) == 1, (first, second)
    assert SINCE.search(second[0]).group(1) == SINCE.search(first[0]).group(1), (first, second)
    [(line, count)] = said(second)
    # Only this submission's polls wait: no wait of the whole path is asked.
    assert count == 2 and line.startswith(f"{POLLS_HELD}{what} since T: polling waits ") and \
        line.endswith(f" (its back-off's step) before it polls {run.recorded(store, graph)} "
                      f"again, the other submissions polled meanwhile; no submission is given up "
                      f"on it"), second
    assert said(status.errors) == [(
        f"The status polls held back by {what} over at T: the platform answers the polls again",
        2)], status.errors
    # Each in full once; a repeat at most on the count line that folds it
    # ("... (2 times)", written at the stop).
    messages = [r.getMessage() for r in caplog.records]
    assert len([m for m in messages if m.startswith(POLLS_HELD + what)]) == 1, messages
    refusals = [m for m in messages if m.startswith(
        f"status poll rejected transiently; keeping pending submission for retry "
        f"status={code} ")]
    assert len([m for m in refusals if not COUNT.search(m)]) == 1, messages
    assert all(m.endswith(" (2 times)") for m in refusals[1:]), messages
    sent_once(platform, agent, store, [graph])
    store.close()


# ------------------------------------------------------------ several causes at once


LONG_ID = "y" * 10240
CAUSES = {
    "is missing": json_answer(202, {"status": "signal_is_validating"}),
    "is a float (0.5), not text": json_answer(202, {"submission_id": 0.5}),
    f"is 10240 characters long, more than 4096: {LONG_ID[:40]!r}...":
        json_answer(202, {"submission_id": LONG_ID}),
}


def no_id(fault):
    return f"answers without a usable id (the platform's submission_id {fault})"


def test_a_poll_refused_401_twice_is_held_as_the_polls_own_refusal_and_records_the_verdict(
        platform, proxy, agent, caplog):
    """The submission's first two polls are refused 401. The token they
    carry was taken by the platform on the sends only: a taking on another
    path says nothing of the polls, so the refusals are the polls' own,
    held as refusals that lift by themselves, with no line of a token taken
    then refused. The line is over by the verdict, logged once; the next
    poll records the verdict, the pass sent once and never given up."""
    # A login of its own: the module's agent may have had its token taken on
    # the polls by an earlier test, and this one asks about a token that was
    # not.
    assert auth._active_auth_manager.authenticate()
    graph, store, seen, done, handle = refused_twice(proxy, agent, caplog, 556, 401, "GET",
                                                     "/signals/*")
    try:
        # (The waits after each refusal kept short: their length is not
        # what is looked at.)
        assert wait_until(lambda: short_polling_waits(handle) and found(store, [graph])), \
            (handle.status(), store.statuses())
        status = handle.status()
    finally:
        done.set()
        ended(handle)
    refused = [e for e in proxy.entries("GET", "/signals/*", since=seen) if e["dialect"] == "401"]
    assert len(refused) == 2, proxy.entries(since=seen)
    what = "refusals that lift by themselves (HTTP 401)"
    assert said(status.errors) == [(
        f"The status polls held back by {what} over at T: the platform answers the polls again",
        2)], status.errors
    messages = [r.getMessage() for r in caplog.records]
    assert not any(m.startswith("The platform refused tokens it had taken") for m in messages), \
        messages
    assert len([m for m in messages if m.startswith(POLLS_HELD + what)]) == 1, messages
    sent_once(platform, agent, store, [graph])
    store.close()


def test_three_passes_held_for_three_causes_show_each_cause_while_it_holds(
        platform, proxy, agent, monkeypatch):
    """The platform takes three passes and a gateway answers each of them
    its own way at every send: no id, an id that is a float, an id of 10,240
    characters. While they are held (each sent, and replayed, behind the
    others), status() has one line for each cause, none over; once the
    platform answers them, each line is over and every pass is recorded
    once, spending no retry."""
    graphs = [passing(560 + i) for i in range(3)]
    store = Store(agent.tracker)
    # The pause between two tries of the path short, as its back-off is.
    monkeypatch.setattr(L, "SUBMISSION_POLL_INTERVAL", 0.1)
    proxy.speak(Dialect("gateway", "POST", "/signals", answer=ByPass(*CAUSES.values())))
    seen = len(proxy.entries())
    done = threading.Event()
    handle = L.search(Proposals(graphs + [done.wait]), n_jobs=1)
    counts = set()
    try:
        def replayed():
            counts.update(c for (c,) in store.rows(
                "SELECT retry_count FROM signal_submission_retry"))
            keyed = by_key(proxy.entries("POST", "/signals", since=seen))
            return short_waits(handle) and retries_due(store) and len(keyed) == 3 and \
                sum(len(sends) for sends in keyed.values()) >= 9
        assert wait_until(replayed), (handle.status(), proxy.entries(since=seen))
        held = handle.status()
        proxy.quiet()
        assert wait_until(lambda: short_waits(handle) and retries_due(store)
                          and found(store, graphs)), \
            (handle.status(), store.statuses())
        status = handle.status()
    finally:
        done.set()
        ended(handle)
    lines = said(held.errors)
    assert len(lines) == 3, held.errors
    for fault in CAUSES:
        assert len([line for line, _ in lines
                    if line.startswith(f"{HELD}{no_id(fault)} since T: the search waits ")]) == 1, \
            (fault, held.errors)
    assert sorted(line for line, _ in said(status.errors)) == \
        sorted(held_over(no_id(fault)) for fault in CAUSES), status.errors
    assert counts <= {0}, counts
    sent_once(platform, agent, store, graphs)
    store.close()


# ------------------------------------------------------------ one pass never taken


class FailingPass:
    """A dialect's answer that fails the first pass it meets (by the id the
    platform gave it) at every send with `failing`; with `others_once`, each
    other pass's first send is answered 503 too, so that they wait in retry
    rows as well."""

    def __init__(self, failing, others_once):
        self.failing, self.others_once = failing, others_once
        self.first, self.seen = None, set()
        self.lock = threading.Lock()

    def __call__(self, platform_answer):
        sid = platform_id(platform_answer)
        with self.lock:
            if self.first is None:
                self.first = sid
            fresh = sid not in self.seen
            self.seen.add(sid)
        if sid == self.first:
            return self.failing(platform_answer)
        if self.others_once and fresh:
            return json_answer(503, {"error": "unavailable"})(platform_answer)
        return platform_answer


@pytest.mark.parametrize("failing, others_once, seed", [
    (json_answer(503, {"error": "unavailable"}), False, 570),
    # A body in a coding the agent cannot read: no answer at all.
    (coded_unreadably("br"), False, 580),
    # The others wait in retry rows too, behind which it goes as well.
    (json_answer(503, {"error": "unavailable"}), True, 590),
], ids=["503", "no-answer", "503-among-retries"])
def test_a_pass_the_platform_fails_at_every_send_holds_no_other_back(
        platform, proxy, agent, monkeypatch, failing, others_once, seed):
    """The first pass's every send is answered 503 (or in a coding the agent
    cannot read) by a gateway in front of the platform: it waits behind the
    four passes found after it (in their queue rows, or in retry rows after
    a 503 of their own), which are sent and found meanwhile; it is never
    rejected and spends no retry, and once the platform's answer comes
    through it is recorded too."""
    first, others = passing(seed), [passing(seed + 1 + i) for i in range(4)]
    store = Store(agent.tracker)
    # The pause between two tries of the path short, as its back-off is.
    monkeypatch.setattr(L, "SUBMISSION_POLL_INTERVAL", 0.1)
    proxy.speak(Dialect("failing", "POST", "/signals", answer=FailingPass(failing, others_once)))
    seen = len(proxy.entries())
    gate, done = threading.Event(), threading.Event()
    handle = L.search(Proposals([first, gate.wait] + others + [done.wait]), n_jobs=1)
    counts = set()
    try:
        assert wait_until(lambda: proxy.entries("POST", "/signals", since=seen)), \
            handle.status()
        gate.set()

        def first_sends():
            sends = proxy.entries("POST", "/signals", since=seen)
            return [s for s in sends if s["key"] == sends[0]["key"]]

        def others_found():
            # The others found, and the first sent again meanwhile (the last
            # of them may be found before its next send).
            counts.update(c for (c,) in store.rows(
                "SELECT retry_count FROM signal_submission_retry"))
            return short_waits(handle) and retries_due(store) and found(store, others) and \
                len(first_sends()) >= 2
        assert wait_until(others_found), (handle.status(), store.statuses())
        failed = first_sends()
        assert eval_ids(store, [first])[0] not in store.statuses()
        proxy.quiet()
        assert wait_until(lambda: short_waits(handle) and retries_due(store)
                          and found(store, [first])), \
            (handle.status(), store.statuses())
        status = handle.status()
    finally:
        gate.set()
        done.set()
        ended(handle)
    # Sent again and again while the others went through.
    assert len(failed) >= 2, failed
    assert status.submission_rejected == 0 and counts <= {0}, (status, counts)
    sent_once(platform, agent, store, [first] + others)
    store.close()
