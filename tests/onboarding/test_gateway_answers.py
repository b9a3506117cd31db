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
import time

import pytest

from brindlecap import _platform_http as net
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


@pytest.mark.parametrize("call", ["register", "login"])
def test_a_server_answering_200_ok_to_everything_keeps_no_wallet(behind, platform, proxy, call):
    # A registration's answer that names no wallet leaves it to the login
    # after it, which this server answers the same way.
    said = "HTTP 200 with a JSON object that holds no token"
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
        f"/auth/login answered {said}. Check server_url: it must be the platform's base "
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


def _json(status, body: dict):
    return PlatformAnswer(status, {"Content-Type": "application/json"}, json.dumps(body).encode())


def _unnamed(platform_answer):
    """The platform's own answer without the wallet's address in it."""
    body = json.loads(platform_answer.body)
    body.pop("address")
    return _json(platform_answer.status, body)


@pytest.fixture
def another_wallet(platform):
    """A login answer the platform gave another wallet (its token, its wallet
    secret, its address), as a gateway with a cache keyed wrongly replays it."""
    from devtools.platform.testing import register_wallet

    other = register_wallet(platform)
    stamp = int(time.time())
    answer = net.request("POST", platform.url + "/auth/login", json_body={
        "address": other.get_wallet_address(), "public_key": other._public_key.hex(),
        "timestamp": stamp,
        "signature": other._signer.sign(auth._login_message(other._address, stamp)).hex()})
    assert answer.status == 200, answer
    return json.loads(answer.body)


def _holding(token, secret):
    """The managers alive that hold the token or the secret."""
    return [m for m in list(auth._managers)
            if m._token == token or (m._wallet_secret or b"").hex() == secret]


def _wallet_files(data_dir):
    return sorted(n for n in os.listdir(data_dir) if "wallet" in n)


@pytest.mark.parametrize("call", ["register", "login"])
def test_a_login_answered_for_another_wallet_keeps_nothing(behind, platform, proxy, another_wallet,
                                                           call):
    """A login answered 200 with a token, a wallet secret and another
    wallet's address (the platform saw this wallet's login): another
    wallet's token and secret, which would open its vault, are none of this
    wallet's. PlatformMismatchError, and neither is kept; register() after a
    registration the platform took meets the same check."""
    data_dir = behind._config["data_dir"]
    key = _existing_key(behind, proxy) if call == "login" else None
    before, active = behind._auth_manager, auth._active_auth_manager
    seen = len(proxy.entries())
    proxy.speak(Dialect("another wallet", "POST", "/auth/login",
                        answer=lambda platform_answer: _json(200, another_wallet)))
    with pytest.raises(auth.PlatformMismatchError) as caught:
        if call == "register":
            behind.register(invite_code=DEFAULT_INVITE_CODE)
        else:
            behind.login(key)
    [login] = proxy.entries("POST", "/auth/login", since=seen)
    assert (login["dialect"], login["platform"]) == ("another wallet", 200)
    if call == "register":
        # The platform took the wallet (it named it): its key is kept.
        [key_file] = _wallet_files(data_dir)
        key = open(os.path.join(data_dir, key_file)).read()
    ours = auth.AuthManager(key, platform.url).get_wallet_address()
    assert ours in platform.state.wallets
    assert str(caught.value) == (
        f"The address {proxy.url!r} does not answer as the Brindlecap platform: POST /auth/login "
        f"answered HTTP 200 with a token for another wallet ({another_wallet['address']!r}, not "
        f"{ours!r}). Check server_url: it must be the platform's base address.")
    assert not isinstance(caught.value, (auth.AuthError, ConnectionError))
    assert behind._auth_manager is before and auth._active_auth_manager is active
    assert _holding(another_wallet["token"], another_wallet["wallet_secret"]) == []
    assert _wallet_files(data_dir) == ["wallet.key"] and open(
        os.path.join(data_dir, "wallet.key")).read() == key
    # Answered as the platform answers, the same call logs this wallet in.
    proxy.quiet()
    if call == "register":
        assert behind.register().address == ours
    else:
        assert behind.login(key).token
    assert behind._auth_manager.get_wallet_address() == ours
    assert behind._auth_manager.get_token() != another_wallet["token"]


# The login after a registration whose answer names no wallet: what it
# answers in the platform's place (None: the platform's own answer), and
# whether the wallet's key is kept.
UNNAMED_REGISTRATION = {
    "the login names this wallet": (None, True),
    "the login names no wallet either": (_unnamed, True),
    "the login names another wallet": ("another", False),
}


@pytest.mark.parametrize("case", list(UNNAMED_REGISTRATION))
def test_a_registration_that_names_no_wallet_is_decided_by_the_login(
        behind, platform, proxy, another_wallet, case):
    """The platform takes the wallet and its answer names no address: the
    login that follows with the new key decides. Logged in as this wallet,
    the key is kept; answered for another wallet, nothing is."""
    login, kept = UNNAMED_REGISTRATION[case]
    data_dir = behind._config["data_dir"]
    before, wallets = behind._auth_manager, set(platform.state.wallets)
    proxy.speak(Dialect("unnamed", "POST", "/auth/register", answer=_unnamed))
    if login == "another":
        proxy.speak(Dialect("login", "POST", "/auth/login",
                            answer=lambda platform_answer: _json(200, another_wallet)))
    elif login is not None:
        proxy.speak(Dialect("login", "POST", "/auth/login", answer=login))
    if kept:
        address = behind.register(invite_code=DEFAULT_INVITE_CODE).address
    else:
        with pytest.raises(auth.PlatformMismatchError, match=" with a token for another wallet "):
            behind.register(invite_code=DEFAULT_INVITE_CODE)
    # Either way the platform took the wallet.
    [registered] = set(platform.state.wallets) - wallets
    if not kept:
        assert _wallet_files(data_dir) == []
        assert behind._auth_manager is before
        return
    assert address == registered
    key = open(os.path.join(data_dir, "wallet.key")).read()
    assert auth.AuthManager(key, platform.url).get_wallet_address() == registered
    assert behind._auth_manager.get_wallet_address() == registered
    assert behind._auth_manager.get_wallet_secret()
