"""Transcendental functions of one input and the signed power."""

import inspect
import math

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_34 as k
from brindlecap.functions.rotations._boilerplate import RotationBase

from .conftest import (NAN, after_protocol, assert_bits_equal, call, canonical, direct, libm,
                       protocol_view, sample)

THIRD = 0.3333333333333333


def signed(f):
    return lambda x: 0.0 if x == 0 else libm.copysign(f(abs(x)), x)


def cot(x):
    t = libm.tan(x)
    return NAN if t == 0 else 1.0 / t


FUNCTIONS = [
    ("numerical_transcendental_b54657", libm.exp),
    ("numerical_transcendental_d9cba0", lambda x: NAN if x <= 0 else libm.log(x)),
    ("numerical_transcendental_a751e3", lambda x: NAN if x <= -1 else libm.log1p(x)),
    ("numerical_transcendental_f3a53f", signed(libm.log1p)),
    ("numerical_transcendental_0ff980", lambda x: libm.log1p(abs(x))),
    ("numerical_transcendental_a36a33", lambda x: NAN if x < 0 else libm.sqrt(x)),
    ("numerical_transcendental_b41306", signed(lambda v: libm.pow(v, THIRD))),
    ("numerical_transcendental_6c4f30", libm.sin),
    ("numerical_transcendental_7fda1a", libm.cos),
    ("numerical_transcendental_8cfd84", libm.tan),
    ("numerical_transcendental_6bf698", cot),
    ("numerical_transcendental_43950f", lambda x: NAN if abs(x) > 1 else libm.asin(x)),
    ("numerical_transcendental_ee7a68", lambda x: NAN if abs(x) > 1 else libm.acos(x)),
    ("numerical_transcendental_c7c6ca", libm.atan),
    ("numerical_transcendental_476dc4", libm.sinh),
    ("numerical_transcendental_34f213", libm.cosh),
    ("numerical_transcendental_edc0a6", libm.tanh),
    ("numerical_transcendental_ad1f70", lambda x: NAN if abs(x) >= 1 else libm.atanh(x)),
    ("numerical_transcendental_ec027e", libm.asinh),
    ("numerical_transcendental_e359d5", lambda x: NAN if x < 1 else libm.acosh(x)),
    ("numerical_transcendental_2f4f61", lambda x: 1.0 / (libm.exp(-x) + 1.0)),
]


def reference(f, x, mask):
    return np.array([NAN if m else f(v) for v, m in zip(x.tolist(), mask)])


def finite_bits_equal(got, expected, what):
    fin = ~np.isnan(expected)
    assert np.array_equal(np.isnan(got), ~fin), what
    assert_bits_equal(got[fin], expected[fin], what)


@pytest.mark.parametrize("which,name,f", [(i, n, f) for i, (n, f) in enumerate(FUNCTIONS)],
                         ids=[n for n, _ in FUNCTIONS])
class TestFactoryFunctions:
    def test_call_matches_reference(self, rng, which, name, f):
        x = sample(rng)
        universe = rng.random(x.size) > 0.1
        conv, mask = protocol_view(x)
        assert_bits_equal(call(getattr(k, name)(), x, universe=universe),
                          after_protocol(reference(f, conv, mask), universe), name)

    def test_direct_compute_matches_reference(self, rng, which, name, f):
        x = sample(rng)
        finite_bits_equal(direct(getattr(k, name)(), x), reference(f, x, np.isnan(x)), name)

    def test_class_made_by_the_factory(self, which, name, f):
        cls = getattr(k, name)
        assert list(cls.__dict__)[:4] == ["__module__", "_name", "arity", "compute"]
        assert cls.__module__ == "brindlecap.functions.rotations._kernels_34"
        assert cls.__name__ == cls._name == name and cls.__bases__ == (RotationBase,)
        assert cls.arity == 1 and cls.__doc__ is None
        assert cls.compute.__qualname__ == "_make_numerical_unary_rotation.<locals>.compute"
        # The selector lives only as the bound default of compute.
        out = np.zeros(1)
        cls().compute([np.array([0.25])], [np.zeros(1, np.uint8)], None, out, 1)
        expected = f(0.25)
        assert out[0] == expected or (math.isnan(out[0]) and math.isnan(expected))


def test_factory_compute_looks_like_a_function_with_a_bound_default():
    compute = k.numerical_transcendental_b41306.compute
    assert compute.__defaults__ == (6,)
    assert compute.__name__ == "compute"
    assert compute.__module__ == "brindlecap.functions.rotations._kernels_34"
    assert str(inspect.signature(compute)) == (
        "(self, args, nan_masks, combined_nan_mask, output_buf, N, _which=6)")
    assert k.numerical_transcendental_b54657.compute is not compute
    op = k.numerical_transcendental_b41306()
    assert op.compute.__self__ is op and op.compute.__qualname__ == compute.__qualname__


def test_changed_default_is_what_both_call_paths_use():
    class Mine(k._make_numerical_unary_rotation("Mine", "mine", 0)):
        pass

    Mine.compute.__defaults__ = (5,)
    assert call(Mine(), np.array([4.0]))[0] == 2.0

    class Traced(Mine):
        def compute(self, *a):
            return super().compute(*a)

    assert call(Traced(), np.array([4.0]))[0] == 2.0
    Mine.compute.__defaults__ = ("five",)
    with pytest.raises(TypeError):
        call(Mine(), np.array([4.0]))


def test_seventh_argument_selects_another_function():
    op = k.numerical_transcendental_b54657()
    out = np.zeros(1)
    op.compute([np.array([4.0])], [np.zeros(1, np.uint8)], None, out, 1, 5)
    assert out[0] == 2.0
    op.compute([np.array([4.0])], [np.zeros(1, np.uint8)], None, out, 1, _which=0)
    assert out[0] == math.exp(4.0)


def test_factory_compute_looks_the_kernel_up_at_each_call(monkeypatch):
    seen = []
    monkeypatch.setattr(k, "_compute_inner_1", lambda *a: seen.append(a) or 0)
    op = k.numerical_transcendental_b54657()
    assert op.compute([np.zeros(1)], [np.zeros(1, np.uint8)], None, np.zeros(1), 1) == 0
    assert seen and seen[0][3] == 0


@pytest.mark.parametrize("which", [21, -1])
def test_kernel_index_outside_the_table_writes_nothing(which):
    out = np.full(2, 9.0)
    assert k._compute_inner_1([np.zeros(2)], [np.zeros(2, np.uint8)], out, which, 2) == 0
    assert out.tolist() == [9.0, 9.0]


def test_factory_makes_new_classes():
    cls = k._make_numerical_unary_rotation("Mine", "mine_op", 5)
    assert cls.__name__ == "Mine" and cls._name == "mine_op"
    assert cls.compute is not k.numerical_transcendental_a36a33.compute
    assert call(cls(), np.array([4.0, -1.0]))[0] == 2.0
    with pytest.raises(TypeError):
        k._make_numerical_unary_rotation(3, "x", 0)
    # An unusable index surfaces only when the class computes.
    bad = k._make_numerical_unary_rotation("Bad", "bad", "zero")
    with pytest.raises(TypeError):
        call(bad(), np.array([1.0]))
    silent = k._make_numerical_unary_rotation("Silent", "silent", 99)
    out = np.full(1, 3.0)
    assert silent().compute([np.zeros(1)], [np.zeros(1, np.uint8)], None, out, 1) == 0
    assert out[0] == 3.0


@pytest.mark.parametrize("x,expected", [
    (0.0, [1.0, NAN, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, NAN, 0.0, 1.5707963267948966, 0.0,
           0.0, 1.0, 0.0, 0.0, 0.0, NAN, 0.5]),
])
def test_values_at_zero(x, expected):
    got = [call(getattr(k, name)(), np.array([x]))[0] for name, _ in FUNCTIONS]
    assert_bits_equal(got, canonical(expected))


@pytest.mark.parametrize("name,x,expected", [
    ("numerical_transcendental_f3a53f", -0.0, 0.0),
    ("numerical_transcendental_b41306", -0.0, 0.0),
    ("numerical_transcendental_a36a33", -0.0, -0.0),
    ("numerical_transcendental_a36a33", -1e-300, NAN),
    ("numerical_transcendental_d9cba0", -1.0, NAN),
    ("numerical_transcendental_d9cba0", 1.0, 0.0),
    ("numerical_transcendental_a751e3", -1.0, NAN),
    ("numerical_transcendental_f3a53f", -1.0, -0.6931471805599453),
    ("numerical_transcendental_0ff980", -1.0, 0.6931471805599453),
    ("numerical_transcendental_b41306", 8.0, 2.0),
    ("numerical_transcendental_b41306", -8.0, -2.0),
    ("numerical_transcendental_b41306", 1000.0, 9.999999999999998),
    ("numerical_transcendental_43950f", 1.0, 1.5707963267948966),
    ("numerical_transcendental_43950f", 1.0000000000000002, NAN),
    ("numerical_transcendental_ee7a68", -1.0, 3.141592653589793),
    ("numerical_transcendental_ad1f70", 1.0, NAN),
    ("numerical_transcendental_ad1f70", -1.0, NAN),
    ("numerical_transcendental_e359d5", 1.0, 0.0),
    ("numerical_transcendental_e359d5", 0.9999999999999999, NAN),
    ("numerical_transcendental_6bf698", -0.0, NAN),
    ("numerical_transcendental_2f4f61", 800.0, 1.0),
    ("numerical_transcendental_2f4f61", -800.0, 0.0),
    ("numerical_transcendental_b54657", 710.0, NAN),
    ("numerical_transcendental_476dc4", 711.0, NAN),
    ("numerical_transcendental_34f213", -711.0, NAN),
])
def test_edge_values(name, x, expected):
    assert_bits_equal(call(getattr(k, name)(), np.array([x])), canonical([expected]))


def test_log1p_just_inside_its_domain():
    assert np.isfinite(call(k.numerical_transcendental_a751e3(), np.array([-0.999]))[0])


def test_overflow_is_left_to_the_protocol():
    out = direct(k.numerical_transcendental_b54657(), np.array([710.0]))
    assert out[0] == math.inf


class TestSignedPower:
    @pytest.mark.parametrize("power", [2.0, 0.0, -1.0, 0.5, 3.7, 1e3, float("nan")])
    def test_matches_reference(self, rng, power):
        x = sample(rng)
        f = signed(lambda v: libm.pow(v, power))
        conv, mask = protocol_view(x)
        op = k.numerical_transcendental_f78429(power)
        assert_bits_equal(call(op, x), after_protocol(reference(f, conv, mask)))
        finite_bits_equal(direct(op, x), reference(f, x, np.isnan(x)), str(power))

    @pytest.mark.parametrize("power,x,expected", [
        (2.0, [3.0, -3.0, 0.0, -0.0], [9.0, -9.0, 0.0, 0.0]),
        (0.0, [5.0, -5.0, 0.0], [1.0, -1.0, 0.0]),
        (-1.0, [0.0, 4.0, -4.0, 0.5, -0.5], [0.0, 0.25, -0.25, 2.0, -2.0]),
        (0.5, [-4.0], [-2.0]),
        (float("nan"), [1.0, -1.0, 2.0], [1.0, -1.0, NAN]),
    ])
    def test_values(self, power, x, expected):
        got = call(k.numerical_transcendental_f78429(power=power), np.array(x))
        assert_bits_equal(got, canonical(expected))

    def test_constructor(self):
        assert k.numerical_transcendental_f78429()._power == 2.0
        op = k.numerical_transcendental_f78429(3.0, 4)
        assert op._power == 3.0 and op._n_alloc == 4
        assert k.numerical_transcendental_f78429("2.5")._power == 2.5
        with pytest.raises(ValueError):
            k.numerical_transcendental_f78429("steep")
        with pytest.raises(TypeError):
            k.numerical_transcendental_f78429(1, 2, 3)

    def test_power_read_at_each_call(self):
        op = k.numerical_transcendental_f78429(2.0)
        op._power = 3.0
        assert call(op, np.array([2.0]))[0] == 8.0


def test_module_layout():
    names = [n for n in vars(k) if not n.startswith("__")]
    assert names == ["RotationBase", "_compute_inner_1", "_make_numerical_unary_rotation",
                     "numerical_transcendental_f78429"] + [n for n, _ in FUNCTIONS]
    assert k.__test__ == {}
    assert k.__doc__.startswith(
        "Transcendental numerical rotations -- 22 stateless element-wise transforms.")
