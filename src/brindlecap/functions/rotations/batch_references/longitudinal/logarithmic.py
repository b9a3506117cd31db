"""Whole-array references of the rolling product and geometric mean.

Each function takes the operator (for its window) and a (T, N) array of rows
and returns the (T, N) outputs: for each row, the product (or geometric mean)
of the finite values among the last `window` rows, computed directly with
numpy's `prod` of the values (and a power for the mean); NaN where the current
value is not finite and positive or no finite value is in the window, 0.0
where a zero is in the window. Infinities count as missing.
"""

import numpy as np

__all__ = [
    "longitudinal_logarithmic_732eef_batch_reference",
    "longitudinal_logarithmic_3c72ad_batch_reference",
]


def _by_window(op, data, geometric):
    x = np.array(data, dtype=np.float64, copy=True)
    if x.ndim == 1:
        x = x[:, None]
    x[~np.isfinite(x)] = np.nan
    w = int(op.window)
    out = np.full(x.shape, np.nan)
    for t in range(x.shape[0]):
        block = x[max(0, t - w + 1): t + 1]
        valid = ~np.isnan(block)
        n = valid.sum(axis=0)
        values = np.where(valid, block, 1.0)
        with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
            prod = values.prod(axis=0)
            if geometric:
                sign = np.where(prod < 0, -1.0, 1.0)
                row = sign * np.abs(prod) ** (1.0 / np.maximum(n, 1))
            else:
                row = prod
        has_zero = (valid & (block == 0.0)).any(axis=0)
        row = np.where(has_zero, 0.0, row)
        current = x[t]
        ok = (n >= 1) & ~np.isnan(current) & (current > 0.0)
        out[t] = np.where(ok, row, np.nan)
    return out


def longitudinal_logarithmic_732eef_batch_reference(op, data):
    return _by_window(op, data, geometric=False)


def longitudinal_logarithmic_3c72ad_batch_reference(op, data):
    return _by_window(op, data, geometric=True)
