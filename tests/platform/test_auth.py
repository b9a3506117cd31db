import time

import pytest

from brindlecap import auth
from devtools.platform.testing import DEFAULT_INVITE_CODE, answering_server, new_wallet_key


def manager(platform, key=None, **options):
    return auth.AuthManager(key or new_wallet_key(), platform.url, **options)


def test_register_then_login_gives_token_expiry_and_wallet_secret(platform):
    key = new_wallet_key()
    am = manager(platform, "0x" + key, invite_code=DEFAULT_INVITE_CODE.lower(), register_wallet=True)
    assert am.authenticate() is True
    assert am._registration_acknowledged is True
    token = am.get_token()
    assert isinstance(token, str) and token
    assert am.get_token_expiry() > time.time() + 3000
    secret = am.get_wallet_secret()
    assert isinstance(secret, bytes) and len(secret) == 32
    # A returning agent logs in with the same key and no invite code.
    again = manager(platform, key)
    again.authenticate()
    assert again.get_wallet_address() == am.get_wallet_address()
    assert again.get_wallet_secret() == secret
    assert again.get_token() != token
    # Registering the same wallet twice is accepted, not a conflict.
    assert manager(platform, key, invite_code=DEFAULT_INVITE_CODE, register_wallet=True).authenticate()


@pytest.mark.parametrize("invite", ["NOT-AN-INVITE", "  ", "bad code!"])
def test_refused_invite_is_a_registration_error_and_nothing_is_acknowledged(platform, invite):
    am = manager(platform, invite_code=invite, register_wallet=True)
    with pytest.raises(auth.RegistrationError) as caught:
        am.authenticate()
    assert caught.value.reason == "invalid_invite_code"
    assert am._registration_acknowledged is False
    # The wallet was not registered, so a plain login is refused too.
    with pytest.raises(auth.AuthError) as login:
        manager(platform, am._private_key.hex()).authenticate()
    assert login.value.reason == "wallet_not_registered"


def test_login_of_unknown_wallet_and_tokens_before_login(platform):
    am = manager(platform)
    with pytest.raises(auth.AuthError) as before:
        am.get_token()
    assert before.value.reason == "not_authenticated"
    with pytest.raises(auth.AuthError):
        am.authenticate()
    with pytest.raises(auth.AuthError) as module_level:
        auth._set_active_auth_manager(None)
        auth.get_token()
    assert module_level.value.reason == "not_authenticated"


def test_expired_token_is_renewed_and_refused_by_the_platform(platform, wallet):
    from brindlecap import _platform_http as net

    old = wallet.get_token()
    platform.admin.set_token_ttl(3600, expire_now=True)
    answer = net.request("GET", platform.url + "/eras", token=old)
    assert answer.status == 401 and answer.json()["error"] == "token_expired"
    # The manager renews a token close to its expiry before handing it out
    # (once a minute has passed since its last login).
    wallet._expires_at = time.time() + 1
    wallet._logged_in_at -= auth.MIN_LOGIN_INTERVAL_SECONDS
    fresh = wallet.get_token()
    assert fresh != old
    assert net.request("GET", platform.url + "/eras", token=fresh).status == 200
    auth._set_active_auth_manager(wallet)
    try:
        assert auth.get_token() == fresh
    finally:
        auth._set_active_auth_manager(None)


def logins(platform):
    return [e for e in platform.admin.log() if e["path"] == "/auth/login"]


def test_a_platform_clock_behind_ours_logs_in_and_is_not_asked_again_before_each_request(platform):
    from brindlecap import _platform_http as net

    # Two minutes behind, with tokens of one minute: every expiry the
    # platform answers lies in the past here.
    platform.admin.set_clock_offset(-120)
    platform.admin.set_token_ttl(60)
    am = manager(platform, invite_code=DEFAULT_INVITE_CODE, register_wallet=True)
    assert am.authenticate() is True
    assert am.get_token_expiry() < time.time()
    once = len(logins(platform))
    token = am.get_token()
    for _ in range(20):
        assert am.get_token() == token
    assert net.request("GET", platform.url + "/eras", token=token).status == 200
    assert len(logins(platform)) == once
    # A minute after the login the token is renewed, once.
    am._logged_in_at -= auth.MIN_LOGIN_INTERVAL_SECONDS
    fresh = am.get_token()
    assert fresh != token and am.get_token() == fresh
    assert len(logins(platform)) == once + 1
    assert net.request("GET", platform.url + "/eras", token=fresh).status == 200
    # A token the platform refuses is replaced at once, floor or not.
    platform.admin.revoke()
    assert net.request("GET", platform.url + "/eras", token=fresh).status == 401
    assert am.get_token() not in (token, fresh)
    assert len(logins(platform)) == once + 2


@pytest.mark.parametrize("key", ["", "12" * 31, "zz" * 32, "0x" + "1" * 63, 42, b"short"])
def test_malformed_keys_are_invalid_key_errors(platform, key):
    with pytest.raises(auth.InvalidKeyError):
        auth.AuthManager(key, platform.url)


def test_bytes_key_and_prefixed_hex_name_the_same_wallet(platform):
    raw = bytes(range(32))
    assert (auth.AuthManager(raw, platform.url).get_wallet_address()
            == auth.AuthManager("0X" + raw.hex(), platform.url).get_wallet_address())


@pytest.mark.parametrize("url", ["http://example.com", "http://10.0.0.5:8000", "ftp://127.0.0.1"])
def test_non_local_cleartext_server_is_refused_before_anything_is_sent(url):
    with pytest.raises(ValueError, match="bearer tokens require HTTPS"):
        auth.AuthManager(new_wallet_key(), url)


def test_unreachable_platform_is_a_connection_error():
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    am = auth.AuthManager(new_wallet_key(), f"http://127.0.0.1:{port}", invite_code="X-1",
                          register_wallet=True)
    with pytest.raises(ConnectionError):
        am.authenticate()


def test_invite_codes_normalise():
    assert auth._normalize_invite_code("  brindle-demo-invite ") == "BRINDLE-DEMO-INVITE"
    for unusable in (None, "", "   ", "has space", 7, "x" * 200):
        assert auth._normalize_invite_code(unusable) is None


def test_platform_logs_never_hold_token_values(platform, wallet):
    from brindlecap import _platform_http as net

    token = wallet.get_token()
    net.request("GET", platform.url + "/eras", token=token)
    assert token not in repr(platform.admin.log())
    assert wallet.get_wallet_secret().hex() not in repr(platform.admin.log())


# The platform's own address with a path after it: its wallet routes are not
# there, and what answers in their place (a token-guarded route asking for a
# bearer token, or no route at all) is no answer of theirs.
@pytest.mark.parametrize("suffix", ["/api", "/api/v1/", "/auth"])
@pytest.mark.parametrize("register", [True, False], ids=["register", "login"])
def test_an_address_with_a_wrong_path_is_named_as_not_the_platform(platform, suffix, register):
    url = platform.url + suffix
    am = auth.AuthManager(new_wallet_key(), url, invite_code=DEFAULT_INVITE_CODE,
                          register_wallet=register)
    with pytest.raises(auth.PlatformMismatchError) as caught:
        am.authenticate()
    route = "/auth/register" if register else "/auth/login"
    assert str(caught.value) == (
        f"The address {url!r} does not answer as the Brindlecap platform: POST "
        f"{suffix.rstrip('/')}{route} answered HTTP 401 (not_authenticated: a bearer token is "
        f"required). Check server_url: it must be the platform's base address.")
    assert caught.value.server_url == url
    # Neither a refused wallet nor an unreachable platform.
    assert not isinstance(caught.value, (auth.AuthError, ConnectionError))
    assert am._registration_acknowledged is False
    with pytest.raises(auth.AuthError, match="^Not authenticated$"):
        am.get_token()


@pytest.fixture
def foreign_server():
    """Another HTTP server on loopback: every request gets the answer set."""
    with answering_server() as answer:
        def answering(status, body=b"", content_type="text/html", **headers):
            return answer(status, body, content_type, headers)

        yield answering


@pytest.mark.parametrize("status, body, content_type, headers, said", [
    (404, b"<html>Not Found</html>", "text/html; charset=utf-8", {}, "HTTP 404 with a text/html body"),
    (405, b"", "text/plain", {}, "HTTP 405 with an empty body"),
    (200, b"<html>welcome</html>", "text/html", {}, "HTTP 200 with a text/html body"),
    (201, b"", None, {}, "HTTP 201 with an empty body"),
    (200, b"[1, 2]", "application/json", {}, "HTTP 200 with a body that is not a JSON object"),
    (302, b"", "text/html", {"Location": "https://elsewhere.example/login"},
     "HTTP 302 redirecting to 'https://elsewhere.example/login'"),
    (400, b'{"detail": "bad"}', "application/json", {},
     "HTTP 400 with a JSON object that is no answer of the platform's"),
    (404, b'{"error": "not_found", "message": "no such route"}', "application/json", {},
     "HTTP 404 (not_found: no such route)"),
])
def test_another_server_at_the_address_is_named_with_what_it_answered(
        foreign_server, status, body, content_type, headers, said):
    url = foreign_server(status, body, content_type, **headers)
    am = auth.AuthManager(new_wallet_key(), url, invite_code=DEFAULT_INVITE_CODE,
                          register_wallet=True)
    with pytest.raises(auth.PlatformMismatchError) as caught:
        am.authenticate()
    assert str(caught.value) == (
        f"The address {url!r} does not answer as the Brindlecap platform: POST /auth/register "
        f"answered {said}. Check server_url: it must be the platform's base address.")
    # A "200" of another server acknowledges no wallet: no key is kept for it.
    assert am._registration_acknowledged is False


def test_a_login_answered_by_a_json_object_of_another_kind_is_not_the_platform(foreign_server):
    url = foreign_server(200, b'{"status": "ok"}', "application/json")
    with pytest.raises(auth.PlatformMismatchError, match=(
            r"POST /auth/login answered HTTP 200 with a JSON object that holds no token\. ")):
        auth.AuthManager(new_wallet_key(), url).authenticate()


def test_what_another_server_said_is_shown_on_one_line_and_cut_short(foreign_server):
    import json

    url = foreign_server(403, json.dumps({"error": "nope\r\nX-Injected: 1", "message": "m" * 500}).encode(),
                         "application/json")
    with pytest.raises(auth.RegistrationError):
        # An error code of the platform's kind is the platform refusing.
        auth.AuthManager(new_wallet_key(), url, invite_code="X-1", register_wallet=True).authenticate()
    url = foreign_server(401, json.dumps({"error": "not_authenticated", "message": "m" * 500}).encode(),
                         "application/json")
    with pytest.raises(auth.PlatformMismatchError) as caught:
        auth.AuthManager(new_wallet_key(), url).authenticate()
    text = str(caught.value)
    assert "\n" not in text and "(not_authenticated: " + "m" * 120 + "...)" in text


def test_a_renewal_that_meets_another_answer_is_a_connection_error(platform, wallet):
    # The address answered as the platform at the first login; a page in its
    # place later is, to the sync and the submissions, a platform that cannot
    # be had now (they retry).
    platform.admin.fault("/auth/login", "body", text="<html>maintenance</html>")
    wallet._token_refused = True
    with pytest.raises(ConnectionError, match="does not answer as the Brindlecap platform") as caught:
        wallet.get_token()
    assert isinstance(caught.value.__cause__, auth.PlatformMismatchError)


def test_a_token_is_taken_only_by_a_2xx_on_the_route_of_its_refusal(platform, wallet):
    """The platform takes the wallet's token for the era's sync state, then
    refuses it on a status poll: no token taken on that route, so the
    refusal is not one of a token taken, then refused (the login that
    follows is one of a row). A token taken on the sync's route and then
    refused there is."""
    from brindlecap import _platform_http as http

    def get(path, token):
        return http.request("GET", http.join_url(platform.url, path), token=token).status

    token = wallet.get_token()
    assert get("/sync/state", token) == 200
    platform.admin.revoke(wallet.get_wallet_address())
    assert get("/signals/sig-000001", token) == 401
    assert wallet.refused_token_was_taken() is False
    renewed = wallet.get_token()
    assert renewed != token and get("/sync/state", renewed) == 200
    platform.admin.revoke(wallet.get_wallet_address())
    assert get("/sync/state", renewed) == 401
    assert wallet.refused_token_was_taken() is True
