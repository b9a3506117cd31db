"""Whole-array references of the rolling product and geometric mean.

Each function takes the operator (for its window) and a (T, N) array of rows
and returns the (T, N) outputs: for each row, the product (or geometric mean)
of the finite values among the last `window` rows, computed directly with
numpy's `prod` of the values (and a power for the mean); NaN where the current
value is not finite and positive or no finite value is in the window, 0.0
where a zero is in the window. Infinities count as missing.
"""

import numpy as np

from ._window import blocks, rows

__all__ = [
    "longitudinal_logarithmic_732eef_batch_reference",
    "longitudinal_logarithmic_3c72ad_batch_reference",
]


def _by_window(op, data, geometric):
    x = rows(data)
    out = np.full(x.shape, np.nan)
    for b in blocks(x, op.window):
        current = b.lag(0)
        prod = np.ones(current.shape)
        n = np.zeros(current.shape)
        has_zero = np.zeros(current.shape, dtype=bool)
        with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
            # oldest first, as a product down the window's rows multiplies
            for k in reversed(range(b.width)):
                v = b.lag(k)
                valid = ~np.isnan(v)
                prod *= np.where(valid, v, 1.0)
                n += valid
                has_zero |= valid & (v == 0.0)
            if geometric:
                sign = np.where(prod < 0, -1.0, 1.0)
                row = sign * np.abs(prod) ** (1.0 / np.maximum(n, 1))
            else:
                row = prod
        row = np.where(has_zero, 0.0, row)
        ok = (n >= 1) & ~np.isnan(current) & (current > 0.0)
        out[b.start:b.stop] = np.where(ok, row, np.nan)
    return out


def longitudinal_logarithmic_732eef_batch_reference(op, data):
    return _by_window(op, data, geometric=False)


def longitudinal_logarithmic_3c72ad_batch_reference(op, data):
    return _by_window(op, data, geometric=True)
