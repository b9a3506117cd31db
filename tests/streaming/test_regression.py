"""Two-input regression operators: pairwise windows, their statistics, state
and the family table."""

from functools import partial
import math

import numpy as np
import pandas as pd
import pytest

from brindlecap.functions.rotations import _kernels_01 as k
from brindlecap.functions.rotations.batch_references.longitudinal import regression as ref

from numeric_support import same as nan_same

from .conftest import Context, bits_equal

NAN = math.nan
COV, CORR, BETA, ALPHA, FIT, RESID, R2, PROJ, NEUT = (
    k.longitudinal_regression_f8740c, k.longitudinal_regression_6bfc1a,
    k.longitudinal_regression_43cbc1, k.longitudinal_regression_6f3587,
    k.longitudinal_regression_8cb8bf, k.longitudinal_regression_1703c2,
    k.longitudinal_regression_5b2afa, k.longitudinal_regression_589394,
    k.longitudinal_regression_01604d)
STATS = [COV, CORR, BETA, ALPHA, FIT, RESID, R2, PROJ, NEUT]
SKEW, KURT = k.longitudinal_regression_8bc2ff, k.longitudinal_regression_f5129e
RATIO, FWD, AMGM = (k.longitudinal_regression_7d7916, k.longitudinal_regression_fb5674,
                    k.longitudinal_regression_31ba97)
ALL = STATS + [SKEW, KURT, RATIO, FWD, AMGM]


def run_pair(op, a, b):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if a.ndim == 1:
        a, b = a[:, None], b[:, None]
    universe = np.ones(a.shape, dtype=bool)
    out = np.empty(a.shape)
    for t in range(a.shape[0]):
        out[t] = op(a[t], b[t], context=Context(universe, t))
    return out


def column(cls, a, b, window, *extra, **kw):
    return run_pair(cls(window, 1, *extra, **kw), a, b)[:, 0]


same = partial(nan_same, rtol=1e-9, atol=1e-9, check_shape=True)


def pair_data(rng, t=40, n=5, nan_share=0.08):
    a = rng.standard_normal((t, n)) * 2.0 + 0.5
    b = 0.7 * a + rng.standard_normal((t, n))
    a[rng.random((t, n)) < nan_share] = NAN
    b[rng.random((t, n)) < nan_share] = NAN
    a[:, -1] = NAN  # an all-NaN column
    b[5:9, 0] = 3.0  # a stretch of constant B
    a[12:20, 1] = 2.0  # a stretch of constant A
    b[20:24, 2] = b[16, 2]  # ties
    return a, b


class TestWorkedExamples:
    def test_every_statistic_of_one_window(self):
        want = [2.5, 0.993399, 0.394737, 0.289474, 3.052632, -0.052632, 0.986842, 2.763158,
                0.236842]
        got = [column(cls, [1, 2, 3], [2, 4, 7], 3)[-1] for cls in STATS]
        assert got == pytest.approx(want, abs=1e-6)

    def test_co_moments(self):
        a, b = [1, 2, 3, 4], [1, 2, 4, 3]
        assert column(SKEW, a, b, 4)[-1] == pytest.approx(-0.357771, abs=1e-6)
        assert column(KURT, a, b, 4)[-1] == pytest.approx(1.12)
        assert np.isnan(column(SKEW, a, b, 4)[:2]).all()

    @pytest.mark.parametrize("a,b,window,want", [
        ([1, 2, 3, 4], [2, 2, 2, 2], 3, [0.5, 0.75, 1.0, 1.5]),
        ([1, NAN, 3], [2, 4, 6], 3, [0.5, NAN, 0.5]),
        ([5, 5], [1, -1], 2, [5.0, NAN]),
        ([4, 3, NAN], [2, 0, 1], 1, [2.0, NAN, NAN]),
    ])
    def test_mean_ratio(self, a, b, window, want):
        same(column(RATIO, a, b, window), want)

    def test_forward_regression(self):
        same(column(FWD, [10, 20, 30, 40], [1, 2, 3, 4], 3, 1), [NAN, NAN, 40, 50])

    @pytest.mark.parametrize("a,b,want", [
        ([1, 2], [1, 2], 0.0), ([1, 2], [2, 1], -0.5), ([2, 2], [1, 2], -0.5),
        ([2, 2], [3, 3], 0.0)])
    def test_rank_amgm_second_row(self, a, b, want):
        got = column(AMGM, a, b, 3)
        assert np.isnan(got[0]) and got[1] == want

    def test_update_sums(self):
        op = COV(3, 1)
        run_pair(op, [1, 2, 3], [10, 20, 30])
        assert (op._nobs_pair[0], op._sum_a[0], op._sum_sq_a[0]) == (3, 6, 14)
        run_pair(op, [4], [40])
        assert op._ring_a[0, 0] == 4 and op._ring_b[0, 0] == 40
        assert (op._nobs_pair[0], op._sum_a[0], op._sum_b[0], op._sum_ab[0]) == (3, 9, 90, 290)
        assert (op._head, op._count) == (4, 3)

    def test_one_input_missing_enters_only_its_own_view(self):
        op = RATIO(5, 1)
        run_pair(op, [1.5], [NAN])
        assert op._nobs_pair[0] == 0 and op._sum_a[0] == 0 and op._valid_pair_ring[0, 0] == 0
        assert op._nobs_a[0] == 1 and op._sum_a_ind[0] == 1.5 and op._nobs_b[0] == 0


class TestGates:
    @pytest.mark.parametrize("cls", STATS)
    def test_window_one_and_first_row_are_nan(self, cls):
        assert np.isnan(column(cls, [1, 2, 3], [3, 1, 2], 1)).all()
        assert np.isnan(column(cls, [1, 2], [3, 1], 4)[0])

    def test_constant_b(self):
        a, b = [1, 2, 4, 7], [3, 3, 3, 3]
        assert column(COV, a, b, 4)[-1] == pytest.approx(0.0)
        for cls in STATS[1:]:
            assert np.isnan(column(cls, a, b, 4)[-1]), cls
        assert np.isnan(column(SKEW, a, b, 4)[-1])

    def test_constant_a(self):
        a, b = [5, 5, 5, 5], [1, 2, 4, 3]
        got = {cls: column(cls, a, b, 4)[-1] for cls in STATS}
        assert got[COV] == pytest.approx(0) and got[BETA] == pytest.approx(0)
        assert got[ALPHA] == pytest.approx(5) and got[FIT] == pytest.approx(5)
        assert got[RESID] == pytest.approx(0) and got[NEUT] == pytest.approx(5)
        assert np.isnan(got[CORR]) and np.isnan(got[R2])

    def test_exact_line(self):
        b = [1.0, 3.0, -2.0, 5.0, 0.5]
        a = [2 * v + 1 for v in b]
        got = {cls: column(cls, a, b, 5)[-1] for cls in STATS}
        assert got[BETA] == pytest.approx(2) and got[ALPHA] == pytest.approx(1)
        assert got[CORR] == pytest.approx(1) and got[R2] == pytest.approx(1)
        assert got[FIT] == pytest.approx(2.0) and got[RESID] == pytest.approx(0, abs=1e-12)
        assert got[PROJ] == pytest.approx(1.0) and got[NEUT] == pytest.approx(1)

    @pytest.mark.parametrize("cls", ALL)
    def test_current_missing_gives_nan_then_recovers(self, cls):
        op = cls(4, 2) if cls is not FWD else cls(4, 2, 0)
        a = np.array([[1, 1], [2, 2], [4, 4], [3, NAN], [5, 5]], float)
        b = np.array([[2, 2], [1, 1], [5, 5], [4, 4], [7, 7]], float)
        out = run_pair(op, a, b)
        assert np.isnan(out[3, 1]) and not np.isnan(out[3, 0])
        assert not np.isnan(out[4, 1])

    def test_tiny_variance_is_none(self):
        b = [1.0, 1.0 + 1e-7, 1.0, 1.0 + 1e-7]
        assert np.isnan(column(BETA, [1, 2, 3, 4], b, 4)[-1])

    def test_unknown_statistic_code(self):
        op = COV(3, 2)
        a, b = np.array([1.0, 2.0]), np.array([3.0, 1.0])
        op._evict_and_insert(a, b)
        op._evict_and_insert(b, a)
        out = np.zeros(2)
        for code in (9, -1):
            assert op._compute_regression_stat(a, b, out, code) == 0
            assert np.isnan(out).all()

    def test_compute_stats(self):
        op = COV(3, 3)
        op._evict_and_insert(np.array([1.0, 2.0, NAN]), np.array([2.0, 5.0, 1.0]))
        op._evict_and_insert(np.array([3.0, NAN, NAN]), np.array([4.0, 1.0, 1.0]))
        mean_a, mean_b, var_a, var_b, cov, sa, sb = op._compute_stats()
        assert mean_a.tolist()[:2] == [2.0, 2.0] and mean_b.tolist()[:2] == [3.0, 5.0]
        assert var_a[0] == 2.0 and var_b[0] == 2.0 and cov[0] == 2.0
        assert np.isnan([var_a[1], cov[1], sb[1], var_a[2]]).all() and mean_a[2] == 0.0

    def test_emptied_window_keeps_no_residue(self):
        op = COV(2, 1)
        run_pair(op, [0.1, 0.7, NAN, NAN], [0.3, 1e-3, NAN, NAN])
        for name in ("_sum_a", "_sum_b", "_sum_sq_a", "_sum_ab", "_sum_ab3", "_sum_a_ind"):
            assert getattr(op, name)[0] == 0.0, name


def expected_by_pandas(cls, a, b, window):
    fa, fb = pd.DataFrame(a), pd.DataFrame(b)
    roll = fa.rolling(window, min_periods=2)
    out = np.array((roll.cov(fb) if cls is COV else roll.corr(fb)).to_numpy())
    out[np.isnan(a) | np.isnan(b)] = NAN
    return out


class TestAgainstReferences:
    @pytest.mark.parametrize("window", [1, 2, 3, 7, 41])
    @pytest.mark.parametrize("cls", ALL)
    def test_random_data(self, rng, cls, window):
        a, b = pair_data(rng)
        op = cls(window, a.shape[1])
        got = run_pair(op, a, b)
        want = cls(window, a.shape[1]).batch_reference(a, b)
        same(got, want, rtol=1e-7, atol=1e-8)

    @pytest.mark.parametrize("cls", [COV, CORR])
    @pytest.mark.parametrize("window", [2, 7, 41])
    def test_pandas(self, rng, cls, window):
        a, b = pair_data(rng)
        got = run_pair(cls(window, a.shape[1]), a, b)
        want = expected_by_pandas(cls, a, b, window)
        if cls is CORR:  # pandas reports a constant stretch's rounding as a correlation
            want[np.isnan(got) & ~np.isnan(want)] = NAN
        same(got, want, rtol=1e-7, atol=1e-8)

    @pytest.mark.parametrize("window,fwd", [(20, -4), (20, 0)])
    def test_forward_without_offset_is_the_fitted_value(self, rng, window, fwd):
        a, b = pair_data(rng)
        assert bits_equal(run_pair(FWD(window, 5, fwd), a, b), run_pair(FIT(window, 5), a, b))

    def test_amgm_stays_in_range(self, rng):
        a, b = pair_data(rng, t=60)
        out = run_pair(AMGM(7, 5), a, b)
        assert (out[~np.isnan(out)] <= 0).all() and (out[~np.isnan(out)] >= -0.5).all()


class TestForwardOffsets:
    @pytest.mark.parametrize("window,fwd,forward,f,r", [
        (20, 10, None, 10, 10), (21, 10, None, 10, 11), (5, 10, None, 2, 3),
        (20, 10, 3, 3, 17), (20, -4, None, 0, 20), (3, 1, None, 1, 2), (2, 1, None, 1, 1),
        (1, 5, 2, 0, 1), (0, 5, None, 0, 1), (-3, 1, None, 0, 1), (20, 4, 2, 2, 18)])
    def test_offset_and_rolling_window(self, window, fwd, forward, f, r):
        op = FWD(window, 2, fwd, window_forward=forward)
        assert (op._window_fwd, op.window, op._delay_ring.shape) == (f, r, (max(f, 1), 2))

    def test_short_window_passes_y_through_and_keeps_no_state(self):
        op = FWD(1, 2)
        fresh = FWD(1, 2).get_state()
        out = run_pair(op, [[1, NAN], [3, 4]], [[2, 2], [NAN, 1]])
        same(out, [[1, NAN], [NAN, 4]])
        assert op.min_periods == 1
        assert all(bits_equal(v, fresh[key]) if isinstance(v, np.ndarray) else v == fresh[key]
                   for key, v in op.get_state().items())

    def test_min_periods(self):
        assert (FWD(2, 3, 1).min_periods, FWD(20, 3, 0).min_periods) == (3, 2)
        assert np.isnan(column(FWD, [1, 2, 3, 4], [4, 1, 3, 2], 2, 1)).all()

    def test_default_offset_is_the_registry_default(self):
        entry = k.REGRESSION_ROTATIONS["longitudinal_regression_fb5674"]
        assert FWD(20, 4)._window_fwd == entry["factory"](20, 4)._window_fwd == 10
        assert entry["schema"]["window_fwd"]["default"] == 10

    def test_window_above_bound_names_rolling_window(self):
        with pytest.raises(ValueError, match=r"^Window 19990 out of valid range \[1, 10080\]$"):
            FWD(20000, 1, 10)

    def test_delay_ring_after_reset_and_resize(self):
        op = FWD(6, 3, 2)
        rng = np.random.default_rng(3)
        a, b = rng.standard_normal((8, 3)), rng.standard_normal((8, 3))
        run_pair(op, a, b)
        op._reset()
        assert np.isnan(op._delay_ring).all() and (op._delay_head, op._delay_count) == (0, 0)
        run_pair(op, a[:4], b[:4])
        op.resize(5)
        assert np.isnan(op._delay_ring[:, 3:]).all()
        assert op._delay_ring.shape == (2, 5)

    def test_delay_ring_that_does_not_fit_is_refused_before_anything_is_written(self, rng):
        a, b = pair_data(rng, t=24)
        op = FWD(9, 5, 3)
        run_pair(op, a, b)
        state = op.get_state()
        before = {key: np.array(v, copy=True) for key, v in state.items()}
        # Every float array of the restore differs from the instance's.
        changed = {key: v + 1.0 if isinstance(v, np.ndarray) and v.dtype == np.float64 else v
                   for key, v in state.items()}
        for bad in (np.zeros((2, 5)), np.zeros((3, 4)), np.zeros((3, 5, 1)), "delay"):
            with pytest.raises(ValueError, match="delay_ring"):
                op.set_state(dict(changed, delay_ring=bad))
            after = op.get_state()
            assert all(bits_equal(after[key], v) for key, v in before.items())
        # A ring of one row is broadcast over the line, as any restored array is.
        op.set_state(dict(state, delay_ring=np.full((1, 5), 7.0)))
        assert (op._delay_ring == 7.0).all()


class TestNativeRow:
    """The operators' native row against the method path (`_evict_and_insert`
    then `_compute_regression_stat`), which a subclass overriding either takes."""

    @staticmethod
    def method_path(cls):
        class Twin(cls):
            def _evict_and_insert(self, a, b):
                return k._TwoInputBase._evict_and_insert(self, a, b)
        return Twin

    @pytest.mark.parametrize("cls", STATS)
    def test_same_bits_and_state_across_column_blocks(self, rng, cls):
        # 600 columns: the native row works in blocks of columns
        a, b = pair_data(rng, t=30, n=600)
        a[3, 7], b[4, 300], a[9, 599] = np.inf, -np.inf, np.inf
        native, twin = cls(7, 600), self.method_path(cls)(7, 600)
        assert bits_equal(run_pair(native, a, b), run_pair(twin, a, b))
        mine, theirs = native.get_state(), twin.get_state()
        assert list(mine) == list(theirs)
        for key in mine:
            assert bits_equal(mine[key], theirs[key]), key

    def test_an_override_of_the_statistic_is_called(self):
        class Fixed(CORR):
            def _compute_regression_stat(self, a, b, output_buf, stat_code):
                output_buf[:] = 42.0
                return 0
        op = Fixed(3, 2)
        assert (run_pair(op, [[1.0, 2.0]] * 2, [[3.0, 1.0]] * 2) == 42.0).all()
        assert op._head == 2 and (op._nobs_pair == 2).all()


class TestState:
    @pytest.mark.parametrize("cls", ALL)
    def test_round_trip_bit_for_bit(self, rng, cls):
        a, b = pair_data(rng, t=50)
        first = cls(7, 5)
        run_pair(first, a[:23], b[:23])
        state = first.get_state()
        assert list(state)[:22] == list(k._TwoInputBase._STATE_KEYS)
        second = cls(7, 5)
        second.set_state(state)
        assert bits_equal(run_pair(first, a[23:], b[23:]), run_pair(second, a[23:], b[23:]))

    def test_state_is_a_copy(self):
        op = COV(3, 2)
        state = op.get_state()
        state["sum_a"][:] = 5
        assert (op._sum_a == 0).all()
        run_pair(op, [[1, 2]], [[3, 4]])
        assert (state["ring_a"] == 0).all()

    def test_rank_state_without_caches_is_rebuilt(self, rng):
        a, b = pair_data(rng, t=40)
        first = AMGM(6, 5)
        run_pair(first, a[:17], b[:17])
        state = {key: v for key, v in first.get_state().items() if not key.startswith("sorted")}
        second = AMGM(6, 5)
        second.set_state(state)
        assert bits_equal(run_pair(first, a[17:], b[17:]), run_pair(second, a[17:], b[17:]))

    def test_rank_caches_that_contradict_the_rings_are_rebuilt(self, rng):
        a, b = pair_data(rng, t=30)
        first = AMGM(6, 5)
        run_pair(first, a[:15], b[:15])
        state = first.get_state()
        state["sorted_a"][:] = 99.0
        second = AMGM(6, 5)
        second.set_state(state)
        assert bits_equal(run_pair(first, a[15:], b[15:]), run_pair(second, a[15:], b[15:]))

    @pytest.mark.parametrize("key,value", [
        ("count", 4), ("count", -1), ("nobs_pair", np.full(2, 9)),
        ("valid_a_ring", np.full((3, 2), 2)), ("ring_a", np.zeros((3, 3))),
        ("sum_a", np.zeros(5))])
    def test_restored_state_out_of_range_is_refused_whole(self, key, value):
        op = COV(3, 2)
        run_pair(op, [[1, 2], [2, 5]], [[3, 4], [1, 0]])
        before = op.get_state()
        state = op.get_state()
        state["sum_b"] = np.full(2, 7.0)
        state[key] = value
        with pytest.raises(ValueError):
            op.set_state(state)
        assert bits_equal(op._sum_b, before["sum_b"]) and op._count == before["count"]

    def test_rank_cache_length_beyond_window_is_refused(self):
        op = AMGM(3, 2)
        state = op.get_state()
        state["sorted_a_lens"] = np.array([4, 0])
        with pytest.raises(ValueError):
            op.set_state(state)

    def test_missing_key(self):
        op = COV(3, 2)
        state = op.get_state()
        del state["count"]
        with pytest.raises(KeyError):
            op.set_state(state)

    def test_negative_head_restores_to_its_remainder(self):
        op = COV(3, 1)
        state = op.get_state()
        state["head"] = -1
        op.set_state(state)
        run_pair(op, [1.0], [2.0])
        assert op._valid_pair_ring[2, 0] == 1 and op._head == 0

    def test_forward_state(self, rng):
        a, b = pair_data(rng, t=30)
        first = FWD(9, 5, 3)
        run_pair(first, a[:11], b[:11])
        state = first.get_state()
        second = FWD(9, 5, 3)
        second.set_state(state)
        assert bits_equal(run_pair(first, a[11:], b[11:]), run_pair(second, a[11:], b[11:]))
        del state["total_window"], state["window_fwd"]
        FWD(9, 5, 3).set_state(state)
        state["delay_count"] = 4
        with pytest.raises(ValueError):
            FWD(9, 5, 3).set_state(state)
        with pytest.raises(ValueError):
            FWD(9, 5, 2).set_state(first.get_state())


class MemoryUtility:
    def __init__(self):
        self.saved = {}

    def write(self, name, state):
        self.saved[name] = state

    def read(self, name):
        return self.saved.get(name)


class TestCheckpoints:
    def test_checkpoint_and_recover(self, rng):
        a, b = pair_data(rng, t=20)
        first = BETA(5, 5)
        run_pair(first, a[:12], b[:12])
        utility = MemoryUtility()
        first.checkpoint(utility)
        assert list(utility.saved) == ["longitudinal_regression_43cbc1"]
        second = BETA(5, 5)
        assert second.recover(utility) is True
        assert bits_equal(run_pair(first, a[12:], b[12:]), run_pair(second, a[12:], b[12:]))

    def test_recover_failures_reset(self):
        op = COV(3, 5)
        run_pair(op, np.ones((2, 5)), np.ones((2, 5)))
        assert op.recover(MemoryUtility()) is False
        assert op._head == 0 and (op._nobs_pair == 0).all()
        small = COV(3, 3)
        utility = MemoryUtility()
        small.checkpoint(utility)
        run_pair(op, np.ones((2, 5)), np.ones((2, 5)))
        assert op.recover(utility) is False and op._count == 0

        class Broken:
            def read(self, name):
                raise OSError("gone")

        assert op.recover(Broken()) is False


class TestResize:
    @pytest.mark.parametrize("cls", ALL)
    def test_growth_keeps_columns(self, rng, cls):
        a, b = pair_data(rng, t=30, n=5)
        whole = run_pair(cls(6, 5), a, b)
        op = cls(6, 3)
        first = run_pair(op, a[:13, :3], b[:13, :3])
        arrays = {key: np.array(getattr(op, "_" + key)) for key in op._ARRAY_KEYS}
        op.resize(5)
        assert op._n_alloc == 5 and op._output_buf.shape == (5,)
        for key, old in arrays.items():
            new = getattr(op, "_" + key)
            assert bits_equal(new[..., :3], old) and (new[..., 3:] == 0).all(), key
        rest = run_pair(op, a[13:], b[13:])
        assert bits_equal(np.vstack([first, rest[:, :3]]), whole[:, :3])

    @pytest.mark.parametrize("new", [5, 4])
    def test_growth_only(self, new):
        op = COV(3, 5)
        with pytest.raises(ValueError, match=r"^resize\(\) only supports growth\. "
                                             rf"Current N_alloc=5, requested={new}\.$"):
            op.resize(new)


class TestConstruction:
    @pytest.mark.parametrize("window", [0, 10081])
    @pytest.mark.parametrize("cls", [c for c in ALL if c is not FWD])
    def test_window_bounds(self, cls, window):
        with pytest.raises(ValueError, match=rf"^Window {window} out of valid range \[1, 10080\]$"):
            cls(window, 2)
        assert cls(10080, 0).window == 10080

    def test_properties(self):
        assert [c(4, 1).min_periods for c in (COV, SKEW, KURT, RATIO, AMGM)] == [2, 3, 3, 1, 2]
        assert COV(1, 1).min_periods == 2 and COV(3, 1).stateful is True
        assert COV(3, 0)._ring_a.shape == (3, 0)

    def test_reset_keeps_array_objects(self):
        op = CORR(3, 2)
        ring = op._ring_a
        run_pair(op, [[1, 2], [3, 4]], [[1, 0], [2, 2]])
        op._reset()
        assert op._ring_a is ring and not ring.any() and (op._head, op._count) == (0, 0)

    def test_class_shapes(self):
        assert COV.__mro__[1] is k._TwoInputBase and k._TwoInputBase.__mro__[1] is k.RotationBase
        assert len(AMGM._STATE_KEYS) == 26 and AMGM._ARRAY_KEYS is k._TwoInputBase._ARRAY_KEYS
        assert FWD._STATE_KEYS is k._TwoInputBase._STATE_KEYS
        assert k._TwoInputBase.__doc__.startswith("Base for Pattern 7:")


class TestFamilyTable:
    def test_entries(self):
        table = k.REGRESSION_ROTATIONS
        assert len(table) == 17
        assert [n for n, e in table.items() if e["arity"] == 1] == ["longitudinal_regression_611999"]
        for name, entry in table.items():
            cls = getattr(k, name)
            assert cls._name == name and cls.arity == entry["arity"]
            assert list(entry) == ["factory", "schema", "arity"]
        windows = [e["schema"] for n, e in table.items() if n != "longitudinal_regression_fb5674"]
        assert all(s is k._WINDOW_SCHEMA for s in windows)
        assert k._WINDOW_SCHEMA == {"window": {"type": "int", "min": 1, "max": 10080}}
        assert list(k._WINDOW_FWD_SCHEMA) == ["window", "window_fwd", "window_forward"]
        assert "_TwoInputBase" not in table

    def test_factories(self):
        plain = k.REGRESSION_ROTATIONS["longitudinal_regression_f8740c"]["factory"]
        op = plain(20, 8, window_fwd=3, window_forward=4, other=1)
        assert (op.window, op._n_alloc) == (20, 8)
        with pytest.raises(TypeError):
            plain(20, 8, 3)
        forward = k.REGRESSION_ROTATIONS["longitudinal_regression_fb5674"]["factory"]
        assert forward(20, 8, window_forward=3)._window_fwd == 3
        assert forward(20, 8, 4, None)._window_fwd == 4
        with pytest.raises(TypeError):
            forward(20, 8, 4, None, 1)
        with pytest.raises(ValueError):
            plain(0, 8)


class TestKernelEntryPoints:
    def base_args(self, w=3, n=4):
        op = COV(w, n)
        keys = list(k._TwoInputBase._ARRAY_KEYS)
        order = ["ring_a", "ring_b", "valid_pair_ring", "ring_a_raw", "ring_b_raw",
                 "valid_a_ring", "valid_b_ring", "sum_a", "sum_b", "sum_sq_a", "sum_sq_b",
                 "sum_ab", "sum_ab2", "sum_ab3", "sum_b3", "sum_a_ind", "sum_b_ind", "nobs_a",
                 "nobs_b", "nobs_pair"]
        assert keys == order
        return op, [getattr(op, "_" + key) for key in order]

    def test_evict_insert_matches_the_method(self):
        op, arrays = self.base_args()
        a, b = np.array([1.0, NAN, 3.0, 4.0]), np.array([2.0, 2.0, NAN, 1.0])
        assert k._dispatch_two_input_evict_insert(a, b, *arrays, 4, 3, 0, 0) == 0
        twin = COV(3, 4)
        twin._evict_and_insert(a, b)
        for key in k._TwoInputBase._ARRAY_KEYS:
            assert bits_equal(getattr(op, "_" + key), getattr(twin, "_" + key)), key

    @pytest.mark.parametrize("bad", ["short_row", "short_ring", "pos", "count", "dtype", "N"])
    def test_evict_insert_checks_before_writing(self, bad):
        op, arrays = self.base_args()
        a, b = np.ones(4), np.ones(4)
        n, w, pos, count = 4, 3, 0, 0
        if bad == "short_row":
            a = np.ones(3)
        elif bad == "short_ring":
            arrays[0] = np.zeros((2, 4))
        elif bad == "pos":
            pos = 3
        elif bad == "count":
            count = 4
        elif bad == "dtype":
            arrays[2] = np.zeros((3, 4))
        else:
            n = 5
        with pytest.raises((ValueError, TypeError)):
            k._dispatch_two_input_evict_insert(a, b, *arrays, n, w, pos, count)
        assert all(not arr.any() for arr in arrays[1:])

    def test_regression_stat_output_checks_lengths(self):
        sums = [np.zeros(4) for _ in range(5)]
        with pytest.raises(ValueError):
            k._dispatch_regression_stat_output(np.ones(4), np.ones(4), *sums,
                                               np.zeros(4, np.int64), np.zeros(3), 4, 0)
        out = np.zeros(4)
        assert k._dispatch_regression_stat_output(np.ones(4), np.ones(4), *sums,
                                                  np.zeros(4, np.int64), out, 4, 0) == 0
        assert np.isnan(out).all()

    def test_amgm_entry_checks_cache_sizes(self):
        op = AMGM(3, 4)
        args = [op._ring_a_raw, op._ring_b_raw, op._valid_a_ring, op._valid_b_ring,
                op._sum_a_ind, op._sum_b_ind, op._nobs_a, op._nobs_b]
        out = np.zeros(4)
        with pytest.raises(ValueError):
            k._dispatch_amgm_rank_delta_sorted_update(
                np.ones(4), np.ones(4), *args, np.zeros((4, 2)), op._sorted_b,
                op._sorted_a_lens, op._sorted_b_lens, out, 4, 3, 0, 0)
        assert k._dispatch_amgm_rank_delta_sorted_update(
            np.ones(4), np.ones(4), *args, op._sorted_a, op._sorted_b, op._sorted_a_lens,
            op._sorted_b_lens, out, 4, 3, 0, 0) == 0
        assert (op._sorted_a_lens == 1).all()

    def test_instance_arrays_replaced_by_wrong_shapes_are_refused(self):
        op = COV(3, 4)
        op._sum_ab = np.zeros(2)
        with pytest.raises(ValueError):
            op(np.ones(4), np.ones(4), context=Context(np.ones((1, 4), bool)))

    def test_owscan_unknown_name_runs_no_scan(self):
        op = SKEW(3, 2)
        out = np.full(2, 7.0)
        assert k._two_input_compute_owscan(op, [np.ones(2), np.ones(2)], out, 2, "other") == 0
        assert (out == 7.0).all() and op._head == 1


def test_entry_points_take_keywords():
    op = COV(3, 2)
    names = ["ring_a", "ring_b", "valid_pair_ring", "ring_a_raw", "ring_b_raw", "valid_a_ring",
             "valid_b_ring", "sum_a", "sum_b", "sum_sq_a", "sum_sq_b", "sum_ab", "sum_ab2",
             "sum_ab3", "sum_b3", "sum_a_ind", "sum_b_ind", "nobs_a", "nobs_b", "nobs_pair"]
    kw = {name: getattr(op, "_" + name) for name in names}
    assert k._dispatch_two_input_evict_insert(np.ones(2), b=np.ones(2), N=2, W=3, pos=0, count=0,
                                              **kw) == 0
    assert (op._nobs_pair == 1).all()
    with pytest.raises(TypeError):
        k._dispatch_two_input_evict_insert(np.ones(2), np.ones(2), **kw)
    with pytest.raises(TypeError):
        k._dispatch_two_input_evict_insert(np.ones(2), np.ones(2), N=2, W=3, pos=0, count=0,
                                           other=1, **kw)
