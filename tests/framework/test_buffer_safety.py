"""What the call protocol and direct compute calls do with buffers that Python
code changed under them, or that a kernel could not address safely."""

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_29, _kernels_41
from brindlecap.functions.rotations._boilerplate import RotationBase

from .conftest import Context, full_universe


def misaligned(values):
    """A C-contiguous float64 view whose address is not a multiple of 8."""
    raw = np.zeros(8 * len(values) + 1, np.uint8)[1:]
    view = raw.view(np.float64)
    view[:] = values
    assert not view.flags.aligned and view.flags.c_contiguous
    return view


def _resize_output_larger(op, output_buf, combined):
    output_buf.resize(4096, refcheck=False)


def _resize_output_smaller(op, output_buf, combined):
    output_buf.resize(1, refcheck=False)


def _resize_mask_smaller(op, output_buf, combined):
    combined.resize(1, refcheck=False)


def _resize_mask_larger(op, output_buf, combined):
    combined.resize(4096, refcheck=False)


class Resizing(RotationBase):
    _name = "resizing"
    arity = 1
    change = None

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        output_buf[:] = args[0]
        type(self).change(self, output_buf, combined_nan_mask)
        # churn the allocator so that freed blocks are handed out again
        self.junk = [np.full(64, 7.0) for _ in range(64)]
        return 0


@pytest.mark.parametrize("change", [_resize_output_larger, _resize_output_smaller,
                                    _resize_mask_smaller, _resize_mask_larger])
def test_compute_resizing_a_buffer_in_place_fails_the_call_cleanly(change):
    cls = type("R", (Resizing,), {"change": staticmethod(change)})
    op = cls(N_alloc=5)
    with pytest.raises(ValueError, match="^Rotation 'resizing' .* after compute$"):
        op(np.arange(5.0), context=Context(full_universe(1, 5)))


def test_compute_replacing_the_output_buffer_is_finished_on_the_replacement():
    class Replacing(RotationBase):
        _name = "replacing"
        arity = 1

        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            self._output_buf = np.array([1.0, np.inf, 3.0])
            return 0

    op = Replacing(N_alloc=3)
    universe = np.array([[True, True, False]])
    out = op(np.zeros(3), context=Context(universe))
    assert out.tolist()[0] == 1.0 and np.isnan(out[1:]).all()
    assert np.isnan(op._output_buf[1:]).all()


@pytest.mark.parametrize("where", ["input", "output"])
def test_direct_compute_refuses_misaligned_float64_buffers(where):
    op = _kernels_29.numerical_scale_3108bd(scalar=1.0)
    x = np.arange(4.0)
    out = np.zeros(4)
    if where == "input":
        x = misaligned(x)
    else:
        out = misaligned(out)
    with pytest.raises(ValueError, match="not aligned"):
        op.compute([x], [np.zeros(4, np.uint8)], None, out, 4)


def test_direct_compute_of_two_inputs_refuses_a_misaligned_second_input():
    op = _kernels_41.comparison_relational_f8cd1e()
    with pytest.raises(ValueError, match=r"args\[1\].*not aligned|args.*not aligned"):
        op.compute([np.zeros(3), misaligned([1.0, 2.0, 3.0])], [], None, np.zeros(3), 3)


def test_call_copies_a_misaligned_input_and_agrees_with_an_aligned_one():
    op = _kernels_29.numerical_scale_3108bd(scalar=0.5)
    values = [1.0, -2.0, np.nan, np.inf]
    ctx = Context(full_universe(1, 4))
    got = op(misaligned(values), context=ctx)
    want = op(np.array(values), context=ctx)
    assert got.tobytes() == want.tobytes()
