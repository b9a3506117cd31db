"""Relational comparisons of two inputs, boolean combinations, predicates,
conditionals and masking by a second input."""

import operator
import struct

import numpy as np
import pytest

from brindlecap.functions.rotations import (_kernels_41 as rel, _kernels_46 as pred,
                                            _kernels_49 as boolean, _kernels_50 as cond,
                                            _kernels_51 as util)
from brindlecap.functions.rotations._boilerplate import RotationBase

from .conftest import (INF, NAN, after_protocol, assert_bits_equal, bits, call, canonical, direct,
                       protocol_view, sample)

NEG_PAYLOAD_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF0000000000001))[0]


def isnan(v):
    return v != v


def truth(v):
    return v != 0.0


RELATIONS = {
    "comparison_relational_f8cd1e": operator.lt,
    "comparison_relational_66c58d": operator.le,
    "comparison_relational_39e2e5": operator.gt,
    "comparison_relational_b82ca0": operator.ge,
    "comparison_relational_a9fa35": operator.eq,
    "comparison_relational_000c9e": operator.ne,
}

# name: (module, arity, element rule over the raw values of the inputs)
OPERATORS = {
    **{name: (rel, 2, (lambda r: lambda a, b: NAN if isnan(a) or isnan(b)
                       else float(r(a, b)))(r)) for name, r in RELATIONS.items()},
    "comparison_boolean_52f4a3": (boolean, 1, lambda a: NAN if isnan(a) else float(not truth(a))),
    "comparison_boolean_374486": (boolean, 2, lambda a, b: NAN if isnan(a) or isnan(b)
                                  else float(truth(a) and truth(b))),
    "comparison_boolean_9493ea": (boolean, 2, lambda a, b: NAN if isnan(a) or isnan(b)
                                  else float(truth(a) or truth(b))),
    "comparison_predicate_2462b7": (pred, 1, lambda a: NAN if isnan(a) else 0.0),
    "comparison_predicate_8c227c": (pred, 1, lambda a: NAN if isnan(a) else 1.0),
    "comparison_predicate_09c4ea": (pred, 1, lambda a: NAN if isnan(a) else
                                    float(abs(a) != INF)),
    "comparison_predicate_c6fca9": (pred, 1, lambda a: NAN if isnan(a) else
                                    float(abs(a) == INF)),
    "comparison_predicate_ec261a": (pred, 2, lambda a, b: NAN if isnan(a) or isnan(b) or b == 0
                                    else a),
    "event_conditional_295f5b": (cond, 3, lambda c, t, e: NAN if isnan(c) or isnan(t) or isnan(e)
                                 else (t if c != 0 else e)),
    "event_conditional_eec5ba": (cond, 2, lambda v, c: NAN if isnan(c) or isnan(v)
                                 else (0.0 if c == 0 else v)),
    "comparison_utility_d9f602": (util, 2, None),  # copies the value's own bits: below
}


def mask_utility(v, m):
    return NAN if isnan(m) or m == 0 else v


def reference(name, inputs):
    module, arity, f = OPERATORS[name]
    if f is None:
        # The value is copied unchanged, NaN payload included.
        return np.array([mask_utility(v, m) for v, m in zip(*(x.tolist() for x in inputs))])
    return canonical([f(*vals) for vals in zip(*(x.tolist() for x in inputs))])


def inputs_for(rng, arity):
    xs = [sample(rng) for _ in range(arity)]
    for x in xs[1:]:
        x[::5] = xs[0][::5]  # equal pairs
    # Truth values a relational comparison would produce.
    for x in xs:
        x[3::11] = rng.choice([0.0, -0.0, 1.0], x[3::11].size)
    return xs


@pytest.mark.parametrize("name", list(OPERATORS))
def test_call_matches_reference(rng, name):
    module, arity, _ = OPERATORS[name]
    xs = inputs_for(rng, arity)
    universe = rng.random(xs[0].size) > 0.1
    conv = [protocol_view(x)[0] for x in xs]
    got = call(getattr(module, name)(), *xs, universe=universe)
    assert_bits_equal(got, after_protocol(reference(name, conv), universe), name)


@pytest.mark.parametrize("name", list(OPERATORS))
def test_direct_compute_reads_values_not_masks(rng, name):
    module, arity, _ = OPERATORS[name]
    xs = inputs_for(rng, arity)
    # Masks claiming everything missing change nothing: the values decide.
    masks = [np.ones(x.size, np.uint8) for x in xs]
    got = direct(getattr(module, name)(), *xs, masks=masks)
    assert_bits_equal(got, reference(name, xs), name)
    out = np.zeros(xs[0].size)
    assert getattr(module, name)().compute(xs, None, None, out, xs[0].size) == 0


@pytest.mark.parametrize("name", list(OPERATORS))
def test_class_layout(name):
    module, arity, _ = OPERATORS[name]
    cls = getattr(module, name)
    assert cls._name == name and cls.arity == arity and cls.__bases__ == (RotationBase,)
    assert cls.window == 0 and cls.batch_reference is None
    assert "__init__" not in cls.__dict__


def test_module_descriptions_and_order():
    assert rel.__doc__ == "Binary relational comparison rotations: lt, le, gt, ge, eq, ne."
    assert [n for n in vars(rel) if n.startswith("comparison_")] == list(RELATIONS)
    assert boolean.__doc__ == "Boolean comparison rotations: not, and, or."
    assert pred.__doc__ == ("Predicate comparison rotations: is_null, is_not_null, is_finite, "
                            "is_not_finite, pasteurize.")
    assert util.__doc__ == "Utility comparison rotation: mask_universe."
    assert cond.event_conditional_295f5b.__doc__.startswith("Conditional: output = then_val")
    assert cond.event_conditional_eec5ba.__doc__.startswith("Conditional: output = value")
    assert rel.comparison_relational_f8cd1e.__doc__ is None


class TestWorkedRows:
    def run(self, module, name, *cols):
        return call(getattr(module, name)(), *(np.array(c, dtype=float) for c in cols))

    def test_relations(self):
        got = [self.run(rel, n, [3.0, 1.0, -0.0, 0.1 + 0.2, 5e-324],
                        [3.0, 2.0, 0.0, 0.3, 0.0]).tolist() for n in RELATIONS]
        assert got == [
            [0, 1, 0, 0, 0], [1, 1, 1, 0, 0], [0, 0, 0, 1, 1],
            [1, 0, 1, 1, 1], [1, 0, 1, 0, 0], [0, 1, 0, 1, 1],
        ]

    def test_infinities_given_directly(self):
        a = np.array([INF])
        assert direct(rel.comparison_relational_a9fa35(), a, a).tolist() == [1.0]
        assert direct(rel.comparison_relational_39e2e5(), a, a).tolist() == [0.0]
        assert np.isnan(self.run(rel, "comparison_relational_a9fa35", [INF], [INF])[0])

    def test_boolean(self):
        got = self.run(boolean, "comparison_boolean_52f4a3", [0.0, -0.0, 1.0, -1.0, 5e-324, NAN])
        assert_bits_equal(got, canonical([1, 1, 0, 0, 0, NAN]))
        got = self.run(boolean, "comparison_boolean_374486", [1, 1, 0, 0, -2.5, 0, NAN],
                       [1, 0, 1, 0, 7, NAN, 0])
        assert_bits_equal(got, canonical([1, 0, 0, 0, 1, NAN, NAN]))
        got = self.run(boolean, "comparison_boolean_9493ea", [0, -0.0, 0, 3, 3, 1, NAN],
                       [0, 0, 3, 0, 3, NAN, 1])
        assert_bits_equal(got, canonical([0, 0, 1, 1, 1, NAN, NAN]))

    def test_predicates_given_infinities_directly(self):
        x = np.array([INF, -INF, -0.0, 5e-324, NEG_PAYLOAD_NAN])
        got = [direct(getattr(pred, n)(), x) for n in
               ("comparison_predicate_2462b7", "comparison_predicate_8c227c",
                "comparison_predicate_09c4ea", "comparison_predicate_c6fca9")]
        assert_bits_equal(np.concatenate(got), canonical([
            0, 0, 0, 0, NAN, 1, 1, 1, 1, NAN, 0, 0, 1, 1, NAN, 1, 1, 0, 0, NAN]))

    def test_pasteurize(self):
        got = self.run(pred, "comparison_predicate_ec261a", [1, 2, 3, NAN, 5], [-0.0, 1e-300, -5, 0,
                                                                                  NAN])
        assert_bits_equal(got, canonical([NAN, 2, 3, NAN, NAN]))
        assert direct(pred.comparison_predicate_ec261a(), np.array([4.0]),
                      np.array([INF])).tolist() == [4.0]

    def test_conditionals(self):
        got = self.run(cond, "event_conditional_295f5b", [2, -3, 0, -0.0, 1, NAN, 0],
                       [5, 5, 5, 5, 5, 5, NAN], [7, 7, 7, 7, NAN, 7, 7])
        assert_bits_equal(got, canonical([5, 5, 7, 7, NAN, NAN, NAN]))
        got = self.run(cond, "event_conditional_eec5ba", [4, 4, NAN, 4, -2.5, 4],
                       [1, 0, 0, NAN, -0.5, -1e-310])
        assert_bits_equal(got, canonical([4, 0, NAN, NAN, -2.5, 4]))

    def test_mask_utility(self):
        got = self.run(util, "comparison_utility_d9f602", [3.5, 3.5, 3.5, 3.5, NAN, 3.5, 3.5],
                       [1.0, 0.0, -0.0, NAN, 1.0, -2.0, 1e-310])
        assert_bits_equal(got, canonical([3.5, NAN, NAN, NAN, NAN, 3.5, 3.5]))
        # Directly, an infinite mask keeps the value and the value's bits are copied.
        out = direct(util.comparison_utility_d9f602(), np.array([INF, NEG_PAYLOAD_NAN]),
                     np.array([INF, 1.0]))
        assert out[0] == INF and bits(out)[1] == bits([NEG_PAYLOAD_NAN])[0]

    def test_not_of_a_comparison(self):
        a, b = np.array([1.0, 2.0, NAN]), np.array([2.0, 1.0, 0.0])
        lt = call(rel.comparison_relational_f8cd1e(), a, b)
        assert_bits_equal(call(boolean.comparison_boolean_52f4a3(), lt), canonical([0, 1, NAN]))
