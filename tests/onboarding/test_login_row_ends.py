"""Logins made in a row to replace refused tokens pause before the next one
only while the platform has taken none of their tokens where it refused
them: a token it took and then refused on that route, or took there by a
request sent before its refusal came back, is replaced at once, as a token
taken, then refused. One taken only on another route (the sync's, while
the sends refuse it) leaves the row as it was.

Through a dialect proxy in front of the loopback platform, with a wallet of
the test's own: the proxy answers the requests a case makes with each
login's token and keeps the record of the logins; the agent's pauses are
the ones it asks for (each as long as the test's deadline, so that none
could end unseen before it is asked), recorded where they would be waited.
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
from wait_support import DEADLINE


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
def pauses(monkeypatch):
    """The agent's pauses before its logins, each the row's step it asked
    (seconds), taken as asked and not waited."""
    monkeypatch.setattr(auth, "REFUSED_LOGIN_BACKOFF_SECONDS", DEADLINE)
    monkeypatch.setattr(auth, "MAX_REFUSED_LOGIN_BACKOFF_SECONDS", DEADLINE)
    monkeypatch.setattr(auth, "REFUSED_LOGIN_STREAK_SECONDS", 2 * DEADLINE)
    asked = []

    def recorded(_seconds):
        asked.append(auth.wait_under_way(threading.get_ident())[4])
        return False

    monkeypatch.setattr(auth.http, "pause_before_request", recorded)
    return asked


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
def test_a_login_whose_token_is_taken_where_refused_ends_the_row(platform, proxy, pauses, case):
    met, paused = CASES[case]
    manager = register_wallet(proxy, new_wallet_key())
    logins_before = len(proxy.entries("POST", "/auth/login"))
    dialect = proxy.speak(Scripted("scripted", statuses=[401] + [status for *_r, status in met]))
    # A send refused with the wallet's first token: the row's first login,
    # made at once.
    first = manager.get_token()
    assert net.request("POST", proxy.url + "/signals", token=first, json_body={}).status == 401
    token = manager.get_token()
    assert token != first and pauses == [], pauses
    for method, path, status in met:
        body = {} if method == "POST" else None
        assert net.request(method, proxy.url + path, token=token, json_body=body).status == status
    renewed = manager.get_token()
    assert renewed != token and pauses == paused, (pauses, paused)
    logins = proxy.entries("POST", "/auth/login")[logins_before:]
    assert [e["status"] for e in logins] == [200, 200] and not dialect.statuses, logins
