"""Rolling statistics of W-row percent changes: mean, sample standard
deviation, minimum, maximum and median."""

import math

import numpy as np
import pandas as pd
import pytest

from brindlecap.functions.rotations import _kernels_11 as k

from numeric_support import same

from .conftest import (bits_equal, check_reset_as_new, check_restore_all_or_nothing,
                       check_round_trip, check_runs_rebuilt, random_matrix, run_rows)

NAN = math.nan
INF = math.inf
MEAN, STD, MIN, MAX, MEDIAN = (k.longitudinal_stepfigures_e0d868,
                               k.longitudinal_stepfigures_9c0a07,
                               k.longitudinal_stepfigures_339967,
                               k.longitudinal_stepfigures_f6e00f,
                               k.longitudinal_stepfigures_dd80dc)
ALL = [MEAN, STD, MIN, MAX, MEDIAN]
SORTED = [MIN, MAX, MEDIAN]


def column(cls, values, window):
    return run_rows(cls(window, 1), np.array(values, dtype=float))[:, 0]


@pytest.mark.parametrize("cls,want", [
    (MIN, [NAN] * 3 + [1.0, 0.5, 0.5, -0.5]),
    (MAX, [NAN] * 3 + [1.0, 1.0, 1.0, 1.0]),
    (MEDIAN, [NAN] * 3 + [1.0, 0.75, 1.0, 0.5]),
    (MEAN, [NAN] * 3 + [1.0, 0.75, 2.5 / 3, 1.0 / 3]),
    (STD, [NAN] * 4 + [np.std([1.0, 0.5], ddof=1), np.std([1.0, 0.5, 1.0], ddof=1),
                       np.std([0.5, 1.0, -0.5], ddof=1)]),
])
def test_worked_example(cls, want):
    same(column(cls, [1, 2, 4, 2, 3, 8, 1], 3), want)


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_zero_previous_value_gives_a_missing_change_kept_out_of_the_window(cls):
    # the change against 0.0 (and -0.0) is missing: its row outputs NaN and
    # the later rows see only the valid changes
    got = column(cls, [0.0, -0.0, 1.0, 2.0, 4.0, 8.0], 2)
    assert np.isnan(got[:4]).all()
    want = {MEAN: [3.0, 3.0], STD: [NAN, 0.0], MIN: [3.0, 3.0], MAX: [3.0, 3.0],
            MEDIAN: [3.0, 3.0]}[cls]
    same(got[4:], want if cls is not STD else [NAN, NAN])


@pytest.mark.parametrize("code,want", [(0, -INF), (1, INF), (2, NAN)])
def test_infinite_changes_are_valid_values_in_the_sorted_kernel(code, want):
    # the framework blanks non-finite outputs afterwards; the kernel holds them
    data, lens, out = np.zeros((1, 2)), np.zeros(1, dtype=np.int64), f64(0.0)
    for p in (-INF, INF):
        k._dispatch_pct_change_sorted(f64(p), f64(0.0), False, data, lens, out, 2, 1, code)
    assert lens.tolist() == [2] and data[0].tolist() == [-INF, INF]
    same(out, [want])


def expected(cls, x, window):
    """pandas: the W-row percent change (NaN against a zero), then the rolling
    statistic of the last W changes, given only where the current change is
    valid."""
    df = pd.DataFrame(x)
    old = df.shift(window)
    pct = (df - old) / old.where(old != 0.0)
    roll = pct.rolling(window, min_periods=min(window, 2) if cls is STD else 1)
    stat = {MEAN: roll.mean, STD: lambda: roll.std(ddof=1), MIN: roll.min, MAX: roll.max,
            MEDIAN: roll.median}[cls]()
    out = stat.where(pct.notna()).to_numpy().copy()
    if cls is STD:
        out[out == 0.0] = NAN  # a single value or a zero spread gives no deviation
        if window == 1:
            out[:] = NAN
    return out


@pytest.mark.parametrize("window", [1, 2, 3, 7, 41])
@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_random_rows_agree_with_the_reference_and_pandas(cls, window, rng):
    x = random_matrix(rng, t=40, n=5)
    x[rng.random(x.shape) < 0.05] = 0.0
    op = cls(window, 5)
    got = run_rows(op, x)
    ref = op.batch_reference(x)
    np.testing.assert_allclose(got, ref, rtol=1e-9, atol=1e-12, equal_nan=True)
    np.testing.assert_allclose(got, expected(cls, x, window), rtol=1e-8, atol=1e-10,
                               equal_nan=True)


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_state_round_trip_continues_bit_for_bit(cls, rng):
    check_round_trip(cls, rng)


@pytest.mark.parametrize("cls", SORTED, ids=lambda c: c.__name__)
def test_sorted_rows_are_rebuilt_from_the_ring_when_missing_or_inconsistent(cls, rng):
    check_runs_rebuilt(cls, rng)


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
@pytest.mark.parametrize("key,value", [
    ("pct_count", 4),
    ("raw_head", -1),
    ("nobs_in_pct", np.array([0, 5, 0, 0])),
    ("pct_ring", np.zeros((2, 4))),
])
def test_restore_is_all_or_nothing(cls, key, value, rng):
    check_restore_all_or_nothing(cls, rng, key, value)


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_resize_keeps_old_instruments_and_starts_new_ones_empty(cls, rng):
    x = random_matrix(rng, t=20, n=5)
    x[:, 3:] = np.abs(x[:, 3:]) + 1.0
    a, b = cls(2, 3), cls(2, 3)
    run_rows(a, x[:6, :3])
    run_rows(b, x[:6, :3])
    b.resize(5)
    got = run_rows(b, x[6:])
    assert bits_equal(got[:, :3], run_rows(a, x[6:, :3]))
    # the new columns have zeros as raw history: NaN until W rows of their own
    assert np.isnan(got[:2, 3:]).all()
    assert not np.isnan(got[4:, 3:]).all()


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_reset_behaves_as_a_new_operator(cls, rng):
    check_reset_as_new(cls, rng)


def test_class_attributes_table_and_constructor_checks():
    assert [MEAN(4, 1).min_periods, STD(4, 1).min_periods, MEDIAN(4, 1).min_periods] == [5, 6, 5]
    assert [c._stat_code for c in SORTED] == [0, 1, 2]
    assert list(k.STEPFIGURES_ROTATIONS) == [c.__name__ for c in ALL]
    entry = k.STEPFIGURES_ROTATIONS["longitudinal_stepfigures_f6e00f"]
    assert entry["schema"] is k._WINDOW_SCHEMA
    op = entry["factory"](3, 2, 5, unused=1)
    assert isinstance(op, MAX) and op._window_agg == 5
    with pytest.raises(TypeError):
        entry["factory"](3, 2, 5, 6)
    with pytest.raises(ValueError, match=r"Window 0 out of valid range \[1, 10080\]"):
        MEAN(0, 1)


def f64(*v):
    return np.array(v, dtype=np.float64)


def test_mean_kernel_updates_sums_even_without_output():
    s, out = f64(1.0, 2.0), f64(0.0, 0.0)
    k._dispatch_pct_change_mean(f64(0.5, NAN), f64(1.0, 2.0), True, s,
                                np.array([1, 0], dtype=np.int64), out, 0, 3, 2)
    assert s.tolist() == [0.5, 0.0] and np.isnan(out).all()


def test_kernels_refuse_wrong_buffers_before_writing():
    s, out = f64(1.0), f64(9.0)
    with pytest.raises((TypeError, ValueError, BufferError)):
        k._dispatch_pct_change_std(f64(1.0), f64(1.0), False, s, np.zeros(1, np.float32),
                                   np.ones(1, np.int64), out, 1, 1, 1)
    with pytest.raises(ValueError):
        k._dispatch_pct_change_mean(f64(1.0), f64(1.0), False, s, np.ones(1, np.int64), out,
                                    1, 1, 2)
    with pytest.raises(ValueError):
        k._dispatch_pct_change_median(f64(1.0), np.zeros((1, 1)), np.ones(1, np.int64), out,
                                      1, 3, 1)
    assert s.tolist() == [1.0] and out.tolist() == [9.0]


@pytest.mark.parametrize("fn,want", [
    (k._dispatch_pct_change_min, [-1.0, NAN]),
    (k._dispatch_pct_change_max, [4.0, NAN]),
    (k._dispatch_pct_change_median, [1.5, NAN]),
])
def test_dense_ring_kernels(fn, want):
    ring = np.array([[1.0, 1.0], [NAN, 2.0], [4.0, 3.0], [-1.0, NAN], [2.0, 5.0]])
    out = f64(0.0, 0.0)
    fn(f64(2.0, NAN), ring, np.array([4, 4], dtype=np.int64), out, 5, 5, 2)
    same(out, want)
    fn(f64(2.0, 1.0), ring, np.array([4, 4], dtype=np.int64), out, 0, 5, 2)
    assert np.isnan(out).all()


def test_sorted_kernel_removes_then_inserts_and_fast_median():
    data = np.array([[1.0, 1.0, 2.0]])
    lens = np.array([3], dtype=np.int64)
    out = f64(0.0)
    k._dispatch_pct_change_sorted(f64(NAN), f64(1.0), True, data, lens, out, 3, 1, 2)
    assert lens.tolist() == [2] and data[0, :2].tolist() == [1.0, 2.0] and np.isnan(out[0])
    assert k._fast_median_axis0(np.array([[3.0], [1.0], [4.0], [2.0]]), 4).tolist() == [2.5]
    assert k._fast_median_axis0(np.array([[3.0], [1.0], [2.0]]), 3).tolist() == [2.0]


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_row_steps_compose_to_the_row(cls, rng):
    # the percent change, the ring insertion and the statistic step, called
    # one by one, give the outputs of the fused row
    x = random_matrix(rng, t=12, n=3)
    fused, steps = cls(2, 3), cls(2, 3)
    want = run_rows(fused, x)
    for t in range(x.shape[0]):
        pct = steps._compute_pct_change(x[t])
        if pct is None:
            assert t < 2
            continue
        pos, evicted = steps._insert_pct(pct)
        assert pos == (t - 2) % 2 and (evicted is None) == (t < 4)
        steps._compute_stat(pct, pos, evicted)
        same(steps._output_buf, want[t])


@pytest.mark.parametrize("step,ring,counter", [
    ("_compute_pct_change", "_raw_ring", "_raw_count"),
    ("_insert_pct", "_pct_ring", "_pct_count"),
])
def test_row_steps_refuse_before_writing(step, ring, counter):
    # a short row and counters outside the window are refused before the
    # ring, the valid counts or the counters change
    op = MEDIAN(2, 3)
    for t in range(3):
        op._compute_pct_change(np.arange(1.0, 4.0) + t)
    watched = (ring, "_nobs_in_pct", "_raw_head", "_raw_count", "_pct_head", "_pct_count")

    def snapshot():
        return [np.array(getattr(op, name), copy=True) for name in watched]

    before = snapshot()
    with pytest.raises(ValueError, match="fewer than N=3"):
        getattr(op, step)(np.ones(2))
    assert all(bits_equal(a, b) for a, b in zip(snapshot(), before))
    setattr(op, counter, 3)
    with pytest.raises(ValueError, match="window counters out of range"):
        getattr(op, step)(np.ones(3))
    setattr(op, counter, before[watched.index(counter)].item())
    assert all(bits_equal(a, b) for a, b in zip(snapshot(), before))
