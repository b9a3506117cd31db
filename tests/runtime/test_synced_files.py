"""Synced files read by the runtime: the manifest joined with its signals
index, safe manifest paths and ids, the seed envelope, feature and found-
signal lookups, found-signal PnL, the vault wrapper and the proxies."""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import sys
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

import brindlecap._runtime as rt
import brindlecap.simulator_engine.backtest as bt
from brindlecap.errors import SdkRuntimeNotReadyError

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the era fixtures beside this file
from synced_era_support import (  # noqa: F401  (fixtures)
    FOUND, POOL, SyncManager, bytes_read_by_this_process, era_vault, eragen, link_in_place, manifest_payload,
    refusal, synced_era,
)
from wait_support import DEADLINE  # noqa: E402


def write_json(path, value):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(value))
    return hashlib.sha256(path.read_bytes()).hexdigest()


def synced_dir(tmp_path, manifest, index=None, digest=True):
    """A data directory with a manifest and, when given, a signals index that
    the manifest lists under its digest."""
    manifest = json.loads(json.dumps(manifest))
    if index is not None:
        sha = write_json(tmp_path / "signals_index.json", index)
        if digest:
            manifest.setdefault("files", {})["signals_index.json"] = {"kind": "signals_index",
                                                                      "sha256": sha}
    write_json(tmp_path / "manifest.json", manifest)
    return str(tmp_path)


INDEX = {"era_number": 7, "found_signals": {"s1": {"signal_pool_name": "p"}},
         "found_strategies": {}, "useful_signals": None}


@pytest.mark.parametrize("manifest, index, expected", [
    ({"era_number": 7, "found_signals": {"old": {}}}, None, {"era_number": 7, "found_signals": {"old": {}}}),
    ({"era_number": 7, "signals_index": "signals_index.json", "useful_signals": {"u": {}}}, INDEX,
     {"era_number": 7, "signals_index": "signals_index.json", "useful_signals": {"u": {}},
      "found_signals": {"s1": {"signal_pool_name": "p"}}, "found_strategies": {}}),
    ({"era_number": "7", "signals_index": ""}, INDEX,
     {"era_number": "7", "signals_index": "signals_index.json",
      "found_signals": {"s1": {"signal_pool_name": "p"}}, "found_strategies": {}}),
])
def test_manifest_joined_with_its_signals_index(tmp_path, manifest, index, expected):
    data_dir = synced_dir(tmp_path, manifest, index)
    payload = rt._read_manifest_payload_with_signals_index(data_dir)
    payload.pop("files", None)
    assert payload == expected


@pytest.mark.parametrize("manifest, index, error, message", [
    ({"signals_index": "index/signals_index.json"}, INDEX, RuntimeError,
     "manifest signals_index must reference signals_index.json"),
    ({"signals_index": "signals_index.json"}, None, RuntimeError,
     "signals_index.json must contain a JSON object"),
    ({"era_number": 8, "signals_index": "signals_index.json"}, INDEX, RuntimeError,
     "signals_index.json era_number does not match manifest.json"),
    ({"signals_index": "signals_index.json"}, {**INDEX, "found_strategies": []}, RuntimeError,
     "signals_index.json field found_strategies must be an object"),
])
def test_signals_index_refusals(tmp_path, manifest, index, error, message):
    data_dir = synced_dir(tmp_path, manifest, index)
    with pytest.raises(error) as err:
        rt._read_manifest_payload_with_signals_index(data_dir)
    assert str(err.value) == message


def test_signals_index_is_held_to_the_manifest_digest(tmp_path):
    """The index decides which PnL files are read: a tampered or undigested
    index is refused, naming the file."""
    data_dir = synced_dir(tmp_path, {"era_number": 7, "signals_index": "signals_index.json"}, INDEX)
    path = os.path.join(data_dir, "signals_index.json")
    forged = dict(INDEX, found_signals={"s1": {"signal_pool_name": "p", "files": ["x"]}})
    with open(path, "w") as fh:
        json.dump(forged, fh)
    with pytest.raises(ValueError, match=f"^Synced file SHA-256 mismatch for {path}: expected "):
        rt._read_manifest_payload_with_signals_index(data_dir)
    bare = synced_dir(tmp_path / "bare", {"signals_index": "signals_index.json"}, INDEX, digest=False)
    with pytest.raises(RuntimeError, match="^manifest sha256 is required for signals_index.json"):
        rt._read_manifest_payload_with_signals_index(bare)
    assert rt._read_manifest_payload_with_signals_index(str(tmp_path / "none")) == {}


@pytest.mark.parametrize("rel, message", [
    ("", "Unsafe manifest file path: expected a non-empty relative path"),
    ("  ", "Unsafe manifest file path: expected a non-empty relative path"),
    (3, "Unsafe manifest file path: expected a non-empty relative path"),
    ("a\0b", "Unsafe manifest file path contains NUL byte: 'a\\x00b'"),
    ("/etc/passwd", "Unsafe manifest file path must be relative: '/etc/passwd'"),
    ("\\x\\y", "Unsafe manifest file path must be relative: '\\\\x\\\\y'"),
    ("a//b", "Unsafe manifest file path contains traversal: 'a//b'"),
    ("a/../../b", "Unsafe manifest file path contains traversal: 'a/../../b'"),
    ("./a", "Unsafe manifest file path contains traversal: './a'"),
    ("a/", "Unsafe manifest file path contains traversal: 'a/'"),
    ("out/f.arrow", "Unsafe manifest file path escapes data_dir: 'out/f.arrow'"),
    ("Tracking.db", "Unsafe manifest file path names the agent's own 'tracking.db': 'Tracking.db'"),
    ("submission_receipts_pending/q1.json",
     "Unsafe manifest file path names the agent's own 'submission_receipts_pending': "
     "'submission_receipts_pending/q1.json'"),
])
def test_unsafe_manifest_paths_are_refused(tmp_path, rel, message):
    data_dir = tmp_path / "data"
    data_dir.mkdir()
    (tmp_path / "outside").mkdir()
    os.symlink(tmp_path / "outside", data_dir / "out")
    with pytest.raises(RuntimeError) as err:
        rt._runtime_local_path(str(data_dir), rel)
    assert str(err.value) == message


def test_safe_manifest_paths_resolve_inside(tmp_path):
    (tmp_path / "d" / "in").mkdir(parents=True)
    os.symlink(tmp_path / "d" / "in", tmp_path / "d" / "link")
    base = os.path.realpath(tmp_path / "d")
    assert rt._runtime_local_path(str(tmp_path / "d"), " a\\b/c.arrow ") == os.path.join(base, "a", "b", "c.arrow")
    assert rt._runtime_local_path(str(tmp_path / "d"), "link/f") == os.path.join(base, "in", "f")


@pytest.mark.parametrize("rel, inside", [
    ("in/f.arrow", True),            # an existing file through a link inside
    ("link/f.arrow", True),
    ("link/missing.arrow", True),    # a missing one resolves as far as it exists
    ("out/f.arrow", False),          # an existing file through a link outside
    ("twin/f.arrow", False),         # a sibling whose name continues the data directory's
    ("twin/missing.arrow", False),
])
def test_manifest_paths_resolve_as_realpath_does(tmp_path, rel, inside):
    data_dir = tmp_path / "data"
    (data_dir / "in").mkdir(parents=True)
    (tmp_path / "outside").mkdir()
    (tmp_path / "data-twin").mkdir()
    for d in (data_dir / "in", tmp_path / "outside", tmp_path / "data-twin"):
        (d / "f.arrow").write_bytes(b"x")
    os.symlink(data_dir / "in", data_dir / "link")
    os.symlink(tmp_path / "outside", data_dir / "out")
    os.symlink(tmp_path / "data-twin", data_dir / "twin")
    expected = os.path.realpath(os.path.join(data_dir, rel))
    if inside:
        assert rt._runtime_local_path(str(data_dir), rel) == expected
    else:
        with pytest.raises(RuntimeError, match="escapes data_dir"):
            rt._runtime_local_path(str(data_dir), rel)


@pytest.mark.parametrize("value, ok", [
    ("s1", True), (" ", True), (".hidden", True), ("a:b", True),
    ("", False), (5, False), ("a/b", False), ("a\\b", False), ("a\0", False), (".", False), ("..", False),
])
def test_signal_ids(value, ok):
    if ok:
        assert rt._validate_runtime_signal_id(value) is value
    else:
        with pytest.raises(RuntimeError, match="^Unsafe signal id"):
            rt._validate_runtime_signal_id(value)


def test_seed_envelope_file(tmp_path):
    with pytest.raises(SdkRuntimeNotReadyError) as err:
        rt._load_runtime_shuffle_blob(str(tmp_path))
    assert str(err.value).startswith("shuffle_seed.enc is required for vault-backed backtesting.")
    assert err.value.__cause__ is None and err.value.__suppress_context__
    (tmp_path / "shuffle_seed.enc").write_bytes(b"x" * 59)
    with pytest.raises(ValueError, match="^Shuffle seed must be 60 bytes, got 59$"):
        rt._load_runtime_shuffle_blob(str(tmp_path))
    (tmp_path / "shuffle_seed.enc").write_bytes(b"y" * 60)
    assert rt._load_runtime_shuffle_blob(str(tmp_path)) == b"y" * 60
    assert type(rt._validate_shuffle_blob(bytearray(60))) is bytes
    with pytest.raises(TypeError, match="^shuffle_seed.enc must be bytes$"):
        rt._validate_shuffle_blob("x" * 60)
    # A link in its place is none of the sync's files, wherever it points.
    (tmp_path / "elsewhere").write_bytes(b"y" * 60)
    (tmp_path / "shuffle_seed.enc").unlink()
    (tmp_path / "shuffle_seed.enc").symlink_to(tmp_path / "elsewhere")
    with pytest.raises(SdkRuntimeNotReadyError) as err:
        rt._load_runtime_shuffle_blob(str(tmp_path))
    link = str(tmp_path / "shuffle_seed.enc")
    assert str(err.value) == (f"the seed envelope 'shuffle_seed.enc' is a symbolic link at path "
                              f"{link!r}, not the synced file: remove the link, and the next sync "
                              f"restores the file")


SEED = b"s" * 60


@pytest.mark.parametrize("files, blob, damaged", [
    ({"shuffle_seed.enc": {"sha256": hashlib.sha256(SEED).hexdigest()}}, SEED, False),
    ({"shuffle_seed.enc": {"sha256": hashlib.sha256(SEED).hexdigest().upper()}}, SEED, False),
    ({"shuffle_seed.enc": {"sha256": hashlib.sha256(SEED).hexdigest()}}, b"t" * 60, True),
    ({"shuffle_seed.enc": {"sha256": hashlib.sha256(SEED).hexdigest()}}, bytearray(b"t" * 60), True),
    # Nothing to compare with: nothing is said, and the vault's own words stand.
    ({"shuffle_seed.enc": {"sha256": None}}, b"t" * 60, False),
    ({"shuffle_seed.enc": "not an entry"}, b"t" * 60, False),
    ({}, b"t" * 60, False),
    (None, b"t" * 60, False),
], ids=["whole", "whole, digest in capitals", "damaged", "damaged bytearray", "no digest",
        "no entry", "not listed", "no manifest"])
def test_a_seed_envelope_is_damaged_only_when_its_bytes_are_not_its_manifests(
        tmp_path, files, blob, damaged):
    # An envelope that does not open with the right bytes is the
    # credentials' fault (the vault says so); with other bytes, the file's.
    if files is not None:
        (tmp_path / "manifest.json").write_text(json.dumps({"files": files, "era_number": 1}))
    err = rt._seed_envelope_damage(str(tmp_path), blob)
    if not damaged:
        assert err is None
        return
    path = str(tmp_path / "shuffle_seed.enc")
    assert type(err).__name__ == "SyncedFileDigestError" and str(err) == (
        "the seed envelope 'shuffle_seed.enc' does not open: the file is damaged; the sync "
        "restores it")
    assert (err.filename, err.synced_path, err.synced_file) == (path, path, "shuffle_seed.enc")


FEATURE_FILES = {
    "features/u1/signal_is/f.arrow": {"sha256": "a"},
    "features/u2/signal_is/g.arrow": {"sha256": "b"},
    "features/signal_is/g.arrow": {"sha256": "c"},
    "features/signal_is/h.arrow": ["not a dict"],
}


@pytest.mark.parametrize("feature, universe, expression, entry, rel", [
    ("f", "u1", "signal", {"sha256": "a"}, "features/u1/signal_is/f.arrow"),
    ("g", "u1", "signal", None, None),  # scoped for another universe: no fall-back
    ("g", None, "SIGNAL", {"sha256": "c"}, "features/signal_is/g.arrow"),
    ("f", None, "signal", {"sha256": "a"}, "features/u1/signal_is/f.arrow"),  # any universe's file
    ("h", "u1", "signal", None, "features/signal_is/h.arrow"),  # path by key alone
    ("f", "u1", "multi_strategy_v2", None, None),
    ("x", None, "signal", None, None),
])
def test_feature_lookup_through_the_manifest(tmp_path, feature, universe, expression, entry, rel):
    manifest = {"files": FEATURE_FILES}
    kw = dict(feature_name=feature, expression_type=expression, named_universe=universe)
    assert rt._manifest_feature_entry(manifest, **kw) == entry
    path = rt._manifest_feature_file_path(str(tmp_path), manifest, **kw)
    assert path == (None if rel is None else os.path.join(str(tmp_path), *rel.split("/")))


def test_feature_directory_and_traversal(tmp_path):
    manifest = {"files": {"features/x/../../outside/signal_is/f.arrow": {}}}
    with pytest.raises(RuntimeError, match="^Unsafe manifest file path contains traversal"):
        rt._manifest_feature_file_path(str(tmp_path), manifest, feature_name="f",
                                       expression_type="signal")
    assert rt._manifest_feature_dir(str(tmp_path), {"files": FEATURE_FILES}, expression_type="signal",
                                    named_universe="u1") == os.path.join(str(tmp_path), "features", "u1", "signal_is")
    assert rt._manifest_feature_dir(str(tmp_path), None, expression_type="signal") is None


@pytest.mark.parametrize("swap", ["file", "directory", "the same file moved out"])
def test_a_feature_path_that_passed_is_refused_once_it_leads_outside(tmp_path, swap):
    """A feature path that passed the data-directory check is refused once it
    leads outside, even to the very file that was inside before."""
    data_dir, outside = tmp_path / "data", tmp_path / "outside"
    rel = "features/u1/signal_is/f.arrow"
    for base in (data_dir, outside):
        (base / rel).parent.mkdir(parents=True)
        (base / rel).write_bytes(b"x")
    manifest = {"files": {rel: {"sha256": "a"}}}
    kw = dict(feature_name="f", expression_type="signal", named_universe="u1")
    for _ in range(2):
        assert rt._manifest_feature_file_path(str(data_dir), manifest, **kw) == str(data_dir / rel)
    if swap == "file":
        (data_dir / rel).unlink()
        os.symlink(outside / rel, data_dir / rel)
    elif swap == "directory":
        moved = tmp_path / "moved"
        (data_dir / "features" / "u1").rename(moved)
        os.symlink(outside / "features" / "u1", data_dir / "features" / "u1")
    else:
        moved = tmp_path / "moved"
        (data_dir / "features" / "u1").rename(moved)
        os.symlink(moved, data_dir / "features" / "u1")
    with pytest.raises(RuntimeError, match="^Unsafe manifest file path escapes data_dir"):
        rt._manifest_feature_file_path(str(data_dir), manifest, **kw)


def test_found_signals_of_the_synced_era(synced_era):
    manifest = manifest_payload(synced_era.data_dir)
    assert rt._manifest_found_signal_ids_by_pool(manifest) == {POOL: FOUND}
    assert rt._manifest_has_found_signal_membership(manifest)
    spec = {"signal_pools": [{"name": POOL, "found_signal_ids": ["stale"]}, "other"]}
    rt._apply_manifest_found_signal_ids(spec, manifest)
    assert spec["signal_pools"][0] == {"name": POOL, "found_signal_ids": FOUND,
                                       "_found_signal_membership_confirmed": True}
    entry = rt._manifest_found_signal_entry_for_id(manifest, FOUND[0], POOL)
    assert entry["files"] == [f"found_signals/{POOL}/{FOUND[0]}/signal_is/pnl.arrow"]


def test_found_signal_entries_derived_from_pnl_files():
    files = {
        "found_signals/p1/s1/signal_is/pnl.arrow": {"kind": "FOUND_SIGNAL_IS_PNL"},
        "found_signals\\p2\\s1\\signal_is\\pnl.arrow": {"kind": "signal_pnl"},
        "found_signals/p1/s2/signal_os/pnl.arrow": {"kind": "signal_pnl"},
        "found_signals/p1/../signal_is/pnl.arrow": {"kind": "signal_pnl"},
    }
    entries = rt._manifest_found_signal_entries({"files": files})
    assert list(entries) == ["s1", "p2/s1"]
    assert entries["s1"]["signal_pool_id"] == "p1" and entries["s1"]["epoch"] == "signal_is"
    with pytest.raises(RuntimeError) as err:
        rt._manifest_found_signal_entry_for_id({"files": files}, "s1")
    assert str(err.value) == "manifest has multiple found_signals entries for signal_id='s1'"
    assert rt._manifest_found_signal_entry_for_id({"files": files}, "s1", "p2")["signal_pool_id"] == "p2"


def decoded_pnl(era, sid):
    import pyarrow as pa
    from brindlecap.veilmix import long_format_to_matrix

    path = era.data_dir / "found_signals" / POOL / sid / "signal_is" / "pnl.arrow"
    table = pa.ipc.open_file(str(path)).read_all()
    long = np.empty(table.num_rows, dtype=[("hash_id", "<u8"), ("value", "<f8")])
    long["hash_id"], long["value"] = table["hash_id"].to_numpy(), table["value"].to_numpy()
    return long_format_to_matrix(long, era.hash_key)


def loader_for(data_dir, manifest):
    return rt._load_found_signal_pnl_factory(str(data_dir), SyncManager(manifest), bt)


def init_reconstruction(era):
    bt.init_reconstruction(era.blob, era.wallet_secret, eragen.MARKET_ID, eragen.ERA_NUMBER)


def test_found_signal_pnl_is_loaded_under_its_digest(synced_era, tmp_path):
    init_reconstruction(synced_era)
    data_dir = synced_era.copy(tmp_path / "data")
    manifest = manifest_payload(data_dir)
    load = loader_for(data_dir, manifest)
    for sid in FOUND:
        pnl = load(sid, pool_name=POOL)
        assert pnl.shape == (synced_era.T, 2)
        np.testing.assert_array_equal(pnl, decoded_pnl(synced_era, sid)[: synced_era.T, :2])
    assert load("unknown", pool_name=POOL) is None
    rel = f"found_signals/{POOL}/{FOUND[0]}/signal_is/pnl.arrow"
    path = data_dir / rel
    # tampered: another valid PnL file in its place
    path.write_bytes((data_dir / f"found_signals/{POOL}/{FOUND[1]}/signal_is/pnl.arrow").read_bytes())
    with pytest.raises(ValueError, match=f"^Found-signal PnL file SHA-256 mismatch for {os.path.realpath(path)}"):
        load(FOUND[0], pool_name=POOL)
    # undigested: refused even before the file is looked at
    undigested = json.loads(json.dumps(manifest))
    undigested["files"][rel].pop("sha256")
    path.unlink()
    with pytest.raises(ValueError, match=f"^manifest sha256 is required for runtime feature {rel}$"):
        loader_for(data_dir, undigested)(FOUND[0], pool_name=POOL)
    # digested but not synced yet
    assert load(FOUND[0], pool_name=POOL) is None


def held_found_signal(synced_era, tmp_path):
    """A loader of a copied era, the path of its first found signal's PnL and
    that PnL as loaded once its file is old enough to be trusted by its times."""
    init_reconstruction(synced_era)
    data_dir = synced_era.copy(tmp_path / "data")
    load = loader_for(data_dir, manifest_payload(data_dir))
    path = data_dir / f"found_signals/{POOL}/{FOUND[0]}/signal_is/pnl.arrow"
    time.sleep(2.1)  # a file is trusted by its times only once they are past the clock's tick
    return data_dir, load, path, load(FOUND[0], pool_name=POOL)


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="reads the process's I/O counters")
def test_found_signal_pnl_is_read_again_only_once_its_file_changed(synced_era, tmp_path):
    data_dir, load, path, first = held_found_signal(synced_era, tmp_path)
    before = bytes_read_by_this_process()
    again = [load(FOUND[0], pool_name=POOL) for _ in range(5)]
    assert bytes_read_by_this_process() - before < path.stat().st_size
    for pnl in again:
        np.testing.assert_array_equal(pnl, first)
    # each caller has an array of its own
    again[0][:] = 0.0
    np.testing.assert_array_equal(load(FOUND[0], pool_name=POOL), first)
    # replaced by another valid PnL file: checked, and refused, again
    (tmp_path / "other.arrow").write_bytes(
        (data_dir / f"found_signals/{POOL}/{FOUND[1]}/signal_is/pnl.arrow").read_bytes())
    os.replace(tmp_path / "other.arrow", path)
    with pytest.raises(ValueError, match=f"^Found-signal PnL file SHA-256 mismatch for {os.path.realpath(path)}"):
        load(FOUND[0], pool_name=POOL)


@pytest.mark.skipif(os.environ.get("BRINDLECAP_SANITIZE") == "1",
                    reason="the sanitizer runtime needs descriptors of its own")
def test_a_found_signal_pnl_unreadable_for_want_of_descriptors_is_no_missing_file(
        synced_era, tmp_path):
    # Out of descriptors, the file cannot be opened: that is the machine's
    # fault, which the search waits out, not a found signal without its PnL.
    import errno
    import resource

    init_reconstruction(synced_era)
    data_dir = synced_era.copy(tmp_path / "data")
    load = loader_for(data_dir, manifest_payload(data_dir))
    lowest = os.open(os.devnull, os.O_RDONLY)
    os.close(lowest)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (lowest, hard))
    try:
        with pytest.raises(OSError) as raised:
            load(FOUND[0], pool_name=POOL)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert raised.value.errno == errno.EMFILE
    # The descriptors back, the same loader serves the PnL.
    np.testing.assert_array_equal(load(FOUND[0], pool_name=POOL),
                                  decoded_pnl(synced_era, FOUND[0])[: synced_era.T, :2])


def test_a_held_found_signal_pnl_is_served_only_while_its_file_is_there(synced_era, tmp_path):
    # Each load looks at the file again, and with two pool gates and several
    # workers sharing the loader: gone is missing, never the matrix held.
    _, load, path, first = held_found_signal(synced_era, tmp_path)
    load(FOUND[0], pool_name=POOL)
    path.rename(tmp_path / "aside.arrow")
    assert load(FOUND[0], pool_name=POOL) is None
    assert load(FOUND[0], pool_name=POOL) is None
    # back under the same name (its change time moved: hashed again, then served)
    (tmp_path / "aside.arrow").rename(path)
    np.testing.assert_array_equal(load(FOUND[0], pool_name=POOL), first)
    # the same name now a directory: not served either, and unreadable is missing
    path.unlink()
    path.mkdir()
    assert load(FOUND[0], pool_name=POOL) is None


def test_a_file_put_back_with_the_same_bytes_is_hashed_again_not_parsed_again(synced_era, tmp_path,
                                                                             monkeypatch):
    import pyarrow as pa

    init_reconstruction(synced_era)
    data_dir = synced_era.copy(tmp_path / "data")
    load = loader_for(data_dir, manifest_payload(data_dir))
    path = data_dir / f"found_signals/{POOL}/{FOUND[0]}/signal_is/pnl.arrow"
    first = load(FOUND[0], pool_name=POOL)
    opened = []
    open_file = pa.ipc.open_file
    monkeypatch.setattr(pa.ipc, "open_file", lambda *a, **k: opened.append(a) or open_file(*a, **k))

    def put_back(content):
        spare = tmp_path / "spare.arrow"
        spare.write_bytes(content)
        os.replace(spare, path)  # a new inode, changed just now: its stamp is not trusted

    put_back(path.read_bytes())
    for _ in range(3):
        np.testing.assert_array_equal(load(FOUND[0], pool_name=POOL), first)
    assert opened == []
    put_back((data_dir / f"found_signals/{POOL}/{FOUND[1]}/signal_is/pnl.arrow").read_bytes())
    with pytest.raises(ValueError, match=f"^Found-signal PnL file SHA-256 mismatch for {os.path.realpath(path)}"):
        load(FOUND[0], pool_name=POOL)


def test_workers_sharing_a_loader_while_the_sync_rewrites_a_file(synced_era, tmp_path):
    # The sync puts the same bytes back under a new inode; every worker that
    # finds its parsed matrix out of date drops it, often while another worker
    # is dropping the same one.
    init_reconstruction(synced_era)
    data_dir = synced_era.copy(tmp_path / "data")
    load = loader_for(data_dir, manifest_payload(data_dir))
    path = data_dir / f"found_signals/{POOL}/{FOUND[0]}/signal_is/pnl.arrow"
    content = path.read_bytes()
    first = load(FOUND[0], pool_name=POOL)
    done = threading.Event()
    failures, results = [], []

    def rewrite():
        n = 0
        while not done.is_set():
            spare = tmp_path / f"spare{n % 2}.arrow"
            spare.write_bytes(content)
            os.replace(spare, path)
            n += 1

    def worker():
        try:
            for _ in range(150):
                results.append(load(FOUND[0], pool_name=POOL))
        except Exception as exc:  # noqa: BLE001 - collected for the assertion
            failures.append(exc)

    writer = threading.Thread(target=rewrite)
    workers = [threading.Thread(target=worker) for _ in range(4)]
    writer.start()
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    done.set()
    writer.join()
    assert failures == []
    assert len(results) == 600
    for pnl in results:
        np.testing.assert_array_equal(pnl, first)


class BacktesterOfEra:
    """The backtest module as a loader sees it, with the era of its
    reconstruction state set by the test (the state of an era change)."""

    def __init__(self, era_number):
        self.era_number = era_number

    @property
    def _reconstruction_state(self):
        return dict(bt._reconstruction_state, era_number=self.era_number)

    def __getattr__(self, name):
        return getattr(bt, name)


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="reads the process's I/O counters")
def test_parsed_found_signal_pnl_lives_with_its_loader_and_its_era(synced_era, tmp_path):
    init_reconstruction(synced_era)
    data_dir = synced_era.copy(tmp_path / "data")
    manifest = manifest_payload(data_dir)
    size = (data_dir / f"found_signals/{POOL}/{FOUND[0]}/signal_is/pnl.arrow").stat().st_size
    time.sleep(2.1)  # a file is trusted by its times only once they are past the clock's tick

    def bytes_read(load):
        before = bytes_read_by_this_process()
        pnl = load(FOUND[0], pool_name=POOL)
        return bytes_read_by_this_process() - before, pnl

    first = loader_for(data_dir, manifest)
    _, pnl = bytes_read(first)
    assert bytes_read(first)[0] < size
    # A loader of a new runtime parses the file itself.
    assert bytes_read(loader_for(data_dir, manifest))[0] >= size
    # The reconstruction moved to another era: what was parsed is dropped.
    backtester = BacktesterOfEra(bt._reconstruction_state["era_number"])
    load = rt._load_found_signal_pnl_factory(str(data_dir), SyncManager(manifest), backtester)
    bytes_read(load)
    assert bytes_read(load)[0] < size
    backtester.era_number += 1
    assert bytes_read(load)[0] >= size
    backtester.era_number -= 1
    read, again = bytes_read(load)
    assert read >= size
    np.testing.assert_array_equal(again, pnl)


@pytest.mark.parametrize("change, message", [
    (lambda m, rel: m["files"][rel].update(kind="signal_pnl"),
     "found-signal PnL manifest entry must have kind 'found_signal_is_pnl' for signal_id='fs_momentum'"),
    (lambda m, rel: m["files"][rel].update(format="dense"),
     "found-signal PnL manifest entry must be coordinate long format for signal_id='fs_momentum'"),
    (lambda m, rel: m["found_signals"]["fs_momentum"].update(files=[rel, rel]),
     "found-signal manifest entry must declare exactly one PnL file for signal_id='fs_momentum'"),
])
def test_found_signal_entry_refusals(synced_era, change, message):
    manifest = json.loads(json.dumps(manifest_payload(synced_era.data_dir)))
    rel = f"found_signals/{POOL}/fs_momentum/signal_is/pnl.arrow"
    change(manifest, rel)
    with pytest.raises(RuntimeError) as err:
        loader_for(synced_era.data_dir, manifest)("fs_momentum", pool_name=POOL)
    assert str(err.value).startswith(message)


@pytest.mark.parametrize("signal_id, pool_name, message", [
    ("a/b", POOL, "Unsafe signal id for local PnL lookup: 'a/b'"),
    (7, None, "Unsafe signal id: expected a non-empty string"),
    (FOUND[0], "..", "Unsafe signal id for local PnL lookup: '..'"),
    (FOUND[0], "p\\q", "Unsafe signal id for local PnL lookup: 'p\\\\q'"),
    (FOUND[0], "", "Unsafe signal id: expected a non-empty string"),
])
def test_unsafe_ids_are_refused_before_the_manifest_is_read(synced_era, signal_id, pool_name, message):
    manager = SyncManager(manifest_payload(synced_era.data_dir))
    load = rt._load_found_signal_pnl_factory(str(synced_era.data_dir), manager, bt)
    with pytest.raises(RuntimeError) as err:
        load(signal_id, pool_name=pool_name)
    assert str(err.value) == message
    assert manager.reads == 0


PNL_SWAPS = {
    # the file, to a byte-identical copy outside the data directory
    "file outside": lambda signal_dir, outside: (
        shutil.copy(signal_dir / "pnl.arrow", outside / "pnl.arrow"),
        link_in_place(signal_dir / "pnl.arrow", outside / "pnl.arrow")),
    # the signal's folder, to a copy of it outside
    "folder outside": lambda signal_dir, outside: (
        shutil.copytree(signal_dir, outside / "signal_is"),
        link_in_place(signal_dir, outside / "signal_is")),
    # the file, to a copy inside whose name does not end in .arrow
    "file inside, not .arrow": lambda signal_dir, outside: (
        shutil.copy(signal_dir / "pnl.arrow", signal_dir / "pnl.bin"),
        link_in_place(signal_dir / "pnl.arrow", signal_dir / "pnl.bin")),
    # the file, to a copy inside under another Arrow name: still served
    "file inside, .arrow": lambda signal_dir, outside: (
        shutil.copy(signal_dir / "pnl.arrow", signal_dir.parent / "kept.arrow"),
        link_in_place(signal_dir / "pnl.arrow", signal_dir.parent / "kept.arrow")),
}


@pytest.mark.parametrize("swap, message", [
    ("file outside", "Unsafe manifest file path escapes data_dir: '{rel}'"),
    ("folder outside", "Unsafe manifest file path escapes data_dir: '{rel}'"),
    ("file inside, not .arrow",
     "found-signal PnL manifest entry must use canonical Arrow path for signal_id='{sid}': '{rel}'"),
    ("file inside, .arrow", None),
])
def test_a_loader_that_loaded_a_file_refuses_it_once_it_is_a_link_a_new_loader_refuses(
        synced_era, tmp_path, swap, message):
    init_reconstruction(synced_era)
    data_dir = synced_era.copy(tmp_path / "data")
    outside = tmp_path / "outside"
    outside.mkdir()
    sid = FOUND[0]
    rel = f"found_signals/{POOL}/{sid}/signal_is/pnl.arrow"
    manifest = manifest_payload(data_dir)
    expected = decoded_pnl(synced_era, sid)[: synced_era.T, :2]
    warm = loader_for(data_dir, manifest)
    for _ in range(2):
        np.testing.assert_array_equal(warm(sid, pool_name=POOL), expected)
    PNL_SWAPS[swap]((data_dir / rel).parent, outside)
    fresh = loader_for(data_dir, manifest)
    # a new loader, the one that loaded the file, and that one again
    loaders = (fresh, warm, warm)
    if message is None:
        for load in loaders:
            np.testing.assert_array_equal(load(sid, pool_name=POOL), expected)
    else:
        assert [refusal(load, sid, pool_name=POOL) for load in loaders] == [message.format(rel=rel, sid=sid)] * 3
    # the other signal of the pool is served as before
    assert warm(FOUND[1], pool_name=POOL).shape == (synced_era.T, 2)


def test_pnl_reader_parses_the_bytes_it_hashed(synced_era, tmp_path, monkeypatch):
    """A file replaced between the digest check and the parse cannot be read:
    the reader parses the very bytes it hashed."""
    import pyarrow.ipc

    init_reconstruction(synced_era)
    src = synced_era.data_dir / f"found_signals/{POOL}/{FOUND[0]}/signal_is/pnl.arrow"
    other = synced_era.data_dir / f"found_signals/{POOL}/{FOUND[1]}/signal_is/pnl.arrow"
    path = tmp_path / "pnl.arrow"
    path.write_bytes(src.read_bytes())
    digest = hashlib.sha256(src.read_bytes()).hexdigest()
    real_open = pyarrow.ipc.open_file

    def swap_then_open(source, *a, **k):
        path.write_bytes(other.read_bytes())
        return real_open(source, *a, **k)

    monkeypatch.setattr(pyarrow.ipc, "open_file", swap_then_open)
    pnl = rt._load_runtime_pnl_array(str(path), bt, (synced_era.T, 2), expected_sha256=digest)
    np.testing.assert_array_equal(pnl, decoded_pnl(synced_era, FOUND[0])[: synced_era.T, :2])


class Vault:
    """A vault whose initialise takes no market id, and that says when asked
    twice."""

    def __init__(self):
        self.calls = []
        self.ready = False
        self._lock = threading.Lock()
        self.universe_mask = None

    def initialize(self, blob, secret, era_number):
        with self._lock:
            self.calls.append(era_number)
            if self.ready:
                raise RuntimeError("vault already initialized")
        threading.Event().wait(0.02)
        self.ready = True

    def is_initialized(self):
        return self.ready


def test_vault_wrapper_initialises_once_per_era(surface_events):
    vault = Vault()
    wrapped = rt._wrap_synced_vault(vault, manifest={"market_id": 4}, epochspec={"era_number": 7})
    assert isinstance(wrapped, rt._SyncedEraDataVaultAdapter)
    with pytest.raises(TypeError, match="takes exactly 4 positional arguments \\(5 given\\)"):
        wrapped.initialize(b"b", b"s", 4, 7)
    threads = [threading.Thread(target=rt._call_strongboxstartialize,
                                args=(wrapped.initialize, b"b", b"s"),
                                kwargs=dict(market_id=4, era_number="7")) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=DEADLINE)
    assert vault.calls == [7]
    assert (wrapped._initialized_era_id, wrapped._initialized_vault_identity) == (7, (4, 7))
    # a second initialisation that the vault refuses is accepted while it is ready
    wrapped._initialized_era_id = None
    assert wrapped.initialize(b"b", b"s", 7) is None and vault.calls == [7, 7]
    with pytest.raises(SdkRuntimeNotReadyError):
        wrapped.universe_mask


def test_manifest_adapters_checksums_follow_the_manifest_as_it_changes():
    digest = lambda c: c * 64  # noqa: E731
    manifest = {"files": {
        "features/core/signal_is/a.arrow": {"sha256": digest("a")},
        "features/signal_is/b.arrow": {"sha256": "sha256:" + digest("b")},
        "features/wide/signal_is/a.arrow": {"sha256": digest("c")},
    }}

    def made(universe="core", epoch="signal_is"):
        adapter = rt._RuntimeManifestAdapter(manifest, feature_epoch=epoch, named_universe=universe)
        # a table made now, as every adapter's own was made before
        assert adapter._checksums == adapter._build_checksums()
        return adapter

    first, second = made(), made()
    assert first.get_checksum("a") == digest("a") and first.get_checksum("b") == digest("b")
    first._checksums["a"] = "changed"  # an adapter's table is its own
    assert second.get_checksum("a") == digest("a") and made().get_checksum("a") == digest("a")
    assert made("wide").get_checksum("a") == digest("c")
    # changed in place, and then grown: the next adapter reads the change
    manifest["files"]["features/core/signal_is/a.arrow"]["sha256"] = digest("d")
    assert made().get_checksum("a") == digest("d")
    manifest["files"]["features/core/signal_is/e.arrow"] = {"checksum": digest("e")}
    assert made().get_checksum("e") == digest("e")
    assert made(epoch="strategy_is").get_checksum("a") is None  # its features only by file name

    class Uncomparable:
        def __eq__(self, other):
            raise TypeError("not comparable")

    # a manifest that cannot be compared with its copy is read as it is, every time
    manifest = {"files": {"features/core/signal_is/a.arrow": {"sha256": digest("f")}}, "note": Uncomparable()}
    assert made().get_checksum("a") == digest("f") and made().get_checksum("a") == digest("f")


def test_auth_and_era_proxies():
    auth = SimpleNamespace(get_token=lambda: "t", wallet_secret=b"k" * 32, other=3)
    proxy = rt._AuthProxy(auth)
    assert (proxy.get_token(), proxy.wallet_secret, proxy.other) == ("t", b"k" * 32, 3)
    # What the wrapped objects lack is their own AttributeError, probed or raised.
    manifest = rt._RuntimeManifestAdapter({"files": {}}, feature_epoch="signal_is", named_universe="core")
    for wrapper in (proxy, manifest, rt._wrap_synced_vault(SimpleNamespace(), manifest={}, epochspec={})):
        assert getattr(wrapper, "absent", 5) == 5
        with pytest.raises(AttributeError, match="absent"):
            wrapper.absent
    assert rt._runtime_wallet_secret_from_auth(proxy) == b"k" * 32
    for bad in (None, SimpleNamespace(wallet_secret=bytearray(32)), SimpleNamespace(wallet_secret=b"k" * 31)):
        with pytest.raises(SdkRuntimeNotReadyError, match="^wallet_secret must be 32 bytes before vault backtest$"):
            rt._runtime_wallet_secret_from_auth(bad)
    sync = SimpleNamespace(_era_thread=SimpleNamespace(_last_known_era_id=0),
                           get_manifest=lambda: SimpleNamespace(era_number=9))
    assert rt._EraThreadProxy(sync).get_current_era_number() == 0
    sync._era_thread = None
    assert rt._EraThreadProxy(sync).get_current_era_number() == 9
    sync.get_manifest = lambda: {"era_number": 9}
    with pytest.raises(SdkRuntimeNotReadyError):
        rt._EraThreadProxy(sync).get_current_era_number()


@pytest.mark.parametrize("vocabulary, expected, message", [
    (None, 0, ""),
    ({"era_number": 7, "rotations": [], "filtrations": [], "reductions": [], "metadata": {}}, 0, ""),
    ({"era_number": 7, "rotations": {}, "filtrations": [], "reductions": [], "features": None,
      "metadata": {}}, 0, "runtime vocabulary section rotations must be a list"),
    ({"era_number": "x", "rotations": [], "filtrations": [], "reductions": [], "features": None,
      "metadata": {}}, 0, ""),
    ({"era_number": 8, "rotations": [], "filtrations": [], "reductions": [], "features": None,
      "metadata": {}}, 7, ""),
])
def test_vocabulary_refusals(vocabulary, expected, message):
    with pytest.raises(SdkRuntimeNotReadyError) as err:
        rt._validate_liveterms(vocabulary, expected)
    if message:
        assert str(err.value) == message
    good = {"era_number": "7", "rotations": [], "filtrations": [], "reductions": [], "features": None,
            "metadata": {}}
    assert rt._validate_liveterms(good, 7) is good


def test_graph_feature_names_and_vocabulary_paths():
    graph = {"type": "rotation", "node": "r", "children": [
        {"type": "rotation", "node": "r", "children": [{"type": "feature", "node": "b", "children": []}]},
        SimpleNamespace(type="feature", node="a", children=None),
        {"type": "feature", "node": "b"}, {"type": "Feature", "node": "x"}, {"type": "feature", "node": 5},
    ]}
    assert rt._runtime_graph_feature_names(graph) == ("b", "a")
    assert rt._liveterms_named_universe_from_path("features\\ u1 \\vocabulary.json") == "u1"
    assert rt._liveterms_named_universe_from_path("features/u1/signal_is/vocabulary.json") is None


def test_npy_pnl_is_checked_when_a_digest_is_given(tmp_path):
    path = tmp_path / "pnl.npy"
    np.save(path, np.arange(6.0).reshape(3, 2))
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    np.testing.assert_array_equal(rt._load_runtime_pnl_array(str(path), expected_sha256=digest),
                                  np.arange(6.0).reshape(3, 2))
    with pytest.raises(ValueError, match="SHA-256 mismatch"):
        rt._load_runtime_pnl_array(str(path), expected_sha256="0" * 64)
    assert rt._load_runtime_pnl_array(str(tmp_path / "pnl.csv")) is None
    assert rt._load_runtime_pnl_array(str(tmp_path / "missing.arrow")) is None


def test_the_loader_follows_the_package_sync_managers_manifest_as_it_is_synced_again(synced_era, tmp_path):
    from brindlecap.sync import SyncManager as PackageSyncManager
    from brindlecap.sync_backoff import atomic_write_bytes

    init_reconstruction(synced_era)
    data_dir = synced_era.copy(tmp_path / "data")
    manager = PackageSyncManager(str(data_dir), "http://127.0.0.1:9", lambda: None)
    load = rt._load_found_signal_pnl_factory(str(data_dir), manager, bt)
    first = {sid: load(sid, pool_name=POOL) for sid in FOUND}
    for sid in FOUND:
        np.testing.assert_array_equal(first[sid], decoded_pnl(synced_era, sid)[: synced_era.T, :2])
    # A resync that withdraws a found signal is seen at the next load.
    manifest = json.loads((data_dir / "manifest.json").read_text())
    del manifest["files"][f"found_signals/{POOL}/{FOUND[0]}/signal_is/pnl.arrow"]
    for pool in manifest["pools"]["signal_pools"]:
        pool["found_signal_ids"] = [sid for sid in pool["found_signal_ids"] if sid != FOUND[0]]
    atomic_write_bytes(str(data_dir / "manifest.json"), json.dumps(manifest).encode())
    assert load(FOUND[0], pool_name=POOL) is None
    np.testing.assert_array_equal(load(FOUND[1], pool_name=POOL), first[FOUND[1]])
    # Nothing the loader read was changed in what the manager holds.
    assert manager._manifest_to_read() == manifest == manager.get_manifest()


# ---------------------------------------------------------------- whole-file reads


@pytest.mark.parametrize("size", [2, 4095, 4096, 4097, 3_000_001])
def test_a_synced_file_is_read_whole_at_any_length(tmp_path, size):
    body = '{"k": "' + "x" * (size - 10) + '"}' if size > 10 else "{}"
    path = tmp_path / "file.json"
    path.write_text(body)
    assert rt._load_json(str(path)) == json.loads(body)


def test_a_file_longer_than_its_size_when_opened_is_read_to_its_end(tmp_path):
    # A pipe's size is nothing when it is opened; all it holds arrives later.
    path = tmp_path / "pipe"
    os.mkfifo(path)
    body = json.dumps({"k": list(range(50_000))})
    writer = threading.Thread(target=lambda: path.write_text(body))
    writer.start()
    try:
        assert rt._load_json(str(path)) == json.loads(body)
    finally:
        writer.join(10)


@pytest.mark.parametrize("make, error", [(lambda p: p.mkdir(), IsADirectoryError),
                                         (lambda p: p.write_text(""), json.JSONDecodeError)])
def test_a_file_that_cannot_be_read_as_a_whole_is_refused(tmp_path, make, error):
    path = tmp_path / "entry"
    make(path)
    with pytest.raises(error):
        rt._load_json(str(path))
