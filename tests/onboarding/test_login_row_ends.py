"""Logins made in a row to replace refused tokens pause before the next one
only while the platform has taken none of their tokens where it refused
them: a token it took and then refused on that route, or took there by a
request sent before its refusal came back, is replaced at once, as a token
taken, then refused. One taken only on another route (the sync's, while
the sends refuse it) leaves the row as it was.

Through a dialect proxy in front of the loopback platform, with a wallet of
the test's own: the proxy answers the requests a case makes with each
login's token and keeps the record of the logins. Each case's requests are
made in a thread of their own, and the agent's pauses are its own waits,
each as long as the test's deadline so that none could end unseen: a pause
the thread takes is seen while it waits, then ended as a stopping search
ends its threads' pauses, so that the login it waited for is never sent.
"""

from __future__ import annotations

import dataclasses
import json
import threading

import pytest

from brindlecap import _platform_http as net
from brindlecap import auth
from devtools.platform.testing import (Dialect, DialectProxy, PlatformAnswer, new_wallet_key,
                                       register_wallet)
from wait_support import DEADLINE, wait_for


@dataclasses.dataclass
class Scripted(Dialect):
    """Answers every request but the logins with the next status of
    `statuses` (401 as the platform refuses an expired token, any other
    with an empty JSON object), the platform never seeing it."""

    statuses: list = dataclasses.field(default_factory=list)

    def __post_init__(self):
        self.answer = self._next

    def matches(self, method, path, now, headers=None):
        return not path.startswith("/auth/") and super().matches(method, path, now, headers)

    def _next(self, _platform_answer):
        status = self.statuses.pop(0)
        body = {"error": "token_expired", "message": "token expired"} if status == 401 else {}
        return PlatformAnswer(status, {"Content-Type": "application/json"},
                              json.dumps(body).encode())


@pytest.fixture
def proxy(platform):
    with DialectProxy(platform.url) as running:
        yield running


@pytest.fixture
def steps(monkeypatch):
    """Every step of a row of logins as long as the test's deadline."""
    monkeypatch.setattr(auth, "REFUSED_LOGIN_BACKOFF_SECONDS", DEADLINE)
    monkeypatch.setattr(auth, "MAX_REFUSED_LOGIN_BACKOFF_SECONDS", DEADLINE)
    monkeypatch.setattr(auth, "REFUSED_LOGIN_STREAK_SECONDS", 2 * DEADLINE)


@pytest.fixture
def in_a_thread():
    """Runs `requests(got)` in a thread of its own, `got` the list that
    thread appends what each of its requests got to, the error that ended
    them last. Returns the thread and `got`. Whatever the test meets, no
    thread is left in a pause: each one's requests are ended at teardown."""
    threads = []

    def run(requests):
        got = []

        def body():
            try:
                requests(got)
            except Exception as error:  # noqa: BLE001 - what ended them, for the test to judge
                got.append(error)

        thread = threading.Thread(target=body, name="login-row-case", daemon=True)
        threads.append(thread)
        thread.start()
        return thread, got

    yield run
    net.end_requests_of(threads)
    for thread in threads:
        thread.join(DEADLINE)


def pauses_taken(thread):
    """The agent's pause in `thread`, as the row's step it waits (seconds),
    ended as a stopping search's thread's pause ends; [] when the thread was
    done without one. Once a pause is ended, the thread takes no further one
    (each ends at once), so the list has one at most."""

    def pausing_or_done():
        waiting = auth.wait_under_way(thread.ident)
        if waiting is not None and waiting[0] == "pause":
            return waiting
        return not thread.is_alive() and "done"

    seen = wait_for(pausing_or_done, what="the case's thread pausing, or done")
    if seen == "done":
        return []
    net.end_requests_of([thread])
    thread.join(DEADLINE)
    assert not thread.is_alive(), "the case's thread is still in its pause once it was ended"
    return [seen[4]]


# What the token of the row's first login meets (method, path, the status
# the proxy answers), in order, before the login its last refusal asks;
# and the pauses the agent takes before that login.
CASES = {
    "taken on a poll's address, then refused there": (
        [("GET", "/signals/sig-a", 200), ("GET", "/signals/sig-a", 401)], []),
    "taken on one poll's address, then refused on another's": (
        [("GET", "/signals/sig-a", 200), ("GET", "/signals/sig-b", 401)], []),
    "refused at its first poll, then taken on a poll sent beside it": (
        [("GET", "/signals/sig-a", 401), ("GET", "/signals/sig-b", 200)], []),
    "taken on the sync's route alone, refused at its first send": (
        [("GET", "/sync/state", 200), ("POST", "/signals", 401)], [DEADLINE]),
    "refused at its first poll": ([("GET", "/signals/sig-a", 401)], [DEADLINE]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_login_whose_token_is_taken_where_refused_ends_the_row(platform, proxy, steps,
                                                                 in_a_thread, case):
    met, paused = CASES[case]
    manager = register_wallet(proxy, new_wallet_key())
    logins_before = len(proxy.entries("POST", "/auth/login"))
    dialect = proxy.speak(Scripted("scripted", statuses=[401] + [status for *_r, status in met]))

    def requests(got):
        # A send refused with the wallet's first token: the row's first
        # login, made at once.
        first = manager.get_token()
        got.append(first)
        got.append(net.request("POST", proxy.url + "/signals", token=first, json_body={}).status)
        token = manager.get_token()
        got.append(token)
        for method, path, _status in met:
            body = {} if method == "POST" else None
            got.append(net.request(method, proxy.url + path, token=token, json_body=body).status)
        got.append(manager.get_token())

    thread, got = in_a_thread(requests)
    assert pauses_taken(thread) == paused, (got, paused)
    assert not thread.is_alive(), got
    first, refused, token, *statuses, renewed = got
    assert [refused, *statuses] == [401] + [status for *_r, status in met], got
    assert token != first and not dialect.statuses, got
    logins = proxy.entries("POST", "/auth/login")[logins_before:]
    if paused:
        # Ended in its pause: the login it waited for is not sent, and the
        # token is not handed out as if it had been.
        assert isinstance(renewed, net.RequestsEnded), got
        assert "not sent, the search stopped" in str(renewed), renewed
        assert [e["status"] for e in logins] == [200], logins
    else:
        assert isinstance(renewed, str) and renewed not in (first, token), got
        assert [e["status"] for e in logins] == [200, 200], logins
