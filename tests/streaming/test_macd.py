"""MACD operators: two skip-and-renormalise exponential means per instrument."""

import math

import numpy as np
import pandas as pd
import pytest

from brindlecap.functions.rotations import _kernels_03 as k

from .conftest import random_matrix, run_rows
from .test_regression import MemoryUtility, same

NAN = math.nan
LINE = k.longitudinal_pairspan_5c9dcb


def ewm_skip(x, span):
    """Exponential mean over the present values, missing rows ageing the past."""
    return pd.DataFrame(x).ewm(span=span, adjust=True, ignore_na=False).mean().to_numpy().copy()


def pandas_macd(x, window, fast):
    out = ewm_skip(x, fast) - ewm_skip(x, window)
    out[np.isnan(x)] = NAN
    return out


@pytest.mark.parametrize("window,fast", [(26, 12), (5, 9), (1, 3), (7, 7)])
def test_line_matches_pandas_and_reference(rng, window, fast):
    x = random_matrix(rng, t=60, n=5, nan_share=0.2)
    x[:, -1] = NAN
    x[:25, 0] = NAN  # a long missing run before the first value
    got = run_rows(LINE(window, 5, fast), x)
    same(got, pandas_macd(x, window, fast))
    same(got, LINE(window, 5, fast).batch_reference(x), rtol=1e-12, atol=1e-12)
    if window == fast:
        assert (got[~np.isnan(got)] == 0.0).all()


def test_line_worked_example():
    # alpha slow 0.5, fast 1.0: row 3 is 3 - (0.25 * 1 + 3) / 1.25
    got = run_rows(LINE(3, 1, 1), [1.0, NAN, 3.0])[:, 0]
    assert got[0] == pytest.approx(0.0, abs=1e-15)
    assert math.isnan(got[1])
    assert got[2] == pytest.approx(0.4, rel=1e-12)


def test_fresh_nan_keeps_state_zero_and_not_ready():
    op = LINE(4, 2)
    run_rows(op, [[NAN, 2.0]])
    assert op._S_slow[0] == 0.0 and op._Z_slow[0] == 0.0 and op._Z_fast[0] == 0.0
    assert op._inst_ready().tolist() == [False, True]


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        ((0, 2), {}, "Window 0 out of valid range [1, 10080]"),
        ((10081, 2), {}, "Window 10081 out of valid range [1, 10080]"),
        ((5, 2, 0), {}, "fast_window 0 out of valid range [1, 10080]"),
        ((5, 2, 12), {"window_fast": 0}, "fast_window 0 out of valid range [1, 10080]"),
    ],
)
def test_window_ranges(args, kwargs, message):
    with pytest.raises(ValueError) as err:
        LINE(*args, **kwargs)
    assert str(err.value) == message


def test_alias_and_constants():
    op = LINE(10080, 2, 12, window_fast=5)
    assert op._fast_window == 5 and op._alpha_fast == 2.0 / 6.0
    assert op._lambda_slow == 1.0 - 2.0 / 10081.0
    assert op.stateful is True and op.min_periods == 1 and op.arity == 1
    assert LINE(1, 1)._alpha_slow == 1.0


def test_state_round_trip_checkpoint_and_resize(rng):
    x = random_matrix(rng, t=30, n=4, nan_share=0.2)
    whole = run_rows(LINE(6, 4, 3), x)
    a = LINE(6, 4, 3)
    run_rows(a, x[:12])
    state = a.get_state()
    assert list(state) == ["S_slow", "Z_slow", "S_fast", "Z_fast", "count"]
    assert state["count"] == 12
    state["S_slow"][:] = 99.0  # a copy: the operator is unchanged
    state = a.get_state()
    b = LINE(6, 4, 3)
    b.set_state(state)
    same(run_rows(b, x[12:]), whole[12:], rtol=0, atol=0)

    util = MemoryUtility()
    a.checkpoint(util)
    c = LINE(6, 4, 3)
    assert c.recover(util) is True
    same(run_rows(c, x[12:]), whole[12:], rtol=0, atol=0)

    broken = dict(state)
    del broken["count"]
    d = LINE(6, 4, 3)
    with pytest.raises(KeyError):
        d.set_state(broken)
    util.saved[d._name] = broken
    assert d.recover(util) is False
    assert not d._S_slow.any() and d._count == 0
    assert LINE(6, 4, 3).recover(MemoryUtility()) is False

    with pytest.raises(ValueError) as err:
        a.resize(4)
    assert str(err.value) == "resize() only supports growth. Current N_alloc=4, requested=4."
    kept = a.get_state()
    a.resize(6)
    assert a._n_alloc == 6 and len(a._macd_buf) == 6
    np.testing.assert_array_equal(a._S_slow[:4], kept["S_slow"])
    assert not a._Z_fast[4:].any()


def test_pair_update_kernel_checks_lengths():
    z = np.zeros(3)
    assert k._dispatch_macd_pair_update(z, z.copy(), z.copy(), z.copy(), z.copy(), z.copy(),
                                        0.5, 0.5, 1.0, 0.0, 0) == 0
    assert k._dispatch_macd_pair_update(z, z.copy(), z.copy(), z.copy(), z.copy(), z.copy(),
                                        0.5, 0.5, 1.0, 0.0, -3) == 0
    with pytest.raises(ValueError):
        k._dispatch_macd_pair_update(z, z.copy(), z.copy(), z.copy(), np.zeros(2), z.copy(),
                                     0.5, 0.5, 1.0, 0.0, 3)
    with pytest.raises(ValueError, match="dtype"):
        k._dispatch_macd_pair_update(z.astype(np.float32), z, z, z, z, z, 0.5, 0.5, 1.0, 0.0, 3)


SIGNAL, HIST, SIGNS = (k.longitudinal_pairspan_a728b8, k.longitudinal_pairspan_c9d5d2,
                       k.longitudinal_pairspan_75f0f7)


def pandas_signal(x, window, fast, signal):
    macd = pandas_macd(x, window, fast)
    sig = ewm_skip(macd, signal)
    sig[np.isnan(x)] = NAN
    return macd, sig


@pytest.mark.parametrize("window,fast,signal,hist", [(26, 12, 9, 5), (3, 1, 3, 2), (5, 8, 1, 1)])
def test_signal_histogram_and_sign_count(rng, window, fast, signal, hist):
    x = random_matrix(rng, t=60, n=5, nan_share=0.2)
    x[:, -1] = NAN
    x[:20, 0] = NAN
    macd, sig = pandas_signal(x, window, fast, signal)
    got_sig = run_rows(SIGNAL(window, 5, fast, signal), x)
    got_hist = run_rows(HIST(window, 5, fast, signal), x)
    got_signs = run_rows(SIGNS(window, 5, fast, signal, hist), x)
    same(got_sig, sig)
    same(got_hist, macd - sig)
    # the window count of the signs of our own histogram, summed by pandas
    signs = pd.DataFrame(np.sign(got_hist)).fillna(0.0).rolling(hist, min_periods=1).sum()
    want = signs.to_numpy().copy()
    want[np.isnan(x)] = NAN
    same(got_signs, want, rtol=0, atol=0)
    for cls, got in ((SIGNAL, got_sig), (HIST, got_hist)):
        same(got, cls(window, 5, fast, signal).batch_reference(x), rtol=1e-12, atol=1e-12)
    same(got_signs, SIGNS(window, 5, fast, signal, hist).batch_reference(x), rtol=0, atol=0)


def test_signal_worked_examples():
    x = [1.0, NAN, 3.0, 2.0, 1.0]
    sig = run_rows(SIGNAL(3, 1, 1, 3), x[:3])[:, 0]
    hist = run_rows(HIST(3, 1, 1, 3), x[:3])[:, 0]
    assert sig[0] == pytest.approx(0.0, abs=1e-15) and math.isnan(sig[1])
    assert sig[2] == pytest.approx(0.32, rel=1e-12)
    assert hist[2] == pytest.approx(0.08, rel=1e-9) and math.isnan(hist[1])
    counts = run_rows(SIGNS(3, 1, 1, 3, 2), x)[:, 0]
    assert counts[1] != counts[1]
    assert counts[[0, 2, 3, 4]].tolist() == [0.0, 1.0, 0.0, -2.0]


@pytest.mark.parametrize(
    "cls,args,kwargs,message",
    [
        (SIGNAL, (5, 2, 12, 0), {}, "signal_window 0 out of valid range [1, 10080]"),
        (HIST, (5, 2, 12, 9), {"window_signal": 10081},
         "signal_window 10081 out of valid range [1, 10080]"),
        (SIGNS, (5, 2, 0, 0, 0), {}, "fast_window 0 out of valid range [1, 10080]"),
        (SIGNS, (5, 2, 12, 9, 0), {}, "window_hist 0 out of valid range [1, 10080]"),
    ],
)
def test_signal_parameter_ranges(cls, args, kwargs, message):
    with pytest.raises(ValueError) as err:
        cls(*args, **kwargs)
    assert str(err.value) == message


def test_signal_alias():
    op = SIGNAL(5, 2, 12, 9, window_signal=4)
    assert op._signal_window == 4 and op._alpha_signal == 0.4
    assert SIGNS(5, 2, window_hist=10080)._hist_sign_ring.shape == (10080, 2)


@pytest.mark.parametrize("cls,extra", [(SIGNAL, ()), (HIST, ()), (SIGNS, (3,))])
def test_signal_state_round_trip_reset_and_resize(rng, cls, extra):
    x = random_matrix(rng, t=30, n=3, nan_share=0.2)
    whole = run_rows(cls(6, 3, 3, 4, *extra), x)
    a = cls(6, 3, 3, 4, *extra)
    run_rows(a, x[:13])
    state = a.get_state()
    keys = ["S_slow", "Z_slow", "S_fast", "Z_fast", "count", "S_signal", "Z_signal"]
    if cls is SIGNS:
        keys += ["hist_sign_ring", "hist_valid_ring", "hist_running_sum", "hist_valid_count",
                 "hist_pos", "hist_count"]
        state["hist_pos"] = float(state["hist_pos"])
    assert list(state) == keys
    b = cls(6, 3, 3, 4, *extra)
    b.set_state(state)
    if cls is SIGNS:
        assert type(b._hist_pos) is int
    same(run_rows(b, x[13:]), whole[13:], rtol=0, atol=0)

    util = MemoryUtility()
    a.checkpoint(util)
    c = cls(6, 3, 3, 4, *extra)
    assert c.recover(util) is True
    same(run_rows(c, x[13:]), whole[13:], rtol=0, atol=0)

    # growth in the middle: old columns go on exactly, the new one starts empty
    a.resize(5)
    wide = np.full((17, 5), NAN)
    wide[:, :3] = x[13:]
    wide[5:, 3] = 1.5
    grown = run_rows(a, wide)
    same(grown[:, :3], whole[13:], rtol=0, atol=0)
    assert np.isnan(grown[:5, 3]).all() and np.isnan(grown[:, 4]).all()
    assert grown[5, 3] == pytest.approx(0.0, abs=1e-12)

    a._reset()
    assert not a._S_signal.any() and a._count == 0
    if cls is SIGNS:
        assert not a._hist_valid_ring.any() and a._hist_pos == 0 and a._hist_count == 0
    same(run_rows(a, wide), run_rows(cls(6, 5, 3, 4, *extra), wide), rtol=0, atol=0)


def test_sign_sum_kernel_refuses_a_position_outside_the_ring():
    n, w = 2, 3
    v = np.zeros(n)
    args = [v, v.copy(), v.copy(), np.zeros((w, n)), np.zeros((w, n), np.uint8), v.copy(),
            np.zeros(n, np.int64), v.copy(), 0.5, 0.5, n, w]
    for pos, count in [(3, 0), (-1, 0), (0, 4)]:
        with pytest.raises(ValueError):
            k._dispatch_histogram_sign_sum(*args, pos, count)
    with pytest.raises(ValueError):
        k._dispatch_histogram_sign_sum(*args[:3], np.zeros((w - 1, n)), *args[4:], 0, 0)
    assert k._dispatch_histogram_sign_sum(*args, 2, 3) == 0


def test_family_table():
    table = k.PAIRSPAN_ROTATIONS
    macd = [LINE, SIGNAL, HIST, SIGNS]
    assert [n for n in table if table[n]["subfamily"] == "macd"] == [c.__name__ for c in macd]
    for cls in macd:
        entry = table[cls.__name__]
        assert list(entry) == ["factory", "schema", "subfamily"]
        op = entry["factory"](26, 3, unknown=1)
        assert type(op) is cls and op._name == cls.__name__ and op.arity == 1 and op.stateful
        assert op._fast_window == 12 and op.window == 26
        with pytest.raises(TypeError):
            entry["factory"](26)
    assert table[LINE.__name__]["schema"] is k._MACD_SCHEMA
    assert table[SIGNAL.__name__]["schema"] is table[HIST.__name__]["schema"]
    op = table[SIGNS.__name__]["factory"](26, 3, window_fast=4, window_signal=3)
    assert (op._fast_window, op._signal_window, op._window_hist) == (4, 3, 5)
    schema = k._MACD_SIGNAL_COUNT_SCHEMA
    assert list(schema) == ["window", "fast_window", "window_fast", "signal_window",
                            "window_signal", "window_hist"]
    assert "default" not in schema["window"] and schema["window_signal"]["type"] == ["int", "null"]
    assert "min" not in schema["window_fast"] and schema["window_hist"]["default"] == 5
    assert list(k._WINDOW_WINDOW2_SCHEMA) == ["window", "window2"]
