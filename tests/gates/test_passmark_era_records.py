"""Threshold gates read the era configuration's records by attribute."""

import pytest

from brindlecap import epochspec as es
from brindlecap.simulator_engine import passmark as pm


def test_defaults_of_a_threshold_set_leave_scalar_gates_open():
    assert pm.evaluate_passmark(metrics={}, threshold_set=es.ThresholdSet()).passed


def test_every_family_from_records():
    ts = es.ThresholdSet(
        sharpe_min=1.0,
        liquidity_metric_configs=[es.LiquidityMetricConfig(name="adv", max=10.0)],
        column_threshold_rules=[es.ColumnThresholdRule(column="gross_returns", stat="sharpe", min=0.5)],
        custom_stat_threshold_rules=[es.CustomStatThresholdRule(stat="s", max=1.0)],
        weight_quality_rules=[es.WeightQualityRule(metric="abs_weight_sum", max=0.1, category="structural")],
    )
    metrics = {"sharpe": 0.5, "depthgauge": {"adv": 12.0}, "gross_returns_sharpe": 0.1,
               "custom_stats": {"s": 2.0}, "weight_quality_metrics": {"abs_weight_sum": 0.2}}
    r = pm.evaluate_passmark(metrics=metrics, threshold_set=ts)
    assert [(f.reason, f.category) for f in r.failures] == [
        ("sharpe_below_min", "quality"), ("liquidity_above_max", "quality"), ("column_below_min", "quality"),
        ("custom_stat_above_max", "quality"), ("weight_quality_above_max", "structural")]


def test_bypassed_thresholds_of_a_record():
    ts = es.ThresholdSet(sharpe_min=1.0, bypassed_thresholds=["sharpe_min"])
    assert pm.evaluate_passmark(metrics={"sharpe": 0.0}, threshold_set=ts).passed


def test_column_rule_records_validate():
    with pytest.raises(ValueError, match="column_threshold stat 'Sharpe' is unknown"):
        pm.validate_column_threshold_rules([es.ColumnThresholdRule(column="g", stat="Sharpe")],
                                           column_labels=["g"], surface="engine")


@pytest.mark.parametrize(
    "record,doc",
    [(es.ThresholdSet, "Per-pool per-universe threshold configuration."),
     (es.LiquidityMetricConfig, "Liquidity metric definition + per-pool threshold bound.")],
)
def test_record_documentation_lines(record, doc):
    assert record.__doc__ == doc
