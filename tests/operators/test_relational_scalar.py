"""Comparisons of one input against a scalar threshold."""

import operator

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_32 as k
from brindlecap.functions.rotations.comparison import relational_scalar

from .conftest import (INF, NAN, after_protocol, assert_bits_equal, call, canonical, direct,
                       protocol_view, sample)

OPS = {
    "comparison_relational_scalar_d4c123": operator.eq,
    "comparison_relational_scalar_c693dd": operator.ne,
    "comparison_relational_scalar_a6a267": operator.gt,
    "comparison_relational_scalar_92fbe4": operator.lt,
    "comparison_relational_scalar_f6b53e": operator.ge,
    "comparison_relational_scalar_350481": operator.le,
}


def reference(rel, x, v):
    return np.array([NAN if np.isnan(a) else (1.0 if rel(a, v) else 0.0) for a in x.tolist()])


@pytest.mark.parametrize("name", list(OPS))
@pytest.mark.parametrize("v", [0.0, -0.0, 1.0, -2.5, 5e-324, INF, -INF, NAN], ids=repr)
def test_call_and_direct_match_reference(rng, name, v):
    x = sample(rng)
    universe = rng.random(x.size) > 0.1
    op = getattr(k, name)(value=v)
    conv, _ = protocol_view(x)
    assert_bits_equal(call(op, x, universe=universe),
                      after_protocol(reference(OPS[name], conv, v), universe), name)
    # Direct: NaNs of any sign or payload give the positive quiet NaN, and
    # infinities are compared as numbers.
    assert_bits_equal(direct(op, x), canonical(reference(OPS[name], x, v)), name)


def test_masks_are_not_read():
    op = k.comparison_relational_scalar_d4c123()
    out = np.zeros(2)
    assert op.compute([np.array([0.0, 1.0])], None, None, out, 2) == 0
    assert out.tolist() == [1.0, 0.0]


def test_infinite_threshold():
    x = np.array([1e308, -1e308, 0.0])
    assert call(k.comparison_relational_scalar_a6a267(INF), x).tolist() == [0, 0, 0]
    assert call(k.comparison_relational_scalar_92fbe4(INF), x).tolist() == [1, 1, 1]
    assert direct(k.comparison_relational_scalar_d4c123(INF), np.array([INF])).tolist() == [1.0]
    assert np.isnan(call(k.comparison_relational_scalar_d4c123(INF), np.array([INF]))[0])


@pytest.mark.parametrize("value,stored", [(3, 3.0), ("2.5", 2.5), (True, 1.0), (" nan ", NAN)])
def test_value_conversion(value, stored):
    got = k.comparison_relational_scalar_92fbe4(value=value)._value
    assert got == stored or (np.isnan(stored) and np.isnan(got))


def test_value_refused_after_the_base_constructor_ran():
    with pytest.raises(TypeError):
        k.comparison_relational_scalar_92fbe4(value=[1])
    with pytest.raises(ValueError):
        k.comparison_relational_scalar_92fbe4(value="low")


def test_compute_argument_count():
    op = k.comparison_relational_scalar_92fbe4()
    with pytest.raises(TypeError):
        op.compute([np.zeros(1)], None, None, np.zeros(1))
    with pytest.raises(TypeError):
        op.compute([np.zeros(1)], None, None, np.zeros(1), 1, 2)


def test_public_path_reexports_the_classes():
    for name in OPS:
        assert getattr(relational_scalar, name) is getattr(k, name)
    assert [n for n in vars(k) if n.startswith("comparison_")] == list(OPS)
    assert k.__doc__ == "Scalar relational comparison rotations."
