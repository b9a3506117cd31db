"""Clip, keep, null, replace, fill and bounded signed-logarithm operators."""

import math

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_23 as k
from brindlecap.functions.rotations._boilerplate import RotationBase

from .conftest import (NAN, after_protocol, assert_bits_equal, call, canonical, direct, libm,
                       protocol_view, sample)


def slog(v):
    return 0.0 if v == 0.0 else libm.copysign(libm.log1p(abs(v)), v)


def clip_to(x, L, U):
    return L if x < L else (U if x > U else x)


RULES = {
    0: lambda x, p: clip_to(x, p["L"], p["U"]),
    1: lambda x, p: -1.0 if x <= p["L"] else (1.0 if x >= p["U"] else NAN),
    2: lambda x, p: p["T"] if x > p["T"] else x,
    3: lambda x, p: p["T"] if x < p["T"] else x,
    4: lambda x, p: NAN if (x < p["L"] or x > p["U"]) else x,
    5: lambda x, p: NAN if (x >= p["L"] and x <= p["U"]) else x,
    6: lambda x, p: NAN if x > p["T"] else x,
    7: lambda x, p: NAN if x < p["T"] else x,
    8: lambda x, p: x if x >= p["T"] else NAN,
    9: lambda x, p: x if x <= p["T"] else NAN,
    10: lambda x, p: p["R"] if (x >= p["L"] and x <= p["U"]) else x,
    11: lambda x, p: p["R"] if (x < p["L"] or x > p["U"]) else x,
    12: lambda x, p: p["R"] if x > p["T"] else x,
    13: lambda x, p: p["R"] if x < p["T"] else x,
    14: lambda x, p: p["R"] if x == p["G"] else x,
    15: lambda x, p: NAN if x == p["G"] else x,
    16: lambda x, p: x,
    17: lambda x, p: NAN if (x < p["L"] or x > p["U"]) else slog(x),
    18: lambda x, p: slog(clip_to(x, p["L"], p["U"])),
}

# class name, rule, base
OPERATORS = [
    ("numerical_clip_709305", 0, "_RangeClipBase"),
    ("numerical_clip_4c44f1", 0, "numerical_clip_709305"),
    ("numerical_clip_884e29", 1, "_RangeClipBase"),
    ("numerical_clip_51ff79", 2, "_ThresholdClipBase"),
    ("numerical_clip_4d7d69", 3, "_ThresholdClipBase"),
    ("numerical_clip_80a593", 4, "_RangeClipBase"),
    ("numerical_clip_bbb128", 5, "_RangeClipBase"),
    ("numerical_clip_e085ec", 6, "_ThresholdClipBase"),
    ("numerical_clip_413cf1", 7, "_ThresholdClipBase"),
    ("numerical_clip_4fa565", 8, "_ThresholdClipBase"),
    ("numerical_clip_3ac6b9", 9, "_ThresholdClipBase"),
    ("numerical_clip_576334", 10, "_RangeReplacementClipBase"),
    ("numerical_clip_ef2da5", 11, "_RangeReplacementClipBase"),
    ("numerical_clip_f1cf73", 12, "_ThresholdReplacementClipBase"),
    ("numerical_clip_49d154", 13, "_ThresholdReplacementClipBase"),
    ("numerical_clip_2a1140", 14, "_NumericalClipBase"),
    ("numerical_clip_446d30", 15, "_NumericalClipBase"),
    ("numerical_clip_220f22", 16, "_NumericalClipBase"),
    ("numerical_clip_260f5a", 17, "_RangeClipBase"),
    ("numerical_clip_c62f4f", 18, "_RangeClipBase"),
]

PARAM_SETS = [
    dict(L=-1.0, U=1.0, T=0.0, R=0.0, G=0.0, F=0.0),
    dict(L=-0.5, U=2.0, T=0.3, R=9.0, G=2.0, F=-4.0),
    dict(L=3.0, U=-3.0, T=-1.0, R=-0.0, G=-0.0, F=NAN),   # bounds crossed
    dict(L=NAN, U=NAN, T=NAN, R=1.0, G=NAN, F=7.0),       # every comparison unordered
    dict(L=-0.0, U=0.0, T=5e-324, R=2.5, G=1.0, F=1e300),
]


def reference(rule, x, mask, p):
    out = np.empty_like(x)
    for i, v in enumerate(x.tolist()):
        if mask[i]:
            out[i] = p["F"] if rule == 16 else NAN
        else:
            out[i] = RULES[rule](v, p)
    return out


def make(cls, p):
    # Every parameter reaches _NumericalClipBase as a further keyword.
    op = cls.__new__(cls)
    k._NumericalClipBase.__init__(op, lower=p["L"], upper=p["U"], threshold=p["T"],
                                  replacement=p["R"], target=p["G"], fill_value=p["F"])
    return op


class TestRulesAgainstReference:
    @pytest.mark.parametrize("name,rule,base", OPERATORS)
    @pytest.mark.parametrize("p", PARAM_SETS, ids=range(len(PARAM_SETS)))
    def test_call_matches_reference(self, rng, name, rule, base, p):
        x = sample(rng)
        universe = rng.random(x.size) > 0.1
        op = make(getattr(k, name), p)
        got = call(op, x, universe=universe)
        conv, mask = protocol_view(x)
        assert_bits_equal(got, after_protocol(reference(rule, conv, mask, p), universe), name)

    @pytest.mark.parametrize("name,rule,base", OPERATORS)
    def test_direct_compute_sees_infinities(self, rng, name, rule, base):
        x = sample(rng)
        p = PARAM_SETS[1]
        got = direct(make(getattr(k, name), p), x)
        assert_bits_equal(got, reference(rule, x, np.isnan(x), p), name)

    def test_kernel_function_takes_all_parameters(self, rng):
        x = sample(rng)
        mask = np.isnan(x).astype(np.uint8)
        p = PARAM_SETS[1]
        for rule in range(19):
            out = np.zeros_like(x)
            rc = k._compute_inner_1([x], [mask], out, rule, x.size, p["L"], p["U"], p["T"],
                                    p["R"], p["G"], p["F"])
            assert rc == 0
            assert_bits_equal(out, reference(rule, x, mask, p), f"rule {rule}")


class TestClassLayout:
    @pytest.mark.parametrize("name,rule,base", OPERATORS)
    def test_name_selector_and_base(self, name, rule, base):
        cls = getattr(k, name)
        assert cls._name == name
        assert cls._which == rule
        assert cls.__bases__ == (getattr(k, base),)
        assert cls.arity == 1
        assert cls.window == 0 and cls.batch_reference is None
        assert cls.__module__ == "brindlecap.functions.rotations._kernels_23"

    def test_bases_select_no_rule_and_have_no_name(self):
        for base in ("_NumericalClipBase", "_RangeClipBase", "_ThresholdClipBase",
                     "_RangeReplacementClipBase", "_ThresholdReplacementClipBase"):
            cls = getattr(k, base)
            assert cls._which == -1
            assert "_name" not in cls.__dict__
        assert k._NumericalClipBase.__bases__ == (RotationBase,)

    def test_only_the_inheriting_clip_lacks_its_own_selector(self):
        assert "_which" not in k.numerical_clip_4c44f1.__dict__
        assert k.numerical_clip_4c44f1._param_schema is k.numerical_clip_709305._param_schema

    def test_declarations(self):
        assert k.numerical_clip_709305._param_schema == {
            "lower": {"type": "float", "default": -1.0},
            "upper": {"type": "float", "default": 1.0},
            "limit": {"type": ["float", "null"], "default": None},
        }
        assert k.numerical_clip_220f22.nan_transparent is True
        assert not hasattr(k.numerical_clip_709305, "nan_transparent")

    def test_module_defines_the_operators_in_order(self):
        names = [n for n in vars(k) if n.startswith("numerical_clip_")]
        assert names == [name for name, _, _ in OPERATORS]

    def test_public_path_reexports_the_operators(self):
        from brindlecap.functions.rotations.numerical import clip

        assert sorted(clip.__all__) == sorted(name for name, _, _ in OPERATORS)
        for name in clip.__all__:
            assert getattr(clip, name) is getattr(k, name)


class TestConstruction:
    def test_defaults(self):
        op = k._NumericalClipBase()
        assert (op._lower, op._upper, op._threshold, op._replacement, op._target,
                op._fill_value) == (-1.0, 1.0, 0.0, 0.0, 0.0, 0.0)
        assert op._n_alloc is None

    def test_parameters_are_converted_with_float(self):
        op = k.numerical_clip_80a593(lower=2, upper="2.5", N_alloc=4)
        assert op._lower == 2.0 and type(op._lower) is float and op._upper == 2.5
        assert op._n_alloc == 4 and op._output_buf.shape == (4,)

    @pytest.mark.parametrize("bad,error", [(None, TypeError), ("abc", ValueError),
                                           (object(), TypeError)])
    def test_refused_conversion(self, bad, error):
        with pytest.raises(error):
            k.numerical_clip_80a593(lower=bad)

    @pytest.mark.parametrize("name", ["numerical_clip_709305", "numerical_clip_4c44f1"])
    def test_limit_replaces_the_bounds(self, name):
        cls = getattr(k, name)
        op = cls(lower=0, upper=5, limit=-2)
        assert (op._lower, op._upper) == (-2.0, 2.0)
        assert call(op, np.array([-3.0, 1.0, 3.0])).tolist() == [-2.0, 1.0, 2.0]
        op = cls(limit=0)
        assert math.copysign(1, op._lower) == -1 and math.copysign(1, op._upper) == 1
        op = cls(lower=0, upper=5, limit=None)
        assert (op._lower, op._upper) == (0.0, 5.0)
        op = cls(limit=float("nan"))
        assert math.isnan(op._lower) and math.isnan(op._upper)
        assert call(op, np.array([-300.0, 0.5, 7.0])).tolist() == [-300.0, 0.5, 7.0]
        with pytest.raises(ValueError):
            cls(limit="wide")

    def test_threshold_fallbacks(self):
        assert k.numerical_clip_51ff79()._threshold == 0.8
        assert k.numerical_clip_51ff79(upper_bound=3, threshold=0.5)._threshold == 0.5
        assert k.numerical_clip_4d7d69()._threshold == 0.2
        assert k.numerical_clip_4d7d69(0.7)._threshold == 0.7
        # The fallback is passed on unconverted, so None is only refused when
        # it is the value that reaches the float conversion.
        assert k.numerical_clip_51ff79(upper_bound=None, threshold=0.5)._threshold == 0.5
        assert k.numerical_clip_4d7d69(None, 0.1)._threshold == 0.1
        assert k.numerical_clip_4d7d69(lower_bound=0.4, threshold=None)._threshold == 0.4
        with pytest.raises(TypeError, match="float"):
            k.numerical_clip_51ff79(upper_bound=None)

    def test_unnamed_parameters_travel_to_the_base(self):
        op = k.numerical_clip_e085ec(lower=3, window=5)
        assert op._lower == 3.0 and op._threshold == 0.0
        assert "window" not in op.__dict__

    def test_positional_order(self):
        op = k.numerical_clip_576334(0, 4, 9, 3)
        assert (op._lower, op._upper, op._replacement, op._n_alloc) == (0.0, 4.0, 9.0, 3)
        op = k.numerical_clip_2a1140(1, 2)
        assert (op._target, op._replacement) == (1.0, 2.0)


class TestEdgeCases:
    def values(self, op, xs):
        return call(op, np.array(xs, dtype=float))

    def test_default_clip(self):
        got = self.values(k.numerical_clip_709305(), [-3, -1, 0.5, 1, 7])
        assert got.tolist() == [-1, -1, 0.5, 1, 1]

    def test_zero_limit_keeps_the_signs_of_zero(self):
        got = self.values(k.numerical_clip_709305(limit=0), [-3.0, 2.0])
        assert_bits_equal(got, [-0.0, 0.0])

    def test_sign_rule_with_crossed_bounds_never_gives_nan(self):
        got = self.values(k.numerical_clip_884e29(lower=1, upper=-1), [-5, 1, 1.5, 0])
        assert got.tolist() == [-1, -1, 1, -1]
        got = self.values(k.numerical_clip_884e29(), [-1, -0.5, 0.5, 1])
        assert_bits_equal(got, canonical([-1, NAN, NAN, 1]))

    def test_nan_threshold(self):
        x = [-1.0, 0.0, 2.0]
        nan = float("nan")
        assert self.values(k.numerical_clip_e085ec(threshold=nan), x).tolist() == x
        assert self.values(k.numerical_clip_413cf1(threshold=nan), x).tolist() == x
        assert np.isnan(self.values(k.numerical_clip_4fa565(threshold=nan), x)).all()
        assert np.isnan(self.values(k.numerical_clip_3ac6b9(threshold=nan), x)).all()
        assert self.values(k.numerical_clip_f1cf73(threshold=nan, replacement=9), x).tolist() == x

    def test_replace_target_matches_both_zeros(self):
        got = self.values(k.numerical_clip_2a1140(replacement=5), [0.0, -0.0, 1.0])
        assert got.tolist() == [5, 5, 1]
        got = self.values(k.numerical_clip_2a1140(target=float("nan"), replacement=5), [0.0])
        assert got.tolist() == [0.0]

    def test_fill_fills_missing_and_infinite_inputs(self):
        op = k.numerical_clip_220f22(fill_value=3)
        got = self.values(op, [1.0, np.nan, np.inf, -np.inf, 2.0])
        assert got.tolist() == [1, 3, 3, 3, 2]
        got = self.values(k.numerical_clip_220f22(fill_value=np.inf), [np.nan, 1.0])
        assert np.isnan(got[0]) and got[1] == 1.0

    def test_signed_logarithms(self):
        got = self.values(k.numerical_clip_260f5a(), [0.5, -0.5, 1, -0.0, 2])
        assert_bits_equal(got, canonical([libm.log1p(0.5), -libm.log1p(0.5), math.log(2), 0.0,
                                          NAN]))
        got = self.values(k.numerical_clip_c62f4f(), [2, -5])
        assert got.tolist() == [math.log(2), -math.log(2)]

    def test_universe_blanks_but_combined_mask_is_not_read_by_compute(self):
        op = k.numerical_clip_709305()
        x = np.array([0.5, 0.5])
        out = np.zeros(2)
        op.compute([x], [np.zeros(2, np.uint8)], np.ones(2, np.uint8), out, 2)
        assert out.tolist() == [0.5, 0.5]
        got = call(op, x, universe=[True, False])
        assert got[0] == 0.5 and np.isnan(got[1])

    @pytest.mark.parametrize("which", [-1, 19, 2**31 - 1])
    def test_selector_outside_the_rules_writes_nothing(self, which):
        out = np.full(3, 7.0)
        z = np.zeros(3)
        assert k._compute_inner_1([z], [np.zeros(3, np.uint8)], out, which, 3,
                                  0, 0, 0, 0, 0, 0) == 0
        assert out.tolist() == [7, 7, 7]

    def test_a_base_instance_writes_nothing(self):
        op = k._RangeClipBase()
        out = np.full(3, 7.0)
        assert op.compute([np.zeros(3)], [np.zeros(3, np.uint8)], None, out, 3) == 0
        assert out.tolist() == [7, 7, 7]

    def test_selector_out_of_int32_range_is_refused(self):
        with pytest.raises(OverflowError):
            k._compute_inner_1([np.zeros(1)], [np.zeros(1, np.uint8)], np.zeros(1), 2**31, 1,
                               0, 0, 0, 0, 0, 0)
