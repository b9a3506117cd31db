"""Restored stream states and eras whose numbers the kernel cannot run with
are refused with an error naming the field, before anything is allocated or
written."""

from __future__ import annotations

import numpy as np
import pytest

import brindlecap.simulator_engine.backtest as bt

from .conftest import make_era

W = np.array([[0.5, np.nan, -0.5], [0.1, 0.2, 0.3]])
R = np.array([[0.01, 0.02, 0.03], [0.1, 0.1, 0.1]])
U = np.ones((2, 3))


def started(era):
    _, state, _ = bt.backtest_live(W[0], R[0], U[0], {}, era, None, start_of_stream=True)
    return state


@pytest.mark.parametrize("field, value", [
    ("total_rows_processed", 2**70),
    ("total_rows_processed", -(2**64)),
    ("total_rows_processed", 2**63 - 1),  # the next row's count would pass 64 bits
    ("position_buffer_index", 2**64),
    ("position_buffer_index", 2**63 - 1),
    ("epoch_row_count", 2**100),
])
def test_oversized_state_counters_name_the_field(field, value):
    era = make_era()
    state = started(era)
    setattr(state, field, value)
    before = {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in vars(state).items()
              if not k.startswith("_")}
    with pytest.raises(ValueError, match=rf"^BacktestState\.{field} is out of range for a "
                                         rf"64-bit counter, got {value}$"):
        bt.backtest_live(W[1], R[1], U[1], {}, era, state)
    after = {k: v for k, v in vars(state).items() if not k.startswith("_")}
    assert after.keys() == before.keys()
    for key, old in before.items():
        if isinstance(old, np.ndarray):
            np.testing.assert_array_equal(after[key], old, err_msg=key)
        else:
            assert after[key] == old, key


def test_a_large_but_valid_counter_still_runs():
    era = make_era()
    state = started(era)
    state.total_rows_processed = 2**62
    result, state, _ = bt.backtest_live(W[1], R[1], U[1], {}, era, state)
    assert state.total_rows_processed == 2**62 + 1


@pytest.mark.parametrize("shift", [2**31, 65537, 2**80])
def test_signal_shift_is_bounded_before_the_ring_is_sized(shift):
    with pytest.raises(ValueError, match=rf"^shift must be <= 65536, got {shift}$"):
        bt.get_empty_state(3, shift)
    with pytest.raises(ValueError, match=rf"^shift must be <= 65536, got {shift}$"):
        bt.backtest_live(W[0], R[0], U[0], {}, make_era(signal_shift=shift, epoch_start_row=shift),
                         None, start_of_stream=True)
    with pytest.raises(ValueError, match=rf"^shift must be <= 65536, got {shift}$"):
        bt.backtest(W, R, U, epochspec=make_era(signal_shift=shift, epoch_start_row=shift))


def test_the_largest_shift_is_accepted():
    state = bt.get_empty_state(2, 65536)
    assert state.position_buffer.shape == (65536, 2)


@pytest.mark.parametrize("n, shift", [(2147483648, 2), (2**26 + 1, 1), (1025, 65536), (2**80, 1)])
def test_columns_and_lag_are_bounded_together_before_the_state_is_sized(n, shift):
    with pytest.raises(ValueError, match=rf"^shift \* n must be <= 67108864 \(the position ring's "
                                         rf"values\), got {shift} \* {n}$"):
        bt.get_empty_state(n, shift)


def test_a_stream_whose_rows_and_lag_need_too_large_a_ring_is_refused():
    n, shift = 1025, 65536
    row = np.full(n, 0.001)
    era = make_era(signal_shift=shift, epoch_start_row=shift)
    with pytest.raises(ValueError, match=rf"^shift \* n must be <= 67108864 .*got {shift} \* {n}$"):
        bt.backtest_live(row, row, np.ones(n), {}, era, None, start_of_stream=True)
    with pytest.raises(ValueError, match=rf"^shift \* n must be <= 67108864 .*got {shift} \* {n}$"):
        bt.backtest(row[None, :], row[None, :], np.ones((1, n)), epochspec=era)


def test_rows_emptied_while_they_are_converted_are_read_as_given():
    from numeric_support import emptying

    era = make_era()
    want, _, _ = bt.backtest_live(W[0], R[0], U[0], {}, era, None, start_of_stream=True)
    got, _, _ = bt.backtest_live(emptying(W[0]), emptying(R[0]), emptying(U[0]), {}, era, None,
                                 start_of_stream=True)
    assert vars(got).keys() == vars(want).keys()
    for key, value in vars(want).items():
        if "seconds" in key:
            continue
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(vars(got)[key], value, err_msg=key)
        else:
            assert repr(vars(got)[key]) == repr(value), key


@pytest.mark.parametrize("replay", [False, True])
@pytest.mark.parametrize("fields, message", [
    (dict(signal_shift=0, epoch_start_row=1), "^shift must be >= 1, got 0$"),
    (dict(signal_shift=3, epoch_start_row=2), "^epoch_start_row=2 must be >= shift=3$"),
])
def test_matrix_paths_refuse_the_lag_alike(fields, message, replay, monkeypatch):
    # The native whole-matrix core builds no row context; it refuses a bad
    # lag or first epoch row as the row replay's context does.
    monkeypatch.setattr(bt, "_FORCE_ROW_REPLAY", replay)
    with pytest.raises(ValueError, match=message):
        bt.backtest(W, R, U, epochspec=make_era(**fields))
