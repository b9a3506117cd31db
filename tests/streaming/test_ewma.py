"""Exponentially weighted mean, standard deviation and variance operators."""

import numpy as np
import pandas as pd
import pytest

from brindlecap.functions.rotations import _kernels_12 as k
from brindlecap.functions.rotations.batch_references.longitudinal import ewma as ref

from .conftest import bits_equal, check_columns_independent, random_matrix, run_rows

MEANS = [k.longitudinal_ewma_67301c, k.longitudinal_ewma_730c2d, k.longitudinal_ewma_9de24c]
STDS = [k.longitudinal_ewma_e183cc, k.longitudinal_ewma_3f3e26, k.longitudinal_ewma_2344bf]
VARS = [k.longitudinal_ewma_8850e4, k.longitudinal_ewma_70343b, k.longitudinal_ewma_68754a]
ALL = MEANS + STDS + VARS
MEAN_X, STD_X, VAR_X = MEANS[2], STDS[2], VARS[2]


class TestWorkedExamples:
    def test_mean_with_a_gap(self):
        op = MEAN_X(3, 1)
        out = run_rows(op, [1, 3, np.nan, 5]).ravel()
        assert bits_equal(out, [1.0, 2.3333333333333335, np.nan, 4.2727272727272725])
        assert op._S[0] == 2.9375 and op._Z[0] == 0.6875

    @pytest.mark.parametrize("rows,want_var,want_std", [
        ([1, 3], [0.0, 8 / 9], [np.nan, 1.137070]),
        ([1, np.nan, 3], [0.0, np.nan, 0.64], [np.nan, np.nan, 0.964836]),
    ])
    def test_variance_and_std(self, rows, want_var, want_std):
        var = run_rows(VAR_X(3, 1), rows).ravel()
        std = run_rows(STD_X(3, 1), rows).ravel()
        np.testing.assert_allclose(var, want_var, rtol=1e-6)
        np.testing.assert_allclose(std, want_std, rtol=1e-6)

    def test_std_state_after_two_rows(self):
        op = k.longitudinal_ewma_e183cc(3, 1)
        run_rows(op, [1, 3])
        st = op.get_state()
        assert list(st) == ["S", "Q", "Z", "count"]
        assert (st["S"][0], st["Q"][0], st["Z"][0], st["count"][0]) == (1.75, 4.75, 0.75, 2)

    def test_span_nineteen_is_not_exact(self):
        assert run_rows(MEANS[0](19, 1), [3.0])[0, 0] == 3.0000000000000004

    def test_weights_below_the_floor_give_nan(self):
        out = run_rows(MEAN_X(3, 1, alpha=1e-301), [1.0, 1.0])
        assert np.isnan(out).all()

    def test_span_one_keeps_only_the_current_value(self):
        op = MEANS[0](1, 1)
        assert bits_equal(run_rows(op, [4, np.nan, 7]).ravel(), [4.0, np.nan, 7.0])
        std = run_rows(STDS[0](1, 1), [4, 5, 7]).ravel()
        assert np.isnan(std).all()


class TestConstruction:
    @pytest.mark.parametrize("cls,args,kwargs,match", [
        (MEANS[0], (0, 3), {}, r"^Window 0 out of valid range \[1, 10080\]$"),
        (MEANS[0], (10081, 3), {}, r"^Window 10081 out of valid range"),
        (MEAN_X, (3, 3), {"alpha": 0}, r"^Alpha 0 out of valid range \(0, 1\]$"),
        (MEAN_X, (3, 3), {"alpha": 1.5}, r"^Alpha 1.5 out of valid range"),
        (MEAN_X, (0, 3), {"alpha": 2}, r"^Window 0 out of valid range"),
    ])
    def test_refused(self, cls, args, kwargs, match):
        with pytest.raises(ValueError, match=match):
            cls(*args, **kwargs)

    def test_span_window_must_be_an_integer(self):
        with pytest.raises(TypeError):
            MEANS[0](2.5, 3)
        with pytest.raises(OverflowError):
            MEANS[0](2 ** 40, 3)

    @pytest.mark.parametrize("window,alpha", [(1, 1.0), (3, 0.5), (9, 0.2), (19, 0.1)])
    def test_span_alpha(self, window, alpha):
        assert k._alpha_from_span(window) == pytest.approx(alpha)
        assert MEANS[0](window, 2)._alpha == k._alpha_from_span(window)

    def test_halflife_alpha_and_extras(self):
        op = MEANS[1](1, 2, anything=3)
        assert op._alpha == 0.5 and op._lambda == 0.5 and op.min_periods == 1
        assert STDS[1](10, 2).min_periods == 2
        assert MEAN_X(3, 2, alpha=1e-20)._alpha == 1e-20

    def test_family_table(self):
        assert list(k.EWMA_ROTATIONS) == [c.__name__ for c in ALL]
        for cls in ALL:
            entry = k.EWMA_ROTATIONS[cls.__name__]
            assert list(entry) == ["factory", "schema"]
            inst = entry["factory"](10, 5, extra=1)
            assert type(inst) is cls and inst.window == 10 and inst._n_alloc == 5
            assert cls.arity == 1 and cls._name == cls.__name__
        assert k.EWMA_ROTATIONS[MEAN_X.__name__]["factory"](10, 5)._alpha == 0.5
        assert k.EWMA_ROTATIONS[MEAN_X.__name__]["schema"] is k._WINDOW_ALPHA_SCHEMA
        assert k._WINDOW_ALPHA_SCHEMA["alpha"] == {"type": "float", "min": 1e-15, "max": 1.0,
                                                   "default": 0.5}


def _pandas_ewm(x, alpha, what):
    frame = pd.DataFrame(x)
    ewm = frame.ewm(alpha=alpha, adjust=True, ignore_na=False)
    if what == "mean":
        out = ewm.mean().to_numpy()
    elif what == "var":
        out = ewm.var(bias=True).to_numpy()
    else:
        out = ewm.std(bias=False).to_numpy()
    return np.where(np.isnan(x), np.nan, out)


@pytest.mark.parametrize("window", [1, 2, 3, 7, 41])
@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_random_rows_agree_with_the_reference_and_pandas(cls, window, rng):
    x = random_matrix(rng, t=60, n=5)
    op = cls(window, 5)
    got = run_rows(op, x)
    want = op.batch_reference(x)
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)
    assert (np.isnan(got) == np.isnan(want)).all()
    what = "mean" if cls in MEANS else ("var" if cls in VARS else "std")
    if what != "std":
        np.testing.assert_allclose(got, _pandas_ewm(x, op._alpha, what), rtol=1e-9, atol=1e-12)


def test_std_meets_pandas_once_the_history_is_long(rng):
    x = rng.standard_normal((300, 4))
    op = STD_X(3, 4, alpha=0.2)
    got = run_rows(op, x)[200:]
    np.testing.assert_allclose(got, _pandas_ewm(x, 0.2, "std")[200:], rtol=1e-9)


@pytest.mark.parametrize("cls", STDS + VARS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("value,alpha", [(123.456, 0.01), (0.1, 0.3), (-7.3e5, 0.05)])
def test_a_constant_series_has_no_deviation(cls, value, alpha):
    op = cls(3, 1, alpha=alpha) if cls in (STD_X, VAR_X) else cls(3, 1)
    out = run_rows(op, np.full(200, value))
    if cls in STDS:
        assert np.isnan(out).all()
    else:
        assert (out == 0.0).all()


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_each_column_of_a_wide_row_is_its_own_run(cls, rng):
    check_columns_independent(lambda n: cls(3, n), rng)


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_native_and_python_compute_agree_bit_for_bit(cls, rng):
    x = random_matrix(rng, t=30, n=4)

    class Py(cls):
        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            return cls.compute(self, args, nan_masks, combined_nan_mask, output_buf, N)

    Py._name = cls._name
    assert bits_equal(run_rows(cls(5, 4), x), run_rows(Py(5, 4), x))


class TestState:
    @pytest.mark.parametrize("cls", [MEANS[0], STDS[1], VARS[2]], ids=lambda c: c.__name__)
    def test_round_trip_resize_and_reset(self, cls, rng):
        x = random_matrix(rng, t=30, n=3)
        a, b = cls(5, 3), cls(5, 3)
        run_rows(a, x[:15])
        b.set_state(a.get_state())
        assert bits_equal(run_rows(a, x[15:]), run_rows(b, x[15:]))
        a.resize(5)
        fresh = cls(5, 2)
        wide = np.hstack([x, x[:, :2]])
        got = run_rows(a, wide)
        assert bits_equal(got[:, 3:], run_rows(fresh, x[:, :2]))
        assert bits_equal(got[:, :3], run_rows(b, x))
        s_obj = a._S
        a._reset()
        assert a._S is s_obj and not a._S.any() and not a._Z.any()

    def test_a_restore_that_fails_changes_nothing(self, rng):
        op = STDS[0](5, 3)
        run_rows(op, random_matrix(rng, t=10, n=3))
        before = op.get_state()
        bad = dict(before)
        bad["count"] = np.array([1, -2, 3])
        with pytest.raises(ValueError):
            op.set_state(bad)
        bad = dict(before)
        bad["Q"] = np.zeros(4)
        bad["S"] = np.zeros(3)
        with pytest.raises(ValueError):
            op.set_state(bad)
        after = op.get_state()
        assert all(bits_equal(before[key], after[key]) for key in ("S", "Q", "Z")) and \
            (before["count"] == after["count"]).all()


def test_kernels_refuse_short_and_read_only_buffers():
    z = np.zeros(3)
    with pytest.raises(ValueError):
        k._dispatch_ewma_mean(np.zeros(2), z.copy(), z.copy(), z.copy(), 3, 0.5, 0.5)
    ro = np.zeros(3)
    ro.flags.writeable = False
    s = np.zeros(3)
    with pytest.raises((ValueError, BufferError, TypeError)):
        k._dispatch_ewma_mean(ro, s, z.copy(), z.copy(), 3, 0.5, 0.5)
    assert not s.any()


def test_batch_reference_gets_the_smoothing_factor():
    op = MEANS[0](9, 2)
    x = np.array([[1.0, 2.0], [3.0, np.nan]])
    assert bits_equal(op.batch_reference(x), ref._ewma_mean_batch(0.2, x))
