"""Strict conversion of producer payload pieces into typed records."""

import math
from decimal import Decimal
from fractions import Fraction

import pytest

from brindlecap import epochspec as es
from brindlecap._threshold_gate_defaults import SCALAR_THRESHOLD_DEFAULTS


class TestThresholds:
    @pytest.mark.parametrize("value, expected", [(1, 1.0), (0.5, 0.5), (-3, -3.0)])
    def test_finite_values(self, value, expected):
        result = es._coerce_finite_threshold_value("p", "g", value)
        assert result == expected and type(result) is float

    @pytest.mark.parametrize("value", [True, False, "1", None, math.nan, math.inf, -math.inf, 10**400, [1]])
    def test_refused_values(self, value):
        with pytest.raises(ValueError) as info:
            es._coerce_finite_threshold_value("pool[0]", "sharpe_min", value)
        assert str(info.value) == "EraConfig pool[0].sharpe_min must be a finite number"
        if value == 10**400:
            assert isinstance(info.value.__cause__, OverflowError)

    def test_threshold_set_from_mapping(self, eras):
        given = eras.threshold_set(turnover_max=3, comment="ignored", is_mi_threshold=1,
                                   column_threshold_rules=[{"column": "c", "stat": "s", "extra": 1}])
        ts = es._coerce_threshold_set("L", given)
        assert ts.turnover_max == 3.0 and ts.column_threshold_rules == [es.ColumnThresholdRule("c", "s")]
        assert ts.bypassed_thresholds == [] and ts.liquidity_metric_configs == []
        assert es._coerce_threshold_set("L", ts) is ts

    def test_bypassing_every_gate(self):
        names = list(SCALAR_THRESHOLD_DEFAULTS)
        ts = es._coerce_threshold_set("L", {"bypassed_thresholds": names[::-1] + names})
        assert ts.bypassed_thresholds == names[::-1]
        assert [getattr(ts, n) for n in names] == list(SCALAR_THRESHOLD_DEFAULTS.values())
        given = es._coerce_threshold_set("L", {"bypassed_thresholds": names, "sharpe_min": 2})
        assert given.sharpe_min == 2.0

    @pytest.mark.parametrize(
        "entry, exc, message",
        [
            (None, ValueError, "EraConfig L is missing required threshold set"),
            ([], TypeError, "EraConfig L expects a dict or ThresholdSet; got list"),
            ({}, ValueError, "EraConfig L missing required threshold gate(s) sharpe_min, turnover_max, "
                             "max_weight_max, delta_exposure_max, abs_weight_sum_mean_min"),
            ({"bypassed_thresholds": "sharpe_min"}, ValueError, "EraConfig L.bypassed_thresholds must be a list of gate names"),
            ({"bypassed_thresholds": [""]}, ValueError, "EraConfig L.bypassed_thresholds contains invalid gate ''"),
            ({"bypassed_thresholds": [3]}, ValueError, "EraConfig L.bypassed_thresholds contains invalid gate 3"),
            ({"bypassed_thresholds": ["sharpe"]}, ValueError, "EraConfig L.bypassed_thresholds contains unknown gate 'sharpe'"),
            ({"sharpe_min": None, "bypassed_thresholds": ["sharpe_min"]}, ValueError, "EraConfig L.sharpe_min must be a finite number"),
        ],
    )
    def test_threshold_set_refusals(self, entry, exc, message):
        with pytest.raises(exc) as info:
            es._coerce_threshold_set("L", entry)
        assert str(info.value) == message

    def test_scalar_fault_wins_over_rule_fault_and_missing_gate_over_rule_fault(self, eras):
        with pytest.raises(ValueError, match="sharpe_min must be a finite number"):
            es._coerce_threshold_set("L", eras.threshold_set(sharpe_min="x", weight_quality_rules=[5]))
        with pytest.raises(ValueError, match="missing required threshold gate"):
            es._coerce_threshold_set("L", {"weight_quality_rules": [5]})

    def test_rule_lists(self):
        rule = es.ColumnThresholdRule("c", "s")
        out = es._coerce_threshold_rule_list("column_threshold_rules", [rule])
        assert out[0] is rule
        assert es._coerce_threshold_rule_list("column_threshold_rules", None) == []
        with pytest.raises(KeyError):
            es._coerce_threshold_rule_list("nope", [])
        assert es._coerce_rule_item(es.ColumnThresholdRule, 0, "k", {"column": "c", "stat": "s", "min": "0.1"}).min == "0.1"
        with pytest.raises(TypeError) as info:
            es._coerce_threshold_rule_list("weight_quality_rules", [{"metric": "m"}, "text"])
        assert str(info.value) == "EraConfig weight_quality_rules entry 1 (str) is not a dict and not a WeightQualityRule"


class TestPoolUniverses:
    def test_keys_become_integers(self, eras):
        pu = eras.pool_universe()
        out = es._coerce_pool_universes_map("P", {"3": pu, " 4 ": pu, "-2": pu, 5.0: pu, Decimal("6"): pu})
        assert list(out) == [3, 4, -2, 5, 6]
        typed = es.PoolUniverseConfig()
        assert es._coerce_pool_universes_map("P", {5: typed})[5] is typed
        assert es._coerce_pool_universes_map("P", None) == {}

    def test_same_integer_keeps_the_later_value_at_the_first_place(self, eras):
        later = es.PoolUniverseConfig(signal_is_thresholds=es.ThresholdSet(sharpe_min=9.0))
        out = es._coerce_pool_universes_map("P", {"1": eras.pool_universe(), 2: later, 1: later})
        assert list(out) == [1, 2] and out[1] is later

    @pytest.mark.parametrize(
        "raw, exc, message",
        [
            ([], TypeError, "EraConfig P.universes must be a dict; got list"),
            ({"abc": {}}, ValueError, "EraConfig pool.universes key 'abc' is not coercible to int. Per L2 "
                                      "era_management spec §204, pool.universes is keyed by int universe_rule_id."),
            ({"1.5": {}}, ValueError, "EraConfig pool.universes key '1.5' is not coercible to int. Per L2 "
                                      "era_management spec §204, pool.universes is keyed by int universe_rule_id."),
            ({3.9: {}}, ValueError, "EraConfig pool.universes key 3.9 is not coercible to int. Per L2 "
                                    "era_management spec §204, pool.universes is keyed by int universe_rule_id."),
            ({True: {}}, ValueError, "EraConfig pool.universes key True is not coercible to int. Per L2 "
                                     "era_management spec §204, pool.universes is keyed by int universe_rule_id."),
            ({Decimal("3.9"): {}}, ValueError, "EraConfig pool.universes key Decimal('3.9') is not coercible to "
                                               "int. Per L2 era_management spec §204, pool.universes is keyed by "
                                               "int universe_rule_id."),
            ({Fraction(7, 2): {}}, ValueError, "EraConfig pool.universes key Fraction(7, 2) is not coercible to "
                                               "int. Per L2 era_management spec §204, pool.universes is keyed by "
                                               "int universe_rule_id."),
            ({math.inf: {}}, ValueError, "EraConfig pool.universes key inf is not coercible to int. Per L2 "
                                         "era_management spec §204, pool.universes is keyed by int universe_rule_id."),
            ({1: None}, ValueError, "EraConfig P.universes[1] is missing required pool universe"),
            ({1: 5}, TypeError, "EraConfig P.universes[1] expects a dict or PoolUniverseConfig; got int"),
            ({1: {}}, ValueError, "EraConfig P.universes[1].signal_is_thresholds is missing required threshold set"),
        ],
    )
    def test_refusals(self, raw, exc, message):
        with pytest.raises(exc) as info:
            es._coerce_pool_universes_map("P", raw)
        assert str(info.value) == message

    def test_missing_out_of_sample_set(self, eras):
        pu = eras.pool_universe()
        del pu["signal_os_thresholds"]
        pu["misspelt"] = {}
        with pytest.raises(ValueError, match=r"^EraConfig P.universes\[2\].signal_os_thresholds is missing required threshold set$"):
            es._coerce_pool_universes_map("P", {"2": pu})

    @pytest.mark.parametrize(
        "key, removed",
        [("is_mi_threshold", True), ("strategy_is_mi_threshold", True), ("correlation_tampering_tolerance", True),
         ("pnl_mi_tampering_tolerance", True), ("IS_MI_THRESHOLD", False), ("_is_mi_threshold", False),
         ("is__mi_threshold", False), ("pnl_mi_tampering_tolerance_x", False), (5, False)],
    )
    def test_removed_gate_keys(self, key, removed):
        assert es._is_removed_pool_gate_key(key) is removed


SIGNAL_KEYS = ("['allowed_named_universes', 'annualization_factor', 'correlation_pnl_column', "
               "'is_correlation_threshold', 'is_pnl_mi_threshold', 'is_weights_mi_threshold', 'mi_pnl_column', "
               "'name', 'os_correlation_threshold', 'os_mi_threshold', 'universes']")


class TestPools:
    def test_typed_pools_pass_through(self, eras):
        pool = es._coerce_signal_pool_config("L", eras.signal_pool())
        assert es._coerce_signal_pool_config("L", pool) is pool
        out = es._coerce_signal_pools_kwarg("pre", (pool, eras.signal_pool(name="b")))
        assert out[0] is pool and out[1].name == "b" and type(out) is list

    def test_values_reach_the_record_unchanged(self, eras):
        entry = eras.signal_pool(is_pnl_mi_threshold=1, mi_pnl_column="gross_returns")
        del entry["universes"]
        pool = es._coerce_signal_pool_config("L", entry)
        assert pool.is_pnl_mi_threshold == 1 and type(pool.is_pnl_mi_threshold) is int
        assert pool.mi_pnl_column == "gross_returns" and pool.universes == {}

    def test_kwarg_shapes(self):
        assert es._coerce_signal_pools_kwarg("p", None) is None
        for value in ({"a": 1}, "text"):
            assert es._coerce_strategy_pools_kwarg("p", value) is value

    @pytest.mark.parametrize(
        "change, exc, message",
        [
            ({"name": None}, ValueError, "EraConfig L.name must be a non-empty single path segment"),
            ({"name": " a"}, ValueError, "EraConfig L.name must be a non-empty single path segment"),
            ({"is_mi_threshold": 1, "zz": 1}, ValueError,
             "removed pool gate key(s) ['is_mi_threshold']; use canonical correlation and MI gate threshold keys"),
            ({"zz": 1, "aa": 2}, ValueError,
             "EraConfig L dict-shape signal pool has unknown keys ['aa', 'zz']; expected fields are " + SIGNAL_KEYS),
            ({"os_mi_threshold": True}, ValueError, "EraConfig L.os_mi_threshold must be a finite number"),
            ({"is_correlation_threshold": "0.5"}, ValueError, "EraConfig L.is_correlation_threshold must be a finite number"),
            ({"universes": []}, TypeError, "EraConfig L.universes must be a dict; got list"),
            ({"allowed_named_universes": ["a/b"]}, ValueError, "named_universe must be a single safe path segment, got 'a/b'"),
        ],
    )
    def test_signal_pool_refusals(self, eras, change, exc, message):
        entry = eras.signal_pool()
        entry.update(change)
        with pytest.raises(exc) as info:
            es._coerce_signal_pool_config("L", entry)
        assert str(info.value) == message

    def test_missing_name_wins_and_all_missing_gates_are_listed(self):
        with pytest.raises(ValueError) as info:
            es._coerce_signal_pool_config("L", {"zz": 1, "is_mi_threshold": 2})
        assert str(info.value) == "EraConfig L dict-shape pool is missing required 'name' string"
        with pytest.raises(ValueError) as info:
            es._coerce_signal_pool_config("L", {"name": "p"})
        assert str(info.value) == (
            "EraConfig L missing required pool gate(s) is_pnl_mi_threshold, is_weights_mi_threshold, "
            "is_correlation_threshold, os_mi_threshold, os_correlation_threshold"
        )

    def test_constructor_type_error_is_wrapped(self, eras):
        with pytest.raises(ValueError) as info:
            es._coerce_signal_pool_config("L", eras.signal_pool(allowed_named_universes=5))
        assert str(info.value).startswith("EraConfig L cannot be coerced to SignalPoolConfig: ")
        assert isinstance(info.value.__cause__, TypeError)
        with pytest.raises(TypeError, match=r"^EraConfig L expects a dict or SignalPoolConfig; got list$"):
            es._coerce_signal_pool_config("L", [])

    @pytest.mark.parametrize("spn", [None, 5, "missing"])
    def test_strategy_pool_needs_a_text_signal_pool_name(self, eras, spn):
        entry = eras.strategy_pool(signal_pool_name=spn)
        if spn == "missing":
            del entry["signal_pool_name"]
        with pytest.raises(ValueError) as info:
            es._coerce_strategy_pool_config("S", entry)
        assert str(info.value) == "EraConfig S dict-shape strategy pool is missing required 'signal_pool_name' string"

    def test_strategy_pool_specific_messages(self, eras):
        with pytest.raises(ValueError, match=r"^EraConfig S.signal_pool_name must be a non-empty single path segment$"):
            es._coerce_strategy_pool_config("S", eras.strategy_pool(signal_pool_name="a/b"))
        with pytest.raises(ValueError, match=r"dict-shape strategy pool has unknown keys \['allowed_named_universes'\]"):
            es._coerce_strategy_pool_config("S", eras.strategy_pool(allowed_named_universes=[]))
        with pytest.raises(ValueError) as info:
            es._coerce_strategy_pool_config("S", {"name": "s", "signal_pool_name": "p"})
        assert str(info.value).endswith(
            "strategy_is_pnl_mi_threshold, strategy_is_weights_mi_threshold, strategy_os_weights_mi_threshold, "
            "is_correlation_threshold, os_correlation_threshold"
        )

    def test_list_fault_names_the_position(self, eras):
        with pytest.raises(ValueError, match=r"^EraConfig pre\[1\] dict-shape pool is missing"):
            es._coerce_signal_pools_kwarg("pre", (eras.signal_pool(), {}))

    def test_rebuild_runs_the_record_checks_again(self, eras):
        pool = es.SignalPoolConfig(name="p", allowed_named_universes=["a"])
        object.__setattr__(pool, "allowed_named_universes", [" b "])
        rebuilt = es._rebuild_signal_pool_config_for_post_init(pool)
        assert rebuilt is not pool and rebuilt.allowed_named_universes == ["b"]
        assert pool.allowed_named_universes == [" b "]


class TestEngineEntries:
    def engines(self, *entries, cls=None):
        return es._normalize_engine_list(list(entries), record_cls=cls or es.PnlEngineConfig, kind="pnl_engines")

    def test_entries_become_records_with_their_own_params(self):
        params = {"fee": {"bps": 1}}
        typed = es.PnlEngineConfig(name="t", registered_name="t")
        out = self.engines({"name": "a", "registered_name": "r", "params": params, "column_labels": ("x",)}, typed)
        assert out[0].params == params and out[0].params is not params and out[0].columns == ["x"]
        assert out[1] is typed
        params["new"] = 1
        assert "new" not in out[0].params
        assert self.engines({"name": "a", "registered_name": "r"})[0].params == {}
        assert es._normalize_engine_list(None, record_cls=es.PnlEngineConfig, kind="k") == []

    @pytest.mark.parametrize(
        "entry, exc, message",
        [
            ("gross", TypeError, "EraConfig pnl_engines entry 1 uses removed string form; use a dict with explicit "
                                 "'name' and 'registered_name'"),
            (5, TypeError, "EraConfig pnl_engines entry 1 (int) is not a dict or PnlEngineConfig"),
            ({"b": 1, "a": 2}, ValueError, "EraConfig pnl_engines entry 1 has unknown keys ['a', 'b']"),
            ({"name": "n"}, ValueError, "EraConfig pnl_engines entry 1 dict missing a non-empty 'registered_name'; "
                                        "got {'name': 'n'}"),
            ({"registered_name": 3}, ValueError, "EraConfig pnl_engines entry 1 dict missing a non-empty "
                                                 "'registered_name'; got {'registered_name': 3}"),
            ({"registered_name": "r", "name": ""}, ValueError, "EraConfig pnl_engines entry 1 dict missing a "
                                                               "non-empty 'name'; got {'registered_name': 'r', 'name': ''}"),
            ({"registered_name": "r", "name": "n", "params": None}, ValueError,
             "EraConfig pnl_engines entry 1 'params' must be a dict; got NoneType"),
            ({"registered_name": "r", "name": "n", "columns": "gross"}, TypeError,
             "EraConfig pnl_engines entry 1 'columns' must be a list; got str"),
            ({"registered_name": "r", "name": "n", "columns": ["a"], "column_labels": ["b"]}, ValueError,
             "PnlEngineConfig.columns and PnlEngineConfig.column_labels must match when both are supplied"),
        ],
    )
    def test_refusals(self, entry, exc, message):
        with pytest.raises(exc) as info:
            self.engines(es.PnlEngineConfig(name="t", registered_name="t"), entry)
        assert str(info.value) == message

    def test_cost_engine_keys(self):
        out = self.engines({"name": "c", "registered_name": "spread", "breakdown": "yes",
                            "breakdown_labels": ("a",)}, cls=es.CostEngineConfig)
        assert out[0].breakdown == "yes" and out[0].breakdown_labels == ["a"]
