"""Limit operators: relative-threshold holds, jump limiters, lag blends and
bucket-weighted lag blends, their stand-alone row functions and family table."""

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_05 as k
from brindlecap.functions.rotations.batch_references.longitudinal import limits as ref

from .conftest import Context, Utility, bits_equal, random_matrix

nan, inf = np.nan, np.inf
NAMES = list(k.LIMITS_ROTATIONS)


def drive(op, *cols):
    cols = [np.asarray(c, dtype=np.float64) for c in cols]
    cols = [c[:, None] if c.ndim == 1 else c for c in cols]
    t_len, n = cols[0].shape
    u = np.ones((t_len, n), dtype=bool)
    return np.array([op(*[c[t] for c in cols], context=Context(u, t)) for t in range(t_len)])


def make(name, n=1, **params):
    return k.LIMITS_ROTATIONS[name]["factory"](5, n, **params)


def inputs(rng, name, t=60, n=7):
    x = random_matrix(rng, t, n, nan_share=0.15)
    x[rng.random((t, n)) < 0.1] = 0.0
    x[3:6, 2] = x[2, 2]  # unchanged values hold
    if k.LIMITS_ROTATIONS[name]["arity"] == 1:
        return [x]
    if name in ("longitudinal_limits_a44558", "longitudinal_limits_639ce9"):
        b = rng.integers(-1, 12, (t, n)).astype(float)
        b[rng.random((t, n)) < 0.1] = nan
        b[rng.random((t, n)) < 0.1] += 0.5
        return [x, b]
    b = 100.0 + np.cumsum(rng.standard_normal((t, n)) * 8.0, axis=0)
    b[rng.random((t, n)) < 0.1] = nan
    b[rng.random((t, n)) < 0.05] = 0.0
    return [x, b]


PARAMS = {
    "limit": [0.0, 0.1, 1.0, -0.5],
    "bound": [0.0, 0.2, 10.0],
    "change": [0.0, 0.3, 1.0],
    "factor": [0.0, 0.3, 1.0],
}


class TestAgainstReference:
    @pytest.mark.parametrize("name", NAMES)
    @pytest.mark.parametrize("which", [0, 1, 2])
    def test_streaming_rows_equal_the_reference(self, name, which, rng):
        schema = k.LIMITS_ROTATIONS[name]["schema"]
        params = {p: PARAMS[p][which % len(PARAMS[p])] for p in schema if p in PARAMS}
        data = inputs(rng, name)
        op = make(name, data[0].shape[1], **params)
        got = drive(op, *data)
        want = make(name, data[0].shape[1], **params).batch_reference(*data)
        want = np.where(np.isfinite(want), want, nan)
        assert bits_equal(got, want)

    @pytest.mark.parametrize("name", [n for n in NAMES if k.LIMITS_ROTATIONS[n]["arity"] == 2])
    def test_reference_without_second_series_is_all_missing(self, name):
        out = make(name, 2).batch_reference(np.ones((3, 2)))
        assert out.shape == (3, 2) and np.isnan(out).all()


def dead_band(x, limit, limit_change, actual_pos, b=None):
    """Independent row loop of the relative-change hold (missing counts as 0)."""
    x = np.asarray(x, float)
    out, po, pi, pa, seeded = [], nan, nan, nan, False
    for t, v in enumerate(x):
        miss = np.isnan(v) or (b is not None and np.isnan(b[t]))
        v = 0.0 if np.isnan(v) else v
        y = None if b is None else (0.0 if np.isnan(b[t]) else b[t])
        if not seeded:
            seeded, res = True, v
        else:
            r = po if actual_pos else pi
            r = 0.0 if np.isnan(r) else r
            cur, base = (v, r) if b is None else (y, 0.0 if np.isnan(pa) else pa)
            with np.errstate(all="ignore"):
                p = (cur - base) / base if base != 0 else (inf if cur > 0 else -inf if cur < 0 else nan)
            if not np.isnan(p) and limit >= abs(p):
                res = r
            elif not limit_change:
                res = v
            else:
                res = r * (limit + 1) if p > 0 else r * (1 - limit)
        pi, pa, po = v, y, res
        out.append(nan if miss else res)
    return np.array(out)


class TestDeadBand:
    COL = [nan, 5, 5.5, 20, nan, 3, 0]

    @pytest.mark.parametrize("name,want", [
        ("longitudinal_limits_a0e5da", [nan, 5, 5, 20, nan, 20, 20]),
        ("longitudinal_limits_74d8ba", [nan, 0, 0, 0, nan, 0, 0]),
        ("longitudinal_limits_02aae4", [nan, 5, 5, 20, nan, 3, 3]),
        ("longitudinal_limits_1da3c7", [nan, 0, 5, 11, nan, 0, 3]),
    ])
    def test_missing_first_row_seeds_with_zero(self, name, want):
        assert bits_equal(drive(make(name), self.COL)[:, 0], want)

    @pytest.mark.parametrize("name,lc,ap", [
        ("longitudinal_limits_a0e5da", 0, 1), ("longitudinal_limits_74d8ba", 1, 1),
        ("longitudinal_limits_02aae4", 0, 0), ("longitudinal_limits_1da3c7", 1, 0)])
    @pytest.mark.parametrize("limit", [0.0, 0.25, 1.0, -0.3])
    def test_matches_an_independent_loop(self, name, lc, ap, limit, rng):
        x = random_matrix(rng, 50, 1, nan_share=0.2)[:, 0]
        got = drive(make(name, limit=limit), x)[:, 0]
        want = dead_band(x, limit, lc, ap)
        assert bits_equal(got, np.where(np.isfinite(want), want, nan))

    def test_boundary_holds_and_extra_parameters_change_nothing(self):
        x = [10.0, 0.0, 20.0, 20.000001]
        assert drive(make("longitudinal_limits_a0e5da"), x)[:, 0].tolist() == [10, 10, 10, 20.000001]
        a = drive(k.longitudinal_limits_1da3c7(5, 1, 0.5, bound=1.0), x)
        b = drive(k.longitudinal_limits_1da3c7(5, 1, 0.5, bound=99.0), x)
        assert bits_equal(a, b)

    def test_infinite_input_in_a_direct_call(self):
        op = k.longitudinal_limits_1da3c7(5, 1)
        outs = []
        for v in (2.0, inf, 3.0):
            out = np.empty(1)
            assert op.compute([np.array([v])], None, None, out, 1) == 0
            outs.append(out[0])
        assert bits_equal(outs, [2.0, 4.0, nan])


class TestHold:
    def test_freezes_on_missing_and_ignores_asymmetric_limits(self):
        col = [nan, 5, 5.5, 20, nan, 3]
        op = k.longitudinal_limits_77352a(5, 1, 1.0, limit_pos=0.1, limit_neg=50.0)
        assert bits_equal(drive(op, col)[:, 0], [nan, 5, 5, 20, nan, 3])
        assert op._limit_pos == op._limit_neg == 1.0

    def test_all_missing_column_stays_unseeded(self):
        op = make("longitudinal_limits_77352a", 2)
        drive(op, [[nan, 1.0], [nan, 1.5]])
        assert op._initialized.tolist() == [0, 1]


class TestRateAndBlend:
    @pytest.mark.parametrize("name,col,want,params", [
        # a missing value after valid ones leaves a held output of 0: with
        # finite bound and change the limiter on its own output stays at 0
        ("longitudinal_limits_edaeb6", [1.0, 1.5, nan, 2.0, 3.0], [1, 1.5, nan, 0, 0], {}),
        ("longitudinal_limits_414d6a", [1.0, 1.5, nan, 2.0, 3.0], [1, 1.5, nan, 0, 3], {}),
        ("longitudinal_limits_edaeb6", [-1.0, -20.0], [-1, -2], {}),
        ("longitudinal_limits_edaeb6", [10.0, 30.0, 5.0, 6.0], [10, 20, 0, 0], {"bound": 0.5}),
        ("longitudinal_limits_ce9d97", [2.0, 4.0, nan, 6.0], [nan, 3, nan, 3], {}),
    ])
    def test_cases(self, name, col, want, params):
        assert bits_equal(drive(make(name, **params), col)[:, 0], want)

    def test_min_periods(self):
        assert {n: make(n).min_periods for n in NAMES if make(n).min_periods != 1} == {
            "longitudinal_limits_ce9d97": 2, "longitudinal_limits_a44558": 2,
            "longitudinal_limits_639ce9": 2}
        assert all(make(n).stateful for n in NAMES)


class TestTwoInput:
    ROWS = [(10, 100), (11, 105), (12, 120), (13, nan), (14, 121), (15, 121)]

    @pytest.mark.parametrize("name,want", [
        ("longitudinal_limits_fd87f7", [10, 10, 12, nan, 14, 14]),
        ("longitudinal_limits_58a056", [10, 10, 11, nan, 9.9 * 1.1, 9.9 * 1.1]),
        ("longitudinal_limits_397641", [10, 10, 12, nan, 14, 14]),
        ("longitudinal_limits_1ea152", [10, 10, 11 * 1.1, nan, 13 * 1.1, 14]),
    ])
    def test_worked_example(self, name, want):
        a, b = np.array(self.ROWS).T
        got = drive(make(name, limit=0.1), a, b)[:, 0]
        np.testing.assert_allclose(got, want, rtol=1e-15)

    @pytest.mark.parametrize("name,lc,ap", [
        ("longitudinal_limits_fd87f7", 0, 1), ("longitudinal_limits_58a056", 1, 1),
        ("longitudinal_limits_397641", 0, 0), ("longitudinal_limits_1ea152", 1, 0)])
    def test_matches_an_independent_loop(self, name, lc, ap, rng):
        a = random_matrix(rng, 50, 1, nan_share=0.15)[:, 0]
        b = 50 + np.cumsum(rng.standard_normal(50) * 5)
        b[rng.random(50) < 0.15] = nan
        got = drive(make(name, limit=0.1), a, b)[:, 0]
        want = dead_band(a, 0.1, lc, ap, b)
        assert bits_equal(got, np.where(np.isfinite(want), want, nan))

    def test_rate_limit_on_driver(self):
        a, b = [5.0, 6.0, 7.0, 8.0], [1.0, 1.0, 3.0, 3.0]
        got = drive(make("longitudinal_limits_0e26f8", bound=0.5, change=0.5), a, b)[:, 0]
        assert got.tolist() == [5, 6, 9, 8]

    @pytest.mark.parametrize("name,want", [
        # bucket < 1 passes x; bucket 9 (top) weighs factor_min; first row NaN
        ("longitudinal_limits_a44558", [nan, 20, 0.9 * 20 + 0.1 * 30, nan, nan]),
        ("longitudinal_limits_639ce9", [nan, 20, 0.9 * 20 + 0.1 * 30, nan, nan]),
    ])
    def test_bucket_lag(self, name, want):
        x, q = [10.0, 20.0, 30.0, nan, 40.0], [5.0, 0.5, 9.0, 1.0, nan]
        got = drive(make(name), x, q)[:, 0]
        np.testing.assert_allclose(got, want, rtol=1e-14)


class TestState:
    @pytest.mark.parametrize("name", NAMES)
    def test_checkpoint_recover_round_trip(self, name, rng):
        data = inputs(rng, name, t=20, n=4)
        first = make(name, 4)
        drive(first, *[d[:10] for d in data])
        util = Utility()
        first.checkpoint(util)
        second = make(name, 4)
        assert second.recover(util) is True
        assert bits_equal(drive(first, *[d[10:] for d in data]), drive(second, *[d[10:] for d in data]))

    def test_fresh_state_and_partial_restore(self):
        op = make("longitudinal_limits_a0e5da", 3)
        s = op.get_state()
        assert list(s) == ["prev_output", "prev_input", "prev_aux_input", "initialized"]
        assert np.isnan(s["prev_output"]).all() and s["initialized"].dtype == np.uint8
        s["prev_output"][:] = 1.0
        assert np.isnan(op._prev_output).all()
        op.set_state({"prev_output": [1.0, 2.0, 3.0], "initialized": 1})
        assert op._prev_input.tolist() == [1, 2, 3] and np.isnan(op._prev_aux_input).all()
        assert op._initialized.tolist() == [1, 1, 1]

    @pytest.mark.parametrize("bad", [
        {"prev_output": [1.0, 2.0, 3.0], "prev_input": [1.0, 2.0, 3.0]},  # no flags
        {"prev_output": [1.0, 2.0], "initialized": [1, 1, 1]},
        {"prev_output": [1.0, 2.0, 3.0], "prev_input": [1.0, 2.0], "initialized": 1},
    ])
    def test_a_restore_that_fails_changes_nothing(self, bad):
        op = make("longitudinal_limits_02aae4", 3)
        drive(op, [[1.0, 2.0, 3.0]])
        before = op.get_state()
        with pytest.raises((KeyError, ValueError)):
            op.set_state(bad)
        after = op.get_state()
        assert all(bits_equal(before[key], after[key]) for key in before)

    @pytest.mark.parametrize("stored", [None, {}, "of another length"])
    def test_recover_without_a_usable_state_resets(self, stored):
        op = make("longitudinal_limits_02aae4", 3)
        drive(op, [[1.0, 2.0, 3.0]])
        util = Utility()
        if stored == "of another length":
            make("longitudinal_limits_02aae4", 2).checkpoint(util)
        elif stored is not None:
            util.store[op._name] = stored
        assert op.recover(util) is False
        assert np.isnan(op._prev_output).all() and not op._initialized.any()

    def test_resize_grows_only(self):
        op = make("longitudinal_limits_02aae4", 3)
        drive(op, [[1.0, 2.0, 3.0]])
        with pytest.raises(ValueError, match=r"^resize\(\) only supports growth. Current N_alloc=3, requested=3\.$"):
            op.resize(3)
        op.resize(5)
        assert op._initialized.tolist() == [1, 1, 1, 0, 0] and op._n_alloc == 5
        assert op._prev_input[:3].tolist() == [1, 2, 3] and np.isnan(op._prev_input[3:]).all()
        assert len(op._output_buf) == 5
        assert drive(op, [[1.0, 2.0, 3.0, 4.0, 5.0]]).shape == (1, 5)

    @pytest.mark.parametrize("window,ok", [(1, True), (10080, True), (2.5, True), (0, False),
                                           (10081, False), (0.5, False)])
    def test_window_range(self, window, ok):
        if ok:
            assert k.longitudinal_limits_a0e5da(window, 2).window == window
        else:
            with pytest.raises(ValueError, match=f"^Window {window} out of valid range"):
                k.longitudinal_limits_a0e5da(window, 2)

    def test_short_buffers_are_refused_before_writing(self):
        op = make("longitudinal_limits_02aae4", 3)
        with pytest.raises(ValueError):
            op.compute([np.ones(2)], None, None, np.empty(3), 3)
        assert not op._initialized.any()


def row_fn(fn, *cols, params, two=False):
    cols = [np.asarray(c, float) for c in cols]
    n = len(cols[0][0]) if np.ndim(cols[0][0]) else 1
    prev, init = np.zeros(n), np.zeros(n, np.uint8)
    out_rows = []
    for t in range(len(cols[0])):
        row = [np.atleast_1d(np.array(c[t], float)) for c in cols]
        out = np.empty(n)
        assert fn(*row, prev, init, out, n, *params) == 0
        out_rows.append(out.copy())
    return np.array(out_rows)[:, 0], prev, init


class TestRowFunctions:
    @pytest.mark.parametrize("fn,col,params,want", [
        (k._dispatch_limit, [3.0, -3.0, nan, 0.5], (1.0,), [1, -1, nan, 0.5]),
        (k._dispatch_limit, [3.0, 0.0], (-1.0,), [-1.0, 1.0]),
        (k._dispatch_limit_change, [10.0, 15.0, nan, 11.0], (2.0,), [10, 12, nan, 11]),
        (k._dispatch_limit_target, [10.0, 15.0, nan, 11.0], (2.0,), [10, 12, nan, 11]),
        (k._dispatch_limit_change_target, [15.0, 20.0, 0.0], (2.0, 10.0), [10, 10, 8]),
        (k._dispatch_limit_change_sign_absolute, [10.0, 20.0, 0.0], (1.0, 3.0), [10, 11, 8]),
        (k._dispatch_rate_limited, [nan, 20.0, -20.0, 4.0], (5.0, 3.0), [nan, 5, 2, 4]),
        (k._dispatch_rate_limited_target, [nan, 20.0, -20.0, 4.0], (5.0, 3.0), [nan, 5, 2, 4]),
        (k._dispatch_lag_blend, [nan, 2.0, 4.0, nan, 6.0], (0.5,), [nan, 2, 3, nan, 4.5]),
    ])
    def test_one_input(self, fn, col, params, want):
        got, _, _ = row_fn(fn, col, params=params)
        assert bits_equal(got, want)

    @pytest.mark.parametrize("fn,rows,params,want", [
        (k._dispatch_limit_dependent, [(3, 4), (-3, 4), (1, -4), (1, nan)], (0.5,), [2, -2, 1, nan]),
        (k._dispatch_limit_dependent_change, [(10, 2), (15, 4), (nan, 4), (11, 4)], (0.5,),
         [10, 12, nan, 11]),
        (k._dispatch_limit_dependent_target, [(10, 2), (15, 4), (11, 4)], (0.5,), [10, 12, 11]),
        (k._dispatch_limit_dependent_change_target, [(15, 2), (20, 4), (0, 4)], (0.5, 10.0),
         [10, 10, 8]),
        (k._dispatch_rate_limited_dependent, [(20, 2), (-20, 2), (1, inf)], (2.0, 1.0),
         [4, 2, 1]),
        (k._dispatch_rate_limited_dependent_target, [(20, 2), (-20, 2), (1, inf)], (2.0, 1.0),
         [4, 2, 1]),
    ])
    def test_two_inputs(self, fn, rows, params, want):
        a, b = np.array(rows, float).T
        got, _, _ = row_fn(fn, a, b, params=params)
        assert bits_equal(got, want)

    def test_missing_first_value_leaves_column_unseeded_and_n_zero_touches_nothing(self):
        _, prev, init = row_fn(k._dispatch_limit_change, [nan], params=(1.0,))
        assert init.tolist() == [0] and prev.tolist() == [0.0]
        x = np.ones(1)
        assert k._dispatch_limit(x, x, np.zeros(1, np.uint8), x, 0, 1.0) == 0

    def test_short_buffers_are_refused(self):
        x = np.ones(2)
        with pytest.raises(ValueError):
            k._dispatch_limit(x, np.zeros(3), np.zeros(3, np.uint8), np.empty(3), 3, 1.0)
        with pytest.raises(TypeError):
            k._dispatch_limit(x, x, np.zeros(2, np.uint8), x, 2)


class TestFamilyTable:
    def test_rows_schemas_and_factories(self):
        assert len(NAMES) == 16
        for name, row in k.LIMITS_ROTATIONS.items():
            assert list(row) == ["factory", "schema", "arity"]
            cls = getattr(k, name)
            assert cls._name == name and cls.arity == row["arity"]
            assert issubclass(cls, k._LimitBase)
            op = row["factory"](3, 2)
            assert type(op) is cls and op._n_alloc == 2
            assert list(row["schema"])[0] == "window"
        assert k.LIMITS_ROTATIONS["longitudinal_limits_a0e5da"]["schema"] is k._WINDOW_LIMIT_SCHEMA
        assert k._WINDOW_BUCKET_EXP_LAG_SCHEMA["bucket_count"] == {"type": "int", "min": 1, "default": 10}
        assert k._WINDOW_FACTOR_SCHEMA["factor"] == {"type": "float", "min": 0.0, "max": 1.0, "default": 0.5}
        assert k._WINDOW_SCHEMA == {"window": {"type": "int", "min": 1, "max": 10080}}

    def test_constructor_binding(self):
        op = k.longitudinal_limits_639ce9(5, 2, 0.4, 0.2, 3.0, 7.9)
        assert (op._factor, op._factor_min, op._scaling_factor, op._bucket_count) == (0.4, 0.2, 3.0, 7)
        assert k.longitudinal_limits_1da3c7(window=5, N_alloc=1, bound="2.5")._bound == 2.5
        with pytest.raises(TypeError):
            k.longitudinal_limits_a0e5da(5, 1, nope=1)
        with pytest.raises(ValueError):
            k.longitudinal_limits_a0e5da(5, 1, limit="x")

    @pytest.mark.parametrize("args,kwargs,message", [
        ((5, 1, 0.1, 2), {}, "__init__() takes at most 4 positional arguments"),
        ((5, 1), {"nope": 1}, "__init__() got an unexpected keyword argument 'nope'"),
        ((5, 1), {"window": 2}, "__init__() got multiple values for argument 'window'"),
        ((5, 1, 0.1), {"limit": 0.2}, "__init__() got multiple values for argument 'limit'"),
        ((5,), {}, "__init__() missing required argument: 'N_alloc'"),
        ((), {"N_alloc": 1}, "__init__() missing required argument: 'window'"),
    ])
    def test_constructor_argument_errors_are_worded_as_the_interpreter_words_them(
            self, args, kwargs, message):
        with pytest.raises(TypeError) as caught:
            k.longitudinal_limits_a0e5da(*args, **kwargs)
        assert str(caught.value) == message

    def test_constructor_defaults_and_the_symmetric_hold(self):
        op = k.longitudinal_limits_a44558(5, 1)
        assert (op._factor, op._factor_min, op._bucket_count) == (0.5, 0.1, 10)
        assert type(op._bucket_count) is int and op.arity == 2
        hold = k.longitudinal_limits_77352a(5, 1, 0.3, limit_neg=9.0)
        assert (hold._limit, hold._limit_pos, hold._limit_neg) == (0.3, 0.3, 0.3)


class TestMissingValueRule:
    """A missing input is emitted as NaN and counts as 0.0 in the state (the
    family's rule, shared with the whole-matrix references); only the hold
    freezes. The consequences are pinned here."""

    @pytest.mark.parametrize("name,cols,want", [
        ("longitudinal_limits_74d8ba", ([nan, 5.0, 6.0, 70.0],), [nan, 0, 0, 0]),
        ("longitudinal_limits_edaeb6", ([4.0, nan, 5.0, 6.0, 70.0],), [4, nan, 0, 0, 0]),
        # the driven limiter only scales a held zero: calm rows follow a again
        ("longitudinal_limits_0e26f8", ([4.0, nan, 5.0, 6.0], [1.0, 1.0, 20.0, 20.0]),
         [4, nan, 0, 6]),
    ])
    def test_a_gap_can_leave_a_held_zero(self, name, cols, want):
        got = drive(make(name), *cols)[:, 0]
        assert bits_equal(got, want)
        ref_out = make(name).batch_reference(*[np.array(c)[:, None] for c in cols])[:, 0]
        assert bits_equal(got, ref_out)

    @pytest.mark.parametrize("name,cols,after_gap", [
        ("longitudinal_limits_ce9d97", ([2.0, nan, 6.0],), 3.0),
        ("longitudinal_limits_a44558", ([2.0, nan, 6.0], [9.0, 9.0, 9.0]), 0.1 * 6.0),
    ])
    def test_lag_blends_mix_with_zero_after_a_gap(self, name, cols, after_gap):
        got = drive(make(name), *cols)[:, 0]
        assert np.isnan(got[1]) and got[2] == pytest.approx(after_gap, rel=1e-15)
