"""A running search whose sends are refused for the agent, not for the pass,
or answered by what is not the platform: a 401 at every send while each
login goes through, logins answered 200 with an empty token, a wallet the
platform at server_url does not know, a gateway's 403 or 404 page.

Each runs a real `search()` with its own threads, the agent onboarded
through a dialect proxy in front of the loopback platform: the proxy's log
says what the agent was answered, the platform's own record is the witness
of what reached it, the tracking store of what was recorded.

None of these is a verdict on the pass: it stays queued with its key and
spends no retry, the path's line says what refuses (and what to do), and
every pass reaches the platform once the answers end; no row holds a
verdict the platform did not give.
"""

from __future__ import annotations

import contextlib
import dataclasses
import json
import os
import re
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import dialect_support as dialects  # noqa: E402
from dialect_support import CLOCK, COUNT, held_over, plain_proxy, proxy, said  # noqa: E402,F401
import search_run_support as run  # noqa: E402
from search_run_support import (Proposals, Store, ended, found, on_sqlite,  # noqa: E402,F401
                                passing, retries_due, sent_once, short_waits, wait_until)

import brindlecap.auth as auth  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402
from devtools.platform.testing import Dialect, PlatformAnswer  # noqa: E402
from wait_support import DEADLINE  # noqa: E402

platform = run.two_era_platform("agent-refusals-era")

# One agent for every case of the module, onboarded through the proxy.
agent = dialects.proxied_agent("agent-refusals-agent")

HELD = "The submissions are held back by "


def live(what, lines):
    """Whether `lines` hold the path's line of `what` while it lasted, with
    a wait of its back-off's step (whatever the step, kept short here)."""
    held = re.compile(re.escape(f"{HELD}{what} since T: the search waits ") + r"[\d.]+" +
                      re.escape(" s (its back-off's step) and sends again; no pass spends a "
                                "retry on it"))
    return any(held.fullmatch(line) for line in lines)


def refusal(status, error):
    body = json.dumps({"error": error, "message": error}).encode()
    return lambda _platform: PlatformAnswer(status, {"Content-Type": "application/json"}, body)


def page(status, text):
    return lambda _platform: PlatformAnswer(status, {"Content-Type": "text/html"}, text)


@pytest.fixture
def fresh_login_streak(agent):
    """The agent's logins that replaced refused tokens, counted afresh: the
    module's tests share one agent, and a streak left by one would lengthen
    the next one's pauses."""
    manager = agent.joinflow._auth_manager
    with manager._lock:
        manager._refused_logins, manager._refused_login_at = 0, None
    return manager


@pytest.fixture
def quick_relogins(monkeypatch, fresh_login_streak):
    """The agent's pause between logins that replace refused tokens kept
    short (its length is not what is tested)."""
    monkeypatch.setattr(auth, "REFUSED_LOGIN_BACKOFF_SECONDS", 0.01)
    monkeypatch.setattr(auth, "MAX_REFUSED_LOGIN_BACKOFF_SECONDS", 0.05)


@pytest.fixture
def quick_polls(monkeypatch):
    """The submission path's cycle and the polls of the passes' verdicts at
    a short interval (their lengths are not what is tested)."""
    monkeypatch.setattr(L, "SUBMISSION_POLL_INTERVAL", 0.1)
    monkeypatch.setattr(L, "POLLING_INTERVAL", 0.1)


def held_lines(errors):
    """The submission path's held lines of status().errors, (line, count)."""
    return [(line, count) for line, count in said(errors)
            if line.startswith("The submissions held back by ")]


def short_poll_waits(handle) -> bool:
    """Keeps the polling path's back-off short (its length is not what is
    tested); the doubling stays the handle's own. Returns True."""
    with handle._lock:
        handle._polling_backoff_seconds = min(handle._polling_backoff_seconds, 0.2)
        handle._polling_backoff_until = min(handle._polling_backoff_until,
                                            time.monotonic() + 0.2)
    return True


class Watch:
    """What a running search shows while a test waits: the lines status()
    says (times as T, counts apart), every retry count of the store's retry
    rows, and every status its rows held. With `short_polls`, the polling
    path's back-off is kept short too."""

    def __init__(self, handle, store, graphs, seen=None, short_polls=False):
        self.handle, self.store, self.graphs = handle, store, graphs
        self.lines, self.retry_counts, self.statuses = set(), set(), set()
        self.seen, self.short_polls = seen, short_polls

    def __call__(self):
        short_waits(self.handle)
        if self.short_polls:
            short_poll_waits(self.handle)
        retries_due(self.store)
        self.lines.update(CLOCK.sub("T", COUNT.sub("", e)) for e in self.handle.status().errors)
        if self.seen is not None:
            self.seen.look(self.lines)
        self.retry_counts.update(
            c for (c,) in self.store.rows("SELECT retry_count FROM signal_submission_retry"))
        self.statuses.update((str(sid), status) for sid, status in self.store.statuses().values())
        return found(self.store, self.graphs)


def run_until_found(agent, graphs, seen=None, short_polls=False):
    store = Store(agent.tracker)
    done = threading.Event()
    handle = L.search(Proposals(graphs + [done.wait]), n_jobs=1)
    watch = Watch(handle, store, graphs, seen, short_polls)
    try:
        assert wait_until(watch), (handle.status(), store.statuses())
        status = handle.status()
    finally:
        done.set()
        ended(handle)
    return store, watch, status


class Seen:
    """The moment a test's watch first sees a line that starts with
    `prefix`: what a wait the test holds open (a slow answer, a pause of the
    agent's) waits for, in place of a fixed time that a busy machine's look
    could still miss or a quiet one spends for nothing."""

    def __init__(self, prefix):
        self.prefix, self.event = prefix, threading.Event()

    def look(self, lines):
        if any(line.startswith(self.prefix) for line in lines):
            self.event.set()

    def wait(self):
        """Until the line is seen (at most the tests' deadline for an event)."""
        return self.event.wait(DEADLINE)


def no_local_verdict(watch):
    """No row held a verdict the platform did not give, nor spent a retry."""
    assert not any(sid.startswith("local-") for sid, _s in watch.statuses), watch.statuses
    assert not any(s == "signal_is_rejected" for _sid, s in watch.statuses), watch.statuses
    assert watch.retry_counts <= {0}, watch.retry_counts


TAKEN_THEN_REFUSED = ("The platform refused tokens it had taken for requests before (a token "
                      "taken, then refused: HTTP 401 token_expired): at each such refusal the "
                      "agent logs in anew, with no pause, and ")


def taken_then_refused(errors, path="sends the pass again; no pass spends a retry on it"):
    """How many refusals the line of tokens taken, then refused counts (0:
    no such line)."""
    return sum(count for line, count in said(errors) if line == TAKEN_THEN_REFUSED + path)


TOKEN_REFUSED = ("the platform's refusals of the agent's token (HTTP 401 token_expired), which a "
                 "new login does not lift")


def test_a_401_at_every_send_while_logins_go_through_spends_no_retry(platform, proxy, agent,
                                                                     quick_relogins, quick_polls):
    """Every send is answered 401 token_expired twelve times (more than a
    pass's five retries), the platform never seeing them, while every login
    goes through: no pass is rejected locally nor spends a retry; the path's
    line says the token is refused whatever the login, over once the
    platform takes the sends, and every pass reaches the platform once."""
    graphs = [passing(700 + i) for i in range(3)]
    proxy.speak(Dialect("401", "POST", "/signals", forward=False,
                        answer=refusal(401, "token_expired"), times=12))
    seen = len(proxy.entries())
    store, watch, status = run_until_found(agent, graphs)
    assert status.error_code is None and status.submission_rejected == 0, status
    no_local_verdict(watch)
    assert live(TOKEN_REFUSED, watch.lines), watch.lines
    # Every refusal after the first of the row holds the path: a token the
    # platform took meanwhile for another request (the era's sync) is no
    # token taken on the sends, and starts no new row.
    [(line, held)] = held_lines(status.errors)
    assert line == held_over(TOKEN_REFUSED), status.errors
    assert held == 11 and taken_then_refused(status.errors) == 0, status.errors
    logins = proxy.entries("POST", "/auth/login", since=seen)
    assert len(logins) >= 11 and all(e["status"] == 200 for e in logins), logins
    sent_once(platform, agent, store, graphs)
    store.close()


def bearer(headers):
    """The bearer token a request carries, or None."""
    value = headers.get("Authorization", "") if headers is not None else ""
    return value[len("Bearer "):] if value.startswith("Bearer ") else None


@dataclasses.dataclass
class Logins(Dialect):
    """Passes every login on as the platform answers it, keeping the token
    each answer gives, in order (before the agent can use it)."""

    tokens: list = dataclasses.field(default_factory=list)

    def __post_init__(self):
        self.answer = self._kept

    def _kept(self, platform_answer):
        with contextlib.suppress(ValueError, TypeError, KeyError):
            self.tokens.append(json.loads(platform_answer.body)["token"])
        return platform_answer


@dataclasses.dataclass
class FromTheFirstSend(Dialect):
    """From the first send on, answers every request that carries the
    token of that send or the one the next login gives (the first of the
    `logins` it watches after that send), whichever of the agent's requests
    carries it (a send, the sync's, a poll): the platform takes neither
    token, so no request ends the row of refused logins meanwhile."""

    logins: Logins | None = None
    refused: set = dataclasses.field(default_factory=set)
    # How many logins had been seen at the first send (None: none sent yet).
    logins_before: int | None = None

    def matches(self, method, path, now, headers=None):
        token = bearer(headers)
        if token is None or not super().matches(method, path, now, headers):
            return False
        if self.logins_before is None:
            if (method, path) != ("POST", "/signals"):
                return False
            self.logins_before = len(self.logins.tokens)
            self.refused.add(token)
            return True
        following = self.logins.tokens[self.logins_before:self.logins_before + 1]
        return token in self.refused or token in following


# The pause's length: far above what a busy machine takes from the login
# before it to the moment the line is due (its 10 s), so that the pause is
# still going on when the test looks.
OWN_PAUSE = 60.0


def test_the_agent_s_own_pause_before_a_login_is_said_as_its_own(platform, proxy, agent,
                                                                 monkeypatch, fresh_login_streak):
    """The first send is answered 401, and so is every request that
    carries its token or the one the next login gives (the next send, the
    sync's): the agent then pauses (60 s) before the login after (logins in
    a row whose tokens were refused): the line says the submissions wait for
    the agent's own pause, not for a request's deadline, and that it ended;
    the pass then reaches the platform."""
    monkeypatch.setattr(auth, "REFUSED_LOGIN_BACKOFF_SECONDS", OWN_PAUSE)
    # The pause is what the agent says it is (60 s) and ends by itself at
    # its end, or once the test has seen its line, whichever comes first:
    # the line, not the length, is what is looked at.
    seen = Seen("The submissions wait for the agent's own pause")
    pause = auth.http.pause_before_request

    def pause_until_seen(seconds):
        ends = time.monotonic() + seconds
        while not seen.event.is_set():
            left = ends - time.monotonic()
            if left <= 0:
                return False
            if pause(min(left, 0.05)):
                return True
        return False

    monkeypatch.setattr(auth.http, "pause_before_request", pause_until_seen)
    graph = passing(710)
    logins = proxy.speak(Logins("logins", "POST", "/auth/login"))
    refused = proxy.speak(FromTheFirstSend("401", None, "/*", forward=False,
                                           answer=refusal(401, "token_expired"), logins=logins))
    store, watch, status = run_until_found(agent, [graph], seen)
    assert refused.answered >= 2 and len(logins.tokens) >= 2, (refused, logins)
    no_local_verdict(watch)
    waiting = [line for line in watch.lines if "for the agent's own" in line]
    assert waiting == [
        "The submissions wait for the agent's own pause before its next login since T (after "
        "logins in a row whose tokens the platform refused, the agent pauses 1, 2, 4 ... up to "
        f"60 s before the next, here {OWN_PAUSE:g} s; no request is under way meanwhile); no "
        f"other pass is sent meanwhile"], watch.lines
    # Nor said as a request waiting for its answer (or its deadline).
    assert not any("deadline" in line or "answer to a send" in line for line in watch.lines), \
        watch.lines
    ended_lines = [line for line, _n in said(status.errors)
                   if line.startswith("The agent's own pause before its next login since T ")]
    assert len(ended_lines) == 1, status.errors
    sent_once(platform, agent, store, [graph])
    store.close()


def empty_token(platform_answer):
    body = json.loads(platform_answer.body)
    body["token"] = ""
    return PlatformAnswer(200, {"Content-Type": "application/json"}, json.dumps(body).encode())


def test_logins_answered_with_an_empty_token_keep_the_pass(platform, proxy, agent,
                                                           quick_relogins):
    """The first send is answered 401 (the token expired); the four logins
    that follow (the send's, and the sync's as it comes) are answered 200
    with "token": "": no pass is rejected locally nor spends a retry, the
    line names the login and what it lacks, and the passes reach the
    platform once a login gives a token."""
    graphs = [passing(720 + i) for i in range(2)]
    proxy.speak(Dialect("401", "POST", "/signals", forward=False,
                        answer=refusal(401, "token_expired"), times=1))
    proxy.speak(Dialect("empty token", "POST", "/auth/login", answer=empty_token, times=4))
    store, watch, status = run_until_found(agent, graphs)
    assert status.error_code is None and status.submission_rejected == 0, status
    no_local_verdict(watch)
    what = (f"the agent's logins at {proxy.url!r}, which the platform answers without a usable "
            f"token (login answer carries no token)")
    assert live(what, watch.lines), watch.lines
    # Each send that met such a login held on it (the sync's logins meet
    # some of the answers too).
    [(line, count)] = held_lines(status.errors)
    assert line == held_over(what) and 1 <= count <= 4, status.errors
    sent_once(platform, agent, store, graphs)
    store.close()


GATEWAY_PAGES = {
    "a firewall's 403": (403, b"<html><body><h1>Request blocked</h1><p>Your request was blocked "
                              b"by the web application firewall.</p></body></html>"),
    "a route being deployed": (404, b"<h1>404 Not Found</h1>"),
}


@pytest.mark.parametrize("case", list(GATEWAY_PAGES))
def test_a_gateway_s_4xx_page_is_no_verdict(platform, proxy, agent, case, quick_polls):
    """Every send is answered six times by a gateway's 4xx page (text/html),
    the platform never seeing them: no pass is rejected, none spends a retry,
    the line says the page's status and content type, and every pass reaches
    the platform once the page is gone."""
    status_code, text = GATEWAY_PAGES[case]
    graphs = [passing(730 + 4 * list(GATEWAY_PAGES).index(case) + i) for i in range(2)]
    proxy.speak(Dialect("page", "POST", "/signals", forward=False, answer=page(status_code, text),
                        times=6))
    store, watch, status = run_until_found(agent, graphs)
    assert status.error_code is None and status.submission_rejected == 0, status
    no_local_verdict(watch)
    shown = repr(text.decode()[:40]) + ("..." if len(text) > 40 else "")
    what = (f"sends that get no answer (signal submission answered by a page that is not the "
            f"platform's: the answer is not JSON (HTTP {status_code}, Content-Type 'text/html': "
            f"{shown}))")
    assert any(line.startswith(HELD + what + " since T: the search waits ") for line in
               watch.lines), watch.lines
    assert held_lines(status.errors) == [(held_over(what), 6)], status.errors
    sent_once(platform, agent, store, graphs)
    store.close()


@contextlib.contextmanager
def configured(joinflow, **settings):
    saved = {k: joinflow._config.get(k) for k in settings}
    joinflow.configure(**settings)
    try:
        yield
    finally:
        joinflow._config.update(saved)


def test_a_platform_that_does_not_know_the_wallet_keeps_the_pass(platform, proxy, agent,
                                                                  quick_relogins,
                                                                  tmp_path_factory):
    """The wallet registered at the proxy's platform; server_url then set to
    another platform, where it is unknown: the pass is not rejected and
    spends no retry; the line says which platform refuses, and what to do
    (register() there, or the server_url the wallet belongs to). Set back,
    the pass reaches its platform."""
    from devtools.platform.testing import running_platform

    graph = passing(740)
    store = Store(agent.tracker)
    with running_platform(run.two_era_root(tmp_path_factory.mktemp("elsewhere"))) as other:
        done = threading.Event()
        with configured(agent.joinflow, server_url=other.url):
            handle = L.search(Proposals([graph, done.wait]), n_jobs=1)
            watch = Watch(handle, store, [graph])
            try:
                def refused_there():
                    watch()
                    return any("register() at" in line for line in watch.lines)
                assert wait_until(refused_there), (handle.status(), watch.lines)
            finally:
                done.set()
                ended(handle)
        assert not other.admin.submissions()
    no_local_verdict(watch)
    there, home = other.url, proxy.url
    what = (f"the platform at {there!r}, which refuses the token of the agent's login at "
            f"{home!r} (HTTP 401 not_authenticated): register() at {there!r}, or set server_url "
            f"back to {home!r}, the platform the wallet belongs to")
    assert live(what, watch.lines), watch.lines
    # Back at the wallet's platform, the next search sends the pass.
    done = threading.Event()
    handle = L.search(Proposals([done.wait]), n_jobs=1)
    watch = Watch(handle, store, [graph])
    try:
        assert wait_until(watch), (handle.status(), store.statuses())
    finally:
        done.set()
        ended(handle)
    no_local_verdict(watch)
    sent_once(platform, agent, store, [graph])
    store.close()


@dataclasses.dataclass
class EveryOther(Dialect):
    """Answers every other request it matches of each method (the second,
    the fourth ... send; the second, the fourth ... poll), the rest passed
    on to the platform."""

    def matches(self, method, path, now, headers=None):
        if not super().matches(method, path, now, headers):
            return False
        seen = self.__dict__.setdefault("_seen", {})
        seen[method] = seen.get(method, 0) + 1
        return seen[method] % 2 == 0


def test_a_token_refused_on_every_other_request_costs_a_login_each(platform, proxy, agent,
                                                                   fresh_login_streak):
    """Every other send, and every other poll, is answered 401
    token_expired, the platform never seeing it, while every login goes
    through and its token is taken for the next request of that path: each
    refusal costs one login at most, a pause before it only where a new
    token is refused before any request took it (a row that never ended,
    with its first step 1 s here, would hold the search for minutes), every
    verdict the platform gives is recorded, and the line says a token was
    taken, then refused."""
    graphs = [passing(760 + i) for i in range(4)]
    refusals = proxy.speak(EveryOther("401", None, "/signals*", forward=False,
                                      answer=refusal(401, "token_expired")))
    seen = len(proxy.entries())
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(auth, "REFUSED_LOGIN_BACKOFF_SECONDS", 1.0)
        # The polls' own back-off on a refused poll kept short: the pause
        # looked at is the agent's between its logins.
        store, watch, status = run_until_found(agent, graphs, short_polls=True)
    no_local_verdict(watch)
    assert status.error_code is None and status.submission_rejected == 0, status
    assert refusals.answered >= 4, refusals
    # From the first refusal on (a refused token left by a case before is
    # renewed at the search's start, before any request of its own).
    entries = proxy.entries(since=seen)
    first = next(i for i, e in enumerate(entries) if e["dialect"] == "401")
    logins = [e for e in entries[first:] if (e["method"], e["path"]) == ("POST", "/auth/login")]
    assert 1 <= len(logins) <= refusals.answered, (len(logins), refusals)
    taken = [line for line, _n in said(status.errors) if line.startswith(TAKEN_THEN_REFUSED)]
    assert taken, status.errors
    verdicts = {str(sid): final for sid, (_key, _era, final)
                in run.platform_submissions(platform, agent.address).items()}
    assert {verdicts[run.recorded(store, g)] for g in graphs} == {"signal_found"}, verdicts
    sent_once(platform, agent, store, graphs)
    store.close()


def test_a_slow_login_is_said_as_a_login_to_its_address(platform, proxy, agent, monkeypatch,
                                                        fresh_login_streak):
    """The first send is answered 401; the login that follows is answered
    late (within the login's deadline, 60 s here): while it waits, status()
    says the submissions wait for the agent's login at that address, with
    the login's deadline, not for a send's answer nor a pause of the
    agent's; once it is over, the line says how long it took, and the pass
    reaches the platform."""
    # The login's wait is said from its 10th s on: the answer comes once the
    # test has seen that line, however busy the machine.
    monkeypatch.setattr(agent.joinflow._auth_manager, "_timeout", 60.0)
    graph = passing(770)
    seen = Seen("The submissions wait for the agent's login")

    def once_seen(answer):
        seen.wait()
        return answer

    proxy.speak(Dialect("401", "POST", "/signals", forward=False,
                        answer=refusal(401, "token_expired"), times=1))
    proxy.speak(Dialect("slow login", "POST", "/auth/login", answer=once_seen, times=1))
    store, watch, status = run_until_found(agent, [graph], seen)
    no_local_verdict(watch)
    deadline = f"{agent.joinflow._auth_manager._timeout:g}"
    where = f"login at {proxy.url!r}"
    waiting = [line for line in watch.lines if line.startswith("The submissions wait for ")]
    assert waiting == [f"The submissions wait for the agent's {where} since T (a login request "
                       f"waits at most {deadline} s); no other pass is sent meanwhile"], watch.lines
    over = [line for line, _n in said(status.errors)
            if line.startswith(f"The agent's {where} before its next send since T ended at T, "
                               f"after ")]
    assert len(over) == 1, status.errors
    sent_once(platform, agent, store, [graph])
    store.close()


def test_a_login_refused_before_a_poll_is_said_as_the_login_s(platform, proxy, agent,
                                                              quick_relogins):
    """The pass is sent; its first poll is answered 401 token_expired and
    the two logins that follow are refused 401 (a login timestamp outside
    the platform's window): the polls' line says the platform refuses the
    agent's logins at its address, with the status and the platform's words,
    never "poll failed"; once a login goes through the verdict is recorded
    and the line is over, nothing left in status() as under way."""
    graph = passing(780)
    proxy.speak(Dialect("401", "GET", "/signals/*", forward=False,
                        answer=refusal(401, "token_expired"), times=1))
    logins = proxy.speak(Dialect("refused login", "POST", "/auth/login", forward=False,
                                 answer=lambda _p: PlatformAnswer(
                                     401, {"Content-Type": "application/json"},
                                     json.dumps({"error": "invalid_timestamp",
                                                 "message": "login timestamp is outside the "
                                                            "window"}).encode()), times=2))
    store = Store(agent.tracker)
    lines = set()
    done = threading.Event()
    handle = L.search(Proposals([graph, done.wait]), n_jobs=1)
    try:
        def watched():
            short_poll_waits(handle)
            lines.update(CLOCK.sub("T", COUNT.sub("", e)) for e in handle.status().errors)
            return found(store, [graph])
        assert wait_until(watched), (handle.status(), store.statuses())
        status = handle.status()
    finally:
        done.set()
        ended(handle)
    assert logins.answered == 2, logins
    what = (f"the platform's refusals of the agent's logins at {proxy.url!r} (HTTP 401 "
            f"invalid_timestamp: login timestamp is outside the window)")
    assert any(line.startswith(f"The status polls are held back by {what} since T: polling "
                               f"waits ") and line.endswith(" and polls again; no submission is "
                                                            "given up on it")
               for line in lines), lines
    assert not any(line.startswith("poll failed") for line in lines | set(status.errors)), lines
    assert (f"The status polls held back by {what} over at T: the platform answers the polls "
            f"again", 2) in said(status.errors), status.errors
    sent_once(platform, agent, store, [graph])
    store.close()
