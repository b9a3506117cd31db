"""Bad values at the onboarding calls and in the platform's login answer:
each refused at once with one error naming the field, before anything is
stored or sent, instead of being kept and failing somewhere later."""

import json
import os

import numpy
import pytest

from brindlecap import auth
from devtools.platform.testing import DEFAULT_INVITE_CODE, answering_server, new_wallet_key
from wait_support import DEADLINE  # noqa: E402


@pytest.fixture
def a_file(tmp_path):
    path = tmp_path / "plain-file"
    path.write_text("not a directory")
    return str(path)


def test_configure_refuses_data_dirs_where_no_directory_can_be(joinflow, a_file):
    before = joinflow._config["data_dir"]
    # What stays in effect, and so where the next register() would be.
    still = (f" Nothing was changed: the data directory is still "
             f"{joinflow._canonical_data_dir(before)!r}, which register() and search() use until "
             "configure(data_dir=...) names a folder (the one register() made, or a path where "
             "nothing is yet, which register() makes).")
    cases = [
        ("", "data_dir cannot be empty."),
        ("agent\x00dir", "data_dir must not contain a NUL character."),
        ("/dev/null", "data_dir '/dev/null' cannot be a directory: '/dev/null' exists and is "
                      "not a directory." + still),
        (a_file, f"data_dir {a_file!r} cannot be a directory: {a_file!r} exists and is not a "
                 "directory." + still),
        (os.path.join(a_file, "below", "agent"),
         f"data_dir {os.path.join(a_file, 'below', 'agent')!r} cannot be a directory: "
         f"{a_file!r} exists and is not a directory." + still),
    ]
    for value, message in cases:
        with pytest.raises(ValueError) as caught:
            joinflow.configure(data_dir=value)
        assert str(caught.value) == message
        assert joinflow._config["data_dir"] == before


@pytest.mark.parametrize("url, message", [
    ("localhost:32903", "server_url must start with http:// or https://, got 'localhost:32903'"),
    ("127.0.0.1:8000/api", "server_url must start with http:// or https://, got "
                           "'127.0.0.1:8000/api'"),
    # The user part of an address never reaches a message.
    ("agent:s3cret@localhost:1", "server_url must start with http:// or https://, got "
                                 "'***@localhost:1'"),
    ("http://127.0.0.1:99999", "server_url port must be a number from 1 to 65535, got '99999'"),
    ("http://127.0.0.1:-1", "server_url port must be a number from 1 to 65535, got '-1'"),
    ("http://127.0.0.1:0", "server_url port must be a number from 1 to 65535, got '0'"),
    ("https://", "server_url names no host, got 'https://'"),
    ("http://127.0.0.1:8000\r\nX-Injected: 1",
     "server_url must not contain white space or control characters, got "
     "'http://127.0.0.1:8000\\r\\nX-Injected: 1'"),
    ("http://127.0.0.1\n:8000", "server_url must not contain white space or control characters, "
                                "got 'http://127.0.0.1\\n:8000'"),
    ("http://127.0.0.1:8000/\t", "server_url must not contain white space or control "
                                 "characters, got 'http://127.0.0.1:8000/\\t'"),
])
def test_configure_refuses_server_urls_by_name(joinflow, url, message):
    before = joinflow._config["server_url"]
    with pytest.raises(ValueError) as caught:
        joinflow.configure(server_url=url)
    assert str(caught.value) == message
    assert joinflow._config["server_url"] == before


def test_an_ipv6_loopback_address_with_its_port_is_accepted(joinflow):
    joinflow.configure(server_url="http://[::1]:8080")
    assert joinflow._config["server_url"] == "http://[::1]:8080"


def test_configure_bounds_the_named_universe_to_a_folder_name(joinflow):
    joinflow.configure(named_universe="u" * 255)
    assert joinflow._config["named_universe"] == "u" * 255
    for too_long, size in [("u" * 100_000, 100_000), ("é" * 128, 256)]:
        with pytest.raises(ValueError) as caught:
            joinflow.configure(named_universe=too_long)
        assert str(caught.value) == f"named_universe must be at most 255 bytes long, got {size}."
    assert joinflow._config["named_universe"] == "u" * 255
    # The same bound holds for a name the platform offers.
    assert joinflow._safe_named_universe("u" * 256) is None


def api_requests(platform):
    return [e for e in platform.admin.log() if not e["path"].startswith("/_admin")]


@pytest.fixture
def registered(online, platform):
    """A data directory whose wallet is registered, and the platform's request count."""
    online.register(invite_code=DEFAULT_INVITE_CODE)
    return online


@pytest.mark.parametrize("arguments, error, message", [
    ({"invite_code": 1}, TypeError, "invite_code must be text, got int."),
    ({"invite_code": [1]}, TypeError, "invite_code must be text, got list."),
    ({"invite_code": "\x00"}, ValueError,
     "invite_code is not a usable invite code: at most 128 letters, digits, '-' or '_'."),
    ({"invite_code": "A" * (1 << 20)}, ValueError,
     "invite_code is not a usable invite code: at most 128 letters, digits, '-' or '_'."),
    ({"market_id": -1}, ValueError, "market_id must be a positive 64-bit integer, got -1."),
    ({"market_id": 0}, ValueError, "market_id must be a positive 64-bit integer, got 0."),
    ({"market_id": 2 ** 70}, ValueError,
     f"market_id must be a positive 64-bit integer, got {2 ** 70}."),
    ({"market_id": 1.5}, TypeError, "market_id must be an integer, got float 1.5."),
    ({"market_id": True}, TypeError, "market_id must be an integer, got bool True."),
    ({"market_id": "one"}, ValueError, "market_id must be an integer, got 'one'."),
    ({"data_dir": ""}, ValueError, "data_dir cannot be empty."),
    ({"data_dir": "x\x00"}, ValueError, "data_dir must not contain a NUL character."),
    ({"data_dir": 5}, TypeError, "data_dir must be str or PathLike, got int."),
])
def test_register_with_a_stored_key_still_refuses_bad_arguments(registered, platform, arguments,
                                                                 error, message):
    jf = registered
    config = dict(jf._config)
    manager = jf._auth_manager
    requests = len(api_requests(platform))
    with pytest.raises(error) as caught:
        jf.register(**arguments)
    assert str(caught.value) == message
    assert jf._config == config and jf._auth_manager is manager
    # Refused before anything was sent.
    assert len(api_requests(platform)) == requests


@pytest.mark.parametrize("call", ["register", "login"])
@pytest.mark.parametrize("flag, bootstraps", [
    (None, False), (0, False), (numpy.bool_(False), False), (1, True), (numpy.bool_(True), True),
], ids=["None", "0", "numpy-false", "1", "numpy-true"])
def test_the_bootstrap_flag_is_read_for_its_truth(registered, monkeypatch, call, flag,
                                                  bootstraps):
    import sys

    import brindlecap._runtime as rt
    import brindlecap.search_templates as search

    jf = registered
    key = open(os.path.join(jf._config["data_dir"], "wallet.key")).read()
    monkeypatch.setattr(rt, "_runtime", None)
    monkeypatch.setattr(search, "_library_runtime", None, raising=False)
    monkeypatch.delitem(sys.modules, "era_data", raising=False)
    try:
        if call == "register":
            jf.register(bootstrap_runtime=flag)
        else:
            jf.login(key, flag)
        runtime = rt.get_runtime()
        assert (runtime is not None) is bootstraps
        assert (search._library_runtime is not None) is bootstraps
    finally:
        runtime = rt.get_runtime()
        if runtime is not None:
            runtime.sync_manager.stop()
            runtime.search_tracker.close()


def test_register_refuses_a_data_dir_that_is_a_file(joinflow, platform, a_file):
    joinflow.configure(server_url=platform.url)
    with pytest.raises(ValueError, match="^data_dir .* exists and is not a directory"):
        joinflow.register(invite_code=DEFAULT_INVITE_CODE, data_dir=a_file)
    assert open(a_file).read() == "not a directory"


def test_register_keeps_a_market_id_given_as_decimal_text(registered):
    registered.register(market_id=" 7 ")
    assert registered._config["market_id"] == 7


def test_a_registration_acknowledged_before_the_login_failed_keeps_its_key(online, platform):
    # The platform took the wallet, then could not log it in: the key is
    # registered, so it stays for the next start.
    platform.admin.fault("/auth/login", "status", status=503)
    with pytest.raises(auth.PlatformUnavailableError) as caught:
        online.register(invite_code=DEFAULT_INVITE_CODE)
    assert str(caught.value) == f"login at {platform.url!r}: the platform is unavailable (HTTP 503)"
    key = open(os.path.join(online._config["data_dir"], "wallet.key")).read()
    assert len(key) == 64
    online.register()
    assert open(os.path.join(online._config["data_dir"], "wallet.key")).read() == key


@pytest.mark.parametrize("status", [503, 500])
@pytest.mark.parametrize("call, path, what", [
    ("register", "/auth/register", "wallet registration"),
    ("login", "/auth/login", "login"),
])
def test_a_platform_that_answers_with_a_server_error_is_named_not_called_unreachable(
        online, platform, call, path, what, status):
    if call == "login":
        online.register(invite_code=DEFAULT_INVITE_CODE)
        key = open(os.path.join(online._config["data_dir"], "wallet.key")).read()
    before = online._auth_manager

    def attempt():
        if call == "register":
            return online.register(invite_code=DEFAULT_INVITE_CODE)
        return online.login(key)

    platform.admin.fault(path, "status", status=status)
    with pytest.raises(auth.PlatformUnavailableError) as caught:
        attempt()
    assert str(caught.value) == (f"{what} at {platform.url!r}: the platform is unavailable "
                                 f"(HTTP {status})")
    assert caught.value.status_code == status and caught.value.__cause__ is None
    assert not isinstance(caught.value, (ConnectionError, auth.AuthError))
    assert online._auth_manager is before
    # The platform was there all along: the next call goes through.
    assert attempt() and online._auth_manager is not before


@pytest.mark.parametrize("bootstrap", [False, True])
@pytest.mark.parametrize("call", ["register", "login"])
def test_the_platforms_address_with_a_wrong_path_is_named_not_called_refused(
        online, platform, call, bootstrap):
    # A returning agent for login, a new one for register: each given the
    # platform's address with a path after it.
    data_dir = online._config["data_dir"]
    if call == "login":
        online.register(invite_code=DEFAULT_INVITE_CODE)
        key = open(os.path.join(data_dir, "wallet.key")).read()
    before = online._auth_manager
    wrong = platform.url + "/api"
    online.configure(server_url=wrong)
    with pytest.raises(auth.PlatformMismatchError) as caught:
        if call == "register":
            online.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=bootstrap)
        else:
            online.login(key, bootstrap_runtime=bootstrap)
    route = "/api/auth/register" if call == "register" else "/api/auth/login"
    # One line: the address, what answered there and the fix; no "contact
    # support", no "verify your private key".
    assert str(caught.value) == (
        f"The address {wrong!r} does not answer as the Brindlecap platform: POST {route} "
        f"answered HTTP 401 (not_authenticated: a bearer token is required). Check server_url: "
        f"it must be the platform's base address.")
    assert online._auth_manager is before
    if call == "register":
        # No wallet was made on any platform: no key is kept for it.
        assert not os.path.exists(os.path.join(data_dir, "wallet.key"))
    else:
        assert open(os.path.join(data_dir, "wallet.key")).read() == key
    # With the platform's own address the same call goes through.
    online.configure(server_url=platform.url)
    if call == "register":
        assert online.register(invite_code=DEFAULT_INVITE_CODE).address.startswith("0x")
    else:
        assert online.login(key).token


VALID_SECRET = "ab" * 32


@pytest.fixture
def login_server():
    """A server on loopback answering every request with the body it is given."""
    with answering_server() as answer:
        yield lambda text: answer(200, text.encode(), "application/json")


def login_answer(**fields):
    answer = {"token": "tok-123", "expires_at": 4102444800.0, "wallet_secret": VALID_SECRET}
    answer.update(fields)
    return json.dumps(answer)


@pytest.mark.parametrize("text, message", [
    (login_answer(token="tok\r\nX-Injected: 1"),
     "login answer field 'token' holds characters other than visible ASCII"),
    (login_answer(token="tök"), "login answer field 'token' holds characters other than visible ASCII"),
    (login_answer(token="tok en"), "login answer field 'token' holds characters other than visible ASCII"),
    # Made by the test: 8 MB held by every worker from the collection on otherwise.
    (lambda: login_answer(token="t" * (8 << 20)), "login answer field 'token' is longer than 8192 characters"),
    ('{"token": "tok-123", "expires_at": NaN, "wallet_secret": "%s"}' % VALID_SECRET,
     "login answer field 'expires_at' is not a finite number"),
    ('{"token": "tok-123", "expires_at": Infinity, "wallet_secret": "%s"}' % VALID_SECRET,
     "login answer field 'expires_at' is not a finite number"),
    (login_answer(expires_at=10 ** 400), "login answer field 'expires_at' is not a finite number"),
])
def test_a_hostile_login_answer_is_refused_by_field(login_server, text, message):
    text = text() if callable(text) else text
    am = auth.AuthManager(new_wallet_key(), login_server(text))
    with pytest.raises(auth.AuthError) as caught:
        am.authenticate()
    assert str(caught.value) == message and caught.value.reason == "protocol_error"
    with pytest.raises(auth.AuthError, match="^Not authenticated$"):
        am.get_token()


def test_a_login_answer_that_is_no_json_object_is_not_the_platform(login_server):
    # Deeply nested, as a hostile answer may be: decoded without a crash,
    # and named as what it is.
    url = login_server("[" * 100_000 + "]" * 100_000)
    am = auth.AuthManager(new_wallet_key(), url)
    with pytest.raises(auth.PlatformMismatchError) as caught:
        am.authenticate()
    assert str(caught.value) == (
        f"The address {url!r} does not answer as the Brindlecap platform: POST /auth/login "
        f"answered HTTP 200 with a body that is not a JSON object. Check server_url: it must be "
        f"the platform's base address.")
    with pytest.raises(auth.AuthError, match="^Not authenticated$"):
        am.get_token()


@pytest.mark.parametrize("expires_at", [4102444800.0, 1_000_000.0],
                         ids=["ahead", "past on this machine's clock"])
def test_a_well_formed_answer_of_the_same_shape_is_taken(login_server, expires_at):
    am = auth.AuthManager(new_wallet_key(), login_server(login_answer(expires_at=expires_at)))
    am.authenticate()
    assert am.get_token() == "tok-123" and am.get_token_expiry() == expires_at
    assert am.get_wallet_secret() == bytes.fromhex(VALID_SECRET)


_REGISTER = """
import sys
import brindlecap.joinflow as joinflow
from devtools.platform.testing import DEFAULT_INVITE_CODE
joinflow.configure(server_url=sys.argv[1], data_dir=sys.argv[2])
try:
    joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    print("registered")
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
"""


@pytest.mark.parametrize("setting", ["BRINDLECAP_REQUEST_DEADLINE_SECONDS",
                                     "BRINDLECAP_DOWNLOAD_DEADLINE_SECONDS",
                                     "BRINDLECAP_SYNC_DEADLINE_SECONDS"])
def test_a_deadline_setting_padded_with_spaces_is_taken_and_a_bad_one_named_at_the_top(
        platform, tmp_path, setting):
    import subprocess
    import sys
    from pathlib import Path

    root = Path(__file__).resolve().parents[2]
    for value, expected in [(" 120 ", "registered"),
                            ("3 s", f"{setting} must be a positive number of seconds, got '3 s'")]:
        env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
        env["PYTHONPATH"] = str(root) + os.pathsep + env.get("PYTHONPATH", "")
        env[setting] = value
        done = subprocess.run([sys.executable, "-c", _REGISTER, platform.url,
                               str(tmp_path / value.strip().replace(" ", "_"))],
                              capture_output=True, text=True, timeout=DEADLINE, env=env)
        assert done.returncode == 0, done.stderr[-3000:]
        assert expected in done.stdout.splitlines()[-1], (value, done.stdout)


@pytest.mark.parametrize("call, keyword, signature", [
    ("register", "invite", "register(invite_code: Optional[str] = None, data_dir: Optional[str] = "
                           "None, market_id: Optional[int] = None, bootstrap_runtime: bool = False)"),
    ("login", "key", "login(private_key: str, bootstrap_runtime: bool = False)"),
])
def test_a_keyword_the_call_does_not_take_is_said_with_its_signature(joinflow, call, keyword,
                                                                      signature):
    before = dict(joinflow._config)
    with pytest.raises(TypeError) as caught:
        getattr(joinflow, call)(**{keyword: "x"})
    assert str(caught.value) == (f"{call}() got an unexpected keyword argument {keyword!r}; "
                                 f"{signature}")
    assert joinflow._config == before
