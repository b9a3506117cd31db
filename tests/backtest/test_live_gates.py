"""Weight-quality, liquidity, column and custom-statistic gates of the kernel,
with the era's own rule records."""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np
import pytest

import brindlecap.simulator_engine.backtest as bt
from brindlecap import epochspec as es

from .conftest import make_era


def stream(era, w, r, u, liquidity=None):
    state, out = None, []
    for t in range(len(w)):
        rows = {k: v[t] for k, v in (liquidity or {}).items()}
        res, state, inter = bt.backtest_live(w[t], r[t], u[t], rows, era, state,
                                             start_of_stream=t == 0)
        out.append((res, inter))
    return out, state


@pytest.fixture
def inputs(rng):
    w = rng.normal(size=(6, 5))
    r = rng.normal(scale=0.01, size=(6, 5))
    u = np.ones((6, 5))
    return w, r, u


@pytest.mark.parametrize("category, structural", [("quality", False), ("structural", True)])
def test_weight_quality_gate_by_metric_identity(inputs, category, structural):
    w, r, u = inputs
    # The era record names the rule by its metric only; the kernel and the
    # gate must agree on that identity for the gate to see the value.
    rule = es.WeightQualityRule(metric="abs_weight_sum", check="abs_weight_sum", max=1e-9,
                                category=category)
    out, state = stream(make_era(weight_quality_rules=[rule]), w, r, u)
    res, inter = out[-1]
    assert res.passed is False and res.structural_failed is structural
    assert res.stats.weight_quality_metrics["abs_weight_sum"] > 1e-9
    assert "abs_weight_sum" in inter.weight_quality_values
    assert set(state.weight_quality_accumulators) == {"abs_weight_sum"}
    assert all(v == 0.0 for k, v in res.per_column_stats.items() if k.endswith("_quality_score"))
    loose = es.WeightQualityRule(metric="abs_weight_sum", check="abs_weight_sum", max=1e9)
    out, _ = stream(make_era(weight_quality_rules=[loose]), w, r, u)
    assert out[-1][0].passed is True


def test_liquidity_metric_running_mean(inputs, rng):
    w, r, u = inputs
    dv = rng.uniform(1.0, 2.0, size=w.shape)
    era = make_era(liquidity_features=[es.LiquidityFeature(feature_name="dv")],
                   liquidity_metric_configs=[es.LiquidityMetricConfig(
                       name="liq", min=0.0, transform="rank_weight", liquidity_feature="dv")])
    out, state = stream(era, w, r, u, {"dv": dv})
    res, inter = out[-1]
    acc = state.liquidity_accumulators["liq"]
    assert acc["count"] == 5 and res.stats.depthgauge["liq"] == pytest.approx(acc["sum"] / 5)
    assert inter.liquidity_metric_values is res.stats.depthgauge and res.passed is True
    with pytest.raises(ValueError, match="liquidity_matrices keys do not match"):
        stream(era, w, r, u, {"other": dv})


def test_column_threshold_gate(inputs):
    w, r, u = inputs
    rule = es.ColumnThresholdRule(column="gross_returns", stat="drawdown", max=-1.0)
    out, _ = stream(make_era(column_threshold_rules=[rule]), w, r, u)
    res = out[-1][0]
    assert res.passed is False and res.per_column_stats["gross_returns_quality_score"] == 0.0
    assert res.per_column_stats["gross_returns_drawdown"] >= 0.0


def test_matrix_custom_statistics(inputs):
    w, r, u = inputs
    era = make_era(custom_stat_configs=[SimpleNamespace(engine="non_zero_rows", params={})],
                   custom_stat_threshold_rules=[es.CustomStatThresholdRule(stat="non_zero_rows",
                                                                           max=0.5)])
    res = bt.backtest(w, r, u, epochspec=era)
    assert res.stats.custom_stats == {"non_zero_rows": 1.0}
    assert res.passed is False and res.per_column_stats["gross_returns_quality_score"] == 0.0
    era.custom_stat_threshold_rules = [es.CustomStatThresholdRule(stat="non_zero_rows", min=0.5)]
    assert bt.backtest(w, r, u, epochspec=era).passed is True


def test_telemetry_never_decides_a_backtest(inputs, monkeypatch):
    w, r, u = inputs
    events = []

    class Meter:
        def record_backtest_boundary(self, **kw):
            events.append(("boundary", kw["phase"], kw["mode"]))
            raise RuntimeError("telemetry down")

        def record_gate_verdict(self, **kw):
            events.append(("gate", kw["gate"]))
            return True

    monkeypatch.setattr(bt, "_trialmeter", Meter())
    res = bt.backtest(w, r, u, epochspec=make_era())
    assert res.passed is True
    assert events[0] == ("boundary", "entry", "batch") and events[-1] == ("boundary", "exit", "batch")
    assert [e[1] for e in events if e[0] == "gate"] == ["threshold", "liquidity", "column",
                                                        "custom_stat", "weight_quality"]
    events.clear()
    with pytest.raises(ValueError):
        bt.backtest(w[0], r, u, epochspec=make_era())
    assert events == [("boundary", "entry", "batch"), ("boundary", "error", "batch")]


def test_a_replaced_meter_is_called_with_each_events_keywords(inputs, monkeypatch):
    w, r, u = inputs
    calls = []

    class Meter:
        def record_backtest_boundary(self, *args, **kw):
            calls.append(("boundary", args, kw))
            return True

        def record_gate_verdict(self, *args, **kw):
            calls.append(("gate", args, kw))
            return True

    monkeypatch.setattr(bt, "_trialmeter", Meter())
    bt.backtest(w, r, u, epochspec=make_era())
    no_failures = {"mode": "batch", "failure_reasons": [], "failure_categories": []}
    assert calls == [
        ("boundary", (), {"phase": "entry", "mode": "batch", "rows": 6, "columns": 5}),
        *[("gate", (), {"call_site": f"{gate}_gate.verdict", "gate": gate, "passed": True,
                        "failure_count": 0, "tags": no_failures})
          for gate in ("threshold", "liquidity", "column", "custom_stat", "weight_quality")],
        ("boundary", (), {"phase": "exit", "mode": "batch", "rows": 6, "columns": 5, "passed": True}),
    ]
    assert [list(kw) for _, _, kw in calls[:2]] == [["phase", "mode", "rows", "columns"],
                                                   ["call_site", "gate", "passed", "failure_count", "tags"]]
    calls.clear()
    with pytest.raises(ValueError) as raised:
        bt.backtest(w[0], r, u, epochspec=make_era())
    assert calls[-1] == ("boundary", (), {"phase": "error", "mode": "batch", "rows": 1, "columns": 5,
                                          "reason": str(raised.value), "error_type": "ValueError"})


def test_gate_telemetry_judges_each_family_alone(inputs, rng):
    from brindlecap.simulator_engine import trialmeter as tm

    w, r, u = inputs
    dv = rng.uniform(1.0, 2.0, size=w.shape)
    era = make_era(liquidity_features=[es.LiquidityFeature(feature_name="dv")],
                   liquidity_metric_configs=[es.LiquidityMetricConfig(
                       name="liq", min=0.0, transform="rank_weight", liquidity_feature="dv")],
                   column_threshold_rules=[es.ColumnThresholdRule(column="gross_returns",
                                                                  stat="drawdown", max=-1.0)])
    tm.set_evaluator_telemetry_enabled(True)
    tm.drain_evaluator_telemetry()
    try:
        res = bt.backtest(w, r, u, liquidity_matrices={"dv": dv}, epochspec=era)
        events = tm.drain_evaluator_telemetry()
    finally:
        tm.drain_evaluator_telemetry()
    assert res.passed is False
    gates = [e.tags for e in events if "gate" in e.tags]
    assert [(g["gate"], g["passed"], g["failure_count"]) for g in gates] == [
        ("threshold", False, 1), ("liquidity", True, 0), ("column", False, 1),
        ("custom_stat", True, 0), ("weight_quality", True, 0)]
    threshold, _, column, _, _ = gates
    assert threshold["failure_reasons"] == column["failure_reasons"] and column["failure_reasons"]
    assert column["failure_categories"] == ["quality"] and column["mode"] == "batch"
    assert gates[1]["failure_reasons"] == [] and gates[1]["failure_categories"] == []
    assert events[-1].tags["passed"] is False


def test_gates_replaced_on_the_module_judge_empty_families(inputs, monkeypatch):
    # A family without rules passes unjudged only while the gates are the
    # module's own: a replacement judges every family, empty ones included.
    from brindlecap.simulator_engine import passmark as pm
    from brindlecap.simulator_engine import trialmeter as tm

    w, r, u = inputs
    failure = pm.GateFailure(reason="stub", gate="stub", actual=None, threshold=None,
                             operator="exists", category="quality")
    seen = []

    values = []

    def judging(*, metrics, threshold_set, pool_thresholds=None):
        seen.append(sorted(k for k in threshold_set if k != "bypassed_thresholds"))
        values.append(dict(metrics))
        return pm.ThresholdGateResult(passed=False, failures=(failure,))

    assert bt.backtest(w, r, u, epochspec=make_era()).passed is True
    monkeypatch.setattr(bt, "evaluate_passmark", judging)
    tm.set_evaluator_telemetry_enabled(True)
    tm.drain_evaluator_telemetry()
    try:
        res = bt.backtest(w, r, u, epochspec=make_era())
        events = tm.drain_evaluator_telemetry()
    finally:
        tm.drain_evaluator_telemetry()
    assert res.passed is False
    # The live liquidity gate (which then stops the live gates), then the
    # five families of the telemetry.
    assert seen[0] == ["liquidity_metric_configs"] and len(seen) == 6
    gates = [(e.tags["gate"], e.tags["passed"], e.tags["failure_count"], e.tags["failure_reasons"])
             for e in events if "gate" in e.tags]
    assert gates == [(g, False, 1, ["stub"]) for g in
                     ("threshold", "liquidity", "column", "custom_stat", "weight_quality")]
    # Each family is judged on its own values from the final result: the
    # threshold gate on all of them together.
    columns = dict(res.per_column_stats)
    assert list(columns) == [f"gross_returns_{k}" for k in ("sharpe", "returns", "drawdown",
                                                            "quality_score")]
    stats = res.stats
    assert values[1:] == [
        dict(columns, depthgauge=stats.depthgauge, custom_stats=stats.custom_stats,
             weight_quality_metrics=stats.weight_quality_metrics),
        {"depthgauge": stats.depthgauge}, columns, {"custom_stats": stats.custom_stats},
        {"weight_quality_metrics": stats.weight_quality_metrics}]
    assert list(values[1]) == list(columns) + ["depthgauge", "custom_stats", "weight_quality_metrics"]
