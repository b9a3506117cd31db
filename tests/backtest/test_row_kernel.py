"""The row kernel and the driver's modes: one definition, bit for bit."""

from __future__ import annotations

import copy
import dataclasses
import pickle
from types import SimpleNamespace

import numpy as np
import pytest

import brindlecap.simulator_engine.backtest as bt
from brindlecap.simulator_engine.pnl_engines.base import BasePnlEngine

from .conftest import entry, make_era

W = np.array([[0.5, np.nan, -0.5], [np.nan, 0.2, np.nan], [0.0, 0.0, 0.0]])
R = np.array([[0.01, 0.02, 0.03], [0.1, 0.1, 0.1], [0.1, 0.2, 0.3]])
U = np.ones((3, 3))


def test_worked_example_matrix_mode():
    result = bt.backtest(W, R, U, epochspec=make_era(), return_series=True, return_weights=True)
    np.testing.assert_allclose(result.pnl_matrix[:, 0], [0.0, 0.0, -0.06], atol=1e-15)
    s = result.stats
    assert s.avg_turnover == pytest.approx(0.7) and s.delta_exposure == pytest.approx(0.2)
    assert s.max_weight == 0.5 and s.abs_weight_sum_mean == pytest.approx(0.6) == s.margin
    assert (s.long_count, s.short_count) == (1.0, 0.5)
    pc = result.per_column_stats
    assert pc["gross_returns_sharpe"] == pytest.approx(-1.0)
    assert pc["gross_returns_returns"] == pytest.approx(-0.03)
    assert pc["gross_returns_drawdown"] == pytest.approx(0.06)
    assert result.passed is True and result.per_pool_stats == {}
    assert result.processed_weights.tolist() == [[0.5, 0.0, -0.5], [0.5, 0.2, -0.5], [0.0, 0.0, 0.0]]
    assert result.max_backtest_row_elapsed_seconds >= 0.0


def test_first_rows_and_stream_contract():
    era = make_era()
    res, state, inter = bt.backtest_live(W[0], R[0], U[0], {}, era, None, start_of_stream=True)
    assert res.passed is False and inter.portfolio_return == 0.0 and inter.turnover == 1.0
    assert state._row_context.P == 1 and state.total_rows_processed == 1
    with pytest.raises(ValueError, match=r"^start_of_stream=True requires state=None\.$"):
        bt.backtest_live(W[1], R[1], U[1], {}, era, state, start_of_stream=True)
    with pytest.raises(ValueError, match=r"^BacktestState required for rows after the first\. Pass "
                                         r"start_of_stream=True to initialize a new stream\.$"):
        bt.backtest_live(W[1], R[1], U[1], {}, era, None)
    with pytest.raises(bt.BacktestError, match="^Trusted backtest row context is required$"):
        bt._backtest_row_core(W[1], R[1], U[1], {}, era, state, trusted_row_context=True)


def test_universe_masking_lag_and_forward_fill():
    era = make_era(signal_shift=2, epoch_start_row=2)
    state = None
    rows = [([1.0, 2.0], [0.1, 0.1], [1, 0]), ([np.nan, np.nan], [0.2, 0.2], [1, 1]),
            ([0.5, 0.5], [0.3, -0.1], [-1, np.inf])]
    outs = []
    for t, (w, r, u) in enumerate(rows):
        res, state, inter = bt.backtest_live(np.array(w), np.array(r), np.array(u, float), {}, era,
                                             state, start_of_stream=t == 0)
        outs.append(inter)
    # Row 1: column 1 returns with a NaN target after being outside: its memory is 0.
    assert outs[1].processed_weights_row.tolist() == [1.0, 0.0]
    # Row 2 trades row 0's filled weights (1, 0) against its own masked returns.
    assert outs[2].portfolio_return == pytest.approx(0.3)
    assert outs[2].processed_weights_row.tolist() == [0.5, 0.0]


def test_infinite_and_nan_weights_in_the_row_tallies():
    """An infinite weight is the column's memory and the row's largest weight
    but counts in neither the absolute sum nor the long and short counts; a
    NaN target whose memory is NaN stays NaN and leaves the largest weight."""
    era = make_era(epoch_start_row=1)
    _, state, _ = bt.backtest_live(np.zeros(7), np.zeros(7), np.ones(7), {}, era, None, start_of_stream=True)
    w = np.array([np.inf, -np.inf, 0.25, -0.5, 0.0, -0.0, 2.0])
    res, state, inter = bt.backtest_live(w, np.zeros(7), np.ones(7), {}, era, state)
    assert inter.max_weight == np.inf
    assert (res.stats.long_count, res.stats.short_count, res.stats.abs_weight_sum_mean) == (2.0, 1.0, 2.75)
    assert state.ffill_last_valid_weights[:2].tolist() == [np.inf, -np.inf]
    state.ffill_last_valid_weights[:] = np.nan
    res, state, inter = bt.backtest_live(np.array([np.nan, 0.5, -3.0, np.nan, 1.0, np.nan, np.nan]),
                                         np.zeros(7), np.ones(7), {}, era, state)
    assert np.isnan(inter.processed_weights_row[[0, 3, 5, 6]]).all()
    assert inter.max_weight == 3.0 and np.isnan(inter.turnover) and np.isnan(inter.delta_exposure)
    assert (res.stats.long_count, res.stats.short_count) == (2.0, 1.0)
    assert res.stats.abs_weight_sum_mean == (2.75 + 4.5) / 2


class Doubler(BasePnlEngine):
    """A PnL engine that reports twice the lagged gross PnL, and its tick."""

    name = "doubler"
    column_labels = ("double", "tick")

    def compute_tick(self, filled, returns, pnl_row, liquidity, universe, era, fm, state):
        state["t"] = state.get("t", 0) + 1
        return np.array([2.0 * np.nansum(pnl_row), float(state["t"])]), state


def random_inputs(rng, t=40, n=12):
    w = rng.normal(size=(t, n))
    w[rng.random((t, n)) < 0.1] = np.nan
    r = rng.normal(scale=0.01, size=(t, n))
    u = (rng.random((t, n)) < 0.85).astype(float)
    dv = rng.uniform(1e5, 1e6, size=(t, n))
    return w, r, u, dv


def engine_era():
    return make_era(
        pnl_engines=[entry("dbl", "doubler")],
        cost_engines=[entry("fee", "fee_rate", {"rate": 0.001}, breakdown=True),
                      entry("tc", "dealfriction", {"dollar_volume_feature": "dollar_volume",
                                                  "volatility_lookback": 3, "adv_lookback": 3})],
        buffer_duration_minutes=10, signal_shift=1, epoch_start_row=5)


REGISTRY = {"doubler": Doubler()}


def run_stream(w, r, u, dv, era, split=None):
    state, results = None, []
    for t in range(len(w)):
        if split is not None and t == split:
            state = pickle.loads(pickle.dumps(state))
        res, state = bt.backtest(w[t], r[t], u[t], None, era, state=state, start_of_stream=t == 0,
                                 auxiliary_data={"dollar_volume": dv[t]}, return_state=True,
                                 pnl_engine_registry=REGISTRY)
        results.append(res)
    return results, state


def test_stream_batch_live_and_resumed_agree(rng):
    w, r, u, dv = random_inputs(rng)
    era = engine_era()
    batch, batch_state = bt.backtest(w, r, u, None, era, return_series=True,
                                     auxiliary_data={"dollar_volume": dv}, return_state=True,
                                     pnl_engine_registry=REGISTRY)
    stream, stream_state = run_stream(w, r, u, dv, era)
    resumed, _ = run_stream(w, r, u, dv, era, split=17)
    pnl_stream = np.vstack([res.pnl_matrix for res in stream])
    assert np.array_equal(batch.pnl_matrix, pnl_stream)
    assert np.array_equal(pnl_stream, np.vstack([res.pnl_matrix for res in resumed]))
    assert batch.stats == stream[-1].stats == resumed[-1].stats
    assert batch.per_column_stats == stream[-1].per_column_stats
    assert batch.passed == stream[-1].passed
    labels = batch_state._row_context.column_labels
    assert labels[:3] == ["gross_returns", "dbl_double", "dbl_tick"]
    assert labels[-1] == "fee_fee" and len(labels) == 3 * 3 + 1
    # The gross column is the lagged filled weights times the masked returns.
    filled = np.zeros_like(w)
    memory = np.zeros(w.shape[1])
    for t in range(len(w)):
        row = np.where(np.isnan(w[t]), memory, w[t])
        inside = u[t] != 0
        memory = np.where(inside & ~np.isnan(w[t]), w[t], memory)
        filled[t] = np.where(inside, row, 0.0)
    expected = np.zeros(len(w))
    for t in range(1, len(w)):
        products = filled[t - 1] * np.where(u[t] != 0, r[t], 0.0)
        expected[t] = sum(p for p in products if not np.isnan(p))
    np.testing.assert_allclose(batch.pnl_matrix[:, 0], expected, rtol=1e-14, atol=1e-18)
    np.testing.assert_allclose(batch.pnl_matrix[:, 1], 2 * expected, rtol=1e-13, atol=1e-18)
    # Net columns: base minus each engine's summed cost; fee cost = rate x traded weight.
    traded = np.abs(filled - np.vstack([np.zeros(w.shape[1]), filled[:-1]])).sum(axis=1)
    active = (traded > 0) | (np.abs(filled).sum(axis=1) > 0)
    np.testing.assert_allclose(batch.pnl_matrix[:, 3], np.where(active, expected - 0.001 * traded, expected),
                               rtol=1e-12, atol=1e-15)


def test_mid_epoch_change_is_refused_also_after_resume(rng):
    w, r, u, dv = random_inputs(rng, t=8)
    era = make_era()
    state = None
    for t in range(4):
        _, state, _ = bt.backtest_live(w[t], r[t], u[t], {}, era, state, start_of_stream=t == 0)
    changed = make_era(annualization_factor=2.0)
    with pytest.raises(bt.BacktestError, match="^Backtest row context changed after epoch "
                                               "accumulation started: "):
        bt.backtest_live(w[4], r[4], u[4], {}, changed, state)
    # A stream restored from a pickle carries no cached context; the guard holds.
    restored = pickle.loads(pickle.dumps(state))
    with pytest.raises(bt.BacktestError, match="^Backtest row context changed after epoch "
                                               "accumulation started: None -> "):
        bt.backtest_live(w[4], r[4], u[4], {}, changed, restored)
    # The same content in a new configuration object continues the stream.
    bt.backtest_live(w[4], r[4], u[4], {}, make_era(), pickle.loads(pickle.dumps(state)))


class Bad(BasePnlEngine):
    name = "bad"
    column_labels = ("x",)

    def __init__(self, result):
        self.result = result

    def compute_tick(self, *args):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result, args[-1]


@pytest.mark.parametrize(
    "result, message",
    [
        (ValueError("boom"), "PnL engine 'b' tick 0 raised: boom"),
        ((1.0,), "PnL engine 'b' tick 0: unexpected return type tuple"),
        ([1.0, 2.0], "PnL engine 'b' tick 0: wrong shape (2,), expected (1,)"),
        ([np.nan], "PnL engine 'b' tick 1: non-finite values"),
    ],
)
def test_pnl_engine_failures(result, message):
    era = make_era(pnl_engines=[entry("b", "bad")], epoch_start_row=1)
    registry = {"bad": Bad(result)}
    state = None
    with pytest.raises(bt.BacktestError) as err:
        for t in range(2):
            _, state, _ = bt._backtest_row_core(W[t], R[t], U[t], {}, era, state,
                                                start_of_stream=t == 0, pnl_engine_registry=registry)
    assert str(err.value) == message


def test_coercions_and_engine_vectors():
    assert bt._coerce_stream_row([1, 2, 3], name="w").dtype == np.float64
    assert bt._coerce_stream_row([[1, 2, 3, 4]], name="w").shape == (4,)
    for value, shape in (([[1, 2], [3, 4]], "(2, 2)"), (3.0, "()")):
        with pytest.raises(ValueError) as err:
            bt._coerce_stream_row(value, name="weights")
        assert str(err.value) == ("weights must be 1D or shape (1, N) for streaming backtest(), got "
                                  "shape " + shape)
    with pytest.raises(ValueError) as err:
        bt._coerce_stream_row_mapping({"dv": [[1, 2], [3, 4]]}, name="liquidity_matrices")
    assert str(err.value).startswith("liquidity_matrices['dv'] must be 1D")
    assert bt._coerce_stream_row_mapping(None, name="x") == {}
    with pytest.raises(ValueError, match="^x must be a mapping$"):
        bt._slice_matrix_row_mapping([1], 0, name="x")
    marker = 3.5
    sliced = bt._slice_matrix_row_mapping({"a": np.arange(6.0).reshape(2, 3), "b": [1.0], "c": marker},
                                          -1, name="x")
    assert sliced["a"].tolist() == [3.0, 4.0, 5.0] and sliced["c"] is marker
    with pytest.raises(bt.BacktestError) as err:
        bt._coerce_engine_vector(np.ones((1, 3)), 3, engine_kind="Cost", engine_name="c", tick=4)
    assert str(err.value) == "Cost engine 'c' tick 4: wrong shape (1, 3), expected (3,)"
    with pytest.raises(bt.BacktestError, match="^Cost engine 'c' tick 4: non-finite values$"):
        bt._coerce_engine_vector([1.0, np.nan], 2, engine_kind="Cost", engine_name="c", tick=4)


def test_driver_input_checks():
    era = make_era()
    with pytest.raises(TypeError, match="^backtest\\(\\) missing required argument: 'epochspec'$"):
        bt.backtest(W, R, U)
    with pytest.raises(ValueError, match=r"^weights must be a 2D \(T, N\) matrix for backtest\(\), got "
                                         r"shape \(3,\)$"):
        bt.backtest(W[0], R, U, epochspec=era)
    with pytest.raises(ValueError, match="^returns are required when use_vault=False$"):
        bt.backtest(W, None, U, epochspec=era)
    with pytest.raises(ValueError, match=r"^returns shape \(2, 3\) does not match weights shape \(3, 3\)$"):
        bt.backtest(W, R[:2], U, epochspec=era)
    with pytest.raises(ValueError, match="^use_vault=True is not supported for streaming backtest"):
        bt.backtest(W[0], R[0], U[0], epochspec=era, start_of_stream=True, use_vault=True)


@pytest.mark.parametrize(
    "shift, epoch_start_row, zero_weights, rows",
    [(1, 1, False, 50), (2, 5, False, 50), (3, 60, False, 50), (1, 1, True, 20), (1, 4, False, 1)],
)
def test_native_matrix_loop_equals_the_row_replay(rng, monkeypatch, shift, epoch_start_row,
                                                  zero_weights, rows):
    w, r, u, _ = random_inputs(rng, t=rows)
    if zero_weights:
        w[:] = 0.0
    r[rng.random(r.shape) < 0.05] = np.nan
    u[rng.random(u.shape) < 0.05] = np.inf
    era = make_era(signal_shift=shift, epoch_start_row=epoch_start_row, annualization_factor=252.0)
    fast = bt.backtest(w, r, u, epochspec=era, return_series=True, return_weights=True)
    monkeypatch.setattr(bt, "_FORCE_ROW_REPLAY", True)
    replay = bt.backtest(w, r, u, epochspec=era, return_series=True, return_weights=True)
    assert np.array_equal(fast.pnl_matrix, replay.pnl_matrix)
    assert np.array_equal(fast.portfolio_returns, replay.portfolio_returns)
    assert np.array_equal(fast.processed_weights, replay.processed_weights)
    assert fast.stats == replay.stats and fast.passed == replay.passed
    assert fast.per_column_stats == replay.per_column_stats
    assert fast.structural_failed == replay.structural_failed


@pytest.mark.parametrize("shift, epoch_start_row", [(1, 1), (2, 4)])
def test_native_gross_engine_loop_equals_the_row_replay(rng, monkeypatch, shift, epoch_start_row):
    from brindlecap import epochspec as es

    w, r, u, dv = random_inputs(rng, t=60, n=15)
    u[rng.random(u.shape) < 0.1] = 0.3  # inside the universe, not active for the engine
    dv[rng.random(dv.shape) < 0.1] = np.nan
    era = make_era(pnl_engines=[entry("lw", "liquidity_weighted_pnl_gross",
                                      {"liquidity_feature": "dv", "bucket_count": 3})],
                   liquidity_features=[es.LiquidityFeature(feature_name="dv")],
                   signal_shift=shift, epoch_start_row=epoch_start_row)
    kwargs = dict(liquidity_matrices={"dv": dv}, epochspec=era, return_series=True,
                  return_weights=True)
    fast = bt.backtest(w, r, u, **kwargs)
    monkeypatch.setattr(bt, "_FORCE_ROW_REPLAY", True)
    replay = bt.backtest(w, r, u, **kwargs)
    assert np.array_equal(fast.pnl_matrix, replay.pnl_matrix)
    assert np.array_equal(fast.portfolio_returns, replay.portfolio_returns)
    assert fast.stats == replay.stats and fast.per_column_stats == replay.per_column_stats
    assert fast.passed == replay.passed and np.any(fast.pnl_matrix[:, 1] != 0.0)


def gross_engine_era(shift=1, epoch_start_row=1):
    from brindlecap import epochspec as es

    return make_era(pnl_engines=[entry("lw", "liquidity_weighted_pnl_gross",
                                       {"liquidity_feature": "dv", "bucket_count": 3})],
                    liquidity_features=[es.LiquidityFeature(feature_name="dv")],
                    signal_shift=shift, epoch_start_row=epoch_start_row)


def assert_native_equals_replay(w, r, u, dv, era):
    kwargs = dict(liquidity_matrices={"dv": dv}, epochspec=era, return_series=True)
    fast = bt.backtest(w, r, u, **kwargs)
    bt._FORCE_ROW_REPLAY = True
    try:
        replay = bt.backtest(w, r, u, **kwargs)
    finally:
        bt._FORCE_ROW_REPLAY = False
    assert fast.pnl_matrix.tobytes() == replay.pnl_matrix.tobytes()
    assert fast.stats == replay.stats and fast.per_column_stats == replay.per_column_stats


def test_liquidity_rankings_carried_between_backtests_serve_only_rows_they_still_fit(rng):
    """The fast path keeps each row's liquidity ranking for the next backtest;
    a ranking the next matrix's liquidity or universe no longer gives (values
    swapped, a new tie, another eligible set of the same size, another shape)
    is ranked afresh, so every result stays the row replay's."""
    era = gross_engine_era()
    w, r, u, dv = random_inputs(rng, t=60, n=15)
    dv = np.round(dv * 4) / 4  # ties, broken by position
    u[rng.random(u.shape) < 0.1] = 0.3
    assert_native_equals_replay(w, r, u, dv, era)
    assert_native_equals_replay(rng.normal(size=w.shape), r, u, dv, era)  # kept rankings
    swapped = dv.copy()
    swapped[::3, [2, 7]] = swapped[::3, [7, 2]] + 1.0
    assert_native_equals_replay(w, r, u, swapped, era)
    tied = dv.copy()
    tied[::2, 4] = tied[::2, 9]
    assert_native_equals_replay(w, r, u, tied, era)
    # Column 1 takes column 0's place among the eligible (its liquidity, and
    # column 0 inside the universe but inactive): the same count and values.
    twin = dv.copy()
    twin[:, 1] = twin[:, 0]
    before = u.copy()
    before[:, 1] = 0.0
    assert_native_equals_replay(w, r, before, twin, era)
    moved = before.copy()
    moved[:, 1] = np.where(before[:, 0] > 0.5, 1.0, 0.0)
    moved[:, 0] = np.where(before[:, 0] > 0.5, 0.3, before[:, 0])
    assert_native_equals_replay(w, r, moved, twin, era)
    assert_native_equals_replay(w[:30], r[:30], u[:30], dv[:30], era)
    assert_native_equals_replay(w, r, u, dv, era)


def test_liquidity_rankings_of_eras_backtested_at_once_on_threads(rng):
    import threading

    era = gross_engine_era()
    cases = []
    for _ in range(4):
        w, r, u, dv = random_inputs(rng, t=80, n=20)
        cases.append((w, r, u, np.round(dv * 2) / 2))
    want = []
    bt._FORCE_ROW_REPLAY = True
    try:
        for w, r, u, dv in cases:
            want.append(bt.backtest(w, r, u, liquidity_matrices={"dv": dv}, epochspec=era,
                                    return_series=True).pnl_matrix.tobytes())
    finally:
        bt._FORCE_ROW_REPLAY = False
    bad = []

    def run(i):
        w, r, u, dv = cases[i]
        for _ in range(15):
            got = bt.backtest(w, r, u, liquidity_matrices={"dv": dv}, epochspec=era, return_series=True)
            if got.pnl_matrix.tobytes() != want[i]:
                bad.append(i)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(cases))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert bad == []


@pytest.mark.parametrize("field", ["portfolio_return_index", "P"])
def test_a_count_past_64_bits_is_refused_naming_it(field):
    era = make_era()
    _, state, _ = bt.backtest_live(W[0], R[0], U[0], {}, era, None, start_of_stream=True)
    context = copy.copy(state._row_context)
    kwargs = {"row_context": context, "trusted_row_context": True}
    if field == "P":
        context.P = 2**70
    else:
        kwargs[field] = 2**70
    with pytest.raises(ValueError, match=f"^{field} is out of range: 1180591620717411303424$"):
        bt._backtest_row_core(W[1], R[1], U[1], {}, era, state, **kwargs)


@pytest.mark.parametrize("count", [2**40, 0, -1, 2])
def test_a_trusted_context_whose_column_count_is_not_its_labels_is_refused(count):
    era = make_era()
    _, state, _ = bt.backtest_live(W[0], R[0], U[0], {}, era, None, start_of_stream=True)
    context = copy.copy(state._row_context)
    context.P = count
    with pytest.raises(ValueError, match=r"^_BacktestRowContext\.P must equal its number of "
                                         rf"column_labels \(1\), got {count}$"):
        bt._backtest_row_core(W[1], R[1], U[1], {}, era, state, row_context=context,
                              trusted_row_context=True)


def _result_fields(res):
    """Every field of a result and of its stats, in the instance's own order
    (the row timing only by its type)."""
    out = []
    for obj in (res, res.stats):
        for key, value in vars(obj).items():
            if key == "stats":
                continue
            if key == "max_backtest_row_elapsed_seconds":
                value = type(value)
            out.append((key, value.tobytes() if isinstance(value, np.ndarray) else value))
    return out


@pytest.mark.parametrize("replace", ["subclass", "init"])
def test_native_core_records_equal_the_records_its_classes_make(rng, monkeypatch, replace):
    """The native core fills its own record classes directly; a class replaced
    on the module, or a replaced __init__, is called by name and makes the
    same records."""
    w, r, u, dv = random_inputs(rng, t=40, n=8)
    kwargs = dict(liquidity_matrices={"dv": dv}, epochspec=gross_engine_era(), return_series=True)
    own = bt.backtest(w, r, u, **kwargs)
    own_class = bt.BacktestResult
    made = []
    for name in ("BacktestStats", "BacktestResult"):
        cls = getattr(bt, name)
        if replace == "subclass":
            stand_in = type(name, (cls,), {"__init__": lambda self, *a, _c=cls, **k: (
                made.append(type(self).__name__), _c.__init__(self, *a, **k))[1]})
            monkeypatch.setattr(bt, name, stand_in)
        else:
            init = cls.__init__
            monkeypatch.setattr(cls, "__init__", lambda self, *a, _i=init, **k: (
                made.append(type(self).__name__), _i(self, *a, **k))[1])
    called = bt.backtest(w, r, u, **kwargs)
    assert made == ["BacktestStats", "BacktestResult"]
    assert _result_fields(own) == _result_fields(called)
    assert own.per_pool_stats == {} and own.per_pool_stats is not called.per_pool_stats
    assert type(own) is own_class and type(called) is bt.BacktestResult
    with pytest.raises(dataclasses.FrozenInstanceError):
        own.stats.avg_turnover = 1.0
    own.passed = False  # the result record is not frozen


@pytest.mark.parametrize("shift", [1, 3])
def test_native_core_empty_state_and_a_replaced_one(rng, monkeypatch, shift):
    """The native core makes the empty state's zeroed buffers itself; a
    get_empty_state replaced on the module is called for them."""
    w, r, u, dv = random_inputs(rng, t=30, n=6)
    kwargs = dict(liquidity_matrices={"dv": dv}, epochspec=gross_engine_era(shift, shift),
                  return_series=True)
    own = bt.backtest(w, r, u, **kwargs)
    calls = []
    original = bt.get_empty_state

    def counting(n, lag):
        calls.append((n, lag))
        return original(n, lag)

    monkeypatch.setattr(bt, "get_empty_state", counting)
    called = bt.backtest(w, r, u, **kwargs)
    assert calls == [(6, shift)]
    assert _result_fields(own) == _result_fields(called)
    monkeypatch.setattr(bt, "_FORCE_ROW_REPLAY", True)
    assert _result_fields(own) == _result_fields(bt.backtest(w, r, u, **kwargs))


@pytest.mark.parametrize("preset", ["sharpe_turnover", "sharpe"])
def test_native_core_statistics_equal_the_package_functions_and_replacements_are_called(
        rng, monkeypatch, preset):
    """The native core's Sharpe ratios, running means and quality scores are
    those of the package's own functions and presets, bit for bit; a function
    or preset replaced where the backtest reads it is called instead."""
    from brindlecap import _figurecalc as fig
    from brindlecap.simulator_engine.statistic_engines import STATISTICS_REGISTRY, presets

    w, r, u, dv = random_inputs(rng, t=50, n=9)
    era = gross_engine_era()
    era.quality_score_preset = preset
    kwargs = dict(liquidity_matrices={"dv": dv}, epochspec=era, return_series=True)
    own = bt.backtest(w, r, u, **kwargs)
    assert own.per_column_stats[f"gross_returns_quality_score"] != 0.0
    calls = []

    def through(name, fn):
        def call(*args):
            calls.append(name)
            return fn(*args)
        return call

    engine = STATISTICS_REGISTRY[preset]
    for owner, name in ((bt, "compute_sharpe_from_moments"), (bt, "finite_running_mean"),
                        (fig, "compute_sharpe_from_mean_std"), (presets, "_finite"),
                        (engine, "compute")):
        monkeypatch.setattr(owner, name, through(name, getattr(owner, name)))
        called = bt.backtest(w, r, u, **kwargs)
        assert name in calls
        assert _result_fields(own) == _result_fields(called)
        monkeypatch.undo()
        calls.clear()
    # A preset of one's own class is called, whatever it computes.
    monkeypatch.setattr(era, "quality_score_preset", type("Mine", (type(engine),), {
        "compute": lambda self, *a: 7.0})())
    assert bt.backtest(w, r, u, **kwargs).per_column_stats["gross_returns_quality_score"] == 7.0
