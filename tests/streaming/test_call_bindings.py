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


def _resize_ring_in_place(op):
    op._ring.resize((W + 1, N), refcheck=False)


def _reshape_sums_in_place(op):
    op._running_sum.shape = (2, N // 2)


def _ring_read_only(op):
    op._ring.flags.writeable = False


def _nobs_reinterpreted(op):
    op._nobs.dtype = np.float64


# Changes to a state array that leave the instance's attributes bound to the
# same objects: the next call must still refuse the array.
IN_PLACE = [
    ("ring resized in place", _resize_ring_in_place),
    ("running sum reshaped in place", _reshape_sums_in_place),
    ("ring made read-only", _ring_read_only),
    ("counts reinterpreted as floats", _nobs_reinterpreted),
]


@pytest.mark.parametrize("change", [c[1] for c in IN_PLACE], ids=[c[0] for c in IN_PLACE])
def test_a_state_array_changed_in_place_between_calls_is_refused(change):
    op = BASE(W, N)
    x = np.arange(1.0, 1.0 + 6 * N).reshape(6, N)
    universe = np.ones((6, N), dtype=bool)
    for t in range(4):
        op(x[t], context=Context(universe, t))
    change(op)
    with pytest.raises(ValueError, match="state array"):
        op(x[4], context=Context(universe, 4))


def test_state_arrays_rebound_deleted_or_moved_to_another_dictionary_are_read_afresh():
    universe = np.ones((8, N), dtype=bool)
    x = np.arange(1.0, 1.0 + 8 * N).reshape(8, N)
    op = BASE(W, N)
    for t in range(4):
        op(x[t], context=Context(universe, t))
    saved = op._running_sum
    del op._running_sum
    with pytest.raises(AttributeError):
        op(x[4], context=Context(universe, 4))
    # A new dictionary holding the same entries, then one whose sum differs.
    op.__dict__ = dict(op.__dict__, _running_sum=saved)
    reference = BASE(W, N)
    for t in range(4):
        reference(x[t], context=Context(universe, t))
    np.testing.assert_array_equal(op(x[4], context=Context(universe, 4)),
                                  reference(x[4], context=Context(universe, 4)))
    op.__dict__ = dict(op.__dict__, _running_sum=op._running_sum + 30.0)
    np.testing.assert_array_equal(op(x[5], context=Context(universe, 5)),
                                  reference(x[5], context=Context(universe, 5)) + 10.0)


def test_the_call_takes_context_alone_by_keyword_and_a_python_call_override_wins():
    op = BASE(W, N)
    universe = np.ones((1, N), dtype=bool)
    with pytest.raises(TypeError, match="unexpected keyword argument 'ctx'"):
        op(np.ones(N), ctx=Context(universe, 0))
    np.testing.assert_array_equal(op(np.ones(N), context=Context(universe, 0)), np.ones(N))

    class Wrapped(BASE):
        def __call__(self, *args, **kwargs):
            return super().__call__(*args, **kwargs) * 2.0

    np.testing.assert_array_equal(Wrapped(W, N)(np.ones(N), context=Context(universe, 0)),
                                  np.full(N, 2.0))
