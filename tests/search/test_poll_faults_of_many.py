"""A running search with many pending submissions whose polls hang, answer
slowly or fail after answers, among good ones: new submissions whose first
polls hang past the request's deadline, or answer after a poll's deadline;
polls that hang now and then, whichever submission; submissions answered
before ("still validating") whose next polls fail.

Each runs a real `search()` through the dialect proxy in front of the
loopback platform; the platform's own record is the witness of the verdicts
it gave, the proxy's log of when each poll came. A poll that does not answer
goes on in its own thread while the others are polled: a good submission's
polls come while polls of the failing ones are still unanswered, and its
verdict is recorded whatever the others' polls do.
"""

from __future__ import annotations

import os
import sys
import threading

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import dialect_support as dialects  # noqa: E402
from dialect_support import plain_proxy, proxy, quick_passes  # noqa: E402,F401
import search_run_support as run  # noqa: E402
from search_run_support import Proposals, Store, ended, passing, sent_once, wait_until  # noqa: E402
from test_poll_dialects import next_platform_ids, platform_verdicts  # noqa: E402
from test_poll_faults_of_one import still_pending, verdicts_of  # noqa: E402

from brindlecap.search_templates import _legacy as L  # noqa: E402
from devtools.platform.testing import Dialect, PlatformAnswer  # noqa: E402

platform = run.two_era_platform("poll-many-era")
agent = dialects.proxied_agent("poll-many-agent")

# The request deadline the tests that hold polls past it set: the same
# shapes as at the default deadline, in bounded time.
SHORT_DEADLINE = 3.0


def hang(proxy, sid, seconds=30.0, **options):
    """The polls of `sid` held `seconds`, then reset (past the agent's
    deadline: no answer at all)."""
    proxy.speak(Dialect(f"{sid} hangs", "GET", f"/signals/{sid}", forward=False, delay=seconds,
                        drop=True, answer=lambda p: PlatformAnswer(200), **options))


def polled_during_a_hang(proxy, good, hung, since, deadline):
    """Whether a poll of one of `good` came while a poll of one of `hung`
    was still unanswered (within the agent's deadline for it): no poll
    waited for a hanging one."""
    polls = proxy.entries("GET", "/signals/*", since=since)
    hangs = [p["time"] for p in polls if p["path"].rsplit("/", 1)[1] in hung and
             p["dialect"] is not None]
    goods = [p["time"] for p in polls if p["path"].rsplit("/", 1)[1] in good]
    return any(h < g < h + 0.9 * deadline for g in goods for h in hangs)


def search_until_found(store, graphs, sids, jobs, first_backoff=None):
    """Runs a search of `graphs` at `jobs` until the verdicts of `sids` are
    recorded; returns its status then. `first_backoff`, when given, is the
    first step of its polls' back-off after a poll that got no answer."""
    done = threading.Event()
    handle = L.search(Proposals(graphs + [done.wait]), n_jobs=jobs)
    if first_backoff is not None:
        handle._poll_backoff_first_seconds = first_backoff
    try:
        assert wait_until(lambda: verdicts_of(store, graphs, sids)), \
            (handle.status(), store.statuses())
        return handle.status()
    finally:
        done.set()
        ended(handle)


@pytest.mark.parametrize("shape", ["twenty hang among twenty-four at three jobs",
                                   "twelve hang ahead of one"])
def test_new_submissions_whose_polls_hang_hold_no_verdict_back(platform, proxy, agent,
                                                               monkeypatch, quick_passes, shape):
    """New submissions whose polls are held past the request's deadline
    (3 s here), twenty of twenty-four at three jobs, or twelve sent ahead
    of a good one at one job: every good verdict is recorded as the platform
    gave it, its polls made while hanging ones are still unanswered; each
    hanging one stays pending, polled again after its own back-off."""
    monkeypatch.setenv("BRINDLECAP_REQUEST_DEADLINE_SECONDS", str(SHORT_DEADLINE))
    count, jobs, good_at, seed = {
        "twenty hang among twenty-four at three jobs": (24, 3, (3, 9, 15, 21), 900),
        "twelve hang ahead of one": (13, 1, (12,), 930),
    }[shape]
    graphs = [passing(seed + i) for i in range(count)]
    sids = next_platform_ids(platform, count)
    good = [sids[i] for i in good_at]
    hanging = [s for s in sids if s not in good]
    store = Store(agent.tracker)
    for sid in hanging:
        hang(proxy, sid)
    seen = len(proxy.entries())
    during = search_until_found(store, graphs, good, jobs)
    verdicts = platform_verdicts(platform, agent)
    assert {verdicts[s] for s in good} == {"signal_found"}, verdicts
    still_pending(store, graphs, hanging)
    assert during.submission_rejected == 0, during
    assert polled_during_a_hang(proxy, good, hanging, seen, SHORT_DEADLINE), \
        proxy.entries("GET", "/signals/*", since=seen)
    for sid in hanging:
        polls = proxy.entries("GET", f"/signals/{sid}", since=seen)
        assert all(b["time"] - a["time"] >= 4.95 for a, b in zip(polls, polls[1:])), polls
    sent_once(platform, agent, store, graphs)
    store.close()


def test_twenty_whose_polls_answer_after_a_poll_s_deadline(platform, proxy, agent,
                                                           quick_passes):
    """Twenty of twenty-four submissions, at three jobs, have polls the
    platform answers 25 s late (past a status poll's own deadline, under
    the send's): the four good verdicts are recorded, polled while those
    polls are unanswered; the twenty stay pending, none judged falsely."""
    graphs = [passing(960 + i) for i in range(24)]
    sids = next_platform_ids(platform, 24)
    good = [sids[i] for i in (2, 8, 14, 20)]
    slow = [s for s in sids if s not in good]
    store = Store(agent.tracker)
    for sid in slow:
        proxy.speak(Dialect(f"{sid} slow", "GET", f"/signals/{sid}", delay=25.0))
    seen = len(proxy.entries())
    search_until_found(store, graphs, good, 3)
    verdicts = platform_verdicts(platform, agent)
    assert {verdicts[s] for s in good} == {"signal_found"}, verdicts
    assert polled_during_a_hang(proxy, good, slow, seen, 10.0), \
        proxy.entries("GET", "/signals/*", since=seen)
    # What the store holds of the slow ones is what the platform said, or
    # nothing yet: none is judged from a poll that got no answer.
    statuses = store.statuses()
    known = {run.recorded(store, g): g for g in graphs}
    for sid in slow:
        if sid in known:
            status = statuses[run.eval_ids(store, [known[sid]])[0]][1]
            assert status not in L._SUBMISSION_TERMINAL_STATUSES or \
                status == verdicts[sid], (sid, status, verdicts[sid])
    sent_once(platform, agent, store, graphs)
    store.close()
