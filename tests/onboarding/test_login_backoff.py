"""A platform that answers 401 to every request made with a token is not
asked for a login as fast as requests fail: the first refusal renews at once,
the following ones in a row wait 1 s, 2 s, 4 s ... up to 60 s after the login
before; a token that was not refused for a while starts afresh."""

import time

import pytest

from brindlecap import _platform_http as net
from brindlecap import auth
from devtools.platform.testing import new_wallet_key, register_wallet
from wait_support import DEADLINE


def _logins(platform):
    return [e for e in platform.admin.log() if e["path"] == "/auth/login"]


@pytest.mark.parametrize("refusal", ["expired", "refused"])
def test_logins_back_off_while_the_platform_refuses_every_token(platform, refusal):
    manager = register_wallet(platform, new_wallet_key())
    if refusal == "expired":
        # Every token, those that logins hand out from now on included, has
        # expired on the platform's clock.
        platform.admin.set_token_ttl(-10, expire_now=True)
    else:
        platform.admin.fault("/eras*", "status", status=401, times=1_000_000,
                             body={"error": "not_authenticated", "message": "refused"})
    before = len(_logins(platform))
    # A caller that retries as soon as its request fails, until the row's
    # third renewal has been answered. When each renewal began is read on the
    # agent's own clock (as it is taken, just before its login is sent), so a
    # busy machine can only make the waits between them look longer.
    began, answers = [], 0
    deadline = time.monotonic() + DEADLINE
    while len(began) < 3:
        assert time.monotonic() < deadline, (began, answers)
        token = manager.get_token()
        if manager._refused_logins > len(began):
            began.append(manager._refused_login_at)
        assert net.request("GET", platform.url + "/eras", token=token).status == 401
        answers += 1
    logins = len(_logins(platform)) - before
    # One login a renewal, and the renewals at once, then 1 s and 2 s after
    # the one before: without a back-off, one a request, each at once.
    assert manager._refused_logins == 3 and logins == 3 and answers == 4, (logins, answers)
    assert began[1] - began[0] >= 1.0 and began[2] - began[1] >= 2.0, began
    # The platform takes tokens again, and a while has passed since the last
    # renewal: the refusal still pending is renewed at once.
    platform.admin.clear_faults()
    platform.admin.set_token_ttl(3600)
    manager._refused_login_at -= auth.REFUSED_LOGIN_STREAK_SECONDS
    started = time.monotonic()
    fresh = manager.get_token()
    # The first renewal of a new row, which waits for nothing before its
    # login: not the 4 s step of the old row (less the time since its last
    # login). Read up to the login's start, not its answer, which a busy
    # machine may take long over.
    waited = manager._refused_login_at - started
    assert manager._refused_logins == 1 and waited < 2.0, (manager._refused_logins, waited)
    assert net.request("GET", platform.url + "/eras", token=fresh).status == 200
