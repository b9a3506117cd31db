"""Vault mode of the backtest reads the era's returns and liquidity from the
era-data vault and equals the backtest of the same arrays passed explicitly."""

import sys
from types import SimpleNamespace

import numpy as np
import pytest

from brindlecap import epochspec as es

from .conftest import ERA, MARKET, WALLET


def era():
    return SimpleNamespace(
        pnl_engines=[SimpleNamespace(name="lw", registered_name="liquidity_weighted_pnl_gross",
                                     params={"liquidity_feature": "all_dollar_volume"},
                                     columns=None, breakdown=False)],
        cost_engines=[], feature_catalog=[], buffer_duration_minutes=100,
        liquidity_features=[es.LiquidityFeature(feature_name="all_dollar_volume")],
        liquidity_metric_configs=[], custom_stat_configs=[], custom_stat_threshold_rules=[],
        quality_score_preset="sharpe_turnover", objective_function_preset="sharpe_turnover",
        weight_quality_rules=[], column_threshold_rules=[], signal_shift=1, epoch_start_row=1,
        annualization_factor=1.0, booksize=1.0)


@pytest.mark.parametrize("flavor", ["sealed"])
def test_vault_mode_equals_explicit_arrays(monkeypatch, vault_files, load_vault, envelope, arrays,
                                           flavor):
    import brindlecap.simulator_engine.backtest as bt

    vault = load_vault(vault_files[flavor])
    monkeypatch.setitem(sys.modules, "era_data", vault)
    vault.initialize(envelope, WALLET, MARKET, ERA)
    T, N = arrays["returns"].shape
    weights = np.random.default_rng(5).normal(size=(T, N))
    universe = arrays["universe_masks"]["core"]
    from_vault = bt.backtest(weights, np.empty((0, 0)), universe, epochspec=era(), use_vault=True,
                             return_series=True)
    explicit = bt.backtest(weights, arrays["returns"], universe,
                           liquidity_matrices=arrays["liquidity"], epochspec=era(),
                           return_series=True)
    assert np.array_equal(from_vault.pnl_matrix, explicit.pnl_matrix, equal_nan=True)
    assert from_vault.stats == explicit.stats and from_vault.passed == explicit.passed
    assert from_vault.per_column_stats == explicit.per_column_stats
    returns, liquidity = bt._load_vault_signal_is_live_inputs()
    assert np.array_equal(returns, arrays["returns"], equal_nan=True)
    assert list(liquidity) == ["all_dollar_volume"]
    # A cost engine that declares the features it reads gets them from the vault.
    costly = era()
    costly.cost_engines = [SimpleNamespace(
        name="tc", registered_name="dealfriction", breakdown=True,
        required_features=["dollar_volume", "bid_ask_spread"],
        params={"dollar_volume_feature": "dollar_volume", "volatility_lookback": 1,
                "adv_lookback": 1})]
    vault_cost = bt.backtest(weights, np.empty((0, 0)), universe, epochspec=costly, use_vault=True,
                             return_series=True)
    explicit_cost = bt.backtest(weights, arrays["returns"], universe,
                                liquidity_matrices=arrays["liquidity"],
                                auxiliary_data=arrays["auxiliary"], epochspec=costly,
                                return_series=True)
    assert np.array_equal(vault_cost.pnl_matrix, explicit_cost.pnl_matrix, equal_nan=True)
    assert np.any(vault_cost.pnl_matrix[:, -1] != 0.0)
    with pytest.raises(ValueError, match="^Cannot provide both explicit returns/liquidity"):
        bt.backtest(weights, arrays["returns"], universe, epochspec=era(), use_vault=True)
