"""A running search whose polls fail now and then among answered ones: first
polls that hang, polls that hang now and then whichever submission they
are for, submissions answered before ("still validating") whose next polls
fail.

Each runs a real `search()` through the dialect proxy in front of the
loopback platform; the platform's own record is the witness of the verdicts
it gave, the proxy's log of when each poll came. A poll that does not answer
goes on in its own thread while the others are polled: a good submission's
polls come while polls of the failing ones are still unanswered, and its
verdict is recorded whatever the others' polls do.
"""

from __future__ import annotations

import dataclasses
import os
import sys
import threading

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import dialect_support as dialects  # noqa: E402
from dialect_support import plain_proxy, proxy, quick_passes  # noqa: E402,F401
import search_run_support as run  # noqa: E402
from search_run_support import Proposals, Store, ended, passing, sent_once, wait_until  # noqa: E402
from test_poll_faults_of_many import (SHORT_DEADLINE, hang, polled_during_a_hang,  # noqa: E402
                                      search_until_found)
from test_poll_dialects import next_platform_ids, platform_verdicts  # noqa: E402
from test_poll_faults_of_one import still_pending, verdicts_of  # noqa: E402

from brindlecap.search_templates import _legacy as L  # noqa: E402
from devtools.platform.testing import Dialect, PlatformAnswer  # noqa: E402

platform = run.two_era_platform("poll-now-and-then-era")
agent = dialects.proxied_agent("poll-now-and-then-agent")


def test_ten_whose_first_poll_hangs_then_all_found(platform, proxy, agent, monkeypatch,
                                                   quick_passes):
    """Ten submissions whose first poll is held 40 s (past the deadline, 3 s
    here), two good ones after them: the two good verdicts are recorded
    while those first polls are unanswered, and the ten's own verdicts once
    their next polls are answered: nothing lost."""
    monkeypatch.setenv("BRINDLECAP_REQUEST_DEADLINE_SECONDS", str(SHORT_DEADLINE))
    graphs = [passing(990 + i) for i in range(12)]
    sids = next_platform_ids(platform, 12)
    first_hangs, good = sids[:10], sids[10:]
    store = Store(agent.tracker)
    for sid in first_hangs:
        hang(proxy, sid, seconds=40.0, times=1)
    seen = len(proxy.entries())
    # The ten polled again soon after their first polls got no answer: what
    # is looked at is the good ones' verdicts meanwhile and the ten's after,
    # not the length of the back-off between.
    search_until_found(store, graphs, sids, 1, first_backoff=0.5)
    assert {platform_verdicts(platform, agent)[s] for s in sids} == {"signal_found"}
    assert polled_during_a_hang(proxy, good, first_hangs, seen, SHORT_DEADLINE), \
        proxy.entries("GET", "/signals/*", since=seen)
    sent_once(platform, agent, store, graphs)
    store.close()


@dataclasses.dataclass
class EveryNth(Dialect):
    """Every `every`-th poll of the search, whichever submission it is for."""

    every: int = 3
    seen: int = 0

    def matches(self, method, path, now, headers=None):
        if not super().matches(method, path, now, headers):
            return False
        self.seen += 1
        return self.seen % self.every == 0


def test_every_third_poll_hanging_at_three_jobs(platform, proxy, agent, monkeypatch):
    """Every third poll of the search, whichever submission, is held 35 s
    (past the deadline, 3 s here), twelve graphs at three jobs: every
    verdict is recorded as the platform gave it, other polls made while the
    held ones are unanswered."""
    monkeypatch.setenv("BRINDLECAP_REQUEST_DEADLINE_SECONDS", str(SHORT_DEADLINE))
    graphs = [passing(1010 + i) for i in range(12)]
    sids = next_platform_ids(platform, 12)
    store = Store(agent.tracker)
    proxy.speak(EveryNth("every third", "GET", "/signals/*", forward=False, delay=35.0,
                           drop=True, answer=lambda p: PlatformAnswer(200)))
    seen = len(proxy.entries())
    # Polled again soon after each poll that got no answer: the hangs come
    # often, and what is looked at is what the others' polls do meanwhile,
    # not the length of the back-off between them.
    search_until_found(store, graphs, sids, 3, first_backoff=0.5)
    assert {platform_verdicts(platform, agent)[s] for s in sids} == {"signal_found"}
    polls = proxy.entries("GET", "/signals/*", since=seen)
    held = [p["time"] for p in polls if p["dialect"] == "every third"]
    answered = [p["time"] for p in polls if p["dialect"] is None]
    assert any(h < a < h + 0.9 * SHORT_DEADLINE for a in answered for h in held), polls
    sent_once(platform, agent, store, graphs)
    store.close()


@dataclasses.dataclass
class Validating(Dialect):
    """Answers "still validating" in the platform's place until `over` is
    set (the platform never sees these polls)."""

    over: threading.Event = dataclasses.field(default_factory=threading.Event)

    def matches(self, method, path, now, headers=None):
        return not self.over.is_set() and super().matches(method, path, now, headers)


def validating(sid):
    body = ('{"submission_id": "%s", "status": "signal_is_validating"}' % sid).encode()
    return Validating(f"{sid} validating", "GET", f"/signals/{sid}", forward=False,
                      answer=lambda p: PlatformAnswer(200, {"Content-Type": "application/json"},
                                                      body))


FAULTS = {
    "a time-out": dict(delay=35.0, drop=True, answer=lambda p: PlatformAnswer(200)),
    "a slow 504": dict(delay=2.5, answer=lambda p: PlatformAnswer(
        504, {"Content-Type": "application/json"}, b'{"error": "gateway_timeout"}')),
}


@pytest.mark.parametrize("faults", [["a time-out"] * 6, ["a time-out", "a slow 504"] * 3],
                         ids=["alike", "alternating"])
def test_submissions_answered_before_whose_polls_then_fail(platform, proxy, agent, monkeypatch,
                                                           quick_passes, faults):
    """Six submissions whose first polls the platform answers ("still
    validating"), whose next polls then fail for good (all time out, or a
    time-out and a slow 504 in turn; a 3 s deadline): the good submission
    sent after them has its verdict recorded, polled while their polls are
    unanswered; the six stay pending."""
    monkeypatch.setenv("BRINDLECAP_REQUEST_DEADLINE_SECONDS", str(SHORT_DEADLINE))
    graphs = [passing(1030 + 7 * len(set(faults)) + i) for i in range(7)]
    sids = next_platform_ids(platform, 7)
    failing, good = sids[:6], sids[6]
    store = Store(agent.tracker)
    answered = [proxy.speak(validating(sid)) for sid in failing]
    seen = len(proxy.entries())
    gate, done = threading.Event(), threading.Event()
    handle = L.search(Proposals(graphs[:6] + [gate.wait, graphs[6], done.wait]), n_jobs=1)
    try:
        # The six asked again soon after each fault: their polls are under
        # way nearly all the time.
        handle._poll_backoff_first_seconds = 0.5
        # Each of the six answered once, then its polls fail.
        assert wait_until(lambda: all(proxy.entries("GET", f"/signals/{s}", since=seen)
                                      for s in failing)), handle.status()
        for sid, fault in zip(failing, faults):
            proxy.speak(Dialect(f"{sid} {fault}", "GET", f"/signals/{sid}", forward=False,
                                **FAULTS[fault]))
        switched = len(proxy.entries())
        for dialect in answered:
            dialect.over.set()
        gate.set()
        assert wait_until(lambda: verdicts_of(store, graphs, [good])), \
            (handle.status(), store.statuses())
    finally:
        gate.set()
        done.set()
        ended(handle)
    assert platform_verdicts(platform, agent)[good] == "signal_found"
    still_pending(store, graphs, failing)
    # (A slow 504 is under way its 2.5 s, a time-out its deadline.)
    assert polled_during_a_hang(proxy, [good], failing, switched, 2.5), \
        proxy.entries("GET", "/signals/*", since=switched)
    sent_once(platform, agent, store, graphs)
    store.close()
