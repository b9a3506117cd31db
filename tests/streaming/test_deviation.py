"""Windowed deviations, the absolute-to-mean ratio and change tracking."""

import math

import numpy as np
import pandas as pd
import pytest

from brindlecap.functions.rotations import _kernels_02 as k

from .conftest import bits_equal, run_rows
from .test_regression import MemoryUtility, same

NAN = math.nan
MAD_MEAN, MAD_MEDIAN = k.longitudinal_tandemscan_294464, k.longitudinal_tandemscan_c293b0
MEDAD_MEAN, MEDAD_MEDIAN = k.longitudinal_tandemscan_a52cb7, k.longitudinal_tandemscan_87599a
ABS_RATIO = k.longitudinal_tandemscan_f92898
CHG_VALUE, CHG_STEPS, CHG_DELTA = (k.longitudinal_tandemscan_7e3fd4,
                                   k.longitudinal_tandemscan_e1ea0e,
                                   k.longitudinal_tandemscan_2839ae)
DEVIATIONS = [MAD_MEAN, MAD_MEDIAN, MEDAD_MEAN, MEDAD_MEDIAN, ABS_RATIO]
CHANGES = [CHG_VALUE, CHG_STEPS, CHG_DELTA]
ALL = DEVIATIONS + CHANGES


def column(cls, values, window):
    return run_rows(cls(window, 1), np.array(values, dtype=float))[:, 0]


def data(rng, t=40, n=5):
    x = rng.standard_normal((t, n)) * 2.0 + 1.0
    x[rng.random((t, n)) < 0.1] = NAN
    x[:, -1] = NAN
    x[10:18, 0] = 3.0  # constant stretch
    x[20:30, 1] = np.round(x[20:30, 1])  # ties
    return x


def change_data(rng, t=40, n=5):
    x = rng.integers(0, 3, size=(t, n)).astype(float)
    x[rng.random((t, n)) < 0.15] = NAN
    return x


class TestWorkedExamples:
    @pytest.mark.parametrize("cls,values,window,want", [
        (ABS_RATIO, [1, 2, 3, 4], 3, [1, 4 / 3, 1.5, 4 / 3]),
        (ABS_RATIO, [2, -4], 3, [1, 4 / 3]),
        (ABS_RATIO, [0, 0, 0], 3, [NAN, NAN, NAN]),
        (ABS_RATIO, [5, NAN, 5], 1, [1, NAN, 1]),
        (MAD_MEAN, [1, NAN, 3], 3, [0, NAN, 1]),
        (MAD_MEDIAN, [1, NAN, 3], 3, [0, NAN, 1]),
        (MAD_MEAN, [1, 2, 3, 10], 3, [0, 0.5, 2 / 3, 10 / 3]),
        (MAD_MEDIAN, [1, 2, 3, 10], 3, [0, 0.5, 2 / 3, 8 / 3]),
        (MAD_MEDIAN, [5, 5, 5, 5], 3, [0, 0, 0, 0]),
        (MEDAD_MEAN, [1, 2, 3, 4], 5, [0, 0.5, 1, 1]),
        (MEDAD_MEAN, [1, 2, 10], 5, [0, 0.5, 10 / 3]),
        (MEDAD_MEDIAN, [1, 2, 3, 4], 5, [0, 0.5, 1, 1]),
        (MEDAD_MEDIAN, [1, 1, 2, 2, 4, 6, 9], 7, [0, 0, 0, 0.5, 1, 1, 1]),
        (MEDAD_MEDIAN, [4, NAN, 7], 1, [0, NAN, 0]),
    ])
    def test_values(self, cls, values, window, want):
        same(column(cls, values, window), want)

    def test_change_tracking_table(self):
        x = [1, 1, NAN, 2, 2, NAN, 2, 5]
        same(column(CHG_VALUE, x, 3), [NAN, NAN, NAN, 1, 1, NAN, NAN, 2])
        same(column(CHG_STEPS, x, 3), [NAN, NAN, NAN, 0, 1, NAN, NAN, 0])
        same(column(CHG_DELTA, x, 3), [NAN, NAN, NAN, 1, 1, NAN, NAN, 3])
        op = CHG_VALUE(3, 1)
        run_rows(op, np.array(x))
        assert (op._head, op._current_timestep, op._count) == (8, 8, 3)

    def test_alternating_and_signed_zero(self):
        x = [1, 2, 1, 2]
        same(column(CHG_VALUE, x, 5), [NAN, 1, 2, 1])
        same(column(CHG_DELTA, x, 5), [NAN, 1, -1, 1])
        same(column(CHG_STEPS, x, 5), [NAN, 0, 0, 0])
        assert np.isnan(column(CHG_VALUE, [0.0, -0.0, 0.0], 5)).all()


class TestAgainstReferences:
    @pytest.mark.parametrize("window", [1, 2, 3, 7, 41])
    @pytest.mark.parametrize("cls", ALL)
    def test_random_data(self, rng, cls, window):
        x = change_data(rng) if cls in CHANGES else data(rng)
        op = cls(window, x.shape[1])
        same(run_rows(op, x), cls(window, x.shape[1]).batch_reference(x), rtol=1e-9, atol=1e-9)

    @pytest.mark.parametrize("window", [2, 7, 41])
    def test_pandas_mean_absolute_deviation(self, rng, window):
        x = data(rng)
        roll = pd.DataFrame(x).rolling(window, min_periods=1)
        want = np.array(roll.apply(lambda v: np.nanmean(np.abs(v - np.nanmean(v))), raw=True))
        want[np.isnan(x)] = NAN
        same(run_rows(MAD_MEAN(window, 5), x), want)

    def test_module_level_variants_agree(self, rng):
        x = data(rng, t=30, n=4)
        op = MEDAD_MEDIAN(5, 4)
        want = run_rows(op, x)
        ring, valid = np.zeros((4, 5)), np.zeros((4, 5), np.uint8)
        nobs, out = np.zeros(4, np.int64), np.zeros(4)
        s1, s2 = np.zeros(5), np.zeros(5)
        for t in range(x.shape[0]):
            k._dispatch_median_ad_median_full(x[t], ring, valid, nobs, s1, s2, out, 4, 5, t % 5,
                                              min(t, 5))
            same(out, want[t])
        mad = MAD_MEDIAN(5, 4)
        full = run_rows(mad, x[:12])
        out = np.zeros(4)
        k._dispatch_mean_ad_median_sorted_output(x[11], mad._ring, mad._valid_ring, mad._nobs,
                                                 mad._sorted_data, mad._sorted_lens, out, 4, 5)
        same(out, full[11])


class TestFaults:
    def test_emptied_window_leaves_no_residue(self):
        # 0.1 + 0.2 - 0.1 - 0.2 is not 0.0 in floating point; once the window
        # has emptied, a zero entering it must give "no mean", not 0 / residue.
        got = column(ABS_RATIO, [0.1, 0.2, NAN, NAN, 0.0], 2)
        same(got, [1, 4 / 3, NAN, NAN, NAN])
        op = MAD_MEDIAN(2, 1)
        run_rows(op, np.array([0.1, 0.7, NAN, NAN]))
        assert op._running_sum[0] == 0.0 and op._lower_sum[0] == 0.0

    @pytest.mark.parametrize("name,bad", [
        ("_dispatch_ring_update", "short_ring"), ("_dispatch_ring_update", "pos"),
        ("_dispatch_mean_ad_mean_output", "short_out"),
        ("_dispatch_median_ad_median_full", "short_scratch"),
        ("_dispatch_change_tracking_update", "short_state")])
    def test_entry_points_check_sizes_before_writing(self, name, bad):
        x = np.ones(4)
        ring, valid = np.zeros((3, 4)), np.zeros((3, 4), np.uint8)
        rsum, nobs, out = np.zeros(4), np.zeros(4, np.int64), np.zeros(4)
        if name == "_dispatch_ring_update":
            args = [x, ring if bad != "short_ring" else np.zeros((2, 4)), valid, rsum, nobs, 4, 3,
                    3 if bad == "pos" else 0, 0]
        elif name == "_dispatch_mean_ad_mean_output":
            args = [x, ring, valid, rsum, nobs, np.zeros(3), 4, 3]
        elif name == "_dispatch_median_ad_median_full":
            args = [x, ring.T.copy(), valid.T.copy(), nobs, np.zeros(2), np.zeros(3), out, 4, 3,
                    0, 0]
        else:
            args = [x, nobs, np.zeros(3), np.zeros(4), nobs, nobs, 4, 3, 0]
        with pytest.raises(ValueError):
            getattr(k, name)(*args)
        assert not valid.any() and not nobs.any() and not rsum.any()

    def test_entry_points_take_keywords(self):
        ring, valid = np.zeros((3, 2)), np.zeros((3, 2), np.uint8)
        rsum, nobs = np.zeros(2), np.zeros(2, np.int64)
        assert k._dispatch_ring_update(np.ones(2), ring, valid, running_sum=rsum, nobs=nobs, N=2,
                                       W=3, pos=0, count=0) == 0
        assert (nobs == 1).all()
        with pytest.raises(TypeError):
            k._dispatch_ring_update(np.ones(2), ring, valid, rsum, nobs, 2, 3, 0)

    @pytest.mark.parametrize("name", sorted(n for n in dir(k) if n.startswith("longitudinal_")))
    def test_a_head_at_the_counter_limit_is_refused_before_the_row(self, name):
        # The row adds one to head: at the largest int64 that would wrap.
        op = getattr(k, name)(4, 3)
        run_rows(op, np.ones((2, 3)))
        op._head = 2**63 - 1
        before = {key: np.copy(v) for key, v in vars(op).items() if isinstance(v, np.ndarray)}
        with pytest.raises(ValueError, match="_head"):
            run_rows(op, np.ones((1, 3)))
        assert op._head == 2**63 - 1
        assert all(bits_equal(before[key], getattr(op, key)) for key in before)

    @pytest.mark.parametrize("key,value", [("sorted_lens", np.full(3, 9)), ("count", 7),
                                           ("nobs", np.full(3, -1))])
    def test_restored_indices_out_of_range_are_refused(self, key, value):
        op = MEDAD_MEAN(4, 3)
        run_rows(op, np.ones((3, 3)))
        state = op.get_state()
        state[key] = value
        before = op.get_state()
        with pytest.raises(ValueError):
            op.set_state(state)
        assert all(bits_equal(before[k_], v) if isinstance(v, np.ndarray) else before[k_] == v
                   for k_, v in op.get_state().items())

    def test_restored_sorted_window_is_derived_from_the_ring(self, rng):
        x = data(rng, t=30)
        first = MEDAD_MEAN(5, 5)
        run_rows(first, x[:14])
        state = first.get_state()
        state["sorted_data"][:] = 42.0
        second = MEDAD_MEAN(5, 5)
        second.set_state(state)
        assert bits_equal(run_rows(first, x[14:]), run_rows(second, x[14:]))


class TestState:
    @pytest.mark.parametrize("cls", ALL)
    def test_round_trip_checkpoint_and_resize(self, rng, cls):
        x = change_data(rng, n=6) if cls in CHANGES else data(rng, n=6)
        whole = run_rows(cls(6, 6), x)
        first = cls(6, 4)
        head = run_rows(first, x[:15, :4])
        utility = MemoryUtility()
        first.checkpoint(utility)
        second = cls(6, 4)
        assert second.recover(utility) is True
        for op in (first, second):
            op.resize(6)
            assert op._n_alloc == 6
        tail_first = run_rows(first, x[15:])
        assert bits_equal(tail_first, run_rows(second, x[15:]))
        assert bits_equal(np.vstack([head, tail_first[:, :4]]), whole[:, :4])
        with pytest.raises(ValueError, match=r"^resize\(\) only supports growth\. "
                                             r"Current N_alloc=6, requested=6\.$"):
            first.resize(6)

    @pytest.mark.parametrize("cls", ALL)
    def test_recover_failure_resets(self, rng, cls):
        x = change_data(rng) if cls in CHANGES else data(rng)
        op = cls(4, 5)
        run_rows(op, x[:9])
        assert op.recover(MemoryUtility()) is False
        assert bits_equal(run_rows(op, x), run_rows(cls(4, 5), x))

    def test_missing_sorted_keys_rebuild(self, rng):
        x = data(rng, t=30)
        for cls in (MAD_MEDIAN, MEDAD_MEAN, MEDAD_MEDIAN):
            first = cls(5, 5)
            run_rows(first, x[:13])
            state = first.get_state()
            del state["sorted_lens"]
            second = cls(5, 5)
            second.set_state(state)
            assert bits_equal(run_rows(first, x[13:]), run_rows(second, x[13:]))
        state = MAD_MEAN(3, 2).get_state()
        del state["ring"]
        with pytest.raises(KeyError):
            MAD_MEAN(3, 2).set_state(state)

    def test_change_state_of_a_fresh_operator(self):
        state = CHG_VALUE(3, 2).get_state()
        assert list(state) == ["per_inst_count", "prev_value", "last_change_value",
                               "last_change_timestep", "steps_since_change", "head", "count",
                               "current_timestep"]
        assert state["last_change_timestep"].tolist() == [-1, -1]
        assert np.isnan(state["prev_value"]).all() and state["current_timestep"] == 0

    def test_change_resize_fills_fresh_columns(self):
        op = CHG_DELTA(3, 2)
        run_rows(op, np.array([[1.0, 1.0], [2.0, 2.0]]))
        op.resize(3)
        assert np.isnan(op._prev_value[2]) and op._last_change_timestep[2] == -1
        out = run_rows(op, np.array([[2.0, 2.0, 5.0], [2.0, 2.0, 6.0]]))
        same(out, [[1, 1, NAN], [1, 1, 1]])


class TestModule:
    def test_table_and_classes(self):
        table = k.OW_ROTATIONS
        for name, entry in table.items():
            assert list(entry) == ["factory", "schema"] and entry["schema"] is k._WINDOW_SCHEMA
            op = entry["factory"](5, 100, other=1)
            assert type(op).__name__ == name and op._name == name and op.arity == 1
        assert k._WINDOW_SCHEMA == {"window": {"type": "int", "min": 1, "max": 10080}}
        assert MEDAD_MEDIAN._ARRAY_KEYS == ("nobs",) and k._OwBase._STATE_KEYS == ()
        assert CHG_STEPS._STATE_KEYS is k._ChangeTrackingBase._STATE_KEYS
        assert [c(3, 1).min_periods for c in (MAD_MEAN, CHG_VALUE)] == [1, 2]
        with pytest.raises(ValueError, match=r"^Window 0 out of valid range \[1, 10080\]$"):
            table["longitudinal_tandemscan_294464"]["factory"](0, 3)
        with pytest.raises(TypeError):
            table["longitudinal_tandemscan_294464"]["factory"](3, 3, 3)

    def test_fast_medians(self):
        assert k._fast_median_axis0(np.array([[3.0], [1.0], [2.0]]), 3).tolist() == [2.0]
        assert k._fast_median_axis0(np.array([[4.0], [1.0], [3.0], [2.0]]), 4).tolist() == [2.5]
        assert k._fast_median_axis1(np.array([[4.0, 1.0, 3.0, 2.0]]), 4).tolist() == [2.5]


RATIOS = [getattr(k, "longitudinal_tandemscan_" + h)
          for h in ("6565bd", "3f3e9c", "9e8885", "b23512", "968d7e", "66ba68")]
RANGES = [getattr(k, "longitudinal_tandemscan_" + h)
          for h in ("7c4282", "c9292f", "b6bdb1", "41146c", "316e0b", "ebdb3f", "6c52a2",
                    "0c58c8")]


class TestRollingRatiosAndRanges:
    def test_ranges_worked_example(self):
        got = [column(cls, [1, 2, 6], 3)[-1] for cls in RANGES]
        assert got == pytest.approx([5, -3, 2, -1, -4, -1, 0.5, 4])
        assert [column(cls, [7], 3)[0] for cls in RANGES] == pytest.approx(
            [0, 0, 0, 0, 0, 0, 7, 10.5])
        assert column(RANGES[4], [1, 4], 2)[-1] == -1.5 and column(RANGES[3], [1, 4], 2)[-1] == -1.5

    def test_ratios_worked_example(self):
        assert [column(cls, [2], 3)[0] for cls in RATIOS[:5]] == [1, 1, 1, 1, 1]
        assert np.isnan(column(RATIOS[5], [2, 5], 1)).all()
        assert column(RATIOS[4], [1, 3], 2)[-1] == 1.5
        assert column(RATIOS[5], [1, 3], 2)[-1] == pytest.approx(3 / math.sqrt(2))

    @pytest.mark.parametrize("window", [1, 2, 3, 7, 41])
    @pytest.mark.parametrize("cls", RATIOS + RANGES)
    def test_against_reference(self, rng, cls, window):
        x = data(rng)
        op = cls(window, 5)
        want = cls(window, 5).batch_reference(x)
        # The call protocol reports a non-finite result (a zero denominator) as NaN.
        want[~np.isfinite(want)] = NAN
        same(run_rows(op, x), want, rtol=1e-9, atol=1e-9)

    @pytest.mark.parametrize("window", [3, 7])
    def test_pandas(self, rng, window):
        x = data(rng)
        roll = pd.DataFrame(x).rolling(window, min_periods=1)
        rng_want = np.array(roll.max() - roll.min())
        rng_want[np.isnan(x)] = NAN
        same(run_rows(RANGES[0](window, 5), x), rng_want)

    @pytest.mark.parametrize("cls", [RATIOS[0], RATIOS[3], RATIOS[5]])
    def test_cancelled_denominator_is_zero(self, cls):
        # A constant window (std) or values that cancel (sum, mean) divide by
        # zero as the statistic itself is zero: the row is NaN, not a huge value.
        values = [0.1, 0.7, 0.7, 0.7] if cls is RATIOS[5] else [0.3, -0.1, -0.2, 0.1]
        window = 3
        got = column(cls, values, window)
        assert np.isnan(got[-1 if cls is RATIOS[5] else 2])

    def test_constant_window_has_no_spread(self):
        values = [0.1, 0.1, 0.1, 0.1, 0.1]
        for cls in RANGES[:6]:
            assert (column(cls, values, 3) == 0.0).all(), cls

    def test_helpers(self):
        op = RATIOS[2](3, 2)
        op._insert_current(np.array([1.0, NAN]))
        assert op._compute_stat("max").tolist()[0] == 1.0 and np.isnan(op._compute_stat("max")[1])
        assert op._compute_stat("mean").tolist() == [1.0, 0.0]
        assert op._compute_stat("sum") is op._running_sum
        assert np.isnan(op._compute_stat("other")).all()
        assert op._dense_active_window()[0] is None
        op._finalize()
        assert (op._head, op._count) == (1, 1)
        assert np.isnan(op._masked_window()[1:]).all()
        out = np.zeros(2)
        assert k._dispatch_rolling_stat_sorted_output(op._sorted_data, op._sorted_lens, out, 2, 3,
                                                      1) == 0
        assert out[0] == 1.0 and np.isnan(out[1])

    @pytest.mark.parametrize("cls", RATIOS + RANGES)
    def test_state_and_resize(self, rng, cls):
        x = data(rng, n=6)
        whole = run_rows(cls(5, 6), x)
        op = cls(5, 4)
        head = run_rows(op, x[:11, :4])
        state = op.get_state()
        del state["sorted_data"]
        twin = cls(5, 4)
        twin.set_state(state)
        op.resize(6)
        twin.resize(6)
        tail = run_rows(op, x[11:])
        assert bits_equal(tail, run_rows(twin, x[11:]))
        assert bits_equal(np.vstack([head, tail[:, :4]]), whole[:, :4])

    def test_table_order(self):
        names = list(k.OW_ROTATIONS)
        assert len(names) == 22
        assert names[5:19] == [c.__name__ for c in RATIOS + RANGES]
        assert [c._maintain_sorted_window for c in RATIOS] == [False, True, True, False, True,
                                                               False]
        assert RATIOS[5](3, 1).min_periods == 2
