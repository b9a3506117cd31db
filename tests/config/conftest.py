import copy

import pytest

from brindlecap import epochspec as es

GATES = {
    "sharpe_min": 0.5,
    "turnover_max": 2.0,
    "max_weight_max": 0.1,
    "delta_exposure_max": 0.25,
    "abs_weight_sum_mean_min": 0.4,
}

UNIVERSE_KEYS = (
    "signal_is_thresholds",
    "signal_os_thresholds",
    "strategy_is_thresholds",
    "strategy_os_thresholds",
)


def threshold_set_dict(**overrides):
    d = dict(GATES)
    d.update(overrides)
    return d


def pool_universe_dict():
    return {key: threshold_set_dict() for key in UNIVERSE_KEYS}


def signal_pool_dict(name="core", universes=(7,), **extra):
    d = {
        "name": name,
        "universes": {rid: pool_universe_dict() for rid in universes},
        "is_correlation_threshold": 0.7,
        "os_correlation_threshold": 0.7,
        "is_pnl_mi_threshold": 0.01,
        "os_mi_threshold": 0.01,
        "is_weights_mi_threshold": 0.02,
        "allowed_named_universes": ["top100"],
    }
    d.update(extra)
    return d


def strategy_pool_dict(name="combo", signal_pool_name="core", universes=(7,), **extra):
    d = {
        "name": name,
        "signal_pool_name": signal_pool_name,
        "universes": {rid: pool_universe_dict() for rid in universes},
        "is_correlation_threshold": 0.8,
        "os_correlation_threshold": 0.8,
        "strategy_is_pnl_mi_threshold": 0.01,
        "strategy_is_weights_mi_threshold": 0.01,
        "strategy_os_weights_mi_threshold": 0.01,
    }
    d.update(extra)
    return d


def era_payload(**overrides):
    """A complete era mapping of already-typed values (pools as mappings)."""
    d = {
        "era_number": 3,
        "state": "active",
        "market_id": 7,
        "frequency": "1m",
        "signal_is_start": "2024-01-01",
        "signal_os_start": "2024-04-01",
        "strategy_is_start": "2024-05-01",
        "strategy_os_start": "2024-07-01",
        "strategy_os_end": "2024-09-01",
        "base_rate": 0.01,
        "factor_model_version_ids": [11],
        "pnl_engines": [{"name": "gross", "registered_name": "gross_pnl", "columns": ["gross_returns"]}],
        "signal_pools": [signal_pool_dict()],
        "strategy_pools": [strategy_pool_dict()],
        "quality_score_preset": "default",
        "max_depth": 6,
        "max_node_count": 40,
        "buffer_duration_minutes": 1440,
        "max_feature_depth": 3,
        "signal_shift": 1,
        "strategy_shift": 1,
        "annualization_factor": 525600,
        "transform_pipeline": [
            {"name": "normalization", "options": ["zscore", "rank"], "default": "zscore"}
        ],
        "returns_feature_hash": "f_returns",
        "max_expression_generation_seconds": 2.5,
        "useful_multiplier": 1.5,
        "strategy_useful_multiplier": 2.0,
        "allowed_cost_engines": ["spread"],
    }
    d.update(overrides)
    return d


def make_era(**overrides):
    return es.EraConfig.from_dict(era_payload(**overrides))


@pytest.fixture
def era():
    return make_era()


@pytest.fixture
def payload():
    return copy.deepcopy(era_payload())


@pytest.fixture
def eras():
    """Builders of era payload pieces (fresh copies on every call)."""
    import types

    return types.SimpleNamespace(
        gates=lambda: dict(GATES),
        threshold_set=threshold_set_dict,
        pool_universe=pool_universe_dict,
        signal_pool=signal_pool_dict,
        strategy_pool=strategy_pool_dict,
        payload=era_payload,
        make=make_era,
    )
