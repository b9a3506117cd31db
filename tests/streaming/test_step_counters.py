"""Every counter a row steps, and every bound a length is formed from, is held
to what the step can run with, however it came to the instance: a row total,
a timestep, a delay count, a lag and a window at the largest 64-bit integer
are refused before anything is written (the step would overflow), and one
below it still runs. A window whose product with the capacity passes 64 bits
is refused by the rows and by a restore alike."""

import numpy as np
import pytest

from .test_head_bounds import N, _call, _make, _rows, _snapshot

BIG = 2**63 - 1


@pytest.mark.parametrize("name, attr, message, steps", [
    ("longitudinal_deltas_d02e4b", "_total_steps", "_total_steps out of range", True),
    ("longitudinal_tandemscan_2839ae", "_current_timestep", "_current_timestep out of range", True),
    ("longitudinal_tandemscan_e1ea0e", "_current_timestep", "_current_timestep out of range", True),
    ("longitudinal_regression_fb5674", "_delay_count", "_delay_count out of range", False),
    ("event_trade_4e2e7a", "_max_lag", "_max_lag out of range", None),
    ("event_trade_65bd11", "_period", "_period out of range", None),
    ("event_trade_acbbbe", "_period", "_period out of range", None),
    ("longitudinal_quantile_462f2a", "window", "do not describe a window", None),
    ("longitudinal_deltas_d02e4b", "window", "do not describe a window", None),
    ("longitudinal_deques_065543", "window", "do not describe a window", None),
], ids=lambda v: v if isinstance(v, str) else None)
@pytest.mark.parametrize("direct", [False, True], ids=["call", "compute"])
def test_a_counter_the_step_would_overflow_is_refused_and_nothing_written(name, attr, message,
                                                                          steps, direct):
    op = _make(name)
    rows = _rows(op)
    _call(op, rows, direct)
    setattr(op, attr, BIG)
    before = _snapshot(op)
    with pytest.raises(ValueError, match=message):
        _call(op, rows, direct)
    assert _snapshot(op) == before
    if steps is None:
        return
    # One below the largest integer still steps, to it.
    op = _make(name)
    _call(op, rows, direct)
    setattr(op, attr, BIG - 1)
    _call(op, rows, direct)
    if steps:
        assert getattr(op, attr) == BIG


# The restores of the sorted runs and of the deques check their arrays
# together against the window and the capacity (the others only each array
# against the instance's own, which a window of its own cannot change).
@pytest.mark.parametrize("name, restore_checks_window", [
    ("longitudinal_quantile_462f2a", True), ("longitudinal_deques_065543", True),
    ("longitudinal_deltas_d02e4b", False)], ids=lambda v: v if isinstance(v, str) else None)
@pytest.mark.parametrize("window", [2**62, 2**61 + 1, BIG])
def test_a_window_whose_cells_pass_64_bits_is_refused_by_rows_and_restores(
        name, restore_checks_window, window):
    op = _make(name)
    rows = _rows(op)
    _call(op, rows, False)
    state = op.get_state()
    op.window = window
    before = _snapshot(op)
    with pytest.raises(ValueError, match="do not describe a window"):
        _call(op, rows, False)
    assert _snapshot(op) == before
    if restore_checks_window:
        with pytest.raises(ValueError):
            op.set_state(state)
        assert _snapshot(op) == before


def test_a_run_capacity_is_checked_before_the_runs_are_staged(monkeypatch):
    # A restore stages the sorted runs at the instance's run capacity: one
    # that is not window + 1 is refused before anything is sized by it
    # (2**31 - 1 of four columns would be 64 GiB).
    op = _make("longitudinal_quantile_462f2a")
    rows = _rows(op)
    _call(op, rows, False)
    state = op.get_state()
    op._sorted_cap = 2**31 - 1
    sizes = []
    zeros = np.zeros

    def recording(shape, *args, **kwargs):
        sizes.append(shape)
        return zeros(shape, *args, **kwargs)

    monkeypatch.setattr(np, "zeros", recording)
    before = _snapshot(op)
    with pytest.raises(ValueError, match=r"^_sorted_cap must be window \+ 1 = 4$"):
        op.set_state(state)
    assert sizes == []
    assert _snapshot(op) == before
    monkeypatch.undo()
    op._sorted_cap = 4
    op.set_state(state)
    _call(op, rows, False)
    assert N == 4


# Per-column counters a row steps, written into the instance's array directly:
# one at the largest integer, or below what a restore takes, is refused where
# the row binds the instance's arrays or an entry point takes them, naming the
# entry (the attribute, or the entry point's parameter it is passed as); what a
# window cannot make but a step can still take is used as it stands (see the
# accumulators' tests).
@pytest.mark.parametrize("name, attr, direct", [
    ("longitudinal_accumulators_25c7fb", "_nobs", False),
    ("longitudinal_accumulators_25c7fb", "_nobs", True),
    ("longitudinal_higher_moments_0aa509", "_nobs", False),
    ("longitudinal_higher_moments_0aa509", "_nobs", True),
    ("longitudinal_deltas_5d2004", "_nobs", False),
    ("longitudinal_deltas_5d2004", "_nobs", True),
    ("longitudinal_ewma_2344bf", "_count", False),
    ("longitudinal_ewma_2344bf", "_count", True),
    ("longitudinal_weighted_mean_09e736", "_nobs", True),
    ("longitudinal_logarithmic_3c72ad", "_nobs", True),
    ("longitudinal_regression_01604d", "_nobs_a", False),
    ("longitudinal_regression_01604d", "_nobs_b", True),
    ("longitudinal_regression_01604d", "_nobs_pair", False),
    ("longitudinal_regression_fb5674", "_nobs_b", True),
    ("longitudinal_pairspan_75f0f7", "_hist_valid_count", False),
    ("longitudinal_pairspan_75f0f7", "_hist_valid_count", True),
    ("longitudinal_ticks_00a7b9", "_nobs", False),
    ("longitudinal_ticks_00a7b9", "_nobs", True),
    ("longitudinal_ticks_3382e9", "_delta_nobs", False),
    ("longitudinal_ticks_3382e9", "_delta_nobs", True),
], ids=lambda v: v if isinstance(v, str) else ("compute" if v else "call"))
@pytest.mark.parametrize("value", [BIG, -2**63], ids=["largest", "smallest"])
def test_a_column_counter_the_step_would_overflow_is_refused(name, attr, direct, value):
    op = _make(name)
    rows = _rows(op)
    _call(op, rows, direct)
    getattr(op, attr)[1] = value
    before = _snapshot(op)
    with pytest.raises(ValueError, match=rf"^_?{attr[1:]}\[1\] out of range: {value}$"):
        _call(op, rows, direct)
    assert _snapshot(op) == before
    getattr(op, attr)[1] = 2**60
    _call(op, rows, direct)
