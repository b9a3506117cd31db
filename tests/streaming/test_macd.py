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
    return pd.DataFrame(x).ewm(span=span, adjust=True, ignore_na=False).mean().to_numpy()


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
