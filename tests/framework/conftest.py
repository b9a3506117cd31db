import numpy as np
import pytest

from brindlecap.functions.rotations._boilerplate import RotationBase
from numeric_support import Context  # noqa: F401  (the tests import it from here)


def full_universe(rows, cols):
    return np.ones((rows, cols), dtype=bool)


class Recorder(RotationBase):
    """Copies its single input and remembers what compute received."""

    _name = "recorder"
    arity = 1

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        self.seen = (args, nan_masks, combined_nan_mask, output_buf, N)
        output_buf[:] = args[0]
        return 0


class Add(RotationBase):
    _name = "add"
    arity = 2

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        output_buf[:] = args[0] + args[1]
        return 0


@pytest.fixture
def ctx5():
    return Context(full_universe(4, 5), 0)
