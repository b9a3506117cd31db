"""register() and login() through what stands in front of the platform's
address: a rate limiter, a gateway that times out or is down, a firewall's
page, a size limit, a server answering 200 {"ok": true} to everything. Each
answer is named for what it is, with the address and the wait it asks; only
an answer that can be neither the platform's nor its gateway's is called
another server; and no wallet key is kept for a registration the platform
never acknowledged.

A dialect proxy in front of the loopback platform answers in the platform's
place; the platform's own record (its wallets) is the witness of what
registered.
"""

import json
import os

import pytest

from brindlecap import auth
from devtools.platform.testing import DEFAULT_INVITE_CODE, Dialect, DialectProxy, PlatformAnswer


@pytest.fixture
def proxy(platform):
    with DialectProxy(platform.url) as running:
        yield running


@pytest.fixture
def behind(online, proxy):
    """Onboarding pointed at the proxy in front of the loopback platform."""
    online.configure(server_url=proxy.url)
    return online


def text(status, body=b"", kind="text/plain", **headers):
    answer = PlatformAnswer(status, {"Content-Type": kind, **headers}, body)
    return lambda platform: answer


FORBIDDEN_PAGE = b"<html><body><h1>403 Forbidden</h1><p>Request blocked.</p></body></html>"

# (the answer in the platform's place, the error, what it says after
# "<call> at '<address>': ", its wait)
GATEWAY = {
    "429 with a text body and Retry-After": (
        text(429, b"Too Many Requests", **{"Retry-After": "30"}), auth.PlatformUnavailableError,
        "requests to the platform are rate-limited (HTTP 429); it asks to wait 30 s before "
        "trying again", 30.0),
    "503 with a text body and Retry-After": (
        text(503, b"Service Unavailable", **{"Retry-After": "120"}),
        auth.PlatformUnavailableError,
        "the platform is unavailable (HTTP 503); it asks to wait 120 s before trying again",
        120.0),
    "408 with a text body": (
        text(408, b"Request Timeout"), auth.PlatformUnavailableError,
        "the server timed out waiting for the request (HTTP 408)", None),
    "500 with a text body": (text(500, b"Internal Server Error"), auth.PlatformUnavailableError,
                             "the platform is unavailable (HTTP 500)", None),
    "501 with a text body": (text(501, b"Not Implemented"), auth.PlatformUnavailableError,
                             "the platform is unavailable (HTTP 501)", None),
    "502 with an HTML page": (text(502, b"<html>Bad Gateway</html>", "text/html"),
                              auth.PlatformUnavailableError,
                              "the platform is unavailable (HTTP 502)", None),
    "413 with a text body": (
        text(413, b"Request Entity Too Large"), auth.PlatformGatewayError,
        "refused in front of the platform (POST {route} answered HTTP 413 with a text/plain "
        "body, which is no answer of the platform's)", None),
    "403 HTML page": (
        text(403, FORBIDDEN_PAGE, "text/html; charset=utf-8"), auth.PlatformGatewayError,
        "refused in front of the platform (POST {route} answered HTTP 403 with a text/html "
        "body, which is no answer of the platform's)", None),
}


def _existing_key(behind, proxy):
    """A wallet registered through the proxy while it passes everything on,
    and its key."""
    behind.register(invite_code=DEFAULT_INVITE_CODE)
    with open(os.path.join(behind._config["data_dir"], "wallet.key")) as f:
        return f.read()


@pytest.mark.parametrize("case", list(GATEWAY))
@pytest.mark.parametrize("call", ["register", "login"])
def test_a_gateway_s_answer_is_named_for_what_it_is(behind, platform, proxy, call, case):
    speak, error, said, wait = GATEWAY[case]
    key_path = os.path.join(behind._config["data_dir"], "wallet.key")
    key = _existing_key(behind, proxy) if call == "login" else None
    route = f"/auth/{call}"
    before, wallets = behind._auth_manager, len(platform.state.wallets)
    proxy.speak(Dialect("gateway", "POST", route, forward=False, answer=speak))
    with pytest.raises(error) as caught:
        if call == "register":
            behind.register(invite_code=DEFAULT_INVITE_CODE)
        else:
            behind.login(key)
    what = "wallet registration" if call == "register" else "login"
    assert str(caught.value) == f"{what} at {proxy.url!r}: " + said.format(route=route)
    assert caught.value.server_url == proxy.url and caught.value.status_code == int(case[:3])
    assert getattr(caught.value, "retry_after", None) == wait
    # Neither a refused wallet, nor an unreachable platform, nor another server.
    assert not isinstance(caught.value, (auth.AuthError, ConnectionError,
                                         auth.PlatformMismatchError))
    assert behind._auth_manager is before
    assert [e["platform"] for e in proxy.entries("POST", route)][-1] is None
    assert len(platform.state.wallets) == wallets
    if call == "register":
        # The platform never saw the wallet: no key is kept for it.
        assert not os.path.exists(key_path)
    else:
        assert open(key_path).read() == key
    # Once the gateway lets the requests through, the same call goes through.
    proxy.quiet()
    if call == "register":
        address = behind.register(invite_code=DEFAULT_INVITE_CODE).address
        assert address in platform.state.wallets
    else:
        assert behind.login(key).token


@pytest.mark.parametrize("call, said", [
    ("register", "HTTP 200 with a JSON object that does not acknowledge the wallet"),
    ("login", "HTTP 200 with a JSON object that holds no token"),
])
def test_a_server_answering_200_ok_to_everything_keeps_no_wallet(behind, platform, proxy, call,
                                                                 said):
    key_path = os.path.join(behind._config["data_dir"], "wallet.key")
    key = _existing_key(behind, proxy) if call == "login" else None
    wallets = len(platform.state.wallets)
    proxy.speak(Dialect("ok", forward=False, answer=text(200, json.dumps({"ok": True}).encode(),
                                                          "application/json")))
    with pytest.raises(auth.PlatformMismatchError) as caught:
        if call == "register":
            behind.register(invite_code=DEFAULT_INVITE_CODE)
        else:
            behind.login(key)
    assert str(caught.value) == (
        f"The address {proxy.url!r} does not answer as the Brindlecap platform: POST "
        f"/auth/{call} answered {said}. Check server_url: it must be the platform's base "
        f"address.")
    assert len(platform.state.wallets) == wallets
    if call == "register":
        # Nor any copy of one.
        assert not [n for n in os.listdir(behind._config["data_dir"]) if "wallet" in n]
    else:
        assert open(key_path).read() == key


@pytest.mark.parametrize("case", ["429 with a text body and Retry-After", "403 HTML page"])
def test_a_registration_the_platform_took_keeps_its_key_when_the_gateway_refuses_the_login(
        behind, platform, proxy, case):
    """The platform registered the wallet; the login after it met the
    gateway: the key of the registered wallet stays, and the next register()
    logs in with it."""
    speak, error, _said, _wait = GATEWAY[case]
    proxy.speak(Dialect("gateway", "POST", "/auth/login", forward=False, answer=speak))
    with pytest.raises(error):
        behind.register(invite_code=DEFAULT_INVITE_CODE)
    key = open(os.path.join(behind._config["data_dir"], "wallet.key")).read()
    registered = auth.AuthManager(key, platform.url).get_wallet_address()
    assert registered in platform.state.wallets
    proxy.quiet()
    assert behind.register().address == registered
