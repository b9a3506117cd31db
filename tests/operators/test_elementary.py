"""Elementary functions of one input."""

import math

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_33 as k

from .conftest import (NAN, after_protocol, assert_bits_equal, call, canonical, direct, libm,
                       protocol_view, sample)


def sign(x):
    return 1.0 if x > 0 else (-1.0 if x < 0 else 0.0)


OPS = {
    "numerical_elementary_933a24": lambda x, f: libm.fabs(x),
    "numerical_elementary_2ca140": lambda x, f: -x,
    "numerical_elementary_980623": lambda x, f: sign(x),
    "numerical_elementary_428a3a": lambda x, f: libm.ceil(x),
    "numerical_elementary_ff82b9": lambda x, f: libm.floor(x),
    "numerical_elementary_6377af": lambda x, f: libm.round(x * f) / f,
    "numerical_elementary_ef9f6a": lambda x, f: NAN if x == 0 else 1.0 / x,
    "numerical_elementary_5c34e2": lambda x, f: x - libm.floor(x),
}


def reference(name, x, mask, factor=1.0):
    return np.array([NAN if m else OPS[name](v, factor) for v, m in zip(x.tolist(), mask)])


def make(name, places):
    cls = getattr(k, name)
    return cls(decimal_places=places) if name == "numerical_elementary_6377af" else cls()


@pytest.mark.parametrize("name", list(OPS))
@pytest.mark.parametrize("places", [0, 2, -2, 400])
def test_call_matches_reference(rng, name, places):
    x = sample(rng)
    universe = rng.random(x.size) > 0.1
    op = make(name, places)
    factor = getattr(op, "_factor", 1.0)
    conv, mask = protocol_view(x)
    assert_bits_equal(call(op, x, universe=universe),
                      after_protocol(reference(name, conv, mask, factor), universe), name)


@pytest.mark.parametrize("name", list(OPS))
def test_direct_compute_matches_reference(rng, name):
    x = sample(rng)
    op = make(name, 2)
    got = direct(op, x)
    expected = reference(name, x, np.isnan(x), getattr(op, "_factor", 1.0))
    fin = ~np.isnan(expected)
    assert np.array_equal(np.isnan(got), ~fin)
    assert_bits_equal(got[fin], expected[fin], name)


@pytest.mark.parametrize("name,x,expected", [
    ("numerical_elementary_933a24", -0.0, 0.0),
    ("numerical_elementary_2ca140", 0.0, -0.0),
    ("numerical_elementary_2ca140", -0.0, 0.0),
    ("numerical_elementary_980623", -0.0, 0.0),
    ("numerical_elementary_980623", 1e-300, 1.0),
    ("numerical_elementary_428a3a", -0.5, -0.0),
    ("numerical_elementary_ff82b9", -0.5, -1.0),
    ("numerical_elementary_ef9f6a", 0.0, NAN),
    ("numerical_elementary_ef9f6a", -0.0, NAN),
    ("numerical_elementary_ef9f6a", 1e-310, NAN),
    ("numerical_elementary_5c34e2", -1.25, 0.75),
    ("numerical_elementary_5c34e2", -1e-20, 1.0),
    ("numerical_elementary_5c34e2", 3.0, 0.0),
])
def test_values(name, x, expected):
    assert_bits_equal(call(getattr(k, name)(), np.array([x])), canonical([expected]))


@pytest.mark.parametrize("places,x,expected", [
    (0, [0.5, -0.5, 1.5, 2.5, -2.5], [1.0, -1.0, 2.0, 3.0, -3.0]),
    (2, [0.125, 1.005, 1e308], [0.13, 1.0, NAN]),
    (-2, [1234.0], [1200.0]),
    (309, [1.0], [NAN]),
    (-324, [1.0], [NAN]),
])
def test_rounding(places, x, expected):
    got = call(k.numerical_elementary_6377af(decimal_places=places), np.array(x))
    assert_bits_equal(got, canonical(expected))


def test_rounding_constructor():
    op = k.numerical_elementary_6377af(5)
    assert op._n_alloc == 5 and op._decimal_places == 0 and op._factor == 1.0
    assert k.numerical_elementary_6377af(decimal_places=2.9)._decimal_places == 2
    op = k.numerical_elementary_6377af(decimal_places="3")
    assert op._decimal_places == 3 and op._factor == 1000.0
    with pytest.raises(ValueError):
        k.numerical_elementary_6377af(decimal_places="2.5")
    with pytest.raises(OverflowError):
        k.numerical_elementary_6377af(decimal_places=10**400)
    assert k.numerical_elementary_6377af._param_schema == {
        "decimal_places": {"type": "int", "default": 0}}


def test_factor_is_fixed_at_construction():
    op = k.numerical_elementary_6377af(decimal_places=1)
    op._decimal_places = 3
    assert call(op, np.array([1.26]))[0] == 1.3


def test_mask_byte_of_any_value_counts():
    op = k.numerical_elementary_933a24()
    out = np.zeros(3)
    op.compute([np.array([1.0, -2.0, 3.0])], [np.array([0, 2, 255], np.uint8)], None, out, 3)
    assert out[0] == 1.0 and np.isnan(out[1:]).all()


def test_module_layout():
    assert [n for n in vars(k) if n.startswith("numerical_")] == list(OPS)
    assert "stateless" in k.__doc__ and "mask" in k.__doc__
