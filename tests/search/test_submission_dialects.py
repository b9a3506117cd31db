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

- An answer without a usable id loses no pass: the pass waits its refused
  answer's retry time (5 s, then 10, 20, 40 and 80 s), and each resend is
  answered with the submission the platform made (its key's replay).
- A rate limit is no verdict: the pass spends no retry, the path waits what
  the platform asks in place of a back-off step, and one counted line says
  so while it lasts; a poll's rate limit the same.
- An interim answer is not the answer.
- A coded answer is read; one in a coding the agent cannot read, or a 101,
  is no answer: the pass is kept and sent again as a replay of its key, a
  poll records nothing.
"""

from __future__ import annotations

import email.utils
import itertools
import json
import os
import re
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import (Proposals, Store, ended, eval_ids, found,  # noqa: E402,F401
                                graph_key, on_sqlite, passing, sent_once, wait_until)

from brindlecap.search_templates import _legacy as L  # noqa: E402
from devtools.platform.testing import (  # noqa: E402
    EARLY_HINTS,
    GATEWAY_PAGE,
    PROCESSING,
    Dialect,
    DialectProxy,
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

COUNT = re.compile(r" \((\d+) times\)$")
CLOCK = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")
DEFERRED = "submission failed after attempt; queued for retry: "


@pytest.fixture(scope="module")
def proxy(platform):
    with DialectProxy(platform.url) as running:
        yield running


@pytest.fixture(scope="module")
def agent(proxy, tmp_path_factory):
    """One agent for the module, onboarded through the proxy (on SQLite)."""
    saved = os.environ.pop("BRINDLECAP_DB_URL", None)
    try:
        with run.onboarded(proxy, tmp_path_factory.mktemp("dialects-agent")) as onboarded:
            yield onboarded
    finally:
        if saved is not None:
            os.environ["BRINDLECAP_DB_URL"] = saved


@pytest.fixture(autouse=True)
def plain_proxy(proxy, platform):
    yield
    proxy.quiet()
    platform.admin.clear_faults()


def refused(what):
    return f"signal submission answer refused: the platform's submission_id {what}"


def by_key(entries):
    """The proxy's log entries of each idempotency key, in order."""
    keyed: dict = {}
    for entry in entries:
        keyed.setdefault(entry["key"], []).append(entry)
    return keyed


def gaps(entries):
    return [b["time"] - a["time"] for a, b in zip(entries, entries[1:])]

# ------------------------------------------------------------ 2xx without a usable id


NO_ID_ANSWERS = [empty_202, empty_id, gateway_html]
NO_ID_LINES = {
    DEFERRED + refused("is missing: the answer has no body"),
    DEFERRED + refused("is empty"),
    DEFERRED + refused("is missing: the answer is not JSON (HTTP 200, Content-Type "
                       "'text/html; charset=utf-8': " + repr(GATEWAY_PAGE.decode()[:40]) + "...)"),
}


def test_passes_answered_without_a_usable_id_for_3_s_are_all_found(platform, proxy, agent):
    """For 3 s the platform takes every pass and answers without a usable id,
    in three dialects. Each pass waits its refused answer's retry time (5 s:
    no resend comes sooner), and its resend is answered with the submission
    the platform made (a replay of its key): all 8 are recorded under the
    platform's ids and found, none is rejected locally, one counted line
    names each kind of answer."""
    graphs = [passing(300 + i) for i in range(8)]
    store = Store(agent.tracker)
    answers = itertools.cycle(NO_ID_ANSWERS)
    proxy.speak(Dialect("no id", "POST", "/signals", answer=lambda p: next(answers)(p),
                        seconds=3.0))
    since, seen = run.log_position(platform), len(proxy.entries())
    status, final = run.search_until_found(store, graphs, timeout=120)
    assert final.running is False and status.error_code is None
    assert {COUNT.sub("", e) for e in status.errors} == NO_ID_LINES, status.errors
    assert sum(int(COUNT.search(e).group(1)) if COUNT.search(e) else 1
               for e in status.errors) == 8, status.errors
    sent_once(platform, agent, store, graphs)
    assert all(str(sid).startswith("sig-") for sid, _ in store.statuses().values())
    posts = by_key(proxy.entries("POST", "/signals", since=seen))
    assert len(posts) == 8
    for sends in posts.values():
        # Taken by the platform and answered without an id; sent again once,
        # after the refused answer's 5 s, and answered with the replay.
        assert [(s["dialect"], s["platform"]) for s in sends] == [("no id", 202), (None, 200)]
        assert gaps(sends)[0] >= 4.9, sends
    assert sorted(p["status"] for p in run.signal_posts(platform, since)) == [200] * 8 + [202] * 8
    assert store.waiting() == 0
    store.close()


def test_a_reset_then_a_replay_without_an_id_loses_no_pass(platform, proxy, agent):
    """The platform takes the pass and the connection is reset; the resend's
    replay is answered with an empty 202; the pass waits its refused answer's
    retry time and the next replay records it."""
    graph = passing(320)
    store = Store(agent.tracker)
    platform.admin.fault("/signals", "reset_after_commit", method="POST")
    proxy.speak(Dialect("no id", "POST", "/signals", answer=empty_202, times=1))
    since, seen = run.log_position(platform), len(proxy.entries())
    done = threading.Event()
    handle = L.search(Proposals([graph, done.wait]), n_jobs=1)
    try:
        handle._submission_backoff_seconds = 0.5  # the reset's back-off, shortened
        assert wait_until(lambda: found(store, [graph]), timeout=90), \
            (handle.status(), store.statuses())
        status = handle.status()
    finally:
        done.set()
        ended(handle)
    assert [COUNT.sub("", e) for e in status.errors] == [
        DEFERRED + refused("is missing: the answer has no body")], status.errors
    sends = proxy.entries("POST", "/signals", since=seen)
    assert [(s["dialect"], s["platform"]) for s in sends] == [(None, -1), ("no id", 200),
                                                              (None, 200)]
    assert gaps(sends)[1] >= 4.9
    assert [p["status"] for p in run.signal_posts(platform, since)] == [202, 200, 200]
    sent_once(platform, agent, store, [graph])
    store.close()


def test_a_pass_refused_at_every_retry_waits_5_10_20_40_and_80_s_before_its_retries(
        platform, proxy, agent):
    """Every answer of the pass's sends is an empty id: its five retries are
    due 5, 10, 20, 40 and 80 s after the refusals before them (each made due
    at once here, so that the test runs in seconds), and after the fifth it
    is rejected locally, the reason naming the answer."""
    graph = passing(330)
    store = Store(agent.tracker)
    proxy.speak(Dialect("empty id", "POST", "/signals", answer=empty_id))
    seen = len(proxy.entries())
    done = threading.Event()
    handle = L.search(Proposals([graph, done.wait]), n_jobs=1)
    waits, last = [], None
    try:
        def next_wait():
            nonlocal last
            for count, after, created in store.rows(
                    "SELECT retry_count, retry_after, created_at FROM signal_submission_retry"):
                if after and (count, created) != last:
                    last = (count, created)
                    waits.append(round(after - created, 1))
                    store.rows("UPDATE signal_submission_retry SET retry_after = 0")
            return len(waits) == 5
        assert wait_until(next_wait, timeout=60, interval=0.02), (waits, handle.status())
        eval_id = eval_ids(store, [graph])[0]
        assert wait_until(lambda: store.statuses().get(eval_id, (None, None))[1]
                          == "signal_is_rejected", timeout=30), handle.status()
        # The rejection's row comes before its lines: the deferral's count of
        # the last refusal ends the account.
        def accounted():
            errors = handle.status().errors
            counted = COUNT.search(errors[0]) if errors else None
            return counted is not None and counted.group(1) == "6" and len(errors) == 2
        assert wait_until(accounted, timeout=30), handle.status()
        status = handle.status()
    finally:
        done.set()
        ended(handle)
    assert waits == [5.0, 10.0, 20.0, 40.0, 80.0]
    what = refused("is empty")
    assert [COUNT.sub("", e) for e in status.errors] == [
        DEFERRED + what, "submission retry exhausted: submission_exception: " + what]
    # The last refusal is counted on the deferral's line too: the deferral
    # hands it to the retry step, which finds it exhausted.
    assert COUNT.search(status.errors[0]).group(1) == "6"
    assert len(proxy.entries("POST", "/signals", since=seen)) == 6
    local = store.rows("SELECT submission_id FROM signal_submission_status WHERE eval_id = ?",
                       (eval_id,))
    assert local[0][0].startswith("local-rejected-signal-")
    store.close()


# ------------------------------------------------------------ rate limits


def _in(seconds):
    return lambda: email.utils.formatdate(time.time() + seconds, usegmt=True)


SEND_LIMITS = {
    # (answer, times, shortest and longest gap between two sends, line)
    "429, Retry-After 1 s and a body retry_after 1": (
        rate_limited(retry_after=1, body_retry_after=1), 6, 0.95, 2.5, True),
    "429, a body retry_after 1 only": (rate_limited(body_retry_after=1), 3, 0.95, 2.5, True),
    "429, Retry-After an HTTP date 2.5 s ahead": (rate_limited(retry_after=_in(2.5)), 2, 1.5, 4.5,
                                                  True),
    # A back-off step would wait 5, then 10 s.
    "503, Retry-After 1 s": (rate_limited(retry_after=1, status=503), 3, 0.95, 2.5, False),
}


@pytest.mark.parametrize("case", list(SEND_LIMITS))
def test_a_rate_limited_pass_waits_what_the_platform_asks_and_spends_no_retry(
        platform, proxy, agent, case):
    """The platform's front answers the pass's sends with a rate limit a few
    times before letting one through: each send waits the time asked (no
    sooner, and not a doubling back-off on top of it), the pass spends no
    retry (no retry row is ever written), reaches the platform once and is
    found; a 429 says so in one counted line, said over once a send goes
    through."""
    answer, times, shortest, longest, line = SEND_LIMITS[case]
    graph = passing(340 + list(SEND_LIMITS).index(case))
    store = Store(agent.tracker)
    proxy.speak(Dialect("limit", "POST", "/signals", forward=False, answer=answer, times=times))
    since, seen = run.log_position(platform), len(proxy.entries())
    retry_rows = []
    done = threading.Event()
    handle = L.search(Proposals([graph, done.wait]), n_jobs=1)
    try:
        def settled():
            retry_rows.append(store.rows("SELECT COUNT(*) FROM signal_submission_retry")[0][0])
            return found(store, [graph])
        assert wait_until(settled, timeout=90), (handle.status(), store.statuses())
        status = handle.status()
    finally:
        done.set()
        ended(handle)
    sends = proxy.entries("POST", "/signals", since=seen)
    assert [s["dialect"] for s in sends] == ["limit"] * times + [None]
    assert all(shortest <= g <= longest for g in gaps(sends)), gaps(sends)
    assert [p["status"] for p in run.signal_posts(platform, since)] == [202]
    assert not any(retry_rows)
    if line:
        assert [CLOCK.sub("T", e) for e in status.errors] == [
            f"The platform's rate limit on the submissions over at T: it takes the sends again "
            f"({times} times)"], \
            status.errors
    else:
        assert status.errors == []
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
    status, _final = run.search_until_found(store, [graph], timeout=60)
    polls = proxy.entries("GET", "/signals/*", since=seen)
    assert [p["dialect"] for p in polls[:4]] == ["limit"] * 3 + [None]
    assert all(0.95 <= g <= 3.0 for g in gaps(polls[:4])), gaps(polls)
    assert polls[-1]["time"] - polls[0]["time"] < 15
    assert [CLOCK.sub("T", e) for e in status.errors] == [
        "The platform's rate limit on the status polls over at T: it answers the polls again "
        "(3 times)"], \
        status.errors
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
    status, _final = run.search_until_found(store, graphs, timeout=90)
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
    status, _final = run.search_until_found(store, graphs, timeout=90)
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

        def settled():
            statuses = store.statuses()
            recorded_while.extend(statuses[e][1] for e in eval_ids(store, graphs)
                                  if e in statuses)
            return found(store, graphs)
        assert wait_until(settled, timeout=90), (handle.status(), store.statuses())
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
