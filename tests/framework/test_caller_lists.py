"""A caller's list handed to native code as an array is copied before numpy
reads it.

Each case hands a native conversion a list, a list subclass or nested lists
whose elements empty the list holding them from inside numpy's call-backs
(numeric_support.Emptying): the package must convert the elements it was given,
where numpy alone crashes on the same list.
"""

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_17
from brindlecap.functions.rotations._obfuscated import longitudinal_accumulators_25c7fb
from numeric_support import Context, emptying


class Shrinking(list):
    pass


@pytest.mark.parametrize("kind", [list, Shrinking], ids=["list", "list-subclass"])
def test_nested_rows_emptied_while_they_are_converted_are_read_as_given(kind):
    rows = np.arange(12.0).reshape(6, 2) ** 1.5
    want = _kernels_17._pair_correlation(rows, 0, 1)
    assert _kernels_17._pair_correlation(kind(emptying(r, kind) for r in rows.tolist()), 0, 1) == want
    assert _kernels_17._pair_correlation(tuple(emptying(r, kind) for r in rows.tolist()), 0, 1) == want


@pytest.mark.parametrize("kind", [list, Shrinking], ids=["list", "list-subclass"])
def test_a_restored_list_emptied_while_it_is_read_is_refused_by_its_element_type(kind):
    op = longitudinal_accumulators_25c7fb(3, N_alloc=4)
    for _ in range(4):
        op(np.arange(4.0), context=Context(np.ones((1, 4), dtype=bool)))
    state = op.get_state()
    before = {k: np.array(v, copy=True) for k, v in state.items()}
    with pytest.raises(ValueError, match="^state key 'running_sum': element type object cannot be "
                                         "restored into float64$"):
        op.set_state(dict(state, running_sum=emptying(state["running_sum"].tolist(), kind)))
    for key, value in op.get_state().items():
        np.testing.assert_array_equal(value, before[key])
