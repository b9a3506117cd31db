"""Whole-array references of the shift operators.

Each function takes the operator (for its window) and a (T, N) array of rows
and returns the (T, N) outputs the operator gives row by row before universe
blanking. Infinities count as missing, as they do once the call protocol has
converted them.
"""

import numpy as np

__all__ = [
    "longitudinal_shifts_8b1a7a_batch_reference",
    "longitudinal_shifts_3755b7_batch_reference",
    "longitudinal_shifts_617a0c_batch_reference",
    "longitudinal_shifts_a8dedb_batch_reference",
]


def _rows(data):
    x = np.array(data, dtype=np.float64, copy=True)
    if x.ndim == 1:
        x = x[:, None]
    x[~np.isfinite(x)] = np.nan
    return x


def longitudinal_shifts_8b1a7a_batch_reference(op, data):
    x = _rows(data)
    w = int(op.window)
    out = np.full(x.shape, np.nan)
    if w < x.shape[0]:
        out[w:] = x[:-w]
    return out


def longitudinal_shifts_3755b7_batch_reference(op, data):
    x = _rows(data)
    w = int(op.window)
    out = np.full(x.shape, np.nan)
    for j in range(x.shape[1]):
        last_t = None
        for t in range(x.shape[0]):
            if not np.isnan(x[t, j]):
                last_t = t
                out[t, j] = x[t, j]
            elif last_t is not None and t - last_t <= w:
                out[t, j] = x[last_t, j]
    return out


def longitudinal_shifts_617a0c_batch_reference(op, data):
    return _rows(data)


def longitudinal_shifts_a8dedb_batch_reference(op, data):
    return _rows(data)
