import json
import threading
import time

import pytest
import wait_support

from brindlecap import _platform_http as net
from brindlecap.runtime_module_freshness import RuntimeFreshnessGuard
from brindlecap.sync import SyncManager
from brindlecap.sync_backoff import SyncBackoffPolicy
from devtools.platform.testing import platform_root, register_wallet, running_platform


@pytest.fixture(scope="module")
def full_root(tmp_path_factory):
    return platform_root(tmp_path_factory.mktemp("full"), profile="full")


@pytest.fixture
def full(full_root):
    with running_platform(full_root) as server:
        yield server


@pytest.fixture
def manager(full, tmp_path):
    wallet = register_wallet(full)
    manager = SyncManager(tmp_path / "data", full.url, wallet.get_token)
    manager.backoff_policy = SyncBackoffPolicy(base_seconds=0.01, max_seconds=0.02)
    manager.sync()
    yield manager
    manager.stop()


def eras(server, token):
    return net.request("GET", server.url + "/eras", token=token).json()["eras_by_market"]["1"]


def test_era_listing_follows_the_active_era(full, full_root):
    token = register_wallet(full).get_token()
    listed = eras(full, token)
    assert [(e["era_number"], e["state"]) for e in listed] == [(6, "closed"), (7, "active")]
    pool = listed[1]["signal_pools"][0]
    assert pool["signal_pool_id"] == pool["name"] == pool["signal_pool_name"] == "alpha"
    assert listed[1]["strategy_pools"][0]["strategy_pool_id"] == "blend"
    assert "os_mi_threshold" not in pool  # the agent view hides out-of-sample gates
    full.admin.advance_era()
    assert [(e["era_number"], e["state"]) for e in eras(full, token)] == [
        (6, "closed"), (7, "closed"), (8, "active")]
    assert net.request("GET", full.url + "/eras").status == 401


def test_full_era_records_carry_the_backtests_column_labels(full_root):
    backtest = pytest.importorskip("brindlecap.simulator_engine.backtest")
    from brindlecap import epochspec

    for number in (7, 8):
        record = json.loads((full_root / "server" / "eras" / f"{number}.json").read_text())
        manifest = json.loads((full_root / "eras" / str(number) / "data" / "manifest.json").read_text())
        era = epochspec.EraConfig.from_dict(record)
        assert backtest._build_column_labels(era) == record["column_labels"] == manifest["column_labels"]
        assert manifest["era_number"] == number and manifest["P"] == 4


def test_handle_transition_kills_syncs_and_restarts_once(full, manager):
    events = []

    def on_kill():
        events.append(("kill", manager.get_manifest()["era_number"]))

    def on_restart():
        events.append(("restart", manager.get_manifest()["era_number"]))

    manager.run_handle_era_transition(7, on_kill, on_restart)
    assert events == []  # nothing due: returns at once
    full.admin.advance_era()
    assert manager.needs_sync() is True
    manager.run_handle_era_transition(7, on_kill, on_restart)
    assert events == [("kill", 7), ("restart", 8)]
    assert manager._era_thread._last_known_era_id == 8
    manager.run_handle_era_transition(7, on_kill, on_restart)
    assert len(events) == 2


def wait_for(predicate):
    return bool(wait_support.wait(predicate))


def test_era_thread_announces_a_transition_to_registered_callbacks(full, manager):
    events = []
    callback = lambda kind, era: events.append((kind, era))  # noqa: E731
    manager.era_poll_interval = 0.05
    manager.register_era_callback(callback)
    manager.acquire()
    assert manager.is_alive()
    full.admin.advance_era()
    assert wait_for(lambda: len(events) == 2), events
    assert events == [("kill", 8), ("restart", 8)]
    assert manager.get_manifest()["era_number"] == 8
    manager.unregister_era_callback(callback)
    manager.release()


@pytest.mark.parametrize("rebuild_fails", [False, True])
@pytest.mark.parametrize("path", ["handle hand-over", "era thread"])
def test_a_transition_rebuilds_the_runtime_after_the_data_change_and_before_the_restart(
        full, manager, caplog, path, rebuild_fails):
    """The runtime is rebuilt once per transition, on the new era's data and
    while the users are still stopped, and the users see it as `era_runtime`
    while they restart (only then); a rebuild that fails is logged and the
    users resume all the same, with no rebuilt runtime to take."""
    events = []
    rebuilt = object()

    def rebuild(era_number):
        events.append(("rebuild", era_number, manager.get_manifest()["era_number"]))
        if rebuild_fails:
            raise RuntimeError("no configuration for the era")
        return rebuilt

    def restart():
        events.append(("restart", manager.era_runtime is rebuilt, manager.era_runtime is None))

    manager.era_runtime_rebuild = rebuild
    full.admin.advance_era()
    if path == "handle hand-over":
        manager.run_handle_era_transition(7, lambda: events.append(("kill",)), restart)
    else:
        manager.era_poll_interval = 0.05

        def callback(kind, era):
            if kind == "restart":
                restart()
            else:
                events.append((kind,))

        manager.register_era_callback(callback)
        manager.acquire()
        assert wait_for(lambda: len(events) == 3), events
        manager.unregister_era_callback(callback)
        manager.release()
    assert events == [("kill",), ("rebuild", 8, 8),
                      ("restart", not rebuild_fails, rebuild_fails)]
    assert manager.era_runtime is None
    logged = [r.getMessage() for r in caplog.records if "runtime not rebuilt" in r.getMessage()]
    assert logged == (["runtime not rebuilt for era 8 after the transition: "
                       "no configuration for the era"] if rebuild_fails else [])
    manager.sync()  # the data is current: no second transition, no rebuild
    assert len(events) == 3


def test_failed_transition_sync_is_announced_as_abort(full, manager):
    events = []
    manager.era_poll_interval = 0.05
    manager.max_attempts = 1
    manager.register_era_callback(lambda kind, era: events.append(kind))
    full.admin.fault("/sync/manifest", "status", status=500, times=1)
    manager.acquire()
    full.admin.advance_era()
    assert wait_for(lambda: "restart" in events), events
    assert events[:2] == ["kill", "abort"] and events[-1] == "restart"
    manager.release()


def test_era_change_makes_the_loaded_vocabulary_pending_until_applied(full, manager):
    rel = "features/core/vocabulary.json"
    old = manager.get_manifest()["files"][rel]["sha256"]
    refreshed = []

    class Consumer:
        def refresh_data_artifact(self, relative_path, sha256):
            refreshed.append((relative_path, sha256))

    guard = RuntimeFreshnessGuard(data_dir=manager.data_dir, module_loader=None)
    guard.record_loaded_data_artifact(rel, old)
    guard.register_data_artifact_consumer(Consumer())
    manager.runtime_freshness_guard = guard
    full.admin.advance_era()
    new = manager.sync()["files"][rel]["sha256"]
    assert new != old
    assert guard.snapshot.pending_data_artifact_shas == {rel: new}
    guard.ensure_fresh_before_evaluation()
    assert refreshed == [(rel, new)]
    assert guard.snapshot.pending_data_artifact_shas == {}
    assert guard.snapshot.loaded_data_artifact_shas[rel] == new
    assert manager._vocabulary["core"]["era_number"] == 8


def test_concurrent_syncs_of_one_directory_do_not_interfere(full, manager, tmp_path):
    full.admin.advance_era()
    errors = []

    def run():
        try:
            manager.sync()
        except Exception as exc:  # noqa: BLE001 - collected for the assertion
            errors.append(exc)

    threads = [threading.Thread(target=run) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert errors == []
    assert manager.get_manifest()["era_number"] == 8


# The era fields an agent's runtime requires of a published era; T, N_alloc
# and P come from the synced manifest instead.
REQUIRED_ERA_FIELDS = (
    "era_number", "state", "schema_version", "market_id", "frequency", "signal_is_start",
    "signal_os_start", "strategy_is_start", "strategy_os_start", "strategy_os_end",
    "signal_shift", "strategy_shift", "annualization_factor", "buffer_duration_minutes",
    "booksize", "max_expression_generation_seconds", "max_depth", "max_node_count",
    "max_features_per_signal", "max_signals_per_strategy", "signal_pools", "strategy_pools",
    "allowed_named_universes", "universe_rules", "transform_pipeline", "transform_defaults",
    "pipeline_options", "motorspecs", "allowed_pnl_engines", "quality_score_preset",
    "aggregation_cleanup_mode", "selected_aggregate_pnl_column", "evaluated_pnl_columns",
    "column_labels",
)
GATES = ("sharpe_min", "turnover_max", "max_weight_max", "delta_exposure_max", "abs_weight_sum_mean_min")


def test_published_eras_carry_what_an_agent_runtime_requires(full):
    for era in eras(full, register_wallet(full).get_token()):
        assert [k for k in REQUIRED_ERA_FIELDS if era.get(k) is None] == []
        assert "pools" not in era and "correlation_max" not in era
        for key, gate_set in (("signal_pools", "signal_is_thresholds"),
                              ("strategy_pools", "strategy_is_thresholds")):
            for pool in era[key]:
                assert 0.0 < pool["is_correlation_threshold"] <= 1.0
                assert 0.0 < pool["os_correlation_threshold"] <= 1.0
                assert pool["universes"]
                for universe in pool["universes"].values():
                    assert all(universe[gate_set][g] is not None for g in GATES)
        [stage] = era["transform_pipeline"]
        options = {o["option_id"]: [step["name"] for step in o["composite"]]
                   for o in era["pipeline_options"][stage["name"]]}
        # both options end in the era's normalisation: demean, then resize
        normalise = ["latitudinal_normalize_8370d0", "latitudinal_fill_c3d683"]
        assert options == {"rescale": normalise, "rank": ["latitudinal_rank_688068", *normalise]}
