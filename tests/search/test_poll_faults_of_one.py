"""A running search whose status polls fail for some submissions only, or for
the whole path by the platform's word: a poll held past the request's
deadline (no answer at all), a connection reset, slow 504s, a 503 asking
every poll to wait.

Each runs a real `search()` with its own threads, the agent onboarded
through a dialect proxy in front of the loopback platform: the proxy's log
says what each poll was answered and when it came, the platform's own record
is the witness of the verdicts it gave, the tracking store of what was
recorded.

One submission's fault, of any kind and with or without an answer, backs off
that submission alone: every other verdict is recorded as the platform gave
it. The whole path waits only on the platform's word (its Retry-After), and
then once for every submission.
"""

from __future__ import annotations

import logging
import os
import re
import socket
import sys
import threading

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import dialect_support as dialects  # noqa: E402
from dialect_support import CLOCK, COUNT, plain_proxy, proxy, quick_passes, said  # noqa: E402,F401
import search_run_support as run  # noqa: E402
from search_run_support import (Proposals, Store, ended, eval_ids, found,  # noqa: E402
                                passing, sent_once, short_waits, wait_until)
from test_poll_dialects import next_platform_ids, platform_verdicts  # noqa: E402

from brindlecap.search_templates import _legacy as L  # noqa: E402
from devtools.platform.testing import Dialect, PlatformAnswer, rate_limited  # noqa: E402

platform = run.two_era_platform("poll-faults-era")
agent = dialects.proxied_agent("poll-faults-agent")

# Each case's waits are the platform's, the path's or a submission's own:
# the polls of the answered ones at 0.1 s a pass.
pytestmark = pytest.mark.usefixtures("quick_passes")

POLLS_HELD = "The status polls are held back by "


def by_id(store, graphs):
    """submission id -> graph of the graphs' recorded passes (None for those
    not recorded), read from the store once for them all."""
    statuses = store.statuses()
    return {statuses.get(e, (None, None))[0]: g for e, g in zip(eval_ids(store, graphs), graphs)}


def verdicts_of(store, graphs, sids):
    """Whether the verdict of each of `sids` is recorded (as found)."""
    known = by_id(store, graphs)
    return set(sids) <= set(known) and found(store, [known[s] for s in sids])


def lines_seen(handle, lines):
    lines.update(CLOCK.sub("T", COUNT.sub("", e)) for e in handle.status().errors)


def still_pending(store, graphs, sids):
    statuses = store.statuses()
    known = by_id(store, graphs)
    for sid in sids:
        if sid in known:
            assert statuses[eval_ids(store, [known[sid]])[0]][1] not in \
                L._SUBMISSION_TERMINAL_STATUSES, (sid, statuses)


def one_held_among_good(platform, proxy, agent, graphs, held_at, name, answer, **options):
    """Runs a search of `graphs`, the proxy answering the polls of the one
    sent `held_at`-th with `answer` (its dialect `name`, with `options`) for
    the whole run, until every other verdict is recorded and the held one
    polled twice. Checks that the others' verdicts are the platform's, the
    held one still pending and polled again after its own back-off only
    (1 s, then 2 s, 4 s ...), none given up; gives back the held one's id,
    the status's lines seen (clock and counts blanked)."""
    sids = next_platform_ids(platform, len(graphs))
    held, others = sids[held_at], sids[:held_at] + sids[held_at + 1:]
    store = Store(agent.tracker)
    proxy.speak(Dialect(name, "GET", f"/signals/{held}", forward=False, answer=answer, **options))
    seen = len(proxy.entries())
    lines = set()
    done = threading.Event()
    handle = L.search(Proposals(graphs + [done.wait]), n_jobs=1)
    try:
        handle._poll_backoff_first_seconds = 1.0

        def others_found():
            lines_seen(handle, lines)
            return verdicts_of(store, graphs, others) and \
                len(proxy.entries("GET", f"/signals/{held}", since=seen)) >= 2
        assert wait_until(others_found), (handle.status(), store.statuses())
        during = handle.status()
    finally:
        done.set()
        ended(handle)
    verdicts = platform_verdicts(platform, agent)
    assert {verdicts[s] for s in others} == {"signal_found"}, verdicts
    still_pending(store, graphs, [held])
    assert during.submission_rejected == 0, during
    polls = proxy.entries("GET", f"/signals/{held}", since=seen)
    assert {p["dialect"] for p in polls} == {name}, polls
    gaps = [b["time"] - a["time"] for a, b in zip(polls, polls[1:])]
    assert all(gap >= 0.95 * 2 ** i for i, gap in enumerate(gaps)), gaps
    sent_once(platform, agent, store, graphs)
    store.close()
    return held, lines


# How the polls of a submission get no answer: held past the request's
# deadline (3 s here) until the proxy resets the connection, or reset at
# once; and the words the line gives of it after the address.
NO_ANSWER = {
    "held past its deadline": (dict(delay=30.0, drop=True),
                               ("failed: no answer came within 3 s (timed out)",
                                ": no complete answer within 3 s, the request's total deadline "
                                "(BRINDLECAP_REQUEST_DEADLINE_SECONDS)")),
    "reset": (dict(drop=True), ("failed: the connection was reset before an answer came",)),
}


@pytest.mark.parametrize("how", list(NO_ANSWER))
@pytest.mark.parametrize("hung", [0, 2], ids=["the first", "the middle one"])
def test_one_submission_whose_polls_get_no_answer_holds_no_other_verdict_back(
        platform, proxy, agent, monkeypatch, how, hung):
    """The polls of one of six submissions (the first, or the third) get no
    answer, for the whole run: every other verdict is recorded as the
    platform gave it; the one stays pending, polled again after its own
    back-off only, on a line that names it and says in words, with the
    address, what became of its polls."""
    monkeypatch.setenv("BRINDLECAP_REQUEST_DEADLINE_SECONDS", "3")
    options, words = NO_ANSWER[how]
    graphs = [passing(800 + 6 * list(NO_ANSWER).index(how) + 12 * hung // 2 + i)
              for i in range(6)]
    held, lines = one_held_among_good(platform, proxy, agent, graphs, hung, "no answer",
                                      lambda p: PlatformAnswer(200), **options)
    # (Its socket's time-out and the request's deadline end together: the
    # words are those of whichever ends it.)
    whats = [f"polls that get no answer (GET /signals/{held} at {proxy.url!r}"
             f"{'' if w.startswith(':') else ' '}{w})" for w in words]
    assert any(line.startswith(f"{POLLS_HELD}{what} since T: polling waits ") and
               f"before it polls {held} again" in line for line in lines for what in whats), lines
    # No wait of the whole path: no line holds every poll.
    assert not any(line.startswith(POLLS_HELD) and line.endswith(
        "and polls again; no submission is given up on it") for line in lines), lines


def test_twenty_hanging_and_four_good_at_three_jobs(platform, proxy, agent):
    """Twenty of twenty-four submissions, sent by three jobs, have polls
    held and then reset: the platform's verdict on each of the four others
    is recorded, and each of the twenty is polled again only after its own
    back-off."""
    graphs = [passing(840 + i) for i in range(24)]
    sids = next_platform_ids(platform, 24)
    good = [sids[i] for i in (3, 9, 15, 21)]
    hanging = [s for s in sids if s not in good]
    store = Store(agent.tracker)
    for sid in hanging:
        proxy.speak(Dialect(f"{sid} hangs", "GET", f"/signals/{sid}", forward=False,
                            answer=lambda p: PlatformAnswer(200), delay=0.6, drop=True))
    seen = len(proxy.entries())
    done = threading.Event()
    handle = L.search(Proposals(graphs + [done.wait]), n_jobs=3)
    try:
        # Each of the twenty polled, and its poll's end acted on (the line
        # then holds it).
        assert wait_until(lambda: verdicts_of(store, graphs, good) and all(
            proxy.entries("GET", f"/signals/{s}", since=seen) and
            handle._poll_records.get(s, {}).get("last") == "failed" for s in hanging)), \
            (handle.status(), store.statuses())
        during = handle.status()
    finally:
        done.set()
        ended(handle)
    verdicts = platform_verdicts(platform, agent)
    assert {verdicts[s] for s in good} == {"signal_found"}, verdicts
    still_pending(store, graphs, hanging)
    assert during.submission_rejected == 0, during
    for sid in hanging:
        polls = proxy.entries("GET", f"/signals/{sid}", since=seen)
        assert {p["dialect"] for p in polls} <= {f"{sid} hangs"}, polls
        assert all(b["time"] - a["time"] >= 4.95 for a, b in zip(polls, polls[1:])), polls
    # One line for them all, saying how many and naming a few.
    [held] = [e for e in during.errors if e.startswith(POLLS_HELD + "polls that get no answer (")]
    assert re.search(r"; 20 submissions are held so \(sig-\d+, sig-\d+, sig-\d+, \.\.\.\), "
                     r"each polled again after its own wait, the other submissions polled "
                     r"meanwhile; no submission is given up on it", held), held
    sent_once(platform, agent, store, graphs)
    store.close()


def test_slow_504s_of_four_submissions_cost_the_others_nothing(platform, proxy, agent):
    """The polls of four of six submissions are answered 504 after 1 s, for
    good, their own back-off short (0.25 s): the two others' verdicts are
    recorded, and each slow one has one poll under way at a time, the next
    after its answer and its own back-off."""
    graphs = [passing(870 + i) for i in range(6)]
    sids = next_platform_ids(platform, 6)
    slow, others = sids[:4], sids[4:]
    store = Store(agent.tracker)
    for sid in slow:
        proxy.speak(Dialect(f"{sid} 504", "GET", f"/signals/{sid}", forward=False, delay=1.0,
                            answer=lambda p: PlatformAnswer(
                                504, {"Content-Type": "application/json"},
                                b'{"error": "gateway_timeout"}')))
    seen = len(proxy.entries())
    done = threading.Event()
    handle = L.search(Proposals(graphs + [done.wait]), n_jobs=1)
    try:
        handle._poll_backoff_first_seconds = 0.25

        def settled():
            # Found, and each slow one polled three times at least.
            return verdicts_of(store, graphs, others) and all(
                len(proxy.entries("GET", f"/signals/{s}", since=seen)) >= 3 for s in slow)
        assert wait_until(settled), (handle.status(), store.statuses())
    finally:
        done.set()
        ended(handle)
    verdicts = platform_verdicts(platform, agent)
    assert {verdicts[s] for s in others} == {"signal_found"}, verdicts
    still_pending(store, graphs, slow)
    for sid in slow:
        came = [p["time"] for p in proxy.entries("GET", f"/signals/{sid}", since=seen)]
        assert all(b - a >= 1.0 + 0.25 - 0.05 for a, b in zip(came, came[1:])), (sid, came)
    sent_once(platform, agent, store, graphs)
    store.close()


def test_a_503_asking_a_wait_at_every_poll_is_waited_once_for_every_submission(
        platform, proxy, agent, caplog):
    """Every poll is answered 503 with Retry-After: 1 while six submissions
    are pending: one poll goes out per asked period, not one per
    submission, the path's line saying the wait as the platform asks it;
    once the platform answers again, every verdict is recorded."""
    graphs = [passing(880 + i) for i in range(6)]
    sids = next_platform_ids(platform, 6)
    store = Store(agent.tracker)
    unavailable = proxy.speak(Dialect("503", "GET", "/signals/*", forward=False,
                                      answer=rate_limited(retry_after=1, status=503)))
    seen = len(proxy.entries())
    lines = set()
    caplog.set_level(logging.DEBUG, logger=L.logger.name)
    done = threading.Event()
    handle = L.search(Proposals(graphs + [done.wait]), n_jobs=1)
    try:
        # The path's back-off short, so that the wait asked is the longer.
        with handle._lock:
            handle._polling_backoff_seconds = 0.25
        # All six pending, then five more polls answered so.
        assert wait_until(lambda: handle.status().submission_pending >= 6), handle.status()
        since = len(proxy.entries())

        most_pending = [0]

        def five_more():
            lines_seen(handle, lines)
            most_pending[0] = max(most_pending[0], handle.status().submission_pending)
            return len(proxy.entries("GET", "/signals/*", since=since)) >= 5 and \
                any(line.startswith(POLLS_HELD) for line in lines)
        assert wait_until(five_more), handle.status()
        proxy.quiet()
        assert wait_until(lambda: verdicts_of(store, graphs, sids)), \
            (handle.status(), store.statuses())
        status = handle.status()
    finally:
        done.set()
        ended(handle)
    assert unavailable.answered >= 5
    polls = [p for p in proxy.entries("GET", "/signals/*", since=seen) if p["dialect"] == "503"]
    what = "the platform's server errors (HTTP 503)"
    # Each wait asked is waited before the next step; the polls that were
    # under way when a wait began take no step of their own (at most one
    # for each submission before the first answer), and after each wait one
    # poll goes out.
    steps = dialects.steps_said(caplog, re.escape(what) + r" since .*: polling waits (\S+) s")
    assert steps and dialects.each_wait_waited(steps), steps
    # (any an earlier case of the module left pending polled so too)
    assert len(steps) <= len(polls) <= len(steps) + most_pending[0], (steps, polls)
    assert (f"{POLLS_HELD}{what} since T: polling waits 1 s (as the platform asks) and polls "
            f"again; no submission is given up on it") in lines, lines
    assert (f"The status polls held back by {what} over at T: the platform answers the polls "
            f"again", len(steps)) in said(status.errors), status.errors
    assert {platform_verdicts(platform, agent)[s] for s in sids} == {"signal_found"}
    sent_once(platform, agent, store, graphs)
    store.close()


def closed_address() -> str:
    """A loopback address where nothing listens (a port just let go)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


REFUSED = ("failed: the connection was refused; check server_url: if the platform runs "
           "elsewhere, call configure(server_url=...) first.")


def sends_refused_at(down):
    """The start of the sends' line once the connection to `down` is refused."""
    return (f"The submissions are held back by sends that get no answer (POST /signals at "
            f"{down!r} {REFUSED}) since T: ")


def test_a_platform_that_is_down_is_named_with_the_address_tried(platform, proxy, agent,
                                                                  monkeypatch, caplog):
    """server_url names an address where nothing listens (the platform
    stopped, or the address is stale) during a search: the era poll's line
    and the sends' line name the address tried, say in words that the
    connection was refused and what to check; once the address is the
    platform's again, the pass is sent once and its verdict recorded."""
    from brindlecap import joinflow

    down = closed_address()
    graph = passing(890)
    store = Store(agent.tracker)
    manager = agent.sync
    monkeypatch.setitem(joinflow._config, "server_url", down)
    caplog.set_level(logging.WARNING)
    lines = set()
    done = threading.Event()
    handle = L.search(Proposals([graph, done.wait]), n_jobs=1)
    try:
        with monkeypatch.context() as during:
            during.setattr(manager, "server_url", down)
            during.setattr(manager, "era_poll_interval", 0.2)
            manager._era_thread._wake.set()

            def both_said():
                # The sends' own line: a submission an earlier case left
                # pending is polled at that address too, and its line says
                # the same words. (The sends' back-off kept short: its
                # length is not what is looked at.)
                short_waits(handle)
                lines_seen(handle, lines)
                return any(line.startswith(sends_refused_at(down)) for line in lines) and any(
                    r.getMessage().startswith("era poll failed: ") for r in caplog.records)
            assert wait_until(both_said), (handle.status(), caplog.records)
        joinflow._config["server_url"] = proxy.url
        assert wait_until(lambda: short_waits(handle) and found(store, [graph])), \
            (handle.status(), store.statuses())
    finally:
        done.set()
        ended(handle)
    assert f"GET /sync/state at {down!r} {REFUSED}" in [
        r.getMessage().removeprefix("era poll failed: ") for r in caplog.records], caplog.records
    sends = [line for line in lines if line.startswith("The submissions are held back by ")]
    assert any(line.startswith(sends_refused_at(down)) for line in sends), sends
    sent_once(platform, agent, store, [graph])
    store.close()
