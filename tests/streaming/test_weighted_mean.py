"""Linearly weighted means and bucket weighted means."""

import numpy as np
import pandas as pd
import pytest

from brindlecap.functions.rotations import _kernels_13 as k

from .conftest import Context, bits_equal, random_matrix, run_rows

DECAY = k.longitudinal_weighted_mean_09e736
RAW = k.longitudinal_weighted_mean_db0602
BLIN = k.longitudinal_weighted_mean_19606e
BEXP = k.longitudinal_weighted_mean_6cc728
nan = np.nan


def run_buckets(op, x, b):
    x = np.asarray(x, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    u = np.ones(x.shape, dtype=bool)
    return np.array([op(x[t], b[t], context=Context(u, t)) for t in range(x.shape[0])])


class TestLinear:
    @pytest.mark.parametrize("cls", [DECAY, RAW])
    @pytest.mark.parametrize("values,want", [
        ([1, 2, 3, 4], [1.0, 1.6, 14 / 6, 20 / 6]),
        ([1, nan, 3], [1.0, nan, 2.5]),
    ])
    def test_examples(self, cls, values, want):
        got = run_rows(cls(3, 1), values).ravel()
        np.testing.assert_allclose(got, want, rtol=1e-15)
        assert (np.isnan(got) == np.isnan(want)).all()

    def test_state_after_first_row_and_counters(self):
        op = DECAY(4, 1)
        run_rows(op, [2.5])
        assert op._weighted_valid_sum[0] == 4.0 and op._nobs[0] == 1
        op2 = DECAY(2, 1)
        run_rows(op2, [1, 2, 3])
        assert (op2._head, op2._count) == (3, 2) and op2._sum_weights == 3.0
        assert list(op2._inst_ready()) == [True]

    @pytest.mark.parametrize("window", [1, 2, 3, 7, 41])
    def test_random_rows_agree_with_the_reference_pandas_and_each_other(self, window, rng):
        x = random_matrix(rng, t=60, n=4)
        a, b = DECAY(window, 4), RAW(window, 4)
        got = run_rows(a, x)
        assert bits_equal(got, run_rows(b, x))
        np.testing.assert_allclose(got, a.batch_reference(x), rtol=1e-9, atol=1e-9)
        weights = np.arange(1.0, window + 1)
        frame = pd.DataFrame(np.where(np.isnan(x), 0.0, x))
        valid = pd.DataFrame((~np.isnan(x)) * 1.0)
        num = frame.rolling(window, min_periods=1).apply(
            lambda v: (v * weights[-len(v):]).sum(), raw=True)
        den = valid.rolling(window, min_periods=1).apply(
            lambda v: (v * weights[-len(v):]).sum(), raw=True)
        want = np.where(np.isnan(x), nan, (num / den).to_numpy())
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9)

    def test_state_without_weight_totals_is_completed(self, rng):
        x = random_matrix(rng, t=17, n=3)
        a = RAW(5, 3)
        run_rows(a, x)
        st = a.get_state()
        totals = st.pop("weighted_valid_sum")
        b = RAW(5, 3)
        b.set_state(st)
        np.testing.assert_allclose(b._weighted_valid_sum, totals, rtol=1e-12)
        more = random_matrix(rng, t=6, n=3)
        np.testing.assert_allclose(run_rows(a, more), run_rows(b, more), rtol=1e-12)

    def test_round_trip_resize_reset_and_refused_restore(self, rng):
        x = random_matrix(rng, t=20, n=3)
        a, b = DECAY(4, 3), DECAY(4, 3)
        run_rows(a, x[:9])
        b.set_state(a.get_state())
        assert bits_equal(run_rows(a, x[9:]), run_rows(b, x[9:]))
        before = a.get_state()
        bad = dict(before, nobs=np.array([1, 9, 1]))
        with pytest.raises(ValueError):
            a.set_state(bad)
        assert all(np.array_equal(before[key], a.get_state()[key]) for key in before)
        a.resize(5)
        more = random_matrix(rng, t=6, n=5)
        got = run_rows(a, more)
        ref = DECAY(4, 3)
        ref.set_state(before)
        assert bits_equal(got[:, :3], run_rows(ref, more[:, :3]))
        np.testing.assert_allclose(got[:, 3:], run_rows(DECAY(4, 2), more[:, 3:]), rtol=1e-12)
        a._reset()
        assert a._head == 0 and not a._weighted_sum.any() and a._ring.shape == (4, 5)

    def test_window_checks_and_family_table(self):
        with pytest.raises(ValueError, match=r"^Window 0 out of valid range \[1, 10080\]$"):
            DECAY(0, 2)
        assert DECAY(3, 2, extra=1).window == 3
        table = k.WEIGHTED_MEAN_ROTATIONS
        assert list(table) == [DECAY.__name__, RAW.__name__, BLIN.__name__, BEXP.__name__]
        assert all(list(row) == ["factory", "schema"] for row in table.values())
        assert table[DECAY.__name__]["schema"] is table[RAW.__name__]["schema"]
        assert table[BEXP.__name__]["factory"](10, 3)._scaling_factor == 2.0
        assert [c.arity for c in (DECAY, RAW, BLIN, BEXP)] == [1, 1, 2, 2]


class TestBuckets:
    def rows(self, t):
        v = np.arange(1.0, t + 1)
        return np.stack([v, v], axis=1), np.tile([1.0, 2.0], (t, 1))

    def test_linear_example(self):
        x, b = self.rows(7)
        out = run_buckets(BLIN(10, 2, window_min=2), x, b)
        np.testing.assert_allclose(out[1], [17 / 11, 5 / 3])
        np.testing.assert_allclose(out[6], [112 / 21, 20 / 3])

    def test_exponential_example(self):
        x, b = self.rows(2)
        out = run_buckets(BEXP(10, 2), x, b)
        np.testing.assert_allclose(out[1], [14 / 9, 5 / 3])

    @pytest.mark.parametrize("buckets", [[0.0, 2.0], [1.0, 3.0], [nan, nan]])
    def test_an_unusable_layout_passes_values_through(self, buckets):
        op = BLIN(5, 2)
        x = np.array([[1.0, 2.0], [3.0, 4.0]])
        out = run_buckets(op, x, [buckets, buckets])
        if np.isnan(buckets).all():
            assert np.isnan(out).all() and not op._valid_ring.any()
        else:
            assert bits_equal(out, x)
        assert op._head == 2

    def test_restored_window_min_out_of_range_is_refused(self):
        op = BLIN(5, 2)
        st = op.get_state()
        for bad in [10 ** 6, 0, 2.5, True]:
            with pytest.raises(ValueError, match="'window_min'"):
                op.set_state(dict(st, window_min=bad))
        assert op._window_min == 2

    @pytest.mark.parametrize("scale,effective", [(1.0, "W"), (0.0, "W"), (nan, "min")])
    def test_degenerate_scales(self, scale, effective):
        x, b = self.rows(6)
        got = run_buckets(BEXP(4, 2, window_min=2, scaling_factor=scale), x, b)
        window = 4 if effective == "W" else 2
        want = run_buckets(BLIN(window, 2, window_min=window), x, b)
        np.testing.assert_allclose(got, want, rtol=1e-12)

    @pytest.mark.parametrize("cls,kw", [(BLIN, {}), (BEXP, {"scaling_factor": 3.0})])
    def test_random_rows_agree_with_the_reference(self, cls, kw, rng):
        x = random_matrix(rng, t=30, n=5)
        b = rng.integers(1, 6, size=x.shape).astype(float)
        b[rng.random(x.shape) < 0.05] = nan
        op = cls(7, 5, window_min=2, **kw)
        got = run_buckets(op, x, b)
        want = op.batch_reference(x, b)
        np.testing.assert_allclose(got, want, rtol=1e-12)
        assert (np.isnan(got) == np.isnan(want)).all()

    def test_constructor_checks(self):
        with pytest.raises(ValueError, match=r"^window_min 0 must be in \[1, 20\]$"):
            BLIN(20, 2, window_min=0)
        assert BLIN(20, 2, window_min=2.9)._window_min == 2
        with pytest.raises(ValueError, match="^scaling_factor must be non-negative$"):
            BEXP(20, 2, scaling_factor=-1)
        with pytest.raises(ValueError, match="^Window 0 out of"):
            BLIN(0, 2, window_min=0)


@pytest.mark.parametrize("cls", [DECAY, RAW, BLIN, BEXP], ids=lambda c: c.__name__)
def test_native_and_python_compute_agree_bit_for_bit(cls, rng):
    x = random_matrix(rng, t=25, n=4)
    b = rng.integers(1, 5, size=x.shape).astype(float)

    class Py(cls):
        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            return cls.compute(self, args, nan_masks, combined_nan_mask, output_buf, N)

    Py._name = cls._name
    if cls.arity == 1:
        assert bits_equal(run_rows(cls(5, 4), x), run_rows(Py(5, 4), x))
    else:
        assert bits_equal(run_buckets(cls(5, 4), x, b), run_buckets(Py(5, 4), x, b))


@pytest.mark.parametrize("make,want", [
    (lambda **kw: BLIN(9, 2, 4, **kw), {"_window_min": 4}),
    (lambda **kw: BLIN(N_alloc=2, window_min=4, window=9, **kw), {"_window_min": 4}),
    (lambda **kw: BEXP(9, 2, 3, 0.5, **kw), {"_window_min": 3, "_scaling_factor": 0.5}),
    (lambda **kw: BEXP(9, 2, scaling_factor=1, **kw), {"_window_min": 2, "_scaling_factor": 1.0}),
    (lambda **kw: DECAY(N_alloc=2, window=4, **kw), {"_sum_weights": 10.0}),
])
def test_constructors_take_parameters_by_position_or_name_and_drop_other_keywords(make, want):
    for op in (make(), make(extra=1, name="x")):
        got = {key: getattr(op, key) for key in want}
        assert got == want and [type(v) for v in got.values()] == [type(v) for v in want.values()]


def test_factories_take_their_parameters_and_no_other_keyword():
    table = k.WEIGHTED_MEAN_ROTATIONS
    assert table[BEXP.__name__]["factory"](9, 2, scaling_factor=0.5)._scaling_factor == 0.5
    for name in table:
        with pytest.raises(TypeError):
            table[name]["factory"](9, 2, extra=1)
    with pytest.raises(TypeError):
        BLIN(9, 2, 3, window_min=3)
