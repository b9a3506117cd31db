"""Whole-array references of the shift operators.

Each function takes the operator (for its window) and a (T, N) array of rows
and returns the (T, N) outputs the operator gives row by row before universe
blanking. Infinities count as missing, as they do once the call protocol has
converted them.
"""

import numpy as np

from ._window import rows

__all__ = [
    "longitudinal_shifts_8b1a7a_batch_reference",
    "longitudinal_shifts_3755b7_batch_reference",
    "longitudinal_shifts_617a0c_batch_reference",
    "longitudinal_shifts_a8dedb_batch_reference",
]


def longitudinal_shifts_8b1a7a_batch_reference(op, data):
    x = rows(data)
    w = int(op.window)
    out = np.full(x.shape, np.nan)
    if w < x.shape[0]:
        out[w:] = x[:-w]
    return out


def longitudinal_shifts_3755b7_batch_reference(op, data):
    x = rows(data)
    w = int(op.window)
    t_len = x.shape[0]
    # the row of each column's latest valid value so far (-1 before the first)
    here = np.arange(t_len)[:, None]
    last = np.maximum.accumulate(np.where(np.isnan(x), -1, here), axis=0)
    reach = (last >= 0) & (here - last <= w)
    filled = np.take_along_axis(x, np.maximum(last, 0), axis=0)
    return np.where(reach, filled, np.nan)


def longitudinal_shifts_617a0c_batch_reference(op, data):
    return rows(data)


def longitudinal_shifts_a8dedb_batch_reference(op, data):
    return rows(data)
