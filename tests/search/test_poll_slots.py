"""A running search whose polls the platform answers slowly, trickles,
refuses for a while or rate-limits now and then: polling as a scheduler of
a bounded number of slots, each taken by the submission due longest, each
poll ended by its own total deadline, the whole path waiting one step for
one refusal and each wait the platform asked.

Each runs a real `search()` through the dialect proxy in front of the
loopback platform; the platform's own record is the witness of the verdicts
it gave, the proxy's log of when each poll came. The delays between sends
and verdicts are printed (run with -s) for the measurements; what is
asserted is what the code promises, never a pace.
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
from dialect_support import CLOCK, COUNT, plain_proxy, proxy, quick_passes  # noqa: E402,F401
import search_run_support as run  # noqa: E402
from search_run_support import Proposals, Store, ended, passing, sent_once, wait_until  # noqa: E402
from test_poll_dialects import next_platform_ids, platform_verdicts  # noqa: E402
from test_poll_faults_now_and_then import EveryNth, validating  # noqa: E402
from test_poll_faults_of_many import SHORT_DEADLINE, hang  # noqa: E402
from test_poll_faults_of_one import by_id, still_pending, verdicts_of  # noqa: E402

from brindlecap.search_templates import _legacy as L  # noqa: E402
from devtools.platform.testing import Dialect, PlatformAnswer, rate_limited  # noqa: E402

platform = run.two_era_platform("poll-slots-era")
agent = dialects.proxied_agent("poll-slots-agent")

# The most polls under way at once, as docs/platform.md gives it.
SLOTS = 16


def polled_within(ahead, deadline=10.0, window=SLOTS, sends_behind=True):
    """The bound docs/platform.md gives for a submission due with `ahead` of
    its kind due before it: ceil(2A / w) x D + L (+ 2A x W while the sends
    are behind), D a poll's deadline, L = 1 s the listing's period, W =
    0.25 s a poll's time at work; and 5 s more for this machine's own pace
    between a send's record and the listing that reads it."""
    bound = -(-2 * ahead // window) * deadline + 1.0 + 5.0
    return bound + (2 * ahead * 0.25 if sends_behind else 0.0)


def first_sends(proxy, since):
    """The proxy's entries of the sends the platform took, the first of each
    idempotency key (a send made again with its key, after an answer that
    did not reach the agent in time, is the same submission), in order."""
    keys, posts = set(), []
    for p in proxy.entries("POST", "/signals", since=since):
        if isinstance(p["status"], int) and 200 <= p["status"] < 300 and p["key"] not in keys:
            keys.add(p["key"])
            posts.append(p)
    return posts


def first_polls_past_the_bound(proxy, sids, since, deadline=10.0):
    """The submissions whose first poll came later after their send than
    the bound, A the submissions sent before each, D `deadline`:
    [(sid, waited, bound)]."""
    late = []
    for ahead, (sid, post) in enumerate(zip(sids, first_sends(proxy, since))):
        polls = proxy.entries("GET", f"/signals/{sid}", since=since)
        if polls:
            waited = polls[0]["time"] - post["time"]
            bound = polled_within(ahead, deadline)
            if waited > bound:
                late.append((sid, round(waited, 1), bound))
    return late


def late(seconds, **options):
    """Every poll answered by the platform, `seconds` late."""
    return Dialect(f"late {seconds:g} s", "GET", "/signals/*", delay=seconds, **options)


def most_under_way(polls, seconds):
    """The most polls of `polls` (the proxy's entries, each answered
    `seconds` after it came) under way at one moment."""
    edges = sorted([(p["time"], 1) for p in polls] + [(p["time"] + seconds, -1) for p in polls])
    most = now = 0
    for _t, step in edges:
        now += step
        most = max(most, now)
    return most


class Verdicts:
    """When each graph's verdict was first seen in the store, and the lines
    status() said meanwhile."""

    def __init__(self, store, graphs):
        self.store, self.graphs = store, graphs
        self.at: dict = {}
        self.lines: set = set()

    def all_found(self, handle, sids) -> bool:
        self.lines.update(CLOCK.sub("T", COUNT.sub("", e)) for e in handle.status().errors)
        known = by_id(self.store, self.graphs)
        statuses = self.store.statuses()
        evals = dict(zip(map(id, self.graphs), run.eval_ids(self.store, self.graphs)))
        for sid, graph in known.items():
            if sid is not None and sid not in self.at and \
                    statuses.get(evals[id(graph)], (None, None))[1] == "signal_found":
                self.at[sid] = time.monotonic()
        return set(sids) <= set(self.at)

    def delays(self, proxy, sids, since, every=None):
        """Each verdict's seconds after its send (the proxy saw the sends
        in the order the platform gave the ids, `every` of them)."""
        sent = {sid: post["time"] for sid, post in zip(every or sids, first_sends(proxy, since))}
        return {sid: round(self.at[sid] - sent[sid], 1) for sid in sids
                if sid in sent and sid in self.at}


def recorded_with_logs(agent, graphs, caplog):
    """The agent's store and the record of its verdicts, with the search's
    own logs kept down to its debug lines."""
    store = Store(agent.tracker)
    caplog.set_level(logging.DEBUG, logger=L.logger.name)
    return store, Verdicts(store, graphs)


def searching(graphs, n_jobs):
    """A search of `graphs` that then waits, its template's last step, for
    the event returned beside its handle."""
    done = threading.Event()
    return done, L.search(Proposals(graphs + [done.wait]), n_jobs=n_jobs)


def measured(what, delays):
    values = sorted(delays.values()) or [None]
    print(f"\n[measured] {what}: verdicts {values[0]}..{values[-1]} s after their sends, "
          f"median {values[len(values) // 2]} s ({len(values)})")


# Every poll's lateness: past the pace line's slow answer (5 s), within a
# poll's deadline (10 s) on a busy machine too.
LATE = 6.0


def test_every_poll_answered_late_at_three_jobs(platform, proxy, agent):
    """Every poll answered 6 s late (slower than the 5 s past which the pace
    line takes a poll as slow, under a poll's 10 s deadline), 24 graphs at
    three jobs: every verdict is the platform's; the polls go out side by
    side, never more than the slots; the slow pace is said on its line while
    it lasts, and said over once it is not."""
    graphs = [passing(1300 + i) for i in range(24)]
    sids = next_platform_ids(platform, 24)
    store = Store(agent.tracker)
    proxy.speak(late(LATE))
    seen = len(proxy.entries())
    record = Verdicts(store, graphs)
    done, handle = searching(graphs, n_jobs=3)
    try:
        assert wait_until(lambda: record.all_found(handle, sids)), \
            (handle.status(), store.statuses())
        slow = [line for line in record.lines if line.startswith("The status polls are slow ")]
        proxy.quiet()
        assert wait_until(lambda: any(e.startswith("The status polls' slow pace over at ")
                                      for e in handle.status().errors)), handle.status()
    finally:
        done.set()
        ended(handle)
    measured(f"every poll {LATE:g} s late, 24 graphs, 3 jobs", record.delays(proxy, sids, seen))
    assert {platform_verdicts(platform, agent)[s] for s in sids} == {"signal_found"}
    polls = [p for p in proxy.entries("GET", "/signals/*", since=seen) if p["dialect"]]
    assert 1 < most_under_way(polls, LATE) <= SLOTS, polls
    assert slow and all(re.search(r"since T: \d+ submissions pending, \d+ polls under way \(at "
                                  r"most 16 at once\), [\d.]+ polls a second, the platform "
                                  r"answering a poll in up to [\d.]+ s", line) for line in slow), \
        slow
    sent_once(platform, agent, store, graphs)
    store.close()


def poll_threads_alive():
    """The polls' threads alive now, each named for what it is: the polling
    thread (the scheduler) and its polls."""
    return sum(t.name == "status_poll" for t in threading.enumerate())


def test_many_pending_with_half_of_them_hanging(platform, proxy, agent, monkeypatch):
    """110 submissions at three jobs, the polls of every other one held
    past a poll's deadline (3 s here) and then reset: the good verdicts are
    the platform's, the held ones stay pending, each first poll within the
    bound docs/platform.md gives for that deadline, and the polls' threads
    stay bounded by the slots (the polling thread and its polls' threads
    each named apart) however many are pending."""
    monkeypatch.setenv("BRINDLECAP_REQUEST_DEADLINE_SECONDS", str(SHORT_DEADLINE))
    graphs = [passing(1500 + i) for i in range(110)]
    sids = next_platform_ids(platform, 110)
    hanging, good = sids[::2], sids[1::2]
    store = Store(agent.tracker)
    for sid in hanging:
        hang(proxy, sid, seconds=4 * SHORT_DEADLINE)
    seen = len(proxy.entries())
    record = Verdicts(store, graphs)
    most = [0]

    def good_found():
        most[0] = max(most[0], poll_threads_alive())
        return record.all_found(handle, good)
    done, handle = searching(graphs, n_jobs=3)
    try:
        assert wait_until(good_found), (handle.status(), store.statuses())
    finally:
        done.set()
        ended(handle)
    measured("110 pending, half hanging, 3 jobs", record.delays(proxy, good, seen, sids))
    print(f"[measured] poll threads alive at most: {most[0]}")
    assert not first_polls_past_the_bound(proxy, sids, seen, SHORT_DEADLINE)
    assert {platform_verdicts(platform, agent)[s] for s in good} == {"signal_found"}
    still_pending(store, graphs, hanging)
    assert 0 < most[0] <= SLOTS, most
    sent_once(platform, agent, store, graphs)
    store.close()


def test_answered_once_then_trickled_hold_no_slot_past_a_poll_s_deadline(platform, proxy, agent):
    """Eight submissions answered once ("still validating"), whose answers
    then trickle a byte every 3 s, four good ones sent after them: a poll's
    deadline is its whole answer's, so each trickled poll ends within it
    (said as no complete answer within 10 s), the good verdicts are the
    platform's, the eight stay pending."""
    graphs = [passing(1330 + i) for i in range(12)]
    sids = next_platform_ids(platform, 12)
    trickled, good = sids[:8], sids[8:]
    store = Store(agent.tracker)
    answered = [proxy.speak(validating(sid)) for sid in trickled]
    seen = len(proxy.entries())
    record = Verdicts(store, graphs)
    gate, done = threading.Event(), threading.Event()
    handle = L.search(Proposals(graphs[:8] + [gate.wait] + graphs[8:] + [done.wait]), n_jobs=1)
    try:
        assert wait_until(lambda: all(proxy.entries("GET", f"/signals/{s}", since=seen)
                                      for s in trickled)), handle.status()
        body = lambda sid: json.dumps({"submission_id": sid,  # noqa: E731
                                       "status": "signal_is_validating"}).encode()
        for sid in trickled:
            proxy.speak(Dialect(f"{sid} trickled", "GET", f"/signals/{sid}", forward=False,
                                trickle=3.0, answer=lambda p, sid=sid: PlatformAnswer(
                                    200, {"Content-Type": "application/json"}, body(sid))))
        for dialect in answered:
            dialect.over.set()
        gate.set()

        def trickle_ended():
            record.all_found(handle, good)
            return any("no complete answer within 10 s" in line for line in record.lines)
        assert wait_until(lambda: record.all_found(handle, good) and trickle_ended()), \
            (handle.status(), store.statuses())
    finally:
        gate.set()
        done.set()
        ended(handle)
    measured("eight trickled, four good after them", record.delays(proxy, sids, seen))
    assert {platform_verdicts(platform, agent)[s] for s in good} == {"signal_found"}
    still_pending(store, graphs, trickled)
    sent_once(platform, agent, store, graphs)
    store.close()


@pytest.mark.parametrize("status", [429, 503])
def test_a_limiter_that_refuses_every_other_poll_has_each_asked_wait_waited(platform, proxy,
                                                                            agent, status, caplog,
                                                                            quick_passes):
    """For 6 s every other poll is refused (a 429, or a 503) asking
    `Retry-After: 2`, every poll answered 0.75 s late: each wait asked is
    waited, no poll starting in it, whatever the answers of polls that were
    under way when it began; then every verdict is the platform's. (The
    field's case asked 30 s for a minute: the same waits, two or three of
    them, each poll under way when one begins answered within it, here at
    a fifteenth of the length.)"""
    graphs = [passing(1350 + 10 * (status == 503) + i) for i in range(6)]
    sids = next_platform_ids(platform, 6)
    store, record = recorded_with_logs(agent, graphs, caplog)
    done, handle = searching(graphs, n_jobs=1)
    try:
        assert wait_until(lambda: handle.status().submission_pending >= 3), handle.status()
        seen = len(proxy.entries())
        limiter = proxy.speak(EveryNth("limiter", "GET", "/signals/*", forward=False, every=2,
                                         delay=0.75, seconds=6.0,
                                         answer=rate_limited(retry_after=2, status=status)))
        proxy.speak(late(0.75))
        assert wait_until(lambda: limiter.first_at is not None and
                          time.monotonic() - limiter.first_at > 6.0), handle.status()
        assert wait_until(lambda: record.all_found(handle, sids)), \
            (handle.status(), store.statuses())
    finally:
        done.set()
        ended(handle)
    polls = proxy.entries("GET", "/signals/*", since=seen)
    refused = [p for p in polls if p["dialect"] == "limiter"]
    steps = dialects.steps_said(caplog, (r"rate-limits the status polls \(HTTP 429\)" if status == 429
                                         else r"server errors \(HTTP 503\)")
                                + r" since .*: polling waits (\S+) s \([^)]*\) and polls again")
    print(f"\n[measured] every other poll {status} asking 2 s for 6 s, polls 0.75 s late: "
          f"{len(polls)} polls, {len(refused)} refused, {len(steps)} waits")
    assert steps and all(wait == 2.0 for _t, wait in steps), steps
    assert dialects.each_wait_waited(steps), steps
    assert {platform_verdicts(platform, agent)[s] for s in sids} == {"signal_found"}
    sent_once(platform, agent, store, graphs)
    store.close()


def first_path_step(handle, seconds):
    """The whole path's back-off begins at `seconds` (in place of 5 s) while
    no wait of it has begun since the last answer (an answer sets it back
    to its first step): its doubling stays the handle's own. Returns True,
    to sit in a wait."""
    with handle._lock:
        if handle._polling_backoff_until == 0.0:
            handle._polling_backoff_seconds = seconds
    return True


def test_a_refused_token_for_a_while_is_one_step_for_each_refusal(platform, proxy, agent,
                                                                  caplog, quick_passes):
    """For 4 s every poll is refused 401 (logins go through), every poll
    answered 0.8 s late, the path's first step 1 s: the whole path steps its
    back-off once for each refusal of a poll made after the wait before it,
    never for the polls that were under way when a wait began, so that each
    step is said no sooner than the wait before it ends; then every verdict
    is the platform's. (The field's case refused for a minute, its steps 5,
    10, 20 and 40 s: here the same steps at a fifth of their length, the
    refusals' time and the polls' lateness scaled with them.)"""
    graphs = [passing(1380 + i) for i in range(6)]
    sids = next_platform_ids(platform, 6)
    store, record = recorded_with_logs(agent, graphs, caplog)
    done, handle = searching(graphs, n_jobs=1)
    try:
        assert wait_until(lambda: handle.status().submission_pending >= 3), handle.status()
        first_path_step(handle, 1.0)
        refusing = proxy.speak(Dialect("401", "GET", "/signals/*", forward=False, delay=0.8,
                                       seconds=4.0, answer=lambda p: PlatformAnswer(
                                           401, {"Content-Type": "application/json"},
                                           b'{"error": "unauthorized"}')))
        proxy.speak(late(0.8))
        assert wait_until(lambda: first_path_step(handle, 1.0) and refusing.first_at is not None
                          and time.monotonic() - refusing.first_at > 4.0), handle.status()
        well = time.monotonic()
        assert wait_until(lambda: record.all_found(handle, sids)), \
            (handle.status(), store.statuses())
    finally:
        done.set()
        ended(handle)
    print(f"\n[measured] 401 for 4 s, polls 0.8 s late: verdicts within "
          f"{max(record.at.values()) - well:.1f} s of the platform's return")
    # The whole path's steps (a first refusal while the platform answered
    # another submission just before is that submission's own, on its own
    # line).
    steps = dialects.steps_said(caplog, r"refusals that lift by themselves \(HTTP 401\) since "
                                        r".*: polling waits (\S+) s \([^)]*\) and polls again")
    assert steps and dialects.each_wait_waited(steps), steps
    assert {platform_verdicts(platform, agent)[s] for s in sids} == {"signal_found"}
    sent_once(platform, agent, store, graphs)
    store.close()


FORBIDDEN = lambda p: PlatformAnswer(403, {"Content-Type": "application/json"},  # noqa: E731
                                     b'{"error": "forbidden"}')
FORBIDDEN_PAGE = lambda p: PlatformAnswer(  # noqa: E731
    403, {"Content-Type": "text/html"}, b"<html><body><h1>403 Forbidden</h1></body></html>")


@pytest.mark.parametrize("refusal", ["the platform's own", "a page's"])
def test_a_403_lasting_past_its_grace_is_final_only_in_the_platform_s_form(platform, proxy, agent,
                                                                          monkeypatch, refusal,
                                                                          quick_passes):
    """One submission refused 403 for good among three good ones, the grace
    2 s: in the platform's own error form, it is that submission's final
    refusal once it lasts, recorded with its reason; a page's 403 (a
    gateway's) is never a verdict, the submission kept pending and polled
    again past the grace."""
    monkeypatch.setattr(L, "POLL_REFUSED_GRACE_SECONDS", 2.0)
    graphs = [passing(1400 + 4 * (refusal == "a page's") + i) for i in range(4)]
    sids = next_platform_ids(platform, 4)
    refused, good = sids[0], sids[1:]
    store = Store(agent.tracker)
    proxy.speak(Dialect("403", "GET", f"/signals/{refused}", forward=False,
                        answer=FORBIDDEN if refusal == "the platform's own" else FORBIDDEN_PAGE))
    seen = len(proxy.entries())
    record = Verdicts(store, graphs)
    done, handle = searching(graphs, n_jobs=1)
    try:
        # The refused one polled again soon (0.3, 0.6, 1.2, 2.4 s): past the
        # grace by its fourth poll, past twice the grace by its fifth.
        handle._poll_backoff_first_seconds = 0.3

        def decided():
            record.all_found(handle, good)
            polls = proxy.entries("GET", f"/signals/{refused}", since=seen)
            if refusal == "the platform's own":
                return f"poll 403: {refused} forbidden" in handle.status().errors
            return len(polls) >= 2 and polls[-1]["time"] - polls[0]["time"] > 4.0
        assert wait_until(lambda: decided() and record.all_found(handle, good)), \
            (handle.status(), store.statuses())
        during = handle.status()
    finally:
        done.set()
        ended(handle)
    assert {platform_verdicts(platform, agent)[s] for s in good} == {"signal_found"}
    status = store.statuses()[run.eval_ids(store, [graphs[0]])[0]][1]
    if refusal == "the platform's own":
        assert status == "signal_is_rejected" and during.submission_rejected == 1, during
    else:
        assert status not in L._SUBMISSION_TERMINAL_STATUSES, status
        assert during.submission_rejected == 0, during
    sent_once(platform, agent, store, graphs)
    store.close()


def test_every_poll_403_for_a_while_then_well_decides_nothing(platform, proxy, agent,
                                                              monkeypatch, quick_passes):
    """Every poll refused 403 in the platform's form for 4 s, then answered:
    within the grace (20 s here) a storm of 403s that ends decides nothing;
    every verdict is the platform's, none refused by the agent."""
    monkeypatch.setattr(L, "POLL_REFUSED_GRACE_SECONDS", 20.0)
    graphs = [passing(1420 + i) for i in range(4)]
    sids = next_platform_ids(platform, 4)
    store = Store(agent.tracker)
    record = Verdicts(store, graphs)
    proxy.speak(Dialect("403", "GET", "/signals/*", forward=False, seconds=4.0,
                        answer=FORBIDDEN))
    done, handle = searching(graphs, n_jobs=1)
    try:
        handle._poll_backoff_first_seconds = 0.5
        assert wait_until(lambda: record.all_found(handle, sids)), \
            (handle.status(), store.statuses())
        during = handle.status()
    finally:
        done.set()
        ended(handle)
    assert during.submission_rejected == 0, during
    assert {platform_verdicts(platform, agent)[s] for s in sids} == {"signal_found"}
    sent_once(platform, agent, store, graphs)
    store.close()
