"""Factor residuals, the factor-decomposition engine and the liquidity-weighted engines."""

from __future__ import annotations

import logging

import numpy as np
import pytest

from brindlecap.functions.shared_utils._depthbin import compute_depthbin_weights, make_bucket_target_gross
from brindlecap.simulator_engine.pnl_engines import _depthaids
from brindlecap.simulator_engine.pnl_engines.betaremainder import _extract_betaremainder
from brindlecap.simulator_engine.pnl_engines.registry import PNL_ENGINE_REGISTRY

from .conftest import FactorModel, era

BETA = PNL_ENGINE_REGISTRY["betasplit"]
IDIO = PNL_ENGINE_REGISTRY["liquidity_weighted_pnl_idio"]
GROSS = PNL_ENGINE_REGISTRY["liquidity_weighted_pnl_gross"]


def reference_residual(r, B, w, active):
    """Residuals from a weighted least-squares fit written with numpy."""
    r = np.asarray(r, float)
    B = np.asarray(B, float).reshape(len(r), -1)
    ok = active & np.isfinite(r) & np.isfinite(B).all(axis=1) & np.isfinite(w) & (w > 0)
    if B.shape[1] == 0 or not ok.any():
        return np.nan_to_num(r, nan=0.0, posinf=0.0, neginf=0.0)
    Ba, ra, wa = B[ok], r[ok], w[ok]
    f = np.linalg.lstsq(Ba.T @ (wa[:, None] * Ba), Ba.T @ (wa * ra), rcond=None)[0]
    out = r.copy()
    out[ok] = ra - Ba @ f
    return np.where(np.isfinite(out), out, 0.0)


def test_residual_against_numpy(rng):
    for k in (1, 3):
        n = 50
        B = rng.normal(size=(n, k))
        r = rng.normal(scale=0.02, size=n)
        r[3] = np.nan
        B[7, 0] = np.inf
        w = rng.uniform(0.5, 2.0, size=n)
        w[9] = 0.0
        mask = rng.random(n) < 0.8
        fm = FactorModel(B, weights=w)
        got = _extract_betaremainder(r, fm, 5, universe_mask=mask)
        np.testing.assert_allclose(got, reference_residual(r, B, w, mask), rtol=1e-9, atol=1e-13)
        assert fm.calls == [5] and np.isfinite(got).all()
        assert got[3] == 0.0 and got[9] == r[9] and got[7] == r[7]


def test_residual_edges():
    fm = FactorModel(np.zeros((0, 2)))
    assert _extract_betaremainder([], fm, 0).shape == (0,)
    r = np.array([0.1, np.nan, np.inf])
    out = _extract_betaremainder(r, FactorModel(np.zeros((3, 0))), 0)
    assert out.tolist() == [0.1, 0.0, 0.0] and r[1] != r[1]
    # A loading vector is one factor column; zero loadings give a zero factor return.
    out = _extract_betaremainder([0.1, 0.2], FactorModel(np.zeros(2)), 0)
    assert out.tolist() == [0.1, 0.2]
    # One factor with all-zero loadings: the solve is singular, the fallback
    # gives it 0 and the other factor its one-factor estimate.
    B = np.array([[1.0, 0.0], [2.0, 0.0], [3.0, 0.0]])
    r = np.array([0.1, 0.25, 0.2])
    f = (B[:, 0] @ r) / (B[:, 0] @ B[:, 0])
    np.testing.assert_allclose(_extract_betaremainder(r, FactorModel(B), 0), r - B[:, 0] * f)


def test_residual_nan_universe_value_is_outside():
    # A NaN membership is no membership: that instrument keeps its raw return
    # and takes no part in the fit, as under the engines' own `> 0.5` tests.
    B = np.array([1.0, 1.0, 1.0])
    r = np.array([0.1, 0.3, 5.0])
    out = _extract_betaremainder(r, FactorModel(B), 0, universe_mask=np.array([1.0, 2.0, np.nan]))
    np.testing.assert_allclose(out, [-0.1, 0.1, 5.0])


@pytest.mark.parametrize(
    "B, kwargs, message",
    [
        (np.zeros((4, 2)), {}, "factor loading matrix must have shape (5, K), got (4, 2)"),
        (np.zeros((5, 1)), {"universe_mask": np.ones(4)},
         "universe_mask must have shape (5,), got (4,)"),
    ],
)
def test_residual_shape_errors(B, kwargs, message):
    with pytest.raises(ValueError) as err:
        _extract_betaremainder(np.zeros(5), FactorModel(B), 0, **kwargs)
    assert str(err.value) == message


def test_residual_weight_shape_error():
    class Model(FactorModel):
        def get_wls_weights_at(self, t):
            return np.ones((3, 1))

    with pytest.raises(ValueError) as err:
        _extract_betaremainder(np.zeros(3), Model(np.zeros((3, 1))), 0)
    assert str(err.value) == "wls weights must have shape (3,), got (3, 1)"
    with pytest.raises(ValueError) as err:
        _extract_betaremainder(np.zeros((2, 3)), Model(np.zeros((3, 1))), 0)
    assert str(err.value) == "returns_row must be 1-D, got shape (2, 3)"


def test_betasplit_against_numpy(rng):
    n, k1 = 40, 3
    B = rng.normal(size=(n, k1))
    w = rng.uniform(0.5, 2.0, n)
    fm = FactorModel(lambda t: B * (1 + t), weights=w, labels=("market", "f1", "f2", "residual"))
    filled = rng.normal(size=n)
    r = rng.normal(scale=0.01, size=n)
    u = (rng.random(n) < 0.8).astype(float)
    state = BETA.get_empty_state()
    row, state2 = BETA.compute_tick(filled, r, None, None, u, None, fm, state)
    assert state2 is state and state["t"] == 1 and fm.calls[0] == 0
    act = u > 0.5
    Ba, wa, ra = B[act], w[act], r[act]
    fr = np.linalg.solve(Ba.T @ np.diag(wa) @ Ba, Ba.T @ np.diag(wa)) @ ra
    ifr = np.zeros((n, k1))
    ifr[act] = B[act] * fr
    idio = reference_residual(r, B, w, act)
    expected = np.append(filled @ ifr, filled @ idio)
    np.testing.assert_allclose(row, expected, rtol=1e-9, atol=1e-14)
    # The columns add up to the portfolio's PnL.
    assert row.sum() == pytest.approx(filled @ r, rel=1e-9)
    row2, _ = BETA.compute_tick(filled, r, None, None, u, None, fm, state)
    assert state["t"] == 2 and fm.calls[-1] == 1


def test_betasplit_degenerate_rows(caplog):
    with pytest.raises(ValueError, match="^factor_model is required for betasplit engine$"):
        BETA.compute_tick([1.0], [0.1], None, None, [1.0], None, None, None)
    fm = FactorModel(np.array([[1.0, 0.0], [1.0, 0.0], [1.0, 0.0]]), k=1)
    with caplog.at_level(logging.WARNING,
                         logger="brindlecap.simulator_engine.pnl_engines.betasplit"):
        row, state = BETA.compute_tick([1.0, 1.0, 1.0], [0.1, 0.2, 0.3], None, None,
                                       [1.0, 1.0, 0.5], None, fm, {"t": 7})
    assert row.tolist() == [0.0, 0.0, 0.0] and state["t"] == 8
    assert "betasplit_singular t=7 error=" in caplog.text
    caplog.clear()
    row, state = BETA.compute_tick([1.0, 1.0, 1.0], [0.1, 0.2, 0.3], None, None,
                                   [1.0, 0.0, 0.0], None, fm, None)
    assert row.tolist() == [0.0, 0.0, 0.0] and state == {"t": 1} and caplog.text == ""


def test_betasplit_outside_instrument_goes_to_residual():
    B = np.array([[1.0], [1.0], [1.0]])
    fm = FactorModel(B, k=0)
    row, _ = BETA.compute_tick([0.0, 0.0, 2.0], [0.1, 0.3, 0.5], None, None,
                               [1.0, 1.0, 0.0], None, fm, None)
    np.testing.assert_allclose(row, [0.0, 1.0])


def idio_era(params=None):
    return era(pnl=[("liquidity_weighted_pnl_idio", params)])


def test_idio_against_numpy(rng):
    n = 30
    B = rng.normal(size=(n, 2))
    fm = FactorModel(lambda t: B + t)
    filled = rng.normal(size=n)
    r = rng.normal(scale=0.01, size=n)
    r[4] = np.nan
    liq = rng.lognormal(size=n)
    u = (rng.random(n) < 0.7).astype(float)
    params = {"top_bucket_weight": 0.8, "bucket_count": 3}
    row, state = IDIO.compute_tick(filled, r, None, {"dollar_volume": liq}, u,
                                   idio_era(params), fm, {"t": 41})
    assert state["t"] == 42 and fm.calls == [41] and row.shape == (1,)
    act = u > 0.5
    resid = reference_residual(r, B + 41, np.ones(n), act)
    calc = compute_depthbin_weights(filled, liq, make_bucket_target_gross(
        0.8, 3, 0.5, tail_shape="exponential"), act)
    assert row[0] == pytest.approx(np.nansum(calc * resid), rel=1e-9, abs=1e-15)


def test_idio_errors_leave_state():
    with pytest.raises(ValueError) as err:
        IDIO.compute_tick(None, None, None, None, None, None, None, None)
    assert str(err.value) == ("PnL engine 'liquidity_weighted_pnl_idio' requires a factor_model; "
                              "got None")
    state = {"t": 3}
    with pytest.raises(ValueError) as err:
        IDIO.compute_tick([1.0], [0.1], None, {"b": [1], "a": [2]}, [1.0],
                          idio_era({"liquidity_feature": "c"}), FactorModel(np.ones((1, 1))), state)
    assert str(err.value) == ("PnL engine 'liquidity_weighted_pnl_idio' missing liquidity feature "
                              "'c' in liquidity_rows; available=['a', 'b']")
    assert state == {"t": 3}
    row, state = IDIO.compute_tick([1.0, 1.0], [0.1, 0.2], None, {"dollar_volume": [1, 2]},
                                   [0.0, 0.5], idio_era(), FactorModel(np.ones((2, 1))), None)
    assert row.tolist() == [0.0] and state["t"] == 1


def test_gross_engine_is_the_kernel_value():
    liq = {"dollar_volume": [10, 30, 20, 5]}
    row, state = GROSS.compute_tick([0.5, -0.5, 1.0, 0.0], [0.01, 0.02, -0.01, 0.03], None, liq,
                                    [1, 1, 1, 1],
                                    era(pnl=[("liquidity_weighted_pnl_gross",
                                              {"target_bucket_gross": [0.5, 0.3, 0.2]})]),
                                    None, None)
    assert row[0] == pytest.approx(-0.00458333333, abs=1e-11) and state["t"] == 1


def test_parameter_helpers(monkeypatch):
    entry_params = {"x": 1}
    e = era(pnl=[("a", entry_params), ("a", {"y": 2}), ("b", None)])
    assert _depthaids._resolve_engine_params(e, "a") is entry_params
    assert _depthaids._resolve_engine_params(e, "b") == {}
    assert _depthaids._resolve_engine_params(e, "c") == {}
    assert _depthaids._resolve_engine_params(era(), "a") == {}
    e.pnl_engines = None
    assert _depthaids._resolve_engine_params(e, "a") == {}

    calls = []

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return np.zeros(1)

    monkeypatch.setattr(_depthaids, "make_bucket_target_gross", spy)
    _depthaids._resolve_target({})
    assert calls == [((0.6,), {"bucket_count": 5, "tail_decay": 0.5,
                               "tail_shape": "exponential"})]
    _depthaids._resolve_target({"bucket_count": 3.9, "target_bucket_gross": None})
    _depthaids._resolve_target({"bucket_count": "4"})
    assert [c[1]["bucket_count"] for c in calls[1:]] == [3, 4]
    out = _depthaids._resolve_target({"target_bucket_gross": [1, 0]})
    assert out.dtype == np.float64 and out.tolist() == [1.0, 0.0] and len(calls) == 3
    row, feature = _depthaids._resolve_liquidity_row({}, {"dollar_volume": [1, 2]}, "e")
    assert row.dtype == np.float64 and feature == "dollar_volume"
    assert _depthaids._DEFAULT_BUCKET_PARAMS == IDIO_DEFAULTS


IDIO_DEFAULTS = {"liquidity_feature": "dollar_volume", "top_bucket_weight": 0.6,
                 "bucket_count": 5, "tail_decay": 0.5, "tail_shape": "exponential"}


@pytest.mark.parametrize("k", [2**70, 2**63 - 1], ids=["past_64_bits", "no_room_for_two_more_columns"])
def test_betasplit_factor_count_out_of_range_is_refused_naming_it(k):
    fm = FactorModel(np.array([[1.0, 0.0], [1.0, 0.0], [1.0, 0.0]]), k=k)
    with pytest.raises(ValueError, match=f"^k is out of range: {k}$"):
        BETA.compute_tick([1.0, 1.0, 1.0], [0.1, 0.2, 0.3], None, None, [1.0, 1.0, 1.0], None, fm, None)
