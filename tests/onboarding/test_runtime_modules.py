"""Verified loading of the era's synced runtime modules, on the vault module
the loopback platform serves."""

import hashlib
import json
import os
import shutil
import sys
import time

import pytest

from brindlecap.errors import (
    RuntimeModuleDownloadIncomplete,
    RuntimeModuleHashMismatch,
    RuntimeModuleReloadFailed,
)
from brindlecap.sync import CURRENT_PLATFORM, SyncManager
from devtools.platform.testing import register_wallet, running_platform


@pytest.fixture(scope="module")
def synced(era_root, tmp_path_factory):
    """One synced data directory of the tiny era, copied by each test."""
    target = tmp_path_factory.mktemp("synced") / "data"
    with running_platform(era_root) as server:
        wallet = register_wallet(server)
        SyncManager(str(target), server.url, wallet.get_token).sync()
    return target


@pytest.fixture
def data(synced, tmp_path, joinflow):
    target = tmp_path / "data"
    shutil.copytree(synced, target)
    saved = sys.modules.get("era_data")
    yield target
    if saved is None:
        sys.modules.pop("era_data", None)
    else:
        sys.modules["era_data"] = saved


def vault_entry(data_dir):
    manifest = json.loads((data_dir / "manifest.json").read_text())
    (rel, entry), = [(r, e) for r, e in manifest["files"].items() if e["kind"] == "runtime_module"]
    return manifest, rel, entry


def write_manifest(data_dir, manifest):
    (data_dir / "manifest.json").write_text(json.dumps(manifest))


def copies(directory):
    return sorted(n for n in os.listdir(directory) if n.startswith(".brindlecap-runtime-"))


def test_the_vault_module_is_loaded_once_from_its_private_copy(data, joinflow):
    _, rel, entry = vault_entry(data)
    first = joinflow._load_manifest_runtime_module(str(data), "era_data")
    again = joinflow._load_manifest_runtime_module(str(data), "era_data")
    assert again is first and sys.modules["era_data"] is first
    copy = os.path.join(os.path.dirname(data / rel),
                        f".brindlecap-runtime-era_data-{entry['sha256'][:16]}.so")
    assert first.__file__ == copy
    # The copy is a file of its own (not a link to the synced file) and the
    # owner's alone.
    assert os.stat(copy).st_ino != os.stat(data / rel).st_ino
    assert os.stat(copy).st_mode & 0o077 == 0
    assert hashlib.sha256(open(copy, "rb").read()).hexdigest() == entry["sha256"]


@pytest.mark.parametrize("damage", ["truncate", "flip"])
def test_a_tampered_runtime_module_is_refused_before_anything_loads(data, joinflow, damage):
    _, rel, entry = vault_entry(data)
    path = data / rel
    raw = path.read_bytes()
    path.write_bytes(raw[: len(raw) // 2] if damage == "truncate" else raw[:-1] + bytes([raw[-1] ^ 1]))
    before = sys.modules.get("era_data")
    with pytest.raises(RuntimeModuleHashMismatch) as caught:
        joinflow._load_manifest_runtime_module(str(data), "era_data")
    err = caught.value
    actual = hashlib.sha256(path.read_bytes()).hexdigest()
    assert str(err) == (f"Runtime module 'era_data' hash mismatch at {rel}: expected "
                        f"{entry['sha256']}, got {actual}.")
    assert (err.module_name, err.relative_path, err.expected_sha256, err.actual_sha256) == (
        "era_data", rel, entry["sha256"], actual)
    assert sys.modules.get("era_data") is before
    assert copies(path.parent) == []


def test_a_copy_tampered_after_it_was_made_is_replaced_not_loaded(data, joinflow):
    _, rel, entry = vault_entry(data)
    joinflow._load_manifest_runtime_module(str(data), "era_data")
    sys.modules.pop("era_data")
    copy = (data / rel).parent / f".brindlecap-runtime-era_data-{entry['sha256'][:16]}.so"
    # A new file under the copy's name (the loaded image keeps its own).
    cut = copy.read_bytes()[:100]
    copy.unlink()
    copy.write_bytes(cut)
    module = joinflow._load_manifest_runtime_module(str(data), "era_data")
    assert hashlib.sha256(copy.read_bytes()).hexdigest() == entry["sha256"]
    assert module._brindlecap_module_sha256 == entry["sha256"]


def test_a_manifest_path_escaping_the_data_directory_is_refused(data, joinflow, tmp_path):
    manifest, rel, entry = vault_entry(data)
    outside = tmp_path / "era_data-elsewhere.so"
    shutil.copy(data / rel, outside)
    del manifest["files"][rel]
    escaping = os.path.relpath(outside, data)
    assert escaping.startswith("..")
    manifest["files"][escaping] = dict(entry)
    write_manifest(data, manifest)
    with pytest.raises(RuntimeModuleReloadFailed) as caught:
        joinflow._load_manifest_runtime_module(str(data), "era_data")
    assert str(caught.value) == (f"Runtime module 'era_data' path {escaping} escapes the data "
                                 "directory.")
    assert caught.value.relative_path == escaping
    assert copies(tmp_path) == [] and copies(data / "runtime") == []
    assert "era_data" not in sys.modules or not sys.modules["era_data"].__file__.startswith(str(data))


def test_a_link_inside_the_data_directory_that_leads_out_is_refused(data, joinflow, tmp_path):
    manifest, rel, entry = vault_entry(data)
    outside = tmp_path / "era_data-elsewhere.so"
    shutil.move(data / rel, outside)
    os.symlink(outside, data / rel)
    with pytest.raises(RuntimeModuleReloadFailed, match="escapes the data directory"):
        joinflow._load_manifest_runtime_module(str(data), "era_data")


@pytest.mark.parametrize("change, error, message", [
    ("no_entry", RuntimeModuleDownloadIncomplete,
     "Manifest does not contain a runtime module for 'era_data'."),
    ("missing_file", RuntimeModuleDownloadIncomplete, "Runtime module 'era_data' is missing at "),
    ("no_digest", RuntimeModuleHashMismatch, "Runtime module 'era_data' hash mismatch at "),
    ("other_platform", RuntimeModuleDownloadIncomplete,
     "Manifest does not contain a runtime module for 'era_data'."),
])
def test_manifest_faults_are_refused_with_their_message(data, joinflow, change, error, message):
    manifest, rel, entry = vault_entry(data)
    if change == "no_entry":
        del manifest["files"][rel]
    elif change == "missing_file":
        os.unlink(data / rel)
    elif change == "no_digest":
        del entry["sha256"]
    elif change == "other_platform":
        entry["platform"] = "not-" + CURRENT_PLATFORM
    write_manifest(data, manifest)
    with pytest.raises(error) as caught:
        joinflow._load_manifest_runtime_module(str(data), "era_data")
    assert str(caught.value).startswith(message)


def test_the_manifest_is_required(joinflow, tmp_path):
    with pytest.raises(RuntimeModuleDownloadIncomplete) as caught:
        joinflow._read_manifest(str(tmp_path))
    assert str(caught.value) == f"Runtime manifest is missing at {tmp_path / 'manifest.json'}."
    assert caught.value.relative_path == "manifest.json"


def test_a_failing_module_initialisation_restores_the_module_table(data, joinflow):
    # A file that is not an extension module: the digest matches, the
    # loader's run fails, and the previous entry comes back.
    manifest, rel, entry = vault_entry(data)
    bogus = data / "runtime" / "bogus.so"
    bogus.write_bytes(b"not an extension module")
    manifest["files"]["runtime/bogus.so"] = {
        "kind": "runtime_module", "sha256": hashlib.sha256(bogus.read_bytes()).hexdigest()}
    write_manifest(data, manifest)
    sentinel = object()
    sys.modules["bogus"] = sentinel
    try:
        with pytest.raises(RuntimeModuleReloadFailed, match=r"^Runtime module 'bogus' failed to load from runtime/bogus.so: ") as caught:
            joinflow._load_manifest_runtime_module(str(data), "bogus")
        assert caught.value.__cause__ is not None
        assert sys.modules["bogus"] is sentinel
    finally:
        sys.modules.pop("bogus", None)


def test_runtime_module_entries_order_and_selection(joinflow):
    files = {
        "z/era_data.so": {"kind": "runtime_module", "sha256": "a"},
        "b/vault.so": {"kind": "runtime_module", "sha256": "b"},
        "a/beta.so": {"kind": "runtime_module"},
        "c/alpha.so": {"kind": "runtime_module", "platform": ""},
        "d/other.so": {"kind": "runtime_module", "platform": "elsewhere"},
        "e/data.bin": {"kind": "feature"},
        "f/list.so": ["not", "an", "entry"],
    }
    manifest = {"files": files}
    entries = joinflow._runtime_module_manifest_entries(manifest)
    assert [name for name, _, _ in entries] == ["beta", "vault", "alpha", "era_data"]
    # The vault entry answers for era_data when its path sorts first.
    assert joinflow._select_runtime_module_manifest_entry(manifest, "era_data") == (
        "b/vault.so", files["b/vault.so"])
    assert joinflow._select_runtime_module_manifest_entry(manifest, "gamma") == (None, None)
    assert joinflow._manifest_files({"files": [1]}) == {}
    assert joinflow._manifest_files(manifest) is files
    assert list(joinflow._runtime_module_manifest_entries(None)) == []


def test_all_modules_load_era_data_first_then_by_name(data, joinflow, monkeypatch):
    order = []
    monkeypatch.setattr(joinflow, "_load_extension_from_path",
                        lambda name, path: order.append(name) or _stamped(name, path, joinflow))
    manifest, rel, entry = vault_entry(data)
    for name in ("zeta", "alpha"):
        target = data / "runtime" / f"a_{name}.so"
        target.write_bytes(name.encode())
        manifest["files"][f"runtime/a_{name}.so"] = {
            "kind": f"{name}_runtime_module", "sha256": hashlib.sha256(name.encode()).hexdigest()}
    write_manifest(data, manifest)
    loaded = joinflow._load_runtime_modules_from_manifest(str(data), joinflow._read_manifest(str(data)))
    assert list(loaded) == order == ["era_data", "alpha", "zeta"]


def _stamped(name, path, joinflow):
    import types

    module = types.ModuleType(name)
    module._brindlecap_module_sha256 = joinflow._sha256_file(path)
    return module


def test_old_copies_are_pruned_to_the_loaded_one_and_the_newest_other(joinflow, tmp_path):
    tmp_path = tmp_path / "runtime"
    tmp_path.mkdir()
    names = [f".brindlecap-runtime-era_data-{i:016x}.so" for i in range(4)]
    for i, name in enumerate(names):
        (tmp_path / name).write_bytes(b"x")
        os.utime(tmp_path / name, ns=(10**18 + i, 10**18 + i))
    (tmp_path / ".brindlecap-runtime-other-0000000000000000.so").write_bytes(b"x")
    joinflow._prune_runtime_extension_copies("era_data", str(tmp_path / names[0]))
    assert sorted(os.listdir(tmp_path)) == sorted(
        [names[0], names[3], ".brindlecap-runtime-other-0000000000000000.so"])
    with pytest.raises(TypeError):
        joinflow._prune_runtime_extension_copies("era_data", str(tmp_path / names[0]), 5)


def test_legacy_src_tree_offers_the_era_identity(joinflow):
    saved = {k: v for k, v in sys.modules.items() if k == "src" or k.startswith("src.")}
    try:
        for k in saved:
            del sys.modules[k]
        joinflow._ensure_legacy_src_namespace_alias()
        core = sys.modules["src.obfuscation.layers.shared._core"]
        assert sys.modules["src"].obfuscation.layers.shared._core is core
        assert core.era_salt(1, 2) == bytes(7) + b"\x01" + bytes(7) + b"\x02"
        assert core.era_salt(market_id=3, era_number=4) == core.era_identity_salt(3, 4)
        for args, message in [((0, 1), "market_id must be positive, got 0"),
                              ((1, -3), "era_number must be positive, got -3"),
                              ((0, 0), "market_id must be positive, got 0")]:
            with pytest.raises(ValueError) as caught:
                core.era_identity_salt(*args)
            assert str(caught.value) == message
        salt = core.era_salt
        joinflow._ensure_legacy_src_namespace_alias()
        assert sys.modules["src.obfuscation.layers.shared._core"].era_salt is salt
    finally:
        for k in [k for k in sys.modules if k == "src" or k.startswith("src.")]:
            del sys.modules[k]
        sys.modules.update(saved)


def test_backtester_candidates_and_the_freshness_guard(joinflow, data):
    exc = ModuleNotFoundError("x", name="brindlecap.simulator_engine")
    assert joinflow._module_not_found_is_candidate(exc, "brindlecap.simulator_engine.backtest")
    for name in ("brindlecap.simulator", "numpy", None):
        assert not joinflow._module_not_found_is_candidate(
            ModuleNotFoundError("x", name=name), "brindlecap.simulator_engine.backtest")
    guard = joinflow.create_runtime_freshness_guard(str(data))
    module = guard.module_loader("era_data", vault_entry(data)[2]["sha256"])
    assert module is sys.modules["era_data"]


def test_a_backtester_that_initialises_once_survives_a_reload_after_era_data(data, joinflow):
    import brindlecap.simulator_engine as engine

    joinflow._load_manifest_runtime_module(str(data), "era_data")
    first = joinflow._load_per_era_backtester(str(data))
    # With era_data loaded each call forgets the module and imports again;
    # the extension refuses a second initialisation, and the process keeps
    # the backtester it has rather than losing it.
    second = joinflow._load_per_era_backtester(str(data))
    assert second is first
    assert sys.modules["brindlecap.simulator_engine.backtest"] is first
    assert engine.backtest is first
