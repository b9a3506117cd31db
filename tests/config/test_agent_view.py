"""What an agent may see of an era."""

import dataclasses
import datetime
import math
import sys
import types

import pytest

from brindlecap import epochspec as es

REMOVED = "latitudinal_regression_97195c"
CATALOG = {
    "zscore_fn": {"live_status": "active", "function_token": "norm_z_00aa11", "param_schema": {"k": {"type": "int"}}},
    "rank_fn": {"live_status": "active", "function_token": "norm_r_00aa22"},
}


@pytest.fixture
def registry():
    reg = es.InMemoryMetaparameterOptionRegistry(rotation_catalog=CATALOG)
    reg.register(es.MetaparameterOptionDefinition("zscore", [es.MetaparameterOptionStep("zscore_fn")]))
    reg.register(es.MetaparameterOptionDefinition("rank", [es.MetaparameterOptionStep("rank_fn"),
                                                           es.MetaparameterOptionStep("zscore_fn", {"k": 1})]))
    return reg


@pytest.fixture
def no_catalogue(monkeypatch):
    monkeypatch.setitem(sys.modules, "brindlecap.simulator_engine.motorspecs", None)


class TestPublicValues:
    def test_scalars(self):
        assert es._agent_scalar(datetime.date(2025, 1, 6)) == "2025-01-06"
        assert es._agent_scalar(datetime.datetime(2025, 1, 6)) == "2025-01-06T00:00:00"
        assert es._agent_scalar(datetime.datetime(2025, 1, 6, 1, 2, 3, 5, tzinfo=datetime.timezone.utc)) == (
            "2025-01-06T01:02:03.000005+00:00")
        assert es._agent_scalar(datetime.time(1, 2)) == "01:02:00"
        assert es._agent_scalar(math.inf) is None and es._agent_scalar(1.5) == 1.5 and es._agent_scalar("x") == "x"

    def test_public_value(self):
        value = {"a": math.nan, "b": None, "c": [None, 1.5, math.inf], "d": (1, 2)}
        assert es._agent_public_value(value) == {"a": None, "c": [None, 1.5, None], "d": [1, 2]}
        rule = es.ColumnThresholdRule("c", "s", max=2.0)
        assert es._agent_public_value([rule]) == [{"column": "c", "stat": "s", "max": 2.0}]

    def test_deep_input_raises_instead_of_crashing(self):
        deep = []
        for _ in range(100000):
            deep = [deep]
        with pytest.raises(RecursionError):
            es._agent_public_value(deep)

    def test_threshold_sets(self):
        default = es._agent_threshold_set(es.ThresholdSet())
        assert default == {"sharpe_min": None, "turnover_max": None, "max_weight_max": None,
                           "delta_exposure_max": None, "abs_weight_sum_mean_min": None,
                           "bypassed_thresholds": [], "liquidity_metric_configs": [], "column_threshold_rules": [],
                           "custom_stat_threshold_rules": [], "weight_quality_rules": []}
        assert es._agent_threshold_set(es.ThresholdSet(sharpe_min=1.5))["sharpe_min"] == 1.5
        assert es._agent_threshold_set(None) == {} and es._agent_threshold_set(3) == {}

    def test_pool_universes(self):
        universe = es.PoolUniverseConfig()
        out = es._agent_pool_universes({7: universe, "8": {}, "x": universe, None: universe})
        assert list(out) == [7, 8]
        assert list(out[7]) == ["signal_is_thresholds", "strategy_is_thresholds"]
        assert out[8] == {"signal_is_thresholds": {}, "strategy_is_thresholds": {}}
        assert es._agent_pool_universes([universe]) == {}

    def test_canonical_keys(self):
        pool = {"signal_pool_name": "N"}
        out = es.agent_view_signal_pool_canonical_keys(pool)
        assert list(out.items()) == [("signal_pool_name", "N"), ("signal_pool_id", "N"), ("name", "N")]
        assert out is not pool and pool == {"signal_pool_name": "N"}
        assert es.agent_view_signal_pool_canonical_keys({"signal_pool_name": "N", "name": "other"})["name"] == "other"
        for same in ({"signal_pool_name": ""}, {"signal_pool_name": 3}, {}):
            assert es.agent_view_signal_pool_canonical_keys(same) is same
        assert es.agent_view_signal_pool_canonical_keys(["x"]) == ["x"]


class TestPoolsAndRules:
    def test_signal_pool_projection(self, eras):
        era = eras.make(market_id=None, signal_pools=[eras.signal_pool(name="12", allowed_named_universes=None)],
                        strategy_pools=[])
        pool = es._agent_signal_pool(era.signal_pools[0], era)
        assert (pool.signal_pool_name, pool.display_label, pool.market_id) == ("12", "12", None)
        assert pool.allowed_named_universes == [] and pool.is_pnl_mi_threshold == 0.01
        assert "os_mi_threshold" not in {f.name for f in dataclasses.fields(pool)}
        assert set(pool.universes[7]) == {"signal_is_thresholds", "strategy_is_thresholds"}
        assert pool.universes[7]["signal_is_thresholds"]["sharpe_min"] == 0.5

    def test_strategy_pool_projection(self, era):
        pool = es._agent_strategy_pool(era.strategy_pools[0])
        assert (pool.strategy_pool_name, pool.signal_pool_name) == ("combo", "core")
        assert pool.annualization_factor == era.strategy_pools[0].annualization_factor

    def test_universe_rules_list_form(self, eras):
        era = eras.make(
            universe_rules=[
                {"name": "U1", "rule_id": "3", "market_id": "x", "window": 20, "liquidity_features": ["a"],
                 "liquidity_feature_hashes": ["h"]},
                {"rule_id": 7},
                {"rule_id": 99},
                {"name": "Z", "rule_id": 0, "parameters": {"v": math.nan}},
                {"name": "P", "universe_rule_id": 4, "parameters": None, "rule_name": "Named"},
                "skip",
            ],
        )
        rules = es._agent_universe_rules(era)
        assert list(rules) == ["U1", "top100", "Z", "P"]
        assert rules["U1"] == es.AgentUniverseRule(rule_id=3, market_id=None, rule_name="U1", parameters={"window": 20})
        assert rules["top100"].rule_id == 7
        assert rules["Z"].rule_id is None and math.isnan(rules["Z"].parameters["v"])
        assert rules["P"] == es.AgentUniverseRule(4, None, "Named", {"parameters": None})

    def test_universe_rules_mapping_form(self, eras):
        era = eras.make()
        era.universe_rules = {4: {"rule_id": 4, "market_id": 7}, "bad": 3}
        assert es._agent_universe_rules(era) == {"4": es.AgentUniverseRule(4, 7, "4", {})}


class TestEnginesAndFacts:
    def test_allowed_pnl_engines(self, eras):
        era = eras.make(
            pnl_engines=[{"name": "gross", "registered_name": "gross_pnl"},
                         {"name": "gross", "registered_name": "gross_v2"}],
            allowed_pnl_engines=[{"name": "gross"}, {"name": "other"}, {"name": "gross"}],
        )
        era.allowed_pnl_engines.append({"name": ""})
        assert es._agent_allowed_pnl_engines(era) == [
            {"name": "gross", "registered_name": "gross_v2"}, {"name": "other", "registered_name": "other"},
            {"name": "gross", "registered_name": "gross_v2"},
        ]

    def test_allowed_transform_options(self, eras):
        era = eras.make(
            transform_pipeline=[{"name": "normalization", "options": ["zscore", "rank"]},
                                {"name": "neutralization", "options": [REMOVED, "beta"]},
                                {"name": "winsorization", "options": [REMOVED]}],
            allowed_neutralization=[REMOVED, "beta"],
        )
        assert es._agent_allowed_transform_options(era, "normalization") == ["zscore", "rank"]
        assert es._agent_allowed_transform_options(era, "neutralization") == ["beta"]
        assert es._agent_allowed_transform_options(era, "winsorization") == [REMOVED]
        with pytest.raises(ValueError, match="effective_transform_options category must be one of"):
            es._agent_allowed_transform_options(era, "Normalization")
        assert es._agent_allowed_transform_options(eras.make(transform_pipeline=[]), "normalization") == []

    def test_motorspecs_without_a_catalogue(self, eras, no_catalogue):
        era = eras.make(allowed_pnl_engines=[{"name": "gross"}], allowed_cost_engines=["spread", 5])
        assert es.agent_motorspecs(era) == {
            "pnl": [{"name": "gross", "registered_name": "gross_pnl", "engine_type": "pnl", "display_label": "gross_pnl"}],
            "cost": [
                {"name": "spread", "registered_name": "spread", "engine_type": "cost", "display_label": "spread"},
                {"name": "5", "registered_name": "5", "engine_type": "cost", "display_label": "5"},
            ],
        }
        assert es.agent_motorspecs(eras.make(allowed_cost_engines=[])) == {"pnl": [], "cost": []}

    def test_motorspecs_from_a_catalogue(self, eras, monkeypatch):
        class Definition:
            def __init__(self, name, kind):
                self.name, self.kind = name, kind

            def to_dict(self):
                return {"registered_name": self.name, "name": self.name, "engine_type": self.kind}

        catalogue = [Definition("gross_pnl", "pnl"), Definition("net_pnl", "pnl"), Definition("spread", "cost")]
        module = types.ModuleType("brindlecap.simulator_engine.motorspecs")
        module.iter_motorspecs = lambda *, engine_type=None: iter(
            [d for d in catalogue if engine_type is None or d.kind == engine_type])
        monkeypatch.setitem(sys.modules, "brindlecap.simulator_engine.motorspecs", module)
        first = es.agent_motorspecs(eras.make(allowed_pnl_engines=[{"name": "gross"}]))
        second = es.agent_motorspecs(eras.make(allowed_cost_engines=[]))
        assert first == second
        assert [d["name"] for d in first["pnl"]] == ["gross_pnl", "net_pnl"] and len(first["cost"]) == 1

    def test_motorspecs_from_the_real_catalogue(self, eras):
        from brindlecap.simulator_engine import motorspecs

        view = es.agent_motorspecs(eras.make(allowed_cost_engines=[]))
        assert view["pnl"] == [d.to_dict() for d in motorspecs.iter_motorspecs(engine_type="pnl")]
        assert [d["registered_name"] for d in view["pnl"]][:4] == [
            "betasplit", "liquidity_weighted_pnl_gross", "liquidity_weighted_pnl_idio", "derive_voltenor"]
        assert [d["registered_name"] for d in view["cost"]][:2] == ["fee_rate", "dealfriction"]
        dealfriction = view["cost"][1]
        assert dealfriction["breakdown_labels"] == ["impact", "spread", "slippage", "fixed_fee"]
        assert dealfriction["warmup_metadata"] == {"lookback_param_keys": ["volatility_lookback", "adv_lookback"]}

    def test_pnl_facts(self, eras):
        assert es._agent_pnl_facts(eras.make()) == {
            "selected_aggregate_pnl_column": "gross_returns", "evaluated_pnl_columns": ["gross_returns"],
            "column_labels": ["gross_returns"], "pnl_column_count": 1}
        assert es._agent_pnl_facts(eras.make(evaluation_pnl_columns=[])) == {
            "selected_aggregate_pnl_column": None, "evaluated_pnl_columns": [], "column_labels": [],
            "pnl_column_count": 0}
        facts = es._agent_pnl_facts(eras.make(pnl_column_count=2.9, evaluation_pnl_column=3, column_labels=["a", 1]))
        assert facts["pnl_column_count"] == 2 and facts["selected_aggregate_pnl_column"] == 3
        assert facts["column_labels"] == ["a", "1"]
        with pytest.raises(ValueError):
            es._agent_pnl_facts(eras.make(pnl_column_count="many"))


class TestDeriveAgentView:
    def test_full_era(self, eras, registry, no_catalogue):
        era = eras.make(
            signal_is_start=datetime.date(2025, 1, 6),
            signal_os_start=datetime.datetime(2025, 1, 6),
            universe_rules=[{"rule_id": 7, "name": "top100", "market_id": 7}],
            allowed_pnl_engines=[{"name": "gross", "overrides": {"fee": 2}}],
            transform_pipeline=[{"name": "normalization", "options": ["zscore", "rank"], "default": "rank",
                                 "per_pool_default": {"core": "zscore"}}],
            max_features_per_signal=4,
        )
        view = es.derive_agent_view(era, registry=registry)
        assert isinstance(view, es.AgentEraConfig)
        assert (view.era_number, view.state, view.market_id, view.frequency) == (3, "active", 7, "1m")
        assert (view.signal_is_start, view.signal_os_start, view.strategy_is_start) == (
            "2025-01-06", "2025-01-06T00:00:00", "2024-05-01")
        assert view.booksize == 1000000.0 and view.max_features_per_signal == 4 and view.max_signals_per_strategy is None
        assert [p.signal_pool_name for p in view.signal_pools] == ["core"]
        assert [p.strategy_pool_name for p in view.strategy_pools] == ["combo"]
        assert view.allowed_named_universes == ["top100"]
        assert view.universe_rules["top100"].market_id == 7
        stage = view.transform_pipeline[0]
        assert stage == es.AgentTransformStage(name="normalization", default="rank", options=["zscore", "rank"],
                                               per_pool_default={"core": "zscore"})
        assert stage.option_configs == {}
        assert view.transform_defaults == {"normalization": "rank"}
        assert view.pipeline_options["normalization"][0] == {
            "stage": "normalization", "option_id": "zscore", "display_label": "zscore", "rotation": "norm_z_00aa11"}
        assert view.pipeline_options["normalization"][1]["composite"][1] == {"name": "norm_z_00aa11", "config": {"k": 1}}
        assert view.allowed_pnl_engines == [{"name": "gross", "registered_name": "gross_pnl"}]
        assert view.motorspecs["cost"][0]["name"] == "spread"
        assert (view.selected_aggregate_pnl_column, view.pnl_column_count) == ("gross_returns", 1)
        assert (view.quality_score_preset, view.aggregation_cleanup_mode) == ("default", "auto")
        hidden = {"base_rate", "useful_multiplier", "pnl_engines", "feature_evaluation_config", "N_alloc"}
        assert not hidden & {f.name for f in dataclasses.fields(view)}

    def test_sparse_era(self, eras, registry, no_catalogue):
        era = eras.make(market_id=None, signal_pools=[eras.signal_pool(allowed_named_universes=[])],
                        strategy_pools=[], transform_pipeline=[], evaluation_pnl_columns=[])
        view = es.derive_agent_view(era, registry=registry)
        assert view.market_id == 0 and view.signal_pools[0].market_id is None
        assert (view.strategy_pools, view.allowed_named_universes, view.universe_rules) == ([], [], {})
        assert (view.transform_pipeline, view.transform_defaults, view.pipeline_options) == ([], {}, {})
        assert view.selected_aggregate_pnl_column is None

    def test_refusals(self, era, registry):
        with pytest.raises(TypeError, match="^derive_agent_view requires EraConfig, got dict$"):
            es.derive_agent_view(era.to_dict(), registry=None)
        with pytest.raises(ValueError, match="^derive_agent_view requires a metaparameter option registry$"):
            es.derive_agent_view(era, registry=None)
        with pytest.raises(TypeError):
            es.derive_agent_view(era, registry)
        with pytest.raises(KeyError, match="unregistered metaparameter option 'zscore'"):
            es.derive_agent_view(era, registry=es.InMemoryMetaparameterOptionRegistry())
