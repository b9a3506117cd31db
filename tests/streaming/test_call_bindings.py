"""What a streaming call reads from its instance and class is read as it stands
at that call, however many calls came before: a class or instance attribute
rebound between two calls is honoured by the next one."""

import numpy as np
import pytest

from brindlecap.functions._rotation_errors import RotationArityError
from brindlecap.functions.rotations import _kernels_09

from .conftest import Context

BASE = _kernels_09.longitudinal_accumulators_25c7fb  # the rolling mean
W, N = 3, 4


def written_by_compute(self, args, nan_masks, combined, output_buf, n):
    output_buf[:n] = 7.0
    return 0


def bad_ring(self):
    return np.zeros(2)


# (what is rebound after the first calls, the exception of the next call or
# None, and the output expected from it when it succeeds)
CASES = [
    ("class property over a state array",
     lambda cls, op: setattr(cls, "_ring", property(bad_ring)), ValueError, None),
    ("instance state array of another type",
     lambda cls, op: setattr(op, "_nobs", np.zeros(N)), ValueError, None),
    ("instance window out of step with the arrays",
     lambda cls, op: setattr(op, "window", W + 1), ValueError, None),
    ("class capacity property",
     lambda cls, op: setattr(cls, "_n_alloc", property(lambda self: 2)), ValueError, None),
    ("class arity", lambda cls, op: setattr(cls, "arity", 2), RotationArityError, None),
    ("class compute", lambda cls, op: setattr(cls, "compute", written_by_compute), None,
     np.full(N, 7.0)),
    ("instance compute",
     lambda cls, op: setattr(op, "compute", written_by_compute.__get__(op)), None,
     np.full(N, 7.0)),
    ("instance state array replaced by a filled one",
     lambda cls, op: (setattr(op, "_running_sum", np.full(N, 30.0)),
                      setattr(op, "_nobs", np.full(N, W, dtype=np.int64))), None,
     None),
]


@pytest.mark.parametrize("change,raises,expected", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_a_binding_changed_between_calls_is_read_by_the_next_call(change, raises, expected):
    cls = type("Rebound", (BASE,), {})
    op = cls(W, N)
    x = np.arange(1.0, 1.0 + 6 * N).reshape(6, N)
    universe = np.ones((6, N), dtype=bool)
    for t in range(4):
        op(x[t], context=Context(universe, t))
    change(cls, op)
    if raises is not None:
        with pytest.raises(raises):
            op(x[4], context=Context(universe, 4))
        return
    got = op(x[4], context=Context(universe, 4))
    if expected is None:
        # The replaced running sum is what the row continues from: the value
        # leaving the window is taken off 30, the new one added, over W.
        expected = (30.0 - x[1] + x[4]) / W
    np.testing.assert_array_equal(got, expected)


def test_an_instance_name_is_the_one_an_error_reports():
    op = BASE(W, N)
    universe = np.ones((2, N), dtype=bool)
    op(np.ones(N), context=Context(universe, 0))
    op._name = "renamed"
    with pytest.raises(RotationArityError, match="renamed"):
        op(np.ones(N), np.ones(N), context=Context(universe, 1))
