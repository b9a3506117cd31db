"""Liquidity buckets: the target generator, rebalanced weights and the gross-return kernel."""

from __future__ import annotations

import ctypes

import numpy as np
import pytest

from brindlecap.functions.shared_utils import _depthbin, _depthbin_core

make = _depthbin.make_bucket_target_gross
weights_of = _depthbin.compute_depthbin_weights
gross = _depthbin_core.compute_liquidity_weighted_gross_return


def reference_weights(w, liq, target, mask=None):
    """The rebalancing written directly with numpy."""
    w = np.asarray(w, float)
    liq = np.asarray(liq, float)
    target = np.asarray(target, float)
    out = np.zeros(len(w))
    active = np.ones(len(w), bool) if mask is None else np.asarray(mask, bool)
    idx = np.flatnonzero(active & np.isfinite(liq))
    if len(idx) == 0 or len(target) == 0:
        return out
    ranked = idx[np.lexsort((idx, -liq[idx]))]
    sizes = [len(ranked) // len(target) + (b < len(ranked) % len(target))
             for b in range(len(target))]
    buckets = np.split(ranked, np.cumsum(sizes)[:-1])
    g = np.array([np.abs(w[b]).sum() for b in buckets])
    nonempty = g > 0
    s = target[nonempty].sum()
    if s == 0:
        return out
    eff = np.where(nonempty, target * (target.sum() / s), 0.0)
    for b, members in enumerate(buckets):
        if len(members) and g[b] != 0:
            out[members] = (w[members] / g[b]) * eff[b]
    return out


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.6, 5, 0.5, "exponential"), [0.6, 0.213333, 0.106667, 0.053333, 0.026667]),
        ((0.6, 5, 0.5, "linear"), [0.6, 0.133333, 0.111111, 0.088889, 0.066667]),
        ((0.6, 5, 0.5, "equal"), [0.6, 0.1, 0.1, 0.1, 0.1]),
        ((0.8, 5, 0.5, "exponential"), [0.8, 0.106667, 0.053333, 0.026667, 0.013333]),
        ((0.6, 5, 0.0, "linear"), [0.6, 0.2, 0.133333, 0.066667, 0.0]),
        ((0.6, 5, 1.0, "exponential"), [0.6, 0.1, 0.1, 0.1, 0.1]),
        ((0.6, 5, 1.0, "linear"), [0.6, 0.1, 0.1, 0.1, 0.1]),
        ((0.6, 5, 7, "equal"), [0.6, 0.1, 0.1, 0.1, 0.1]),
        ((0.6, 2, 0.3, "linear"), [0.6, 0.4]),
        ((0.6, 1, 0.5, "linear"), [0.6]),
        ((1.0, 3, 0.5, "exponential"), [1.0, 0.0, 0.0]),
        ((0.6, 2.9, 0.5, "equal"), [0.6, 0.4]),
    ],
)
def test_bucket_targets(args, expected):
    top, count, decay, shape = args
    out = make(top, count, decay, tail_shape=shape)
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, expected, atol=5e-7)
    assert make(top, count, decay, tail_shape=shape) is not out


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((0,), {}, "top_bucket_weight must lie in (0, 1]; got 0"),
        ((1.5,), {}, "top_bucket_weight must lie in (0, 1]; got 1.5"),
        ((float("nan"),), {}, "top_bucket_weight must lie in (0, 1]; got nan"),
        ((0.6, 0), {}, "bucket_count must be >= 1; got 0"),
        ((0.6, 2**40), {}, "bucket_count must be at most 1048576; got 1099511627776"),
        ((0.6,), {"tail_shape": "Linear"},
         "tail_shape must be one of ('exponential', 'linear', 'equal'); got 'Linear'"),
        ((0.6, 5, 0), {}, "tail_decay must lie in (0, 1] for tail_shape='exponential'; got 0"),
        ((0.6, 5, 1.5), {"tail_shape": "linear"},
         "tail_decay must lie in [0, 1] for tail_shape='linear'; got 1.5"),
    ],
)
def test_bucket_target_errors(args, kwargs, message):
    kwargs = {"tail_shape": "exponential", **kwargs}
    with pytest.raises(ValueError) as err:
        make(*args, **kwargs)
    assert str(err.value) == message


def test_bucket_target_needs_a_tail_shape():
    with pytest.raises(TypeError):
        make(0.6)


def test_worked_example():
    w, liq, target = [0.5, -0.5, 1.0, 0.0], [10, 30, 20, 5], [0.5, 0.3, 0.2]
    out = weights_of(w, liq, target)
    np.testing.assert_allclose(out, [0.375, -0.208333333, 0.416666667, 0.0])
    assert abs(np.abs(out).sum() - 1.0) < 1e-12
    r = [0.01, 0.02, -0.01, 0.03]
    assert gross(w, r, liq, target) == pytest.approx(-0.004583333333, abs=1e-12)
    assert gross(np.multiply(w, 10), r, liq, target) == pytest.approx(-0.004583333333, abs=1e-12)


@pytest.mark.parametrize(
    "w, liq, target, mask",
    [
        ([1.0, 2.0, 3.0], [np.nan, np.inf, -np.inf], [0.5, 0.5], None),
        ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], [0.5, 0.5], [0, 0, 0]),
        ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], [], None),
        ([0.0, 0.0, 0.0], [1.0, 2.0, 3.0], [0.6, 0.4], None),
    ],
)
def test_nothing_eligible_gives_zeros(w, liq, target, mask):
    out = weights_of(w, liq, target, mask)
    assert out.tolist() == [0.0, 0.0, 0.0]
    r = [0.1, 0.2, 0.3]
    assert gross(w, r, liq, target, active_mask=mask) == 0.0


def test_ties_fewer_instruments_and_nan_weights():
    # Equal liquidity: the lower position lands in the more liquid bucket.
    out = weights_of([1.0, 1.0], [5.0, 5.0], [0.7, 0.3])
    np.testing.assert_allclose(out, [0.7, 0.3])
    # Two instruments, five buckets: the empty buckets' targets are redistributed.
    out = weights_of([1.0, -2.0], [1.0, 2.0], make(0.6, tail_shape="exponential"))
    assert abs(np.abs(out).sum() - 1.0) < 1e-12 and out[1] < 0 < out[0]
    # A NaN weight makes its whole bucket NaN; its target goes to the others.
    out = weights_of([np.nan, 1.0, 1.0, 1.0], [4.0, 3.0, 2.0, 1.0], [0.5, 0.5])
    assert np.isnan(out[:2]).all() and np.allclose(out[2:], [0.5, 0.5])
    r = np.array([0.1, 0.2, 0.3, 0.4])
    assert gross([np.nan, 1.0, 1.0, 1.0], r, [4.0, 3.0, 2.0, 1.0], [0.5, 0.5]) == pytest.approx(
        np.nansum(out * r))


def test_inputs_unchanged_and_results_new():
    w = np.array([0.3, -0.1, 0.2])
    liq = np.array([1.0, 3.0, 2.0])
    target = np.array([0.5, 0.5])
    before = (w.copy(), liq.copy(), target.copy())
    out = weights_of(w, liq, target)
    assert out is not w
    for a, b in zip((w, liq, target), before):
        assert np.array_equal(a, b)


def test_random_rows_against_numpy(rng):
    for trial in range(40):
        n = int(rng.integers(1, 60))
        w = rng.normal(size=n)
        w[rng.random(n) < 0.1] = np.nan
        liq = rng.lognormal(size=n)
        liq[rng.random(n) < 0.15] = np.nan
        liq[rng.random(n) < 0.1] = 1.0  # ties
        mask = rng.random(n) < 0.8
        r = rng.normal(scale=0.01, size=n)
        r[rng.random(n) < 0.1] = np.nan
        target = make(float(rng.uniform(0.2, 1.0)), int(rng.integers(1, 8)),
                      tail_shape="exponential")
        expected = reference_weights(w, liq, target, mask)
        got = weights_of(w, liq, target, mask)
        np.testing.assert_allclose(got, expected, rtol=1e-13, atol=1e-15)
        assert gross(w, r, liq, target, active_mask=mask) == pytest.approx(
            np.nansum(expected * r), rel=1e-12, abs=1e-15)


def test_active_values_threshold():
    w, r, liq = [1.0, 1.0], [0.1, 0.2], [2.0, 1.0]
    assert gross(w, r, liq, [1.0], active_mask=[0.5, 0.6]) == pytest.approx(0.2)
    assert gross(w, r, liq, [1.0], active_mask=[True, False]) == pytest.approx(0.1)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (([[1.0]], [1.0], [1.0], [1.0]), {}, "weights, returns, and liquidity must be 1D arrays"),
        (([1.0], [1.0], [1.0], [[1.0]]), {}, "target_bucket_gross must be a 1D array"),
        (([1.0, 2.0], [1.0], [1.0, 2.0], [1.0]), {},
         "weights, returns, and liquidity must have matching lengths"),
        (([1.0, 2.0], [1.0, 2.0], [1.0, 2.0], [1.0]), {"active_mask": [1.0]},
         "active_mask must be a 1D array matching weights"),
    ],
)
def test_wrapper_errors(args, kwargs, message):
    with pytest.raises(ValueError) as err:
        gross(*args, **kwargs)
    assert str(err.value) == message


class View(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("length", ctypes.c_int64), ("stride", ctypes.c_int64)]


def capsule_kernel():
    """The kernel found by name in the exported table, as another module finds it."""
    capsule = _depthbin_core._c_api["liquidity_weighted_gross_return_core"]
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    signature = get_name(capsule)
    assert signature.decode() == _depthbin_core.LIQUIDITY_WEIGHTED_GROSS_RETURN_CORE_SIGNATURE
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(capsule, signature)
    return ctypes.CFUNCTYPE(ctypes.c_double, *[ctypes.POINTER(View)] * 7)(address)


def view(a):
    return View(a.ctypes.data, a.shape[0], a.strides[0])


def test_capsule_kernel_through_ctypes(rng):
    kernel = capsule_kernel()
    matrix = rng.normal(size=(6, 40))  # row views of a matrix, and a strided column view
    w, r, liq = matrix[0], matrix[1] * 0.01, np.abs(matrix[2])
    active = (matrix[3] > -1.0).astype(np.float64)
    target = make(0.6, tail_shape="exponential")
    strided_w = np.asfortranarray(np.tile(w, (3, 1)))[0]  # stride 24 bytes
    assert strided_w.strides[0] != 8
    order = np.empty(40, dtype=np.int64)
    gross_scratch = np.full(5, 123.0)
    expected = gross(w, r, liq, target, active_mask=active)
    for weights in (w, strided_w):
        got = kernel(view(weights), view(r), view(liq), view(active), view(target), view(order),
                     view(gross_scratch))
        assert got == expected
    # Mismatched or short views are reported as NaN, never as a PnL value.
    bad = [
        (view(w[:39]), view(r), view(liq), view(active), view(target), view(order),
         view(gross_scratch)),
        (view(w), view(r), view(liq), view(active), view(target), view(order[:10]),
         view(gross_scratch)),
        (view(w), view(r), view(liq), view(active), view(target), view(order),
         view(gross_scratch[:2])),
    ]
    for args in bad:
        assert np.isnan(kernel(*args))
    empty = np.empty(0)
    assert kernel(view(w), view(r), view(liq), view(active), view(empty), view(order),
                  view(gross_scratch)) == 0.0
