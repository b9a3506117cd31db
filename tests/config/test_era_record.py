"""EraConfig as a record: construction, missing fields, defaults, conversion."""

import dataclasses

import pytest

from brindlecap import epochspec as es

REQUIRED = sorted(
    [
        "era_number", "state", "signal_is_start", "signal_os_start", "strategy_is_start",
        "strategy_os_start", "strategy_os_end", "base_rate", "factor_model_version_ids",
        "pnl_engines", "signal_pools", "strategy_pools", "quality_score_preset", "max_depth",
        "max_node_count", "buffer_duration_minutes", "max_feature_depth", "signal_shift",
        "strategy_shift", "annualization_factor", "transform_pipeline", "returns_feature_hash",
        "max_expression_generation_seconds", "useful_multiplier", "strategy_useful_multiplier",
        "allowed_cost_engines",
    ]
)


def test_record_is_a_mutable_dataclass_of_113_fields_in_order():
    fields = dataclasses.fields(es.EraConfig)
    assert len(fields) == 113
    assert [f.name for f in fields[:3]] == ["era_number", "schema_version", "state"]
    assert fields[-1].name == "input_plan"
    assert es.EraConfig.__hash__ is None
    assert es.EraConfig.__doc__.startswith("Single canonical era configuration type.")


def test_construction_with_every_required_field(era):
    assert era.state == "active"
    assert era.frequency == "1m"
    assert era.epoch_start_row == 1440
    assert era.booksize == 1000000.0 and era.is_weight == 0.25 and era.os_weight == 0.75
    assert isinstance(era.signal_pools[0], es.SignalPoolConfig)
    assert isinstance(era.strategy_pools[0], es.StrategyPoolConfig)
    assert isinstance(era.pnl_engines[0], es.PnlEngineConfig)
    assert isinstance(era.feature_evaluation_config, es.FeatureEvaluationConfig)
    assert era.era_functions == frozenset()
    assert era.allowed_named_universes == ["top100"]
    assert era.epoch_buffer_minutes_by_name == {
        "signal_is": 20160, "signal_is_pool": 20160, "signal_os": 20160,
        "strategy_is": 20160, "strategy_os": 20160,
    }


def test_no_arguments_reports_all_26_required_fields_sorted():
    with pytest.raises(es.MissingEraConfigFieldsError) as info:
        es.EraConfig()
    err = info.value
    assert err.missing == tuple(REQUIRED)
    assert err.source == "EraConfig"
    assert err.era_number is None
    assert str(err) == (
        "EraConfig producer omitted required fields "
        + repr(REQUIRED)
        + " (era_number=<unknown>, source=EraConfig). Fix the producer to supply every required "
        "field; the consumer boundary no longer pads silent defaults."
    )


def test_missing_fields_carry_the_era_number_and_run_before_any_conversion(eras):
    kwargs = eras.payload()
    kwargs.pop("state")
    kwargs.pop("base_rate")
    kwargs.pop("signal_pools")
    kwargs.pop("strategy_pools")
    kwargs["pnl_engines"] = ["removed-string-form"]
    with pytest.raises(es.MissingEraConfigFieldsError) as info:
        es.EraConfig(**kwargs)
    assert info.value.missing == ("base_rate", "signal_pools", "state", "strategy_pools")
    assert info.value.era_number == 3


def test_simulator_sizing_fields_are_never_missing(era):
    assert era.N_alloc is None and era.T is None and era.P is None
    kwargs = {f.name: getattr(era, f.name) for f in dataclasses.fields(era)}
    kwargs.update(N_alloc=es._REQUIRED, T=es._REQUIRED, P=es._REQUIRED)
    assert es.EraConfig(**kwargs).T is es._REQUIRED


def test_defaults_are_fresh_for_every_record(eras):
    a, b = eras.make(), eras.make()
    a.exempt_features["rules"].append("x")
    a.epoch_buffer_minutes_by_name["signal_is"] = 1
    assert b.exempt_features == {"rules": [], "individual": []}
    assert b.epoch_buffer_minutes_by_name["signal_is"] == 20160
    assert a.evaluation_pnl_columns == ["gross_returns"]
    assert a.evaluation_pnl_columns is not b.evaluation_pnl_columns


@pytest.mark.parametrize(
    "given, buffer, expected",
    [(None, 1440, 1440), (0, 1440, 0), (5, 1440, 5), (None, 0, 0), (None, -3, 0),
     (None, "abc", 0), (None, 90.7, 90), (None, None, 0)],
)
def test_epoch_start_row_is_kept_or_derived_from_the_buffer(eras, given, buffer, expected):
    era = eras.make(epoch_start_row=given, buffer_duration_minutes=buffer)
    assert era.epoch_start_row == expected


def test_era_functions_become_a_frozen_set_of_text(eras):
    era = eras.make(era_functions=["b_op_000001", "a_op_000002", 7, "b_op_000001"])
    assert era.era_functions == frozenset({"b_op_000001", "a_op_000002", "7"})
    assert era.allowed_function_tokens == ("7", "a_op_000002", "b_op_000001")
    assert eras.make().allowed_function_tokens == ()
    with pytest.raises(AttributeError):
        era.allowed_function_tokens = ()


def test_for_simulator_test_bypasses_every_check():
    cfg = es.EraConfig.for_simulator_test(
        max_features_per_signal=4, max_signals_per_strategy=2, N_alloc=8, T=100, P=3
    )
    assert (cfg.max_features_per_signal, cfg.max_signals_per_strategy) == (4, 2)
    assert (cfg.N_alloc, cfg.T, cfg.P) == (8, 100, 3)
    assert cfg.transform_pipeline == []
    assert cfg.era_number is None and cfg.signal_pools is None
    assert cfg.frequency == "1m" and cfg.cost_engines == []
    assert cfg.epoch_start_row is None
    with pytest.raises(TypeError):
        es.EraConfig.for_simulator_test(max_features_per_signal=4, max_signals_per_strategy=2, N_alloc=8, T=1)


def test_to_dict_has_all_fields_in_order_and_plain_nested_values(era):
    d = era.to_dict()
    assert list(d) == [f.name for f in dataclasses.fields(es.EraConfig)]
    assert d["signal_pools"][0]["name"] == "core"
    assert d["signal_pools"][0]["universes"][7]["signal_is_thresholds"]["sharpe_min"] == 0.5
    assert d["pnl_engines"][0]["columns"] == ["gross_returns"]
    assert d == dataclasses.asdict(era)
    d["signal_pools"].clear()
    assert len(era.signal_pools) == 1


def test_from_dict_to_dict_round_trip_gives_an_equal_record(era):
    again = es.EraConfig.from_dict(era.to_dict())
    assert again == era
    assert dataclasses.replace(era, base_rate=0.02).base_rate == 0.02


def test_iter_universes_keeps_positive_ids_and_digit_texts(eras):
    class Row:
        universe_rule_id = 9

    era = eras.make(
        era_universes=[{"universe_rule_id": v} for v in (3, "5", True, 0, -2, "x", None)]
        + [{"universe_rule_id": 7}, Row(), {"other": 1}, {"universe_rule_id": "0"}]
    )
    assert list(era.iter_universes()) == [3, 5, 7, 9, 0]
    assert list(eras.make().iter_universes()) == []


def test_running_the_normalisers_again_gives_equal_values(eras):
    era = eras.make(
        allowed_pnl_engines=[{"name": "gross_pnl", "overrides": {"fee": 1}}],
        liquidity_features=["adv"],
        era_functions=["x_y_abcdef"],
    )
    assert era._normalize_signal_pools() == era.signal_pools
    assert era._normalize_pnl_engines() == era.pnl_engines
    before = list(era.pnl_engines)
    era._apply_pnl_engine_allowlist_overrides()
    assert era.pnl_engines == before
    assert era._normalize_liquidity_features() == era.liquidity_features
    assert era._normalize_allowed_named_universes() == era.allowed_named_universes
