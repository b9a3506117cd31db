"""Sorted-container operators: rolling median, rank, quantiles and rank-position transforms."""

import bisect

import numpy as np
import pandas as pd
import pytest

from brindlecap.functions.rotations import _kernels_10 as k

from .conftest import Context, bits_equal, random_matrix, run_rows

MEDIAN = k.longitudinal_quantile_eb2103
RANK = k.longitudinal_quantile_f55630
QLIN = k.longitudinal_quantile_462f2a
QNEAR = k.longitudinal_quantile_4d3203
SRANK = k.longitudinal_quantile_c4a7ed
GAUSS = k.longitudinal_quantile_9deb75
CAUCHY = k.longitudinal_quantile_99e79c
UNIFORM = k.longitudinal_quantile_6800c8
ALL = [MEDIAN, RANK, QLIN, QNEAR, SRANK, GAUSS, CAUCHY, UNIFORM]


def column(op, values):
    return run_rows(op, np.asarray(values, dtype=np.float64)).ravel()


class TestStatistics:
    @pytest.mark.parametrize("op,values,want", [
        (MEDIAN(3, 1), [5, np.nan, 1, 3], [5.0, np.nan, 3.0, 2.0]),
        (RANK(3, 1), [2, 2, 2], [np.nan, 0.0, 0.0]),
        (RANK(3, 1), [1, 2, 3], [np.nan, 1.0, 1.0]),
        (SRANK(3, 1), [-3, 1, -2], [np.nan, 0.0, -0.5]),
        (QLIN(4, 1, 0.25), [1, 2, 3, 4], [1.0, 1.25, 1.5, 1.75]),
        (QNEAR(4, 1, 0.5), [1, 2, 3, 4], [1.0, 2.0, 2.0, 3.0]),
        (MEDIAN(1, 1), [4, np.nan, -1], [4.0, np.nan, -1.0]),
        (RANK(1, 1), [4, 5, 6], [np.nan] * 3),
    ])
    def test_cases(self, op, values, want):
        assert bits_equal(column(op, values), want)

    def test_worked_window_of_five(self):
        rows = [1, 3, 8, 3, 3]
        assert column(MEDIAN(5, 1), rows)[-1] == 3.0
        assert column(RANK(5, 1), rows)[-1] == 0.25
        assert column(SRANK(5, 1), rows)[-1] == 0.25
        assert column(QLIN(5, 1, 0.875), rows)[-1] == 5.5
        assert column(QNEAR(5, 1, 0.875), rows)[-1] == 8.0
        assert column(UNIFORM(5, 1), rows)[-1] == pytest.approx(0.35)
        assert column(CAUCHY(5, 1), rows)[-1] == pytest.approx(np.tan(-0.15 * np.pi))

    def test_negative_value_with_no_smaller_magnitude_gives_negative_zero(self):
        out = column(SRANK(3, 1), [5, -1])
        assert out[-1] == 0.0 and np.signbit(out[-1])

    def test_window_two_places_every_rank_in_the_middle(self):
        assert column(GAUSS(2, 1), [1, 2])[-1] == 0.0
        assert column(UNIFORM(2, 1), [2, 1])[-1] == 0.5

    def test_equal_values_give_the_lowest_position(self):
        w = 50  # the lowest position 1/W lies in the lower tail of the approximation
        out = column(GAUSS(w, 1, sigma=2.0), [7.0] * 3)[-1]
        from scipy.stats import norm
        assert out == pytest.approx(norm.ppf(1 / w) * 2.0, rel=1e-8)

    def test_infinities_enter_the_run_at_its_ends(self):
        op = MEDIAN(3, 1)
        run_rows(op, [1.0, 2.0])
        op._update_ring_and_sorted(np.array([np.inf]))
        op._update_ring_and_sorted(np.array([-np.inf]))
        assert list(op._sorted_data[0, :3]) == [-np.inf, 2.0, np.inf]

    def test_update_and_eviction_example(self):
        op = MEDIAN(3, 1)
        run_rows(op, [5, np.nan, 2, 7])
        st = op.get_state()
        assert st["sorted"] == [[2.0, 7.0]] and st["head"] == 4 and st["count"] == 3

    def test_ties_are_held_and_evicted_one_copy_at_a_time(self):
        op = MEDIAN(4, 1)
        run_rows(op, [2, 2, 2, 1, 3])
        assert op.get_state()["sorted"] == [[1.0, 2.0, 2.0, 3.0]]

    def test_rank_position_helper(self):
        assert np.isnan(k._rank_position([], 1.0))
        assert k._rank_position([1.0, 2.0, 3.0], 2.0) == 0.5


def _pandas(cls, x, window):
    frame = pd.DataFrame(x).rolling(window, min_periods=1)
    if cls is MEDIAN:
        out = frame.median().to_numpy()
    elif cls is QLIN:
        out = frame.quantile(0.3, interpolation="linear").to_numpy()
    else:
        return None
    return np.where(np.isnan(x), np.nan, out)


@pytest.mark.parametrize("window", [1, 2, 3, 7, 41])
@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_random_rows_agree_with_the_reference_and_pandas(cls, window, rng):
    x = random_matrix(rng, t=40, n=4)
    x[5:12, 1] = 2.5  # a constant stretch
    x[:, 2] = np.round(x[:, 2])  # ties
    x[:, 3] = np.arange(40.0)  # monotone
    op = cls(window, 4, 0.3) if cls in (QLIN, QNEAR) else cls(window, 4)
    got = run_rows(op, x)
    want = op.batch_reference(x)
    np.testing.assert_allclose(got, want, rtol=1e-8, atol=1e-12)
    assert (np.isnan(got) == np.isnan(want)).all()
    pandas_out = _pandas(cls, x, window)
    if pandas_out is not None:
        np.testing.assert_allclose(got, pandas_out, rtol=1e-12, atol=1e-12)


def test_a_window_longer_than_the_data(rng):
    x = random_matrix(rng, t=12, n=3)
    op = MEDIAN(13, 3)
    assert bits_equal(run_rows(op, x), op.batch_reference(x))


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_native_and_python_compute_agree_bit_for_bit(cls, rng):
    x = random_matrix(rng, t=30, n=4)

    class Py(cls):
        def _compute(self, x):
            return cls._compute(self, x)

    Py._name = cls._name
    assert bits_equal(run_rows(cls(5, 4), x), run_rows(Py(5, 4), x))


def _model_runs(x, window):
    """Each column's run after every row, kept the plain way: a list, the
    leaving value's first copy (the first entry not below it) removed, the new
    value inserted before its equals."""
    runs = [[] for _ in range(x.shape[1])]
    ring = np.full((window, x.shape[1]), np.nan)
    for t, row in enumerate(x):
        slot = ring[t % window]
        for i, v in enumerate(row):
            if t >= window and not np.isnan(slot[i]):
                at = bisect.bisect_left(runs[i], slot[i])
                if at < len(runs[i]):
                    del runs[i][at]
            slot[i] = v
            if not np.isnan(v):
                bisect.insort_left(runs[i], float(v))
        yield [list(r) for r in runs]


@pytest.mark.parametrize("window,rows", [(1, 60), (2, 60), (3, 60), (5, 60), (8, 60), (300, 700)])
def test_runs_and_medians_follow_the_list_model_bit_for_bit(window, rows, rng):
    # Few distinct values: ties, both zeros and missing values, so a value
    # replaces an equal one, moves either way past its equals, and leaves
    # without a successor. (The call turns infinities into missing values.)
    pool = np.array([-7.0, -2.0, -0.0, 0.0, 0.0, 1.5, 1.5, 3.0, 4.0, np.nan])
    x = rng.choice(pool, size=(rows, 12))
    op = MEDIAN(window, 12)
    for t, runs in enumerate(_model_runs(x, window)):
        out = op(x[t], context=Context(np.ones(x.shape, dtype=bool), t))
        want = np.full(12, np.nan)
        for i, r in enumerate(runs):
            n = len(r)
            assert op._sorted_lens[i] == n
            assert op._sorted_data[i, :n].tobytes() == np.array(r, dtype=np.float64).tobytes()
            if n and not np.isnan(x[t, i]):
                want[i] = r[n // 2] if n % 2 else (r[n // 2 - 1] + r[n // 2]) * 0.5
        assert bits_equal(out, want), t


@pytest.mark.parametrize("window", [4, 5, 6, 8, 9, 12, 13, 61])
@pytest.mark.parametrize("cls", [MEDIAN, RANK], ids=lambda c: c.__name__)
def test_row_kernel_and_column_update_leave_the_same_arrays(cls, window, rng):
    # The row kernel rewrites a run in blocks of four; the update method moves
    # entries. Both must leave every array the same to the bit, the slots past
    # each run's length included: ties, both zeros, infinities and missing
    # values, runs that shrink and grow across a block's edge.
    pool = np.array([-7.0, -2.0, -0.0, 0.0, 0.0, 1.5, 1.5, 3.0, np.inf, -np.inf, np.nan])
    x = rng.choice(pool, size=(3 * window + 20, 9))
    x[:, 8] = np.where(rng.random(len(x)) < 0.5, np.nan, x[:, 8])

    class Py(cls):
        def _compute(self, x):
            return cls._compute(self, x)

    Py._name = cls._name
    kernel, py = cls(window, 9), Py(window, 9)
    for t, row in enumerate(x):
        ctx = Context(np.ones(x.shape, dtype=bool), t)
        assert bits_equal(kernel(row, context=ctx), py(row, context=ctx)), t
        for name in ("_ring", "_valid_ring", "_sorted_data", "_sorted_lens"):
            assert getattr(kernel, name).tobytes() == getattr(py, name).tobytes(), (t, name)


@pytest.mark.parametrize("window", [90, 100, 140])
@pytest.mark.parametrize("cls", [MEDIAN, RANK, QLIN, GAUSS], ids=lambda c: c.__name__)
def test_long_runs_leave_the_same_arrays_as_the_column_update(cls, window, rng):
    # Long runs, whose lengths wander with the missing values between about
    # nine tenths of the window and all of it: the row kernel must leave the
    # arrays and outputs of the column update to the bit, for the statistics
    # read by index and those of the new value's place alike.
    pool = np.concatenate([[-0.0, 0.0, np.inf, -np.inf], np.arange(-12.0, 12.0)])
    x = rng.choice(pool, size=(3 * window, 6))
    x[rng.random(x.shape) < 0.07] = np.nan

    class Py(cls):
        def _compute(self, x):
            return cls._compute(self, x)

    Py._name = cls._name
    kernel, py = cls(window, 6), Py(window, 6)
    for t, row in enumerate(x):
        ctx = Context(np.ones(x.shape, dtype=bool), t)
        assert bits_equal(kernel(row, context=ctx), py(row, context=ctx)), t
        for name in ("_ring", "_valid_ring", "_sorted_data", "_sorted_lens"):
            assert getattr(kernel, name).tobytes() == getattr(py, name).tobytes(), (t, name)


class TestConstruction:
    @pytest.mark.parametrize("make,match", [
        (lambda: MEDIAN(0, 3), r"^Window 0 out of valid range \[1, 10080\]$"),
        (lambda: MEDIAN(10081, 3), r"^Window 10081 out of valid range"),
        (lambda: QLIN(0, 3, 2.0), r"^Window 0 out of valid range"),
        (lambda: QLIN(3, 3, 1.0000001), r"^Quantile 1.0000001 out of valid range \[0.0, 1.0\]$"),
        (lambda: QNEAR(3, 3, -0.5), r"^Quantile -0.5 out of valid range"),
        (lambda: QNEAR(3, 3, float("nan")), r"^Quantile nan out of valid range"),
    ])
    def test_refused(self, make, match):
        with pytest.raises(ValueError, match=match):
            make()

    def test_accepted_edges(self):
        assert MEDIAN(10080, 1)._sorted_cap == 10081
        for q in (1.0, 1, -0.0):
            assert QLIN(3, 1, q)._quantile == q

    def test_min_periods(self):
        assert [c(3, 1).min_periods for c in ALL] == \
            [1, 2, 1, 1, 2, 2, 2, 2]

    def test_family_table(self):
        assert list(k.QUANTILE_ROTATIONS) == [c.__name__ for c in ALL]
        assert all(list(row) == ["factory", "schema"] for row in k.QUANTILE_ROTATIONS.values())
        rows = k.QUANTILE_ROTATIONS
        assert rows[MEDIAN.__name__]["schema"] is rows[RANK.__name__]["schema"] is k._WINDOW_SCHEMA
        assert rows[QLIN.__name__]["factory"](5, 10)._quantile == 0.5
        assert rows[GAUSS.__name__]["factory"](5, 10)._sigma == 6.0
        assert rows[GAUSS.__name__]["factory"](5, 10, 2.0)._sigma == 2.0
        assert type(rows[MEDIAN.__name__]["factory"](5, 10, other=1)) is MEDIAN
        with pytest.raises(TypeError):
            rows[MEDIAN.__name__]["factory"](5, 10, 3)
        assert "max" not in k._WINDOW_GAUSSIAN_SCHEMA["sigma"]
        a, b = rows[MEDIAN.__name__]["factory"](5, 2), rows[MEDIAN.__name__]["factory"](5, 2)
        assert a is not b and a._ring is not b._ring

    def test_base_is_abstract_and_ops_are_checked(self):
        base = k._SortedBase(3, 2)
        x = np.ones(2)
        with pytest.raises(RuntimeError, match="must be implemented"):
            base.compute([x], None, None, base._output_buf, 2)
        op = MEDIAN(3, 2)
        before = op._output_buf.copy()
        with pytest.raises(ValueError, match="^Unknown sorted basic op 9$"):
            op._compute_sorted_basic(x, 9)
        with pytest.raises(ValueError, match="^Unknown sorted quantile op 1$"):
            op._compute_sorted_quantile(x, 1, 0.5)
        with pytest.raises(ValueError, match="^Unknown reciprocal CDF op 0$"):
            op._compute_sorted_reciprocal_cdf(x, 0)
        assert bits_equal(op._output_buf, before)


class TestState:
    def test_fresh_state(self):
        st = MEDIAN(3, 2).get_state()
        assert list(st) == ["ring", "valid_ring", "sorted", "head", "count"]
        assert np.isnan(st["ring"]).all() and st["ring"].shape == (3, 2)
        assert not st["valid_ring"].any() and st["sorted"] == [[], []]
        assert (st["head"], st["count"]) == (0, 0)

    @pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
    def test_round_trip_continues_bit_for_bit(self, cls, rng):
        x = random_matrix(rng, t=30, n=3)
        a, b = cls(4, 3), cls(4, 3)
        run_rows(a, x[:13])
        st = a.get_state()
        st["ring"][0, 0] = 99.0  # a copy
        b.set_state(a.get_state())
        assert bits_equal(run_rows(a, x[13:]), run_rows(b, x[13:]))

    def test_quantile_state(self):
        op = QLIN(3, 2, 0.75)
        st = op.get_state()
        assert list(st)[-1] == "quantile" and len(st) == 6
        st["quantile"] = 0.25
        op.set_state(st)
        assert op._quantile == 0.25
        del st["quantile"]
        op2 = QLIN(3, 2, 0.75)
        op2.set_state(st)
        assert op2._quantile == 0.75

    def test_extra_sorted_rows_are_ignored_and_tails_zeroed(self):
        op = MEDIAN(3, 3)
        run_rows(op, np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]))
        st = op.get_state()
        st["sorted"] = st["sorted"] + [[1.0], [2.0]]
        fresh = MEDIAN(3, 3)
        fresh._sorted_data[:] = 7.0
        fresh.set_state(st)
        assert (fresh._sorted_data[:, 2:] == 0.0).all()

    @pytest.mark.parametrize("change,error", [
        (lambda s: s.pop("sorted"), KeyError),
        (lambda s: s.pop("ring"), KeyError),
        (lambda s: s.update(ring=np.zeros((3, 3))), ValueError),
        (lambda s: s.update(sorted=s["sorted"][:1]), IndexError),
        (lambda s: s.update(sorted=[[1.0, 2.0, 3.0, 4.0, 5.0], []]), IndexError),
        (lambda s: s.update(sorted=[[5.0, 1.0], s["sorted"][1]]), ValueError),
        (lambda s: s.update(sorted=[[1.0], s["sorted"][1]]), ValueError),
        (lambda s: s.update(count=4), ValueError),
        (lambda s: s.update(head=-1), ValueError),
        (lambda s: s.update(quantile=1.5), ValueError),
        (lambda s: s.update(quantile=float("nan")), ValueError),
    ])
    def test_a_restore_that_fails_changes_nothing(self, change, error, rng):
        op = QLIN(3, 2, 0.5)
        run_rows(op, np.array([[1.0, 2.0], [5.0, np.nan], [3.0, 4.0]]))
        before = op.get_state()
        bad = op.get_state()
        change(bad)
        with pytest.raises(error):
            op.set_state(bad)
        after = op.get_state()
        assert bits_equal(before["ring"], after["ring"]) and before["sorted"] == after["sorted"]
        assert (before["head"], before["count"], before["quantile"]) == \
            (after["head"], after["count"], after["quantile"])

    def test_arrays_damaged_in_place_are_refused_before_the_kernel(self):
        op = MEDIAN(3, 2)
        run_rows(op, np.ones((2, 2)))
        op._sorted_lens[1] = 10 ** 9
        with pytest.raises(ValueError, match="_sorted_lens"):
            run_rows(op, np.ones((1, 2)))
        op._sorted_lens[1] = 2
        op._ring = np.zeros((2, 2))
        with pytest.raises(ValueError, match="_ring"):
            op._update_ring_and_sorted(np.ones(2))

    def test_resize(self, rng):
        op = MEDIAN(3, 3)
        x = random_matrix(rng, t=5, n=3)
        run_rows(op, x)
        with pytest.raises(ValueError, match=r"^resize\(\) only supports growth\. "
                                             r"Current N_alloc=3, requested=3\.$"):
            op.resize(3)
        before = op.get_state()
        op.resize(5)
        assert op._ring.shape == (3, 5) and np.isnan(op._ring[:, 3:]).all()
        assert (op._sorted_lens[3:] == 0).all() and op._output_buf.shape == (5,)
        assert bits_equal(op._ring[:, :3], before["ring"]) and op._head == 5
        ref = MEDIAN(3, 3)
        run_rows(ref, x)
        more = random_matrix(rng, t=6, n=5)
        got = run_rows(op, more)
        assert bits_equal(got[:, :3], run_rows(ref, more[:, :3]))
        assert bits_equal(got[:, 3:], run_rows(MEDIAN(3, 2), more[:, 3:]))
        op._reset()
        assert op._ring.shape == (3, 5) and op._head == 0 and not op._sorted_lens.any()


def test_module_kernels_check_their_arguments():
    ring = np.full((3, 2), np.nan)
    valid = np.zeros((3, 2), np.uint8)
    data = np.zeros((2, 4))
    lens = np.zeros(2, np.int64)
    k._dispatch_sorted_update(ring, valid, data, lens, np.array([1.0, 2.0]), 2, 3, 4, 0, 0)
    assert list(lens) == [1, 1]
    with pytest.raises(ValueError):
        k._dispatch_sorted_update(ring, valid, data, lens, np.array([1.0]), 2, 3, 4, 1, 1)
    with pytest.raises(ValueError):
        k._dispatch_sorted_update(ring, valid, data, lens, np.ones(2), 2, 3, 3, 1, 1)
    lens[0] = 100
    with pytest.raises(ValueError):
        k._dispatch_signed_rank_output(data, lens, 4, np.ones(2), np.zeros(2), 2)
