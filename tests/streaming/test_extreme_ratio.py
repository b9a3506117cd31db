"""Window extreme ratios of two inputs and the rolling slope."""

import math

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_01 as k

from .conftest import Context, bits_equal, run_rows
from .test_regression import MemoryUtility, column, pair_data, run_pair, same

NAN = math.nan
MIN, MAX = k.longitudinal_regression_34666d, k.longitudinal_regression_206a2b
SLOPE = k.longitudinal_regression_611999


class TestExtremeRatios:
    @pytest.mark.parametrize("cls,a,b,window,want", [
        (MIN, [4, 2, NAN, 6, 1], [2, 2, 1, NAN, 4], 3, [2, 1, NAN, NAN, 1]),
        (MAX, [4, 2, NAN, 6, 1], [2, 2, 1, NAN, 4], 3, [2, 2, NAN, NAN, 1.5]),
        (MIN, [5, 1, 4, 3, 6], [1, 1, 1, 1, 1], 3, [5, 1, 1, 1, 3]),
        (MIN, [3, 3, 3, 3], [1, 1, 1, 1], 2, [3, 3, 3, 3]),
        (MIN, [-4, 1], [2, 5], 2, [-2, -2]),
        (MIN, [1, 2, 3, 4, 5], [2, 0.0, 2, 2, 2], 2, [0.5, NAN, NAN, 1.5, 2]),
        (MIN, [1, 2, 3, 4, 5], [2, -0.0, 2, 2, 2], 2, [0.5, NAN, NAN, 1.5, 2]),
        (MAX, [6, 1, 2], [3, 1, 2], 1, [2, 1, 1]),
    ])
    def test_worked_examples(self, cls, a, b, window, want):
        same(column(cls, a, b, window), want)

    def test_counters_and_properties(self):
        op = MIN(3, 1)
        run_pair(op, [4, 2, NAN, 6, 1], [2, 2, 1, NAN, 4])
        assert (op._head, op._count, op.min_periods, op.stateful) == (5, 3, 1, True)
        assert len(op.get_state()) == 34 and MAX._stat_code == 1 and MIN._stat_code == 0
        assert k._CompositeExtremeRatioBase._stat_code == 0

    @pytest.mark.parametrize("window", [1, 2, 3, 7, 41])
    @pytest.mark.parametrize("cls", [MIN, MAX])
    def test_against_reference_and_pandas(self, rng, cls, window):
        a, b = pair_data(rng)
        b[rng.random(b.shape) < 0.05] = 0.0
        got = run_pair(cls(window, 5), a, b)
        same(got, cls(window, 5).batch_reference(a, b), rtol=0, atol=0)
        import pandas as pd
        roll = (lambda f: f.rolling(window, min_periods=1).min()) if cls is MIN else (
            lambda f: f.rolling(window, min_periods=1).max())
        num, den = roll(pd.DataFrame(a)).to_numpy(), roll(pd.DataFrame(b)).to_numpy()
        with np.errstate(divide="ignore", invalid="ignore"):
            want = np.where(den == 0, NAN, num / den)
        want[np.isnan(a) | np.isnan(b)] = NAN
        same(got, want, rtol=0, atol=0)

    def test_sorted_kernel_agrees_with_deques(self, rng):
        a, b = pair_data(rng, t=30, n=4)
        op = MIN(4, 4)
        want = run_pair(op, a, b)
        twin = MIN(4, 4)
        arrays = [getattr(twin, "_" + key) for key in k._TwoInputBase._ARRAY_KEYS]
        ring_a, ring_b, vp, raw_a, raw_b, va, vb = arrays[:7]
        sum_a, sum_b, sq_a, sq_b, sab = arrays[7:12]
        sai, sbi, na, nb_, npair = arrays[15:20]
        for t in range(a.shape[0]):
            out = np.empty(4)
            k._dispatch_composite_extreme_ratio_sorted_update(
                a[t], b[t], ring_a, ring_b, vp, raw_a, raw_b, va, vb, sum_a, sum_b, sq_a, sq_b,
                sab, sai, sbi, na, nb_, npair, twin._sorted_a, twin._sorted_b,
                twin._sorted_a_lens, twin._sorted_b_lens, out, 4, 4, t % 4, min(t, 4), 0)
            same(out, want[t])

    def test_state_round_trip_and_derived_structures(self, rng):
        a, b = pair_data(rng, t=40)
        first = MAX(6, 5)
        run_pair(first, a[:19], b[:19])
        state = first.get_state()
        col = 2
        flags = first._valid_a_ring[:, col].astype(bool)
        n = state["sorted_a_lens"][col]
        assert (state["sorted_a"][col, :n] == np.sort(first._ring_a_raw[flags, col])).all()
        for drop in [(), ("extreme_a_deq_size",), ("sorted_b",), tuple(state)[22:]]:
            second = MAX(6, 5)
            partial = {key: v for key, v in state.items() if key not in drop}
            second.set_state(partial)
            third = MAX(6, 5)
            third.set_state(state)
            assert bits_equal(run_pair(second, a[19:], b[19:]), run_pair(third, a[19:], b[19:]))
        assert bits_equal(run_pair(first, a[19:], b[19:]),
                          run_pair(_restored(MAX, state), a[19:], b[19:]))

    def test_corrupted_deque_cursors_cannot_reach_outside(self, rng):
        a, b = pair_data(rng, t=20)
        op = MIN(4, 5)
        run_pair(op, a[:10], b[:10])
        state = op.get_state()
        state["extreme_a_deq_front"] = np.full(5, 1 << 30, np.int32)
        state["extreme_b_deq_size"] = np.full(5, -7, np.int32)
        state["extreme_a_deq_ts"] = np.full((4, 5), -(1 << 60), np.int64)
        restored = _restored(MIN, state, 4)
        assert bits_equal(run_pair(restored, a[10:], b[10:]), run_pair(op, a[10:], b[10:]))
        # Cursors written directly, outside any restore, are still kept inside the deque.
        op._extreme_a_deq_front[:] = 1 << 30
        op._extreme_a_deq_size[:] = 1 << 30
        op._extreme_a_deq_ts[:] = -(1 << 60)
        run_pair(op, a[10:], b[10:])

    def test_missing_base_key_resets_through_recover(self):
        op = MIN(3, 2)
        run_pair(op, [[1, 2], [3, 4]], [[1, 1], [2, 2]])
        state = op.get_state()
        del state["nobs_pair"]
        with pytest.raises(KeyError):
            MIN(3, 2).set_state(state)
        utility = MemoryUtility()
        utility.saved["longitudinal_regression_34666d"] = state
        assert op.recover(utility) is False and op._head == 0

    def test_resize(self, rng):
        a, b = pair_data(rng, t=20, n=6)
        whole = run_pair(MIN(5, 6), a, b)
        op = MIN(5, 4)
        first = run_pair(op, a[:9, :4], b[:9, :4])
        with pytest.raises(ValueError, match=r"Current N_alloc=4, requested=4\.$"):
            op.resize(4)
        op.resize(6)
        assert op._extreme_a_deq_ts.shape == (5, 6) and op._sorted_b.shape == (6, 5)
        assert op._extreme_b_deq_size.dtype == np.int32 and op._extreme_b_deq_size.shape == (6,)
        rest = run_pair(op, a[9:], b[9:])
        assert bits_equal(np.vstack([first, rest[:, :4]]), whole[:, :4])

    def test_reset_is_a_fresh_operator(self, rng):
        a, b = pair_data(rng, t=30)
        op = MAX(3, 5)
        run_pair(op, a, b)
        op._reset()
        assert bits_equal(run_pair(op, a, b), run_pair(MAX(3, 5), a, b))

    def test_deque_entry_point_checks_sizes(self):
        op = MIN(3, 4)
        args = [np.ones(4), np.ones(4), op._ring_a_raw, op._ring_b_raw, op._valid_a_ring,
                op._valid_b_ring, op._sum_a_ind, op._sum_b_ind, op._nobs_a, op._nobs_b,
                op._extreme_a_deq_ts, op._extreme_a_deq_front, op._extreme_a_deq_back,
                op._extreme_a_deq_size, op._extreme_b_deq_ts, op._extreme_b_deq_front,
                op._extreme_b_deq_back, op._extreme_b_deq_size, np.zeros(4), 4, 3, 0, 0, 0, 0]
        for index, bad in [(11, np.zeros(3, np.int32)), (10, np.zeros((2, 4), np.int64)),
                           (12, np.zeros(4, np.int64)), (19, 5)]:
            broken = list(args)
            broken[index] = bad
            with pytest.raises(ValueError):
                k._dispatch_composite_extreme_ratio_deque_update(*broken)
        assert not op._valid_a_ring.any()
        assert k._dispatch_composite_extreme_ratio_deque_update(*args) == 0
        assert (op._extreme_a_deq_size == 1).all()


def _restored(cls, state, window=6):
    op = cls(window, state["nobs_a"].shape[0])
    op.set_state(state)
    return op


class TestSlope:
    def test_worked_example(self):
        got = run_rows(SLOPE(3, 1), [1, 2, 4, 7, NAN, 11])[:, 0]
        same(got, [0, 1, 3.5, 7.5, NAN, 13 / 3], rtol=1e-15, atol=0)

    def test_window_one(self):
        same(run_rows(SLOPE(1, 1), [1, 4, NAN, 2, 5])[:, 0], [0, 3, NAN, 0, 3])

    @pytest.mark.parametrize("window", [1, 2, 3, 7, 41])
    def test_against_reference(self, rng, window):
        x = rng.standard_normal((40, 5))
        x[rng.random(x.shape) < 0.1] = NAN
        op = SLOPE(window, 5)
        same(run_rows(op, x), op.batch_reference(x), rtol=1e-12, atol=1e-12)

    def test_state_checkpoint_resize(self, rng):
        x = rng.standard_normal((30, 4))
        first = SLOPE(5, 4)
        run_rows(first, x[:12])
        utility = MemoryUtility()
        first.checkpoint(utility)
        second = SLOPE(5, 4)
        assert second.recover(utility) is True
        assert bits_equal(run_rows(first, x[12:20]), run_rows(second, x[12:20]))
        assert SLOPE(5, 4).recover(MemoryUtility()) is False
        state = first.get_state()
        assert list(state) == ["ring", "valid_ring", "head", "count"]
        state["count"] = 6
        with pytest.raises(ValueError):
            second.set_state(state)
        second.resize(6)
        out = run_rows(second, np.hstack([x[20:], x[20:, :2]]))
        assert (out[0, 4:] == 0).all()
        with pytest.raises(ValueError, match=r"^resize\(\) only supports growth"):
            second.resize(6)

    def test_construction(self):
        with pytest.raises(ValueError, match=r"^Window 0 out of valid range \[1, 10080\]$"):
            SLOPE(0, 1)
        op = SLOPE(4, 2)
        assert op._reciprocal_lags.tolist() == [1.0, 0.5, 1 / 3, 0.25]
        assert (op.min_periods, op.stateful, op.arity) == (1, True, 1)
        assert SLOPE.__mro__[1] is k.RotationBase

    def test_entry_point_checks_lags(self):
        ring, valid = np.zeros((3, 2)), np.zeros((3, 2), np.uint8)
        with pytest.raises(ValueError):
            k._dispatch_slope_update(np.ones(2), ring, valid, np.ones(1), np.zeros(2), 2, 3, 0, 3)
        with pytest.raises(ValueError):
            k._dispatch_slope_update(np.ones(2), ring, valid, np.ones(3), np.zeros(2), 2, 3, 3, 0)
        out = np.zeros(2)
        assert k._dispatch_slope_update(np.ones(2), ring, valid, np.ones(3), out, 2, 3, 0, 0) == 0
        assert (valid[0] == 1).all() and (out == 0).all()
