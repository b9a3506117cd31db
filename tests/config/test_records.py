"""The immutable records an era holds and their own construction checks."""

import dataclasses
import math

import pytest

from brindlecap import epochspec as es
from brindlecap.utils.constants import MINUTES_PER_YEAR


def test_threshold_set_defaults_constrain_nothing():
    a, b = es.ThresholdSet(), es.ThresholdSet()
    assert a.sharpe_min == -math.inf and a.abs_weight_sum_mean_min == -math.inf
    assert a.turnover_max == a.max_weight_max == a.delta_exposure_max == math.inf
    assert a == b and a.bypassed_thresholds is not b.bypassed_thresholds
    u = es.PoolUniverseConfig()
    sets = [u.signal_is_thresholds, u.signal_os_thresholds, u.strategy_is_thresholds, u.strategy_os_thresholds]
    assert len({id(s) for s in sets}) == 4


def test_records_are_frozen_and_compare_by_value():
    rule = es.ColumnThresholdRule(column="gross_returns", stat="sharpe", max=3.0)
    assert rule == es.ColumnThresholdRule("gross_returns", "sharpe", 3.0, None)
    with pytest.raises(dataclasses.FrozenInstanceError):
        rule.max = 1.0
    assert dataclasses.replace(rule, min=0.5).min == 0.5
    assert repr(rule) == "ColumnThresholdRule(column='gross_returns', stat='sharpe', max=3.0, min=None)"
    with pytest.raises(TypeError):
        es.ColumnThresholdRule(column="c")
    metric = es.LiquidityMetricConfig(name="adv")
    assert (metric.target, metric.transform_params, metric.max, metric.min) == ("weights", {}, None, None)
    assert es.WeightQualityRule(metric="m").category == "quality"


def test_signal_pool_defaults_and_sentinels():
    pool = es.SignalPoolConfig(name="p1")
    assert (pool.mi_pnl_column, pool.correlation_pnl_column) == (2, 1)
    assert pool.universes == {} and pool.allowed_named_universes == []
    assert pool.annualization_factor == MINUTES_PER_YEAR
    assert pool.is_correlation_threshold is es._REQUIRED and pool.os_mi_threshold is es._REQUIRED


@pytest.mark.parametrize(
    "allowed, expected",
    [(None, []), ([], []), ([" u1 ", 7], ["u1", "7"]), (["a", "a"], ["a", "a"])],
)
def test_signal_pool_normalises_allowed_named_universes(allowed, expected):
    assert es.SignalPoolConfig(name="p", allowed_named_universes=allowed).allowed_named_universes == expected


@pytest.mark.parametrize(
    "value, message",
    [
        ("a/b", "named_universe must be a single safe path segment, got 'a/b'"),
        (" .. ", "named_universe must be a single safe path segment, got ' .. '"),
        ("a\x00b", "named_universe must be a single safe path segment, got 'a\\x00b'"),
        (None, "named_universe must be a non-empty string"),
        ("  ", "named_universe must be a non-empty string"),
    ],
)
def test_signal_pool_refuses_unsafe_named_universes(value, message):
    with pytest.raises(ValueError) as info:
        es.SignalPoolConfig(name="p", allowed_named_universes=[value])
    assert str(info.value) == message


@pytest.mark.parametrize("name", [" p1", "p1 ", "", "   ", "a/b", "a\\b", ".", "..", 7, "a\x00b"])
def test_pool_names_must_be_single_path_segments(name):
    with pytest.raises(ValueError) as info:
        es.SignalPoolConfig(name=name)
    assert str(info.value) == "EraConfig SignalPoolConfig.name must be a non-empty single path segment"


def test_strategy_pool_checks_both_names():
    assert es.StrategyPoolConfig(name="s", signal_pool_name="p").signal_pool_name == "p"
    with pytest.raises(ValueError) as info:
        es.StrategyPoolConfig(name="s", signal_pool_name="p/q")
    assert str(info.value) == (
        "EraConfig StrategyPoolConfig.signal_pool_name must be a non-empty single path segment"
    )
    with pytest.raises(ValueError, match="StrategyPoolConfig.name"):
        es.StrategyPoolConfig(name="..", signal_pool_name="p/q")


@pytest.mark.parametrize(
    "kwargs, columns",
    [
        ({"columns": ["a", "b"]}, ["a", "b"]),
        ({"column_labels": ("a", "b")}, ["a", "b"]),
        ({"columns": ["a"], "column_labels": ["a"]}, ["a"]),
        ({}, []),
        ({"columns": None}, []),
    ],
)
def test_pnl_engine_columns_and_labels_end_equal(kwargs, columns):
    engine = es.PnlEngineConfig(name="e", registered_name="r", **kwargs)
    assert engine.columns == columns and engine.column_labels == columns
    assert engine.columns is not engine.column_labels


def test_pnl_engine_checks():
    with pytest.raises(ValueError, match="^PnlEngineConfig.registered_name is required$"):
        es.PnlEngineConfig(name="e", columns=["a"], column_labels=["b"])
    with pytest.raises(ValueError) as info:
        es.PnlEngineConfig(name="e", registered_name="r", columns=["a", "b"], column_labels=["b", "a"])
    assert str(info.value) == (
        "PnlEngineConfig.columns and PnlEngineConfig.column_labels must match when both are supplied"
    )


def test_cost_engine_and_allowlist_entry():
    cost = es.CostEngineConfig(name="c", registered_name="spread")
    assert (cost.breakdown, cost.params, cost.required_features, cost.breakdown_labels) == (False, {}, [], [])
    with pytest.raises(ValueError, match="^CostEngineConfig.registered_name is required$"):
        es.CostEngineConfig(name="c")
    entry = es.PnlEngineAllowlistEntry(name="gross_pnl")
    assert str(entry) == "gross_pnl" and entry.overrides == {}


def test_agent_view_records():
    fields = dataclasses.fields(es.AgentEraConfig)
    assert len(fields) == 36
    with pytest.raises(TypeError):
        es.AgentEraConfig(**{f.name: None for f in fields[1:]})
    stage, other = es.AgentTransformStage(name="n"), es.AgentTransformStage(name="n")
    assert (stage.default, stage.options, stage.per_pool_default, stage.option_configs) == (None, [], None, {})
    assert stage.options is not other.options
    with pytest.raises(dataclasses.FrozenInstanceError):
        stage.options = ["x"]
    assert es.AgentUniverseRule() == es.AgentUniverseRule(None, None, None, {})
    pool = es.AgentSignalPoolConfig(signal_pool_name="p", is_correlation_threshold=0.1, os_correlation_threshold=0.2)
    assert pool.is_pnl_mi_threshold is es._REQUIRED and pool.annualization_factor == MINUTES_PER_YEAR


def test_metaparameter_definition_json_forms():
    step = es.MetaparameterOptionStep(function_canonical="clip_op_abcdef", params={"lo": 1})
    definition = es.MetaparameterOptionDefinition(option_name="clip", steps=[step, es.MetaparameterOptionStep("x")])
    assert definition.to_json_dict() == {
        "option_name": "clip",
        "steps": [
            {"function_canonical": "clip_op_abcdef", "params": {"lo": 1}},
            {"function_canonical": "x", "params": {}},
        ],
    }
    assert definition.to_json_dict()["steps"][0]["params"] is not step.params
    again = es.MetaparameterOptionDefinition.from_json_dict(
        {"option_name": "clip", "steps": [definition.to_json_dict()["steps"][0], "bare text", {"function_canonical": "x"}]}
    )
    assert again == definition
    assert es.MetaparameterOptionDefinition.from_json_dict({"option_name": 5}).steps == []
    with pytest.raises(KeyError):
        es.MetaparameterOptionDefinition.from_json_dict({"steps": []})
    with pytest.raises(KeyError):
        es.MetaparameterOptionDefinition.from_json_dict({"option_name": "o", "steps": [{"params": {}}]})
    result = es.MetaparameterOptionBackfillResult(registered_options=["clip"], conflicts=[])
    assert result.raise_if_conflicts() is None
    with pytest.raises(ValueError, match="^metaparameter option backfill conflict must be resolved by the user$"):
        dataclasses.replace(result, conflicts=[{"option_name": "clip"}]).raise_if_conflicts()


class TestFeatureEvaluationConfig:
    def test_defaults_and_identity(self):
        default = es.FeatureEvaluationConfig()
        assert es.FeatureEvaluationConfig.from_dict(None) == default
        assert es.FeatureEvaluationConfig.from_dict({}) == default
        assert es.FeatureEvaluationConfig.from_dict(default) is default
        assert es.BoundednessConfig.__doc__ == "Boundedness metric in-range bounds. Defaults [-1.0, 1.0]."
        assert es.RedundancyConfig().correlation_tests is not es.RedundancyConfig().correlation_tests
        with pytest.raises(dataclasses.FrozenInstanceError):
            default.quantile.n_buckets = 4

    def test_partial_mapping_keeps_other_defaults(self):
        q = es.QuantileConfig(n_buckets=20)
        cfg = es.FeatureEvaluationConfig.from_dict({"quantile": {"n_buckets": 6}, "icir": None, "redundancy": q.__class__ and None})
        assert cfg.quantile == es.QuantileConfig(n_buckets=6)
        assert cfg.icir == es.IcirConfig() and cfg.boundedness == es.BoundednessConfig()
        typed = es.FeatureEvaluationConfig.from_dict({"quantile": q})
        assert typed.quantile is q
        odd = es.FeatureEvaluationConfig.from_dict({"quantile": {"n_buckets": 7}, "boundedness": {"lower": "x"}})
        assert odd.quantile.n_buckets == 7 and odd.boundedness.lower == "x"

    @pytest.mark.parametrize(
        "data, exc, message",
        [
            ([], TypeError, "EraConfig FeatureEvaluationConfig expects a dict or FeatureEvaluationConfig; got list"),
            (
                {"Quantile": {}, "distribution": {}},
                ValueError,
                "EraConfig FeatureEvaluationConfig dict has unknown sub-config keys ['Quantile', 'distribution']; "
                "expected fields are ['boundedness', 'icir', 'quantile', 'redundancy', 'stationarity']",
            ),
            (
                {"stationarity": {"bogus": 1}},
                ValueError,
                "EraConfig FeatureEvaluationConfig.stationarity dict has unknown keys ['bogus']; expected fields are "
                "['bucket_field', 'filter_expression', 'instrument_names', 'pass_rule', 'sample_size', "
                "'sampling_method', 'seed']",
            ),
            (
                {"redundancy": []},
                TypeError,
                "EraConfig FeatureEvaluationConfig.redundancy expects a dict or RedundancyConfig; got list",
            ),
            (
                {"redundancy": [], "boundedness": 5},
                TypeError,
                "EraConfig FeatureEvaluationConfig.boundedness expects a dict or BoundednessConfig; got int",
            ),
        ],
    )
    def test_refusals(self, data, exc, message):
        with pytest.raises(exc) as info:
            es.FeatureEvaluationConfig.from_dict(data)
        assert str(info.value) == message

    def test_sub_config_construction_type_error_becomes_value_error(self):
        @dataclasses.dataclass(frozen=True)
        class Strict:
            size: int = 1

            def __post_init__(self):
                raise TypeError("size must be an int")

        with pytest.raises(ValueError) as info:
            es._coerce_feature_evaluation_sub_config("F.strict", Strict, {"size": "x"})
        assert str(info.value) == "EraConfig F.strict cannot be coerced to Strict: size must be an int"
        assert isinstance(info.value.__cause__, TypeError)

    def test_era_field_uses_its_own_label(self, eras):
        with pytest.raises(ValueError) as info:
            eras.make(feature_evaluation_config={"quantile": {"bins": 3}})
        assert str(info.value).startswith("EraConfig feature_evaluation_config.quantile dict has unknown keys ['bins']")
        era = eras.make(feature_evaluation_config={"quantile": {"n_buckets": 4}})
        assert era.feature_evaluation_config.quantile.n_buckets == 4
