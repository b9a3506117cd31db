"""A platform that answers 401 to every request made with a token is not
asked for a login as fast as requests fail: the first refusal renews at once,
the following ones in a row wait 1 s, 2 s, 4 s ... up to 60 s after the login
before; a token that was not refused for a while starts afresh."""

import time

import pytest

from brindlecap import _platform_http as net
from brindlecap import auth
from devtools.platform.testing import new_wallet_key, register_wallet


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
    end = time.monotonic() + 4.0
    answers = 0
    while time.monotonic() < end:
        # A caller that retries as soon as its request fails.
        assert net.request("GET", platform.url + "/eras", token=manager.get_token()).status == 401
        answers += 1
    logins = len(_logins(platform)) - before
    # At once, then 1 s, 2 s and 4 s after the login before (the last one
    # asked for before the 4 s were over): without a back-off, one a request.
    assert 3 <= logins <= 4 and answers == logins + 1, (logins, answers)
    # The platform takes tokens again, and a while has passed since the last
    # renewal: the refusal still pending is renewed at once.
    platform.admin.clear_faults()
    platform.admin.set_token_ttl(3600)
    manager._refused_login_at -= auth.REFUSED_LOGIN_STREAK_SECONDS
    started = time.monotonic()
    fresh = manager.get_token()
    took = time.monotonic() - started
    # The first renewal of a new row, which waits for nothing: not the 4 s or
    # 8 s step of the old row (less the time since its last login).
    assert manager._refused_logins == 1 and took < 2.0, (manager._refused_logins, took)
    assert net.request("GET", platform.url + "/eras", token=fresh).status == 200
