"""Affine map, logistic squashing with a gain, and keep-where-positive."""

import math

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_43 as k

from .conftest import (INF, NAN, after_protocol, assert_bits_equal, call, canonical, direct, libm,
                       protocol_view, sample)


def logit(k_, x):
    z = (-k_) * x
    if z > 709.0:
        return 0.0
    if z < -709.0:
        return 1.0
    return 1.0 / (libm.exp(z) + 1.0)


@pytest.mark.parametrize("a,b", [(1.0, 0.0), (2.5, -1.0), (0.0, 3.0), (1e308, 0.0), (NAN, 1.0),
                                 (-0.0, -0.0)])
def test_affine_matches_reference(rng, a, b):
    x = sample(rng)
    conv, mask = protocol_view(x)
    expected = np.array([NAN if m else a * v + b for v, m in zip(conv.tolist(), mask)])
    assert_bits_equal(call(k.numerical_utility_b64840(a, b), x), after_protocol(expected))


@pytest.mark.parametrize("gain", [1.0, -1.0, 0.0, 3.5, 1e-3, 1e308, NAN])
def test_logit_amplify_matches_reference(rng, gain):
    x = sample(rng)
    conv, mask = protocol_view(x)
    expected = np.array([NAN if m else logit(gain, v) for v, m in zip(conv.tolist(), mask)])
    assert_bits_equal(call(k.numerical_utility_6febf0(k=gain), x), after_protocol(expected))
    raw = direct(k.numerical_utility_6febf0(k=gain), x)
    ref = np.array([NAN if np.isnan(v) else logit(gain, v) for v in x.tolist()])
    assert np.array_equal(np.isnan(raw), np.isnan(ref))
    fin = ~np.isnan(ref)
    assert_bits_equal(raw[fin], ref[fin])


def test_keep_where_positive_matches_reference(rng):
    x, c = sample(rng), sample(rng)
    cx, mx = protocol_view(x)
    cc, mc = protocol_view(c)
    expected = np.array([NAN if (p or q or w <= 0) else v
                         for v, w, p, q in zip(cx.tolist(), cc.tolist(), mx, mc)])
    assert_bits_equal(call(k.numerical_utility_04f2c5(), x, c), after_protocol(expected))


@pytest.mark.parametrize("op,xs,expected", [
    (lambda: k.numerical_utility_b64840(), [2.5, -0.0], [2.5, 0.0]),
    (lambda: k.numerical_utility_b64840(a=2.5), [3.0], [7.5]),
    (lambda: k.numerical_utility_b64840(a=0.0, b=4.0), [123.0], [4.0]),
    (lambda: k.numerical_utility_b64840(a=1e308), [10.0], [NAN]),
    (lambda: k.numerical_utility_6febf0(), [0.0, 2.0, -2.0, 710.0, -709.0, -709.5],
     [0.5, 0.8807970779778823, 0.11920292202211755, 1.0, 1.216780750623423e-308, 0.0]),
    (lambda: k.numerical_utility_6febf0(k=0.0), [5.0, -3.0], [0.5, 0.5]),
])
def test_worked_values(op, xs, expected):
    assert_bits_equal(call(op(), np.array(xs)), canonical(expected))


def test_logit_gain_mirrors():
    x = np.array([-3.0, 0.25, 7.0])
    assert_bits_equal(call(k.numerical_utility_6febf0(k=-1.0), x),
                      call(k.numerical_utility_6febf0(k=1.0), -x))


@pytest.mark.parametrize("x,c,expected", [
    (5.0, 1e-300, 5.0), (5.0, 0.0, NAN), (5.0, -0.0, NAN), (5.0, -3.0, NAN), (5.0, NAN, NAN),
    (NAN, 2.0, NAN), (-4.0, 1.0, -4.0), (5.0, INF, NAN),
])
def test_keep_where_positive_values(x, c, expected):
    got = call(k.numerical_utility_04f2c5(), np.array([x]), np.array([c]))
    assert_bits_equal(got, canonical([expected]))


def test_constructors():
    op = k.numerical_utility_b64840("2.5", 1, 3)
    assert (op._a, op._b, op._n_alloc) == (2.5, 1.0, 3)
    assert k.numerical_utility_6febf0(2)._k == 2.0
    with pytest.raises(ValueError):
        k.numerical_utility_b64840(a="steep")
    with pytest.raises(TypeError):
        k.numerical_utility_6febf0(k=None)
    with pytest.raises(TypeError):
        k.numerical_utility_b64840(1, 2, 3, 4)
    assert "__init__" not in k.numerical_utility_04f2c5.__dict__


def test_parameters_read_at_each_call():
    op = k.numerical_utility_b64840()
    op._b = 1.0
    assert call(op, np.array([1.0]))[0] == 2.0


def test_module_layout():
    assert k.__doc__ == "3 rotations: affine, logit_amplify, null_where_negative_or_nan."
    assert [n for n in vars(k) if n.startswith("numerical_")] == [
        "numerical_utility_b64840", "numerical_utility_6febf0", "numerical_utility_04f2c5"]
    assert k.numerical_utility_04f2c5.arity == 2 and k.__test__ == {}
