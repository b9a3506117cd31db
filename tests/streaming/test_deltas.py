"""Delta operators: look-back changes against the input W rows back, and the
current input against the rolling mean, median, minimum and maximum."""

import math

import numpy as np
import pandas as pd
import pytest

from brindlecap.functions.rotations import _kernels_07 as k

from numeric_support import same

from .conftest import (bits_equal, check_reset_as_new, check_restore_all_or_nothing,
                       check_round_trip, check_runs_rebuilt, random_matrix, run_rows)

NAN = math.nan
LN = math.log
PCT, DIFF, LOGRET, LOG1P_ABS, SIGNED = (k.longitudinal_deltas_d02e4b,
                                        k.longitudinal_deltas_6150f8,
                                        k.longitudinal_deltas_5f34f8,
                                        k.longitudinal_deltas_43f395,
                                        k.longitudinal_deltas_a4bf48)
MEAN, MEDIAN, MIN, MAX = (k.longitudinal_deltas_bc10c9, k.longitudinal_deltas_620f9f,
                          k.longitudinal_deltas_81091b, k.longitudinal_deltas_5d2004)
LOOKBACK = [PCT, DIFF, LOGRET, LOG1P_ABS, SIGNED]
WINDOWED = [MEAN, MEDIAN, MIN, MAX]
ALL = LOOKBACK + WINDOWED


def column(cls, values, window):
    return run_rows(cls(window, 1), np.array(values, dtype=float))[:, 0]


SERIES = [100, 110, 121, 0, 50, 7]


@pytest.mark.parametrize("cls,values,window,want", [
    (PCT, SERIES, 2, [NAN, NAN, 0.21, -1.0, 50 / 121 - 1, NAN]),
    (DIFF, SERIES, 2, [NAN, NAN, 21, -110, -71, 7]),
    (LOGRET, SERIES, 2, [NAN, NAN, LN(1.21), NAN, LN(50 / 121), NAN]),
    (LOG1P_ABS, SERIES, 2, [NAN, NAN, LN(22), LN(111), LN(72), LN(8)]),
    (SIGNED, SERIES, 2, [NAN, NAN, LN(22), -LN(111), -LN(72), LN(8)]),
    (DIFF, [1, 2, NAN, 4, 4], 1, [NAN, 1, NAN, NAN, 0]),
    (LOGRET, [1, -2, -1, -3, 1, -1], 1, [NAN, -LN(2), LN(0.5), LN(3), LN(3), -0.0]),
    (SIGNED, [2, 2, 5, 2], 1, [NAN, 0.0, LN(4), -LN(4)]),
    (MEAN, [1, 2, 3, 4, NAN, 6, 7, 8], 3, [0.0, 0.5, 1.0, 1.0, NAN, 1.0, 0.5, 1.0]),
    (MEAN, [5, NAN, 7], 1, [0.0, NAN, 0.0]),
    (MEAN, [NAN, NAN, 3, 5], 2, [NAN, NAN, 0.0, 1.0]),
    (MEAN, [1, NAN, NAN, 5], 2, [0.0, NAN, NAN, 0.0]),
    (MIN, [1, 2, NAN, 3], 2, [0.0, 1.0, NAN, 0.0]),
    (MEDIAN, [1, 2, 3, 4], 4, [0.0, 0.5, 1.0, 1.5]),
    (MEDIAN, [5, 5, 5, 1], 3, [0.0, 0.0, 0.0, -4.0]),
    (MIN, [5, 5, 5, 1], 3, [0.0, 0.0, 0.0, 0.0]),
    (MAX, [5, 5, 5, 1], 3, [0.0, 0.0, 0.0, -4.0]),
])
def test_worked_examples(cls, values, window, want):
    same(column(cls, values, window), want)


def test_log_return_of_opposite_signs_is_minus_the_log_of_the_magnitude():
    got = column(LOGRET, [1.0, -1.0], 1)
    assert got[1] == 0.0 and math.copysign(1.0, got[1]) == -1.0


def expected(cls, x, window):
    """pandas: the change against shift(W), or x minus the rolling statistic
    with one observation at least."""
    df = pd.DataFrame(x)
    if cls in WINDOWED:
        roll = df.rolling(window, min_periods=1)
        stat = {MEAN: roll.mean, MEDIAN: roll.median, MIN: roll.min, MAX: roll.max}[cls]()
        return (df - stat).where(df.notna()).to_numpy()
    old = df.shift(window).to_numpy()
    new = x
    with np.errstate(all="ignore"):
        out = {
            PCT: lambda: np.where(old == 0, np.nan, new / old - 1.0),
            DIFF: lambda: new - old,
            LOGRET: lambda: np.where(new * old < 0, -np.log(np.abs(new / old)),
                                     np.log(new / old)),
            LOG1P_ABS: lambda: np.log1p(np.abs(new - old)),
            SIGNED: lambda: np.sign(new - old) * np.log1p(np.abs(new - old)),
        }[cls]()
    out = np.where(np.isfinite(out), out, np.nan)
    return out


@pytest.mark.parametrize("window", [1, 2, 3, 7, 41])
@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_random_rows_agree_with_the_reference_and_pandas(cls, window, rng):
    x = random_matrix(rng, t=40, n=5)
    x[rng.random(x.shape) < 0.05] = 0.0
    op = cls(window, 5)
    got = run_rows(op, x)
    np.testing.assert_allclose(got, op.batch_reference(x), rtol=1e-9, atol=1e-12,
                               equal_nan=True)
    np.testing.assert_allclose(got, expected(cls, x, window), rtol=1e-8, atol=1e-10,
                               equal_nan=True)


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_state_round_trip_continues_bit_for_bit(cls, rng):
    check_round_trip(cls, rng)


@pytest.mark.parametrize("cls", [MEDIAN, MIN, MAX], ids=lambda c: c.__name__)
def test_sorted_runs_are_rebuilt_from_the_ring_when_missing_or_inconsistent(cls, rng):
    check_runs_rebuilt(cls, rng)


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
@pytest.mark.parametrize("key,value", [
    ("count", 4),
    ("head", -1),
    ("ring", np.zeros((2, 4))),
])
def test_restore_is_all_or_nothing(cls, key, value, rng):
    check_restore_all_or_nothing(cls, rng, key, value)


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_resize_keeps_old_columns_and_new_ones_start_empty(cls, rng):
    x = random_matrix(rng, t=20, n=5)
    a, b = cls(2, 3), cls(2, 3)
    run_rows(a, x[:6, :3])
    run_rows(b, x[:6, :3])
    b.resize(5)
    got = run_rows(b, x[6:])
    assert bits_equal(got[:, :3], run_rows(a, x[6:, :3]))
    fresh = run_rows(cls(2, 2), x[6:, 3:])
    if cls in LOOKBACK:
        # no input W rows back for a new column: NaN until it has its own
        assert np.isnan(got[:2, 3:]).all()
        assert bits_equal(got[2:, 3:], fresh[2:])
    else:
        assert bits_equal(got[:, 3:], fresh)


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_reset_behaves_as_a_new_operator(cls, rng):
    check_reset_as_new(cls, rng)


def test_class_attributes_table_and_constructor_checks():
    assert list(k.DELTA_ROTATIONS) == [c.__name__ for c in ALL]
    assert all(e["schema"] is k._WINDOW_SCHEMA for e in k.DELTA_ROTATIONS.values())
    assert k._WINDOW_SCHEMA == {"window": {"type": "int", "min": 1, "max": 10080}}
    assert all(c.arity == 1 and c._name == c.__name__ for c in ALL)
    op = k.DELTA_ROTATIONS["longitudinal_deltas_620f9f"]["factory"](5, 10, extra=1)
    assert isinstance(op, MEDIAN) and op.window == 5 and op._n_alloc == 10
    assert [PCT(1, 1).min_periods, PCT(10080, 1).min_periods, MEAN(4, 1).min_periods] == [
        2, 10081, 1]
    for bad in (0, 10081):
        with pytest.raises(ValueError, match=rf"Window {bad} out of valid range \[1, 10080\]"):
            k.DELTA_ROTATIONS["longitudinal_deltas_620f9f"]["factory"](bad, 1)
    with pytest.raises(TypeError):
        DIFF(2, 1, 3)
    assert [c._stat_code for c in (MEDIAN, MIN, MAX)] == [2, 0, 1]


def test_not_ready_rows_blank_the_whole_output_buffer():
    op = DIFF(2, 2)
    out = np.zeros(4)
    assert op.compute([np.ones(2)], None, None, out, 1) == 0
    assert np.isnan(out).all() and op._total_steps == 1 and not op._lookback_ready


def f64(*v):
    return np.array(v, dtype=np.float64)


@pytest.mark.parametrize("name,want", [
    ("_dispatch_pct_change", [1.0, NAN, NAN]),
    ("_dispatch_difference", [1.0, 3.0, NAN]),
    ("_dispatch_log_return", [LN(2), NAN, NAN]),
    ("_dispatch_log1p_abs_diff", [LN(2), LN(4), NAN]),
    ("_dispatch_signed_log1p_diff", [LN(2), LN(4), NAN]),
])
def test_look_back_kernels(name, want):
    out = f64(9.0, 9.0, 9.0, 9.0)
    getattr(k, name)(f64(2.0, 3.0, NAN, 1.0), f64(1.0, 0.0, 1.0, 1.0), out, 3)
    same(out[:3], want)
    assert out[3] == 9.0


@pytest.mark.parametrize("fn,want", [
    (k._dispatch_min_delta, [1.0, NAN]),
    (k._dispatch_max_delta, [-1.0, NAN]),
    (k._dispatch_median_delta, [0.0, NAN]),
])
def test_ring_scan_kernels_match_the_sorted_kernel(fn, want):
    def state():
        ring = np.array([[1.0, 4.0], [3.0, 0.0], [9.0, 9.0]])
        valid = np.array([[1, 1], [1, 0], [1, 1]], dtype=np.uint8)
        return ring, valid, np.array([3, 2], dtype=np.int64)
    ring, valid, nobs = state()
    out = f64(0.0, 0.0)
    fn(f64(2.0, NAN), ring, valid, nobs, out, 2, 3, 2, 3)
    same(out, want)
    assert nobs.tolist() == [3, 1] and valid[2].tolist() == [1, 0]
    ring2, valid2, nobs2 = state()
    data = np.array([[1.0, 3.0, 9.0], [4.0, 9.0, 0.0]])
    lens = np.array([3, 2], dtype=np.int64)
    out2 = f64(0.0, 0.0)
    code = {k._dispatch_min_delta: 0, k._dispatch_max_delta: 1}.get(fn, 2)
    k._dispatch_sorted_delta(f64(2.0, NAN), ring2, valid2, nobs2, data, lens, out2, 2, 3, 2, 3,
                             code)
    same(out2, want)
    assert lens.tolist() == [3, 1] and data[0].tolist() == [1.0, 2.0, 3.0]


def test_kernels_refuse_wrong_or_short_buffers_before_writing():
    ring, valid = np.zeros((2, 2)), np.zeros((2, 2), dtype=np.uint8)
    nobs, rsum, out = np.zeros(2, dtype=np.int64), np.zeros(2), f64(5.0, 5.0)
    with pytest.raises((TypeError, ValueError, BufferError)):
        k._dispatch_mean_delta(f64(1.0, 1.0), ring, valid.astype(np.int8), rsum, nobs, out,
                               2, 2, 0, 0)
    with pytest.raises(ValueError):
        k._dispatch_mean_delta(f64(1.0, 1.0), ring, valid, rsum, nobs, out, 2, 2, 2, 0)
    with pytest.raises(ValueError):
        k._dispatch_difference(f64(1.0), f64(1.0), out, 2)
    assert out.tolist() == [5.0, 5.0] and not valid.any()


@pytest.mark.parametrize("fn", [k._dispatch_min_delta, k._dispatch_max_delta,
                                k._dispatch_median_delta])
def test_ring_scan_of_no_columns_sizes_nothing_by_the_window(fn):
    # With N = 0 every buffer is empty whatever W says: a window of 10**15
    # rows must not size the median's scratch.
    empty, flags, counts = np.zeros(0), np.zeros((0, 0), dtype=np.uint8), np.zeros(0, np.int64)
    fn(empty, np.zeros((0, 0)), flags, counts, np.zeros(0), 0, 10**15, 0, 0)


@pytest.mark.parametrize("w,col,want", [(3, [3, 1, 2], 2.0), (4, [4, 1, 3, 2], 2.5),
                                        (3, [1, NAN, 5], 5.0)])
def test_fast_median_axis0(w, col, want):
    assert k._fast_median_axis0(np.array(col, dtype=float)[:, None], w).tolist() == [want]
