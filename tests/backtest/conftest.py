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


# The module's reconstruction state as loaded: every test module is imported
# at collection, before any test runs. The state is process-wide, and any
# test of this process that backtests long-format weights (a search run in
# the test process, or a test here) installs an era's key into it.
LOADED_RECONSTRUCTION = dict(bt._reconstruction_state)


@pytest.fixture
def reconstruction_as_loaded():
    """The reconstruction state put back as the module was loaded, for tests of
    the load itself and of the first long-format call. It is left as the test
    leaves it, as a process would be after the same calls: the key the module
    holds natively cannot be put back."""
    state = bt._reconstruction_state
    state.clear()
    state.update(LOADED_RECONSTRUCTION)
    return state
