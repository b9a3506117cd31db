"""Rolling product and geometric mean, kept in logarithmic form."""

import math

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_28 as k

from numeric_support import same

from .conftest import Context, bits_equal, random_matrix, run_rows

NAN = math.nan
PROD, GEO = k.longitudinal_logarithmic_732eef, k.longitudinal_logarithmic_3c72ad


def column(cls, values, window):
    return run_rows(cls(window, 1), np.array(values, dtype=float))[:, 0]


@pytest.mark.parametrize("values,window,product,geometric", [
    ([2.0, 3.0, 4.0], 3, 24.0, 24.0 ** (1 / 3)),
    ([2.0, -3.0, 4.0], 3, -24.0, -(24.0 ** (1 / 3))),
    ([2.0, 0.0, 4.0], 3, 0.0, 0.0),
    ([2.0, 3.0, 0.0], 3, NAN, NAN),
    ([2.0, 3.0, -4.0], 3, NAN, NAN),
    ([2.0, NAN, 4.0], 3, 8.0, math.sqrt(8.0)),
    ([1e300, 1e300], 2, NAN, 1e300),
    ([5.0, -0.0, 3.0], 2, 0.0, 0.0),
])
def test_worked_examples(values, window, product, geometric):
    same(column(PROD, values, window)[-1:], [product])
    same(column(GEO, values, window)[-1:], [geometric])


def test_a_zero_holds_the_output_at_zero_until_it_leaves():
    got = column(PROD, [2.0, 0.0, 4.0, 5.0, 6.0], 3)
    assert np.isnan(got[1]) and got[2] == 0.0 and got[3] == 0.0
    assert got[4] == pytest.approx(120.0)


def test_window_one_gives_the_current_value():
    got = column(GEO, [3.0, -1.0, 0.0, NAN, 7.5], 1)
    same(got, [3.0, NAN, NAN, NAN, 7.5])


@pytest.mark.parametrize("window", [1, 2, 3, 7, 41])
@pytest.mark.parametrize("cls", [PROD, GEO], ids=["product", "geometric"])
def test_random_rows_agree_with_the_reference(cls, window, rng):
    x = random_matrix(rng, t=40, n=6)
    x[rng.random(x.shape) < 0.05] = 0.0
    op = cls(window, 6)
    got = run_rows(op, x)
    same(got, op.batch_reference(x), rtol=1e-9)


def test_counts_follow_the_window():
    op = PROD(3, 1)
    run_rows(op, np.array([-1.0, -2.0, -3.0]))
    assert op._neg_count.tolist() == [3.0]
    run_rows(op, np.array([5.0]))
    assert op._neg_count.tolist() == [2.0] and op._nobs.tolist() == [3]
    run_rows(op, np.array([NAN, NAN, NAN]))
    assert op._nobs.tolist() == [0] and op._running_sum_log.tolist() == [0.0]


def test_native_and_python_compute_agree_bit_for_bit(rng):
    class Overridden(GEO):
        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            return super().compute(args, nan_masks, combined_nan_mask, output_buf, N)

    x = random_matrix(rng, t=30, n=5)
    assert bits_equal(run_rows(GEO(4, 5), x), run_rows(Overridden(4, 5), x))


def test_state_round_trip_resize_and_refused_restores(rng):
    x = np.abs(random_matrix(rng, t=20, n=3)) + 0.5
    op = PROD(4, 3)
    run_rows(op, x[:9])
    other = PROD(4, 3)
    other.set_state(op.get_state())
    assert bits_equal(run_rows(op, x[9:]), run_rows(other, x[9:]))
    state = other.get_state()
    for bad, match in [(dict(sign_ring=np.full((4, 3), 2, np.int8)), "'sign_ring'.*-1, 0 or 1"),
                       (dict(neg_count=np.full(3, 1.5)), "'neg_count'.*outside"),
                       (dict(zero_count=np.full(3, 9.0)), "'zero_count'.*outside"),
                       (dict(head=-2), "'head'")]:
        with pytest.raises(ValueError, match=match):
            other.set_state(state | bad)
    assert all(np.array_equal(v, other.get_state()[key]) for key, v in state.items())
    other.resize(5)
    assert other._sign_ring.shape == (4, 5) and other._sign_ring.dtype == np.int8
    # the new columns start empty: their first value stands alone
    assert run_rows(other, np.full((1, 5), 2.0))[0, 3:] == pytest.approx([2.0, 2.0])


def test_module_kernels_check_their_arguments():
    n, w = 2, 3
    arrays = dict(ring=np.zeros((w, n)), valid_ring=np.zeros((w, n), np.uint8),
                  zero_ring=np.zeros((w, n), np.uint8), sign_ring=np.zeros((w, n), np.int8),
                  zero_count=np.zeros(n), neg_count=np.zeros(n), nobs=np.zeros(n, np.int64),
                  running_sum_log=np.zeros(n))
    x = np.array([2.0, -3.0])
    assert k._dispatch_update(x, **arrays, N=n, W=w, pos=0, count=0) == 0
    with pytest.raises(ValueError):
        k._dispatch_update(x, **arrays, N=n, W=w, pos=3, count=0)
    with pytest.raises(ValueError, match="dtype"):
        k._dispatch_update(x, **(arrays | dict(sign_ring=np.zeros((w, n), np.uint8))), N=n, W=w,
                           pos=0, count=0)
    out = np.zeros(n)
    k._dispatch_product_output(x, arrays["zero_count"], arrays["neg_count"], arrays["nobs"],
                               arrays["running_sum_log"], out, n, w)
    assert out[0] == pytest.approx(2.0) and np.isnan(out[1])


def test_module_layout():
    assert list(k.LOGARITHMIC_ROTATIONS) == [PROD.__name__, GEO.__name__]
    for entry in k.LOGARITHMIC_ROTATIONS.values():
        assert list(entry) == ["factory", "schema"] and entry["schema"] is k._WINDOW_SCHEMA
    assert type(k.LOGARITHMIC_ROTATIONS[GEO.__name__]["factory"](3, 2)) is GEO
    with pytest.raises(TypeError):
        k.LOGARITHMIC_ROTATIONS[GEO.__name__]["factory"](3, 2, extra=1)
    with pytest.raises(ValueError, match=r"^Window 0 out of valid range \[1, 10080\]$"):
        PROD(0, 2)
    assert k._LogarithmicBase._CORE_ARRAY_KEYS[0] == "valid_ring"
    assert PROD(2, 2).min_periods == 1
    assert k.__doc__.startswith("Longitudinal sub-family 6d: O(1) logarithmic transform")
