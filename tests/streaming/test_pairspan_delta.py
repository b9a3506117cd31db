"""Two-window deltas: a statistic over `window` rows minus one over `window2` rows."""

import math
import warnings

import numpy as np
import pandas as pd
import pytest

from brindlecap.functions.rotations import _kernels_03 as k

from .conftest import random_matrix, run_rows
from .test_regression import MemoryUtility, same

NAN = math.nan
KINDS = {
    "longitudinal_pairspan_146ecc": ("mean", "mean"),
    "longitudinal_pairspan_4a15b1": ("median", "median"),
    "longitudinal_pairspan_223790": ("min", "min"),
    "longitudinal_pairspan_fc1c5d": ("max", "max"),
    "longitudinal_pairspan_cc03e2": ("std", "std"),
    "longitudinal_pairspan_83e5ff": ("mean", "median"),
    "longitudinal_pairspan_159539": ("min", "mean"),
    "longitudinal_pairspan_6889dc": ("max", "mean"),
    "longitudinal_pairspan_952db8": ("min", "median"),
    "longitudinal_pairspan_e2ae26": ("max", "median"),
}
CLASSES = [getattr(k, name) for name in KINDS]


def pandas_stat(x, window, kind):
    r = pd.DataFrame(x).rolling(window, min_periods=2 if kind == "std" else 1)
    return getattr(r, kind)().to_numpy().copy()


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
@pytest.mark.parametrize("window,window2", [(6, 3), (3, 8), (4, 4)])
def test_delta_matches_pandas_and_reference(rng, cls, window, window2):
    x = random_matrix(rng, t=40, n=5, nan_share=0.2)
    x[:, -1] = NAN
    x[5:15, 0] = 2.5  # constant stretch
    k1, k2 = KINDS[cls.__name__]
    want = pandas_stat(x, window, k1) - pandas_stat(x, window2, k2)
    want[np.isnan(x)] = NAN
    got = run_rows(cls(window, 5, window2), x)
    same(got, want, rtol=1e-9, atol=1e-9)
    same(got, cls(window, 5, window2).batch_reference(x), rtol=1e-9, atol=1e-9)
    if window == window2 and k1 == k2:
        assert (got[~np.isnan(got)] == 0.0).all()


def test_worked_example():
    got = run_rows(k.longitudinal_pairspan_159539(3, 1, 2), [4.0, NAN, 1.0, 2.0, 6.0])[:, 0]
    same(got, [0.0, NAN, 0.0, -0.5, -3.0], rtol=0, atol=0)


def test_infinite_values_are_ordinary_in_the_scans():
    # min/max over a window holding only infinities report the infinity, not a sentinel
    w = k._RollingWindowState(3, 2)
    w.update(np.array([math.inf, -math.inf]))
    w.update(np.array([NAN, NAN]))
    lo, hi = np.empty(2), np.empty(2)
    w.min_all(lo)
    w.max_all(hi)
    assert lo.tolist() == [math.inf, -math.inf] and hi.tolist() == [math.inf, -math.inf]
    w.reset()
    w.min_all(lo)
    assert np.isnan(lo).all()
    sw = k._RollingWindowState(3, 2, True)
    sw.update(np.array([math.inf, -math.inf]))
    sw.max_all(hi)
    assert hi.tolist() == [math.inf, -math.inf]


def test_overflowing_difference_is_nan():
    x = np.array([[1e308], [-1e308]])
    got = run_rows(k.longitudinal_pairspan_6889dc(2, 1, 1), x)[:, 0]
    assert got[0] == 0.0 and math.isnan(got[1])  # 1e308 - (-1e308) overflows


@pytest.mark.parametrize(
    "args,message",
    [
        ((0, 2), "Window 0 out of valid range [1, 10080]"),
        ((5, 2, 10081), "Window2 10081 out of valid range [1, 10080]"),
        ((0, 2, 0), "Window 0 out of valid range [1, 10080]"),
    ],
)
def test_window_ranges(args, message):
    with pytest.raises(ValueError) as err:
        k.longitudinal_pairspan_146ecc(*args)
    assert str(err.value) == message


def test_constructor_and_properties():
    op = k.longitudinal_pairspan_83e5ff(20, 100)
    assert op._window2 == 5 and op._w2.use_sorted and not op._w1.use_sorted
    assert k.longitudinal_pairspan_cc03e2(3, 2).min_periods == 2
    assert all(c(3, 2).min_periods == 1 for c in CLASSES if c.__name__ != "longitudinal_pairspan_cc03e2")
    with pytest.raises(TypeError):
        k.longitudinal_pairspan_146ecc(3, 2, extra=1)
    w = k._RollingWindowState(3, 2)
    with pytest.raises(AttributeError):
        w.other = 1


@pytest.mark.parametrize("cls", [CLASSES[0], CLASSES[1], CLASSES[4], CLASSES[7]],
                         ids=lambda c: c.__name__)
def test_state_checkpoint_reset_resize(rng, cls):
    x = random_matrix(rng, t=30, n=3, nan_share=0.2)
    whole = run_rows(cls(5, 3, 3), x)
    a = cls(5, 3, 3)
    run_rows(a, x[:11])
    state = a.get_state()
    assert list(state) == ["w1", "w2"]
    b = cls(5, 3, 3)
    b.set_state(state)
    same(run_rows(b, x[11:]), whole[11:], rtol=0, atol=0)
    util = MemoryUtility()
    a.checkpoint(util)
    c = cls(5, 3, 3)
    assert c.recover(util) is True
    same(run_rows(c, x[11:]), whole[11:], rtol=0, atol=0)
    assert cls(5, 3, 3).recover(MemoryUtility()) is False
    with pytest.raises(ValueError) as err:
        a.resize(3)
    assert str(err.value) == "resize() only supports growth. Current N_alloc=3, requested=3."
    a.resize(4)
    wide = np.full((19, 4), NAN)
    wide[:, :3] = x[11:]
    same(run_rows(a, wide)[:, :3], whole[11:], rtol=0, atol=0)
    a._reset()
    assert not a._inst_ready().any()


def test_unsorted_state_restores_into_sorted_window(rng):
    x = random_matrix(rng, t=12, n=3, nan_share=0.2)
    plain, sorted_ = k._RollingWindowState(4, 3), k._RollingWindowState(4, 3, True)
    for row in x:
        plain.update(row)
        sorted_.update(row)
    restored = k._RollingWindowState(4, 3, True)
    restored.set_state(plain.get_state())
    np.testing.assert_array_equal(restored.sorted_lens, sorted_.sorted_lens)
    a, b = np.empty(3), np.empty(3)
    restored.median_all(a)
    plain.median_all(b)
    same(a, b, rtol=0, atol=0)


def test_family_table_delta_entries():
    table = k.PAIRSPAN_ROTATIONS
    assert list(table) == list(KINDS) + ["longitudinal_pairspan_5c9dcb",
                                         "longitudinal_pairspan_a728b8",
                                         "longitudinal_pairspan_c9d5d2",
                                         "longitudinal_pairspan_75f0f7"]
    for name in KINDS:
        entry = table[name]
        assert entry["schema"] is k._WINDOW_WINDOW2_SCHEMA and entry["subfamily"] == "pairspan"
        op = entry["factory"](7, 2, unknown=3)
        assert type(op).__name__ == name and op._window2 == 5 and op.stateful
    with pytest.raises(TypeError):
        table[next(iter(KINDS))]["factory"](7)


def test_module_kernels(rng):
    n, w = 3, 4
    x = random_matrix(rng, t=9, n=n, nan_share=0.3)
    ring, valid = np.zeros((w, n)), np.zeros((w, n), np.uint8)
    rs, rq, nobs = np.zeros(n), np.zeros(n), np.zeros(n, np.int64)
    sd, sl = np.zeros((n, w)), np.zeros(n, np.int64)
    state = k._RollingWindowState(w, n, True)
    for t, row in enumerate(x):
        k._dispatch_update_ring_sorted(row, ring, valid, rs, rq, nobs, sd, sl, n, w, t % w,
                                       min(t, w))
        state.update(row)
    np.testing.assert_array_equal(ring, state.ring)
    np.testing.assert_array_equal(sl, state.sorted_lens)
    lo, lo_scan = np.empty(n), np.empty(n)
    k._dispatch_sorted_stat_output(sd, sl, lo, n, w, 0)
    k._dispatch_min_scan(ring, valid, lo_scan, n, w, len(x), w)
    same(lo, lo_scan, rtol=0, atol=0)
    vals = np.where(valid, ring, np.nan)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        want = np.nanmedian(vals, axis=0)
    same(k._fast_median_axis0(vals, w), want, rtol=0, atol=0)
    out = np.empty(n)
    k._dispatch_delta_mean_mean(x[-1], rs, nobs, rs, nobs, out, n, w, w)
    assert ((out == 0.0) | np.isnan(out)).all()
    for bad in [dict(pos=w, count=0), dict(pos=0, count=w + 1)]:
        with pytest.raises(ValueError):
            k._dispatch_update_ring(x[0], ring, valid, rs, rq, nobs, n, w, bad["pos"], bad["count"])
    with pytest.raises(ValueError):
        k._dispatch_update_ring(x[0], ring[:2], valid, rs, rq, nobs, n, w, 0, 0)
    with pytest.raises(ValueError):
        k._dispatch_min_scan(ring, valid, out, n, w, 0, w + 1)
