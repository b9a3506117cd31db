"""The deque family table's factories: the window and capacity by position or
keyword, further keywords accepted and dropped, as the other family tables do."""

import pytest

from brindlecap.functions.rotations import _kernels_06 as k


@pytest.mark.parametrize("name", list(k.DEQUE_ROTATIONS))
def test_factories_drop_further_keywords(name):
    factory = k.DEQUE_ROTATIONS[name]["factory"]
    cls = getattr(k, name)
    for inst in (factory(4, 3, stat_name="ignored", invert=True),
                 factory(window=4, N_alloc=3, window_extra=9),
                 factory(4, N_alloc=3)):
        assert type(inst) is cls and inst.window == 4 and inst._n_alloc == 3
        assert inst._name == name and cls.arity == 1
    with pytest.raises(TypeError):
        factory(4)                       # N_alloc is required
    with pytest.raises(TypeError):
        factory(4, 3, 5)                 # no further positional argument
    with pytest.raises(ValueError, match=r"^Window 0 out of valid range \[1, 10080\]$"):
        factory(0, 3, extra=1)
    with pytest.raises(TypeError):
        cls(4, 3, extra=1)               # the class itself takes no further keyword
