import numpy as np
import pytest

from brindlecap.functions.rotations._boilerplate import RotationBase
from brindlecap.functions.rotations.longitudinal._state import LongitudinalStateMixin

from .conftest import Context, full_universe


def _running_sum(self, args, nan_masks, combined_nan_mask, output_buf, N):
    self._total += np.where(nan_masks[0] == 1, 0.0, args[0])
    output_buf[:] = self._total
    return 0


def _init(self, N_alloc=None, **kwargs):
    LongitudinalStateMixin.__init__(self, N_alloc=N_alloc, **kwargs)
    self._total = np.zeros(N_alloc)
    self._count = 0


RunningSum = type(
    "RunningSum",
    (LongitudinalStateMixin,),
    {
        "_name": "running_sum",
        "arity": 1,
        "_STATE_KEYS": ("total", "count"),
        "__init__": _init,
        "compute": _running_sum,
        # a C++ function from another class, used as a method of this one
        "base_get_state": RotationBase.get_state,
    },
)


def test_class_made_with_type_over_the_bound_mixin():
    assert RunningSum.__mro__[1:3] == (LongitudinalStateMixin, RotationBase)
    op = RunningSum(N_alloc=2)
    assert op.stateful is True and op.base_get_state() == {}
    ctx = Context(full_universe(1, 2))
    op(np.array([1.0, 2.0]), context=ctx)
    out = op(np.array([1.0, np.nan]), context=ctx)
    assert out.tolist() == [2.0, 2.0]


def test_state_round_trip_restores_arrays_in_place():
    op = RunningSum(N_alloc=2)
    op._total[:] = [3.0, 4.0]
    op._count = 7
    state = op.get_state()
    assert state["total"].tolist() == [3.0, 4.0] and state["count"] == 7
    assert state["total"] is not op._total

    other = RunningSum(N_alloc=2)
    held = other._total
    other.set_state(state)
    assert other._total is held and held.tolist() == [3.0, 4.0] and other._count == 7


def test_restored_array_of_another_shape_is_refused():
    op = RunningSum(N_alloc=2)
    with pytest.raises(ValueError, match="'total'"):
        op.set_state({"total": np.zeros(3)})
    assert op._total.tolist() == [0.0, 0.0]


@pytest.mark.parametrize("init", [LongitudinalStateMixin.__init__, RotationBase.__init__])
def test_base_constructors_may_run_again_on_a_built_instance(init):
    op = RunningSum(N_alloc=2)
    init(op, N_alloc=3)
    assert op._n_alloc == 3 and op._output_buf.shape == (3,) and op.warnings == []
    assert op.stateful is True
