"""Onboarding against the loopback platform: register, login, the era's named
universe, the sync and the verified load of the era's vault module; and the
refusals, each leaving nothing half-written."""

import json
import os
import stat
import sys

import pytest

from brindlecap import auth
from brindlecap._local_state_permissions import DATA_DIR_MARK
from brindlecap.sync import SyncManager
from devtools.platform.testing import DEFAULT_INVITE_CODE, new_wallet_key
from wait_support import DEADLINE  # noqa: E402


def data_dir(jf):
    return jf._config["data_dir"]


def wallet_file(jf):
    return os.path.join(data_dir(jf), "wallet.key")


def registrations(platform):
    return [e for e in platform.admin.log() if e.get("path") == "/auth/register"]


def test_fresh_directory_onboards_end_to_end_and_a_second_start_reuses_the_key(online, platform):
    jf = online
    result = jf.register(invite_code=DEFAULT_INVITE_CODE)

    key = open(wallet_file(jf)).read()
    assert len(key) == 64 and int(key, 16) >= 0
    assert stat.S_IMODE(os.stat(wallet_file(jf)).st_mode) == 0o600
    assert result == jf.WalletRegistration(address=jf._auth_manager.get_wallet_address())
    assert auth._active_auth_manager is jf._auth_manager

    universe = jf._resolve_active_named_universe(jf._auth_manager)
    assert jf._config["named_universe"] == universe == jf._config["named_universes"][0]

    SyncManager(data_dir(jf), platform.url, jf._auth_manager.get_token).sync()
    manifest = jf._read_manifest(data_dir(jf))
    modules = jf._load_runtime_modules_from_manifest(data_dir(jf), manifest)
    vault = modules["era_data"]
    assert sys.modules["era_data"] is vault
    (rel, entry), = [(r, e) for r, e in manifest.files.items() if e["kind"] == "runtime_module"]
    assert vault._brindlecap_module_sha256 == entry["sha256"]
    assert vault._brindlecap_module_source_path == os.path.realpath(os.path.join(data_dir(jf), rel))
    backtester = jf._load_per_era_backtester(data_dir(jf))
    assert backtester.__name__ == "brindlecap.simulator_engine.backtest"
    # The data directory never joins the module search path.
    assert os.path.realpath(data_dir(jf)) not in sys.path

    # A second start: the stored key logs in again without an invite code
    # and without registering anew.
    before = len(registrations(platform))
    jf._auth_manager = None
    again = jf.register()
    assert again.address == result.address
    assert open(wallet_file(jf)).read() == key
    assert len(registrations(platform)) == before

    token = jf.login(key)
    assert isinstance(token.token, str) and token.token
    assert "<redacted>" in repr(token) and token.token not in repr(token)


def runtime_bootstrap_present():
    import brindlecap._runtime as rt

    return hasattr(rt, "bootstrap_runtime")


@pytest.mark.skipif(not runtime_bootstrap_present(),
                    reason="the runtime bootstrap has not landed in this tree")
def test_register_with_bootstrap_hands_the_runtime_to_the_search(online):
    import brindlecap._runtime as rt
    import brindlecap.search_templates as search

    online.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    runtime = rt.get_runtime()
    assert runtime is not None and search._library_runtime is runtime
    assert online.ensure_runtime_bootstrapped() is runtime


def test_a_refused_registration_leaves_no_wallet_behind(online):
    with pytest.raises(auth.RegistrationError) as caught:
        online.register(invite_code="NOT-A-CODE")
    assert str(caught.value) == (
        "Registration failed: the invite code is not valid. Contact support if this persists.")
    # What the platform answered, kept for code that branches on it.
    assert (caught.value.reason, caught.value.status_code) == ("invalid_invite_code", 403)
    assert isinstance(caught.value.__cause__, auth.RegistrationError)
    # Only the mark of a data directory the agent made.
    assert os.listdir(data_dir(online)) == [DATA_DIR_MARK]
    assert online._auth_manager is None


@pytest.mark.parametrize("invite", [None, "", "   "])
def test_a_first_registration_without_an_invite_code_makes_nothing(online, invite):
    # No wallet.key and no invite code: nothing to come back to and nothing
    # to register with; the folder may be a mistyped one, so none is made.
    with pytest.raises(ValueError) as caught:
        online.register(invite_code=invite)
    folder = data_dir(online)
    assert str(caught.value).startswith(f"No wallet.key found: {folder!r} is no data directory "
                                        "(there is no such folder). ")
    assert "call register(invite_code=...) or set BRINDLECAP_INVITE_CODE" in str(caught.value)
    assert not os.path.lexists(folder)
    assert online._auth_manager is None


def test_an_unreachable_platform_leaves_no_key_and_names_the_address(joinflow, tmp_path, monkeypatch):
    # register() before configure(data_dir=...): the home directory's data
    # directory. Nothing listens at the address, so the platform never saw
    # the generated key and no identity is kept.
    import socket

    monkeypatch.setenv("HOME", str(tmp_path))
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    joinflow.configure(server_url=f"http://127.0.0.1:{port}")
    with pytest.raises(ConnectionError) as caught:
        joinflow.register(invite_code=DEFAULT_INVITE_CODE)
    assert str(caught.value) == (
        "Cannot reach Brindlecap server. Check your network connection and try again. "
        f"Tried 'http://127.0.0.1:{port}'; if the platform runs elsewhere, call "
        "configure(server_url=...) first.")
    assert os.listdir(tmp_path / ".brindlecap") == [DATA_DIR_MARK]
    assert joinflow._auth_manager is None


@pytest.mark.parametrize("call", ["register", "login"])
def test_https_at_a_plain_http_platform_says_the_handshake_failed_and_asks_for_http(
        joinflow, platform, tmp_path, call):
    # The package's own TLS client against the loopback platform, which
    # serves plain HTTP: a server answers, and the handshake fails.
    plain = platform.url
    assert plain.startswith("http://")
    https = "https://" + plain.removeprefix("http://")
    joinflow.configure(server_url=https, data_dir=str(tmp_path / "agent"))
    with pytest.raises(ConnectionError) as caught:
        if call == "register":
            joinflow.register(invite_code=DEFAULT_INVITE_CODE)
        else:
            joinflow.login(new_wallet_key())
    said = str(caught.value)
    assert said.startswith(
        "Cannot reach Brindlecap server. Check your network connection and try again. "
        f"Tried {https!r}: a server answered there, but the TLS handshake failed ("), said
    assert said.endswith(f"). Is the platform served over http://? Then its address is {plain!r}."), said
    assert "configure(server_url=...)" not in said
    assert joinflow._auth_manager is None
    # The address it names is the platform's: the same call there goes through.
    joinflow.configure(server_url=plain)
    joinflow.register(invite_code=DEFAULT_INVITE_CODE)
    assert joinflow._auth_manager is not None


def http_cause(caught):
    import urllib.error

    cause = caught.value.__cause__
    assert isinstance(cause, urllib.error.HTTPError), repr(cause)
    return cause.code


def test_an_expired_token_is_refused_at_the_era_endpoint(online, platform):
    online.register(invite_code=DEFAULT_INVITE_CODE)
    platform.admin.set_token_ttl(3600, expire_now=True)
    before = dict(online._config)
    with pytest.raises(RuntimeError, match=r"^Registration bootstrap failed to fetch /eras\.$") as caught:
        online._resolve_active_named_universe(online._auth_manager)
    assert http_cause(caught) == 401
    assert online._config == before


def test_a_redirect_to_another_origin_is_refused_and_the_token_stays_home(online, platform):
    online.register(invite_code=DEFAULT_INVITE_CODE)
    platform.admin.fault("/eras", "redirect", location="http://127.0.0.2:9/eras")
    before = dict(online._config)
    with pytest.raises(RuntimeError, match=r"^Registration bootstrap failed to fetch /eras\.$") as caught:
        online._resolve_active_named_universe(online._auth_manager)
    assert http_cause(caught) == 302
    assert online._config == before
    assert [e["path"] for e in platform.admin.log()][-1] == "/eras"


@pytest.mark.parametrize("options, message, code", [
    ({"status": 503}, "Registration bootstrap failed to fetch /eras.", 503),
    ({"status": 404}, "Registration bootstrap failed to fetch /eras.", 404),
])
def test_an_error_status_of_the_era_endpoint_is_a_failed_fetch_caused_by_it(online, platform, options, message,
                                                                            code):
    online.register(invite_code=DEFAULT_INVITE_CODE)
    platform.admin.fault("/eras", "status", **options)
    with pytest.raises(RuntimeError) as caught:
        online._resolve_active_named_universe(online._auth_manager)
    assert str(caught.value) == message and http_cause(caught) == code
    assert "named_universes" not in online._config


def test_a_completed_answer_other_than_200_names_its_status(online, platform):
    online.register(invite_code=DEFAULT_INVITE_CODE)
    platform.admin.fault("/eras", "body", status=204, text="")
    with pytest.raises(RuntimeError) as caught:
        online._resolve_active_named_universe(online._auth_manager)
    assert str(caught.value) == "Registration bootstrap failed to fetch /eras: HTTP 204."
    assert caught.value.__cause__ is None


def test_the_transport_rule_is_judged_when_the_era_request_is_sent(online):
    online.register(invite_code=DEFAULT_INVITE_CODE)
    # A server address changed behind configure's back is judged again
    # before the token leaves.
    online._config["server_url"] = "http://example.invalid"
    with pytest.raises(RuntimeError, match=r"^Registration bootstrap failed to fetch /eras\.$") as caught:
        online._fetch_eras_payload(online._auth_manager)
    assert isinstance(caught.value.__cause__, ValueError)


@pytest.mark.parametrize("action, options, message", [
    ("body", {"text": "not json"}, "Registration bootstrap received invalid /eras JSON."),
    ("body", {"text": "[1, 2]"}, "Registration bootstrap received invalid /eras payload."),
    ("body", {"text": "{}"}, "Registration bootstrap /eras payload is missing eras_by_market."),
    ("body", {"text": json.dumps({"eras_by_market": {"2": []}})},
     "Registration bootstrap found no eras for market_id=1."),
    ("body", {"text": json.dumps({"eras_by_market": {"1": [{"state": "active"}]}})},
     "Registration bootstrap expected at least one active named universe from /eras."),
])
def test_era_endpoint_failures_name_the_fault(online, platform, action, options, message):
    online.register(invite_code=DEFAULT_INVITE_CODE)
    platform.admin.fault("/eras", action, **options)
    with pytest.raises(RuntimeError) as caught:
        online._resolve_active_named_universe(online._auth_manager)
    assert str(caught.value) == message
    assert "named_universes" not in online._config


def backups(jf):
    return sorted(n for n in os.listdir(data_dir(jf)) if n.startswith("wallet.key.") and n.endswith(".bak"))


def test_login_stores_the_supplied_key_and_keeps_a_different_old_one_aside(online, platform, caplog):
    first = online.register(invite_code=DEFAULT_INVITE_CODE)
    stored = open(wallet_file(online)).read()

    other = new_wallet_key()
    with pytest.raises(auth.AuthError, match="^Authentication failed. Verify your private key"):
        online.login(other)  # never registered
    assert open(wallet_file(online)).read() == stored and backups(online) == []

    from devtools.platform.testing import register_wallet

    register_wallet(platform, other)
    with caplog.at_level("WARNING", logger="brindlecap.joinflow"):
        online.login("0x" + other)
    address = online._auth_manager.get_wallet_address()
    assert address != first.address
    # The file holds the key the agent logged in with, as it was passed...
    assert open(wallet_file(online)).read() == "0x" + other
    assert stat.S_IMODE(os.stat(wallet_file(online)).st_mode) == 0o600
    # ...and the earlier identity is kept, owner-only, beside it, where the log says.
    [backup] = backups(online)
    backup_path = os.path.join(data_dir(online), backup)
    assert open(backup_path).read() == stored
    assert stat.S_IMODE(os.stat(backup_path).st_mode) == 0o600
    assert any(backup_path in r.getMessage() and wallet_file(online) in r.getMessage() for r in caplog.records)
    assert [n for n in os.listdir(data_dir(online)) if n.endswith(".tmp")] == []

    # The next start acts as the identity that logged in.
    online._auth_manager = None
    assert online.register().address == address
    # The same key again moves nothing aside.
    online.login("0x" + other)
    assert len(backups(online)) == 1

    with pytest.raises(ValueError, match="^Invalid private key format"):
        online.login(None)
    with pytest.raises(ValueError, match="^Invalid private key format"):
        online.login("12")


def test_each_replaced_key_gets_a_backup_of_its_own(online, platform):
    from devtools.platform.testing import register_wallet

    online.register(invite_code=DEFAULT_INVITE_CODE)
    keys = [open(wallet_file(online)).read()]
    for _ in range(2):
        key = new_wallet_key()
        register_wallet(platform, key)
        online.login(key)
        keys.append(key)
    # Two replacements within the same second still leave two backups.
    kept = sorted(open(os.path.join(data_dir(online), n)).read() for n in backups(online))
    assert kept == sorted(keys[:2])
    assert open(wallet_file(online)).read() == keys[2]


def logins(platform):
    return [e for e in platform.admin.log() if e.get("path") == "/auth/login"]


def test_switching_between_keys_keeps_one_backup_per_key(online, platform):
    from devtools.platform.testing import register_wallet

    online.register(invite_code=DEFAULT_INVITE_CODE)
    first = open(wallet_file(online)).read()
    keys = [new_wallet_key(), new_wallet_key()]
    for key in keys:
        register_wallet(platform, key)
    for i in range(150):
        key = keys[i % 2]
        online.login(key.upper() if i % 3 == 0 else key)  # the same key, written otherwise
    assert open(wallet_file(online)).read().lower() == keys[1]
    kept = sorted(open(os.path.join(data_dir(online), n)).read().lower() for n in backups(online))
    assert kept == sorted([first, *keys])


FAILING_WRITES = """
import json, resource, signal, sys
import brindlecap.joinflow as jf
jf.configure(server_url=sys.argv[1], data_dir=sys.argv[2])
# No file may grow from here on: every write of the key's backup fails.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    jf.login(sys.argv[3])
except Exception as exc:
    print(json.dumps([type(exc).__name__, str(exc)]))
else:
    print(json.dumps(None))
"""


def test_a_key_that_cannot_be_kept_aside_refuses_the_login_before_the_platform_hears_of_it(
        online, platform):
    import subprocess

    from devtools.platform.testing import register_wallet

    online.register(invite_code=DEFAULT_INVITE_CODE)
    stored = open(wallet_file(online)).read()
    other = new_wallet_key()
    register_wallet(platform, other)
    before = len(logins(platform))
    done = subprocess.run([sys.executable, "-c", FAILING_WRITES, platform.url, data_dir(online),
                           other], capture_output=True, text=True, timeout=DEADLINE,
                          env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    assert done.returncode == 0, done.stderr
    kind, message = json.loads(done.stdout.splitlines()[-1])
    assert kind == "OSError"
    assert message == f"Cannot back up wallet at {wallet_file(online)}. Check directory permissions."
    # The platform was never asked, and the file still names the identity it last saw.
    assert len(logins(platform)) == before
    assert open(wallet_file(online)).read() == stored
    assert backups(online) == [] and [n for n in os.listdir(data_dir(online)) if n.endswith(".tmp")] == []


@pytest.mark.parametrize("call", [lambda jf: jf.login(), lambda jf: jf.login(bootstrap_runtime=False)],
                         ids=["no-arguments", "keyword-only"])
def test_a_login_without_its_key_names_the_argument_and_the_file_and_the_call_it_names_logs_in(
        online, platform, call):
    jf = online
    first = jf.register(invite_code=DEFAULT_INVITE_CODE)
    jf._auth_manager = None
    with pytest.raises(TypeError) as caught:
        call(jf)
    text = str(caught.value)
    assert text.startswith("login() takes at least 1 positional argument (")
    assert "login()'s argument is the wallet's private key, private_key" in text
    assert f"keeps it in {wallet_file(jf)!r}" in text and "does not exist yet" not in text
    assert "call register() (no invite code is needed)" in text
    # Nothing was made or changed by the refusal; the call it names comes back.
    assert jf._auth_manager is None
    assert jf.register().address == first.address
    assert jf.login(private_key=open(wallet_file(jf)).read()).token


def test_a_login_without_its_key_in_a_fresh_directory_says_there_is_no_key_file_yet(joinflow, tmp_path):
    joinflow.configure(data_dir=str(tmp_path / "fresh"))
    with pytest.raises(TypeError) as caught:
        joinflow.login()
    key_file = os.path.join(os.path.realpath(tmp_path / "fresh"), "wallet.key")
    assert f"keeps it in {key_file!r}, which does not exist yet" in str(caught.value)
    assert not os.path.exists(tmp_path / "fresh")


def test_login_stores_the_key_of_a_fresh_directory(joinflow, platform, tmp_path):
    from devtools.platform.testing import register_wallet

    key = new_wallet_key()
    register_wallet(platform, key)
    joinflow.configure(server_url=platform.url, data_dir=str(tmp_path / "fresh"))
    joinflow.login("0x" + key)
    assert open(wallet_file(joinflow)).read() == "0x" + key
    assert stat.S_IMODE(os.stat(wallet_file(joinflow)).st_mode) == 0o600


def test_ensure_runtime_bootstrapped_without_a_wallet(joinflow):
    assert joinflow.ensure_runtime_bootstrapped(strict=False) is None
    with pytest.raises(auth.AuthError, match=r"^No wallet initialized\. Call register\(\) or login\(\) first\.$"):
        joinflow.ensure_runtime_bootstrapped()


def test_a_strict_hand_off_names_the_failed_bootstrap(online, platform):
    online.register(invite_code=DEFAULT_INVITE_CODE)
    online._resolve_active_named_universe(online._auth_manager)
    platform.admin.fault("/sync/*", "status", status=403, times=50)
    with pytest.raises(RuntimeError, match="^Brindlecap registration authenticated, but runtime "
                                           "data bootstrap failed: ") as caught:
        online._propagate_auth(online._auth_manager, strict=True)
    assert caught.value.__cause__ is not None
    # Not strict: the local bootstrap needs an era configuration, so none.
    assert online._propagate_auth(online._auth_manager) is None


def test_the_hand_off_reaches_search_and_simulation_with_a_built_runtime(online, monkeypatch):
    """Phases 3 and 4 of the hand-off with the runtime the bootstrap returns."""
    import types

    import brindlecap
    import brindlecap._runtime as rt
    import brindlecap.search_templates as search
    import brindlecap.simulate_signal as sim

    online.register(invite_code=DEFAULT_INVITE_CODE)
    adapter = types.SimpleNamespace(
        compute_search_plan=lambda: None, make_lotrunner_cls=lambda: "Lots",
        correlate_per_pool=lambda: None, compute_mi_per_pool=lambda: None)
    sync_manager = online._LocalRuntimeSyncManager({})
    runtime = types.SimpleNamespace(
        evaluator=adapter, sync_manager=sync_manager, vault="vault", search_tracker="tracker",
        era_thread="era", epochspec={}, load_vocabulary=lambda: None, data_dir="/d",
        registry="registry", vocabulary_raw={"raw": 1}, runtime_freshness_guard="guard")
    calls = []
    monkeypatch.setattr(rt, "bootstrap_runtime",
                        lambda am, config, loader: calls.append((am, config, loader)) or runtime,
                        raising=False)
    monkeypatch.setattr(search, "_library_runtime", None, raising=False)
    monkeypatch.setattr(sim, "_singletons", {})
    monkeypatch.setattr(brindlecap, "simulate_signal", sim)
    assert online._propagate_auth(online._auth_manager, strict=True) is runtime
    (am, config, loader), = calls
    assert am is online._auth_manager and config is online._config
    assert loader is online._load_per_era_backtester
    assert search._library_runtime is runtime
    assert sim._singletons["backtester"] is adapter and sim._singletons["dagaudit"] is None
    assert sim._singletons["useful_signal_metadata"] == {} and sim._singletons["BatchOrchestrator_cls"] == "Lots"
    assert len(sim._singletons) == 19


@pytest.mark.skipif(not runtime_bootstrap_present(),
                    reason="the runtime bootstrap has not landed in this tree")
def test_without_the_platform_the_runtime_is_assembled_from_the_synced_directory(online, platform):
    import brindlecap._runtime as rt
    import brindlecap.search_templates as search

    online.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    online._config["epochspec"] = dict(rt.get_runtime().epochspec)
    platform.admin.fault("/sync/*", "status", status=403, times=50)

    runtime = online._propagate_auth(online._auth_manager)
    assert type(runtime.sync_manager) is online._LocalRuntimeSyncManager
    assert rt.get_runtime() is runtime and search._library_runtime is runtime
    assert runtime.named_universes == (online._config["named_universe"],)
    assert runtime.sync_manager.get_manifest().era_number == runtime.era_number
    assert sys.modules["era_data"]._brindlecap_module_sha256


@pytest.mark.parametrize("bootstrap_fails", [False, True])
def test_an_era_rebuild_waits_a_bounded_time_for_a_bootstrap_on_another_thread(
        joinflow, monkeypatch, bootstrap_fails):
    """The era transition rebuilds the runtime with its own lock held, while a
    bootstrap on another thread may hold the runtime lock and wait for that
    transition: the rebuild gives up after its wait instead of deadlocking,
    and a rebuild that fails leaves the runtime lock free."""
    import threading
    import time

    import brindlecap._runtime as rt

    calls = []

    def propagate(am, strict=False):
        calls.append(strict)
        if bootstrap_fails:
            raise RuntimeError("no data for the era")
        return "runtime"

    monkeypatch.setattr(joinflow, "_auth_manager", object())
    monkeypatch.setattr(joinflow, "_propagate_auth", propagate)
    monkeypatch.setattr(joinflow, "_ERA_REBUILD_LOCK_WAIT", 0.2)
    held, done = threading.Event(), threading.Event()

    def bootstrapping():
        with rt._runtime_lock:
            held.set()
            done.wait(10)

    other = threading.Thread(target=bootstrapping)
    other.start()
    try:
        assert held.wait(DEADLINE)
        began = time.monotonic()
        with pytest.raises(RuntimeError, match="^the runtime for era 8 was not rebuilt: "
                                               "another thread is bootstrapping it$"):
            joinflow._rebuild_runtime_for_era(8)
        assert time.monotonic() - began < 5 and calls == []
    finally:
        done.set()
        other.join()

    if bootstrap_fails:
        with pytest.raises(RuntimeError, match="no data for the era"):
            joinflow._rebuild_runtime_for_era(8)
    else:
        assert joinflow._rebuild_runtime_for_era(8) == "runtime"
    assert calls == [True]
    # Another thread can take the runtime lock at once: the rebuild let it go.
    taken = []

    def probe():
        if rt._runtime_lock.acquire(timeout=1):
            rt._runtime_lock.release()
            taken.append(True)

    prober = threading.Thread(target=probe)
    prober.start()
    prober.join()
    assert taken == [True]
