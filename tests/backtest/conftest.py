"""Era stand-ins for the backtest tests: plain attribute bundles carrying the
fields the backtest reads."""

from __future__ import annotations

from types import SimpleNamespace

import pytest

import brindlecap.simulator_engine.backtest as bt


def entry(name, registered_name=None, params=None, **extra):
    extra.setdefault("breakdown", False)
    return SimpleNamespace(name=name, registered_name=registered_name or name,
                           params={} if params is None else params, columns=None, **extra)


def make_era(**overrides):
    fields = dict(
        pnl_engines=[], cost_engines=[], feature_catalog=[], buffer_duration_minutes=10_000,
        liquidity_features=[], liquidity_metric_configs=[], custom_stat_configs=[],
        custom_stat_threshold_rules=[], quality_score_preset="sharpe_turnover",
        objective_function_preset="sharpe_turnover", weight_quality_rules=[],
        column_threshold_rules=[], signal_shift=1, epoch_start_row=1, annualization_factor=1.0,
        booksize=1.0,
    )
    fields.update(overrides)
    return SimpleNamespace(**fields)


@pytest.fixture
def era():
    return make_era


@pytest.fixture
def backtest():
    return bt


@pytest.fixture
def rng():
    import numpy as np

    return np.random.default_rng(20261217)
