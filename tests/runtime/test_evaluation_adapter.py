"""The runtime evaluation adapter over a synced era: evaluate -> backtest ->
pool correlation -> marginal improvement, against the same steps done by
hand with the evaluator and the backtest, and its behaviour under threads."""

from __future__ import annotations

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
from brindlecap.simulator_engine import formulacalc as fc

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the era fixtures beside this file
from synced_era_support import (  # noqa: F401  (fixtures)
    ADD, FOUND, MEAN, POOL, RANK, SCALE, bytes_read_by_this_process, eragen, era_vault, feat, make_adapter,
    link_in_place, refusal, registry, rot, platform_era, synced_era, universe,
)
from wait_support import DEADLINE  # noqa: E402

GRAPHS = {
    # one rotation over one feature: the adapter's local path
    "rank": lambda: rot(RANK, feat("alpha_a")),
    # stateful and cross-sectional operators: the batch orchestrator
    "smoothed": lambda: rot(RANK, rot(ADD, rot(MEAN, feat("alpha_a"), config={"window": 5}),
                                      rot(RANK, feat("ret_1")))),
    # one rotation with a parameter: must not be evaluated with its defaults
    "scaled": lambda: rot(SCALE, feat("noise"), config={"scalar": 2.5}),
    "ret": lambda: rot(RANK, rot(MEAN, feat("ret_1"), config={"window": 3})),
}


@pytest.fixture
def adapter(synced_era, era_vault, registry):
    return make_adapter(synced_era, era_vault, registry)


def by_hand(era, registry, graph):
    """The same candidate scored directly with the evaluator, the backtest,
    the correlation module and the marginal-improvement core."""
    from brindlecap._gainuplift import compute_is_mi
    from brindlecap.simulator_engine.correlation import correlate
    from brindlecap.veilmix import long_format_to_matrix

    names = sorted(era.data["features"])
    u = universe(era)
    ctx = fc.EvaluationContext(tuple(era.data["features"][n] for n in names),
                               {n: i for i, n in enumerate(names)}, registry=registry,
                               universe=u, universe_mask=u)
    weights = fc.evaluate(graph, ctx).weights
    spec = SimpleNamespace(**era.epochspec())
    result = bt.backtest(weights, era.data["returns"], u, epochspec=spec, liquidity_matrices={},
                         return_series=True, return_factor_regressions=False)
    candidate = np.asarray(result.pnl_matrix, dtype=np.float64)[:, 0]
    import pyarrow as pa

    pool = []
    for sid in FOUND:
        path = era.data_dir / "found_signals" / POOL / sid / "signal_is" / "pnl.arrow"
        table = pa.ipc.open_file(str(path)).read_all()
        long = np.empty(table.num_rows, dtype=[("hash_id", "<u8"), ("value", "<f8")])
        long["hash_id"], long["value"] = table["hash_id"].to_numpy(), table["value"].to_numpy()
        pool.append(long_format_to_matrix(long, era.hash_key)[: era.T, : 2][:, 0])
    config = SimpleNamespace(correlation_threshold=0.7, correlation_pnl_column="gross_returns",
                             correlation_similarity_method="pearson")
    corr = float(correlate(candidate_returns=candidate, mi_signal_pnl=[p.reshape(-1, 1) for p in pool],
                           epoch_start_row=0, epochspec=config,
                           column_labels=["gross_returns"]).correlation)
    pool_record = dict(era.record["signal_pools"][0])
    mi_config = SimpleNamespace(**{**pool_record, "mi_pnl_column": "gross_returns",
                                   "annualization_factor": eragen.ANNUALIZATION})
    mi = float(compute_is_mi(candidate, pool, mi_config))
    return weights, result, corr, mi


def score(adapter, graph):
    weights = np.array(adapter.evaluate_expression(graph))
    result = adapter.run_backtest(graph, return_series=True)
    corr = adapter.compute_correlation_per_pool(POOL, "gross_returns", FOUND, 0.7)
    mi, passed = adapter.compute_mi_per_pool(POOL, "gross_returns", FOUND, 0.01)
    return weights, result, corr, mi, passed


@pytest.mark.parametrize("name", sorted(GRAPHS))
def test_scores_equal_the_steps_done_by_hand(adapter, synced_era, registry, name):
    graph = GRAPHS[name]()
    weights, result, corr, mi, passed = score(adapter, graph)
    hand_weights, hand_result, hand_corr, hand_mi = by_hand(synced_era, registry, graph)
    np.testing.assert_array_equal(weights, hand_weights)
    np.testing.assert_array_equal(result.pnl_matrix, hand_result.pnl_matrix)
    assert result.passed == hand_result.passed
    assert result.stats.avg_turnover == hand_result.stats.avg_turnover
    assert corr == hand_corr and mi == hand_mi
    assert isinstance(passed, bool)
    # the backtest released its evaluation-cache entry; the result view has
    # no factor regressions
    assert adapter._cache == {} and result.factor_regressions is None


def test_local_path_and_orchestrator_agree_on_a_one_rotation_graph(adapter, synced_era):
    graph = GRAPHS["rank"]()
    local = adapter.evaluate_graph(graph)
    assert not hasattr(local, "function_states")  # the local record carries no states
    adapter.lotrunner_cls  # the orchestrated path, forced by a graph the local path declines
    orchestrated = adapter.evaluate_graph(rot(RANK, rot(RANK, feat("alpha_a"))))
    twice = adapter.evaluate_graph(rot(RANK, feat("alpha_a")), metaparameters={POOL: {}})
    np.testing.assert_array_equal(twice.per_pool_weights[POOL], local.weights)
    np.testing.assert_array_equal(orchestrated.weights, local.weights)


def test_threads_each_score_their_own_candidate(synced_era, era_vault, registry):
    """Eight workers share one adapter; each backtests its own graph and reads
    its own PnL for the pool scores, even with other backtests in between."""
    adapter = make_adapter(synced_era, era_vault, registry)
    names = sorted(GRAPHS) * 2
    expected = {}
    for name in sorted(GRAPHS):
        _, result, corr, mi, _ = score(make_adapter(synced_era, era_vault, registry), GRAPHS[name]())
        expected[name] = (np.array(result.pnl_matrix), corr, mi)
    barrier = threading.Barrier(len(names))
    got, errors = {}, []

    def worker(i, name):
        try:
            graph = GRAPHS[name]()
            for _ in range(2):
                adapter.evaluate_expression(graph)
                barrier.wait(timeout=DEADLINE)  # everyone evaluated before anyone backtests
                result = adapter.run_backtest(graph, return_series=True)
                barrier.wait(timeout=DEADLINE)  # everyone backtested before anyone scores
                corr = adapter.compute_correlation_per_pool(POOL, "gross_returns", FOUND, 0.7)
                mi, _ = adapter.compute_mi_per_pool(POOL, "gross_returns", FOUND, 0.01)
                got[i] = (name, np.array(result.pnl_matrix), corr, mi)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)
            barrier.abort()

    threads = [threading.Thread(target=worker, args=(i, n)) for i, n in enumerate(names)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=DEADLINE)
    assert not errors, errors
    assert len(got) == len(names)
    for name, pnl, corr, mi in got.values():
        np.testing.assert_array_equal(pnl, expected[name][0])
        assert (corr, mi) == expected[name][1:]


class CountingVault:
    """A vault that records its initialisations and is slow to initialise."""

    def __init__(self, inner):
        self._inner = inner
        self.calls = 0
        self._lock = threading.Lock()

    def initialize(self, blob, secret, market_id, era_number):
        with self._lock:
            self.calls += 1
        threading.Event().wait(0.05)

    def is_initialized(self):
        return True

    def __getattr__(self, name):
        return getattr(self._inner, name)


def test_era_set_up_runs_once_when_threads_arrive_together(synced_era, era_vault, registry):
    vault = CountingVault(era_vault)
    adapter = make_adapter(synced_era, era_vault, registry, vault=vault)
    barrier = threading.Barrier(8)
    errors = []

    def worker():
        try:
            barrier.wait(timeout=DEADLINE)
            adapter._initialize_fast_backtest_runtime(eragen.ERA_NUMBER)
        except Exception as exc:  # pragma: no cover
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=DEADLINE)
    assert not errors and vault.calls == 1
    assert adapter._era_strongboxstartialized_era_id == (eragen.MARKET_ID, eragen.ERA_NUMBER)
    assert adapter._reconstruction_initialized_era_id == (eragen.MARKET_ID, eragen.ERA_NUMBER)


def test_backtest_without_evaluated_weights_is_refused(adapter, monkeypatch):
    graph = GRAPHS["rank"]()
    # an evaluation that leaves no cache entry behind
    monkeypatch.setattr(adapter, "evaluate_expression", lambda *a, **k: None)
    with pytest.raises(SdkRuntimeNotReadyError, match="evaluated weights are missing"):
        adapter.run_backtest(graph)
    assert adapter._last_backtest_result is None


def test_features_are_refused_without_a_usable_digest(synced_era, era_vault, registry, tmp_path):
    data_dir = synced_era.copy(tmp_path / "data")
    adapter = make_adapter(synced_era, era_vault, registry, data_dir=data_dir)
    path = str(data_dir / "features" / "core" / "signal_is" / "alpha_a.arrow")
    entry = dict(adapter.manifest["files"]["features/core/signal_is/alpha_a.arrow"])
    good = adapter._load_fast_runtime_feature(path, entry)
    np.testing.assert_array_equal(good, synced_era.data["features"]["alpha_a"])
    cases = [
        (None, "manifest sha256 is required for runtime feature " + path),
        ([entry], "manifest sha256 is required for runtime feature " + path),
        ({**entry, "sha256": ""}, "manifest sha256 is required for runtime feature " + path),
        ({**entry, "sha256": "abc"}, f"manifest sha256 for runtime feature {path} is invalid"),
    ]
    for bad, message in cases:
        with pytest.raises(ValueError) as err:
            adapter._load_fast_runtime_feature(path, bad)
        assert str(err.value) == message
    # a reconstruction asked for without a digest takes the manifest's, and
    # a file the manifest does not list is refused
    stray = data_dir / "features" / "core" / "signal_is" / "stray.arrow"
    stray.write_bytes((data_dir / "features" / "core" / "signal_is" / "noise.arrow").read_bytes())
    with pytest.raises(ValueError, match="^manifest sha256 is required for runtime feature .*stray.arrow$"):
        adapter._reconstruct_feature_for_runtime(str(stray), named_universe="core")
    # ... as is one that is not there; the data directory reached through a
    # link finds the manifest's entry all the same
    with pytest.raises(ValueError, match="^manifest sha256 is required for runtime feature .*absent.arrow$"):
        adapter._reconstruct_feature_for_runtime(str(stray.with_name("absent.arrow")), named_universe="core")
    link = tmp_path / "link"
    link.symlink_to(data_dir)
    linked = make_adapter(synced_era, era_vault, registry, data_dir=link)
    through_link = str(link / "features" / "core" / "signal_is" / "alpha_a.arrow")
    np.testing.assert_array_equal(linked._reconstruct_feature_for_runtime(through_link, named_universe="core"),
                                  synced_era.data["features"]["alpha_a"])


def test_tampered_feature_and_mask_are_refused_with_the_file_named(synced_era, era_vault,
                                                                   registry, tmp_path):
    data_dir = synced_era.copy(tmp_path / "data")
    adapter = make_adapter(synced_era, era_vault, registry, data_dir=data_dir)
    graph = GRAPHS["rank"]()
    adapter.evaluate_expression(graph)  # caches the mask and the feature
    feature = data_dir / "features" / "core" / "signal_is" / "alpha_a.arrow"
    noise = data_dir / "features" / "core" / "signal_is" / "noise.arrow"
    feature.write_bytes(noise.read_bytes())  # a valid file, but not the synced one
    with pytest.raises(ValueError, match=f"^Feature file SHA-256 mismatch for {feature}: expected"):
        adapter.evaluate_expression(graph)
    mask = data_dir / "universe_masks" / "core" / "signal_is" / "mask.arrow"
    mask.write_bytes(mask.read_bytes() + b"\0")
    with pytest.raises(ValueError, match=f"^Universe mask file SHA-256 mismatch for {mask}: expected"):
        adapter._default_universe()
    feature.unlink()
    fresh = make_adapter(synced_era, era_vault, registry, data_dir=data_dir)
    with pytest.raises(FileNotFoundError):
        fresh.evaluate_expression(graph)


def test_cache_hit_without_digest_still_checks_the_file(synced_era, era_vault, registry, tmp_path):
    data_dir = synced_era.copy(tmp_path / "data")
    adapter = make_adapter(synced_era, era_vault, registry, data_dir=data_dir)
    path = data_dir / "features" / "core" / "signal_is" / "ret_1.arrow"
    first = adapter._reconstruct_feature_for_runtime(str(path), named_universe="core")
    assert adapter._reconstruct_feature_for_runtime(str(path), named_universe="core") is first
    assert not first.flags.writeable
    path.write_bytes((data_dir / "features" / "core" / "signal_is" / "volume.arrow").read_bytes())
    with pytest.raises(ValueError, match=f"^Feature file SHA-256 mismatch for {path}"):
        adapter._reconstruct_feature_for_runtime(str(path), named_universe="core")


def test_reconstruction_port_reaches_the_adapter_path(adapter, synced_era):
    path = str(synced_era.data_dir / "features" / "core" / "signal_is" / "volume.arrow")
    port = adapter._batch_reconstruction_backtester
    matrix = port.reconstruct_feature(path, named_universe="core")
    assert matrix is adapter._reconstruct_feature_for_runtime(path, named_universe="core")
    np.testing.assert_array_equal(matrix, synced_era.data["features"]["volume"])
    with pytest.raises(TypeError, match="^reconstruct_feature accepts only"):
        port.reconstruct_feature(path, "core")
    with pytest.raises(AttributeError):
        port.backtest


def test_vault_set_up_once_per_identity(synced_era, era_vault, registry):
    calls = []

    class Vault:
        def initialize(self, blob, secret, market_id, era_number):
            calls.append((market_id, era_number))

        def is_initialized(self):
            return True

    adapter = make_adapter(synced_era, era_vault, registry, vault=Vault())
    blob, secret = synced_era.blob, synced_era.wallet_secret
    for kw in [dict(market_id=3, era_number=7), dict(market_id="3", era_number=7)]:
        adapter.initialize_era_vault(shuffle_blob=blob, wallet_secret=bytearray(secret), **kw)
    adapter.initialize_era_vault(shuffle_blob=blob, wallet_secret=secret, market_id=3, era_number=8)
    assert calls == [(3, 7), (3, 8)]
    adapter.refresh_data_artifact("features/core/signal_is/close.arrow")
    adapter.initialize_era_vault(shuffle_blob=blob, wallet_secret=secret, market_id=3, era_number=8)
    assert calls[-1] == (3, 8) and len(calls) == 3


def test_candidate_pnl_and_alignment(adapter):
    adapter.epochspec["column_labels"] = ["gross_returns", "net"]
    adapter._last_backtest_result = SimpleNamespace(pnl_matrix=np.arange(12.0).reshape(4, 3),
                                                    portfolio_returns=None)
    np.testing.assert_array_equal(adapter._candidate_pnl_column("net"), [1, 4, 7, 10])
    np.testing.assert_array_equal(adapter._candidate_pnl_column("other"), [0, 3, 6, 9])
    arr = np.arange(64.0)
    assert adapter._align_pool_pnl_to_candidate_epoch(arr, 4, "s").tolist() == [60, 61, 62, 63]
    with pytest.raises(ValueError) as err:
        adapter._align_pool_pnl_to_candidate_epoch(arr[:5], 4, "s9")
    assert str(err.value) == "Signal PnL length mismatch for s9: candidate T=4, pool T=5, epoch_start_row=60"
    adapter._last_backtest_result = None
    assert adapter.compute_mi_per_pool(POOL, "gross_returns", FOUND, 0.01) == (None, False)


def test_missing_found_signal_pnl_is_named(adapter):
    adapter.run_backtest(GRAPHS["rank"]())
    with pytest.raises(RuntimeError) as err:
        adapter.compute_correlation_per_pool(POOL, "gross_returns", ["nosuch", FOUND[0], "other"], 0.7)
    assert str(err.value) == "Signal PnL data is missing for found_signal_ids: nosuch, other"
    assert adapter.compute_correlation_per_pool(POOL, "gross_returns", [], 0.7) == 0.0


def test_scores_over_an_era_synced_from_the_loopback_platform(platform_era, registry, monkeypatch):
    """The data directory as the sync manager leaves it, read by a wallet
    registered on the platform: the same scores as the steps done by hand."""
    from synced_era_support import vault_file

    vault = vault_file.load(platform_era.vault_path())
    vault.initialize(platform_era.blob, platform_era.wallet_secret, eragen.MARKET_ID, eragen.ERA_NUMBER)
    monkeypatch.setitem(sys.modules, "era_data", vault)
    import brindlecap._runtime as runtime

    adapter = make_adapter(platform_era, vault, registry, auth=False)
    adapter._auth = runtime._AuthProxy(platform_era.auth)
    adapter.load_found_signal_pnl = runtime._load_found_signal_pnl_factory(
        str(platform_era.data_dir), platform_era.sync_manager, bt)
    assert adapter.manifest["files"]["shuffle_seed.enc"]["kind"] == "shuffle_seed"
    for name in ("rank", "smoothed"):
        graph = GRAPHS[name]()
        weights, result, corr, mi, _ = score(adapter, graph)
        hand_weights, hand_result, hand_corr, hand_mi = by_hand(platform_era, registry, graph)
        np.testing.assert_array_equal(weights, hand_weights)
        np.testing.assert_array_equal(result.pnl_matrix, hand_result.pnl_matrix)
        assert (corr, mi) == (hand_corr, hand_mi)


class CountingSync:
    """A sync manager handing out a fresh copy of its current manifest, as
    the package's does, and counting the calls."""

    def __init__(self, manifest):
        import copy

        self.copy = copy.deepcopy
        self.manifest, self.calls = manifest, 0

    def get_manifest(self):
        self.calls += 1
        return self.copy(self.manifest)


def test_pool_gates_load_under_the_manifest_in_force_and_serve_copies(adapter, synced_era):
    """Every load of a pool gate reads the manifest in force, so a resync is
    seen at the next load, within one candidate too; what the loader holds
    cannot be changed through what it serves."""
    plain = [score(adapter, GRAPHS[name]())[2:4] for name in ("rank", "smoothed")]
    sync = CountingSync(adapter.manifest)
    load = rt._load_found_signal_pnl_factory(str(synced_era.data_dir), sync, bt)
    adapter.load_found_signal_pnl = load
    for name, (corr, mi) in zip(("rank", "smoothed"), plain):
        assert score(adapter, GRAPHS[name]())[2:4] == (corr, mi)
        served = load(FOUND[0], pool_name=POOL)
        served[:] = 1e9  # the caller's own copy
    before = sync.calls
    assert adapter.compute_correlation_per_pool(POOL, "gross_returns", FOUND, 0.7) == plain[1][0]
    assert sync.calls == before + len(FOUND)
    files = dict(sync.manifest["files"])
    gone = next(rel for rel in files if FOUND[1] in rel and rel.startswith("found_signals/"))
    del files[gone]
    sync.manifest = dict(sync.manifest, files=files)
    with pytest.raises(RuntimeError, match="references missing file metadata for signal_id='" + FOUND[1]):
        adapter.compute_correlation_per_pool(POOL, "gross_returns", FOUND, 0.7)


@pytest.mark.parametrize("gate", ["compute_correlation_per_pool", "compute_mi_per_pool"])
@pytest.mark.parametrize("pool_name, signals, message", [
    ("a/b", FOUND, "Unsafe signal id for local PnL lookup: 'a/b'"),
    (POOL, ["..", *FOUND], "Unsafe signal id for local PnL lookup: '..'"),
])
def test_pool_gates_refuse_unsafe_ids_before_the_manifest_is_read(adapter, synced_era, gate, pool_name,
                                                                  signals, message):
    graph = GRAPHS["rank"]()
    adapter.evaluate_expression(graph)
    adapter.run_backtest(graph, return_series=True)
    sync = CountingSync(adapter.manifest)
    adapter.load_found_signal_pnl = rt._load_found_signal_pnl_factory(str(synced_era.data_dir), sync, bt)
    with pytest.raises(RuntimeError) as err:
        getattr(adapter, gate)(pool_name, "gross_returns", signals, 0.7)
    assert str(err.value) == message
    assert sync.calls == 0


def test_a_mask_key_that_climbs_out_is_refused_on_every_lookup(adapter):
    adapter._default_universe()
    files = adapter.manifest["files"]
    entry = next(e for r, e in files.items() if e.get("kind") == "universe_mask" and "/core/" in r)
    rel = "universe_masks/core/signal_is/../../../other.arrow"
    files[rel] = dict(entry)
    assert [refusal(adapter._default_universe) for _ in range(2)] == \
        [f"Unsafe manifest file path contains traversal: '{rel}'"] * 2


@pytest.mark.parametrize("swap", ["file", "folder"])
def test_a_mask_that_was_loaded_is_refused_once_a_link_leads_it_outside(synced_era, era_vault, registry,
                                                                       tmp_path, swap):
    """A link to a byte-identical copy outside the data directory, put where
    the mask was: a new adapter refuses it, and so does one that loaded it."""
    data_dir = synced_era.copy(tmp_path / "data")
    outside = tmp_path / "outside"
    outside.mkdir()
    warm = make_adapter(synced_era, era_vault, registry, data_dir=data_dir)
    for _ in range(2):
        np.testing.assert_array_equal(warm._default_universe(), universe(synced_era))
    rel = "universe_masks/core/signal_is/mask.arrow"
    if swap == "file":
        shutil.copy(data_dir / rel, outside / "mask.arrow")
        link_in_place(data_dir / rel, outside / "mask.arrow")
    else:
        folder = data_dir / "universe_masks" / "core"
        shutil.copytree(folder, outside / "core")
        link_in_place(folder, outside / "core")
    fresh = make_adapter(synced_era, era_vault, registry, data_dir=data_dir)
    # a new adapter, the one that loaded the mask, and that one again
    assert [refusal(adapter._default_universe) for adapter in (fresh, warm, warm)] == \
        [f"Unsafe manifest file path escapes data_dir: '{rel}'"] * 3


def test_search_plan_follows_the_era_configuration_and_the_vocabulary(synced_era, era_vault, registry):
    """The planner sees the era configuration as it is at each call, even
    when it was changed in place, and a configuration of its own."""
    seen = []
    adapter = make_adapter(synced_era, era_vault, registry,
                           compute_search_plan=lambda **kw: seen.append(kw["epochspec"]) or len(seen))
    spec = adapter.epochspec
    assert adapter.compute_search_plan("signal") == 1
    assert adapter.compute_search_plan("signal", epochspec=spec) == 2
    seen[-1]["T"] = -5  # the planner's own copy
    assert adapter.compute_search_plan("signal")
    assert seen[2].T == seen[0].T == spec["T"] and seen[2] is not seen[0]
    spec["pools_note"] = "x"
    spec["T"] = spec["T"] + 1
    adapter.compute_search_plan("signal")
    assert (seen[3].T, seen[3].pools_note) == (spec["T"], "x")
    del spec["T"]
    spec["t_signal_is"] = 0
    adapter.raw_vocabulary = {"metadata": {"t_signal_is": 77}}
    adapter.compute_search_plan("signal")
    assert seen[4].T == 77
    adapter.raw_vocabulary["metadata"]["t_signal_is"] = 78
    adapter.compute_search_plan("signal")
    assert seen[5].T == 78
    adapter.raw_vocabulary = {}
    with pytest.raises(SdkRuntimeNotReadyError, match="missing required era config field: T"):
        adapter.compute_search_plan("signal")


def test_search_plan_without_a_planner_refuses_a_missing_field_first(synced_era, era_vault, registry):
    adapter = make_adapter(synced_era, era_vault, registry, compute_search_plan=None)
    with pytest.raises(SdkRuntimeNotReadyError) as info:
        adapter.compute_search_plan("signal")
    assert "missing required era config field" not in str(info.value)
    del adapter.epochspec["T"]
    adapter.epochspec.pop("t_signal_is", None)
    adapter.raw_vocabulary = {}
    with pytest.raises(SdkRuntimeNotReadyError, match="missing required era config field: T"):
        adapter.compute_search_plan("signal")


def test_universe_mask_lookup_follows_the_manifest(adapter):
    """The mask files are looked up in the manifest as it is at each call,
    also after it was changed in place."""
    mask = adapter._default_universe()
    files = adapter.manifest["files"]
    rel = next(r for r, e in files.items() if e.get("kind") == "universe_mask" and "/core/" in r)
    entry = files.pop(rel)
    assert adapter._load_manifest_universe_mask() is None
    files[rel] = entry
    assert adapter._load_manifest_universe_mask() is mask
    adapter.named_universe = "elsewhere"
    assert adapter._load_manifest_universe_mask() is None
    adapter.named_universe = "core"
    adapter.data_dir = adapter.data_dir + "/nowhere"
    assert adapter._load_manifest_universe_mask() is None


@pytest.fixture
def published_pipeline_adapter(synced_era, era_vault):
    """An adapter over the era's transform pipeline as the platform publishes
    it (the by-hand comparisons above run with an empty pipeline), with the
    package's whole operator store, as the pipeline's steps need."""
    from brindlecap.opshelf import build_default_store
    from devtools.platform.server import agent_view

    registry = build_default_store().with_shape(N_alloc=synced_era.N)

    view = agent_view(synced_era.record)
    rt._apply_agent_pipeline_option_configs(view)
    spec = synced_era.epochspec(transform_pipeline=view["transform_pipeline"])
    return make_adapter(synced_era, era_vault, registry, epochspec=spec)


@pytest.mark.parametrize("metaparameters", [{POOL: {"normalization": "rescale"}}, {POOL: {}}],
                         ids=["rescale", "era default"])
@pytest.mark.parametrize("twice", [False, True], ids=["rank", "rank of rank"])
@pytest.mark.parametrize("feature", ["alpha_a", "noise", "ret_1"])
def test_rank_candidates_equal_the_numpy_reference(published_pipeline_adapter, synced_era,
                                                   feature, twice, metaparameters):
    """Independently of the package: the generator's numpy reference (ranks
    in the universe, demeaned, gross one; PnL of the weights held one row)
    is what golden.json's verdicts are computed from. A rank of ranks is the
    same book, through the orchestrated path instead of the local one."""
    from devtools.eragen import reference

    adapter = published_pipeline_adapter
    graph = rot(RANK, rot(RANK, feat(feature)) if twice else feat(feature))
    expected = reference.rank_weights(synced_era.data["features"][feature], universe(synced_era))
    weights = np.array(adapter.evaluate_expression(graph, metaparameters=metaparameters))
    np.testing.assert_allclose(weights, expected, rtol=0, atol=1e-15)
    result = adapter.run_backtest(graph, metaparameters=metaparameters, return_series=True)
    pnl = reference.gross_pnl(expected, synced_era.data["returns"], eragen.SIGNAL_SHIFT)
    start = eragen.EPOCH_START_ROW
    np.testing.assert_allclose(np.asarray(result.pnl_matrix)[start:, 0], pnl[start:], rtol=0, atol=1e-15)


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="reads the process's I/O counters")
@pytest.mark.parametrize("change", ["replaced", "rewritten_with_its_times_put_back"])
def test_cache_hit_rereads_a_settled_file_only_once_it_changed(synced_era, era_vault, registry, tmp_path, change):
    data_dir = synced_era.copy(tmp_path / "data")
    adapter = make_adapter(synced_era, era_vault, registry, data_dir=data_dir)
    path = data_dir / "features" / "core" / "signal_is" / "ret_1.arrow"
    time.sleep(2.1)  # a file is trusted by its times only once they are past the clock's tick
    first = adapter._reconstruct_feature_for_runtime(str(path), named_universe="core")
    assert adapter._reconstruct_feature_for_runtime(str(path), named_universe="core") is first
    before = bytes_read_by_this_process()
    for _ in range(5):
        assert adapter._reconstruct_feature_for_runtime(str(path), named_universe="core") is first
    assert bytes_read_by_this_process() - before < path.stat().st_size

    data = bytearray(path.read_bytes())
    data[-1] ^= 0xFF  # same size, other bytes
    if change == "replaced":
        (tmp_path / "new.arrow").write_bytes(data)
        os.replace(tmp_path / "new.arrow", path)
    else:
        st = path.stat()
        path.write_bytes(data)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    with pytest.raises(ValueError, match=f"^Feature file SHA-256 mismatch for {path}"):
        adapter._reconstruct_feature_for_runtime(str(path), named_universe="core")


@pytest.mark.parametrize("path", [
    "/a/b.arrow", "/", "//a/b", "///a", "/a//b", "/a/./b", "/a/../b", "/a/b/", "/a/.", "/a/..",
    "/a/.b/..c/...", "rel/b.arrow", "./x", "", Path("/a/b"), Path("a/../b"),
])
def test_feature_cache_key_holds_the_absolute_path(adapter, path):
    key = adapter._runtime_feature_matrix_cache_key(path, "core", None, "0" * 64)
    assert key[0] == os.path.abspath(path) and type(key[0]) is str


def test_the_row_path_masks_each_row_with_that_rows_universe(adapter, monkeypatch):
    # Without a whole-matrix transform the local path calls the rotation row
    # by row; each row's mask is its own row of the universe (finite and not
    # 0.0, a C-contiguous (1, N) uint8 array), whatever the other rows hold.
    u = np.asarray(adapter._default_universe(), dtype=np.float64).copy()
    u[1, :3] = [0.0, np.nan, np.inf]
    u[2] = 0.0
    monkeypatch.setattr(type(adapter), "_default_universe", lambda self: u)
    monkeypatch.setattr(rt, "_apply_sdk_local_transform_batch", lambda *args: None)
    factory = rt._sdk_local_transform_factory_from_token_entry(RANK, adapter.registry.get_entry(RANK))
    seen = []

    class Recording(factory):
        def __call__(self, x, *, context):
            seen.append(np.array(context.universe_mask))
            assert context.universe_mask.dtype == np.uint8 and context.universe_mask.shape == (1, u.shape[1])
            assert context.universe_mask.flags.c_contiguous and context.current_day_index == 0
            return super().__call__(x, context=context)

    monkeypatch.setattr(rt, "_sdk_local_transform_factory_from_token_entry", lambda *args: Recording)
    weights = adapter.evaluate_graph(GRAPHS["rank"]()).weights
    assert weights.shape == u.shape and len(seen) == u.shape[0]
    for r, mask in enumerate(seen):
        row = u[r:r + 1]
        np.testing.assert_array_equal(mask, (np.isfinite(row) & (row != 0.0)).astype(np.uint8))


def _containers(value, out=None):
    """Every dictionary, list, tuple and record of a configuration, by id."""
    out = {} if out is None else out
    if isinstance(value, (dict, list, tuple, SimpleNamespace)):
        out[id(value)] = value
        items = (list(value.items()) if isinstance(value, dict) else
                 list(vars(value).items()) if isinstance(value, SimpleNamespace) else enumerate(value))
        for _, v in items:
            _containers(v, out)
    return out


def _same(a, b):
    """Equal as plain data, type for type and dictionaries in order."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, SimpleNamespace):
        return _same(vars(a), vars(b))
    return a == b


def made_afresh(adapter):
    adapter._held_plan_config = None
    return adapter._plan_config()


@pytest.mark.parametrize(
    "change, check",
    [
        # in place, deep inside the era configuration
        (lambda a, mp: a.epochspec["pools_note"].append({"k": [1]}), lambda c: c.pools_note[-1].k == [1]),
        # the same value of another type, and the same keys in another order
        (lambda a, mp: a.epochspec.__setitem__("booksize", 1), lambda c: type(c.booksize) is int),
        (lambda a, mp: a.epochspec.__setitem__("T", a.epochspec.pop("T")), lambda c: list(c)[-1] != "P"),
        # the vocabulary's metadata back-fills a shape field
        (lambda a, mp: (a.epochspec.pop("N_alloc"), a.epochspec.__setitem__("n_instruments", 0),
                        a.raw_vocabulary.setdefault("metadata", {}).__setitem__("n_instruments", 9)),
         lambda c: c.N_alloc == 9),
        # the runtime module's names and liquidity tables as they are now
        (lambda a, mp: mp.setattr(rt, "_runtime_liquidity_features", lambda entries: ["replaced"]),
         lambda c: c.liquidity_features == ["replaced"]),
        (lambda a, mp: mp.setitem(rt._DOLLAR_VOLUME_FEATURE_ALIASES, "volume_x", "published_x"),
         lambda c: c.liquidity_feature_hashes == ["published_x"]),
    ],
    ids=["nested", "type", "order", "metadata", "module-name", "alias-table"],
)
def test_plan_config_is_made_from_what_holds_at_each_call(adapter, monkeypatch, change, check):
    """Each call's planning configuration is what making it afresh gives from
    the era configuration, vocabulary and runtime module of that call, and
    shares no dictionary, list or record with any other call's."""
    adapter.epochspec["pools_note"] = [{"k": "v"}, (1, 2.5, None)]
    adapter.epochspec["liquidity_feature_hashes"] = ["volume_x"]
    adapter.epochspec["liquidity_features"] = ["dollar_volume"]
    first, second = adapter._plan_config(), adapter._plan_config()
    assert _same(first, second) and _same(second, made_afresh(adapter))
    assert not set(_containers(first)) & set(_containers(second))
    first.pools_note[0]["k"] = "changed"
    first.liquidity_features[0].feature_name = "changed"
    assert _same(adapter._plan_config(), second)
    change(adapter, monkeypatch)
    now = adapter._plan_config()
    assert check(now)
    assert _same(now, made_afresh(adapter))
    assert _same(adapter._plan_config(adapter.epochspec), made_afresh(adapter))


class _Text(str):
    pass


class _Loop(dict):
    pass


_loop = {"a": 1}
_loop["self"] = [_loop]


@pytest.mark.parametrize(
    "value",
    [
        {"type": "rotation", "node": RANK, "children": [{"type": "feature", "node": "alpha_a", "children": []}]},
        {"b": [1, -2, 10**30, 0.1, -0.0, 1e100, 5e-324, float("nan"), float("inf"), -float("inf")],
         "a": (True, False, None, (), [], {}), "": "quote \" backslash \\ \n\r\t\b\f \x00\x1f\x7f"},
        {"é": "ünïcode €", "z": "\U0001f600 \ud800 astral and lone surrogate", "Z": {"nested": {"deep": [[]]}}},
        # what the encoder itself writes: other keys and types, subclasses
        {10: "int keys", 2: "x"}, {"x": _Text("sub"), "y": SimpleNamespace(a=1)}, {"k": np.float64(1.5)},
        {2.5: None, 1.5: True}, _Loop(b=1),
    ],
    ids=["graph", "scalars", "text", "int-key", "objects", "numpy", "float-key", "dict-subclass"],
)
def test_cache_key_writes_what_the_json_encoder_writes(adapter, value):
    import json

    key = adapter._cache_key(value, metaparameters=value)
    expected = json.dumps(value, sort_keys=True, default=str)
    assert key == (expected, "SIGNAL", expected, None)
    assert type(key[0]) is str


def _node(kind, name, children=None, config=None):
    from brindlecap.functions._typed_shapes import FunctionGraphNode

    return FunctionGraphNode(kind, name, children, config)


class _Sub:
    """A child of no node type, whose repr is its own."""

    def __repr__(self):
        return "Sub<'\u00e9'>"


class _Fails:
    def __repr__(self):
        raise ValueError("no repr")


class _Grows:
    """A config value whose repr adds a child to the list being written."""

    def __init__(self, children):
        self.children = children

    def __repr__(self):
        self.children.append(_node("feature", "late"))
        return "grows"


def _typed_graphs():
    leaf = _node("feature", "alpha_a")
    shared = _node("rotation", "mean", [leaf, _node("int", 5)])
    self_listed = _node("rotation", "r", [])
    self_listed.children.append(self_listed.children)
    grows = _node("rotation", "g", [leaf])
    grows.children.append(_node("float", 1.0, config={"v": _Grows(grows.children)}))
    cycle = _node("rotation", "c", [leaf])
    cycle.children.append(cycle)
    deep = leaf
    for i in range(80):
        deep = _node("rotation", f"d{i}", [deep])
    return {
        "rotation over a feature": _node("rotation", RANK, [leaf]),
        "literals, configs and shared children": _node(
            "aggregation", "add", [shared, shared, _node("float", float("nan")), _node("string", "q'\"\n\U0001f600"),
                                   _node("bool", True, None, {"b": [1, 2.5, None], "a": {"z": (1,)}})],
            {"window": 5, "x": float("inf"), "é": "ü"}),
        "children of no list": _node("rotation", "r", (leaf, leaf)),
        "no children": _node("feature", "f", None),
        "children of other kinds": _node("rotation", "r", [_Sub(), {"type": "feature"}, 3, [leaf]]),
        "a node in a config": _node("rotation", "r", [leaf], {"inner": leaf}),
        "a list holding itself": self_listed,
        "a node among its own children": cycle,
        "a repr that changes the children": grows,
        "deeper than the native writer goes": deep,
        "numpy values": _node("int", np.int64(3), [], {"w": np.float64(0.5)}),
    }


@pytest.mark.parametrize("name", list(_typed_graphs()))
def test_cache_key_of_a_typed_graph_is_the_encoders(adapter, name):
    import json

    graph = _typed_graphs()[name]
    expected = json.dumps(graph, sort_keys=True, default=str)
    got = adapter._cache_key(_typed_graphs()[name])[0]
    assert got == expected and type(got) is str


def test_cache_key_of_a_typed_graph_follows_its_class(adapter, monkeypatch):
    import json

    from brindlecap.functions._typed_shapes import FunctionGraphNode

    class Node(FunctionGraphNode):
        def __repr__(self):
            return "Node!"

    graph = _node("rotation", "r", [Node("feature", "x")])
    assert adapter._cache_key(graph)[0] == json.dumps("FunctionGraphNode(type='rotation', node='r', "
                                                      "children=[Node!], config=None)")
    assert adapter._cache_key(Node("feature", "x"))[0] == '"Node!"'
    # A repr or str replaced on the class is what writes the key.
    monkeypatch.setattr(FunctionGraphNode, "__repr__", lambda self: f"R({self.node})")
    assert adapter._cache_key(graph)[0] == json.dumps("R(r)")
    monkeypatch.undo()
    monkeypatch.setattr(FunctionGraphNode, "__str__", lambda self: "S", raising=False)
    assert adapter._cache_key(graph)[0] == '"S"'
    monkeypatch.undo()
    assert adapter._cache_key(graph)[0] == json.dumps(str(graph))


@pytest.mark.parametrize("break_it, error", [
    (lambda g: delattr(g.children[0], "config"), AttributeError),
    (lambda g: setattr(g, "config", {"v": _Fails()}), ValueError),
], ids=["missing-attribute", "failing-repr"])
def test_cache_key_of_a_broken_typed_graph_raises_as_the_encoder(adapter, break_it, error):
    import json

    graph = _node("rotation", "r", [_node("feature", "x")])
    break_it(graph)
    with pytest.raises(error):
        json.dumps(graph, sort_keys=True, default=str)
    with pytest.raises(error):
        adapter._cache_key(graph)


@pytest.mark.parametrize("value, error", [({1: "a", "b": 2}, None), (_loop, ValueError)], ids=["mixed-keys", "loop"])
def test_cache_key_falls_back_as_the_encoder_does(adapter, value, error):
    if error is None:
        assert adapter._cache_key(value)[0] == repr(value)
    else:
        with pytest.raises(error):
            adapter._cache_key(value)


def test_marginal_improvement_config_takes_the_matched_pools_own_answers():
    class Answers(dict):
        """A pool record that answers get and items itself."""

        def get(self, key, default=None):
            return "answered" if key == "name" else dict.get(self, key, default)

        def items(self):
            return [("from_items", 1)]

    spec = {"annualization_factor": 252,
            "signal_pools": [{"name": "plain", "signal_pool_id": "sp", "a": 1, "annualization_factor": None},
                             Answers(name="zz", b=2)],
            "strategy_pools": [{"strategy_pool_id": "st", "mi_pnl_column": "other"}]}
    config = rt.RuntimeEvaluationAdapter._pool_config_for_mi
    got = config(SimpleNamespace(epochspec=spec), "plain", "gross", 0.1)
    assert vars(got) == {"mi_pnl_column": "gross", "is_pnl_mi_threshold": 0.1, "annualization_factor": 252,
                         "name": "plain", "signal_pool_id": "sp", "a": 1}
    assert vars(config(SimpleNamespace(epochspec=spec), "sp", "gross", 0.1))["a"] == 1
    assert vars(config(SimpleNamespace(epochspec=spec), "answered", "gross", 0.1)) == {
        "mi_pnl_column": "gross", "is_pnl_mi_threshold": 0.1, "annualization_factor": 252, "from_items": 1}
    assert vars(config(SimpleNamespace(epochspec=spec), "st", "gross", 0.1))["mi_pnl_column"] == "gross"
    assert "b" not in vars(config(SimpleNamespace(epochspec=spec), "zz", "gross", 0.1))
