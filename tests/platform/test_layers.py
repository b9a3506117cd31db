import base64
import errno
import hashlib
import importlib.metadata
import json
import os
import signal
import stat
import subprocess
import sys
import threading
import urllib.request
from pathlib import Path

import pytest

from brindlecap import _client_manifest, _sync_progress, callbacks, obfuscation
from brindlecap import runtime_module_freshness as freshness
from brindlecap.sync_backoff import SyncBackoffCancelled, SyncBackoffPolicy, backoff_context
from wait_support import DEADLINE  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]


# ---------------------------------------------------------------- back-off


def test_back_off_grows_to_its_cap_and_jitters_around_the_nominal_wait():
    policy = SyncBackoffPolicy(base_seconds=1.0, factor=2.0, max_seconds=10.0, jitter=0.25)
    assert [policy.delay_seconds(a, random_fraction=0.5) for a in range(6)] == [1, 2, 4, 8, 10, 10]
    assert policy.delay_seconds(2, random_fraction=0.0) == 3.0
    assert policy.delay_seconds(2, random_fraction=1.0) == 5.0
    assert policy.delay_seconds(-3, random_fraction=0.5) == 1.0
    assert policy.delay_seconds(10_000, random_fraction=0.5) == 10.0
    assert all(0.75 <= SyncBackoffPolicy().delay_seconds(0) <= 1.25 for _ in range(50))


def test_sleep_outside_a_scope_waits_once_and_inside_one_can_be_cancelled(tmp_path):
    slept = []
    SyncBackoffPolicy().sleep(3.0, sleep=slept.append)
    assert slept == [3.0]

    calls = []
    stop = threading.Event()

    def fake_sleep(seconds):
        calls.append(seconds)
        if len(calls) == 3:
            stop.set()

    with backoff_context(data_dir=str(tmp_path), surface="background_worker", stop_requested=stop.is_set):
        with pytest.raises(SyncBackoffCancelled):
            SyncBackoffPolicy().sleep(60.0, sleep=fake_sleep)
        with pytest.raises(SyncBackoffCancelled):  # a stop already asked for ends the next wait at once
            SyncBackoffPolicy().sleep(1.0, sleep=fake_sleep)
    assert len(calls) == 3
    progress = json.loads((tmp_path / "sync-progress.json").read_text())
    assert progress["phase"] == "backoff" and progress["backoff"]["surface"] == "background_worker"
    # Out of the scope, waits are plain again.
    SyncBackoffPolicy().sleep(0.5, sleep=slept.append)
    assert slept[-1] == 0.5
    with pytest.raises(TypeError):
        with backoff_context(stop_requested=True):
            pass


# ---------------------------------------------------------------- progress helpers


@pytest.mark.parametrize("entry, expected", [
    ({"size": 10}, (True, 10)),
    ({"size": 0}, (True, 0)),
    ({"size": 12.0}, (True, 12)),
    ({"size": 1.5}, (False, 0)),
    ({"size": -1}, (False, 0)),
    ({"size": True}, (False, 0)),
    ({"size": "10"}, (False, 0)),
    ({}, (False, 0)),
    ("not a mapping", (False, 0)),
])
def test_manifest_file_size(entry, expected):
    assert _sync_progress.manifest_file_size(entry) == expected


@pytest.mark.parametrize("completed, total, known, percent, phase", [
    (50, 200, True, 25.0, "downloading"),
    (200, 200, True, 100.0, "ready"),
    (300, 200, True, 100.0, "ready"),
    (0, 0, True, 100.0, "ready"),
    (10, 200, False, None, "syncing"),
])
def test_progress_percent_and_phase(completed, total, known, percent, phase):
    value = _sync_progress.progress_percent(completed, total, known)
    assert value == percent
    assert _sync_progress.progress_phase(value, known) == phase


# ---------------------------------------------------------------- freshness


@pytest.mark.parametrize("kind, path, name", [
    ("runtime_module", "runtime/era_data-manylinux_2_17_x86_64.so", "era_data"),
    ("runtime_module", "runtime/era_data.cpython-311-x86_64-linux-gnu.so", "era_data"),
    ("backtester_runtime_module", "runtime/whatever.so", "backtester"),
    ("runtime_module", "runtime/-bad.so", None),
    ("feature", "features/core/signal_is/x.arrow", None),
    (7, "x.so", None),
])
def test_runtime_module_kinds_and_names(kind, path, name):
    assert freshness.runtime_module_name_from_kind(kind, path) == name
    assert freshness.is_runtime_module_kind(kind) == str(kind).endswith("runtime_module")


def fake_install(tmp_path, content: bytes, recorded: bytes):
    site = tmp_path / "site"
    (site / "brindlecap").mkdir(parents=True)
    (site / "brindlecap" / "_mod.so").write_bytes(content)
    info = site / "brindlecap-0.0.dist-info"
    info.mkdir()
    digest = base64.urlsafe_b64encode(hashlib.sha256(recorded).digest()).rstrip(b"=").decode()
    (info / "METADATA").write_text("Name: brindlecap\nVersion: 0.0\n")
    (info / "RECORD").write_text(f"brindlecap/_mod.so,sha256={digest},{len(recorded)}\n"
                                 "brindlecap/__init__.py,,\n")
    return importlib.metadata.PathDistribution(info)


def test_installed_modules_are_checked_against_their_recorded_digests(tmp_path, monkeypatch):
    good = fake_install(tmp_path / "good", b"module bytes", b"module bytes")
    monkeypatch.setattr(freshness.importlib.metadata, "distribution", lambda name: good)
    assert freshness.verify_wheel_module_hashes() == {"checked": 1, "skipped": None}
    tampered = fake_install(tmp_path / "bad", b"module bytes, changed", b"module bytes")
    monkeypatch.setattr(freshness.importlib.metadata, "distribution", lambda name: tampered)
    with pytest.raises(freshness.WheelModuleHashMismatch, match="_mod.so"):
        freshness.verify_wheel_module_hashes()


def test_guard_reloads_a_refreshed_module_for_its_consumers():
    loaded = []

    def loader(name, sha):
        loaded.append((name, sha))
        return f"module {name}@{sha}"

    class Adapter:
        def refresh_runtime_module(self, kind, module, attribute="raw_backtester"):
            self.refreshed = (kind, module, attribute)

    class Record:
        raw_backtester = None

    guard = freshness.RuntimeFreshnessGuard(data_dir="/nowhere", module_loader=loader)
    adapter, record = Adapter(), Record()
    guard.record_loaded_module("vault", "e" * 64, module="initialised vault")
    guard.note_runtime_module_synced("vault", "f" * 64)
    guard.ensure_fresh_before_evaluation()
    # No consumer takes a new vault: it is not reloaded under the running one.
    assert loaded == [] and guard.snapshot.pending_module_shas == {"vault": "f" * 64}
    guard.record_loaded_module("era_data", "a" * 64, module="old")
    guard.register_module_consumer("era_data", adapter, "raw_backtester")
    guard.register_module_consumer("era_data", record, "raw_backtester")
    guard.note_runtime_module_synced("era_data", "a" * 64)  # same digest: nothing to do
    guard.note_runtime_module_synced("other", "c" * 64)  # not in use: nothing to do
    guard.ensure_fresh_before_backtest()
    assert loaded == []
    guard.note_runtime_module_synced("era_data", "b" * 64)
    assert guard.snapshot.pending_module_shas == {"vault": "f" * 64, "era_data": "b" * 64}
    guard.ensure_fresh_before_evaluation()
    assert loaded == [("era_data", "b" * 64)]
    assert adapter.refreshed == ("era_data", "module era_data@" + "b" * 64, "raw_backtester")
    assert record.raw_backtester == "module era_data@" + "b" * 64
    assert guard.snapshot.loaded_module_shas["era_data"] == "b" * 64


# ---------------------------------------------------------------- client manifest, events, vocabulary


def write_manifest(data_dir: Path, **fields):
    data_dir.mkdir(parents=True, exist_ok=True)
    (data_dir / "manifest.json").write_text(json.dumps(fields))


@pytest.mark.parametrize("fields, ask, expected", [
    ({"version": 3, "market_id": 1, "era_number": 7}, {}, (3, 1, 7)),
    ({"version": 3, "market_id": 1, "era_number": 7}, {"market_id": 1, "era_number": "7"}, (3, 1, 7)),
    ({"version": 3, "market_id": 1, "era_number": 7}, {"era_number": 8}, None),
    ({"version": 3, "market_id": 1, "era_number": 7}, {"market_id": 2}, None),
    ({"version": True, "market_id": 1, "era_number": 7}, {}, None),
    ({"version": 0, "market_id": 1, "era_number": 7}, {}, None),
    ({"market_id": 1, "era_number": 7}, {}, None),
])
def test_local_client_manifest(tmp_path, fields, ask, expected):
    write_manifest(tmp_path / "d", **fields)
    got = _client_manifest.local_client_manifest_metadata(str(tmp_path / "d"), **ask)
    if expected is None:
        assert got == {}
    else:
        assert got == dict(zip(("client_manifest_version", "client_manifest_market_id",
                                "client_manifest_era_number"), expected))


def test_local_client_manifest_absent_or_broken(tmp_path):
    assert _client_manifest.local_client_manifest_metadata(str(tmp_path / "none")) == {}
    assert _client_manifest.local_client_manifest_metadata("") == {}
    (tmp_path / "manifest.json").write_text("[1, 2]")
    with pytest.raises(ValueError):
        _client_manifest.local_client_manifest_metadata(str(tmp_path))
    (tmp_path / "manifest.json").write_text("{not json")
    with pytest.raises(ValueError):
        _client_manifest.local_client_manifest_metadata(str(tmp_path))


def test_events_are_appended_owner_only(tmp_path):
    data = tmp_path / "data"
    callbacks.emit_event(data_dir=str(data), event_type="failure", severity="fatal",
                         payload={"code": "X", "recovery": "y", "message": "z"})
    callbacks.emit_event(data_dir=str(data), event_type="note", payload=None)
    callbacks.emit_event(data_dir=None, event_type="note")
    lines = [json.loads(line) for line in (data / callbacks.EVENTS_FILE).read_text().splitlines()]
    assert [(e["event_type"], e["severity"]) for e in lines] == [("failure", "fatal"), ("note", "info")]
    assert lines[0]["payload"] == {"code": "X", "recovery": "y", "message": "z"}
    assert stat.S_IMODE(os.stat(data / callbacks.EVENTS_FILE).st_mode) == 0o600


def _no_descriptor_left():
    """The soft open-file limit below every descriptor but the standard
    three (those open in a row from 0), for the block of a `with`."""
    import contextlib
    import resource

    taken = {int(n) for n in os.listdir("/proc/self/fd")}
    limit = next(fd for fd in range(4) if fd not in taken or fd == 3)

    @contextlib.contextmanager
    def block():
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
        try:
            yield
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    return block()


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc/self/fd")
@pytest.mark.skipif(os.environ.get("BRINDLECAP_SANITIZE") == "1",
                    reason="the sanitizer runtime needs descriptors of its own")
@pytest.mark.parametrize("then, written", [
    ("held", True),
    ("replaced-at-its-path", False),
    ("let-go", False),
])
def test_an_event_goes_through_the_events_file_held_open_when_no_descriptor_is_left(
        tmp_path, then, written):
    data = tmp_path / "data"
    reserve = callbacks.reserve_events(str(data))
    path = data / callbacks.EVENTS_FILE
    assert reserve is not None and path.exists() and path.read_text() == ""
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    if then == "replaced-at-its-path":
        os.rename(path, data / "kept")
        path.write_text("")
    elif then == "let-go":
        reserve.close()
    failed = None
    with _no_descriptor_left():
        try:
            callbacks.emit_event(data_dir=str(data), event_type="failure", severity="fatal",
                                 payload={"code": "X"})
        except OSError as exc:
            failed = exc.errno
    reserve.close()
    lines = path.read_text().splitlines()
    if written:
        assert failed is None and [json.loads(line)["payload"] for line in lines] == [{"code": "X"}]
    else:
        # Never into a file that is no longer the events file, nor into one let go.
        assert failed == errno.EMFILE and lines == [], (failed, lines)
        if then == "replaced-at-its-path":
            assert (data / "kept").read_text() == ""


def test_only_a_regular_events_file_is_held_open(tmp_path):
    # A FIFO at the events file's path holds up no search that starts.
    data = tmp_path / "data"
    data.mkdir()
    os.mkfifo(data / callbacks.EVENTS_FILE)
    with pytest.raises(OSError) as info:
        callbacks.reserve_events(str(data))
    assert info.value.errno == errno.ENXIO
    assert callbacks.reserve_events(None) is None


def test_vocabulary_is_read_only_when_it_matches_the_synced_digest(tmp_path):
    text = json.dumps({"era_number": 7, "features": []}).encode()
    folder = tmp_path / "features" / "core"
    folder.mkdir(parents=True)
    (folder / "vocabulary.json").write_bytes(text)
    assert obfuscation.load_vocabulary(tmp_path, "core")["era_number"] == 7  # no manifest: no digest
    rel = "features/core/vocabulary.json"
    write_manifest(tmp_path, files={rel: {"sha256": hashlib.sha256(text).hexdigest()}})
    assert obfuscation.load_vocabulary(tmp_path, "core")["era_number"] == 7
    write_manifest(tmp_path, files={rel: {"sha256": "0" * 64}})
    with pytest.raises(ValueError, match="SHA-256"):
        obfuscation.load_vocabulary(tmp_path, "core")
    with pytest.raises(ValueError):
        obfuscation.load_vocabulary(tmp_path, "../core")


def test_obfuscation_manager_hands_out_copies():
    manager = obfuscation.ObfuscationManager(json.dumps({"features": [{"name": "a"}]}), 7, "core")
    vocabulary = manager.get_vocabulary()
    vocabulary["features"].append({"name": "b"})
    assert manager.get_vocabulary() == {"features": [{"name": "a"}]}
    assert (manager.era_number, manager.named_universe) == (7, "core")
    assert obfuscation.ObfuscationManager(None, 7, "core").get_vocabulary() == {}
    for bad in ("[1]", "{broken", 42):
        with pytest.raises((ValueError, TypeError)):
            obfuscation.ObfuscationManager(bad, 7, "core")


# ---------------------------------------------------------------- the command line


def test_serve_prints_its_address_and_serves_until_terminated(era_root):
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    child = subprocess.Popen([sys.executable, "-m", "devtools.platform", "serve", "--root", str(era_root)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=ROOT)
    try:
        started = json.loads(child.stdout.readline())
        assert started["url"].startswith("http://127.0.0.1:") and started["pid"] == child.pid
        with urllib.request.urlopen(started["url"] + "/health", timeout=10) as response:
            assert json.loads(response.read())["status"] == "ok"
        from devtools.platform import AdminClient

        assert AdminClient(started["url"], started["admin_token"]).summary()["active_era"] == 7
        with pytest.raises(urllib.error.HTTPError) as refused:
            AdminClient(started["url"], "wrong").summary()
        assert refused.value.code == 403
    finally:
        child.send_signal(signal.SIGTERM)
        child.wait(timeout=DEADLINE)
    assert child.returncode == 0


# ---------------------------------------------------------------- names the library reaches

REACHED_BY_CALLERS = [
    ("brindlecap.auth", "AuthManager AuthError RegistrationError InvalidKeyError get_token "
                        "_set_active_auth_manager _normalize_invite_code _validate_server_url"),
    ("brindlecap.sync", "CURRENT_PLATFORM SyncError SyncUnavailableError SyncManager"),
    ("brindlecap.sync.SyncManager",
     "get_or_create sync needs_sync get_manifest ensure_manifest_file_available add_active_feature_paths "
     "request_for_sync acquire release is_alive start _start_internal register_era_callback "
     "unregister_era_callback run_handle_era_transition"),
    ("brindlecap.sync_backoff", "SyncBackoffPolicy SyncBackoffCancelled backoff_context"),
    ("brindlecap._sync_progress", "manifest_file_size progress_percent progress_phase"),
    ("brindlecap.submit", "SignalServiceClient SubmissionReceipt SubmissionStatus SubmissionRejectedError"),
    ("brindlecap.submit.SignalServiceClient",
     "submit_signal submit_strategy get_signal_status close _idempotency_key_for_body"),
    ("brindlecap.callbacks", "emit_event"),
    ("brindlecap._client_manifest", "local_client_manifest_metadata"),
    ("brindlecap.runtime_module_freshness",
     "RUNTIME_MODULE_KIND_SUFFIX RuntimeFreshnessGuard is_runtime_module_kind runtime_module_name_from_kind "
     "verify_wheel_module_hashes"),
    ("brindlecap.runtime_module_freshness.RuntimeFreshnessGuard",
     "record_loaded_data_artifact record_loaded_module register_module_consumer "
     "register_data_artifact_consumer ensure_fresh_before_evaluation ensure_fresh_before_backtest snapshot"),
    ("brindlecap.obfuscation", "load_vocabulary ObfuscationManager"),
]


@pytest.mark.parametrize("owner, names", REACHED_BY_CALLERS, ids=[o for o, _ in REACHED_BY_CALLERS])
def test_names_the_library_reaches_are_there(owner, names):
    import importlib

    parts = owner.split(".")
    for split in range(len(parts), 0, -1):
        try:
            target = importlib.import_module(".".join(parts[:split]))
        except ImportError:
            continue
        for name in parts[split:]:
            target = getattr(target, name)
        break
    assert [name for name in names.split() if not hasattr(target, name)] == []


# ---------------------------------------------------------------- deadlines


class TricklingServer:
    """A platform that accepts every connection and answers one byte every
    EVERY seconds, for ever: in the head of the answer, or in a body of no
    declared length after a complete head."""

    EVERY = 0.05

    def __init__(self, where):
        import socket

        self.where = where
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.closed = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self.closed.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._trickle, args=(conn,), daemon=True).start()

    def _trickle(self, conn):
        with conn:
            try:
                conn.recv(65536)
                if self.where == "handshake":
                    # The head of a TLS handshake record of 16 KiB, whose
                    # bytes then come one at a time.
                    conn.sendall(b"\x16\x03\x03\x40\x00")
                    while not self.closed.wait(self.EVERY):
                        conn.sendall(b"\x00")
                    return
                if self.where == "body":
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n")
                else:
                    conn.sendall(b"HTTP/1.1 200 OK\r\n")
                while not self.closed.wait(self.EVERY):
                    conn.sendall(b" " if self.where == "body" else b"X")
            except OSError:
                return

    def close(self):
        self.closed.set()
        self.listener.close()


def _login(url):
    from brindlecap.auth import AuthManager

    AuthManager("11" * 32, url).authenticate()


def _eras(url):
    import brindlecap._runtime as rt

    assert rt._fetch_current_epochspec(url, lambda: "t", 7, manifest={}) is None
    raise ConnectionError("GET /eras gave no era")


def _submission(url):
    from brindlecap.submit import SignalServiceClient

    answer = SignalServiceClient(url, "t")._exchange("POST", "/signals/submit", {"graph": {}})
    raise ConnectionError(answer.error)


def _sync_manifest(url, tmp_path):
    from brindlecap.sync import SyncManager

    manager = SyncManager(tmp_path / "data", url, lambda: "t")
    manager.max_attempts = 1
    manager.sync()


@pytest.mark.parametrize("where", ["head", "body"])
@pytest.mark.parametrize("call, endpoint", [
    (_login, "POST /auth/login"),
    (_eras, "GET /eras"),
    (_submission, "POST /signals/submit"),
    (_sync_manifest, "GET /sync/manifest"),
])
def test_a_trickling_platform_holds_no_request_past_its_deadline(
        tmp_path, monkeypatch, where, call, endpoint):
    import time

    # Ten of the server's bytes: a wait for each byte alone never ends.
    monkeypatch.setenv("BRINDLECAP_REQUEST_DEADLINE_SECONDS", "0.5")
    server = TricklingServer(where)
    try:
        started = time.monotonic()
        with pytest.raises((ConnectionError, RuntimeError)) as info:
            if call is _sync_manifest:
                call(server.url, tmp_path)
            else:
                call(server.url)
        elapsed = time.monotonic() - started
    finally:
        server.close()
    # Ended by the 0.5 s asked for: far below the default deadline (120 s),
    # which it would take were the setting not honoured, and above what a
    # busy machine adds to it.
    assert elapsed < 60.0, elapsed
    if call is not _eras:  # the era look-up only reports that it has no era
        assert endpoint in str(info.value) and "deadline" in str(info.value)


def test_a_trickled_tls_handshake_ends_at_the_request_deadline(monkeypatch):
    import time

    from brindlecap._platform_http import DeadlineExceeded, request

    monkeypatch.setenv("BRINDLECAP_REQUEST_DEADLINE_SECONDS", "0.5")
    server = TricklingServer("handshake")
    outcome = []

    def call():
        started = time.monotonic()
        try:
            request("GET", server.url.replace("http://", "https://") + "/eras")
        except Exception as exc:  # noqa: BLE001 - the test looks at what it was
            outcome.append((exc, time.monotonic() - started))

    caller = threading.Thread(target=call, daemon=True)
    try:
        caller.start()
        caller.join(60)
    finally:
        server.close()
    # Ended by the 0.5 s asked for, not the default deadline (120 s).
    assert outcome, "the request was still in its TLS handshake after 60 s"
    exc, elapsed = outcome[0]
    assert isinstance(exc, DeadlineExceeded), repr(exc)
    assert "GET /eras" in str(exc) and "deadline" in str(exc)
    assert elapsed < 60.0, elapsed


def test_deadlines_start_no_thread_per_request(platform, monkeypatch):
    """A search sends dozens of requests a second: their deadlines share one
    watching thread, which still ends a request that overruns its own."""
    import time

    from brindlecap._platform_http import DeadlineExceeded, request

    started = []
    real_start = threading.Thread.start

    def counted_start(thread):
        started.append(thread.name)
        return real_start(thread)

    monkeypatch.setattr(threading.Thread, "start", counted_start)
    for _ in range(40):
        assert request("GET", platform.url + "/sync/state", deadline=60.0).status == 401
    monkeypatch.setenv("BRINDLECAP_REQUEST_DEADLINE_SECONDS", "1.0")
    server = TricklingServer("body")
    try:
        began = time.monotonic()
        with pytest.raises(DeadlineExceeded,
                           match="GET /eras at .*: .*BRINDLECAP_REQUEST_DEADLINE_SECONDS"):
            request("GET", server.url + "/eras")
        elapsed = time.monotonic() - began
    finally:
        server.close()
    # The 1 s asked for, not the default deadline (120 s).
    assert 0.9 <= elapsed < 60.0, elapsed
    ours = [name for name in started if name.startswith("brindlecap-http")]
    # The trickling server's own threads are not ours; at most the one
    # deadline thread was started here (none when an earlier test started it).
    assert len(ours) <= 1, ours


@pytest.fixture
def trickled_download():
    """A sync server whose one file comes a byte every 0.4 s; gives its URL."""
    import http.server

    body = b"0123456789"
    manifest = {"market_id": 1, "era_number": 7, "version": 1, "files": {
        "features/core/a.arrow": {"kind": "feature", "sha256": hashlib.sha256(body).hexdigest(),
                                  "size": len(body)}}}
    closed = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            if self.path == "/sync/manifest":
                data = json.dumps(manifest).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                for byte in body:
                    if closed.wait(0.4):
                        return
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
            except OSError:
                pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    # shutdown() waits for the loop's next look at it: a twentieth of a
    # second rather than the default half.
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    try:
        yield f"http://127.0.0.1:{server.server_port}"
    finally:
        closed.set()
        server.shutdown()
        server.server_close()


def test_a_trickled_download_ends_at_its_deadline_and_so_does_the_whole_sync(
        tmp_path, trickled_download):
    """Each download is bounded by the download deadline; the sync's retries
    and waits by the sync deadline."""
    import time

    from brindlecap.sync import SyncError, SyncManager

    manager = SyncManager(tmp_path / "data", trickled_download, lambda: "t")
    manager.download_deadline = 1.0
    manager.sync_deadline = 3.0
    manager.max_attempts = 50
    manager.backoff_policy = SyncBackoffPolicy(base_seconds=0.01, max_seconds=0.05)
    started = time.monotonic()
    with pytest.raises(SyncError, match="did not finish within its deadline of 3 s"):
        manager.sync()
    assert time.monotonic() - started < 6.0
    assert not (tmp_path / "data" / "features" / "core" / "a.arrow").exists()


@pytest.mark.parametrize("download, whole, setting", [
    (1.0, 60.0, "BRINDLECAP_DOWNLOAD_DEADLINE_SECONDS"),
    (60.0, 1.0, "BRINDLECAP_SYNC_DEADLINE_SECONDS"),
], ids=["the download's", "the sync's"])
def test_a_missed_deadline_names_the_setting_that_set_it(tmp_path, trickled_download, download,
                                                         whole, setting):
    from brindlecap.sync import SyncError, SyncManager

    manager = SyncManager(tmp_path / "data", trickled_download, lambda: "t")
    manager.download_deadline, manager.sync_deadline = download, whole
    manager.max_attempts = 1
    with pytest.raises(SyncError) as caught:
        manager.sync()
    text = str(caught.value)
    assert "GET /sync/files/features/core/a.arrow" in text and f"({setting})" in text, text
    assert "BRINDLECAP_REQUEST_DEADLINE_SECONDS" not in text


@pytest.mark.parametrize("size", [None, -1, True, 1.5, "10", 1 << 40])
def test_a_manifest_entry_without_a_usable_size_is_refused_before_any_download(tmp_path, size):
    import http.server

    from brindlecap.sync import SyncError, SyncManager

    entry = {"kind": "feature", "sha256": "0" * 64}
    if size is not None:
        entry["size"] = size
    manifest = json.dumps({"market_id": 1, "era_number": 7, "version": 1,
                           "files": {"features/core/a.arrow": entry}}).encode()
    asked = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            asked.append(self.path)
            self.send_response(200)
            self.send_header("Content-Length", str(len(manifest)))
            self.end_headers()
            self.wfile.write(manifest)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    try:
        manager = SyncManager(tmp_path / "data", f"http://127.0.0.1:{server.server_port}",
                              lambda: "t")
        with pytest.raises(SyncError, match="'features/core/a.arrow' has no usable size"):
            manager.sync()
    finally:
        server.shutdown()
        server.server_close()
    assert asked == ["/sync/manifest"]


@pytest.mark.parametrize("value", ["0", "-5", "nan", "inf", "soon"])
def test_an_unusable_deadline_setting_is_refused_by_name(monkeypatch, value):
    from brindlecap.auth import AuthManager

    monkeypatch.setenv("BRINDLECAP_REQUEST_DEADLINE_SECONDS", value)
    with pytest.raises(ValueError, match=f"BRINDLECAP_REQUEST_DEADLINE_SECONDS must be a positive "
                                         f"number of seconds, got '{value}'"):
        AuthManager("11" * 32, "http://127.0.0.1:9").authenticate()


def test_https_connections_share_one_verifying_tls_context():
    import ssl

    from brindlecap import _platform_http as http_layer

    made = [http_layer._connection(http_layer._address(url), 5.0)[0]
            for url in ("https://127.0.0.1:9/a", "https://localhost:9/b", "https://127.0.0.1:9/a")]
    try:
        contexts = {id(conn._context) for conn in made}
        assert len(contexts) == 1
        context = made[0]._context
        assert context.verify_mode == ssl.CERT_REQUIRED and context.check_hostname
    finally:
        for conn in made:
            conn.close()


def test_a_request_that_gets_no_answer_is_said_in_words_with_the_address(monkeypatch):
    """A connection refused (nothing listens at the address: the platform
    is down, or server_url is stale) is said so, with the address and what
    to check, as register() says it; a connection reset, with the address
    only: something answered there."""
    import socket

    from brindlecap._platform_http import TransportError, request

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(TransportError) as refused:
        request("GET", f"http://127.0.0.1:{port}/sync/state", token="t")
    assert str(refused.value) == (
        f"GET /sync/state at 'http://127.0.0.1:{port}' failed: the connection was refused; "
        f"check server_url: if the platform runs elsewhere, call configure(server_url=...) "
        f"first.")
    assert refused.value.reached is False
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]

        def reset():
            conn, _ = listener.accept()
            conn.recv(65536)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            conn.close()
        thread = threading.Thread(target=reset, daemon=True)
        thread.start()
        with pytest.raises(TransportError) as was_reset:
            request("GET", f"http://user:secret@127.0.0.1:{port}/signals/sig-1")
        thread.join(DEADLINE)
    assert str(was_reset.value) == (f"GET /signals/sig-1 at 'http://127.0.0.1:{port}' failed: the "
                                    f"connection was reset before an answer came")
    assert was_reset.value.reached is True
