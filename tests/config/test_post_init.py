"""What construction makes of the loosely shaped fields of an era."""

import pytest
import structlog

from brindlecap import epochspec as es


def typed_pools(eras, *pools):
    return es._coerce_signal_pools_kwarg("t", list(pools))


class TestPools:
    def test_dict_pool_entries_are_refused_by_the_record(self, eras):
        kwargs = eras.payload()
        kwargs["signal_pools"] = typed_pools(eras, eras.signal_pool()) + [eras.signal_pool(name="b")]
        kwargs["strategy_pools"] = []
        with pytest.raises(ValueError) as info:
            es.EraConfig(**kwargs)
        assert str(info.value) == (
            "EraConfig signal_pools[1] must be a SignalPoolConfig instance; got dict. Producers (loaders, "
            "fixtures, API ingress) must coerce dict pool entries via "
            "brindlecap.epochspec._coerce_signal_pool_config before constructing EraConfig."
        )

    def test_strategy_pool_entries_must_be_typed(self, eras):
        kwargs = eras.payload()
        kwargs["signal_pools"] = typed_pools(eras, eras.signal_pool())
        with pytest.raises(ValueError, match=r"^EraConfig strategy_pools\[0\] must be a StrategyPoolConfig instance; got dict\."):
            es.EraConfig(**kwargs)

    def test_text_given_for_signal_pools_is_not_decoded_by_from_dict(self, eras):
        with pytest.raises(ValueError, match=r"^EraConfig signal_pools\[0\] must be a SignalPoolConfig instance; got str"):
            eras.make(signal_pools='[{"name": "core"}]')

    @pytest.mark.parametrize(
        "signal, strategy, message",
        [
            (["a", "a"], [], "EraConfig duplicate signal pool name 'a'"),
            (["core"], [("s", "core"), ("s", "core")], "EraConfig duplicate strategy pool name 's'"),
            (
                ["core"],
                [("s", "other")],
                "EraConfig strategy pool 's' signal_pool_name 'other' does not resolve to a signal pool in this era",
            ),
        ],
    )
    def test_pool_model(self, eras, signal, strategy, message):
        with pytest.raises(ValueError) as info:
            eras.make(
                signal_pools=[eras.signal_pool(name=n) for n in signal],
                strategy_pools=[eras.strategy_pool(name=n, signal_pool_name=l) for n, l in strategy],
            )
        assert str(info.value) == message

    def test_strategy_universes_must_be_a_subset(self, eras):
        with pytest.raises(ValueError) as info:
            eras.make(
                signal_pools=[eras.signal_pool(universes=(1,))],
                strategy_pools=[eras.strategy_pool(universes=(3, 1, 2))],
            )
        assert str(info.value) == (
            "EraConfig strategy pool 'combo' universes [2, 3] must be a subset of linked signal pool 'core' universes"
        )

    def test_empty_pool_lists_pass(self, eras):
        era = eras.make(signal_pools=[], strategy_pools=[], transform_pipeline=[])
        assert era.signal_pools == [] and era.strategy_pools == []

    def test_pool_unique_name_index(self):
        assert es.EraConfig._pool_by_unique_name("signal", []) == {}

    def test_named_universes_are_derived_from_universe_rules(self, eras):
        rules = [{"rule_id": 7, "name": "top100"}, {"rule_id": 8, "named_universe": "top500"}]
        era = eras.make(
            universe_rules=rules,
            signal_pools=[eras.signal_pool(universes=(8, 7), allowed_named_universes=[])],
            strategy_pools=[],
        )
        assert era.signal_pools[0].allowed_named_universes == ["top500", "top100"]
        assert era.allowed_named_universes == ["top500", "top100"]
        bare = eras.make(signal_pools=[eras.signal_pool(allowed_named_universes=[])], strategy_pools=[])
        assert bare.signal_pools[0].allowed_named_universes == [] and bare.allowed_named_universes == []

    def test_era_named_universes_are_checked_and_deduplicated(self, eras):
        era = eras.make(allowed_named_universes=[" a ", "a", "b"])
        assert era.allowed_named_universes == ["a", "b"]
        pools = [eras.signal_pool(name="p", allowed_named_universes=["a", "b"]),
                 eras.signal_pool(name="q", allowed_named_universes=["b", "c"])]
        assert eras.make(signal_pools=pools, strategy_pools=[]).allowed_named_universes == ["a", "b", "c"]
        with pytest.raises(ValueError, match="got 'x/y'"):
            eras.make(allowed_named_universes=["x/y"])


class TestEngines:
    def test_engine_list_entries_become_records(self, eras):
        era = eras.make(
            cost_engines=[{"name": "c", "registered_name": "spread", "required_features": ("adv",)}],
        )
        assert era.cost_engines == [es.CostEngineConfig(name="c", registered_name="spread", required_features=["adv"])]
        assert era.pnl_engines[0].column_labels == ["gross_returns"]

    def test_allowlist_overrides_merge_into_matching_engine(self, eras):
        era = eras.make(
            pnl_engines=[
                {"name": "X", "registered_name": "a", "params": {"fee": 1, "cap": 2}, "columns": ["c"]},
                {"name": "b", "registered_name": "X"},
            ],
            allowed_pnl_engines=[
                {"name": "X", "overrides": {"fee": 5, "new": 1}},
                {"name": "other", "overrides": {"k": 1}},
                {"name": "b"},
            ],
        )
        first, second, third = era.pnl_engines
        assert first.params == {"fee": 5, "cap": 2, "new": 1} and first.columns == ["c"]
        assert second.params == {}
        assert (third.name, third.registered_name, third.params) == ("other", "other", {"k": 1})
        assert [type(e) for e in era.allowed_pnl_engines] == [es.PnlEngineAllowlistEntry] * 3
        assert es.allowed_pnl_engine_names(era) == ["X", "other", "b"]

    def test_allowlist_without_overrides_keeps_the_engine_list(self, eras):
        era = eras.make(allowed_pnl_engines=[{"name": "gross_pnl"}])
        assert era.pnl_engines == [es.PnlEngineConfig(name="gross", registered_name="gross_pnl", columns=["gross_returns"])]

    @pytest.mark.parametrize(
        "entry, exc, message",
        [
            ("gross", TypeError, "EraConfig allowed_pnl_engines entry 0 uses removed string form; use {'name': <engine>, 'overrides': {...}}"),
            ({"name": "g", "extra": 1}, ValueError, "EraConfig allowed_pnl_engines entry 0 has unknown keys ['extra']"),
            ({"name": ""}, ValueError, "EraConfig allowed_pnl_engines entry 0 dict missing a non-empty 'name'; got {'name': ''}"),
            ({"name": "g", "overrides": []}, ValueError, "EraConfig allowed_pnl_engines entry 0 'overrides' must be a dict; got list"),
            (3, TypeError, "EraConfig allowed_pnl_engines entry 0 (int) must be a dict or PnlEngineAllowlistEntry"),
        ],
    )
    def test_allowlist_refusals(self, eras, entry, exc, message):
        with pytest.raises(exc) as info:
            eras.make(allowed_pnl_engines=[entry])
        assert str(info.value) == message

    def test_allowed_names_require_typed_entries(self):
        class Era:
            allowed_pnl_engines = [{"name": "x"}]

        with pytest.raises(TypeError, match="^allowed_pnl_engines entries must be PnlEngineAllowlistEntry; got dict$"):
            es.allowed_pnl_engine_names(Era())


class TestRulesAndFeatures:
    def test_rule_lists_become_rule_records(self, eras):
        era = eras.make(
            column_threshold_rules=[{"column": "gross_returns", "stat": "sharpe", "max": 4, "comment": "dropped"}],
            weight_quality_rules=[es.WeightQualityRule(metric="m")],
            liquidity_metric_configs=None,
        )
        assert era.column_threshold_rules == [es.ColumnThresholdRule("gross_returns", "sharpe", 4, None)]
        assert era.weight_quality_rules == [es.WeightQualityRule(metric="m")]
        assert era.liquidity_metric_configs == [] and era.custom_stat_threshold_rules == []

    def test_rule_item_without_a_required_field(self, eras):
        with pytest.raises(ValueError) as info:
            eras.make(column_threshold_rules=[{"column": "c"}])
        assert str(info.value).startswith("EraConfig column_threshold_rules entry 0 cannot be coerced to ColumnThresholdRule: ")
        assert "stat" in str(info.value) and isinstance(info.value.__cause__, TypeError)

    def test_liquidity_features_of_every_accepted_shape(self, eras):
        class Named:
            feature_name = ""

        class Full:
            feature_name = "vol"
            feature_hash = 12

        given = es.LiquidityFeature("a", "h")
        era = eras.make(liquidity_features=[given, "adv", {"feature_hash": "h2"}, {}, Named(), Full()])
        assert era.liquidity_features[0] is given
        assert [(f.feature_name, f.feature_hash) for f in era.liquidity_features[1:]] == [
            ("adv", ""), ("", "h2"), ("", ""), ("", ""), ("vol", "12"),
        ]

    @pytest.mark.parametrize("entry, tname", [(5, "int"), (None, "NoneType"), ([], "list")])
    def test_liquidity_feature_refusal(self, eras, entry, tname):
        with pytest.raises(TypeError) as info:
            eras.make(liquidity_features=["ok", entry])
        assert str(info.value) == (
            "EraConfig.liquidity_features[1] must be a LiquidityFeature, dict, str, or object exposing "
            "feature_name/feature_hash; got " + tname
        )


class TestTransformPipeline:
    def test_stage_mappings_become_stage_records(self, eras):
        from brindlecap.simulator_engine._types import TransformStage

        kept = TransformStage(name="winsorization", options=["w1"], default="w1")
        era = eras.make(
            transform_pipeline=[
                kept,
                {"name": "normalization", "method": "zscore"},
                {"name": "neutralization", "default": None, "method": "ignored"},
                {"name": "extra", "options": ("a", "b"), "option_configs": {"a": {}}},
            ]
        )
        stages = era.transform_pipeline
        assert stages[0] is kept
        assert (stages[1].default, stages[1].options) == ("zscore", ["zscore"])
        assert (stages[2].default, stages[2].options) == (None, [])
        assert stages[3].options == ["a", "b"] and stages[3].option_configs is None
        assert eras.make(transform_pipeline=[]).transform_pipeline == []

    @pytest.mark.parametrize("empty", [[], (), {}, "", 0, False, None], ids=repr)
    def test_an_empty_pipeline_gives_a_new_empty_list(self, eras, empty):
        pipeline = eras.make(transform_pipeline=empty).transform_pipeline
        assert pipeline == [] and type(pipeline) is list and pipeline is not empty

    @pytest.mark.parametrize("value, message", [
        (True, "EraConfig transform_pipeline must be a list of stages; got bool"),
        (5, "EraConfig transform_pipeline must be a list of stages; got int"),
        # Iterable: judged entry by entry.
        ("x", "EraConfig transform_pipeline entries must be dicts or TransformStage instances; "
              "entry 0 is str"),
        ({"name": "normalization"}, "EraConfig transform_pipeline entries must be dicts or "
                                    "TransformStage instances; entry 0 is str"),
    ], ids=repr)
    def test_a_pipeline_that_holds_no_stages_is_a_type_error(self, eras, value, message):
        with pytest.raises(TypeError) as info:
            eras.make(transform_pipeline=value)
        assert str(info.value) == message

    def test_single_text_options_give_the_list_of_their_characters(self, eras):
        stages = eras.make(transform_pipeline=[
            {"name": "normalization", "options": "zscore", "default": "z"},
            {"name": "winsorization", "options": "", "default": "clip"},
        ]).transform_pipeline
        assert stages[0].options == ["z", "s", "c", "o", "r", "e"]
        assert stages[1].options == ["clip"]

    def test_stage_shape_refusals(self, eras):
        with pytest.raises(TypeError) as info:
            eras.make(transform_pipeline=[{"name": "a"}, {"name": "b"}, "text"])
        assert str(info.value) == (
            "EraConfig transform_pipeline entries must be dicts or TransformStage instances; entry 2 is str"
        )
        with pytest.raises(ValueError, match="^EraConfig transform_pipeline stage is missing required `name` key$"):
            eras.make(transform_pipeline=[{"options": ["a"]}])

    def test_agent_stage_record_stands_in_without_the_simulator_types(self, eras, monkeypatch):
        import sys

        monkeypatch.setitem(sys.modules, "brindlecap.simulator_engine._types", None)
        era = eras.make()
        assert isinstance(era.transform_pipeline[0], es.AgentTransformStage)

    @pytest.mark.parametrize(
        "signal, ppd, message",
        [
            (["b", "a"], {"x": "zscore"},
             "EraConfig transform_pipeline stage 'normalization' per_pool_default is missing signal_pool_id key(s) "
             "['a', 'b']; every signal pool in era.signal_pools must be a key"),
            ([], {"core": "zscore"},
             "EraConfig transform_pipeline stage 'normalization' per_pool_default has unexpected signal_pool_id "
             "key(s) ['core']; keys must exactly match era.signal_pools names"),
            (["core"], {"core": "minmax"},
             "EraConfig transform_pipeline stage 'normalization' per_pool_default['core'] = 'minmax' is not in "
             "stage options ['rank', 'zscore']"),
        ],
    )
    def test_per_pool_default_rules(self, eras, signal, ppd, message):
        stage = {"name": "normalization", "options": ["zscore", "rank", "zscore"], "default": "zscore",
                 "per_pool_default": ppd}
        with pytest.raises(ValueError) as info:
            eras.make(signal_pools=[eras.signal_pool(name=n) for n in signal], strategy_pools=[],
                      transform_pipeline=[stage])
        assert str(info.value) == message

    @pytest.mark.parametrize("ppd", [{}, ["x"], {"core": None}, {"core": "rank"}])
    def test_per_pool_defaults_that_pass(self, eras, ppd):
        eras.make(transform_pipeline=[{"name": "normalization", "options": ["zscore", "rank"], "per_pool_default": ppd}])

    def test_allowlists_restrict_options_and_default(self, eras):
        with pytest.raises(ValueError) as info:
            eras.make(allowed_normalization=["zscore"])
        assert str(info.value) == (
            "EraConfig transform_pipeline stage 'normalization' option(s) ['rank'] not in "
            "allowed_normalization=['zscore']; violates V1 admin allowlist"
        )
        stage = {"name": "normalization", "options": ["rank"], "default": "zscore"}
        with pytest.raises(ValueError) as info:
            eras.make(allowed_normalization=["rank"], transform_pipeline=[stage])
        assert str(info.value) == (
            "EraConfig transform_pipeline stage 'normalization' default 'zscore' not in "
            "allowed_normalization=['rank']; violates V1 admin allowlist"
        )
        eras.make(allowed_normalization=[], transform_pipeline=[stage])
        eras.make(allowed_normalization=["zzz"], transform_pipeline=[dict(stage, name="Normalization")])

    def test_per_pool_failure_wins_over_allowlist_failure(self, eras):
        stage = {"name": "normalization", "options": ["rank"], "per_pool_default": {"nope": None}}
        with pytest.raises(ValueError, match="per_pool_default"):
            eras.make(allowed_normalization=["zscore"], transform_pipeline=[stage])

    def test_validators_read_mapping_stages_and_log_unresolved_pools(self, era):
        era.transform_pipeline = [{"name": "normalization", "method": "zscore", "options": ["zscore"]}]
        era.allowed_normalization = ["rank"]
        with pytest.raises(ValueError, match="option\\(s\\) \\['zscore'\\]"):
            era._validate_transform_pipeline_against_allowlists()
        era.signal_pools = [object()]
        era.transform_pipeline = [{"name": "n", "per_pool_default": {"p": None}}]
        with structlog.testing.capture_logs() as logs:
            with pytest.raises(ValueError, match="unexpected"):
                era._validate_transform_pipeline_per_pool_defaults()
        assert logs == [{"event": "epochspec.transform_pipeline.pool_names_unresolved",
                         "error_type": "AttributeError", "error": "'object' object has no attribute 'name'",
                         "log_level": "debug"}]
