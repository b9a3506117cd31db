"""The option-plus-perpetual engine: input codes, the per-tick PnL and the path PnL."""

from __future__ import annotations

import math

import numpy as np
import pytest

from brindlecap.simulator_engine.pnl_engines import voltenor as vt
from brindlecap.simulator_engine.pnl_engines.registry import PNL_ENGINE_REGISTRY

from .conftest import era

ENGINE = PNL_ENGINE_REGISTRY["derive_voltenor"]
PARAMS = {"hedge_venue": "hyperliquid", "hedge_mode": "every_bar", "option_venue": "derive",
          "perp_fee_rate": 0.001}
LIQ = {"derive_option_net_delta": [0.5, 0.25, 1.0],
       "derive_option_total_execution_cost": [0.01, 0.02, 0.03],
       "hyperliquid_perp_mark_change": [10.0, -4.0, 1.0],
       "hyperliquid_perp_mark": [100.0, 50.0, 20.0]}
W, R = [1.0, 2.0, 0.0], [0.1, -0.05, 0.3]


def volt_era(params=PARAMS):
    return era(pnl=[("derive_voltenor", params)])


def reference_tick(w, w_prev, u, r, d, c, mc, m, f):
    a = np.asarray(u, float) > 0.5
    w, w_prev, r, d, c, mc, m = (np.asarray(x, float)[a] for x in (w, w_prev, r, d, c, mc, m))
    parts = [np.sum(w * r), np.sum(-w * d * mc), np.sum(np.abs(w - w_prev) * c),
             np.sum(np.abs(w * d * m)) * f]
    return parts[0] + parts[1] - parts[2] - parts[3], parts


@pytest.mark.parametrize(
    "universe, components, total",
    [
        ([1, 1, 1], [0.0, -3.0, 0.05, 0.075], -3.125),
        ([1, 0.5, 1], [0.1, -5.0, 0.01, 0.05], -4.96),
        ([0, 0, 0], [0.0, 0.0, 0.0, 0.0], 0.0),
    ],
)
def test_worked_ticks(universe, components, total):
    row, state = ENGINE.compute_tick(W, R, None, LIQ, universe, volt_era(), None, None)
    assert row.dtype == np.float64 and row.shape == (1,)
    assert row[0] == pytest.approx(total, abs=1e-12)
    got = state["last_components"]
    assert list(got) == ["option_mark_pnl", "perp_hedge_pnl", "option_execution_cost",
                         "perp_fee_cost"]
    assert list(got.values()) == pytest.approx(components, abs=1e-12)
    assert state["t"] == 1 and state["previous_weights"].tolist() == W
    row2, state = ENGINE.compute_tick(W, R, None, LIQ, universe, volt_era(), None, state)
    assert state["t"] == 2 and state["last_components"]["option_execution_cost"] == 0.0


def test_random_ticks_against_numpy(rng):
    n = 25
    state = ENGINE.get_empty_state()
    prev = np.zeros(n)
    for _ in range(4):
        w, r = rng.normal(size=n), rng.normal(size=n)
        liq = {"derive_option_net_delta": rng.normal(size=n),
               "derive_option_total_execution_cost": rng.uniform(0, 0.1, n),
               "hyperliquid_perp_mark_change": rng.normal(size=n),
               "hyperliquid_perp_mark": rng.uniform(10, 100, n)}
        u = (rng.random(n) < 0.7).astype(float)
        row, state = ENGINE.compute_tick(w, r, None, liq, u, volt_era(), None, state)
        total, parts = reference_tick(w, prev, u, r, *liq.values(), 0.001)
        assert row[0] == total  # numpy's own summation order, bit for bit
        assert list(state["last_components"].values()) == parts
        prev = w


@pytest.mark.parametrize(
    "change, message",
    [
        ({"hedge_venue": "hyperliquid_perp", "hedge_mode": "x", "option_venue": "y"},
         "unsupported_hedge_venue: hyperliquid_perp"),
        ({"hedge_mode": "hourly"}, "unsupported_hedge_mode: hourly"),
        ({"option_venue": "deribit"}, "unsupported_option_venue: deribit"),
        ({"perp_fee_rate": None}, "missing_voltenor_perp_fee_rate"),
        ({"perp_fee_rate": -0.1}, "invalid_voltenor_perp_fee_rate"),
    ],
)
def test_parameter_codes(change, message):
    with pytest.raises(ValueError) as err:
        ENGINE.compute_tick(W, R, None, LIQ, [1, 1, 1], volt_era({**PARAMS, **change}), None, None)
    assert str(err.value) == message


def test_engine_config_codes():
    with pytest.raises(ValueError, match=r"^missing_voltenor_engine_config: derive_voltenor$"):
        ENGINE.compute_tick(W, R, None, LIQ, [1, 1, 1], era(), None, None)
    with pytest.raises(ValueError, match=r"^missing_voltenor_engine_config: derive_voltenor$"):
        ENGINE.compute_tick(W, R, None, LIQ, [1, 1, 1], era(pnl=[("other", PARAMS)]), None, None)
    params = {"hedge_venue": "hyperliquid", "option_venue": "derive"}
    with pytest.raises(ValueError) as err:
        ENGINE.compute_tick(W, R, None, LIQ, [1, 1, 1], volt_era(params), None, None)
    assert str(err.value) == ("missing_voltenor_engine_config: derive_voltenor; "
                              "missing=['hedge_mode', 'perp_fee_rate']")


def test_input_codes_leave_state_alone():
    state = {"t": 5, "previous_weights": np.zeros(3)}
    liq = {k: v for k, v in LIQ.items() if k != "hyperliquid_perp_mark"}
    with pytest.raises(ValueError) as err:
        ENGINE.compute_tick(W, R, None, liq, [1, 1, 1], volt_era(), None, state)
    assert str(err.value) == ("missing_voltenor_input: hyperliquid_perp_mark; engine=derive_voltenor;"
                              " available=['derive_option_net_delta', "
                              "'derive_option_total_execution_cost', 'hyperliquid_perp_mark_change']")
    with pytest.raises(ValueError, match="^invalid_voltenor_input: option_mark_pnl$"):
        ENGINE.compute_tick(W, [0.1, np.nan, 0.0], None, LIQ, [0, 0, 0], volt_era(), None, state)
    with pytest.raises(ValueError, match="^invalid_voltenor_input: previous_weights$"):
        ENGINE.compute_tick(W, R, None, LIQ, [1, 1, 1], volt_era(), None,
                            {"previous_weights": np.zeros(2)})
    assert state["t"] == 5 and "last_components" not in state


def test_negative_execution_cost_is_refused_per_tick():
    # A negative cost would raise the PnL; the path valuation refuses it and
    # so does the tick.
    liq = {**LIQ, "derive_option_total_execution_cost": [0.01, -0.02, 0.03]}
    with pytest.raises(ValueError, match="^invalid_voltenor_input: execution_cost$"):
        ENGINE.compute_tick(W, R, None, liq, [1, 1, 1], volt_era(), None, None)


def test_field_helpers():
    assert vt._required_perp_fee_rate(0) == 0.0
    assert vt._required_perp_fee_rate("0.0005") == 0.0005
    assert vt._required_perp_fee_rate(True) == 1.0
    for bad in (-1, math.nan, math.inf, "abc"):
        with pytest.raises(ValueError, match="^invalid_voltenor_perp_fee_rate$"):
            vt._required_perp_fee_rate(bad)
    with pytest.raises(ValueError) as err:
        vt._required_float({"x": "abc"}, "x")
    assert str(err.value) == "invalid_voltenor_field: x" and err.value.__cause__ is not None
    with pytest.raises(ValueError) as err:
        vt._required_float({}, "x")
    assert str(err.value) == "missing_voltenor_field: x" and isinstance(err.value.__cause__, KeyError)
    with pytest.raises(ValueError) as err:
        vt._required_float({"x": math.nan}, "x")
    assert err.value.__cause__ is None
    assert vt._required_nonnegative_float({"x": -0.0}, "x") == 0.0
    assert vt._delta_by_underlying([{"underlying": "BTC", "net_delta": 0.25},
                                    {"underlying": "BTC", "net_delta": -0.5}]) == {"BTC": -0.25}
    bars = vt._bars_by_underlying([{"underlying": "X", "timestamp": 100},
                                   {"underlying": "X", "timestamp": 20}])
    assert [b["timestamp"] for b in bars["X"]] == [100, 20]
    with pytest.raises(ValueError) as err:
        vt._required_row(object.__new__(type("Box", (), {"__contains__": lambda s, k: False})),
                         "k", "e")
    assert str(err.value) == "missing_voltenor_input: k; engine=e; available=[]"


def test_tick_array_shapes():
    good = dict(weights=np.ones(5), previous_weights=np.ones(5), universe_row=np.ones(5),
                option_mark_pnl=np.ones(3), net_delta=np.ones(3), execution_cost=np.ones(3),
                perp_mark_change=np.ones(5), perp_mark=np.ones(3))
    with pytest.raises(ValueError, match="^invalid_voltenor_input: option_mark_pnl$"):
        vt._required_tick_arrays(**good)
    seven = {k: np.ones(4) for k in good}
    seven["weights"] = np.ones(3)
    with pytest.raises(ValueError, match="^invalid_voltenor_input: weights$"):
        vt._required_tick_arrays(**seven)
    with pytest.raises(ValueError, match="^invalid_voltenor_input: net_delta$"):
        vt._required_tick_arrays(**{**seven, "weights": np.ones(4), "net_delta": 1.0})
    arr = np.ones(4)
    assert vt._required_tick_array(arr, "weights") is arr


BARS = [{"timestamp": "2024-01-01T00:02", "underlying": "BTC", "spot": 100, "hyperliquid_perp": 101},
        {"timestamp": "2024-01-01T00:10", "underlying": "BTC", "spot": 110, "hyperliquid_perp": 112}]
STRADDLE = {"underlying": "BTC", "net_delta": 0.5, "total_execution_cost": 2.0}


def path(straddles, bars, **kw):
    args = dict(hedge_venue="hyperliquid", hedge_mode="every_bar", option_venue="derive",
                perp_fee_rate=0.001)
    args.update(kw)
    return ENGINE.compute_path(straddles=straddles, spot_and_perp_bars=bars, **args)


@pytest.mark.parametrize("bars", [BARS, BARS[::-1]])
def test_path_worked_example(bars):
    result = path([STRADDLE], bars)
    assert result.pnl_components == pytest.approx({"option_mark_pnl": 5.0, "perp_hedge_pnl": -5.5,
                                                   "option_execution_cost": 2.0,
                                                   "perp_fee_cost": 0.056})
    assert result.cost_adjusted_pnl == pytest.approx(-2.556)
    assert [r["perp_mark"] for r in result.hedge_rows] == [b["hyperliquid_perp"] for b in bars]
    assert all(r["option_delta"] == 0.5 and r["perp_position"] == -0.5 for r in result.hedge_rows)
    assert list(result.hedge_rows[0]) == ["timestamp", "underlying", "hedge_mode", "option_delta",
                                          "perp_position", "perp_mark"]
    assert (result.hedge_venue, result.option_venue) == ("hyperliquid", "derive")


@pytest.mark.parametrize(
    "straddles, bars, kw, message",
    [
        ([], [BARS[0]], {}, "missing_voltenor_delta: BTC"),
        ([{**STRADDLE, "underlying": "ETH"}], BARS, {}, "missing_voltenor_delta: BTC"),
        ([{**STRADDLE, "underlying": "ETH"}], [], {}, "missing_perp_bar: ETH"),
        ([STRADDLE], BARS, {"perp_fee_rate": None}, "missing_voltenor_perp_fee_rate"),
        ([{**STRADDLE, "total_execution_cost": -1}], BARS, {},
         "invalid_voltenor_field: total_execution_cost"),
        ([STRADDLE], BARS, {"hedge_venue": "hyperliquid_perp"},
         "unsupported_hedge_venue: hyperliquid_perp"),
    ],
)
def test_path_codes(straddles, bars, kw, message):
    with pytest.raises(ValueError) as err:
        path(straddles, bars, **kw)
    assert str(err.value) == message


def test_path_of_nothing_and_two_straddles():
    empty = path([], [])
    assert empty.cost_adjusted_pnl == 0.0 and empty.hedge_rows == []
    two = path([STRADDLE, {**STRADDLE, "net_delta": 0.25}], BARS)
    assert {r["option_delta"] for r in two.hedge_rows} == {0.75}
    with pytest.raises(Exception):
        two.cost_adjusted_pnl = 1.0
