"""Two-input numerical combinations."""

import math

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_44 as k
from brindlecap.functions.rotations._boilerplate import RotationBase

from .conftest import (INF, NAN, after_protocol, assert_bits_equal, call, canonical, direct, libm,
                       protocol_view, sample)


def floor_quotient(a, b):
    if b == 0:
        return NAN
    r = a / b
    return libm.floor(r) if math.isfinite(r) else r


def relative(a, b):
    d = abs(a) + abs(b)
    return NAN if d == 0 else (a - b) / d


COMBINATIONS = [
    ("numerical_combine_c6128d", lambda a, b: a + b),
    ("numerical_combine_17cf75", lambda a, b: a - b),
    ("numerical_combine_d65e04", lambda a, b: a * b),
    ("numerical_combine_99b85f", lambda a, b: NAN if b == 0 else a / b),
    ("numerical_combine_d87fdc", libm.pow),
    ("numerical_combine_15b872", lambda a, b: NAN if b == 0 else libm.fmod(a, b)),
    ("numerical_combine_9c8466", floor_quotient),
    ("numerical_combine_3f35d6", lambda a, b: a if a >= b else b),
    ("numerical_combine_8d544a", lambda a, b: a if a <= b else b),
    ("numerical_combine_6ea3a8", relative),
]


def reference(f, a, b, ma, mb):
    return np.array([NAN if (p or q) else f(x, y)
                     for x, y, p, q in zip(a.tolist(), b.tolist(), ma, mb)])


@pytest.fixture
def pair(rng):
    a = sample(rng)
    b = sample(rng)
    # Ties and repeated values matter for maximum and minimum.
    b[::7] = a[::7]
    return a, b


@pytest.mark.parametrize("which,name,f", [(i, n, f) for i, (n, f) in enumerate(COMBINATIONS)],
                         ids=[n for n, _ in COMBINATIONS])
class TestCombinations:
    def test_call_matches_reference(self, rng, pair, which, name, f):
        a, b = pair
        universe = rng.random(a.size) > 0.1
        ca, ma = protocol_view(a)
        cb, mb = protocol_view(b)
        assert_bits_equal(call(getattr(k, name)(), a, b, universe=universe),
                          after_protocol(reference(f, ca, cb, ma, mb), universe), name)

    def test_direct_compute_matches_reference(self, pair, which, name, f):
        a, b = pair
        got = direct(getattr(k, name)(), a, b)
        expected = reference(f, a, b, np.isnan(a), np.isnan(b))
        fin = ~np.isnan(expected)
        assert np.array_equal(np.isnan(got), ~fin)
        assert_bits_equal(got[fin], expected[fin], name)

    def test_class_made_by_the_factory(self, which, name, f):
        cls = getattr(k, name)
        assert list(cls.__dict__)[:4] == ["__module__", "_name", "arity", "compute"]
        assert cls._name == name and cls.arity == 2 and cls.__bases__ == (RotationBase,)
        assert cls.compute.__qualname__ == "_make_numerical_binary_rotation.<locals>.compute"
        assert cls.compute.__defaults__ == (which,)


def test_worked_values():
    a, b = np.array([7.0]), np.array([2.0])
    got = [call(getattr(k, n)(), a, b)[0] for n, _ in COMBINATIONS]
    assert got == [9.0, 5.0, 14.0, 3.5, 49.0, 1.0, 3.0, 7.0, 2.0, 0.5555555555555556]


@pytest.mark.parametrize("name,a,b,expected", [
    ("numerical_combine_15b872", -7.0, 2.0, -1.0),
    ("numerical_combine_15b872", 7.0, -2.0, 1.0),
    ("numerical_combine_9c8466", -7.0, 2.0, -4.0),
    ("numerical_combine_9c8466", 7.0, -2.0, -4.0),
    ("numerical_combine_9c8466", 1.0, 0.1, 10.0),
    ("numerical_combine_99b85f", 1.0, -0.0, NAN),
    ("numerical_combine_d87fdc", 0.0, 0.0, 1.0),
    ("numerical_combine_d87fdc", -8.0, 1.0 / 3.0, NAN),
    ("numerical_combine_d87fdc", -2.0, 3.0, -8.0),
    ("numerical_combine_6ea3a8", 0.0, 0.0, NAN),
    ("numerical_combine_6ea3a8", 0.0, 5.0, -1.0),
    ("numerical_combine_6ea3a8", 5.0, 0.0, 1.0),
    ("numerical_combine_6ea3a8", 3.0, 1.0, 0.5),
    ("numerical_combine_6ea3a8", 1e308, -1e308, NAN),
    ("numerical_combine_3f35d6", -0.0, 0.0, -0.0),
    ("numerical_combine_8d544a", 0.0, -0.0, 0.0),
])
def test_edge_values(name, a, b, expected):
    got = call(getattr(k, name)(), np.array([a]), np.array([b]))
    assert_bits_equal(got, canonical([expected]))


def test_overflowing_floor_quotient_is_written_unfloored():
    out = direct(k.numerical_combine_9c8466(), np.array([1e300, -1e300]), np.array([1e-300, 1e-300]))
    assert out.tolist() == [math.inf, -math.inf]
    out = direct(k.numerical_combine_d87fdc(), np.array([0.0]), np.array([-1.0]))
    assert out[0] == math.inf


def test_one_masked_side_gives_nan_whatever_the_values():
    ones = np.ones(2)
    for name, _ in COMBINATIONS:
        out = np.zeros(2)
        getattr(k, name)().compute([ones, ones], [np.array([1, 0], np.uint8),
                                                  np.array([0, 3], np.uint8)], None, out, 2)
        assert np.isnan(out).all(), name


def test_floor_quotient_needs_broadcastable_vectors():
    z = np.zeros(3, np.uint8)
    # The whole-vector pass runs even when there is no element to write.
    for n in (2, 0):
        with pytest.raises(ValueError):
            k._compute_inner_2([np.ones(3), np.ones(2)], [z, z], np.zeros(3), 6, n)
    # The other combinations read only the first N elements.
    out = np.zeros(3)
    assert k._compute_inner_2([np.ones(3), np.ones(2)], [z, z], out, 0, 2) == 0
    assert out.tolist() == [2.0, 2.0, 0.0]


@pytest.mark.parametrize("which", [10, -1])
def test_index_outside_the_table_writes_nothing(which):
    z = np.zeros(2, np.uint8)
    out = np.full(2, 4.0)
    assert k._compute_inner_2([np.ones(2), np.ones(2)], [z, z], out, which, 2) == 0
    assert out.tolist() == [4.0, 4.0]


def test_module_layout():
    names = [n for n in vars(k) if n.startswith("numerical_combine_")]
    assert names == [n for n, _ in COMBINATIONS]
    assert k.__test__ == {} and k.np is np
    assert callable(k._make_numerical_binary_rotation)


@pytest.mark.parametrize("n", [255, 511, 513, 1025, 2600])
@pytest.mark.parametrize("name", ["numerical_combine_c6128d", "numerical_combine_99b85f"])
def test_long_rows_with_infinities_in_some_stretches(rng, n, name):
    # A row longer than the stretches of columns the call works through, its
    # infinities (and NaNs) only in some of them, so that stretches with and
    # without a copy of the inputs follow each other.
    f = dict(COMBINATIONS)[name]
    a = rng.normal(0.0, 2.0, n)
    b = rng.normal(0.0, 2.0, n)
    b[::97] = 0.0
    for lo, hi in ((0, 40), (n // 3, n // 3 + 300), (n - 5, n)):
        a[lo:hi][rng.random(len(a[lo:hi])) < 0.2] = INF
        b[lo:hi][rng.random(len(b[lo:hi])) < 0.2] = -INF
        a[lo:hi][rng.random(len(a[lo:hi])) < 0.1] = NAN
    universe = rng.random(n) > 0.05
    ca, ma = protocol_view(a)
    cb, mb = protocol_view(b)
    assert_bits_equal(call(getattr(k, name)(), a, b, universe=universe),
                      after_protocol(reference(f, ca, cb, ma, mb), universe), name)
