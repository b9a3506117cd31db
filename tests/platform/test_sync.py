import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from brindlecap import sync as sync_mod
from brindlecap._local_state_permissions import DATA_DIR_MARK
from brindlecap.sync import SyncError, SyncManager, SyncUnavailableError
from brindlecap.sync_backoff import SyncBackoffCancelled, SyncBackoffPolicy, backoff_context
from devtools.platform.testing import register_wallet, running_platform
from wait_support import DEADLINE  # noqa: E402

FAST = SyncBackoffPolicy(base_seconds=0.01, max_seconds=0.05)


def manager_for(platform, wallet, data_dir, **attrs):
    manager = SyncManager(data_dir, platform.url, wallet.get_token)
    manager.backoff_policy = FAST
    for name, value in attrs.items():
        setattr(manager, name, value)
    return manager


def sha(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def tree_state(data_dir):
    """(manifest version, every listed file matches its digest, stray files)."""
    data_dir = Path(data_dir)
    manifest = json.loads((data_dir / "manifest.json").read_text())
    intact = all((data_dir / rel).is_file() and sha(data_dir / rel) == entry["sha256"]
                 for rel, entry in manifest["files"].items())
    ours = {"manifest.json", "sync-progress.json", ".sync.lock", ".sync-commit.json", DATA_DIR_MARK}
    listed = set(manifest["files"]) | ours
    stray = sorted(str(p.relative_to(data_dir)) for p in data_dir.rglob("*")
                   if p.is_file() and not p.name.endswith((".tmp", ".part"))
                   and str(p.relative_to(data_dir)) not in listed)
    return manifest["version"], intact, stray


def file_requests(platform):
    return [e for e in platform.admin.log() if e["path"].startswith("/sync/files/")]


def test_sync_fills_the_data_directory_and_is_incremental(platform, wallet, tmp_path):
    data = tmp_path / "data"
    manager = manager_for(platform, wallet, data)
    assert manager.needs_sync() is True and manager.get_manifest() is None
    manifest = manager.sync()
    assert tree_state(data) == (1, True, [])
    assert manager.get_manifest() == json.loads((data / "manifest.json").read_text()) == manifest
    # Each manifest handed out is the caller's own, down to its nested values.
    mine = manager.get_manifest()
    mine["files"].clear()
    mine["named_universes"].append("elsewhere")
    assert manager.get_manifest() == manifest and mine != manifest
    assert "shuffle_seed.enc" in manifest["files"]
    assert stat.S_IMODE(os.stat(data / "shuffle_seed.enc").st_mode) == 0o600
    assert not list(data.rglob("*.tmp"))
    assert set(manager._vocabulary) == set(manifest["named_universes"])
    assert manager._era_thread._last_known_era_id == 7
    assert json.loads((data / "sync-progress.json").read_text())["phase"] == "ready"
    reopened = SyncManager(data, platform.url, wallet.get_token)
    assert set(reopened._vocabulary) == set(manifest["named_universes"])
    assert reopened._era_thread._last_known_era_id == 7
    assert manager.needs_sync() is False
    downloads = len(file_requests(platform))
    assert downloads == len(manifest["files"])

    platform.admin.touch_manifest()
    assert manager.needs_sync() is True
    assert manager.sync()["version"] == 2
    assert len(file_requests(platform)) == downloads  # nothing changed but the version
    assert manager.needs_sync() is False

    damaged = data / "signals_index.json"
    damaged.write_bytes(bytes(b ^ 1 for b in damaged.read_bytes()))  # same size, other bytes
    manager.sync()
    assert tree_state(data) == (2, True, [])
    assert len(file_requests(platform)) == downloads + 1


def test_sync_survives_truncated_and_corrupted_downloads(platform, wallet, tmp_path):
    platform.admin.fault("/sync/files/*", "truncate", times=2)
    platform.admin.fault("/sync/files/signals_index.json", "corrupt")
    platform.admin.fault("/sync/manifest", "reset")
    data = tmp_path / "data"
    manager_for(platform, wallet, data).sync()
    assert tree_state(data) == (1, True, [])
    statuses = [e["status"] for e in file_requests(platform)]
    assert 206 in statuses, "a cut download resumes where it stopped"
    assert not list(data.rglob("*.tmp"))


@pytest.mark.parametrize("fault", [
    {"action": "corrupt"},
    {"action": "body", "text": "x" * 200_000},  # longer than the manifest says
])
def test_a_file_that_never_matches_its_digest_fails_the_sync_and_keeps_the_old_tree(
        platform, wallet, tmp_path, fault):
    data = tmp_path / "data"
    manager = manager_for(platform, wallet, data)
    manager.sync()
    before = {p: p.read_bytes() for p in data.rglob("*") if p.is_file() and p.name != "sync-progress.json"}
    platform.admin.touch_manifest()
    (data / "signals_index.json").unlink()  # forces one download in the next sync
    before.pop(data / "signals_index.json")
    platform.admin.fault("/sync/files/signals_index.json", times=10, **fault)
    with pytest.raises(SyncError, match="SHA-256"):
        manager.sync()
    after = {p: p.read_bytes() for p in data.rglob("*") if p.is_file() and p.name != "sync-progress.json"}
    assert after == before  # old manifest (version 1), nothing half-replaced
    assert not list(data.rglob("*.tmp"))


def test_503_is_retried_with_back_off_then_reported_retryable(platform, wallet, tmp_path):
    platform.admin.fault("/sync/manifest", "status", status=503, times=2)
    data = tmp_path / "data"
    waits = []

    class Watching(SyncBackoffPolicy):
        def sleep(self, seconds, sleep=time.sleep, **options):
            super().sleep(seconds, sleep, **options)
            waits.append(json.loads((data / "sync-progress.json").read_text()))

    manager = manager_for(platform, wallet, data,
                          backoff_policy=Watching(base_seconds=0.01, max_seconds=0.05))
    manager.sync()
    assert tree_state(data)[1]
    assert [w["backoff"]["attempt"] for w in waits] == [1, 2]
    assert all(w["phase"] == "backoff" for w in waits)

    platform.admin.fault("/sync/manifest", "status", status=503, times=50, retry_after=0)
    manager = manager_for(platform, wallet, tmp_path / "other", max_attempts=3)
    with pytest.raises(SyncUnavailableError) as caught:
        manager.sync()
    assert caught.value.retryable is True and caught.value.status_code == 503
    platform.admin.clear_faults()

    platform.admin.fault("/sync/manifest", "status", status=503, times=1,
                         body={"error": "era_retired", "retryable": False})
    with pytest.raises(SyncUnavailableError) as final:
        manager.sync()
    assert final.value.retryable is False


def test_a_sync_retrying_after_its_folder_was_removed_does_not_bring_it_back(
        platform, wallet, tmp_path):
    # The platform is gone for good and the agent's folder with it (a session
    # in a temporary folder that has ended): the retries write their progress
    # nowhere, and the folder stays gone.
    platform.admin.fault("/sync/manifest", "status", status=503, times=50, retry_after=0)
    data = tmp_path / "data"
    removed = []

    class Removing(SyncBackoffPolicy):
        def sleep(self, seconds, sleep=time.sleep, **options):
            if not removed:
                shutil.rmtree(data)
                removed.append(True)
            super().sleep(seconds, sleep, **options)

    manager = manager_for(platform, wallet, data, max_attempts=3,
                          backoff_policy=Removing(base_seconds=0.01, max_seconds=0.02))
    with pytest.raises(SyncUnavailableError):
        manager.sync()
    assert removed and not data.exists()
    platform.admin.clear_faults()


def test_back_off_wait_is_cancelled_by_a_stop_request(platform, wallet, tmp_path):
    platform.admin.fault("/sync/manifest", "status", status=503, times=100)
    data = tmp_path / "data"
    manager = manager_for(platform, wallet, data,
                          backoff_policy=SyncBackoffPolicy(base_seconds=5.0, max_seconds=5.0, jitter=0))
    stop = threading.Event()
    threading.Timer(0.3, stop.set).start()
    started = time.monotonic()
    with backoff_context(data_dir=str(data), surface="test", stop_requested=stop.is_set):
        with pytest.raises(SyncBackoffCancelled):
            manager.sync()
    # Cancelled 0.3 s in, well before the 5 s back-off it would otherwise wait out.
    assert time.monotonic() - started < 4.0
    progress = json.loads((data / "sync-progress.json").read_text())
    assert progress["phase"] == "backoff"
    assert progress["backoff"]["attempt"] == 1 and progress["backoff"]["wait_seconds"] == 5.0


@pytest.mark.parametrize("bad_path", [
    "../escape.txt", "/etc/escape.txt", "features//x.arrow", "features/../../escape.txt",
    "manifest.json", "a\\b.txt", "features/core/x.arrow.tmp", "./x",
])
def test_manifest_paths_outside_the_data_directory_are_refused(platform, wallet, tmp_path, bad_path):
    manifest = {"schema_version": 1, "market_id": 1, "era_number": 7, "version": 1,
                "files": {bad_path: {"kind": "feature", "sha256": "0" * 64, "size": 3}}}
    platform.admin.fault("/sync/manifest", "body", text=json.dumps(manifest))
    data = tmp_path / "nested" / "data"
    with pytest.raises(SyncError):
        manager_for(platform, wallet, data).sync()
    assert not (tmp_path / "nested" / "escape.txt").exists()
    assert not (data / "manifest.json").exists()
    assert not file_requests(platform)


# Every kind of file or folder the agent keeps for itself in its data
# directory; each holds the agent's real bytes before the sync.
AGENT_STATE = [
    "wallet.key", "instance-key", "tracking.db", "tracking.db-wal", "tracking.db-journal",
    "submission_receipts_pending/q7.json", "status.json", "heartbeat.json",
    "last-evaluation-attempt.json", "background.pid", "background.lock", "events.jsonl",
    "worker.log", "worker-pid12-20260101-000000.log", "agent.lock", "WALLET.KEY",
    "runtime/brindlecap.py", "runtime/brindlecap/__init__.py",
    "runtime/.brindlecap-runtime-era_data-0123456789abcdef.so", "tracking.db-shm",
    ".heartbeat.json.k3j2.tmp", "settings.yaml", ".settings.yaml.12.3.tmp",
    "wallet.key.20260101T000000Z.bak", "wallet.key.20260101T000000Z-1.bak",
]


@pytest.mark.parametrize("owned", AGENT_STATE)
def test_synced_files_never_replace_the_agents_own_state(platform, wallet, tmp_path, owned):
    data = tmp_path / "data"
    manager = manager_for(platform, wallet, data)
    served = manager._fetch_json("/sync/manifest", "manifest")[0]
    before = len(file_requests(platform))
    target = data / owned
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(b"the agent's own bytes")
    served["files"][owned] = {"kind": "feature", "sha256": hashlib.sha256(b"x").hexdigest(),
                              "size": 1}
    platform.admin.fault("/sync/manifest", "body", text=json.dumps(served))
    refusal = f"manifest path {owned!r} names (the agent's own|a file the sync keeps)"
    with pytest.raises(SyncError, match=refusal):
        manager.sync()
    assert target.read_bytes() == b"the agent's own bytes"
    assert len(file_requests(platform)) == before  # refused before anything was downloaded
    assert not (data / "manifest.json").exists()


def test_a_symbolic_link_inside_the_data_directory_is_not_followed(platform, wallet, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    data = tmp_path / "data"
    data.mkdir()
    (data / "features").symlink_to(outside, target_is_directory=True)
    with pytest.raises(SyncError, match="symbolic link"):
        manager_for(platform, wallet, data).sync()
    assert list(outside.iterdir()) == []


def test_missing_digest_in_the_manifest_is_refused(platform, wallet, tmp_path):
    manifest = {"market_id": 1, "era_number": 7, "version": 1,
                "files": {"features/core/vocabulary.json": {"kind": "vocabulary", "size": 3}}}
    platform.admin.fault("/sync/manifest", "body", text=json.dumps(manifest))
    with pytest.raises(SyncError, match="SHA-256"):
        manager_for(platform, wallet, tmp_path / "data").sync()


def test_other_platform_entries_are_not_downloaded(platform, wallet, tmp_path):
    data = tmp_path / "data"
    manager = manager_for(platform, wallet, data)
    served = manager._fetch_json("/sync/manifest", "manifest")[0]
    served["files"]["runtime/era_data-win_amd64.pyd"] = {
        "kind": "runtime_module", "platform": "win_amd64", "sha256": "1" * 64, "size": 1}
    platform.admin.fault("/sync/manifest", "body", text=json.dumps(served))
    manager.sync()
    assert not (data / "runtime" / "era_data-win_amd64.pyd").exists()
    assert all(not e["path"].endswith(".pyd") for e in file_requests(platform))


def test_bearer_token_is_never_sent_to_a_non_local_cleartext_address(tmp_path):
    asked = []

    def get_token():
        asked.append(1)
        return "secret-token"

    manager = SyncManager(tmp_path / "data", "http://192.0.2.10:8080", get_token)
    with pytest.raises(ValueError, match="bearer tokens require HTTPS"):
        manager.sync()
    assert not (tmp_path / "data" / "manifest.json").exists()


def test_redirect_to_another_origin_is_refused_and_the_token_stays_home(
        era_root, platform, wallet, tmp_path):
    with running_platform(era_root) as elsewhere:
        platform.admin.fault("/sync/manifest", "redirect", location=elsewhere.url + "/sync/manifest")
        with pytest.raises(SyncError, match="redirect"):
            manager_for(platform, wallet, tmp_path / "data").sync()
        assert elsewhere.admin.log() == []


def test_a_sync_under_way_keeps_no_one_waiting_who_only_changes_the_managers_users(
        platform, wallet, tmp_path):
    # A download held by the platform holds the sync; meanwhile a search
    # that starts, stops or lets go of the manager changes only its users
    # and callbacks, and must not wait for the downloads to end. The first
    # download goes through, every other one is held until the faults are
    # cleared: the calls return while a download is still held, or they
    # waited for it.
    platform.admin.fault("/sync/files/*", "delay", seconds=0.0, times=1)
    platform.admin.fault("/sync/files/*", "delay", seconds=30.0, until_cleared=True, times=10_000)
    manager = manager_for(platform, wallet, tmp_path / "data")
    syncing = threading.Thread(target=manager.sync, daemon=True)
    syncing.start()
    deadline = time.monotonic() + DEADLINE
    while not file_requests(platform) and time.monotonic() < deadline:
        time.sleep(0.05)
    done = file_requests(platform)
    assert len(done) == 1, "the sync never began its downloads"

    def callback(event_type, era_number):
        pass

    manager.register_era_callback(callback)
    manager.unregister_era_callback(callback)
    manager.add_active_feature_paths(["x"])
    manager.release()
    assert syncing.is_alive(), "the sync ended before the calls returned"
    assert file_requests(platform) == done, "the calls waited for a held download"
    platform.admin.clear_faults()
    syncing.join(60)
    assert not syncing.is_alive()


@pytest.fixture
def hashed(monkeypatch):
    """The relative paths of the synced files the manager reads to hash."""
    seen = []
    real = sync_mod._sha256_file

    def counting(path):
        seen.append(os.path.basename(path))
        return real(path)

    monkeypatch.setattr(sync_mod, "_sha256_file", counting)
    return seen


def manifest_requests(platform):
    return [e for e in platform.admin.log() if e["path"] == "/sync/manifest"]


@pytest.mark.parametrize("named_by", ["path", "name"])
def test_a_file_named_damaged_is_checked_by_its_bytes_whatever_its_stamp(
        platform, wallet, tmp_path, named_by):
    data = tmp_path / "data"
    manager = manager_for(platform, wallet, data)
    manifest = manager.sync()
    rel = next(r for r in sorted(manifest["files"]) if r.endswith(".arrow"))
    path = data / rel
    whole = path.read_bytes()
    path.write_bytes(whole[:-16] + bytes(16))
    # A check that took its stamp in the same tick of the file system's
    # clock as the damaging write: the stamp vouches for the wrong bytes.
    manager._note_verified(rel, manifest["files"][rel]["sha256"])
    manager.request_for_sync()
    manager._poll_once()
    assert path.read_bytes() != whole
    damaged = str(path) if named_by == "path" else os.path.splitext(os.path.basename(rel))[0]
    assert manager.request_for_sync(damaged=damaged) == []
    manager._poll_once()
    assert path.read_bytes() == whole and manager._sync_requested is False


def test_polls_of_an_unchanged_platform_read_no_synced_file(platform, wallet, tmp_path, hashed):
    data = tmp_path / "data"
    manager = manager_for(platform, wallet, data)
    manager.sync()
    hashed.clear()
    written = {p: p.stat().st_mtime_ns for p in data.iterdir()}
    asked = len(manifest_requests(platform))
    for _ in range(3):
        # As a running search asks after each candidate it judged.
        manager.request_for_sync()
        manager._poll_once()
    assert hashed == [] and manager._sync_requested is False
    assert len(manifest_requests(platform)) == asked
    # A sync of an unchanged manifest hashes nothing and rewrites nothing either.
    manager.sync()
    assert hashed == []
    assert {p: p.stat().st_mtime_ns for p in data.iterdir()} == written
    assert tree_state(data) == (1, True, [])


@pytest.mark.parametrize("requested", [False, True], ids=["poll", "requested poll"])
def test_a_manifest_changed_under_the_same_version_is_synced_at_the_next_poll(
        platform, wallet, tmp_path, requested):
    data = tmp_path / "data"
    manager = manager_for(platform, wallet, data)
    manager.sync()
    # The platform withdraws a found signal's file without a new version.
    with platform.state.lock:
        files = platform.state.manifests[platform.state.active_era]["files"]
        rel = sorted(r for r in files if r.startswith("found_signals/"))[0]
        del files[rel]
    assert (data / rel).is_file()
    if requested:
        manager.request_for_sync()
    manager._poll_once()
    assert rel not in manager.get_manifest()["files"] and not (data / rel).exists()
    assert tree_state(data) == (1, True, [])
    # Synced once: the polls after it fetch no manifest again.
    asked = len(manifest_requests(platform))
    manager.request_for_sync()
    manager._poll_once()
    manager._poll_once()
    assert len(manifest_requests(platform)) == asked and manager._sync_requested is False


def test_requests_for_a_sync_coalesce_into_one_poll_per_interval(platform, wallet, tmp_path):
    """A running search asks for a sync after every candidate that passes,
    from every worker: the era thread answers the first at once and the rest
    with at most one poll per interval."""
    manager = manager_for(platform, wallet, tmp_path / "data", era_poll_interval=30.0,
                          sync_request_interval=0.4)
    manager.sync()
    polls = []
    real_poll = manager._poll_once

    def counted():
        polls.append(time.monotonic())
        real_poll()

    manager._poll_once = counted

    def state_requests():
        return sum(e["path"] == "/sync/state" for e in platform.admin.log())

    asked = state_requests()
    manager.acquire()
    try:
        assert polls == []  # the periodic poll is 30 s away
        first = time.monotonic()
        manager.request_for_sync()
        deadline = first + 5.0
        while not polls and time.monotonic() < deadline:
            time.sleep(0.005)
        assert polls and polls[0] - first < 0.3  # a request after a quiet spell polls at once

        stop = threading.Event()

        def ask():
            while not stop.is_set():
                manager.request_for_sync()
                time.sleep(0.001)

        askers = [threading.Thread(target=ask) for _ in range(3)]
        for t in askers:
            t.start()
        time.sleep(2.0)
        stop.set()
        for t in askers:
            t.join()
        time.sleep(0.6)  # the last request is answered too
    finally:
        manager.release()
        manager.stop()
    gaps = [b - a for a, b in zip(polls, polls[1:])]
    # Thousands of requests in 2 s; about five polls, never two within the interval.
    assert 3 <= len(polls) <= 8, polls
    assert min(gaps) >= 0.4 - 0.01, gaps
    assert state_requests() - asked == len(polls)


def _rewritten_in_place(path):
    path.write_bytes(bytes(b ^ 1 for b in path.read_bytes()))


def _times_put_back(path):
    before = path.stat()
    _rewritten_in_place(path)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


def _replaced_by_another_file(path):
    before = path.stat()
    other = path.with_name(path.name + ".other")
    other.write_bytes(bytes(b ^ 1 for b in path.read_bytes()))
    os.utime(other, ns=(before.st_atime_ns, before.st_mtime_ns))
    os.replace(other, path)


@pytest.mark.parametrize("change", [_rewritten_in_place, _times_put_back, _replaced_by_another_file],
                         ids=["same size, new time", "same size and time", "another inode"])
def test_a_synced_file_changed_on_disk_is_hashed_again_and_healed(
        platform, wallet, tmp_path, hashed, change):
    data = tmp_path / "data"
    manager = manager_for(platform, wallet, data)
    manager.sync()
    downloads = len(file_requests(platform))
    damaged = data / "signals_index.json"
    size = damaged.stat().st_size
    change(damaged)
    assert damaged.stat().st_size == size
    hashed.clear()
    manager.request_for_sync()
    manager._poll_once()
    # Only the changed file is read again, then its good copy is fetched.
    assert hashed.count("signals_index.json") >= 1
    assert set(hashed) <= {"signals_index.json", "signals_index.json.tmp"}
    assert len(file_requests(platform)) == downloads + 1
    assert tree_state(data) == (1, True, [])


# Every kind of file the sync writes from the platform's manifest, and the
# manifest itself: each removed, a requested sync puts it back, and the
# manager says what keeps the manifest from being whole meanwhile.
WRITTEN = {
    "feature": "features/core/signal_is/alpha_a.arrow",
    "vocabulary": "features/core/vocabulary.json",
    "universe mask": "universe_masks/core/signal_is/mask.arrow",
    "found-signal pnl": "found_signals/alpha/fs_momentum/signal_is/pnl.arrow",
    "seed envelope": "shuffle_seed.enc",
    "signals index": "signals_index.json",
    "manifest": "manifest.json",
}


@pytest.mark.parametrize("rel", list(WRITTEN.values()), ids=list(WRITTEN))
def test_each_file_the_sync_writes_is_put_back_by_a_requested_sync(platform, wallet, tmp_path, rel):
    data = tmp_path / "data"
    manager = manager_for(platform, wallet, data)
    manifest = manager.sync()
    assert manager.manifest_fault() is None
    kinds = {entry.get("kind") for entry in manifest["files"].values()}
    assert rel == "manifest.json" or rel in manifest["files"], sorted(manifest["files"])
    downloads = len(file_requests(platform))
    (data / rel).unlink()
    if rel == "manifest.json":
        assert manager.manifest_fault() == f"is missing at path {data / rel}"
    manager.request_for_sync(damaged=str(data / rel))
    manager._poll_once()
    assert tree_state(data) == (1, True, [])
    assert manager.manifest_fault() is None
    # Only what was gone is downloaded again (the manifest is fetched, never
    # downloaded as a file): the rest is known by its bytes.
    assert len(file_requests(platform)) == downloads + (rel != "manifest.json")
    assert {"feature", "universe_mask", "shuffle_seed", "signals_index", "vocabulary"} <= kinds


@pytest.mark.parametrize("change, fault", [
    (lambda p: p.write_bytes(b""), "does not parse at path {path} (Expecting value"),
    (lambda p: p.write_bytes(p.read_bytes()[:-16] + bytes(16)), "does not parse at path {path} ("),
    (lambda p: p.write_text("[]"), "does not hold a JSON object at path {path}"),
    (lambda p: p.write_text(json.dumps({**json.loads(p.read_text()), "files": None})),
     "has no file map at path {path}"),
    (lambda p: p.write_text(json.dumps({**json.loads(p.read_text()), "version": 0})),
     "has no usable version at path {path}"),
    (lambda p: p.write_text(json.dumps({**json.loads(p.read_text()), "market_id": True})),
     "has no usable market_id at path {path}"),
    (lambda p: (p.unlink(), p.mkdir()), "is a folder at path {path}, where the sync writes its "
     "manifest: the sync does not remove a folder; remove it, and the next sync writes the file"),
], ids=["emptied", "damaged", "not an object", "no file map", "version 0", "market true", "folder"])
def test_a_manifest_that_is_not_whole_is_said_so_and_mended_by_a_sync(
        platform, wallet, tmp_path, change, fault):
    data = tmp_path / "data"
    manager = manager_for(platform, wallet, data)
    manager.sync()
    path = data / "manifest.json"
    change(path)
    said = manager.manifest_fault()
    assert said is not None and said.startswith(fault.format(path=path)), said
    if path.is_dir():
        # Nothing the sync did not write is removed: the folder stays until
        # the agent removes it, and then the sync writes the file.
        with pytest.raises(SyncError, match=r"^refusing 'manifest.json': the data directory "
                                            r"has a folder at path "):
            manager.sync()
        assert path.is_dir() and manager.manifest_fault() == said
        path.rmdir()
    manager.request_for_sync(damaged="manifest.json")
    manager._poll_once()
    assert manager.manifest_fault() is None and tree_state(data) == (1, True, [])


def test_ensure_manifest_file_available_restores_one_file(platform, wallet, tmp_path):
    data = tmp_path / "data"
    manager = manager_for(platform, wallet, data)
    manifest = manager.sync()
    rel = next(r for r, e in manifest["files"].items() if e["kind"] == "feature")
    (data / rel).unlink()
    assert manager.needs_sync() is True
    result = manager.ensure_manifest_file_available(rel, manifest["files"][rel])
    assert result.features_downloaded == 1 and sha(data / rel) == manifest["files"][rel]["sha256"]
    assert manager.ensure_manifest_file_available(rel, manifest["files"][rel]).features_downloaded == 0
    with pytest.raises(SyncError):
        manager.ensure_manifest_file_available("../x", manifest["files"][rel])


def test_get_or_create_keeps_one_manager_per_real_directory(platform, wallet, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    link = tmp_path / "link"
    link.symlink_to(data, target_is_directory=True)
    first = SyncManager.get_or_create(str(data), platform.url, wallet.get_token)
    second = SyncManager.get_or_create(str(link), platform.url, wallet.get_token, runtime_freshness_guard="g")
    assert first is second and second.runtime_freshness_guard == "g"


# ---------------------------------------------------------------- a changed era


def changed_root(source: Path, target: Path) -> Path:
    """A copy of `source` whose era data moved on: one feature rewritten, one
    file dropped, one added, manifest version 2."""
    shutil.copytree(source, target)
    data = target / "eras" / "7" / "data"
    manifest = json.loads((data / "manifest.json").read_text())
    features = sorted(r for r, e in manifest["files"].items() if e["kind"] == "feature")
    rewritten, dropped = features[0], features[1]
    (data / rewritten).write_bytes((data / rewritten).read_bytes() + b"next-version")
    (data / dropped).unlink()
    del manifest["files"][dropped]
    added = "features/core/signal_is/added.arrow"
    (data / added).write_bytes(os.urandom(4096))
    manifest["files"][added] = {"kind": "feature", "format": "long"}
    for rel in (rewritten, added):
        manifest["files"][rel].update(sha256=sha(data / rel), size=(data / rel).stat().st_size)
    manifest["version"] = 2
    manifest["files"] = dict(sorted(manifest["files"].items()))
    (data / "manifest.json").write_text(json.dumps(manifest, indent=2, sort_keys=True))
    return target


@pytest.fixture(scope="module")
def next_root(era_root, tmp_path_factory):
    return changed_root(era_root, tmp_path_factory.mktemp("next") / "root")


CHILD = textwrap.dedent("""
    import sys
    from brindlecap.auth import AuthManager
    from brindlecap.sync import SyncManager
    key, url, data_dir = sys.argv[1:4]
    am = AuthManager(key, url)
    am.authenticate()
    SyncManager(data_dir, url, am.get_token).sync()
    print("synced", flush=True)
""")


def test_a_sync_killed_at_any_moment_leaves_the_old_tree_or_the_new_one(
        era_root, next_root, tmp_path):
    key = os.urandom(32).hex()
    data = tmp_path / "data"
    with running_platform(era_root) as old:
        wallet = register_wallet(old, key)
        manager_for(old, wallet, data).sync()
    assert tree_state(data) == (1, True, [])
    with running_platform(next_root) as new:
        register_wallet(new, key)
        # Slow every download so the kills land inside the sync.
        new.admin.fault("/sync/files/*", "delay", seconds=0.4, times=10_000)
        for delay in (0.5, 0.8, 1.1, 1.4, 1.7, 2.0, 2.4):
            child = subprocess.Popen([sys.executable, "-c", CHILD, key, new.url, str(data)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(delay)
            child.kill()
            child.wait(timeout=DEADLINE)
            journal = (data / ".sync-commit.json").exists()
            version, intact, stray = tree_state(data)
            if not journal:
                # Nothing was committed yet (or all of it was): a complete tree.
                assert intact and stray == [] and version in (1, 2)
            # A manager opening the directory finishes an interrupted commit.
            SyncManager(data, new.url, lambda: None).get_manifest()
            version, intact, stray = tree_state(data)
            assert intact and stray == [] and version in (1, 2)
            if version == 2:
                break
        # Whatever was left, the next sync completes it.
        wallet = register_wallet(new, key)
        new.admin.clear_faults()
        manager_for(new, wallet, data).sync()
    assert tree_state(data) == (2, True, [])
    assert not list(data.rglob("*.tmp")) and not list(data.rglob("*.part"))


def test_a_crash_inside_the_commit_is_rolled_forward(era_root, next_root, tmp_path, monkeypatch):
    key = os.urandom(32).hex()
    data = tmp_path / "data"
    with running_platform(era_root) as old:
        manager_for(old, register_wallet(old, key), data).sync()
    with running_platform(next_root) as new:
        wallet = register_wallet(new, key)
        renames = []
        real_replace = os.replace

        def crashing_replace(src, dst):
            if str(src).endswith(".tmp"):
                renames.append(dst)
                if len(renames) == 2:
                    raise KeyboardInterrupt("power cut")  # not an error the sync handles
            return real_replace(src, dst)

        monkeypatch.setattr(sync_mod.os, "replace", crashing_replace)
        with pytest.raises(KeyboardInterrupt):
            manager_for(new, wallet, data).sync()
        monkeypatch.setattr(sync_mod.os, "replace", real_replace)
        assert (data / ".sync-commit.json").exists()
        recovered = SyncManager(data, new.url, wallet.get_token)
        assert recovered.get_manifest()["version"] == 2
        assert tree_state(data) == (2, True, [])
        assert not (data / ".sync-commit.json").exists()


def test_synced_vault_opens_with_the_wallet_secret_issued_at_login(platform, wallet, tmp_path):
    from devtools.eragen import vault as vault_file

    data = tmp_path / "data"
    manifest = manager_for(platform, wallet, data).sync()
    [rel] = [r for r, e in manifest["files"].items() if e["kind"] == "runtime_module"]
    copy = tmp_path / "vault-copy.so"  # a private copy: one fresh module for this test
    copy.write_bytes((data / rel).read_bytes())
    vault = vault_file.load(copy)
    envelope = (data / "shuffle_seed.enc").read_bytes()
    assert len(envelope) == 60
    vault.initialize(envelope, wallet.get_wallet_secret(), manifest["market_id"], manifest["era_number"])
    assert vault.is_initialized()
    # Another wallet's secret does not open this wallet's envelope.
    other = vault_file.load(tmp_path / "vault-copy.so")
    with pytest.raises(RuntimeError, match="invalid credentials"):
        other.initialize(envelope, register_wallet(platform).get_wallet_secret(),
                         manifest["market_id"], manifest["era_number"])


def test_a_polling_era_thread_is_stopped_before_the_interpreter_exits(tmp_path):
    # A daemon era thread still polling while the interpreter finalises can be
    # torn down inside native frames and crash the exit; the library stops it
    # from its exit handler. The child's own handler, registered first, runs
    # after the library's and looks.
    script = textwrap.dedent("""
        import atexit, sys, threading, time

        def after_the_library():
            alive = [t for t in threading.enumerate() if t.name == "brindlecap-sync-era"]
            print("alive", len(alive), flush=True)

        atexit.register(after_the_library)
        from brindlecap.sync import SyncManager

        manager = SyncManager.get_or_create(sys.argv[1], "http://127.0.0.1:9", lambda: "token")
        manager.era_poll_interval = 0.01
        manager.acquire()
        manager.start()
        time.sleep(0.3)
        print("polling", manager.is_alive(), flush=True)
    """)
    proc = subprocess.run([sys.executable, "-c", script, str(tmp_path / "data")],
                          capture_output=True, text=True, timeout=DEADLINE)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["polling", "True", "alive", "0"], proc.stdout + proc.stderr[-2000:]


def _serve_with_entry(platform, manager, rel, body=b"x"):
    served = manager._fetch_json("/sync/manifest", "manifest")[0]
    served["files"][rel] = {"kind": "feature", "sha256": hashlib.sha256(body).hexdigest(),
                            "size": len(body)}
    served["version"] += 1
    platform.admin.fault("/sync/manifest", "body", text=json.dumps(served))
    platform.admin.fault("/sync/files/" + rel, "body", text=body.decode(), times=10)


def test_an_entry_listed_as_a_file_where_the_directory_has_a_folder_is_named(
        platform, wallet, tmp_path):
    data = tmp_path / "data"
    manager = manager_for(platform, wallet, data)
    manager.sync()
    assert (data / "features" / "core").is_dir()
    _serve_with_entry(platform, manager, "features/core")
    with pytest.raises(SyncError) as caught:
        manager.sync()
    folder = str(data / "features" / "core")
    assert str(caught.value) == (
        f"refusing 'features/core': the data directory has a folder at path {folder!r} where "
        f"the manifest lists a file: the sync does not remove it; remove or rename the folder, "
        f"and the next sync restores the file")
    assert (caught.value.synced_file, caught.value.path, caught.value.what) == (
        "features/core", folder, "folder")
    assert (data / "features" / "core").is_dir() and not (data / "features" / "core.tmp").exists()


def _folder(path):
    path.unlink()
    path.mkdir()
    (path / "the agent's").write_text("kept")


def _link(path):
    elsewhere = path.parent / (path.name + ".elsewhere")
    elsewhere.write_bytes(path.read_bytes())
    path.unlink()
    path.symlink_to(elsewhere)


@pytest.mark.parametrize("rel", ["signals_index.json", "features/core/vocabulary.json",
                                 "shuffle_seed.enc", "manifest.json"])
@pytest.mark.parametrize("what, make", [("folder", _folder), ("link", _link)])
def test_a_folder_or_a_link_where_a_synced_file_goes_is_left_named_and_restored_once_gone(
        platform, wallet, tmp_path, rel, what, make):
    # Whatever the file, the sync removes nothing it did not write: it stops,
    # naming the file, the path and what the agent does.
    data = tmp_path / "data"
    manager = manager_for(platform, wallet, data)
    manager.sync()
    path = data / rel
    whole = path.read_bytes()
    make(path)
    with pytest.raises(SyncError) as caught:
        manager.sync()
    undo = "remove or rename the folder" if what == "folder" else "remove the link"
    found = (f"the data directory has a folder at path {str(path)!r} where the manifest lists a "
             f"file" if what == "folder" else
             f"{path.name!r} is a symbolic link at path {str(path)!r}")
    assert str(caught.value) == (f"refusing {rel!r}: {found}: the sync does not remove it; "
                                 f"{undo}, and the next sync restores the file")
    assert (caught.value.synced_file, caught.value.path, caught.value.what) == (rel, str(path), what)
    if what == "folder":
        assert (path / "the agent's").read_text() == "kept"
        shutil.rmtree(path)
    else:
        assert path.is_symlink()
        path.unlink()
    manager.sync()
    assert not path.is_symlink() and path.read_bytes() == whole


@pytest.mark.parametrize("rel", ["features/" + "n" * 300, "n" * 300 + "/x.arrow"],
                         ids=["file", "folder"])
def test_a_name_too_long_for_the_file_system_fails_at_once_and_is_named(
        platform, wallet, tmp_path, rel):
    data = tmp_path / "data"
    manager = manager_for(platform, wallet, data)
    manager.sync()
    _serve_with_entry(platform, manager, rel)
    before = len(file_requests(platform))
    with pytest.raises(SyncError, match=f"^(download of|refusing) {rel!r}") as caught:
        manager.sync()
    assert "File name too long" in str(caught.value)
    # Not taken for a failure of the connection: tried once, or not at all.
    assert len(file_requests(platform)) - before <= 1


@pytest.mark.parametrize("rel", ["features/a\udcff", "\ud800/x.arrow"], ids=["file", "folder"])
def test_a_name_with_a_lone_surrogate_is_refused_by_name_before_any_download(
        platform, wallet, tmp_path, rel):
    data = tmp_path / "data"
    manager = manager_for(platform, wallet, data)
    manager.sync()
    version = manager.get_manifest()["version"]
    served = manager._fetch_json("/sync/manifest", "manifest")[0]
    served["files"][rel] = {"kind": "feature", "sha256": hashlib.sha256(b"x").hexdigest(), "size": 1}
    served["version"] += 1
    platform.admin.fault("/sync/manifest", "body", text=json.dumps(served))
    before = len(file_requests(platform))
    with pytest.raises(SyncError) as caught:
        manager.sync()
    assert str(caught.value) == f"manifest path {rel!r} is not UTF-8 text"
    assert len(file_requests(platform)) == before
    assert manager.get_manifest()["version"] == version


def test_a_reader_is_lent_the_held_manifest_only_while_get_manifest_is_the_managers_own(tmp_path):
    from brindlecap.sync_backoff import atomic_write_bytes

    data = tmp_path / "data"
    manager = SyncManager(str(data), "http://127.0.0.1:9", lambda: None)
    assert manager._manifest_to_read() is None

    def synced(manifest):
        atomic_write_bytes(str(data / "manifest.json"), json.dumps(manifest).encode())

    synced({"version": 1, "files": {"a.bin": {"sha256": "0" * 64}}})
    held = manager._manifest_to_read()
    assert held == manager.get_manifest() and manager._manifest_to_read() is held
    # The copies handed out stay their callers' own.
    mine = manager.get_manifest()
    mine["files"].clear()
    assert mine is not held and held["files"] == {"a.bin": {"sha256": "0" * 64}}
    # Synced again: a new manifest is lent, and the one lent before is left as it was.
    synced({"version": 2, "files": {}})
    again = manager._manifest_to_read()
    assert again == {"version": 2, "files": {}} and again is not held and held["version"] == 1

    class Overriding(SyncManager):
        def get_manifest(self):
            return {"version": "the subclass's"}

    assert Overriding(str(data), "http://127.0.0.1:9", lambda: None)._manifest_to_read() == {
        "version": "the subclass's"}
    manager.get_manifest = lambda: {"version": "the instance's"}
    assert manager._manifest_to_read() == {"version": "the instance's"}


def _lexists_and_stamp(link, path):
    try:
        st = os.stat(path)
    except OSError:
        stamp = None
    else:
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
    return os.path.lexists(link), stamp


@pytest.mark.parametrize("setup", ["neither", "both", "dangling link", "file through a link", "a directory",
                                   "NUL in the first"])
def test_presence_and_stamp_is_what_the_os_module_answers(tmp_path, setup):
    # The manifest reader's two looks, taken natively: whether the journal
    # name exists (a dangling link counts) and the manifest's stamp.
    from brindlecap import _private_files

    link, path = tmp_path / "journal", tmp_path / "manifest"
    if setup == "both":
        link.write_text("{}")
        path.write_bytes(b"x" * 123)
    elif setup == "dangling link":
        link.symlink_to(tmp_path / "nowhere")
    elif setup == "file through a link":
        (tmp_path / "real").write_text("{}")
        path.symlink_to(tmp_path / "real")
    elif setup == "a directory":
        path.mkdir()
    link_text = str(link) + ("\0x" if setup == "NUL in the first" else "")
    assert _private_files.presence_and_stamp(link_text, str(path)) == _lexists_and_stamp(link_text, str(path))
    with pytest.raises(ValueError):
        _private_files.presence_and_stamp(str(link), str(path) + "\0")


def test_a_journal_left_beside_the_manifest_is_recovered_before_it_is_read(tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    manager = SyncManager(str(data), "http://127.0.0.1:9", None)
    assert manager.get_manifest() is None
    (data / "manifest.json").write_text(json.dumps({"files": {}, "version": 1}))
    first = manager.get_manifest()
    assert first == {"files": {}, "version": 1}
    # A commit a killed process left half done: its journal carries the new
    # manifest, which the recovery writes before the read takes its stamp.
    newer = {"files": {}, "version": 2}
    (data / ".sync-commit.json").write_text(json.dumps({"renames": [], "prune": [], "manifest": json.dumps(newer)}))
    assert manager.get_manifest() == newer
    assert not (data / ".sync-commit.json").exists()


def _coded_keeping_headers(coding):
    """The platform's own answer, its headers kept (a resume's Content-Range
    too), coded in `coding` although the sync asked for no coding."""
    import gzip
    import zlib

    from devtools.platform.testing import PlatformAnswer

    code = {"gzip": gzip.compress, "deflate": zlib.compress}[coding]
    return lambda p: PlatformAnswer(p.status, {**p.headers, "Content-Encoding": coding},
                                    code(p.body))


@pytest.mark.parametrize("coding", ["gzip", "deflate"])
def test_a_sync_answered_in_a_coding_it_never_asked_for_is_read_and_a_coded_resume_is_refetched(
        platform, wallet, tmp_path, coding):
    """Every request of the sync (its state, manifest and files) asks for an
    uncoded answer and is answered coded all the same: the tree is synced
    and every file matches its digest. A resume answered coded cannot be
    decoded from its middle: the part kept is dropped and the file fetched
    whole."""
    from devtools.platform.testing import Dialect, DialectProxy

    data = tmp_path / "data"
    with DialectProxy(platform.url) as proxy:
        proxy.speak(Dialect("coded", "GET", "/*", answer=_coded_keeping_headers(coding)))
        manager = SyncManager(data, proxy.url, wallet.get_token)
        manager.backoff_policy = FAST
        manifest = manager.sync()
        assert tree_state(data) == (1, True, [])
        entries = proxy.entries()
        assert {e["accept_encoding"] for e in entries} == {"identity"}
        assert {e["dialect"] for e in entries} == {"coded"}
        assert len([e for e in entries if e["path"].startswith("/sync/files/")]) == \
            len(manifest["files"])

        # A resume: part of the file is kept from an earlier attempt.
        rel = "signals_index.json"
        whole = (data / rel).read_bytes()
        platform.admin.touch_manifest()
        (data / rel).unlink()
        (data / (rel + sync_mod.STAGING_SUFFIX)).write_bytes(whole[:len(whole) // 2])
        seen = len(proxy.entries())
        manager.sync()
        assert tree_state(data) == (2, True, [])
        assert (data / rel).read_bytes() == whole
        fetched = [e["platform"] for e in proxy.entries("GET", "/sync/files/" + rel, since=seen)]
        assert fetched == [206, 200]
        assert not list(data.rglob("*.tmp"))
