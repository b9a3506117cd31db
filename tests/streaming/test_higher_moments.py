"""Rolling skewness, kurtosis, central moments and their standardised forms."""

from functools import partial
import math

import numpy as np
import pandas as pd
import pytest

from brindlecap.functions.rotations import _kernels_08 as k

from numeric_support import same as nan_same

from .conftest import bits_equal, check_columns_independent, random_matrix, run_rows

NAN = math.nan
SKEW, KURT, MOM = (k.longitudinal_higher_moments_0aa509, k.longitudinal_higher_moments_f7ea35,
                   k.longitudinal_higher_moments_bd4f93)
SSKEW, SKURT = k.longitudinal_higher_moments_dc4348, k.longitudinal_higher_moments_aefbea
ALL = [SKEW, KURT, MOM, SSKEW, SKURT]


def column(cls, values, window, **kw):
    return run_rows(cls(window, 1, **kw), np.array(values, dtype=float))[:, 0]


same = partial(nan_same, rtol=1e-6)


@pytest.mark.parametrize("cls,values,window,want", [
    (SKEW, [1, 2, 4, 8], 3, [NAN, NAN, 0.381802, 0.381802]),
    (KURT, [1, 2, 3, 10, 0], 4, [NAN, NAN, NAN, -0.769600, -0.847173]),
    (SSKEW, [1, 2, 4, 8], 3, [NAN, NAN, 0.269975, 0.269975]),
    (SSKEW, [0, 0, 3], 3, [NAN, NAN, 0.5]),
    (SKURT, [1, 2, 3, 10, 0], 4, [NAN, NAN, NAN, -0.314188, -0.345857]),
    (SKURT, [1, -1, 1, -1], 4, [NAN, NAN, NAN, -0.816497]),
    (SSKEW, [1, 2, 4, 8, NAN, 16], 5, [NAN, NAN, 0.269975, 0.536281, NAN, 0.536281]),
    (SSKEW, [1, 2, 4, NAN, 8], 3, [NAN, NAN, 0.269975, NAN, NAN]),
    (SKEW, [1, NAN, 2, 4], 4, [NAN, NAN, NAN, 0.381802]),
    (KURT, [1, NAN, 2, 4, 5], 4, [NAN] * 5),
])
def test_worked_examples(cls, values, window, want):
    same(column(cls, values, window), want, atol=5e-7)


def test_exact_zero_skewness_and_small_windows():
    assert column(SKEW, [1, 2, 3], 3)[2] == 0.0
    assert np.isnan(column(SKEW, [1, 2, 3, 4], 2)).all()
    assert np.isnan(column(KURT, [1, 2, 3, 4, 5], 3)).all()


@pytest.mark.parametrize("order,values,want", [
    (2, [1.0, 2.0, 4.0], [NAN, NAN, np.var([1.0, 2.0, 4.0])]),
    (3, [1.0, 2.0, 4.0, 8.0], [NAN, NAN, NAN, np.mean((np.array([1, 2, 4, 8]) - 3.75) ** 3)]),
    (1, [3.0, 5.0], [NAN, 0.0]),
])
def test_central_moment(order, values, want):
    same(column(MOM, values, 10, k=order), want, rtol=1e-12, atol=1e-15)
    assert MOM(3, 1, k=order).min_periods == max(order + 1, 2)


@pytest.mark.parametrize("value", [0.1, 2.0, 1e-8, -7.3])
@pytest.mark.parametrize("cls", [SKEW, KURT, SSKEW, SKURT])
def test_a_constant_window_has_no_skewness_or_kurtosis(cls, value):
    assert np.isnan(column(cls, [value] * 8, 5)).all()


def test_a_constant_window_has_a_zero_variance():
    got = column(MOM, [0.1] * 6, 4, k=2)
    assert (got[2:] == 0.0).all()


@pytest.mark.parametrize("bad", [2.0, 0, None, -1, "2"])
def test_order_must_be_an_integer_of_one_or_more(bad):
    with pytest.raises(ValueError, match=f"^Parameter k must be an integer >= 1, got {bad}$"):
        MOM(3, 2, k=bad)


def pandas_expected(cls, x, window):
    frame = pd.DataFrame(x)
    floor = 3 if cls in (SKEW, SSKEW) else 4
    roll = frame.rolling(window, min_periods=min(floor, window))
    n = roll.count().to_numpy()
    n = np.where(n < floor, np.nan, n)  # undefined there; keeps the divisions quiet
    if cls in (SKEW, SSKEW):
        # pandas gives the sample (adjusted) skewness; undo the adjustment
        g = roll.skew().to_numpy() * (n - 2) / np.sqrt(n * (n - 1))
        out = g if cls is SKEW else g / np.sqrt(6.0 / n)
    else:
        g2 = roll.kurt().to_numpy()
        g = ((n - 2) * (n - 3) * g2 / (n - 1) - 6) / (n + 1)
        out = g if cls is KURT else g / np.sqrt(24.0 / n)
    return np.where(np.isnan(x) | (n < floor), np.nan, out)


@pytest.mark.parametrize("window", [1, 2, 3, 7, 41])
@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_random_rows_agree_with_the_reference_and_pandas(cls, window, rng):
    x = random_matrix(rng, t=40, n=5)
    op = cls(window, 5)
    got = run_rows(op, x)
    same(got, op.batch_reference(x), rtol=1e-7, atol=1e-9)
    if cls is not MOM:
        same(got, pandas_expected(cls, x, window), rtol=1e-6, atol=1e-8)


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_native_and_python_compute_agree_bit_for_bit(cls, rng):
    class Overridden(cls):
        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            return super().compute(args, nan_masks, combined_nan_mask, output_buf, N)

    x = random_matrix(rng, t=30, n=4)
    kw = {"k": 3} if cls is MOM else {}
    assert bits_equal(run_rows(cls(5, 4, **kw), x), run_rows(Overridden(5, 4, **kw), x))


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_each_column_of_a_wide_row_is_its_own_run(cls, rng):
    kw = {"k": 3} if cls is MOM else {}
    check_columns_independent(lambda n: cls(4, n, **kw), rng)


@pytest.mark.parametrize("n", [24, 27])
@pytest.mark.parametrize("cls", [KURT, SKURT], ids=lambda c: c.__name__)
def test_kurtosis_columns_in_groups_of_sixteen_and_eight_are_their_own_runs(cls, n, rng):
    # The window scan takes sixteen or eight columns at a time, then one by
    # one: at 24 and 27 columns the special columns fall in each kind of group.
    check_columns_independent(lambda m: cls(5, m), rng, n=n, t=20)


def test_an_overflowing_power_leaves_with_its_value():
    got = column(SKEW, [1.0, 2.0, 3.0, 1e120, 4.0, 5.0, 7.0, 6.0], 3)
    assert np.isnan(got[3]) and np.isfinite(got[-1])


class TestState:
    def test_round_trip_and_refusals(self, rng):
        x = random_matrix(rng, t=25, n=3)
        op = SKURT(6, 3)
        run_rows(op, x[:12])
        other = SKURT(6, 3)
        other.set_state(op.get_state())
        assert bits_equal(run_rows(op, x[12:]), run_rows(other, x[12:]))
        state = other.get_state()
        for bad in [dict(count=7), dict(nobs=np.full(3, 9)), dict(sum_4=np.zeros(4))]:
            with pytest.raises(ValueError):
                other.set_state(state | bad)
        assert all(np.array_equal(v, other.get_state()[key]) for key, v in state.items())

    def test_central_moment_rebuilds_its_sum_from_the_window(self, rng):
        x = random_matrix(rng, t=20, n=3)
        op = MOM(4, 3, k=2)
        run_rows(op, x[:10])
        state = op.get_state()
        del state["sum_1"]
        other = MOM(4, 3)
        other.set_state(state)
        valid = op._valid_ring != 0
        assert np.allclose(other._sum_1, np.where(valid, op._ring, 0.0).sum(axis=0))
        with pytest.raises(ValueError, match="'k'"):
            other.set_state(op.get_state() | {"k": 0})
        assert other._k == 2

    def test_reset(self, rng):
        x = random_matrix(rng, t=12, n=2)
        op = KURT(4, 2)
        run_rows(op, x)
        op._reset()
        assert bits_equal(run_rows(op, x), run_rows(KURT(4, 2), x))


def test_module_layout():
    assert list(k.HIGHER_MOMENT_ROTATIONS) == [c.__name__ for c in (SKEW, KURT, MOM, SSKEW, SKURT)]
    table = k.HIGHER_MOMENT_ROTATIONS
    assert table[MOM.__name__]["schema"] is k._WINDOW_K_SCHEMA
    assert all(table[c.__name__]["schema"] is k._WINDOW_SCHEMA for c in (SKEW, KURT, SSKEW, SKURT))
    assert table[MOM.__name__]["factory"](3, 2)._k == 2
    assert table[MOM.__name__]["factory"](3, 2, k=3, other=1)._k == 3
    assert type(table[SKEW.__name__]["factory"](3, 2, k=5)) is SKEW
    assert k._WINDOW_K_SCHEMA["k"] == {"type": "int", "min": 1, "default": 2}
    assert SKEW(3, 1).min_periods == 3 and KURT(3, 1).min_periods == 4
    assert k._HigherMomentBase.__doc__.startswith(
        "Base for Pattern 5 rotations with ring buffer + higher-moment accumulators.")
    with pytest.raises(ValueError, match=r"^Window 10081 out of valid range \[1, 10080\]$"):
        KURT(10081, 1)
    x = np.array([1.0, NAN])
    ring, valid = np.zeros((2, 2)), np.zeros((2, 2), np.uint8)
    sums = [np.zeros(2) for _ in range(3)]
    assert k._dispatch_skewness(x, ring, valid, *sums, np.zeros(2, np.int64), np.zeros(2), 2, 2,
                                0, 0) == 0
    with pytest.raises(ValueError):
        k._dispatch_skewness(x, ring, valid, *sums, np.zeros(2, np.int64), np.zeros(2), 3, 2, 0, 0)


@pytest.mark.parametrize("cls", [KURT, SKURT], ids=lambda c: c.__name__)
def test_kurtosis_of_nearly_constant_columns_is_decided_as_alone(cls, rng):
    # A window whose second moment is within 1e-13 of its mean square has no
    # kurtosis. Columns of level·(1 + s·z) put the spread s around that edge
    # (sqrt(1e-13) ~ 3.2e-7) and well either side, at levels whose squares
    # are ordinary, large or near underflow, some with gaps. Each is followed
    # by seven ordinary columns, so that it shares its group of eight with
    # columns that are plainly spread; in a wide row (sixteen columns a step)
    # and in a row of its eight alone, every column must give bit for bit
    # what it gives alone.
    spreads = [0.0, 1e-9, 1e-7, 2.6e-7, 2.8e-7, 3e-7, 3.1e-7, 3.2e-7, 3.3e-7, 3.5e-7, 4e-7, 5e-7,
               6.5e-7, 8e-7, 1.2e-6, 1e-5, 0.3]
    levels = [1.0, -2.5e5, 3e-150]
    t, window = 70, 20
    cols = []
    for level in levels:
        for s in spreads:
            cols.append(level * (1.0 + s * rng.standard_normal(t)))
            cols.extend(rng.standard_normal((7, t)))
    x = np.column_stack(cols)
    gaps = x[:, 8::24]
    gaps[rng.random(gaps.shape) < 0.15] = np.nan
    n = x.shape[1]
    alone = np.column_stack([run_rows(cls(window, 1), x[:, c]) for c in range(n)])
    assert bits_equal(run_rows(cls(window, n), x), alone)
    for c in range(0, n, 8):
        assert bits_equal(run_rows(cls(window, 8), x[:, c:c + 8]), alone[:, c:c + 8])
    # the edge itself is crossed: near it, rows fall on either side
    edge = alone[window:, 8 * spreads.index(2.8e-7):8 * spreads.index(3.5e-7):8]
    assert np.isnan(edge).any() and np.isfinite(edge).any()
