"""The backtest module's load, its records and the resumable streaming state."""

from __future__ import annotations

import dataclasses
import pickle

import numpy as np
import pytest

import brindlecap.simulator_engine.backtest as bt
import brindlecap.veilfaults


def test_module_surface(reconstruction_as_loaded):
    assert bt.DecryptionError is brindlecap.veilfaults.DecryptionError
    assert bt._reconstruction_state == {"initialized": False, "shuffle_blob": None,
                                        "wallet_secret": None, "market_id": None,
                                        "era_number": None}
    assert list(bt._reconstruction_state) == ["initialized", "shuffle_blob", "wallet_secret",
                                              "market_id", "era_number"]
    assert issubclass(bt.BacktestError, RuntimeError) and bt.BacktestError.__doc__ is None
    with pytest.raises(AttributeError) as err:
        bt.no_such_name
    assert err.value.args == ("no_such_name",)
    assert bt.__getattr__("DecryptionError") is brindlecap.veilfaults.DecryptionError
    assert bt._threshold_set_for(x=1) == {"bypassed_thresholds": bt.SCALAR_THRESHOLD_FIELDS, "x": 1}
    assert bt._threshold_set_for(bypassed_thresholds=())["bypassed_thresholds"] == ()


def test_record_defaults_and_freezing():
    a, b = bt.BacktestResult(), bt.BacktestResult()
    assert a.stats == bt.BacktestStats() and a.passed is False and a.pnl_matrix is None
    a.per_column_stats["x"] = 1.0
    assert b.per_column_stats == {} and a.stats is not b.stats and a.per_pool_stats is not b.per_pool_stats
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.stats.margin = 1.0
    a.passed = True
    assert bt.BacktestStats(avg_turnover=1.0) != bt.BacktestStats()
    assert [f.name for f in dataclasses.fields(bt.BarIntermediates)] == [
        "portfolio_return", "turnover", "delta_exposure", "max_weight", "liquidity_metric_values",
        "custom_stat_values", "weight_quality_values", "pnl_matrix_row", "processed_weights_row"]
    assert len(dataclasses.fields(bt._BacktestRowContext)) == 22
    with pytest.raises(TypeError):
        bt._BacktestRowContext(epochspec_id=1)
    assert len(dataclasses.fields(bt.BacktestState)) == 33


def test_empty_state():
    s = bt.get_empty_state(3, 5)
    assert s.position_buffer.shape == (5, 3) and s.prev_weights.tolist() == [0.0] * 3
    assert s.prev_weights.dtype == np.float64 and s.per_column_sums is None
    t = bt.get_empty_state(n=3, shift=5)
    assert t.engine_states is not s.engine_states and t.prev_weights is not s.prev_weights
    one = bt.get_empty_state(1, 1)
    assert one.ffill_last_valid_weights.shape == (1,) and one.position_buffer.shape == (1, 1)
    bare1, bare2 = bt.BacktestState(), bt.BacktestState()
    assert bare1.prev_weights is not bare2.prev_weights and bare1.liquidity_accumulators == {}
    for args, message in [((0, 1), "n must be >= 1, got 0"), ((2, 0), "shift must be >= 1, got 0"),
                          ((0, 0), "n must be >= 1, got 0")]:
        with pytest.raises(ValueError) as err:
            bt.get_empty_state(*args)
        assert str(err.value) == message


def test_pickling_drops_the_row_context():
    s = bt.get_empty_state(2, 1)
    s._row_context = "context"
    s.return_sum = 3.5
    restored = pickle.loads(pickle.dumps(s))
    assert restored._row_context is None and s._row_context == "context"
    assert restored.return_sum == 3.5 and restored.prev_weights.tolist() == [0.0, 0.0]
    partial = bt.BacktestState.__new__(bt.BacktestState)
    partial.__setstate__({"return_sum": 1.0, "extra": 2})
    assert partial.extra == 2 and partial._row_context is None
