"""Liquidity metrics: transforms, worked examples and the gate verdict."""

import dataclasses
import sys
import types

import numpy as np
import pytest

from brindlecap.simulator_engine import depthgauge as dg

NAN = np.nan


def metric(liq, target, name="top_n_mask", params=None):
    return dg.compute_liquidity_metric_value(
        masked_liquidity=np.atleast_2d(np.asarray(liq, dtype=float)),
        target_values=np.atleast_2d(np.asarray(target, dtype=float)),
        transform_name=name, transform_params=params)


class TestValidation:
    @pytest.mark.parametrize(
        "params,message",
        [({}, "top-N liquidity metric requires parameter 'n'"),
         ({"n": None}, "top-N liquidity metric requires parameter 'n'"),
         ({"n": 2.0}, "top-N liquidity metric parameter 'n' must be int, got float"),
         ({"n": "3"}, "top-N liquidity metric parameter 'n' must be int, got str"),
         ({"n": 0}, "top-N liquidity metric parameter 'n' must be > 0, got 0"),
         ({"n": False}, "top-N liquidity metric parameter 'n' must be > 0, got False")],
    )
    def test_top_n_parameters(self, params, message):
        with pytest.raises(ValueError) as e:
            dg.validate_liquidity_metric_transform("top_n_mask", params)
        assert str(e.value) == message

    def test_accepted(self):
        assert dg.validate_liquidity_metric_transform("top_n_mask", {"n": True}) is None
        assert dg.validate_liquidity_metric_transform(name="rank_weight", params={"n": -1}) is None

    @pytest.mark.parametrize("name", ["volume", "Top_N_Mask"])
    def test_unknown_transform(self, name):
        with pytest.raises(ValueError) as e:
            dg.validate_liquidity_metric_transform(name, {})
        assert str(e.value) == (f"Unknown liquidity metric transform {name!r}. "
                                "Supported metrics: ['top_n_mask', 'rank_weight']")

    def test_public_names(self):
        assert dg.SUPPORTED_LIQUIDITY_METRIC_NAMES == ("top_n_mask", "rank_weight")
        assert dg.__all__ == ["LiquidityMetricGateVerdict", "SUPPORTED_LIQUIDITY_METRIC_NAMES",
                              "compute_liquidity_metric_value", "evaluate_liquidity_metric_gate",
                              "validate_liquidity_metric_transform"]


class TestMetrics:
    def test_top_n_worked_example(self):
        assert metric([0, 1, 2, 3, 4], [1, -1, 1, -1, 1], params={"n": 3}) == pytest.approx(0.6)

    def test_top_n_with_missing_liquidity(self):
        assert metric([NAN, 1, 5], [1, 1, 2], params={"n": 3}) == pytest.approx(0.25)
        assert metric([np.inf, 1, -np.inf], [1, 1, 2], params={"n": 3}) == pytest.approx(0.25)

    def test_top_n_runs_row_by_row(self):
        liq = np.array([[0.0, 5.0], [5.0, 0.0], [0.0, 0.0]])
        assert metric(liq, np.ones((3, 2)), params={"n": 1}) == pytest.approx(np.mean([0.5, 0.5, 1.0]))

    def test_rank_weight(self):
        assert metric([10, 20], [1, 3], "rank_weight", {"n": -1}) == pytest.approx(17.5)

    def test_rows_without_weight_count_as_zero(self):
        assert metric([[1.0, 1.0], [1.0, 1.0]], [[0.5, 0.5], [0.0, NAN]], "rank_weight") == pytest.approx(0.5)
        assert metric([[0.5], [9.0]], [[1.0], [0.0]], "rank_weight", {}) == pytest.approx(0.25)

    @pytest.mark.parametrize("liq_rows,target_rows", [(3, 2), (2, 3)])
    def test_rows_are_paired_up_to_the_shorter_matrix(self, liq_rows, target_rows):
        liq = np.arange(liq_rows * 2, dtype=float).reshape(liq_rows, 2)
        tgt = np.ones((target_rows, 2))
        assert metric(liq, tgt, "rank_weight") == pytest.approx(np.mean([0.5, 2.5]))

    def test_against_numpy(self):
        rng = np.random.default_rng(6)
        liq = rng.normal(size=(30, 50))
        tgt = rng.normal(size=(30, 50))
        tgt[rng.random(tgt.shape) < 0.1] = NAN
        liq[rng.random(liq.shape) < 0.1] = NAN
        rows = []
        for a, w in zip(liq, tgt):
            aw = np.abs(w)
            total = np.nansum(aw)
            rows.append(np.nansum(aw * a) / total if total > 0 else 0.0)
        assert metric(liq, tgt, "rank_weight") == np.mean(rows)

    def test_read_only_inputs(self):
        liq = np.array([[10.0, 20.0]])
        tgt = np.array([[1.0, 3.0]])
        liq.setflags(write=False)
        tgt.setflags(write=False)
        assert metric(liq, tgt, "rank_weight") == pytest.approx(17.5)

    def test_zero_rows(self):
        assert metric(np.zeros((0, 3)), np.zeros((0, 3)), params={"n": 1}) == 0.0
        assert metric(np.zeros((0, 3)), np.zeros((0, 3)), "rank_weight") == 0.0

    def test_zero_rows_still_need_operator_module(self, monkeypatch):
        monkeypatch.setitem(sys.modules, "brindlecap.functions.rotations.comparison.relational_scalar", None)
        with pytest.raises(RuntimeError, match="compiled rotation is required") as e:
            metric(np.zeros((0, 3)), np.zeros((0, 3)), params={"n": 1})
        assert isinstance(e.value.__cause__, ImportError)

    def test_operator_module_without_class(self, monkeypatch):
        name = "brindlecap.functions.rotations.comparison.relational_scalar"
        monkeypatch.setitem(sys.modules, name, types.ModuleType(name))
        with pytest.raises(RuntimeError) as e:
            metric([[1.0]], [[1.0]], params={"n": 1})
        assert str(e.value) == f"{name}.comparison_relational_scalar_92fbe4 is required for top-N liquidity metrics"
        assert e.value.__cause__ is None

    def test_vector_input_to_top_n(self):
        with pytest.raises(ValueError) as e:
            dg.compute_liquidity_metric_value(masked_liquidity=np.arange(5.0), target_values=np.ones(5),
                                              transform_name="top_n_mask", transform_params={"n": 2})
        assert str(e.value) == "comparison_relational_scalar_92fbe4 liquidity input must be 2-D, got shape (5,)"

    def test_missing_parameters(self):
        with pytest.raises(ValueError, match="requires parameter 'n'"):
            metric([[1.0]], [[1.0]], params=None)
        with pytest.raises(TypeError):
            dg.compute_liquidity_metric_value(np.ones((1, 1)), np.ones((1, 1)), "rank_weight", {})


@dataclasses.dataclass
class LiquidityMetricConfig:
    name: str = "adv"
    min: object = None
    max: object = None


class TestGate:
    def test_minimum_and_maximum(self):
        cfg = LiquidityMetricConfig(min=0.5, max=0.9)
        assert dg.evaluate_liquidity_metric_gate(cfg, 0.5).passed
        assert dg.evaluate_liquidity_metric_gate(cfg, 0.9).passed
        assert dg.evaluate_liquidity_metric_gate(cfg, 0.4) == dg.LiquidityMetricGateVerdict(
            False, "liquidity_below_min", "quality", 0.4, 0.5, "<")
        assert dg.evaluate_liquidity_metric_gate(cfg, 0.95) == dg.LiquidityMetricGateVerdict(
            False, "liquidity_above_max", "quality", 0.95, 0.9, ">")

    def test_minimum_examined_first(self):
        v = dg.evaluate_liquidity_metric_gate({"min": 2.0, "max": 1.0}, 5.0)
        assert v.reason == "liquidity_above_max"
        v = dg.evaluate_liquidity_metric_gate({"min": 2.0, "max": 1.0}, 1.5)
        assert v.reason == "liquidity_below_min"

    def test_unbounded_and_category(self):
        v = dg.evaluate_liquidity_metric_gate(LiquidityMetricConfig(), 123)
        assert v == dg.LiquidityMetricGateVerdict(True, None, "quality", 123.0, None, None)
        assert dg.evaluate_liquidity_metric_gate({"min": 0.2, "category": "depth"}, 0.1).category == "depth"
        assert dg.evaluate_liquidity_metric_gate({"min": 0.2, "category": ""}, 0.1).category == "quality"
        assert dg.evaluate_liquidity_metric_gate({"min": 0.2, "category": None}, 0.1).category == "quality"

    def test_nan_observation_fails_a_bounded_gate(self):
        v = dg.evaluate_liquidity_metric_gate({"min": 0.2}, NAN)
        assert (v.passed, v.reason, v.threshold, v.operator) == (False, "liquidity_invalid", None, "exists")
        assert dg.evaluate_liquidity_metric_gate({}, NAN).passed
