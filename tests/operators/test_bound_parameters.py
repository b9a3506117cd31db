"""Operator parameters are converted and checked once, when they are set, and
the kernel runs with what was bound."""

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_23, _kernels_29, _kernels_43

from .conftest import call


@pytest.mark.parametrize("bad,error", [("x", TypeError), (None, TypeError),
                                       (10**400, OverflowError)])
def test_a_refused_assignment_leaves_the_bound_value(bad, error):
    op = _kernels_29.numerical_scale_56ff32(scalar=2.0)
    with pytest.raises(error):
        op._scalar = bad
    assert op._scalar == 2.0
    assert call(op, np.array([3.0]))[0] == 6.0


def test_assignment_converts_once_and_the_kernel_sees_it():
    op = _kernels_43.numerical_utility_b64840(a=2.0, b=1.0)
    op._a = 3  # an int is bound as a float
    assert type(op._a) is float and op._a == 3.0
    assert call(op, np.array([2.0]))[0] == 7.0
    out = np.zeros(1)
    op.compute([np.array([2.0])], [np.zeros(1, np.uint8)], None, out, 1)
    assert out[0] == 7.0


def test_each_instance_binds_its_own_parameters():
    low = _kernels_23.numerical_clip_709305(lower=-1.0, upper=1.0)
    wide = _kernels_23.numerical_clip_709305(lower=-5.0, upper=5.0)
    x = np.array([-3.0, 3.0])
    assert call(low, x).tolist() == [-1.0, 1.0]
    assert call(wide, x).tolist() == [-3.0, 3.0]
    assert (low._lower, wide._lower) == (-1.0, -5.0)
