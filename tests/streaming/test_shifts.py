"""Lag shift, forward fill with a gap limit, and the mean and median pass-through
operators."""

import math

import numpy as np
import pandas as pd
import pytest

from brindlecap.functions.rotations import _kernels_21 as k

from .conftest import bits_equal, random_matrix, run_rows

NAN = math.nan
SHIFT, FFILL, MEAN, MEDIAN = (k.longitudinal_shifts_8b1a7a, k.longitudinal_shifts_3755b7,
                              k.longitudinal_shifts_617a0c, k.longitudinal_shifts_a8dedb)
ALL = [SHIFT, FFILL, MEAN, MEDIAN]


def column(cls, values, window):
    return run_rows(cls(window, 1), np.array(values, dtype=float))[:, 0]


def same(got, want):
    got, want = np.asarray(got, float), np.asarray(want, float)
    assert (np.isnan(got) == np.isnan(want)).all(), (got, want)
    assert (got[~np.isnan(got)] == want[~np.isnan(want)]).all(), (got, want)


@pytest.mark.parametrize("cls,values,window,want", [
    (SHIFT, [1, 2, 3, 4, 5], 3, [NAN, NAN, NAN, 1, 2]),
    (SHIFT, [1, NAN, 3, 4], 1, [NAN, 1, NAN, 3]),
    (FFILL, [1, NAN, NAN, NAN, 5, NAN], 2, [1, 1, 1, NAN, 5, 5]),
    (FFILL, [3, NAN, NAN], 1, [3, 3, NAN]),
    (FFILL, [NAN, NAN], 4, [NAN, NAN]),
    (MEAN, [1, NAN, 2, 4], 3, [1, NAN, 2, 4]),
    (MEDIAN, [1, NAN, 2, 4], 3, [1, NAN, 2, 4]),
])
def test_worked_examples(cls, values, window, want):
    same(column(cls, values, window), want)


def test_window_state_of_the_pass_through_operators():
    mean, median = MEAN(3, 1), MEDIAN(3, 1)
    rows = np.array([1.0, NAN, 2.0, 4.0])
    run_rows(mean, rows)
    run_rows(median, rows)
    assert mean._running_sum.tolist() == [6.0] and mean._valid_count.tolist() == [2.0]
    same(median._ring[:, 0], [4.0, NAN, 2.0])


def test_forward_fill_keeps_a_negative_zero_and_is_marked_nan_transparent():
    got = column(FFILL, [-0.0, NAN], 3)
    assert math.copysign(1.0, got[1]) == -1.0 and FFILL.nan_transparent is True


@pytest.mark.parametrize("window", [1, 2, 3, 7, 41])
@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_random_rows_agree_with_the_reference_and_pandas(cls, window, rng):
    x = random_matrix(rng, t=40, n=5, nan_share=0.3)
    op = cls(window, 5)
    got = run_rows(op, x)
    same(got, op.batch_reference(x))
    frame = pd.DataFrame(x)
    if cls is SHIFT:
        same(got, frame.shift(window).to_numpy())
    elif cls is FFILL:
        same(got, frame.ffill(limit=window).to_numpy())


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_native_and_python_compute_agree_bit_for_bit(cls, rng):
    class Overridden(cls):
        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            return super().compute(args, nan_masks, combined_nan_mask, output_buf, N)

    x = random_matrix(rng, t=30, n=4, nan_share=0.3)
    assert bits_equal(run_rows(cls(3, 4), x), run_rows(Overridden(3, 4), x))


def test_kernels_move_bits_and_check_their_arguments():
    n, w = 2, 2
    ring, out = np.zeros((w, n)), np.zeros(n)
    odd_nan = np.frombuffer(np.uint64(0xFFF0000000000123).tobytes(), np.float64)[0]
    x = np.array([odd_nan, -0.0])
    k._dispatch_shift(x, ring, out, n, w, 0, 0)
    k._dispatch_shift(np.zeros(2), ring, out, n, w, 1, 1)
    k._dispatch_shift(np.zeros(2), ring, out, n, w, 0, 2)
    assert out.view(np.uint64)[0] == 0xFFF0000000000123 and math.copysign(1, out[1]) == -1
    with pytest.raises(ValueError):
        k._dispatch_shift(x, ring, out, n, w, 2, 0)
    with pytest.raises(ValueError, match="fewer than"):
        k._dispatch_shift(x, ring[:1], out, n, w, 1, 0)
    with pytest.raises(ValueError, match="dtype"):
        k._dispatch_ffill(x, np.zeros(n), np.zeros(n, np.int64), np.zeros(n, np.int64), out, n, w)


class TestState:
    @pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
    def test_round_trip(self, cls, rng):
        x = random_matrix(rng, t=20, n=3, nan_share=0.3)
        op = cls(4, 3)
        run_rows(op, x[:9])
        other = cls(4, 3)
        other.set_state(op.get_state())
        assert bits_equal(run_rows(op, x[9:]), run_rows(other, x[9:]))

    def test_a_grown_lag_shift_emits_the_missing_value_in_its_new_columns(self):
        op = SHIFT(2, 1)
        run_rows(op, np.array([[1.0], [2.0], [3.0]]))
        op.resize(2)
        got = run_rows(op, np.array([[4.0, 5.0], [6.0, 7.0], [8.0, 9.0]]))
        same(got, [[2.0, NAN], [3.0, NAN], [4.0, 5.0]])

    def test_grown_fill_operators_start_fresh(self):
        op = FFILL(2, 1)
        run_rows(op, np.array([[1.0]]))
        op.resize(2)
        same(run_rows(op, np.array([[NAN, NAN]])), [[1.0, NAN]])
        assert math.isnan(op._last_valid[1]) and op._gap_count[1] == 0

    @pytest.mark.parametrize("cls,bad,match", [
        (FFILL, dict(gap_count=np.array([5, 0])), "'gap_count'.*outside 0 to 3"),
        (FFILL, dict(has_valid=np.array([2, 0], np.uint8)), "'has_valid'.*0 or 1"),
        (MEAN, dict(valid_flags=np.full((3, 2), 0.5)), "'valid_flags'.*outside"),
        (MEAN, dict(count=4), "'count'.*0 to 3"),
        (SHIFT, dict(ring=np.zeros((2, 2))), "'ring'.*shape"),
    ])
    def test_a_refused_restore_changes_nothing(self, cls, bad, match):
        op = cls(3, 2)
        run_rows(op, np.array([[1.0, NAN], [2.0, 3.0]]))
        state = op.get_state()
        with pytest.raises(ValueError, match=match):
            op.set_state(state | bad)
        after = op.get_state()
        assert all(np.array_equal(v, after[key], equal_nan=True) for key, v in state.items())


def test_module_layout():
    assert list(k.SHIFT_ROTATIONS) == [c.__name__ for c in ALL]
    for name, entry in k.SHIFT_ROTATIONS.items():
        assert list(entry) == ["factory", "schema"] and entry["schema"] is k._WINDOW_SCHEMA
        assert type(entry["factory"](3, 2, unrelated=1)) is getattr(k, name)
    assert SHIFT(4, 1).min_periods == 5 and FFILL(4, 1).min_periods == 1
    assert FFILL._ARRAY_KEYS is FFILL._STATE_KEYS
    assert math.isnan(MEDIAN._RESIZE_FILL_VALUES["ring"])
    assert SHIFT.__doc__ == "Lag by W steps: output = ring[head-W]."
    with pytest.raises(ValueError, match=r"^Window 0 out of valid range \[1, 10080\]$"):
        FFILL(0, 2)
    op = MEDIAN(2, 2)
    run_rows(op, np.array([[1.0, 2.0]]))
    op._reset()
    assert np.isnan(op._ring).all() and op._head == 0
