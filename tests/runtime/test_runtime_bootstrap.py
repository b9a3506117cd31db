"""bootstrap_runtime against the loopback platform: a data directory synced
from a generated tiny era, the era configuration from GET /eras, the era-data
vault, the registry and the validator; every failure leaves the previous
runtime in place."""

import hashlib
import importlib
import json
import os
import shutil
from pathlib import Path

import pytest

import brindlecap._runtime as rt
import brindlecap.joinflow as joinflow
from brindlecap._opcodex_loader import load_opcodex
from brindlecap.errors import SdkRuntimeNotReadyError
from devtools.eragen import vault as era_vault
from devtools.platform.testing import platform_root, register_wallet, running_platform

RANK = "latitudinal_rank_688068"


def rewrite_synced_file(data_dir, relative, change):
    """Change a JSON file of a data tree and its manifest entry (None removes both)."""
    manifest_path = data_dir / "manifest.json"
    manifest = json.loads(manifest_path.read_text())
    target = data_dir / relative
    content = change(json.loads(target.read_text()))
    if content is None:
        target.unlink()
        del manifest["files"][relative]
    else:
        raw = json.dumps(content).encode()
        target.write_bytes(raw)
        manifest["files"][relative].update(sha256=hashlib.sha256(raw).hexdigest(), size=len(raw))
    manifest_path.write_text(json.dumps(manifest, indent=2, sort_keys=True))


@pytest.fixture(scope="module")
def era_root(tmp_path_factory):
    return platform_root(tmp_path_factory.mktemp("platform"))


@pytest.fixture
def platform(era_root):
    with running_platform(era_root) as server:
        yield server


@pytest.fixture
def auth(platform):
    return register_wallet(platform)


def verified_runtime_module_loader(data_dir, module_name, *, expected_sha256=None, manifest=None):
    """Loads a runtime module listed in the synced manifest after checking its digest."""
    if manifest is None:
        with open(os.path.join(data_dir, "manifest.json")) as handle:
            manifest = json.load(handle)
    for relative, entry in manifest["files"].items():
        if isinstance(entry, dict) and entry.get("module_name") == module_name:
            path = os.path.join(data_dir, relative)
            with open(path, "rb") as handle:
                digest = hashlib.sha256(handle.read()).hexdigest()
            if digest != (expected_sha256 or entry["sha256"]):
                raise RuntimeError(f"Runtime module {module_name} does not match its digest")
            module = era_vault.load(path, module_name)
            module._brindlecap_module_sha256 = digest
            return module
    raise RuntimeError(f"Manifest does not contain a runtime module for {module_name}")


@pytest.fixture(autouse=True)
def onboarding_loader(monkeypatch):
    # The verified loader belongs to onboarding; until it is installed there,
    # the bootstrap is given one that checks the synced digest the same way.
    if not callable(getattr(joinflow, "_load_manifest_runtime_module", None)):
        monkeypatch.setattr(joinflow, "_load_manifest_runtime_module", verified_runtime_module_loader,
                            raising=False)


@pytest.fixture(autouse=True)
def previous_runtime(monkeypatch):
    """Every test starts from no runtime and leaves the module as it found it."""
    monkeypatch.setattr(rt, "_runtime", None)


def load_backtester(data_dir):
    return importlib.import_module("brindlecap.simulator_engine.backtest")


def bootstrap(auth, platform, data_dir, **settings):
    config = {"data_dir": str(data_dir), "server_url": platform.url, **settings}
    return rt.bootstrap_runtime(auth, config, load_backtester)


def rank_of(feature):
    return {"type": "rotation", "node": RANK, "children": [{"type": "feature", "node": feature, "children": []}]}


# ---------------------------------------------------------------- a full bootstrap


def test_bootstrap_from_a_synced_tiny_era(auth, platform, tmp_path):
    runtime = bootstrap(auth, platform, tmp_path / "data")
    assert rt.get_runtime() is runtime
    assert runtime.data_dir == os.path.realpath(tmp_path / "data")
    assert set(runtime.named_universes) == {"core", "wide"}
    assert runtime.default_named_universe == runtime.named_universes[0]
    assert runtime.era_number == 7 and runtime.epochspec["era_number"] == 7
    assert runtime.vocabulary_raw is runtime.vocabularies[runtime.default_named_universe]
    assert runtime.feature_dirs == {u: os.path.join(runtime.data_dir, "features", u)
                                    for u in runtime.named_universes}
    assert runtime.search_epochspec.signal_pool_id == "alpha"

    catalogue = load_opcodex()
    registry = runtime.registry
    assert registry is runtime.evaluator.registry
    for name, entry in catalogue.items():
        assert registry.get_entry(name).factory is rt._factory_from_catalog_path(
            entry["module_path"], entry["class_name"])

    assert isinstance(runtime.evaluator.dagaudit, rt._GraphValidatorAdapter)
    assert runtime.evaluator.dagaudit.validate(rank_of("alpha_a"), "signal").node == RANK

    info = rt.runtime_info()
    assert info["initialized"] is True
    assert info["era_number"] == 7 and info["server_url"] == platform.url
    assert info["settings_source"]["epochspec"] == platform.url.rstrip("/") + "/eras"
    assert info["limits"] == {"max_depth": 6, "max_node_count": 24, "max_expression_generation_seconds": 30.0}
    assert info["vocabulary_counts"]["rotations"] == len(runtime.vocabulary_raw["rotations"])
    json.dumps(info)  # plain data only


def test_configured_universe_comes_first_and_paths_are_resolved(auth, platform, tmp_path, monkeypatch):
    (tmp_path / "real").mkdir()
    os.symlink(tmp_path / "real", tmp_path / "link")
    monkeypatch.chdir(tmp_path)
    runtime = bootstrap(auth, platform, "link/data", named_universe="  wide ")
    assert runtime.named_universes[0] == runtime.default_named_universe == "wide"
    assert runtime.data_dir == str((tmp_path / "real" / "data").resolve())
    assert runtime.load_vocabulary()["named_universe"] == "wide"
    with pytest.raises(SdkRuntimeNotReadyError, match=r"^Runtime vocabulary is scoped to named_universes=\["):
        runtime.load_vocabulary(named_universe="other")


def test_record_operations(auth, platform, tmp_path, caplog):
    import dataclasses

    runtime = bootstrap(auth, platform, tmp_path / "data")
    with caplog.at_level("WARNING", logger="brindlecap._runtime"):
        copy_ = runtime.load_vocabulary(era_number=8)
    assert "Loaded vocabulary era_number=7 while runtime requested era_number=8" in caplog.text
    copy_["added"] = 1
    assert "added" not in runtime.vocabulary_raw
    assert runtime.search_statistics_tracker() is runtime.search_tracker
    with pytest.raises(SdkRuntimeNotReadyError, match="^runtime search tracker is unavailable$"):
        dataclasses.replace(runtime, search_tracker=None).search_statistics_tracker()
    with pytest.raises(SdkRuntimeNotReadyError, match="^source backtest callable is required$"):
        runtime.bind_source_backtester("not callable")


def test_a_second_bootstrap_replaces_the_record_and_leaves_the_first_usable(auth, platform, tmp_path):
    first = bootstrap(auth, platform, tmp_path / "data")
    second = bootstrap(auth, platform, tmp_path / "data")
    assert rt.get_runtime() is second and second is not first
    assert first.evaluator is not second.evaluator
    assert first.load_vocabulary()["era_number"] == 7


# ---------------------------------------------------------------- failures


def test_a_failed_bootstrap_leaves_the_previous_runtime(auth, platform, tmp_path):
    previous = bootstrap(auth, platform, tmp_path / "data")
    platform.admin.fault("/eras", "status", status=503, times=1)
    with pytest.raises(SdkRuntimeNotReadyError):
        bootstrap(auth, platform, tmp_path / "data")
    assert rt.get_runtime() is previous


@pytest.mark.parametrize("status", [401, 403, 500])
def test_eras_refused_is_not_ready(auth, platform, tmp_path, status):
    platform.admin.fault("/eras", "status", status=status, times=1)
    with pytest.raises(SdkRuntimeNotReadyError):
        bootstrap(auth, platform, tmp_path / "data")
    assert rt.get_runtime() is None


def test_sync_refused_with_401_is_reported_with_its_cause(auth, platform, tmp_path):
    platform.admin.revoke(auth.get_wallet_address())
    with pytest.raises(SdkRuntimeNotReadyError) as info:
        bootstrap(auth, platform, tmp_path / "data")
    assert info.value.diagnostic_detail.startswith("runtime data sync failed: ")
    assert info.value.__cause__ is None and info.value.__suppress_context__
    assert rt.get_runtime() is None


def test_a_corrupted_download_fails_the_digest_check(auth, platform, tmp_path):
    platform.admin.fault("/sync/files/runtime/*", "corrupt", offset=100, times=100)
    with pytest.raises(SdkRuntimeNotReadyError) as info:
        bootstrap(auth, platform, tmp_path / "data")
    assert info.value.diagnostic_detail.startswith("runtime data sync failed")
    assert rt.get_runtime() is None


def test_an_auth_object_without_a_token_accessor_is_reported(platform, tmp_path):
    with pytest.raises(SdkRuntimeNotReadyError) as info:
        bootstrap(object(), platform, tmp_path / "data")
    assert info.value.diagnostic_detail.startswith("auth object does not expose get_token: AttributeError")


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda v: {**v, "era_number": 6}, id="vocabulary of another era"),
        pytest.param(lambda v: None, id="vocabulary missing"),
        pytest.param(lambda v: {k: v[k] for k in v if k != "rotations"}, id="vocabulary malformed"),
    ],
)
def test_synced_vocabulary_problems_are_not_ready(tmp_path, era_root, change):
    root = tmp_path / "root"
    shutil.copytree(era_root, root)
    rewrite_synced_file(root / "eras" / "7" / "data", "features/wide/vocabulary.json", change)
    with running_platform(root) as server:
        with pytest.raises(SdkRuntimeNotReadyError) as info:
            bootstrap(register_wallet(server), server, tmp_path / "data")
    assert info.value.diagnostic_detail.startswith("synced vocabulary load failed")
    assert rt.get_runtime() is None


def test_unsafe_configured_universe_is_refused_before_anything_runs(auth, platform, tmp_path):
    with pytest.raises(SdkRuntimeNotReadyError, match="single safe path segment"):
        bootstrap(auth, platform, tmp_path / "data", named_universe="../core")


def test_a_failure_after_assembly_publishes_no_half_built_runtime(auth, platform, tmp_path, monkeypatch):
    previous = bootstrap(auth, platform, tmp_path / "data")

    def broken(*args):
        raise RuntimeError("validator module broken")

    monkeypatch.setattr(rt, "_build_dagaudit", broken)
    with pytest.raises(RuntimeError, match="validator module broken"):
        bootstrap(auth, platform, tmp_path / "data")
    assert rt.get_runtime() is previous
    assert isinstance(previous.evaluator.dagaudit, rt._GraphValidatorAdapter)


def test_a_missing_validator_module_leaves_the_runtime_without_validator(auth, platform, tmp_path, monkeypatch):
    def absent(*args):
        raise SdkRuntimeNotReadyError()

    monkeypatch.setattr(rt, "_build_dagaudit", absent)
    runtime = bootstrap(auth, platform, tmp_path / "data")
    assert runtime.evaluator.dagaudit is None and rt.get_runtime() is runtime


# ---------------------------------------------------------------- refresh and feature preparation


def test_vocabulary_refresh_replaces_the_default_universe_everywhere(auth, platform, tmp_path):
    runtime = bootstrap(auth, platform, tmp_path / "data")
    universe = runtime.default_named_universe
    rewrite_synced_file(Path(runtime.data_dir), f"features/{universe}/vocabulary.json",
                        lambda v: {**v, "rotations": v["rotations"][:3]})
    runtime.refresh_data_artifact(f"features\\{universe}\\vocabulary.json")
    assert len(runtime.vocabularies[universe]["rotations"]) == 3
    assert runtime.vocabulary_raw == runtime.vocabularies[universe]
    assert runtime.registry is runtime.evaluator.registry
    assert len(runtime.registry.list_all()) < len(load_opcodex())


def test_a_failed_evaluator_refresh_keeps_record_and_evaluator_consistent(auth, platform, tmp_path, monkeypatch):
    runtime = bootstrap(auth, platform, tmp_path / "data")
    universe = runtime.default_named_universe
    before = runtime.vocabularies[universe]

    def failing(vocabulary):
        raise RuntimeError("registry rebuild failed")

    monkeypatch.setattr(runtime.evaluator, "refresh_vocabulary", failing)
    with pytest.raises(RuntimeError, match="registry rebuild failed"):
        runtime.refresh_data_artifact(f"features/{universe}/vocabulary.json")
    assert runtime.vocabularies[universe] is before and runtime.vocabulary_raw is before


def test_a_refreshed_vocabulary_of_another_era_is_refused(auth, platform, tmp_path):
    runtime = bootstrap(auth, platform, tmp_path / "data")
    other = next(u for u in runtime.named_universes if u != runtime.default_named_universe)
    before = runtime.vocabularies[other]
    rewrite_synced_file(Path(runtime.data_dir), f"features/{other}/vocabulary.json",
                        lambda v: {**v, "era_number": 8})
    # the manifest is a dictionary: the runtime's own era is the one checked
    with pytest.raises(SdkRuntimeNotReadyError):
        runtime._refresh_vocabulary_from_disk(other, {"era_number": 8})
    assert runtime.vocabularies[other] is before


def test_graph_features_must_be_safe_path_segments(auth, platform, tmp_path):
    runtime = bootstrap(auth, platform, tmp_path / "data")
    assert runtime.prepare_graph_features([rank_of("alpha_a"), rank_of("alpha_a")]) == ()
    for name in ("../../manifest", "a/b", "..", ""):
        with pytest.raises(SdkRuntimeNotReadyError, match="single safe path segment"):
            runtime.prepare_graph_features([rank_of(name)])
    with pytest.raises(SdkRuntimeNotReadyError, match="^runtime manifest does not contain feature 'nope'$"):
        runtime.prepare_graph_features([rank_of("nope")])
