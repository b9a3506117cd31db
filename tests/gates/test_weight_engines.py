"""Weight-quality statistic engines: streaming and whole-matrix faces."""

import types

import numpy as np
import pytest

from brindlecap.simulator_engine.statistic_engines import STATISTICS_REGISTRY, base
from brindlecap.simulator_engine.statistic_engines.heftreview import (
    AbsWeightSumCheck,
    NonZeroRowsCheck,
    UniverseCoverageCheck,
)

NAN = np.nan


def stream(engine, weights, universe):
    acc = engine.get_empty_accumulator({})
    for w, u in zip(weights, universe):
        tick = engine.compute_tick_value(w, u, {}, {})
        engine.update_accumulator_for_tick(acc, w, u, tick, {}, {})
    return engine.finalize(acc, len(weights))


class TestRegistryAndProtocol:
    def test_registry_publishes_engines_by_name(self):
        for name, cls in [("abs_weight_sum", AbsWeightSumCheck), ("non_zero_rows", NonZeroRowsCheck),
                          ("universe_coverage", UniverseCoverageCheck)]:
            engine = STATISTICS_REGISTRY.get(name)
            assert isinstance(engine, cls) and isinstance(engine, base.BaseStatistic)
            assert engine.name == name and engine.output_names == (name,)

    def test_accumulators_are_fresh(self):
        e = NonZeroRowsCheck()
        a, b = e.get_empty_accumulator({}), e.get_empty_accumulator({})
        a["total_count"] = 5
        assert b == {"non_zero_count": 0, "total_count": 0}
        assert AbsWeightSumCheck().get_empty_accumulator({}) == {"max_deviation": 0.0}
        assert UniverseCoverageCheck().get_empty_accumulator(None) == {"sum": 0.0, "count": 0}

    @pytest.mark.parametrize("engine", [AbsWeightSumCheck(), NonZeroRowsCheck(), UniverseCoverageCheck()])
    def test_each_accumulator_is_fresh_and_finalize_leaves_it_alone(self, engine):
        a, b = engine.get_empty_accumulator({}), engine.get_empty_accumulator({})
        assert a is not b
        for tick in (0.4, 1.0, 0.0):
            engine.update_accumulator(a, tick)
        folded = dict(a)
        first = engine.finalize(a, 3)
        assert engine.finalize(a, 3) == first and a == folded
        assert b == engine.get_empty_accumulator({})

    def test_compute_batch_without_params(self):
        ctx = types.SimpleNamespace(filled_weights=np.array([[0.5, 0.0]]), universe=np.ones((1, 2)))
        assert UniverseCoverageCheck().compute_batch(ctx) == {"universe_coverage": 0.5}

    def test_compute_batch_reports_under_instance_name(self):
        e = NonZeroRowsCheck()
        e.name = "renamed"
        ctx = types.SimpleNamespace(filled_weights=np.ones((2, 2)), universe=None, params={})
        assert e.compute_batch(ctx) == {"renamed": 1.0}

    def test_wrong_argument_count(self):
        with pytest.raises(TypeError):
            AbsWeightSumCheck().finalize({})


class TestAbsWeightSum:
    @pytest.mark.parametrize("row,expected", [([0.5, -0.5], 0.0), ([0.7, 0.7], 0.4), ([0.0, 0.0], 1.0), ([], 1.0)])
    def test_tick_value(self, row, expected):
        assert AbsWeightSumCheck().compute_tick_value(np.array(row), None, {}, {}) == pytest.approx(expected)

    def test_fold_skips_nan(self):
        e = AbsWeightSumCheck()
        acc = e.get_empty_accumulator({})
        assert e.finalize(acc, 0) == 0.0
        for v in (0.2, NAN, 0.1):
            e.update_accumulator(acc, v)
        assert acc["max_deviation"] == 0.2

    def test_historical(self):
        e = AbsWeightSumCheck()
        assert e.compute_historical(np.zeros((0, 3)), None, {}) == 0.0
        assert e.compute_historical(np.zeros((3, 0)), None, {}) == 0.0
        assert np.isnan(e.compute_historical(np.array([[0.5, NAN], [1.0, 0.0]]), None, {}))
        w = np.random.default_rng(4).normal(size=(30, 7))
        assert e.compute_historical(w, None, {}) == np.max(np.abs(np.abs(w).sum(axis=1) - 1.0))
        assert stream(e, w, w) == pytest.approx(e.compute_historical(w, None, {}))

    def test_historical_of_vector_raises(self):
        with pytest.raises(Exception):
            AbsWeightSumCheck().compute_historical(np.ones(3), None, {})


class TestNonZeroRows:
    def test_ticks_and_fold(self):
        e = NonZeroRowsCheck()
        assert e.compute_tick_value(np.array([NAN, 0.0]), None, {}, {}) == 1.0
        acc = e.get_empty_accumulator({})
        e.update_accumulator(acc, -1.0)
        assert acc == {"non_zero_count": 0, "total_count": 1}
        acc = e.get_empty_accumulator({})
        for v in (1.0, 0.0, 1.0, 1.0):
            e.update_accumulator(acc, v)
        assert e.finalize(acc, 4) == 0.75
        assert e.finalize({"non_zero_count": 3, "total_count": -1}, 0) == 0.0

    @pytest.mark.parametrize(
        "w,expected",
        [(np.zeros(3), 0.0), (np.array([0.0, 2.0]), 1.0), (np.zeros((0, 4)), 0.0), (np.ones((2, 2, 2)), 0.0),
         (np.array([[0.0, 0.0], [1.0, 0.0], [NAN, 0.0], [0.0, 0.0]]), 0.5)],
    )
    def test_historical(self, w, expected):
        assert NonZeroRowsCheck().compute_historical(w, None, {}) == expected

    def test_faces_agree(self):
        w = np.random.default_rng(8).normal(size=(20, 3))
        w[::3] = 0.0
        e = NonZeroRowsCheck()
        assert stream(e, w, w) == e.compute_historical(w, None, {})


class TestUniverseCoverage:
    def test_tick_counts_active_invested(self):
        e = UniverseCoverageCheck()
        assert e.compute_tick_value(np.array([0.0, 5.0, 3.0, NAN]), np.array([NAN, 0.0, 1.0, 2.0]), {}, {}) == 0.5

    def test_read_only_rows_and_matrices(self):
        w = np.array([[0.0, 5.0, 3.0, NAN]])
        u = np.array([[NAN, 0.0, 1.0, 2.0]])
        w.setflags(write=False)
        u.setflags(write=False)
        e = UniverseCoverageCheck()
        assert e.compute_tick_value(w[0], u[0], {}, {}) == 0.5
        assert e.compute_historical(w, u, {}) == 0.5
        a = np.array([[5.0, 3.0]])
        a.setflags(write=False)
        assert AbsWeightSumCheck().compute_historical(a, None, {}) == 7.0
        assert AbsWeightSumCheck().compute_tick_value(a[0], None, {}, {}) == 7.0
        assert NonZeroRowsCheck().compute_historical(a, None, {}) == 1.0

    def test_rows_without_active_instruments_stay_out(self):
        e = UniverseCoverageCheck()
        acc = e.get_empty_accumulator({})
        u0 = np.zeros(2)
        assert e.compute_tick_value(np.ones(2), u0, {}, {}) == 0.0
        e.update_accumulator_for_tick(acc, np.ones(2), u0, 0.0, {}, {})
        assert acc == {"sum": 0.0, "count": 0}
        e.update_accumulator(acc, 0.0)
        assert acc["count"] == 1

    def test_override_of_update_accumulator_is_honoured(self):
        calls = []

        class Counting(UniverseCoverageCheck):
            def update_accumulator(self, acc, tick_value):
                calls.append(tick_value)

        Counting().update_accumulator_for_tick({}, None, np.ones(2), 0.5, {}, {})
        assert calls == [0.5]

    def test_historical_against_numpy(self):
        rng = np.random.default_rng(9)
        w = rng.normal(size=(40, 12))
        w[rng.random(w.shape) < 0.3] = 0.0
        u = (rng.random(w.shape) < 0.7).astype(float)
        u[5] = 0.0
        e = UniverseCoverageCheck()
        active = u != 0
        inv = (w != 0) & active
        valid = active.sum(axis=1) > 0
        expected = np.mean(inv.sum(axis=1)[valid] / active.sum(axis=1)[valid])
        assert e.compute_historical(w, u, {}) == pytest.approx(expected, rel=1e-15)
        assert stream(e, w, u) == pytest.approx(expected, rel=1e-12)

    def test_historical_edge_shapes(self):
        e = UniverseCoverageCheck()
        assert e.compute_historical(np.ones(3), np.ones(3), {}) == 0.0
        assert e.compute_historical(np.ones((2, 2)), np.zeros((2, 2)), {}) == 0.0
        assert e.compute_historical(np.ones((2, 2)), np.ones((2, 2), dtype=bool), {}) == 1.0
