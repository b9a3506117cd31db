"""A running search whose polls the platform admits at a pace of its own: a
limiter that refuses one submission's address for good (a 429 or a 503
asking a wait), a 401 for one address while the token is taken on every
other, a token bucket whose 429 asks no wait, a gateway admitting a few
polls at once and refusing the excess at once.

Each runs a real `search()` through the dialect proxy in front of the
loopback platform; the platform's own record is the witness of the verdicts
it gave, the proxy's log of when each poll came and what it was answered.
The platform's word on one address waits that submission alone; without an
asked wait the path finds the pace the platform admits, and the polls under
way it admits at once. The delays between sends and verdicts are printed
(run with -s) for the measurements.
"""

from __future__ import annotations

import dataclasses
import json
import os
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import dialect_support as dialects  # noqa: E402
from dialect_support import plain_proxy, proxy  # noqa: E402,F401
import search_run_support as run  # noqa: E402
from search_run_support import Proposals, Store, ended, passing, sent_once, wait_until  # noqa: E402
from test_poll_dialects import next_platform_ids, platform_verdicts  # noqa: E402
from test_poll_faults_of_one import still_pending  # noqa: E402
from test_poll_slots import SLOTS, Verdicts, measured, most_under_way  # noqa: E402

from brindlecap.search_templates import _legacy as L  # noqa: E402
from devtools.platform.testing import Dialect, PlatformAnswer, rate_limited  # noqa: E402

platform = run.two_era_platform("poll-pace-era")
agent = dialects.proxied_agent("poll-pace-agent")

POLLS = "/signals/*"


def one_a_second(graphs):
    """The graphs proposed one a second, then a wait for the event returned."""
    done = threading.Event()
    items = []
    for graph in graphs:
        items += [graph, lambda: time.sleep(1.0)]
    return done, Proposals(items + [done.wait])


def all_found_at_three_jobs(store, graphs, sids):
    """A search of `graphs` at three jobs run until every verdict of `sids`
    is recorded; the record of when each was."""
    record = Verdicts(store, graphs)
    done = threading.Event()
    handle = L.search(Proposals(graphs + [done.wait]), n_jobs=3)
    try:
        assert wait_until(lambda: record.all_found(handle, sids)), \
            (handle.status(), store.statuses())
    finally:
        done.set()
        ended(handle)
    return record


def answered(proxy, sid, since):
    return [p for p in proxy.entries("GET", f"/signals/{sid}", since=since)
            if p["dialect"] is None]


@pytest.mark.parametrize("status, asked", [(429, 30), (503, 60)])
def test_one_address_refused_for_good_waits_that_submission_alone(platform, proxy, agent,
                                                                  status, asked):
    """Twelve graphs sent one a second, the polls of the third refused for
    good (a limiter keyed on the address answering 429 `Retry-After: 30`,
    or one shard down answering 503 `Retry-After: 60`): the eleven others'
    verdicts are the platform's, within 30 s of their sends, polled while
    the refused one waits; the refused one stays pending, polled again at
    the pace it was asked, never sooner; the whole path never waits."""
    graphs = [passing(2000 + 12 * (status == 503) + i) for i in range(12)]
    sids = next_platform_ids(platform, 12)
    refused, others = sids[2], sids[:2] + sids[3:]
    store = Store(agent.tracker)
    proxy.speak(Dialect("limited", "GET", f"/signals/{refused}", forward=False,
                        answer=rate_limited(retry_after=asked, status=status)))
    seen = len(proxy.entries())
    record = Verdicts(store, graphs)
    done, proposals = one_a_second(graphs)
    handle = L.search(proposals, n_jobs=1)
    try:
        def decided():
            found = record.all_found(handle, others)
            polls = proxy.entries("GET", f"/signals/{refused}", since=seen)
            # The 429's case waits for its second poll: polled again at the
            # pace asked, not given up.
            return found and (status == 503 or len(polls) >= 2)
        assert wait_until(decided), (handle.status(), store.statuses())
    finally:
        done.set()
        ended(handle)
    delays = record.delays(proxy, others, seen, sids)
    measured(f"one address {status} asking {asked} s, 12 graphs one a second", delays)
    assert {platform_verdicts(platform, agent)[s] for s in others} == {"signal_found"}
    still_pending(store, graphs, [refused])
    assert len(delays) == 11 and max(delays.values()) <= 30.0, delays
    polls = proxy.entries("GET", f"/signals/{refused}", since=seen)
    assert all(b["time"] - a["time"] >= asked - 0.1 for a, b in zip(polls, polls[1:])), polls
    # Others were answered while it waited, its first refusal to its next poll.
    first = polls[0]["time"]
    assert any(first < p["time"] < first + asked for s in others
               for p in answered(proxy, s, seen)), proxy.entries("GET", POLLS, since=seen)
    path_lines = [line for line in record.lines
                  if " and polls again; no submission is given up on it" in line]
    assert not path_lines, path_lines
    sent_once(platform, agent, store, graphs)
    store.close()


@dataclasses.dataclass
class TokenBucket(Dialect):
    """A limiter admitting `rate` polls a second, `burst` at once: the
    excess is answered in its place (the polls admitted go on to the
    platform)."""

    rate: float = 2.0
    burst: float = 2.0
    tokens: float = 2.0
    filled_at: float = 0.0
    refused: int = 0

    def matches(self, method, path, now, headers=None):
        if not super().matches(method, path, now, headers):
            return False
        if self.filled_at:
            self.tokens = min(self.burst, self.tokens + (now - self.filled_at) * self.rate)
        self.filled_at = now
        if self.tokens >= 1.0:
            self.tokens -= 1.0
            return False
        self.refused += 1
        return True


def test_a_bucket_whose_429_asks_no_wait_is_met_at_the_pace_it_admits(platform, proxy, agent):
    """A token bucket admitting 2 polls a second (burst 2), its excess
    answered 429 without a Retry-After, 40 graphs (120 polls to their
    verdicts, the platform answering two "still validating" first: 60 s at
    the bucket's pace): without an asked wait the path finds the pace the
    bucket admits, every verdict the platform's within 1.5 times that
    floor of the first poll; the refusals a small share of the polls."""
    graphs = [passing(2030 + i) for i in range(40)]
    sids = next_platform_ids(platform, 40)
    store = Store(agent.tracker)
    bucket = proxy.speak(TokenBucket("bucket", "GET", POLLS, forward=False,
                                     answer=rate_limited(status=429)))
    seen = len(proxy.entries())
    record = all_found_at_three_jobs(store, graphs, sids)
    polls = proxy.entries("GET", POLLS, since=seen)
    first = polls[0]["time"]
    took = max(record.at.values()) - first
    admitted = len([p for p in polls if p["dialect"] is None])
    print(f"\n[measured] bucket 2/s without Retry-After, 40 graphs: every verdict {took:.1f} s "
          f"after the first poll, {admitted} polls admitted, {bucket.refused} refused, "
          f"{admitted / took:.2f} admitted a second")
    assert {platform_verdicts(platform, agent)[s] for s in sids} == {"signal_found"}
    assert took <= 1.5 * 60.0, took
    assert bucket.refused <= admitted / 3, (bucket.refused, admitted)
    sent_once(platform, agent, store, graphs)
    store.close()


@dataclasses.dataclass
class Gateway(Dialect):
    """A gateway admitting `most` polls at once, each answered `late`
    seconds after it came: the excess it answers itself, at once. Once
    `lifted` it admits every poll."""

    most: int = 4
    late: float = 2.0
    admitted_at: list = dataclasses.field(default_factory=list)
    refused: int = 0
    lifted: bool = False

    def matches(self, method, path, now, headers=None):
        if self.lifted or not super().matches(method, path, now, headers):
            return False
        self.admitted_at = [t for t in self.admitted_at if now - t < self.late]
        if len(self.admitted_at) >= self.most:
            self.refused += 1
            return True
        self.admitted_at.append(now)
        return False


GATEWAY_PAGE_503 = lambda p: PlatformAnswer(  # noqa: E731
    503, {"Content-Type": "text/html"},
    b"<html><body><h1>503 Service Temporarily Unavailable</h1></body></html>")


def test_a_gateway_s_limit_on_polls_at_once_lowers_the_polls_under_way(platform, proxy, agent):
    """A gateway admitting 4 polls at once, the excess answered 503 with its
    page at once, the polls it admits answered 2 s late, 30 graphs at three
    jobs (90 polls admitted to the verdicts, at the gateway's pace 45 s):
    the polls under way come down to what it admits while its answers come,
    and past that level they probe slowly, so that the refusals are a small
    share of the polls; every verdict is the platform's, well within twice
    that floor of its send."""
    graphs = [passing(2080 + i) for i in range(30)]
    sids = next_platform_ids(platform, 30)
    store = Store(agent.tracker)
    gateway = proxy.speak(Gateway("gateway", "GET", POLLS, forward=False,
                                  answer=GATEWAY_PAGE_503))
    proxy.speak(Dialect("late", "GET", POLLS, delay=2.0))
    seen = len(proxy.entries())
    record = all_found_at_three_jobs(store, graphs, sids)
    polls = proxy.entries("GET", POLLS, since=seen)
    admitted = [p for p in polls if p["dialect"] == "late"]
    delays = record.delays(proxy, sids, seen)
    measured(f"gateway 4 at once, 30 graphs at 3 jobs ({gateway.refused} refused of "
             f"{len(polls)})", delays)
    assert {platform_verdicts(platform, agent)[s] for s in sids} == {"signal_found"}
    # A small share, at most a fifth of those admitted (a probe past the
    # level costs a refusal now and then, and a loaded machine's pace may
    # make it a few more).
    assert gateway.refused <= len(admitted) / 5, (gateway.refused, len(admitted))
    assert len(delays) == 30 and max(delays.values()) < 90.0, delays
    sent_once(platform, agent, store, graphs)
    store.close()


def still_validating(platform_answer):
    """The platform's answer to a poll, its status "still validating"."""
    body = json.loads(platform_answer.body)
    body["status"] = "signal_is_validating"
    return PlatformAnswer(200, {"Content-Type": "application/json"}, json.dumps(body).encode())


def test_a_gateway_s_limit_lifted_gives_the_polls_every_slot_again(platform, proxy, agent):
    """60 submissions the platform keeps validating, each poll answered
    0.5 s late, behind a gateway admitting 4 polls at once (the excess 503
    at once) until it has refused a few, then admitting every one: the
    polls under way, lowered to what it admitted, rise again to every slot
    with nothing refused, never past them."""
    graphs = [passing(2160 + i) for i in range(60)]
    store = Store(agent.tracker)
    gateway = proxy.speak(Gateway("gateway", "GET", POLLS, forward=False, late=0.5,
                                  answer=GATEWAY_PAGE_503))
    proxy.speak(Dialect("validating", "GET", POLLS, delay=0.5, answer=still_validating))
    seen = len(proxy.entries())
    done = threading.Event()
    handle = L.search(Proposals(graphs + [done.wait]), n_jobs=3)
    try:
        assert wait_until(lambda: gateway.refused >= 3), (handle.status(), gateway)
        gateway.lifted = True
        lifted, lifted_at = len(proxy.entries()), time.monotonic()

        def every_slot():
            polls = proxy.entries("GET", POLLS, since=lifted)
            return most_under_way([p for p in polls if p["dialect"] == "validating"],
                                  0.5) >= SLOTS
        assert wait_until(every_slot), (handle.status(), gateway)
        print(f"\n[measured] gateway lifted after {gateway.refused} refused: every slot in use "
              f"{time.monotonic() - lifted_at:.1f} s later")
    finally:
        done.set()
        ended(handle)
    polls = proxy.entries("GET", POLLS, since=seen)
    assert most_under_way([p for p in polls if p["dialect"] == "validating"], 0.5) <= SLOTS
    still_pending(store, graphs, {p["path"].rsplit("/", 1)[1] for p in polls})
    sent_once(platform, agent, store, graphs)
    store.close()


UNAUTHORIZED = lambda p: PlatformAnswer(401, {"Content-Type": "application/json"},  # noqa: E731
                                        b'{"error": "unauthorized"}')


def test_one_address_s_401_while_the_token_is_taken_on_the_others(platform, proxy, agent):
    """A gateway's rule refusing one submission's address with 401 for good,
    the same token taken on every other poll, eight graphs sent one a
    second: that submission backs off alone (its own step), the others'
    verdicts the platform's; the agent logs in once for its first refusal
    and no more for it (a login only when the token is refused where it was
    taken), the whole path never waits on it."""
    graphs = [passing(2120 + i) for i in range(8)]
    sids = next_platform_ids(platform, 8)
    refused, others = sids[1], sids[:1] + sids[2:]
    store = Store(agent.tracker)
    proxy.speak(Dialect("401", "GET", f"/signals/{refused}", forward=False, answer=UNAUTHORIZED))
    seen = len(proxy.entries())
    record = Verdicts(store, graphs)
    done, proposals = one_a_second(graphs)
    handle = L.search(proposals, n_jobs=1)
    try:
        handle._poll_backoff_first_seconds = 1.0

        def decided():
            found = record.all_found(handle, others)
            return found and len(proxy.entries("GET", f"/signals/{refused}", since=seen)) >= 4
        assert wait_until(decided), (handle.status(), store.statuses())
    finally:
        done.set()
        ended(handle)
    logins = proxy.entries("POST", "/auth/login", since=seen)
    polls = proxy.entries("GET", f"/signals/{refused}", since=seen)
    print(f"\n[measured] one address 401: {len(polls)} polls of it, {len(logins)} logins")
    assert {platform_verdicts(platform, agent)[s] for s in others} == {"signal_found"}
    still_pending(store, graphs, [refused])
    # Its own back-off: 1, 2, 4 s ... between its polls; at most the
    # search's first login and one for the address's first refusal (a token
    # the platform let lapse is first refused wherever the next poll goes,
    # so a first refusal asks a login), none for the refusals after it.
    gaps = [b["time"] - a["time"] for a, b in zip(polls, polls[1:])]
    assert all(gap >= 0.95 * 2 ** i for i, gap in enumerate(gaps)), gaps
    assert len(logins) <= 2, logins
    assert not any(" and polls again; no submission is given up on it" in line
                   for line in record.lines), record.lines
    sent_once(platform, agent, store, graphs)
    store.close()
