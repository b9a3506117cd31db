import gc
import weakref

import numpy as np
import pytest

from brindlecap.functions.rotations import _boilerplate
from brindlecap.functions.rotations._boilerplate import RotationBase

from .conftest import Add, Context, full_universe


def test_instance_without_capacity_has_no_buffers():
    op = Add()
    assert op._n_alloc is None
    assert op._output_buf is None and op._combined_nan_buf is None
    assert op.warnings == []


def test_instance_with_capacity_allocates_both_buffers():
    op = Add(5)
    assert op._n_alloc == 5
    assert op._output_buf.dtype == np.float64 and op._output_buf.shape == (5,)
    assert op._combined_nan_buf.dtype == np.uint8
    assert op._combined_nan_buf.tolist() == [0] * 5


def test_unknown_keywords_are_accepted_and_ignored():
    op = Add(N_alloc=3, window=3, anything="x")
    assert op._n_alloc == 3 and op.window == 0


def test_numpy_refuses_a_negative_capacity():
    with pytest.raises(ValueError):
        Add(-1)


def test_calling_init_again_sets_the_attributes_afresh():
    op = Add(3)
    op.warnings.append("old")
    assert RotationBase.__init__(op, 5) is None
    assert op._n_alloc == 5 and op.warnings == []
    assert op._output_buf.shape == (5,) and op._combined_nan_buf.tolist() == [0] * 5
    op.__init__()
    assert op._n_alloc is None and op._output_buf is None and op._combined_nan_buf is None
    out = op(np.ones(2), np.ones(2), context=Context(full_universe(1, 2)))
    assert out.tolist() == [2.0, 2.0]


def test_refused_capacity_on_a_built_instance_changes_nothing():
    op = Add(3)
    with pytest.raises(ValueError):
        op.__init__(-1)
    assert op._n_alloc == 3 and op._output_buf.shape == (3,)


def test_refused_capacity_is_not_kept_alive():
    class Capacity:
        def __index__(self):
            return -1

    capacity = Capacity()
    ref = weakref.ref(capacity)
    with pytest.raises(ValueError):
        Add(capacity)
    del capacity
    gc.collect()
    assert ref() is None


def test_stateless_defaults():
    op = Add(4)
    assert op.stateful is False and op.min_periods == 0
    assert op.window == 0 and op.batch_reference is None
    first, second = op.get_state(), op.get_state()
    assert first == {} and first is not second
    assert op.set_state({"a": 1}) is None
    assert op.checkpoint(object()) is None
    assert op.recover(None) is True
    assert op.resize(1000) is None and op._n_alloc == 4
    # None is an argument like any other for the state operations.
    assert op.set_state(None) is None and op.checkpoint(None) is None
    assert op.resize(None) is None and op._n_alloc == 4


@pytest.mark.parametrize(
    "call",
    [
        lambda op: op.get_state(1),
        lambda op: op.set_state(),
        lambda op: op.recover(),
        lambda op: op.resize(1, 2),
    ],
)
def test_state_operations_refuse_wrong_argument_counts(call):
    with pytest.raises(TypeError):
        call(Add(2))


def test_base_compute_fails_loudly_naming_the_operation():
    class NoCompute(RotationBase):
        _name = "nocompute"
        arity = 1

    op = NoCompute()
    with pytest.raises(RuntimeError) as err:
        op(np.zeros(3), context=Context(full_universe(1, 3)))
    assert str(err.value) == (
        "RotationBase.compute must be implemented by a concrete function-domain class"
    )
    with pytest.raises(TypeError):
        op.compute(1, 2, 3)


@pytest.mark.parametrize(
    "call",
    [
        lambda op: op.compute(None, None, None, None, None),
        lambda op: op.compute(args=[], nan_masks=[], combined_nan_mask=None, output_buf=None, N=0),
        lambda op: RotationBase.compute(op, 1, 2, 3, 4, 5),
    ],
    ids=["none", "keywords", "unbound"],
)
def test_base_compute_raises_whatever_it_is_given(call):
    with pytest.raises(RuntimeError, match="^RotationBase.compute must be implemented"):
        call(RotationBase(2))


def test_module_top_level_names():
    assert np.isnan(_boilerplate.NaN)
    assert _boilerplate.np is np
    assert _boilerplate.RotationArityError.__name__ == "RotationArityError"
    assert "MUST set _name and arity" in RotationBase.__doc__


def test_classes_made_with_type_and_instance_attributes():
    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        output_buf[:] = args[0] * self.factor
        return 0

    Scaled = type("Scaled", (RotationBase,), {"_name": "scaled", "arity": 1, "compute": compute})
    op = Scaled(N_alloc=3)
    op.factor = 2.0
    out = op(np.array([1.0, 2.0, 3.0]), context=Context(full_universe(1, 3)))
    assert out.tolist() == [2.0, 4.0, 6.0]


def test_subclass_state_operations_override_the_defaults():
    class Counting(Add):
        stateful = True

        def __init__(self, N_alloc=None, **kwargs):
            self.calls = 0
            super().__init__(N_alloc=N_alloc, **kwargs)

        def get_state(self):
            return {"calls": self.calls}

        def resize(self, new_N_alloc):
            self._n_alloc = new_N_alloc

    op = Counting(2)
    assert op.stateful is True and op.get_state() == {"calls": 0}
    op.resize(3)
    out = op(np.ones(3), np.ones(3), context=Context(full_universe(1, 3)))
    assert out.tolist() == [2.0, 2.0, 2.0]
    assert op._output_buf.shape == (3,) and op._combined_nan_buf.shape == (3,)


def test_docstring_and_classes_made_with_type_over_a_plain_mixin():
    assert RotationBase.__doc__.startswith("Base class for all rotations.")

    class Described:
        def describe(self):
            return f"{self._name}/{self.arity}"

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        output_buf[:] = args[0]
        return 0

    Op = type("Op", (RotationBase, Described), {"_name": "op", "arity": 1, "compute": compute})
    assert Op.__mro__[1:3] == (RotationBase, Described) and Op(N_alloc=2).describe() == "op/1"
