"""Whole-array references of the rolling higher-moment operators.

Each function takes the operator (for its window, and the order of the
central moment) and a (T, N) array of rows, and returns the (T, N) outputs:
for every row, the population moment statistic of the valid values among the
last `window` rows, computed afresh in two passes (mean, then centred powers);
NaN where the current value is missing, too few values are valid, the second
moment is zero, or the statistic is not finite. Infinities count as missing.
"""

import numpy as np

__all__ = [
    "longitudinal_higher_moments_0aa509_batch_reference",
    "longitudinal_higher_moments_f7ea35_batch_reference",
    "longitudinal_higher_moments_bd4f93_batch_reference",
    "longitudinal_higher_moments_dc4348_batch_reference",
    "longitudinal_higher_moments_aefbea_batch_reference",
]


def _by_window(op, data, stat, floor):
    x = np.array(data, dtype=np.float64, copy=True)
    if x.ndim == 1:
        x = x[:, None]
    x[~np.isfinite(x)] = np.nan
    w = int(op.window)
    out = np.full(x.shape, np.nan)
    for t in range(x.shape[0]):
        block = x[max(0, t - w + 1): t + 1]
        for j in range(x.shape[1]):
            values = block[:, j][~np.isnan(block[:, j])]
            if np.isnan(x[t, j]) or values.size < floor:
                continue
            with np.errstate(all="ignore"):
                r = stat(values)
            out[t, j] = r if np.isfinite(r) else np.nan
    return out


def _central(values, k):
    return np.mean((values - values.mean()) ** k)


def _skew(values):
    m2 = _central(values, 2)
    if not m2 > 1e-13 * np.mean(values * values):
        return np.nan
    return _central(values, 3) / m2 ** 1.5


def _kurt(values):
    m2 = _central(values, 2)
    if not m2 > 1e-13 * np.mean(values * values):
        return np.nan
    return _central(values, 4) / m2 ** 2 - 3.0


def longitudinal_higher_moments_0aa509_batch_reference(op, data):
    return _by_window(op, data, _skew, 3)


def longitudinal_higher_moments_f7ea35_batch_reference(op, data):
    return _by_window(op, data, _kurt, 4)


def longitudinal_higher_moments_bd4f93_batch_reference(op, data):
    k = int(op._k)
    return _by_window(op, data, lambda v: _central(v, k), max(k + 1, 2))


def longitudinal_higher_moments_dc4348_batch_reference(op, data):
    return _by_window(op, data, lambda v: _skew(v) / np.sqrt(6.0 / v.size), 3)


def longitudinal_higher_moments_aefbea_batch_reference(op, data):
    return _by_window(op, data, lambda v: _kurt(v) / np.sqrt(24.0 / v.size), 4)
