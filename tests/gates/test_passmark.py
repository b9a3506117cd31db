"""Threshold gates: every family's verdicts and failure records."""

import dataclasses
import math
import types

import pytest

from brindlecap.simulator_engine import passmark as pm

from .conftest import Rule

INF = math.inf
NAN = math.nan


def reasons(result):
    return [f.reason for f in result.failures]


def evaluate(metrics, threshold_set, pool=None):
    return pm.evaluate_passmark(metrics=metrics, threshold_set=threshold_set, pool_thresholds=pool)


class TestRecordsAndTables:
    def test_verdict_records_are_the_dataclass_records(self, monkeypatch):
        result = evaluate({"sharpe": 0.1}, {"sharpe_min": 1.0, "bypassed_thresholds": [
            "turnover_max", "max_weight_max", "delta_exposure_max", "abs_weight_sum_mean_min"]})
        (failure,) = result.failures
        assert type(result) is pm.ThresholdGateResult and type(failure) is pm.GateFailure
        assert failure == pm.GateFailure(reason="sharpe_below_min", gate="sharpe_min", actual=0.1,
                                         threshold=1.0, operator="<", category="quality")
        assert result == pm.ThresholdGateResult(passed=False, failures=(failure,))
        assert list(vars(result)) == ["passed", "failures"] and hash(failure) == hash(
            dataclasses.replace(failure))
        with pytest.raises(dataclasses.FrozenInstanceError):
            result.passed = True

        class Failure(pm.GateFailure):
            pass

        class Result(pm.ThresholdGateResult):
            pass

        monkeypatch.setattr(pm, "GateFailure", Failure)
        monkeypatch.setattr(pm, "ThresholdGateResult", Result)
        replaced = evaluate({"sharpe": 0.1}, {"sharpe_min": 1.0})
        assert type(replaced) is Result and {type(f) for f in replaced.failures} == {Failure}

    def test_records_are_frozen_dataclasses(self):
        f = pm.GateFailure(reason="r", gate="g", actual=1.0, threshold=2.0, operator="<")
        assert f.category == "quality"
        assert [x.name for x in dataclasses.fields(pm.GateFailure)] == [
            "reason", "gate", "actual", "threshold", "operator", "category"]
        with pytest.raises(dataclasses.FrozenInstanceError):
            f.reason = "x"
        r = pm.ThresholdGateResult(passed=True, failures=())
        with pytest.raises(dataclasses.FrozenInstanceError):
            r.passed = False

    def test_tables(self):
        assert pm.SCALAR_THRESHOLD_FIELDS == (
            "sharpe_min", "turnover_max", "max_weight_max", "delta_exposure_max", "abs_weight_sum_mean_min")
        assert pm.COLUMN_THRESHOLD_VALID_STATS == ("sharpe", "returns", "drawdown", "quality_score")
        assert pm.COLUMN_THRESHOLD_VALID_STATS_MESSAGE == "Valid stats: sharpe, returns, drawdown, quality_score"
        assert pm.__all__ == (
            "COLUMN_THRESHOLD_VALID_STATS", "COLUMN_THRESHOLD_VALID_STATS_MESSAGE", "GateFailure",
            "SCALAR_DISAMBIGUATION_COMMENT", "SCALAR_THRESHOLD_FIELDS", "ThresholdGateResult",
            "evaluate_passmark", "validate_column_threshold_rules")


class TestValueRules:
    @pytest.mark.parametrize(
        "raw,expected",
        [("sharpe_min", {"sharpe_min"}), (["a", "b"], {"a", "b"}), (5, set()), ([1], {"1"}), (None, set()), ({"k": 1}, {"k"}),
         (("a", "a", "b"), {"a", "b"}), (("a", 2), {"a", "2"}), ([], set()), ((), set()),
         (type("Text", (str,), {"__str__": lambda self: "shown"})("raw"), {"raw"}),
         ([type("Text", (str,), {"__str__": lambda self: "shown"})("raw")], {"shown"})],
    )
    def test_bypass_set(self, raw, expected):
        assert pm._bypassed({"bypassed_thresholds": raw}) == frozenset(expected)

    @pytest.mark.parametrize("value", [True, False, "1.5", None, NAN, [1.0]])
    def test_not_numbers(self, value):
        assert pm._finite_number(value) is None
        assert pm._threshold_number(value) is None

    def test_infinities_and_huge_ints(self):
        assert pm._finite_number(INF) is None
        assert pm._threshold_number(-INF) == -INF
        assert pm._mi_number(INF) == INF
        assert pm._finite_number(10**400) is None
        assert pm._finite_number(3) == 3.0

    @pytest.mark.parametrize(
        "actual,threshold,op,fails",
        [(1.0, 1.0, "<", False), (1.0 - 1e-13, 1.0, "<", False), (0.5, 1.0, "<", True),
         (1.0, 1.0, "<=", True), (1.0 + 1e-13, 1.0, ">", False), (1.1, 1.0, ">", True)],
    )
    def test_comparison_rule(self, actual, threshold, op, fails):
        assert pm._fails(actual, threshold, op) is fails

    @pytest.mark.parametrize("op,shown", [(">=", "'>='"), ("\ud800", "'\\ud800'"), (None, "None")])
    def test_unsupported_operator(self, op, shown):
        with pytest.raises(ValueError) as err:
            pm._fails(1.0, 1.0, op)
        assert str(err.value) == "unsupported threshold operator " + shown
        assert pm._threshold_is_unbounded(INF, op) is False

    def test_field_value_reads_mappings_and_records(self):
        assert pm._field_value({"a": 1}, "a") == 1
        assert pm._field_value(types.SimpleNamespace(a=2), "a") == 2
        assert pm._field_value(None, "a", 7) == 7
        assert pm._metric_value([1], "a") == 0.0

    def test_a_threshold_set_that_answers_get_itself_is_asked(self):
        class Answers(dict):
            def get(self, key, default=None):
                return {"sharpe_min": 2.0, "bypassed_thresholds": ()}.get(key, default)

        plain = {"sharpe_min": 0.5}
        metrics = {"sharpe": 1.0, "turnover": 0.1, "max_weight": 0.01, "delta_exposure": 0.0,
                   "abs_weight_sum_mean": 1.0}
        assert evaluate(metrics, plain).passed
        assert reasons(evaluate(metrics, Answers(plain))) == ["sharpe_below_min"]
        assert pm._field_value(Answers(plain), "sharpe_min") == 2.0 and pm._field_value(plain, "x", 3) == 3
        pool = Answers(is_correlation_threshold=0.1)
        assert evaluate({**metrics, "is_correlation": 0.5}, plain, pool).passed
        assert reasons(evaluate({**metrics, "is_correlation": 0.5}, plain, dict(pool))) == [
            "correlation_above_threshold"]


class TestScalarGates:
    def test_below_min(self):
        r = evaluate({"sharpe": 0.5}, {"sharpe_min": 1.0})
        assert r.failures == (pm.GateFailure("sharpe_below_min", "sharpe_min", 0.5, 1.0, "<"),)
        assert evaluate({"sharpe": 1.0 - 1e-13}, {"sharpe_min": 1.0}).passed

    def test_abs_weight_sum_mean_equal_fails(self):
        r = evaluate({"abs_weight_sum_mean": 0.5}, {"abs_weight_sum_mean_min": 0.5})
        assert r.failures[0].reason == "abs_weight_sum_mean_below_min"
        assert r.failures[0].operator == "<="

    def test_turnover_tolerance(self):
        assert evaluate({"turnover": 2.0 + 1e-13}, {"turnover_max": 2.0}).passed
        assert reasons(evaluate({"turnover": 2.1}, {"turnover_max": 2.0})) == ["turnover_above_max"]

    def test_text_threshold_is_invalid_and_metric_not_examined(self):
        r = evaluate({"sharpe": "bad"}, {"sharpe_min": "1.0"})
        assert r.failures == (pm.GateFailure("sharpe_min_invalid", "sharpe_min", "bad", "1.0", "<"),)

    def test_unbounded_threshold_skips_gate_even_without_metric(self):
        assert evaluate({}, {"turnover_max": INF, "sharpe_min": -INF}).passed

    def test_infinite_bound_in_the_wrong_direction_fails_everything(self):
        assert reasons(evaluate({"turnover": 0.0}, {"turnover_max": -INF})) == ["turnover_above_max"]
        assert reasons(evaluate({"sharpe": 1e300}, {"sharpe_min": INF})) == ["sharpe_below_min"]
        assert reasons(evaluate({"abs_weight_sum_mean": 1e300}, {"abs_weight_sum_mean_min": INF})) == [
            "abs_weight_sum_mean_below_min"]

    def test_missing_metric(self):
        r = evaluate({}, {"max_weight_max": 0.5})
        assert r.failures == (pm.GateFailure("max_weight_invalid", "max_weight_max", None, 0.5, ">"),)

    def test_missing_field_uses_default_and_reports_none(self, monkeypatch):
        monkeypatch.setattr(pm, "_SCALAR_GATE_DEFAULTS", {**pm._SCALAR_GATE_DEFAULTS, "delta_exposure_max": 1.0})
        assert reasons(evaluate({"delta_exposure": 2.0}, {})) == ["delta_exposure_above_max"]
        r = evaluate({}, {})
        assert r.failures == (pm.GateFailure("delta_exposure_invalid", "delta_exposure_max", None, None, ">"),)

    def test_defaults_without_entry_raise(self, monkeypatch):
        monkeypatch.setattr(pm, "_SCALAR_GATE_DEFAULTS", {})
        with pytest.raises(KeyError):
            evaluate({}, {"sharpe_min": 1.0})

    @pytest.mark.parametrize("bad", [True, NAN, INF])
    def test_unusable_metric(self, bad):
        assert reasons(evaluate({"sharpe": bad}, {"sharpe_min": 0.0})) == ["sharpe_invalid"]

    def test_nan_threshold(self):
        assert reasons(evaluate({"sharpe": 1.0}, {"sharpe_min": NAN})) == ["sharpe_min_invalid"]

    def test_table_order_and_bypass(self):
        ts = {"sharpe_min": 1.0, "turnover_max": 1.0, "max_weight_max": 0.1,
              "delta_exposure_max": 0.1, "abs_weight_sum_mean_min": 1.0}
        m = {"sharpe": 0.0, "turnover": 2.0, "max_weight": 1.0, "delta_exposure": 1.0, "abs_weight_sum_mean": 0.0}
        assert reasons(evaluate(m, ts)) == [
            "sharpe_below_min", "turnover_above_max", "max_weight_above_max",
            "delta_exposure_above_max", "abs_weight_sum_mean_below_min"]
        assert evaluate(m, {**ts, "bypassed_thresholds": list(pm.SCALAR_THRESHOLD_FIELDS)}).passed
        assert reasons(evaluate(m, {**ts, "bypassed_thresholds": "sharpe_min"}))[0] == "turnover_above_max"

    def test_threshold_set_none_uses_defaults(self):
        assert evaluate({}, None).passed


class TestLiquidityGates:
    def cfg(self, **entry):
        return {"liquidity_metric_configs": [entry]}

    def test_above_max_and_equal(self):
        r = evaluate({"depthgauge": {"adv": 12.0}}, self.cfg(name="adv", max=10.0))
        assert r.failures == (pm.GateFailure("liquidity_above_max", "liquidity.adv", 12.0, 10.0, ">"),)
        assert evaluate({"depthgauge": {"adv": 10.0}}, self.cfg(name="adv", max=10.0)).passed

    def test_nan_observation(self):
        r = evaluate({"depthgauge": {"adv": NAN}}, self.cfg(name="adv", min=0.5, max=1.0))
        (f,) = r.failures
        assert (f.reason, f.threshold, f.operator) == ("liquidity.adv_invalid", None, "exists")

    def test_invalid_max_then_below_min(self):
        r = evaluate({"depthgauge": {"adv": 0.1}}, self.cfg(name="adv", min=0.5, max="x"))
        assert [(f.reason, f.threshold, f.operator) for f in r.failures] == [
            ("liquidity.adv_max_invalid", "x", ">"), ("liquidity_below_min", 0.5, "<")]

    def test_min_above_max(self):
        r = evaluate({"depthgauge": {"adv": 5.0}}, self.cfg(name="adv", min=10.0, max=1.0))
        assert reasons(r) == ["liquidity_above_max", "liquidity_below_min"]

    def test_absent_metric_is_missing_not_zero(self):
        # An uncomputed metric must not pass a maximum (nor be judged as 0.0).
        r = evaluate({"depthgauge": {}}, self.cfg(name="adv", max=10.0))
        assert r.failures == (pm.GateFailure("liquidity.adv_invalid", "liquidity.adv", None, None, "exists"),)
        assert reasons(evaluate({}, self.cfg(name="adv", min=0.5))) == ["liquidity.adv_invalid"]

    def test_names(self):
        assert evaluate({"depthgauge": {"x": 99.0}}, {"liquidity_metric_configs": [{"name": ""}, {"max": 1.0}]}).passed
        r = evaluate({"depthgauge": {"3": 9.0, "None": 9.0}},
                     {"liquidity_metric_configs": [{"name": 3, "max": 1.0}, {"name": None, "max": 1.0}]})
        assert [f.gate for f in r.failures] == ["liquidity.3", "liquidity.None"]

    def test_bypass_skips_family(self):
        ts = {**self.cfg(name="adv", max="bad"), "bypassed_thresholds": ["liquidity_metric_configs"]}
        assert evaluate({"depthgauge": {"adv": NAN}}, ts).passed


class TestColumnGates:
    def test_bounds_and_records(self, only_family):
        ts = only_family(column_threshold_rules=[Rule("pnl", "sharpe", min=1.0, max=3.0)])
        assert evaluate({"pnl_sharpe": 2.0}, ts).passed
        r = evaluate({"pnl_sharpe": 4.0}, ts)
        assert r.failures == (pm.GateFailure("column_above_max", "column.pnl_sharpe", 4.0, 3.0, ">"),)
        assert reasons(evaluate({"pnl_sharpe": 0.5}, ts)) == ["column_below_min"]

    def test_nan_statistic_and_bypass(self, only_family):
        ts = only_family(column_threshold_rules=[{"column": "pnl", "stat": "returns", "min": 0.0}])
        assert reasons(evaluate({"pnl_returns": NAN}, ts)) == ["column.pnl_returns_invalid"]
        ts["bypassed_thresholds"] = ["column_threshold_rules"]
        assert evaluate({"pnl_returns": NAN}, ts).passed

    def test_empty_column_or_stat_skips(self, only_family):
        ts = only_family(column_threshold_rules=[{"column": "", "stat": "sharpe", "min": 1.0}, {"column": "x", "min": 1.0}])
        assert evaluate({}, ts).passed

    def test_text_max_is_invalid_min_still_judged(self, only_family):
        ts = only_family(column_threshold_rules=[{"column": "c", "stat": "sharpe", "max": "big", "min": 1.0}])
        assert reasons(evaluate({"c_sharpe": 0.0}, ts)) == ["column.c_sharpe_max_invalid", "column_below_min"]

    def test_absent_statistic_is_missing(self, only_family):
        ts = only_family(column_threshold_rules=[{"column": "c", "stat": "drawdown", "max": 0.1}])
        assert reasons(evaluate({}, ts)) == ["column.c_drawdown_invalid"]


class TestPoolGates:
    def test_mi_threshold_fallback_and_none(self):
        assert reasons(evaluate({"is_pnl_mi": 0.05}, {}, {"mi_threshold": 0.1})) == ["pnl_mi_below_threshold"]
        assert evaluate({"is_pnl_mi": 0.05}, {}, {"is_pnl_mi_threshold": None, "mi_threshold": 0.1}).passed
        record = types.SimpleNamespace(mi_threshold=0.1)
        assert reasons(evaluate({"is_pnl_mi": 0.05}, {}, record)) == ["pnl_mi_below_threshold"]

    @pytest.mark.parametrize(
        "mi,expected,actual",
        [(INF, [], None), (-INF, ["pnl_mi_invalid"], -INF), (NAN, ["pnl_mi_invalid"], NAN), (0.1, [], None),
         (True, ["pnl_mi_invalid"], True), ("0.5", ["pnl_mi_invalid"], "0.5")],
    )
    def test_mi_values(self, mi, expected, actual):
        r = evaluate({"is_pnl_mi": mi}, {}, {"is_pnl_mi_threshold": 0.1})
        assert reasons(r) == expected
        if expected and actual == actual:  # NaN is not equal to itself
            assert r.failures[0].actual == actual and type(r.failures[0].actual) is type(actual)

    def test_absent_mi(self):
        r = evaluate({}, {}, {"is_pnl_mi_threshold": 0.1})
        assert r.failures == (pm.GateFailure("pnl_mi_invalid", "is_pnl_mi_threshold", None, 0.1, "<"),)

    def test_correlation(self):
        pool = {"is_correlation_threshold": 0.5}
        assert evaluate({"is_correlation": 0.5}, {}, pool).passed
        assert reasons(evaluate({"is_correlation": 0.6}, {}, pool)) == ["correlation_above_threshold"]
        assert reasons(evaluate({"is_correlation": INF}, {}, pool)) == ["correlation_invalid"]

    def test_pool_bypass_united_with_threshold_set(self):
        pool = {"is_correlation_threshold": 0.5, "bypassed_thresholds": ["is_correlation_threshold"]}
        assert evaluate({"is_correlation": 0.9}, {}, pool).passed
        assert evaluate({"is_correlation": 0.9}, {"bypassed_thresholds": ["is_correlation_threshold"]},
                        {"is_correlation_threshold": 0.5}).passed

    def test_empty_pool_thresholds(self):
        assert evaluate({"is_pnl_mi": NAN, "is_correlation": NAN}, {}, {}).passed


class TestCustomStatGates:
    def test_bounds_min_first(self, only_family):
        ts = only_family(custom_stat_threshold_rules=[{"stat": "s", "min": 5.0, "max": 1.0}])
        assert reasons(evaluate({"custom_stats": {"s": 3.0}}, ts)) == ["custom_stat_below_min", "custom_stat_above_max"]

    def test_stat_name_fallback_and_none(self, only_family):
        ts = only_family(custom_stat_threshold_rules=[{"stat": None, "stat_name": "q", "max": 1.0}, {}])
        r = evaluate({"custom_stats": {"q": 2.0}}, ts)
        assert [(f.reason, f.gate, f.operator) for f in r.failures] == [
            ("custom_stat_above_max", "custom_stat.q", ">"), ("custom_stat_invalid", "custom_stat.None", "exists")]

    def test_unusable_bound_is_reported_not_ignored(self, only_family):
        # A configured bound that is not a number fails the candidate instead
        # of silently switching the bound off.
        ts = only_family(custom_stat_threshold_rules=[{"stat": "s", "min": NAN, "max": 2.0}])
        r = evaluate({"custom_stats": {"s": 3.0}}, ts)
        assert [(f.reason, f.operator) for f in r.failures] == [("custom_stat_min_invalid", "<"), ("custom_stat_above_max", ">")]
        assert reasons(evaluate({"custom_stats": {"s": 1.0}}, only_family(
            custom_stat_threshold_rules=[{"stat": "s", "max": "2"}]))) == ["custom_stat_max_invalid"]


class TestWeightQualityGates:
    def test_metric_name_fallback_and_category(self, only_family):
        ts = only_family(weight_quality_rules=[{"metric": "", "name": "aws", "max": 0.1, "category": None},
                                               {"metric": "nz", "min": 0.5, "category": "structural"}])
        r = evaluate({"weight_quality_metrics": {"aws": 0.2, "nz": 0.1}}, ts)
        assert [(f.reason, f.gate, f.category) for f in r.failures] == [
            ("weight_quality_above_max", "weight_quality.aws", "quality"),
            ("weight_quality_below_min", "weight_quality.nz", "structural")]

    def test_absent_value_is_missing(self, only_family):
        ts = only_family(weight_quality_rules=[{"metric": "aws", "max": 0.1, "category": "structural"}])
        (f,) = evaluate({"weight_quality_metrics": {}}, ts).failures
        assert (f.reason, f.operator, f.category) == ("weight_quality.aws_invalid", "exists", "structural")


class TestEvaluation:
    def test_passes_with_empty_tuple(self):
        r = evaluate({}, {})
        assert r.passed is True and r.failures == ()

    def test_keyword_only(self):
        with pytest.raises(TypeError):
            pm.evaluate_passmark({}, {})
        with pytest.raises(TypeError):
            pm.evaluate_passmark(metrics={})

    def test_family_order(self):
        ts = {
            "sharpe_min": 1.0,
            "liquidity_metric_configs": [{"name": "l", "max": 0.0}],
            "column_threshold_rules": [{"column": "c", "stat": "sharpe", "max": 0.0}],
            "custom_stat_threshold_rules": [{"stat": "s", "max": 0.0}],
            "weight_quality_rules": [{"metric": "w", "max": 0.0}],
        }
        m = {"sharpe": 0.0, "depthgauge": {"l": 1.0}, "c_sharpe": 1.0, "is_pnl_mi": 0.0,
             "custom_stats": {"s": 1.0}, "weight_quality_metrics": {"w": 1.0}}
        r = evaluate(m, ts, {"is_pnl_mi_threshold": 1.0})
        assert reasons(r) == ["sharpe_below_min", "liquidity_above_max", "column_above_max",
                              "pnl_mi_below_threshold", "custom_stat_above_max", "weight_quality_above_max"]

    def test_rule_order_within_a_family(self, only_family):
        ts = only_family(column_threshold_rules=[{"column": "b", "stat": "sharpe", "max": 0.0},
                                                 {"column": "a", "stat": "sharpe", "max": 0.0}],
                         weight_quality_rules=[{"metric": "z", "max": 0.0}, {"metric": "y", "max": 0.0}])
        r = evaluate({"a_sharpe": 1.0, "b_sharpe": 1.0, "weight_quality_metrics": {"y": 1.0, "z": 1.0}}, ts)
        assert [f.gate for f in r.failures] == [
            "column.b_sharpe", "column.a_sharpe", "weight_quality.z", "weight_quality.y"]

    def test_threshold_set_record(self):
        @dataclasses.dataclass
        class ThresholdSet:
            sharpe_min: float = 2.0
            bypassed_thresholds: tuple = ()

        assert reasons(evaluate({"sharpe": 1.0}, ThresholdSet())) == ["sharpe_below_min"]


class TestColumnRuleValidation:
    def test_accepts(self):
        pm.validate_column_threshold_rules(None, column_labels=(), surface="engine")
        pm.validate_column_threshold_rules(
            [Rule("gross_returns", "sharpe"), Rule("", "sharpe"), Rule("gross_returns", "")],
            column_labels=["gross_returns"], surface="engine")
        pm.validate_column_threshold_rules([{"column": 3, "stat": "returns"}], column_labels=[3], surface="s")

    def test_unknown_column_reported_first(self):
        with pytest.raises(ValueError) as e:
            pm.validate_column_threshold_rules([Rule("nope", "Sharpe")], column_labels=["a"], surface="engine")
        assert str(e.value) == "engine column_threshold column 'nope' is unknown"

    def test_unknown_stat(self):
        with pytest.raises(ValueError) as e:
            pm.validate_column_threshold_rules([Rule("a", "Sharpe"), Rule("zz", "x")], column_labels=["a"], surface="engine")
        assert str(e.value) == ("engine column_threshold stat 'Sharpe' is unknown. "
                                "Valid stats: sharpe, returns, drawdown, quality_score")

    def test_keyword_only_arguments(self):
        with pytest.raises(TypeError):
            pm.validate_column_threshold_rules([], ["a"], "engine")
