"""Arithmetic of one input with one scalar."""

import math

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_29 as k

from .conftest import (INF, NAN, after_protocol, assert_bits_equal, call, canonical, direct, libm,
                       protocol_view, sample)


def floor_div(x, s):
    q = x / s if s != 0 else NAN
    return NAN if math.isinf(q) else libm.floor(q)


def power(x, s):
    whole = s == libm.floor(s)
    return NAN if (x < 0 and not whole) else libm.pow(x, s)


def div(x, s):
    try:
        return x / s
    except ZeroDivisionError:
        return NAN


OPS = {
    "numerical_scale_3108bd": (lambda x, s: x + s, False),
    "numerical_scale_f28d97": (lambda x, s: x - s, False),
    "numerical_scale_56ff32": (lambda x, s: x * s, False),
    "numerical_scale_334756": (div, True),
    "numerical_scale_586350": (power, False),
    "numerical_scale_086e81": (lambda x, s: libm.fmod(x, s), True),
    "numerical_scale_c81847": (floor_div, True),
    "numerical_scale_ed5503": (lambda x, s: x if x > s else s, False),
    "numerical_scale_0f70c2": (lambda x, s: x if x < s else s, False),
}

SCALARS = [0.0, -0.0, 2.0, -3.0, 0.5, 1.0 / 3.0, 1e-300, 1e300, INF, -INF, NAN]


def reference(name, x, mask, s):
    f, guarded = OPS[name]
    if guarded and s == 0.0:
        return np.full(x.size, NAN)
    return np.array([NAN if m else f(v, s) for v, m in zip(x.tolist(), mask)])


@pytest.mark.parametrize("name", list(OPS))
@pytest.mark.parametrize("s", SCALARS, ids=repr)
def test_call_matches_reference(rng, name, s):
    x = sample(rng)
    universe = rng.random(x.size) > 0.1
    got = call(getattr(k, name)(scalar=s), x, universe=universe)
    conv, mask = protocol_view(x)
    assert_bits_equal(got, after_protocol(reference(name, conv, mask, s), universe), name)


@pytest.mark.parametrize("name", list(OPS))
@pytest.mark.parametrize("s", [2.0, -0.0, -3.0, NAN], ids=repr)
def test_direct_compute_matches_reference(rng, name, s):
    x = sample(rng)
    got = direct(getattr(k, name)(s), x)
    expected = reference(name, x, np.isnan(x), s)
    if name == "numerical_scale_086e81" or name == "numerical_scale_586350":
        # NaNs made by the library functions themselves may differ in sign.
        assert np.array_equal(np.isnan(got), np.isnan(expected))
        fin = ~np.isnan(expected)
        assert_bits_equal(got[fin], expected[fin], name)
    else:
        assert_bits_equal(got, expected, name)


class TestEdgeCases:
    def run(self, name, s, xs):
        return call(getattr(k, name)(scalar=s), np.array(xs, dtype=float))

    def test_default_scalar(self):
        x = [-2.0, 0.0, 3.0]
        assert self.run("numerical_scale_3108bd", 0.0, x).tolist() == x
        assert_bits_equal(self.run("numerical_scale_56ff32", 0.0, x), [-0.0, 0.0, 0.0])
        for guarded in ("numerical_scale_334756", "numerical_scale_086e81",
                        "numerical_scale_c81847"):
            assert np.isnan(self.run(guarded, 0.0, x)).all()
            assert np.isnan(self.run(guarded, -0.0, x)).all()
        assert self.run("numerical_scale_586350", 0.0, x).tolist() == [1, 1, 1]
        assert self.run("numerical_scale_ed5503", 0.0, x).tolist() == [0, 0, 3]
        assert self.run("numerical_scale_0f70c2", 0.0, x).tolist() == [-2, 0, 0]

    def test_overflow_and_infinite_quotients(self):
        assert np.isnan(self.run("numerical_scale_334756", 1e-300, [1e300])[0])
        op = k.numerical_scale_c81847(1e-300)
        out = direct(op, np.array([1e300, -7.0]))
        assert np.isnan(out[0]) and out[1] == math.floor(-7e300)
        assert self.run("numerical_scale_c81847", 2, [-7.0]).tolist() == [-4.0]
        assert self.run("numerical_scale_086e81", 3, [-7.0]).tolist() == [-1.0]
        assert self.run("numerical_scale_086e81", -3, [7.0]).tolist() == [1.0]

    def test_power(self):
        assert np.isnan(self.run("numerical_scale_586350", 1 / 3, [-8.0])[0])
        assert self.run("numerical_scale_586350", 2.0, [-2.0]).tolist() == [4.0]
        assert self.run("numerical_scale_586350", 3.0, [-2.0]).tolist() == [-8.0]
        out = direct(k.numerical_scale_586350(-1), np.array([0.0]))
        assert out[0] == INF
        assert np.isnan(self.run("numerical_scale_586350", -1, [0.0])[0])

    def test_maximum_and_minimum(self):
        x = [0.5, 1.0, 2.0]
        assert self.run("numerical_scale_ed5503", 1, x).tolist() == [1, 1, 2]
        assert self.run("numerical_scale_0f70c2", 1, x).tolist() == [0.5, 1, 1]
        # Equal values give the scalar: -0.0 against 0.0 gives 0.0.
        assert_bits_equal(direct(k.numerical_scale_ed5503(0.0), np.array([-0.0])), [0.0])
        assert np.isnan(self.run("numerical_scale_ed5503", NAN, x)).all()

    @pytest.mark.parametrize("n,blanked", [(2, 2), (0, 0), (-3, 0)])
    @pytest.mark.parametrize("name", ["numerical_scale_334756", "numerical_scale_086e81",
                                      "numerical_scale_c81847"])
    def test_zero_scalar_writes_nan_without_reading_the_input(self, name, n, blanked):
        op = getattr(k, name)(-0.0)
        out = np.zeros(3)
        assert op.compute(["not an array"], None, None, out, n) == 0
        assert np.isnan(out[:blanked]).all() and (out[blanked:] == 0.0).all()

    def test_zero_scalar_refuses_an_output_shorter_than_n(self):
        out = np.zeros(2)
        with pytest.raises(ValueError, match="output_buf"):
            k.numerical_scale_334756(0.0).compute(["not an array"], None, None, out, 3)
        assert (out == 0.0).all()

    def test_scalar_conversion(self):
        assert k.numerical_scale_3108bd(2)._scalar == 2.0
        assert k.numerical_scale_3108bd("2.5")._scalar == 2.5
        op = k.numerical_scale_3108bd(1, 4)
        assert op._n_alloc == 4
        with pytest.raises(TypeError):
            k.numerical_scale_3108bd(None)
        with pytest.raises(ValueError):
            k.numerical_scale_3108bd("x")

    def test_classes(self):
        names = [n for n in vars(k) if n.startswith("numerical_scale_")]
        assert names == list(OPS)
        for name in names:
            cls = getattr(k, name)
            assert cls._name == name and cls.arity == 1
            assert list(cls.__dict__)[:5] == ["__module__", "_name", "arity", "__init__",
                                              "compute"]
