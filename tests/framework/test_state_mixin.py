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


def _snapshot(op):
    return op._total.copy(), op._count


@pytest.mark.parametrize(
    "state,error,match",
    [
        ({"total": np.zeros(3), "count": 1}, ValueError, r"'total'.*shape \(3,\)"),
        ({"total": np.array(["a", "b"]), "count": 1}, ValueError, "'total'.*element type"),
        ({"total": np.array([1 + 2j, 0j]), "count": 1}, ValueError, "'total'.*element type"),
        # the first entry is valid, the second is missing: nothing is loaded
        ({"total": np.array([9.0, 9.0])}, KeyError, "count"),
    ],
    ids=["shape", "text", "complex", "half"],
)
def test_a_refused_restore_leaves_the_instance_as_it_was(state, error, match):
    op = RunningSum(N_alloc=2)
    op._total[:] = [1.0, 2.0]
    op._count = 5
    held = op._total
    with pytest.raises(error, match=match):
        op.set_state(state)
    assert op._total is held and op._total.tolist() == [1.0, 2.0] and op._count == 5


def test_a_scalar_broadcasts_over_a_restored_array():
    op = RunningSum(N_alloc=3)
    op.set_state({"total": 4.0, "count": 2})
    assert op._total.tolist() == [4.0, 4.0, 4.0] and op._count == 2


Grown = type("Grown", (RunningSum,), {"_ARRAY_KEYS": ("total",),
                                      "_RESIZE_FILL_VALUES": {"total": -1.0}})


def test_resize_grows_the_declared_arrays_and_the_buffers():
    op = Grown(N_alloc=2)
    op._total[:] = [3.0, 4.0]
    op.resize(4)
    assert op._n_alloc == 4 and op._total.tolist() == [3.0, 4.0, -1.0, -1.0]
    assert op._output_buf.shape == (4,) and op._combined_nan_buf.shape == (4,)


@pytest.mark.parametrize("n", [2, 1])
def test_resize_refuses_anything_but_growth(n):
    op = Grown(N_alloc=2)
    with pytest.raises(ValueError) as e:
        op.resize(n)
    assert str(e.value) == f"resize() only supports growth. Current N_alloc=2, requested={n}."
    assert op._n_alloc == 2 and op._total.shape == (2,)


class Utility:
    def __init__(self):
        self.saved = {}

    def write(self, name, state):
        self.saved[name] = state

    def read(self, name):
        return self.saved.get(name)


Resettable = type("Resettable", (RunningSum,), {"_reset": lambda self: self._total.fill(0.0)})


def test_checkpoint_and_recover_through_a_utility():
    op = Resettable(N_alloc=2)
    op._total[:] = [1.0, 2.0]
    utility = Utility()
    op.checkpoint(utility)
    assert list(utility.saved) == ["running_sum"]
    other = Resettable(N_alloc=2)
    assert other.recover(utility) is True and other._total.tolist() == [1.0, 2.0]
    # nothing saved under the name, or a state that does not fit: reset, False
    assert Resettable(N_alloc=2).recover(Utility()) is False
    utility.saved["running_sum"] = {"total": np.zeros(5), "count": 0}
    broken = Resettable(N_alloc=2)
    broken._total[:] = 7.0
    assert broken.recover(utility) is False and broken._total.tolist() == [0.0, 0.0]
