"""A running search against a platform that answers as a platform may but
the loopback platform never does: a 2xx that names no submission (an empty
202, an empty id, a gateway's HTML page), a rate limit (429) on a send or a
poll with its Retry-After as seconds or an HTTP date, a 503 with a
Retry-After, interim answers (102, 103) before the final one, answers coded
in gzip or deflate (or in a coding the agent cannot read) although every
request asks for none, and a 101 Switching Protocols nobody asked for.

Each runs a real `search()` with its own threads, the agent onboarded
through a dialect proxy in front of the loopback platform: the proxy's log
says what the agent was answered, the platform's own record is the witness
of what reached it, and the tracking store of what was recorded.

- An answer without a usable id is a platform that cannot answer yet: the
  path holds back its back-off step, the pass spends no retry and is
  replayed with its key until the platform names it (or the search stops,
  and the next search sends it); one counted line says so while it lasts.
- A rate limit is no verdict: the pass spends no retry, the path waits what
  the platform asks in place of a back-off step; a poll's rate limit the
  same. A server error waits the longer of its ask and the back-off's step.
- A send or a poll without an answer (a deadline passed, interim answers
  without end) holds its path back, and a request that waits long for its
  answer is said while it waits.
- Every wait has its counted line, true to the wait taken, and its "over"
  line; status() counts the passes that wait in the store.
- An interim answer is not the answer.
- A coded answer is read; one in a coding the agent cannot read, or a 101,
  is no answer: the pass is kept and sent again as a replay of its key, a
  poll records nothing.
"""

from __future__ import annotations

import email.utils
import contextlib
import itertools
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
from dialect_support import (CLOCK, COUNT, by_key, held_over, plain_proxy, proxy,  # noqa: E402,F401
                             said)
import search_run_support as run  # noqa: E402
from search_run_support import (Proposals, Store, ended, eval_ids, found,  # noqa: E402,F401
                                graph_key, on_sqlite, passing, quick_verdicts, retries_due,
                                sent_once, short_waits, wait_until)

from brindlecap.search_templates import _legacy as L  # noqa: E402
from devtools.platform.server import VALIDATING_POLLS  # noqa: E402
from devtools.platform.testing import (  # noqa: E402
    EARLY_HINTS,
    GATEWAY_PAGE,
    PROCESSING,
    Dialect,
    PlatformAnswer,
    coded_unreadably,
    deflate_unasked,
    empty_202,
    empty_id,
    gateway_html,
    gzip_unasked,
    rate_limited,
    switching_protocols,
)

platform = run.two_era_platform("dialects-era")

HELD = "The submissions are held back by "


# One agent for every case of the module, onboarded through the proxy.
agent = dialects.proxied_agent("dialects-agent")


def no_id(what):
    return f"answers without a usable id (the platform's submission_id {what})"


def held(what, wait, why="its back-off's step"):
    return (f"{HELD}{what} since T: the search waits {wait} s ({why}) and sends again; no pass "
            f"spends a retry on it")


def gaps(entries):
    return [b["time"] - a["time"] for a, b in zip(entries, entries[1:])]

# ------------------------------------------------------------ 2xx without a usable id


NO_ID_ANSWERS = [empty_202, empty_id, gateway_html]
NO_ID_WHATS = {
    no_id("is missing: the answer has no body"),
    no_id("is empty"),
    no_id("is missing: the answer is not JSON (HTTP 200, Content-Type "
          "'text/html; charset=utf-8': " + repr(GATEWAY_PAGE.decode()[:40]) + "...)"),
}


def test_passes_answered_without_a_usable_id_are_replayed_until_the_platform_names_them(
        platform, proxy, agent, monkeypatch):
    """The platform takes every pass and answers without a usable id, in three
    dialects, 32 times: more answers than a pass has retries (the path's
    back-off is kept short here; its length is not what is tested). No pass
    is rejected locally or spends a retry: each waits in a retry row (which
    status() counts), is replayed with its key and, once the platform
    answers properly, recorded under the platform's id and found. A counted
    line for each cause that held a pass (no id, an empty one) says the path
    was held back by such answers, over once the platform answered."""
    graphs = [passing(300 + i) for i in range(8)]
    store = Store(agent.tracker)
    # The pause between two tries of the path short too: 32 replays.
    monkeypatch.setattr(L, "SUBMISSION_POLL_INTERVAL", 0.1)
    answers = itertools.cycle(NO_ID_ANSWERS)
    proxy.speak(Dialect("no id", "POST", "/signals", answer=lambda p: next(answers)(p), times=32))
    since, seen = run.log_position(platform), len(proxy.entries())
    done = threading.Event()
    handle = L.search(Proposals(graphs + [done.wait]), n_jobs=1)
    counts, retrying = set(), []
    try:
        def settled():
            counts.update(c for (c,) in store.rows(
                "SELECT retry_count FROM signal_submission_retry"))
            waiting = store.rows("SELECT COUNT(*) FROM signal_submission_retry")[0][0]
            if waiting:
                retrying.append((waiting, handle.status().submission_retrying))
            return short_waits(handle) and retries_due(store) and found(store, graphs)
        assert wait_until(settled), (handle.status(), store.statuses())
        status = handle.status()
    finally:
        done.set()
        ended(handle)
    assert status.error_code is None
    lines = said(status.errors)
    assert sum(count for _line, count in lines) == 32, status.errors
    assert len(lines) == 2 and all(any(line == held_over(w) for w in NO_ID_WHATS)
                                   for line, _count in lines), status.errors
    assert counts == {0}, counts
    # status() counts the rows that wait (read after the row count: the row
    # may have gone meanwhile, so not every reading shows it).
    assert sum(shown >= 1 for _rows, shown in retrying) >= len(retrying) / 2, retrying
    sent_once(platform, agent, store, graphs)
    assert all(str(sid).startswith("sig-") for sid, _ in store.statuses().values())
    posts = by_key(proxy.entries("POST", "/signals", since=seen))
    assert len(posts) == 8
    for sends in posts.values():
        # Answered without an id until the platform named it: its replay.
        assert [s["dialect"] for s in sends[:-1]] == ["no id"] * (len(sends) - 1)
        assert (sends[-1]["dialect"], sends[-1]["platform"]) == (None, 200), sends
    assert max(len(s) for s in posts.values()) > 6
    assert sum(len(s) - 1 for s in posts.values()) == 32
    assert store.waiting() == 0
    store.close()


def test_a_reset_then_a_replay_without_an_id_loses_no_pass(platform, proxy, agent):
    """The platform takes the pass and the connection is reset; the resend's
    replay is answered with an empty 202; the path waits its back-off step
    after each (0.5 s, then 1 s) and the next replay records it. Each cause
    has its line, over once the platform answered otherwise."""
    graph = passing(320)
    store = Store(agent.tracker)
    platform.admin.fault("/signals", "reset_after_commit", method="POST")
    proxy.speak(Dialect("no id", "POST", "/signals", answer=empty_202, times=1))
    since, seen = run.log_position(platform), len(proxy.entries())
    done = threading.Event()
    handle = L.search(Proposals([graph, done.wait]), n_jobs=1)
    try:
        handle._submission_backoff_seconds = 0.5  # the reset's back-off, shortened
        assert wait_until(lambda: retries_due(store) and found(store, [graph])), \
            (handle.status(), store.statuses())
        status = handle.status()
    finally:
        done.set()
        ended(handle)
    lines = said(status.errors)
    assert len(lines) == 2 and lines[1] == (held_over(no_id("is missing: the answer has no body")),
                                            1), lines
    assert lines[0][0].startswith("The submissions held back by sends that get no answer (") \
        and lines[0][0].endswith(" over at T: the platform answers the sends again"), lines
    sends = proxy.entries("POST", "/signals", since=seen)
    assert [(s["dialect"], s["platform"]) for s in sends] == [(None, -1), ("no id", 200),
                                                              (None, 200)]
    assert 0.45 <= gaps(sends)[0] and 0.95 <= gaps(sends)[1], gaps(sends)
    assert [p["status"] for p in run.signal_posts(platform, since)] == [202, 200, 200]
    sent_once(platform, agent, store, [graph])
    store.close()


def test_a_pass_answered_without_an_id_at_every_send_waits_for_the_next_search(
        platform, proxy, agent, monkeypatch):
    """Every answer of the pass's sends is an empty id: the path's wait
    doubles with each (5, 10, 20, 40, 80, 160, 300, 300 s, as its line says;
    each hold cut short here, so that the test runs in seconds), and the pass
    is never rejected locally: past its five retries it still has spent
    none. At the stop it waits in its retry row; the next search replays its
    key and records it under the platform's id."""
    graph = passing(330)
    store = Store(agent.tracker)
    # The pause between two tries of the path short too: eight sends.
    monkeypatch.setattr(L, "SUBMISSION_POLL_INTERVAL", 0.1)
    proxy.speak(Dialect("empty id", "POST", "/signals", answer=empty_id))
    seen = len(proxy.entries())
    done = threading.Event()
    handle = L.search(Proposals([graph, done.wait]), n_jobs=1)
    waits, last = [], 0
    wait_said = re.compile(r"the search waits (\d+) s")
    try:
        def next_wait():
            nonlocal last
            lines = handle.status().errors
            counted = COUNT.search(lines[0]) if lines else None
            count = (int(counted.group(1)) if counted else 1) if lines else 0
            if count > last:
                last = count
                waits.append(int(wait_said.search(lines[0]).group(1)))
                retries_due(store)
                with handle._lock:
                    handle._submission_backoff_until = 0.0
            return len(waits) == 8
        assert wait_until(next_wait, interval=0.02), (waits, handle.status())
    finally:
        done.set()
        ended(handle)
    proxy.quiet()
    assert waits == [5, 10, 20, 40, 80, 160, 300, 300]
    eval_id = eval_ids(store, [graph])[0]
    assert store.statuses().get(eval_id) is None
    assert store.rows("SELECT retry_count, last_rejection_reason FROM signal_submission_retry") \
        == [(0, "no_usable_id")]
    assert len(proxy.entries("POST", "/signals", since=seen)) >= 8
    done = threading.Event()
    handle = L.search(Proposals([done.wait]), n_jobs=1)
    try:
        assert wait_until(lambda: retries_due(store) and found(store, [graph])), \
            (handle.status(), store.statuses())
    finally:
        done.set()
        ended(handle)
    assert str(store.statuses()[eval_id][0]).startswith("sig-")
    sent_once(platform, agent, store, [graph])
    store.close()


# ------------------------------------------------------------ rate limits


def _in(seconds, form="imf"):
    """A Retry-After date `seconds` ahead, in one of the three forms of an
    HTTP date."""
    def date():
        when = time.time() + seconds
        if form == "rfc850":
            return time.strftime("%A, %d-%b-%y %H:%M:%S GMT", time.gmtime(when))
        if form == "asctime":
            return time.asctime(time.gmtime(when))
        return email.utils.formatdate(when, usegmt=True)
    return date


SEND_LIMITS = {
    # (answer, times, the shortest gap between two sends, the longest wait
    # the ask allows: a date's, up to its whole second)
    "429, Retry-After 1 s and a body retry_after 1": (
        rate_limited(retry_after=1, body_retry_after=1), 6, 0.95, 1.0),
    "429, a body retry_after 1 only": (rate_limited(body_retry_after=1), 3, 0.95, 1.0),
    "429, Retry-After an HTTP date 2.5 s ahead": (rate_limited(retry_after=_in(2.5)), 2, 1.5, 3.0),
    "429, Retry-After an RFC 850 date 2.5 s ahead": (
        rate_limited(retry_after=_in(2.5, "rfc850")), 2, 1.5, 3.0),
    "429, Retry-After an asctime date 2.5 s ahead": (
        rate_limited(retry_after=_in(2.5, "asctime")), 2, 1.5, 3.0),
}


@pytest.mark.parametrize("case", list(SEND_LIMITS))
def test_a_rate_limited_pass_waits_what_the_platform_asks_and_spends_no_retry(
        platform, proxy, agent, case):
    """The platform's front answers the pass's sends with a rate limit a few
    times before letting one through: each send waits the time asked (no
    sooner, and not a doubling back-off on top of it; a date in any of the
    three forms of an HTTP date), the pass spends no retry (no retry row is
    ever written), reaches the platform once and is found; one counted line
    says so, over once a send goes through."""
    answer, times, shortest, asked = SEND_LIMITS[case]
    graph = passing(340 + list(SEND_LIMITS).index(case))
    store = Store(agent.tracker)
    proxy.speak(Dialect("limit", "POST", "/signals", forward=False, answer=answer, times=times))
    since, seen = run.log_position(platform), len(proxy.entries())
    retry_rows = []
    done = threading.Event()
    with _lines_logged() as logged:
        handle = L.search(Proposals([graph, done.wait]), n_jobs=1)
        try:
            def settled():
                retry_rows.append(store.rows("SELECT COUNT(*) FROM signal_submission_retry")[0][0])
                return found(store, [graph])
            assert wait_until(settled), (handle.status(), store.statuses())
            status = handle.status()
        finally:
            done.set()
            ended(handle)
    sends = proxy.entries("POST", "/signals", since=seen)
    assert [s["dialect"] for s in sends] == ["limit"] * times + [None]
    # Each send no sooner than asked; each wait said is what was asked at
    # most (the time left of a date), never a back-off's doubling on top.
    assert all(g >= shortest for g in gaps(sends)), gaps(sends)
    said = _waits_said(logged, "The platform rate-limits the submissions (HTTP 429) since T:")
    assert len(said) == times and all(w <= asked for w in said), (said, logged)
    assert [p["status"] for p in run.signal_posts(platform, since)] == [202]
    assert not any(retry_rows)
    assert [CLOCK.sub("T", e) for e in status.errors] == [
        f"The platform's rate limit on the submissions over at T: it takes the sends again "
        f"({times} times)"], \
        status.errors
    sent_once(platform, agent, store, [graph])
    store.close()


def _watch_lines(handle, seen):
    """Keeps every line of status().errors seen, its times as T. Returns
    True, to sit in a wait."""
    seen.update(CLOCK.sub("T", COUNT.sub("", e)) for e in handle.status().errors)
    return True


class _LinesSaid(logging.Handler):
    """Every line the search logs, in order, its times as T and its count
    dropped: a held path's line is logged at each wait (the first in full,
    the others at debug level), so that none is missed however briefly
    status() showed it, and each wait it said is in the log."""

    def __init__(self, said):
        super().__init__(level=logging.DEBUG)
        self.said = said

    def emit(self, record):
        self.said.append(CLOCK.sub("T", COUNT.sub("", record.getMessage())))


@contextlib.contextmanager
def _lines_logged():
    """The lines the search logs within the block (see _LinesSaid)."""
    said: list = []
    handler = _LinesSaid(said)
    level = L.logger.level
    L.logger.addHandler(handler)
    L.logger.setLevel(logging.DEBUG)
    try:
        yield said
    finally:
        L.logger.removeHandler(handler)
        L.logger.setLevel(level)


def _waits_said(said, start):
    """The waits the lines beginning with `start` said, in order."""
    waits = re.compile(re.escape(start) + r".* (?:the search|polling) waits (\S+) s ")
    return [float(m.group(1)) for m in map(waits.match, said) if m]


def _until_found(store, graph, path, meanwhile=lambda: None, logged=None):
    """Runs a search of `graph`, the `path`'s ("submission", "polling")
    back-off's first step shortened to 0.5 s, until the pass is found, keeping
    every line its status() showed meanwhile (see _watch_lines) and every
    line it logged (see _LinesSaid; in order in `logged` when given), and
    calling `meanwhile()` as it watches; returns the lines and the last
    status."""
    lines: set = set()
    done = threading.Event()
    with _lines_logged() as said:
        handle = L.search(Proposals([graph, done.wait]), n_jobs=1)
        try:
            setattr(handle, f"_{path}_backoff_seconds", 0.5)
            if path == "polling":
                # A submission's own polls' back-off, from the same step.
                handle._poll_backoff_first_seconds = 0.5

            def watched():
                meanwhile()
                return _watch_lines(handle, lines) and found(store, [graph])

            assert wait_until(watched), (handle.status(), store.statuses())
            status = handle.status()
        finally:
            done.set()
            ended(handle)
    lines.update(said)
    if logged is not None:
        logged.extend(said)
    return lines, status


SERVER_ERRORS = {
    # Retry-After, the waits (as asked, in place of a step; without a wait
    # that reads, the back-off's steps from 0.5 s: 0.5, 1, 2, 4), and why the
    # first wait is as long as it is.
    "1": (1, [1.0, 1.0, 1.0, 1.0], "as the platform asks"),
    "0": (0, [0.5, 0.5, 0.5, 0.5], "its shortest pause, longer than the 0 s the platform asks"),
    "soon": ("soon", [0.5, 1.0, 2.0, 4.0],
             "its back-off's step; the platform's Retry-After 'soon' does not read as a wait"),
}


@pytest.mark.parametrize("case", list(SERVER_ERRORS))
def test_a_server_error_waits_what_it_asks_in_place_of_the_back_off_s_step(
        platform, proxy, agent, case):
    """The platform answers the pass's first four sends 503: each next send
    waits the Retry-After as asked (no sooner than the path's own pause), in
    place of the back-off's step, which does not grow while the platform
    asks; without a wait that reads, the step, which doubles; the pass
    spends no retry, reaches the platform once and is found; one counted
    line names the path, the cause and the wait, over once a send goes
    through."""
    asked, waits, why = SERVER_ERRORS[case]
    graph = passing(345 + list(SERVER_ERRORS).index(case))
    store = Store(agent.tracker)
    proxy.speak(Dialect("503", "POST", "/signals", forward=False,
                        answer=rate_limited(retry_after=asked, status=503), times=4))
    since, seen = run.log_position(platform), len(proxy.entries())
    logged = []
    lines, status = _until_found(store, graph, "submission", logged=logged)
    sends = proxy.entries("POST", "/signals", since=seen)
    assert [s["dialect"] for s in sends] == ["503"] * 4 + [None]
    what = "the platform's server errors (HTTP 503)"
    # Each wait as the path said it (the longer of the two), and each next
    # send no sooner than it.
    assert _waits_said(logged, f"The submissions are held back by {what} since T:") == waits, logged
    assert all(gap >= wait - 0.05 for gap, wait in zip(gaps(sends), waits)), (gaps(sends), waits)
    assert [p["status"] for p in run.signal_posts(platform, since)] == [202]
    first = waits[0] if waits[0] != int(waits[0]) else int(waits[0])
    assert held(what, first, why) in lines, lines
    assert said(status.errors) == [(held_over(what), 4)], status.errors
    sent_once(platform, agent, store, [graph])
    store.close()


@pytest.mark.parametrize("asked", ["soon", "-5", ""])
def test_a_rate_limit_whose_ask_does_not_read_says_the_back_off_s_step(
        platform, proxy, agent, asked):
    """A 429 whose Retry-After reads as no wait: the path takes one back-off
    step, and its line says so (not that it waits as the platform asks)."""
    graph = passing(352 + ["soon", "-5", ""].index(asked))
    store = Store(agent.tracker)
    proxy.speak(Dialect("limit", "POST", "/signals", forward=False,
                        answer=rate_limited(retry_after=asked), times=1))
    lines, _ = _until_found(store, graph, "submission")
    assert (f"The platform rate-limits the submissions (HTTP 429) since T: the search waits 0.5 s "
            f"(its back-off's step; the platform's Retry-After {asked!r} does not read as a wait) "
            f"and sends again; no pass spends a retry on it") in lines, lines
    sent_once(platform, agent, store, [graph])
    store.close()


UNANSWERED = {
    # A send's or a poll's: the dialect, the environment, what the line says
    # of the cause.
    "the request's deadline passes": (
        dict(delay=3.0), {"BRINDLECAP_REQUEST_DEADLINE_SECONDS": "1.5"}, "deadline"),
    "more than 100 interim answers": (
        dict(interim=(PROCESSING,) * 101), {}, "interim"),
}


@pytest.mark.parametrize("case", list(UNANSWERED))
def test_a_send_without_an_answer_holds_the_path_back_and_says_so(
        platform, proxy, agent, monkeypatch, case):
    """The pass's first send gets no answer: the path holds back its
    back-off step, its line naming the cause and the wait, and the pass's
    replay is recorded once (its key); the line is then over."""
    shape, env, word = UNANSWERED[case]
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    graph = passing(356 + list(UNANSWERED).index(case))
    store = Store(agent.tracker)
    unanswered = proxy.speak(Dialect("none", "POST", "/signals", times=1, **shape))

    def aimed_at_the_first_send():
        # A short deadline is the first send's own: once that send is on its
        # way, the replay and the polls have the default one again.
        if unanswered.answered:
            for name in env:
                monkeypatch.delenv(name, raising=False)

    lines, status = _until_found(store, graph, "submission",
                                 meanwhile=aimed_at_the_first_send)
    live = [e for e in lines if e.startswith(HELD + "sends that get no answer (")]
    assert len(live) == 1 and word in live[0] and live[0].endswith(
        ": the search waits 0.5 s (its back-off's step) and sends again; no pass spends a retry "
        "on it"), lines
    # The sends' line among any other (a sync's look at its state that ran
    # past the deadline before the send, on a loaded machine).
    overs = [(line, count) for line, count in said(status.errors)
             if line.startswith("The submissions held back by sends that get no answer (")]
    assert len(overs) == 1, status.errors
    [(over, count)] = overs
    assert count == 1 and over.endswith(" over at T: the platform answers the sends again"), over
    sent_once(platform, agent, store, [graph])
    store.close()


def test_a_rate_limited_poll_waits_what_the_platform_asks(platform, proxy, agent):
    """The pass's first three polls are answered 429 with Retry-After 1: each
    next poll comes after the second asked (not after 10, 40 and 160 s of
    back-off), the verdict is recorded within seconds, and one counted line
    said the polls were rate-limited, over once a poll was answered."""
    graph = passing(350)
    store = Store(agent.tracker)
    proxy.speak(Dialect("limit", "GET", "/signals/*", forward=False,
                        answer=rate_limited(retry_after=1, body_retry_after=1), times=3))
    seen = len(proxy.entries())
    with _lines_logged() as logged:
        status, _final = run.search_until_found(store, [graph])
    polls = proxy.entries("GET", "/signals/*", since=seen)
    assert [p["dialect"] for p in polls[:4]] == ["limit"] * 3 + [None]
    # Each poll after the second asked, no sooner, and the wait said is that
    # second (not 10, 40 and 160 s of back-off).
    assert all(g >= 0.95 for g in gaps(polls[:4])), gaps(polls)
    assert _waits_said(logged, "The platform rate-limits the status polls (HTTP 429) since T:") == \
        [1.0] * 3, logged
    assert [CLOCK.sub("T", e) for e in status.errors] == [
        "The platform's rate limit on the status polls over at T: it answers the polls again "
        "(3 times)"], \
        status.errors
    sent_once(platform, agent, store, [graph])
    store.close()


def test_a_poll_s_server_error_waits_what_it_asks_and_says_so(platform, proxy, agent,
                                                             monkeypatch):
    """The pass's first four polls are answered 503 with Retry-After 0, the
    platform's word for every poll: polling as a whole waits as asked, in
    place of its step, no sooner than its own interval between passes;
    one counted line names the cause and the wait, over once a poll is
    answered."""
    # An interval well past the 0.05 s within which the search takes a wait
    # for the one asked: its line says the interval was the longer wait.
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.2)
    graph = passing(359)
    store = Store(agent.tracker)
    proxy.speak(Dialect("503", "GET", "/signals/*", forward=False,
                        answer=rate_limited(retry_after=0, status=503), times=4))
    seen = len(proxy.entries())
    lines, status = _until_found(store, graph, "polling")
    polls = proxy.entries("GET", "/signals/*", since=seen)
    assert [p["dialect"] for p in polls[:5]] == ["503"] * 4 + [None]
    assert all(gap >= L.POLLING_INTERVAL - 0.05 for gap in gaps(polls[:5])), gaps(polls)
    what = "the platform's server errors (HTTP 503)"
    assert (f"The status polls are held back by {what} since T: polling waits "
            f"{L.POLLING_INTERVAL:g} s (its "
            f"shortest pause, longer than the 0 s the platform asks) and polls again; no "
            f"submission is given up on it") in lines, lines
    assert said(status.errors) == [(
        f"The status polls held back by {what} over at T: the platform answers the polls again",
        4)], status.errors
    sent_once(platform, agent, store, [graph])
    store.close()


POLLS_HELD = "The status polls are held back by "


def held_poll_over(what):
    return (f"The status polls held back by {what} over at T: the platform answers the polls "
            f"again")


def verdicts(platform, agent, store, graph):
    """The verdict the platform holds for the pass, and the one recorded."""
    sid = run.recorded(store, graph)
    held_by = {str(s): final for s, (_key, _era, final)
               in run.platform_submissions(platform, agent.address).items()}
    return held_by.get(sid), store.statuses()[eval_ids(store, [graph])[0]][1]


@pytest.mark.parametrize("case", list(UNANSWERED))
def test_a_poll_without_an_answer_holds_polling_back_and_says_so(
        platform, proxy, agent, monkeypatch, case):
    """The pass's polls reach the platform, which answers them (the last of
    them with its verdict), until it has given its verdict, and the agent
    gets no answer: after each, that submission's polls hold back its own
    back-off step (0.5, 1, 2 s), its line naming the cause, the wait and the
    submission; the next poll reads the verdict the platform gave, nothing
    lost, and the line is then over."""
    shape, env, word = UNANSWERED[case]
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    graph = passing(364 + list(UNANSWERED).index(case))
    store = Store(agent.tracker)
    unanswered = VALIDATING_POLLS + 1
    waits = [0.5 * 2 ** i for i in range(unanswered)]
    no_answer = proxy.speak(Dialect("none", "GET", "/signals/*", times=unanswered, **shape))

    def aimed_at_the_unanswered_polls():
        # A short deadline is the unanswered polls' own: once the last of them
        # is on its way, the poll that reads the verdict has the default one.
        if no_answer.answered >= unanswered:
            for name in env:
                monkeypatch.delenv(name, raising=False)

    seen = len(proxy.entries())
    lines, status = _until_found(store, graph, "polling",
                                 meanwhile=aimed_at_the_unanswered_polls)
    live = re.compile(re.escape(POLLS_HELD) + r"(polls that get no answer \(.*\)) since T: "
                      r"polling waits (\S+) s \(its back-off's step\) before it polls sig-\d+ "
                      r"again, the other submissions polled meanwhile; no submission is given up "
                      r"on it")
    held_lines = [live.fullmatch(e) for e in lines if e.startswith(POLLS_HELD)]
    assert all(held_lines) and sorted(float(m.group(2)) for m in held_lines) == waits, lines
    [what] = {m.group(1) for m in held_lines}
    assert word in what, what
    # The polls' line among any other (the send, under the same short
    # deadline on a loaded machine, may have run past it too).
    assert [(line, count) for line, count in said(status.errors)
            if line.startswith("The status polls ")] == [(held_poll_over(what), unanswered)], \
        status.errors
    polls = proxy.entries("GET", "/signals/*", since=seen)
    assert [(p["dialect"], p["platform"]) for p in polls[:unanswered]] == \
        [("none", 200)] * unanswered, polls
    assert polls[-1]["dialect"] is None, polls
    # Each next poll no sooner than the wait its line said.
    assert all(gap >= wait - 0.05 for gap, wait in zip(gaps(polls), waits)), gaps(polls)
    assert verdicts(platform, agent, store, graph) == ("signal_found", "signal_found")
    sent_once(platform, agent, store, [graph])
    store.close()


@pytest.mark.parametrize("path, method, route, graph_seed, waiting, waited", [
    ("send", "POST", "/signals", 358,
     "The submissions wait for the platform's answer to a send since T (a request waits at most "
     "its deadline, 120 s); no other pass is sent meanwhile",
     r"The send that waited for the platform's answer since T ended at T, after (\d+(\.\d)?) s"),
], ids=["send"])
def test_an_answer_that_is_late_is_said_while_it_waits(platform, proxy, agent, path, method,
                                                       route, graph_seed, waiting, waited):
    """The platform answers the pass's send, or its first poll, 12 s late:
    while the request waits status() says its path waits for the answer
    (within the request's deadline), and once it came the line says how long
    it took; the late answer is read as the platform's own (the verdict it
    gave recorded)."""
    graph = passing(graph_seed)
    store = Store(agent.tracker)
    proxy.speak(Dialect("late", method, route, times=1, delay=12.0))
    seen = len(proxy.entries())
    done = threading.Event()
    began = time.monotonic()
    handle = L.search(Proposals([graph, done.wait]), n_jobs=1)
    try:
        assert wait_until(lambda: handle.status().errors), handle.status()
        during = handle.status()
        assert wait_until(lambda: found(store, [graph])), handle.status()
        status = handle.status()
        lasted = time.monotonic() - began
    finally:
        done.set()
        ended(handle)
    assert said(during.errors, waits=True) == [(waiting, 1)], during.errors
    [(over, count)] = said(status.errors, waits=True)
    took = re.fullmatch(waited, over)
    # As long as the answer was held back at least, and no longer than the
    # search has run.
    assert count == 1 and took and 12.0 <= float(took.group(1)) <= lasted + 0.1, (over, lasted)
    assert verdicts(platform, agent, store, graph) == ("signal_found", "signal_found")
    sent_once(platform, agent, store, [graph])
    store.close()


def test_a_poll_answered_past_its_deadline_is_no_answer_and_polled_again(platform, proxy,
                                                                         agent):
    """The platform answers the pass's first poll 12 s late, past a status
    poll's own 10 s deadline: that poll gets no answer, said on the
    submission's own line with the deadline, and the next poll reads the
    platform's verdict, recorded as it gave it."""
    graph = passing(366)
    store = Store(agent.tracker)
    proxy.speak(Dialect("late", "GET", "/signals/*", times=1, delay=12.0))
    seen = len(proxy.entries())
    lines, status = _until_found(store, graph, "polling")
    polls = proxy.entries("GET", "/signals/*", since=seen)
    assert [(p["dialect"], p["platform"]) for p in polls[:2]] == [("late", 200), (None, 200)]
    sid = run.recorded(store, graph)
    # The deadline bounds the whole answer, so the poll ends at it however
    # the answer comes (here: nothing at all until 12 s).
    assert any(line.startswith(f"{POLLS_HELD}polls that get no answer (GET /signals/{sid} at "
                               f"{proxy.url!r}: no complete answer within 10 s, the request's "
                               f"total deadline (the client's time-out for a status answer)) "
                               f"since T: polling waits ") for line in lines), lines
    assert verdicts(platform, agent, store, graph) == ("signal_found", "signal_found")
    sent_once(platform, agent, store, [graph])
    store.close()


@pytest.mark.parametrize("path, method, route, graph_seed", [
    ("submission", "POST", "/signals", 349),
    ("polling", "GET", "/signals/*", 367),
], ids=["send", "poll"])
def test_a_server_error_asking_for_two_hours_holds_its_path_for_the_longest_wait(
        platform, proxy, agent, path, method, route, graph_seed):
    """A send or a poll answered 503 with Retry-After 7200: its path holds
    back its longest wait (300 s, not waited out here: the line saying it is
    what is tested, and the hold is then cut short); the pass waits as long
    in a retry row behind the other passes, which status() counts as
    retrying, or the submission stays pending, which it counts as pending;
    and once the hold is over the pass is sent, or the next poll records the
    platform's verdict."""
    graph = passing(graph_seed)
    store = Store(agent.tracker)
    proxy.speak(Dialect("503", method, route, forward=False,
                        answer=rate_limited(retry_after=7200, status=503), times=1))
    seen = len(proxy.entries())
    done = threading.Event()
    began = time.monotonic()
    handle = L.search(Proposals([graph, done.wait]), n_jobs=1)
    try:
        assert wait_until(lambda: handle.status().errors), handle.status()
        during = handle.status()
        rows = store.rows("SELECT COUNT(*) FROM signal_submission_retry")[0][0]
        # 300 s from the answer, which came after the search began: the
        # path's (a server error asking a wait is the platform's word for
        # every poll too).
        with handle._lock:
            if path == "submission":
                until = handle._submission_backoff_until
                handle._submission_backoff_until = 0.0
            else:
                until = handle._polling_backoff_until
                handle._polling_backoff_until = 0.0
        assert began + 300 <= until <= time.monotonic() + 300
        retries_due(store)
        assert wait_until(lambda: found(store, [graph])), handle.status()
        status = handle.status()
    finally:
        done.set()
        ended(handle)
    what = "the platform's server errors (HTTP 503)"
    why = "its longest wait; the platform asks 7200 s"
    if path == "submission":
        assert said(during.errors) == [(held(what, 300, why), 1)], during.errors
        assert rows == 1 and (during.submission_queued, during.submission_retrying) == (0, 1), \
            (rows, during)
        assert said(status.errors) == [(held_over(what), 1)], status.errors
    else:
        assert said(during.errors) == [(
            f"{POLLS_HELD}{what} since T: polling waits 300 s ({why}) and polls again; no "
            f"submission is given up on it", 1)], during.errors
        assert during.submission_pending == 1, during
        assert said(status.errors) == [(held_poll_over(what), 1)], status.errors
    answered = proxy.entries(method, route, since=seen)
    assert [e["dialect"] for e in answered] == ["503"] + [None] * (len(answered) - 1), answered
    assert verdicts(platform, agent, store, graph) == ("signal_found", "signal_found")
    sent_once(platform, agent, store, [graph])
    store.close()


# ------------------------------------------------------------ interim answers


def test_interim_answers_before_every_answer_are_no_answers(platform, proxy, agent):
    """Every request of the search (its sends, polls and syncs) is answered
    102 Processing and 103 Early Hints before the final answer: every pass is
    recorded under its id and found, nothing is rejected and no error is
    said."""
    graphs = [passing(360 + i) for i in range(4)]
    store = Store(agent.tracker)
    proxy.speak(Dialect("interim", path="/*", interim=(PROCESSING, EARLY_HINTS)))
    seen = len(proxy.entries())
    status, _final = run.search_until_found(store, graphs)
    assert status.errors == [] and status.error_code is None
    sent_once(platform, agent, store, graphs)
    entries = proxy.entries(since=seen)
    assert {e["dialect"] for e in entries} == {"interim"}
    assert {e["method"] for e in entries if e["path"].startswith("/signals")} == {"GET", "POST"}
    store.close()


# ------------------------------------------------------------ codings and 101


CODED = {
    # (method, path, answer, passes)
    "every send answered in gzip": ("POST", "/signals", gzip_unasked, 8),
    "every poll answered in gzip": ("GET", "/signals/*", gzip_unasked, 8),
    "every request answered in deflate": (None, "/*", deflate_unasked, 4),
}


@pytest.mark.parametrize("case", list(CODED))
def test_answers_coded_although_none_was_asked_for_are_read(platform, proxy, agent, case):
    """Every request asks for its answer uncoded; the answers come gzip- or
    deflate-coded all the same: each send's answer is read (the pass is
    recorded under the platform's id, sent once), each poll's verdict is
    recorded, and no line is said."""
    method, path, speak, count = CODED[case]
    graphs = [passing(400 + 10 * list(CODED).index(case) + i) for i in range(count)]
    store = Store(agent.tracker)
    proxy.speak(Dialect("coded", method, path, answer=speak))
    since, seen = run.log_position(platform), len(proxy.entries())
    status, _final = run.search_until_found(store, graphs)
    assert status.errors == [] and status.error_code is None
    sent_once(platform, agent, store, graphs)
    assert [p["status"] for p in run.signal_posts(platform, since)] == [202] * count
    entries = proxy.entries(since=seen)
    assert {e["accept_encoding"] for e in entries} == {"identity"}
    coded = [e for e in entries if e["dialect"] == "coded"]
    assert {(e["method"], e["path"].startswith("/signals/")) for e in coded} >= (
        {("POST", False)} if method == "POST" else {("GET", True)})
    # A verdict read at its first polls: not polled on and on.
    polls = proxy.entries("GET", "/signals/*", since=seen)
    assert len(polls) <= 6 * count, len(polls)
    assert store.waiting() == 0
    store.close()


NO_ANSWERS = {
    "a send answered 101": ("POST", "/signals", switching_protocols),
    "a send answered in coding 'br'": ("POST", "/signals", coded_unreadably("br")),
    "a poll answered 101": ("GET", "/signals/*", switching_protocols),
    "a poll answered in coding 'zstd'": ("GET", "/signals/*", coded_unreadably("zstd")),
}


@pytest.mark.parametrize("case", list(NO_ANSWERS))
def test_a_101_or_an_unreadable_coding_is_no_answer(platform, proxy, agent, case):
    """For 3 s the platform takes every send (or poll) and the agent is
    answered with a 101 nobody asked for, or in a coding it cannot read: no
    answer. A send's pass is kept, none is rejected locally, and it is sent
    again as a replay of its key once the platform's answers come through; a
    poll records nothing, and the verdict is recorded by a later one."""
    method, path, speak = NO_ANSWERS[case]
    graphs = [passing(440 + 10 * list(NO_ANSWERS).index(case) + i) for i in range(3)]
    store = Store(agent.tracker)
    proxy.speak(Dialect("no answer", method, path, answer=speak, seconds=3.0))
    since, seen = run.log_position(platform), len(proxy.entries())
    recorded_while = []
    done = threading.Event()
    handle = L.search(Proposals(graphs + [done.wait]), n_jobs=1)
    try:
        handle._submission_backoff_seconds = 0.5  # a failed send's back-off, shortened
        handle._poll_backoff_first_seconds = 0.5  # and a failed poll's

        def settled():
            statuses = store.statuses()
            recorded_while.extend(statuses[e][1] for e in eval_ids(store, graphs)
                                  if e in statuses)
            return found(store, graphs)
        assert wait_until(settled), (handle.status(), store.statuses())
        status = handle.status()
    finally:
        done.set()
        ended(handle)
    assert status.error_code is None
    assert not any("rejected" in line for line in status.errors), status.errors
    assert "signal_is_rejected" not in recorded_while
    sent_once(platform, agent, store, graphs)
    unanswered = proxy.entries(method, path, since=seen)
    assert any(e["dialect"] == "no answer" for e in unanswered)
    if method == "POST":
        sends = by_key(unanswered)
        assert len(sends) == 3 and unanswered[0]["dialect"] == "no answer"
        for key_sends in sends.values():
            # Taken by the platform each time: its first send made the
            # submission, the later ones (after no answer) were answered as
            # its replay, the last of them read.
            assert key_sends[-1]["dialect"] is None
            assert all(s["dialect"] == "no answer" for s in key_sends[:-1])
            assert [s["platform"] for s in key_sends] == [202] + [200] * (len(key_sends) - 1)
    else:
        # Polled on past the 3 s; no verdict was taken from what came first.
        assert unanswered[-1]["dialect"] is None
        assert [p["status"] for p in run.signal_posts(platform, since)] == [202] * 3
    assert store.waiting() == 0
    store.close()


@pytest.mark.parametrize("status", [307, 308])
def test_a_redirect_to_the_very_url_sent_is_said_as_send_it_again(platform, proxy, agent, status):
    """The pass's first two sends are answered with a 307 or 308 whose
    Location is the very URL sent (a balancer's "send it again"), the
    platform never seeing them: the line says so, not "check server_url";
    the pass is sent again with its key and recorded once."""
    graph = passing(480 + [307, 308].index(status))
    store = Store(agent.tracker)
    again = PlatformAnswer(status, {"Location": proxy.url + "/signals"}, b"")
    proxy.speak(Dialect("again", "POST", "/signals", forward=False, answer=lambda p: again,
                        times=2))
    lines, status_after = _until_found(store, graph, "submission")
    what = (f"sends that get no answer (signal submission answered HTTP {status} to the very URL "
            f"it was sent to (a balancer's \"send it again\"), which the agent sends again "
            f"itself after its pause)")
    assert any(line.startswith(HELD + what + " since T: the search waits ") for line in lines), \
        lines
    assert not any("check server_url" in line for line in lines), lines
    assert said(status_after.errors) == [(held_over(what), 2)], status_after.errors
    sent_once(platform, agent, store, [graph])
    store.close()
