"""The trading-cost engine: parameters, warm-up, rings and the per-tick cost."""

from __future__ import annotations

import numpy as np
import pytest

from brindlecap.functions._typed_shapes import CostResult
from brindlecap.simulator_engine.cost_engines.registry import COST_ENGINE_REGISTRY

from .conftest import era

ENGINE = COST_ENGINE_REGISTRY["dealfriction"]


def test_warmup_rows():
    assert ENGINE.get_warmup_rows() == 4032 and ENGINE.get_warmup_rows(None) == 4032
    assert ENGINE.get_warmup_rows({"volatility_lookback": 10, "adv_lookback": 20}) == 20
    assert ENGINE.get_warmup_rows({"adv_lookback": 100}) == 4032


@pytest.mark.parametrize(
    "params, message",
    [
        ({}, "dealfriction requires 'dollar_volume_feature' parameter"),
        ({"impact_coefficient": -1}, "impact_coefficient must be >= 0"),
        ({"impact_exponent": 0}, "impact_exponent must be > 0"),
        ({"spread_coefficient": -0.1}, "spread_coefficient must be >= 0"),
        ({"slippage_coefficient": -0.1}, "slippage_coefficient must be >= 0"),
        ({"taker_ratio": 1.5, "impact_exponent": 0}, "impact_exponent must be > 0"),
        ({"taker_ratio": 1.5}, "taker_ratio must be in [0, 1]"),
        ({"single_trip_bid_ask_spread": -1}, "single_trip_bid_ask_spread must be in [0, 1]"),
        # A lookback sizes the rings and is their slot modulus: 0 would divide
        # by zero at tick time, so it is refused with the other parameters.
        ({"volatility_lookback": 0}, "volatility_lookback must be a positive integer, got 0"),
        ({"adv_lookback": 2.5}, "adv_lookback must be a positive integer, got 2.5"),
    ],
)
def test_validate_params(params, message):
    if params:
        params = {"dollar_volume_feature": "dollar_volume", **params}
    with pytest.raises(ValueError) as err:
        ENGINE.validate_params(params)
    assert str(err.value) == message


def test_valid_params_pass():
    for extra in ({}, {"taker_ratio": 0}, {"taker_ratio": 1}, {"impact_coefficient": 0}):
        ENGINE.validate_params({"dollar_volume_feature": "dollar_volume", **extra})


def reference_costs(calls, params, booksize):
    """Costs of every call, recomputed from the full input history with numpy."""
    vol_lb = params.get("volatility_lookback", 4032)
    adv_lb = params.get("adv_lookback", 4032)
    max_lb = max(vol_lb, adv_lb)
    c = dict(ic=params.get("impact_coefficient", 0.5), ie=params.get("impact_exponent", 2.0),
             sc=params.get("spread_coefficient", 0.5), st=params.get("single_trip_bid_ask_spread", 0.5),
             sl=params.get("slippage_coefficient", 0.5), tr=params.get("taker_ratio", 1.0),
             ft=params.get("fixed_taker_fee_rate", 0.00025),
             fm=params.get("fixed_maker_fee_rate", 0.0))
    out = []
    past_r, past_dv = [], []
    for tick, (w, prev, r, aux) in enumerate(calls):
        n = len(w)
        parts = np.zeros((4, n))
        if tick >= max_lb:
            for i in range(n):
                ch = abs(w[i] - prev[i])
                if ch < 1e-20:
                    continue
                win = [row[i] for row in past_r[-vol_lb:]]
                vol = float(np.std(win)) if win else 0.0
                dwin = [row[i] for row in past_dv[-adv_lb:]]
                adv = float(np.mean(dwin)) if dwin else 0.0
                imp = (c["ic"] * vol) * ((booksize * ch) / adv ** c["ie"]) * ch if (
                    adv > 0 and vol > 0) else 0.0
                bas = aux["bid_ask_spread"][i] if aux and "bid_ask_spread" in aux else 0.0
                parts[:, i] = [imp, (((c["sc"] * bas) * c["st"]) * ch) * c["tr"],
                               (c["sl"] * vol) * ch,
                               ((c["tr"] * c["ft"]) * ch) + (((1 - c["tr"]) * c["fm"]) * ch)]
        out.append(parts)
        past_r.append(list(r))
        if aux and "dollar_volume" in aux:
            past_dv.append(list(aux["dollar_volume"]))
    return out


def run(calls, params, booksize=2.0, state=None, breakdown=True):
    e = era(cost=[("dealfriction", params)], booksize=booksize)
    results = []
    for w, prev, r, aux in calls:
        result, state = ENGINE.compute_tick(w, prev, r, None, aux, e, state, breakdown)
        results.append(result)
    return results, state


def random_calls(rng, count, n, with_dv=lambda t: True):
    calls = []
    prev = np.zeros(n)
    for t in range(count):
        w = prev.copy()
        moved = rng.random(n) < 0.6
        w[moved] = rng.normal(size=moved.sum())
        aux = {"bid_ask_spread": rng.uniform(0.0, 0.01, n)}
        if with_dv(t):
            aux["dollar_volume"] = rng.uniform(1e5, 1e6, n)
        calls.append((w, prev, rng.normal(scale=0.02, size=n), aux))
        prev = w
    return calls


def test_costs_against_numpy(rng):
    params = {"volatility_lookback": 5, "adv_lookback": 3, "taker_ratio": 0.7,
              "fixed_maker_fee_rate": 0.0001, "impact_exponent": 0.5}
    calls = random_calls(rng, 14, 6, with_dv=lambda t: t % 4 != 2)
    results, state = run(calls, params)
    expected = reference_costs(calls, params, 2.0)
    for got, parts in zip(results, expected):
        assert isinstance(got, CostResult)
        np.testing.assert_allclose(
            [got.breakdown[k] for k in ("impact", "spread", "slippage", "fixed_fee")], parts,
            rtol=1e-12, atol=1e-18)
        np.testing.assert_allclose(got.total, parts.sum(axis=0), rtol=1e-12, atol=1e-18)
        # The windows' deviations are numpy's own, bit for bit.
        assert got.breakdown["slippage"].tolist() == parts[2].tolist()
    assert [r.total.any() for r in results[:5]] == [False] * 5 and results[5].total.any()
    assert state["tick_count"] == 14 and state["head"] == 14 and state["count"] == 5
    assert state["dv_count"] == 3 and state["returns_buf"].shape == (5, 6)
    assert state["adv_window_buf"].shape == (3,) and state["_cfg_max_lookback"] == 5


def test_few_and_many_trades_give_numpy_windows(rng):
    # Rows where few instruments trade take a per-instrument path, rows where
    # most trade a column-blocked one; both must give numpy's deviations.
    n = 300
    params = {"volatility_lookback": 150, "adv_lookback": 140}
    calls = random_calls(rng, 152, n)
    w_few = calls[-1][1].copy()
    w_few[:10] += 1.0
    calls.append((w_few, calls[-1][1], rng.normal(scale=0.02, size=n),
                  {"dollar_volume": rng.uniform(1e5, 1e6, n)}))
    results, _ = run(calls, params)
    expected = reference_costs(calls, params, 2.0)
    for got, parts in list(zip(results, expected))[-3:]:
        assert got.breakdown["slippage"].tolist() == parts[2].tolist()
        np.testing.assert_allclose(got.breakdown["impact"], parts[0], rtol=1e-12, atol=1e-300)


def test_small_windows_and_switches():
    params = {"volatility_lookback": 3, "adv_lookback": 2}
    w0, w1 = np.zeros(2), np.array([1.0, 1.0 + 1e-20])
    calls = [(w0, w0, np.array([0.01 * t, -0.02 * t]), {"dollar_volume": np.array([t + 1.0, 2.0])})
             for t in range(3)]
    calls.append((w1, w0, np.zeros(2), None))
    results, state = run(calls, params, breakdown=False)
    assert results[-1].breakdown is None
    expected = reference_costs(calls, params, 2.0)[-1]
    np.testing.assert_allclose(results[-1].total, expected.sum(axis=0), rtol=1e-12)
    # The dollar-volume window holds the rows of calls 2 and 3 only.
    assert state["dv_count"] == 2 and state["count"] == 3 and state["dv_head"] == 3


def test_thresholds_and_no_auxiliary_data():
    params = {"volatility_lookback": 1, "adv_lookback": 1}
    state = None
    e = era(cost=[("dealfriction", params)])
    for w in ([0.0, 0.0], [1e-20, 9.9e-21]):
        result, state = ENGINE.compute_tick(np.array(w), np.zeros(2), np.ones(2), None, [1, 2], e,
                                            state, True)
    # volatility over one row is 0: only the taker fee is charged.
    assert result.total.tolist() == [0.00025 * 1e-20, 0.0]
    assert result.breakdown["spread"].tolist() == [0.0, 0.0]
    assert state["dv_count"] == 0


def test_state_lifecycle_and_entry_parameters():
    assert ENGINE.get_empty_state() == {"tick_count": 0}
    e = era(cost=[("dealfriction", {"volatility_lookback": 2, "adv_lookback": 2}),
                  ("dealfriction", {"volatility_lookback": 7, "adv_lookback": 3})])
    _, s_era = ENGINE.compute_tick([0.0], [0.0], [0.0], None, None, e, None)
    assert s_era["_cfg_max_lookback"] == 2
    # Each configured entry gets its own parameters through the state the
    # backtest creates for it, so a second entry is not charged with the first's.
    second = ENGINE.get_empty_state(1, {"volatility_lookback": 7, "adv_lookback": 3})
    _, s2 = ENGINE.compute_tick([0.0], [0.0], [0.0], None, None, e, second)
    assert s2 is second and s2["_cfg_max_lookback"] == 7 and s2["returns_buf"].shape == (7, 1)
    bad = ENGINE.get_empty_state(1, {"adv_lookback": 0})
    with pytest.raises(ValueError, match="adv_lookback must be a positive integer, got 0"):
        ENGINE.compute_tick([0.0], [0.0], [0.0], None, None, e, bad)
    assert "_cfg_resolved" not in bad


@pytest.mark.parametrize(
    "change",
    [
        {"count": 10**6},
        {"returns_buf": np.zeros((1, 1))},
        {"dv_buf": np.zeros((2, 1), dtype=np.float32)},
        {"adv_window_buf": np.zeros(0)},
        {"head": -1},
        {"_cfg_max_lookback": 99},
    ],
)
def test_restored_state_is_checked_before_use(change):
    e = era(cost=[("dealfriction", {"volatility_lookback": 2, "adv_lookback": 2})])
    _, state = ENGINE.compute_tick([0.0], [0.0], [0.0], None, None, e, None)
    state.update(change)
    with pytest.raises(ValueError, match="dealfriction state is inconsistent"):
        ENGINE.compute_tick([1.0], [0.0], [0.0], None, None, e, state)


def test_row_length_mismatches_are_refused():
    e = era(cost=[("dealfriction", {"volatility_lookback": 1, "adv_lookback": 1})])
    _, state = ENGINE.compute_tick([0.0, 0.0], [0.0, 0.0], [0.0, 0.0], None, None, e, None)
    with pytest.raises(IndexError):
        ENGINE.compute_tick([1.0, 1.0], [0.0], [0.0, 0.0], None, None, e, state)
    with pytest.raises(ValueError):
        ENGINE.compute_tick([1.0, 1.0], [0.0, 0.0], [0.0], None, None, e, state)
    with pytest.raises(ValueError):
        ENGINE.compute_tick([1.0, 1.0], [0.0, 0.0], [0.0, 0.0], None,
                            {"dollar_volume": [1.0]}, e, state)
