"""A running search whose status polls are answered with what is no status
of the polled submission: another submission's answer (a gateway's cache
keyed wrongly), a 200 page that is not JSON (a maintenance page), a redirect
(a portal's login page in front of the platform).

Each runs a real `search()` with its own threads, the agent onboarded
through a dialect proxy in front of the loopback platform: the proxy's log
says what the agent was answered, the platform's own record is the witness
of what it holds, the tracking store of what was recorded.

None of these is a verdict: the poll got no answer, the submission is kept
pending and polled again, polling backs off on its counted line (which names
the answer, a redirect's Location among it), and the platform's verdict is
recorded once a poll reads it.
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
from dialect_support import CLOCK, COUNT, plain_proxy, proxy, said  # noqa: E402,F401
import search_run_support as run  # noqa: E402
from search_run_support import (Proposals, Store, ended, eval_ids, found,  # noqa: E402,F401
                                on_sqlite, passing, sent_once, wait_until)

from brindlecap.search_templates import _legacy as L  # noqa: E402
from devtools.platform.testing import Dialect, PlatformAnswer  # noqa: E402
from wait_support import DEADLINE  # noqa: E402

platform = run.two_era_platform("poll-dialects-era")

POLLS_HELD = "The status polls are held back by "
# (With several submissions held by one cause, the line says how many and
# names a few.)
LIVE = re.compile(re.escape(POLLS_HELD) + r"(.*) since T: polling "
                  r"waits (\S+) s \(its back-off's step\) before it polls (\S+) again(?:; \d+ "
                  r"submissions are held so \([^)]*\), each polled again after its own wait)?, "
                  r"the other submissions polled meanwhile; no submission is given up on it")


# One agent for every case of the module, onboarded through the proxy.
agent = dialects.proxied_agent("poll-dialects-agent")


def over(what):
    return (f"The status polls held back by {what} over at T: the platform answers the polls "
            f"again")


def platform_verdicts(platform, agent):
    """The verdict the platform holds for each of the agent's submissions
    (None: it has judged none)."""
    return {str(sid): final for sid, (_key, _era, final)
            in run.platform_submissions(platform, agent.address).items()}


def next_platform_ids(platform, count):
    """The ids the platform gives the next `count` submissions, from its own
    counter (sig-000001 ... on a platform that took none yet)."""
    with platform.state.lock:
        ids = [f"sig-{next(platform.state.counter):06d}" for _ in range(count)]
        platform.state.next_ids = list(ids)
    return ids


def watch(handle, store, graphs, lines, recorded, pace=None):
    """Keeps what status() says and every status the store records for the
    graphs; True once all are found."""
    if pace is not None:
        pace(handle)
    lines.update(CLOCK.sub("T", COUNT.sub("", e)) for e in handle.status().errors)
    statuses = store.statuses()
    recorded.update((e, statuses[e][1]) for e in eval_ids(store, graphs) if e in statuses)
    return found(store, graphs)


def cut_submission_waits(handle, seconds):
    """Each submission's own polling back-off cut to `seconds` at most
    (under the handle's lock)."""
    for record in list(handle._poll_records.values()):
        record["period"] = min(record["period"], seconds)
        record["until"] = min(record["until"], time.monotonic() + seconds)


def short_polling_waits(handle):
    """The polling back-offs kept short, the path's and each submission's
    own (their length is not what is tested). Returns True, to sit in a
    wait."""
    with handle._lock:
        handle._polling_backoff_seconds = min(handle._polling_backoff_seconds, 0.2)
        handle._polling_backoff_until = min(handle._polling_backoff_until,
                                            time.monotonic() + 0.2)
        cut_submission_waits(handle, 0.2)
    return True


def once_seen(lines, dialects):
    """The polling back-off's waits cut short, each once status() has shown
    the line of the poll it follows (the path's line counts every poll that
    got no answer, and `lines` has its words): the line names each such
    poll for as long as the test takes to see it, whatever its pace."""
    def pace(handle):
        answered = sum(d.answered for d in dialects)
        with handle._lock:
            shown = said(handle._errors)
            polls = sum(n for line, n in shown if line.startswith("The status polls "))
            if polls == answered and {line for line, _n in shown} <= lines:
                handle._polling_backoff_until = min(handle._polling_backoff_until,
                                                    time.monotonic() + 0.2)
                cut_submission_waits(handle, 0.2)
    return pace


def warned(caplog):
    """The poll path's held lines the search logged (each when it became
    live), times as T."""
    return [CLOCK.sub("T", r.getMessage()) for r in caplog.records
            if r.getMessage().startswith(POLLS_HELD)]


def test_polls_answered_with_another_submission_s_answer_are_no_answers(platform, proxy, agent,
                                                                        caplog):
    """A gateway answers the polls of sig-000002 and sig-000003 with
    sig-000001's answer ("submission_id": "sig-000001",
    "signal_is_rejected"), three times each, the platform never seeing
    them: neither is recorded rejected; each is kept pending and polled
    again, the poll path's line naming the answer, and the verdict the
    platform gives each is the one recorded."""
    graphs = [passing(500 + i) for i in range(3)]
    first, second, third = next_platform_ids(platform, 3)
    store = Store(agent.tracker)

    def first_s_answer(platform_answer):
        with platform.state.lock:
            body = platform.state.status_body(platform.state.submissions[first],
                                              "signal_is_rejected", "duplicate_signal")
        return PlatformAnswer(200, {"Content-Type": "application/json"}, json.dumps(body).encode())

    wrong = [proxy.speak(Dialect(f"{first}'s answer", "GET", f"/signals/{sid}", forward=False,
                                 answer=first_s_answer, times=3)) for sid in (second, third)]
    seen = len(proxy.entries())
    lines, recorded = set(), set()
    done = threading.Event()
    caplog.set_level(logging.WARNING, logger=L.logger.name)
    handle = L.search(Proposals(graphs + [done.wait]), n_jobs=1)
    try:
        assert wait_until(lambda: watch(handle, store, graphs, lines, recorded,
                                        once_seen(lines, wrong))), \
            (handle.status(), store.statuses())
        status = handle.status()
    finally:
        done.set()
        ended(handle)
    lines.update(warned(caplog))
    assert status.error_code is None and status.submission_rejected == 0, status
    assert "signal_is_rejected" not in {s for _e, s in recorded}, recorded
    assert not any(line.startswith("poll ") for line in status.errors), status.errors
    # The platform's own verdicts, recorded as it gave them.
    verdicts = platform_verdicts(platform, agent)
    assert {sid: verdicts[sid] for sid in (first, second, third)} == dict.fromkeys(
        (first, second, third), "signal_found"), verdicts
    assert {run.recorded(store, g) for g in graphs} == {first, second, third}
    for sid in (second, third):
        # Polled again after each: the wrong answers, then the platform's.
        polls = proxy.entries("GET", f"/signals/{sid}", since=seen)
        assert [p["dialect"] for p in polls[:4]] == [f"{first}'s answer"] * 3 + [None], polls
        what = (f"polls that get no answer (polling {sid}: the answer names another submission, "
                f"{first!r})")
        assert any(LIVE.fullmatch(line) and what in line for line in lines), lines
    [(line, count)] = said(status.errors)
    assert line.startswith("The status polls held back by polls that get no answer (polling "), \
        status.errors
    assert count == 6, status.errors
    sent_once(platform, agent, store, graphs)
    store.close()


def test_a_submission_whose_polls_alone_are_answered_so_holds_no_other_back(platform, proxy,
                                                                           agent):
    """The gateway answers every poll of sig-000002 with sig-000001's answer,
    for as long as it takes: sig-000001 and sig-000003 are polled all the
    same and their verdicts recorded, while sig-000002 stays pending, polled
    again and again; once the gateway stops, its verdict is recorded too."""
    graphs = [passing(520 + i) for i in range(3)]
    first, second, third = next_platform_ids(platform, 3)
    store = Store(agent.tracker)
    wrong = json.dumps({"submission_id": first, "status": "signal_is_rejected",
                        "rejection_reason": "duplicate_signal"}).encode()
    proxy.speak(Dialect(f"{first}'s answer", "GET", f"/signals/{second}", forward=False,
                        answer=lambda platform_answer: PlatformAnswer(
                            200, {"Content-Type": "application/json"}, wrong)))
    seen = len(proxy.entries())
    lines, recorded = set(), set()
    done = threading.Event()
    handle = L.search(Proposals(graphs + [done.wait]), n_jobs=1)
    try:
        def others_found():
            # Found, and the held one polled again meanwhile (the pass that
            # finds the last of them may come before its second poll).
            short_polling_waits(handle)
            by_id = {run.recorded(store, g): g for g in graphs}
            return found(store, [by_id[s] for s in (first, third) if s in by_id]) and \
                {first, third} <= set(by_id) and \
                len(proxy.entries("GET", f"/signals/{second}", since=seen)) >= 2
        assert wait_until(others_found), (handle.status(), store.statuses())
        during = handle.status()
        by_id = {run.recorded(store, g): g for g in graphs}
        assert store.statuses()[eval_ids(store, [by_id[second]])[0]][1] != "signal_is_rejected"
        assert during.submission_pending >= 1 and during.submission_rejected == 0, during
        polls = proxy.entries("GET", f"/signals/{second}", since=seen)
        assert len(polls) >= 2 and {p["dialect"] for p in polls} == {f"{first}'s answer"}, polls
        proxy.quiet()
        assert wait_until(lambda: watch(handle, store, graphs, lines, recorded,
                                        short_polling_waits)), \
            (handle.status(), store.statuses())
        status = handle.status()
    finally:
        done.set()
        ended(handle)
    assert status.submission_rejected == 0 and "signal_is_rejected" not in {
        s for _e, s in recorded}, (status, recorded)
    assert platform_verdicts(platform, agent)[second] == "signal_found"
    sent_once(platform, agent, store, graphs)
    store.close()


MAINTENANCE_PAGE = (b"<html><head><title>Maintenance</title></head><body><h1>Back soon</h1>"
                    b"<p>The service is down for maintenance.</p></body></html>")

# Answers of every poll in the platform's place, and what the line says of
# them: the poll got no answer (its words after "polling <id>: "), or the
# whole cause of another line.
def _no_answer(words):
    return lambda sid: f"polls that get no answer (polling {sid}: {words})"


def _json(status, body):
    return PlatformAnswer(status, {"Content-Type": "application/json"}, json.dumps(body).encode())


def _unknown(words):
    return lambda sid: f"answers whose status the agent does not know ({words})"


NOT_FOUND_YET = ("answers that do not know a submission the platform took (HTTP 404 "
                 "'not_found'), taken as the platform's refusal only once one lasts 600 s")

NO_STATUS = {
    "a maintenance page answered 200": (
        PlatformAnswer(200, {"Content-Type": "text/html"}, MAINTENANCE_PAGE),
        _no_answer("the answer is not JSON (HTTP 200, Content-Type 'text/html': "
                   + repr(MAINTENANCE_PAGE.decode()[:40]) + "...)")),
    "a portal's redirect": (
        PlatformAnswer(302, {"Location": "http://portal.example/login",
                             "Content-Type": "text/html"}, b"<a href='/login'>Found</a>"),
        _no_answer("HTTP 302 redirecting to 'http://portal.example/login', which the agent does "
                   "not follow: check server_url")),
    "a firewall's 403 page": (
        PlatformAnswer(403, {"Content-Type": "text/html"}, b"<h1>Request blocked</h1>"),
        _no_answer("answered by a page that is not the platform's: the answer is not JSON "
                   "(HTTP 403, Content-Type 'text/html': '<h1>Request blocked</h1>')")),
    "a 404 page of a route being deployed": (
        PlatformAnswer(404, {"Content-Type": "text/html"}, b"<h1>404 Not Found</h1>"),
        _no_answer("answered by a page that is not the platform's: the answer is not JSON "
                   "(HTTP 404, Content-Type 'text/html': '<h1>404 Not Found</h1>')")),
    "a replica that has not read the submission": (
        _json(404, {"error": "not_found", "message": "no signal submission"}),
        lambda sid: NOT_FOUND_YET),
    "SIGNAL_FOUND": (_json(200, {"status": "SIGNAL_FOUND"}),
                     _unknown("'SIGNAL_FOUND', which is 'signal_found' but for case and blanks")),
    "Signal_Found": (_json(200, {"status": "Signal_Found"}),
                     _unknown("'Signal_Found', which is 'signal_found' but for case and blanks")),
    "signal_found in blanks": (
        _json(200, {"status": " signal_found "}),
        _unknown("' signal_found ', which is 'signal_found' but for case and blanks")),
    "signal_exploded": (_json(200, {"status": "signal_exploded"}), _unknown("'signal_exploded'")),
    "no status": (_json(200, {"is_stats": {}}),
                  lambda sid: "answers without a status (the answer names none)"),
    "a null status": (_json(200, {"status": None}),
                      lambda sid: "answers without a status (its status is null)"),
}


@pytest.mark.parametrize("case", list(NO_STATUS))
def test_a_poll_answered_with_a_page_or_a_redirect_is_no_answer(platform, proxy, agent, caplog,
                                                                monkeypatch, case):
    """The pass's first four polls are answered in the platform's place with
    a 200 page that is not JSON, a portal's 302 to its login page, a
    gateway's 403 or 404 page, a 404 of the platform's form for the
    submission it took (a replica behind the write), or a status the agent
    does not know (one of the platform's but for case and blanks, another
    word, none, null): no verdict, no odd text stored as the row's status,
    and not once a second either. Polling holds back its back-off's step
    after each (0.1, 0.2, 0.4, 0.8 s here), its line naming the answer (the
    redirect's Location, so the user can correct server_url; the status
    text got, and which it equals but for case and blanks); the submission
    is kept pending and the platform's verdict is recorded by a later poll;
    the line is then over."""
    answer, what_of = NO_STATUS[case]
    graph = passing(530 + list(NO_STATUS).index(case))
    [sid] = next_platform_ids(platform, 1)
    store = Store(agent.tracker)
    unanswered = 4
    # The back-off's first step short (its doubling is what is looked at,
    # not its length), above the test's 0.05 s polling interval: a poll
    # made again at the interval, without the back-off, comes sooner than
    # the steps after the first.
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.05)
    first = 0.1
    waits = [first * 2 ** i for i in range(unanswered)]
    proxy.speak(Dialect("in its place", "GET", "/signals/*", forward=False,
                        answer=lambda platform_answer: answer, times=unanswered))
    seen = len(proxy.entries())
    lines, recorded = set(), set()
    done = threading.Event()
    caplog.set_level(logging.WARNING, logger=L.logger.name)
    handle = L.search(Proposals([graph, done.wait]), n_jobs=1)
    try:
        handle._poll_backoff_first_seconds = first
        assert wait_until(lambda: watch(handle, store, [graph], lines, recorded)), \
            (handle.status(), store.statuses())
        status = handle.status()
    finally:
        done.set()
        ended(handle)
    assert status.error_code is None and status.submission_rejected == 0, status
    what = what_of(sid)
    # Said (and logged) as it began, with the first wait; each wait after
    # it on the same line, as status() showed it.
    assert warned(caplog) == [f"{POLLS_HELD}{what} since T: polling waits {first:g} s (its "
                              f"back-off's step) before it polls {sid} again, the other "
                              f"submissions polled meanwhile; no submission is given up on it"], \
        warned(caplog)
    held = [LIVE.fullmatch(e) for e in lines if e.startswith(POLLS_HELD)]
    # The store's own "pending" until a poll reads a status the agent knows.
    assert {s for _e, s in recorded} <= L._SUBMISSION_KNOWN_STATUSES | {"pending"}, recorded
    assert all(held) and {m.group(1) for m in held} == {what}, lines
    assert {float(m.group(2)) for m in held} <= set(waits), lines
    assert said(status.errors) == [(over(what), unanswered)], status.errors
    # No verdict taken from the page or the redirect.
    assert "signal_is_rejected" not in {s for _e, s in recorded}, recorded
    assert platform_verdicts(platform, agent)[sid] == "signal_found"
    assert run.recorded(store, graph) == sid
    polls = proxy.entries("GET", "/signals/*", since=seen)
    assert [p["dialect"] for p in polls[:unanswered + 1]] == ["in its place"] * unanswered + [None]
    assert all(p["path"] == f"/signals/{sid}" for p in polls), polls
    # Each next poll no sooner than the wait its line said.
    gaps = [b["time"] - a["time"] for a, b in zip(polls, polls[1:])]
    assert all(gap >= wait - 0.05 for gap, wait in zip(gaps, waits)), gaps
    sent_once(platform, agent, store, [graph])
    store.close()


# ------------------------------------------------------------ one submission's fault is its own

# Answers of every poll of a submission, for good, that are no verdict on it:
# a server error, a 404 of the platform's form within its grace, a 200 page,
# a status the agent does not know.
FOR_GOOD = {
    "503": _json(503, {"error": "unavailable"}),
    "404 within its grace": _json(404, {"error": "not_found", "message": "no signal submission"}),
    "a 200 page": PlatformAnswer(200, {"Content-Type": "text/html"}, MAINTENANCE_PAGE),
    "an unknown status": _json(200, {"status": "signal_exploded"}),
}


def held_for_good(proxy, sids, answer):
    for sid in sids:
        proxy.speak(Dialect(f"{sid} held", "GET", f"/signals/{sid}", forward=False,
                            answer=lambda platform_answer: answer))


@pytest.mark.parametrize("case", list(FOR_GOOD))
def test_two_submissions_whose_polls_fail_for_good_hold_no_other_verdict_back(
        platform, proxy, agent, case):
    """The polls of two of six submissions are answered so for the whole
    run, each held submission's back-off long (60 s, so that a shared one
    would hold every other poll for as long): the platform's verdict on
    each of the four others is recorded all the same, as it gave it; the
    two stay pending without a verdict, polled again only after their own
    back-off, and their line names them."""
    graphs = [passing(600 + 6 * list(FOR_GOOD).index(case) + i) for i in range(6)]
    sids = next_platform_ids(platform, 6)
    held, others = sids[:2], sids[2:]
    store = Store(agent.tracker)
    held_for_good(proxy, held, FOR_GOOD[case])
    seen = len(proxy.entries())
    done = threading.Event()
    handle = L.search(Proposals(graphs + [done.wait]), n_jobs=1)
    try:
        handle._poll_backoff_first_seconds = 60.0
        by_id = lambda: {run.recorded(store, g): g for g in graphs}  # noqa: E731

        def others_found():
            known = by_id()
            return set(others) <= set(known) and found(store, [known[s] for s in others])
        assert wait_until(others_found), (handle.status(), store.statuses())
        during = handle.status()
    finally:
        done.set()
        ended(handle)
    # The platform's own verdicts, recorded as it gave them.
    verdicts = platform_verdicts(platform, agent)
    assert {verdicts[s] for s in others} == {"signal_found"}, verdicts
    statuses = store.statuses()
    known = by_id()
    for sid in held:
        assert statuses[eval_ids(store, [known[sid]])[0]][1] not in L._SUBMISSION_TERMINAL_STATUSES
        polls = proxy.entries("GET", f"/signals/{sid}", since=seen)
        # Each held one polled, but not at every pass: its own back-off.
        assert 1 <= len(polls) and {p["dialect"] for p in polls} == {f"{sid} held"}, polls
        assert all(b["time"] - a["time"] >= 59.9 for a, b in zip(polls, polls[1:])), polls
    assert during.submission_rejected == 0 and during.submission_pending >= 2, during
    held_lines = [e for e in during.errors if e.startswith(POLLS_HELD)]
    assert held_lines and all(re.search(r"before it polls sig-\d+ again(; 2 submissions are "
                                        r"held so \(sig-\d+, sig-\d+\), each polled again after "
                                        r"its own wait)?, the other submissions polled "
                                        r"meanwhile", e) for e in held_lines), held_lines
    sent_once(platform, agent, store, graphs)
    store.close()


def test_a_pass_sent_while_another_s_polls_are_held_is_polled_at_once(platform, proxy, agent):
    """One submission's polls are answered 503 for good, its back-off long
    (300 s); a pass sent after its first poll was held is polled within the
    normal cycle: its verdict is recorded as the platform gave it, while the
    held one has been polled once."""
    first, second = passing(640), passing(641)
    held, later = next_platform_ids(platform, 2)
    store = Store(agent.tracker)
    held_for_good(proxy, [held], FOR_GOOD["503"])
    seen = len(proxy.entries())
    gate, done = threading.Event(), threading.Event()
    handle = L.search(Proposals([first, gate.wait, second, done.wait]), n_jobs=1)
    try:
        handle._poll_backoff_first_seconds = 300.0
        assert wait_until(lambda: handle._poll_records.get(held, {}).get("last") == "failed"), \
            handle.status()
        gate.set()
        assert wait_until(lambda: found(store, [second])), \
            (handle.status(), store.statuses())
    finally:
        gate.set()
        done.set()
        ended(handle)
    assert run.recorded(store, second) == later
    assert platform_verdicts(platform, agent)[later] == "signal_found"
    assert len(proxy.entries("GET", f"/signals/{held}", since=seen)) == 1
    sent_once(platform, agent, store, [first, second])
    store.close()


def test_the_404_grace_that_runs_out_is_the_platform_s_refusal(platform, proxy, agent,
                                                               monkeypatch):
    """The polls of a submission are answered 404 in the platform's form for
    good, the grace 1.5 s: the polls within it keep the submission pending;
    the first after it is the platform's refusal, recorded with its reason,
    and none comes sooner than the grace after the first 404."""
    monkeypatch.setattr(L, "POLL_NOT_FOUND_GRACE_SECONDS", 1.5)
    graph = passing(645)
    [sid] = next_platform_ids(platform, 1)
    store = Store(agent.tracker)
    held_for_good(proxy, [sid], FOR_GOOD["404 within its grace"])
    seen = len(proxy.entries())
    done = threading.Event()
    handle = L.search(Proposals([graph, done.wait]), n_jobs=1)
    try:
        handle._poll_backoff_first_seconds = 0.25

        def rejected():
            eval_id = eval_ids(store, [graph])[0]
            return store.statuses().get(eval_id, (None, None))[1] == "signal_is_rejected"
        assert wait_until(rejected), (handle.status(), store.statuses())
        status = handle.status()
    finally:
        done.set()
        ended(handle)
    polls = proxy.entries("GET", f"/signals/{sid}", since=seen)
    assert len(polls) >= 2, polls
    # Kept pending by each 404 within the grace (a grace of none would reject
    # at the first); the one that rejects it came after the grace.
    assert polls[-1]["time"] - polls[0]["time"] >= 1.4, polls
    assert f"poll 404: {sid} not_found" in status.errors, status.errors
    assert status.submission_rejected == 1, status
    store.close()


def test_stop_says_the_submissions_it_leaves_without_a_verdict(platform, proxy, agent, caplog,
                                                              monkeypatch):
    """Every poll of four submissions is answered 404 (within its grace):
    stop() logs how many submissions it leaves without the platform's
    verdict (these four among them) and that the next search polls them; status() after it promises
    no poll. The next search polls them, and records the platform's
    verdicts."""
    # The grace far longer than any wait of the test: however slowly the
    # four are sent and polled, none is refused before stop().
    grace = 4 * DEADLINE
    monkeypatch.setattr(L, "POLL_NOT_FOUND_GRACE_SECONDS", grace)
    graphs = [passing(650 + i) for i in range(4)]
    sids = next_platform_ids(platform, 4)
    store = Store(agent.tracker)
    held_for_good(proxy, sids, FOR_GOOD["404 within its grace"])
    seen = len(proxy.entries())
    done = threading.Event()
    caplog.set_level(logging.WARNING, logger=L.logger.name)
    handle = L.search(Proposals(graphs + [done.wait]), n_jobs=1)
    try:
        # (Polls go out side by side: each one's answer acted on, not only
        # asked.)
        assert wait_until(lambda: all(proxy.entries("GET", f"/signals/{s}", since=seen) and
                                      handle._poll_records.get(s, {}).get("last") == "failed"
                                      for s in sids)), handle.status()
    finally:
        done.set()
        ended(handle)
    after = handle.status()
    # These four, and any an earlier case of the module left pending.
    pending = after.submission_pending
    assert pending >= 4, after
    left = (f"stop() leaves {pending} submissions without the platform's verdict: kept pending, "
            f"the next search polls them")
    assert left in [r.getMessage() for r in caplog.records], caplog.records
    assert left in after.errors, after.errors
    assert not any("polls again" in e or "before it polls" in e for e in after.errors), \
        after.errors
    [line] = [CLOCK.sub("T", e) for e in after.errors if e.startswith("The status polls ")]
    not_found_yet = NOT_FOUND_YET.replace("lasts 600 s", f"lasts {grace:g} s")
    assert line.startswith(f"The status polls were held back by {not_found_yet} since T when "
                           f"the search stopped at T: no poll follows; the next search polls the "
                           f"submissions left without a verdict"), line
    # The next search polls them: the platform's verdicts recorded.
    proxy.quiet()
    idle = threading.Event()
    handle = L.search(Proposals([idle.wait]), n_jobs=1)
    try:
        assert wait_until(lambda: found(store, graphs)), \
            (handle.status(), store.statuses())
    finally:
        idle.set()
        ended(handle)
    verdicts = platform_verdicts(platform, agent)
    assert {verdicts[s] for s in sids} == {"signal_found"}, verdicts
    sent_once(platform, agent, store, graphs)
    store.close()
