"""A running search whose polls of one submission are refused for good, and
whose polls or sends the platform asks to wait (a 503 with a Retry-After, in
seconds or as an HTTP date).

Each runs a real `search()` through the dialect proxy in front of the
loopback platform, the platform's own record the witness of its verdicts.
A refusal seen for one submission is that submission's alone; the wait the
platform asks is taken as asked, in place of the path's own step, however
long that step has grown.
"""

from __future__ import annotations

import email.utils
import logging
import os
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import dialect_support as dialects  # noqa: E402
from dialect_support import CLOCK, COUNT, plain_proxy, proxy, quick_passes  # noqa: E402,F401
import search_run_support as run  # noqa: E402
from search_run_support import Proposals, Store, ended, found, passing, sent_once, wait_until  # noqa: E402
from test_poll_dialects import next_platform_ids, platform_verdicts  # noqa: E402
from test_poll_faults_of_one import POLLS_HELD, lines_seen, one_held_among_good, verdicts_of  # noqa: E402

from brindlecap.search_templates import _legacy as L  # noqa: E402
from devtools.platform.testing import Dialect, PlatformAnswer, rate_limited  # noqa: E402

platform = run.two_era_platform("poll-asked-era")
agent = dialects.proxied_agent("poll-asked-agent")

# Each case's waits are the platform's or a submission's own: the polls of
# the answered ones at 0.1 s a pass.
pytestmark = pytest.mark.usefixtures("quick_passes")


def test_one_submission_refused_for_good_starves_no_other(platform, proxy, agent):
    """Four passes, the first one's polls answered 403 {"error":
    "forbidden"} for good: the three others' verdicts are recorded as the
    platform gave them; the refused one stays pending within its grace,
    polled again after its own back-off only, on a line that names it; the
    path never waits for it."""
    graphs = [passing(1100 + i) for i in range(4)]
    refused, lines = one_held_among_good(
        platform, proxy, agent, graphs, 0, "403",
        lambda p: PlatformAnswer(403, {"Content-Type": "application/json"}, b'{"error": "forbidden"}'))
    what = ("the platform's refusals of a submission (HTTP 403 'forbidden'), taken as its final "
            "refusal only once one lasts 600 s")
    assert any(line.startswith(f"{POLLS_HELD}{what} since T: polling waits ") and
               f"before it polls {refused} again, the other submissions polled meanwhile" in line
               for line in lines), lines
    assert not any(line.startswith(POLLS_HELD) and line.endswith(
        "and polls again; no submission is given up on it") for line in lines), lines


def in_seconds(seconds):
    return lambda: str(seconds)


def as_date(seconds):
    # An HTTP date reads to the second: asked a second more, so that the
    # wait read is the one asked at least.
    return lambda: email.utils.formatdate(time.time() + seconds + 1, usegmt=True)


ASKS = {"in seconds": in_seconds, "as an HTTP date": as_date}


@pytest.mark.parametrize("form", list(ASKS))
def test_a_poll_s_asked_wait_is_taken_in_place_of_the_step(platform, proxy, agent, form, caplog):
    """Every poll is answered 503 with a Retry-After of 1 s (in seconds, or
    as an HTTP date) while three submissions are pending: each wait is the
    one asked, in place of the path's step, which does not grow (5 s, more
    than asked); once the platform answers, every verdict is recorded."""
    graphs = [passing(1110 + 3 * list(ASKS).index(form) + i) for i in range(3)]
    sids = next_platform_ids(platform, 3)
    store = Store(agent.tracker)
    unavailable = proxy.speak(Dialect("503", "GET", "/signals/*", forward=False,
                                      answer=rate_limited(retry_after=ASKS[form](1), status=503)))
    seen = len(proxy.entries())
    lines = set()
    caplog.set_level(logging.DEBUG, logger=L.logger.name)
    done = threading.Event()
    handle = L.search(Proposals(graphs + [done.wait]), n_jobs=1)
    try:
        assert wait_until(lambda: handle.status().submission_pending >= 3), handle.status()

        def four_asked():
            lines_seen(handle, lines)
            return unavailable.answered >= 4
        assert wait_until(four_asked), handle.status()
        step = handle._polling_backoff_seconds
        proxy.quiet()
        assert wait_until(lambda: verdicts_of(store, graphs, sids)), \
            (handle.status(), store.statuses())
    finally:
        done.set()
        ended(handle)
    assert step == 5.0, step
    held = [line for line in lines if line.startswith(POLLS_HELD)]
    assert held and all("(as the platform asks) and polls again" in line for line in held), held
    polls = [p for p in proxy.entries("GET", "/signals/*", since=seen) if p["dialect"] == "503"]
    # Each wait asked is waited before the next step; the polls under way
    # when a wait began take no step of their own.
    steps = dialects.steps_said(caplog,
                                r"server errors \(HTTP 503\) since .*: polling waits (\S+) s")
    assert steps and dialects.each_wait_waited(steps), steps
    assert len(steps) <= len(polls), (steps, polls)
    assert {platform_verdicts(platform, agent)[s] for s in sids} == {"signal_found"}
    sent_once(platform, agent, store, graphs)
    store.close()


@pytest.mark.parametrize("form", list(ASKS))
def test_a_send_s_asked_wait_is_taken_in_place_of_the_step(platform, proxy, agent, form):
    """The first four sends are answered 503 with a Retry-After of 1 s (in
    seconds, or as an HTTP date): each wait is the one asked, in place of
    the submission path's step, which does not grow; the pass is then sent
    once and its verdict recorded."""
    graph = passing(1120 + list(ASKS).index(form))
    store = Store(agent.tracker)
    unavailable = proxy.speak(Dialect("503", "POST", "/signals", forward=False, times=4,
                                      answer=rate_limited(retry_after=ASKS[form](1), status=503)))
    lines = set()
    steps = []
    done = threading.Event()
    handle = L.search(Proposals([graph, done.wait]), n_jobs=1)
    try:
        def sent():
            lines_seen(handle, lines)
            steps.append(handle._submission_backoff_seconds)
            return found(store, [graph])
        assert wait_until(sent), (handle.status(), store.statuses())
    finally:
        done.set()
        ended(handle)
    assert unavailable.answered == 4
    assert set(steps) <= {5.0}, steps
    held = [line for line in lines if line.startswith("The submissions are held back by ")]
    assert held and all("(as the platform asks) and sends again" in line for line in held), held
    sent_once(platform, agent, store, [graph])
    store.close()
