"""Whole-array references of the rolling higher-moment operators.

Each function takes the operator (for its window, and the order of the
central moment) and a (T, N) array of rows, and returns the (T, N) outputs:
for every row, the population moment statistic of the valid values among the
last `window` rows, computed afresh in two passes (mean, then centred powers)
over the windows of many rows at once; NaN where the current value is
missing, too few values are valid, the second moment is zero, or the
statistic is not finite. Infinities count as missing.
"""

import numpy as np

from ._window import Sums, blocks, rows

__all__ = [
    "longitudinal_higher_moments_0aa509_batch_reference",
    "longitudinal_higher_moments_f7ea35_batch_reference",
    "longitudinal_higher_moments_bd4f93_batch_reference",
    "longitudinal_higher_moments_dc4348_batch_reference",
    "longitudinal_higher_moments_aefbea_batch_reference",
]


def _by_window(op, data, stat, floor):
    x = rows(data)
    out = np.full(x.shape, np.nan)
    for b in blocks(x, op.window):
        w = Sums(b)
        with np.errstate(all="ignore"):
            r = stat(w)
        keep = ~np.isnan(b.lag(0)) & (w.size >= floor) & np.isfinite(r)
        out[b.start:b.stop] = np.where(keep, r, np.nan)
    return out


def _central(w, k):
    return w.central(k)


def _skew(w):
    m2 = w.central(2, 3)
    return np.where(m2 > 1e-13 * w.mean_square(), w.central(3) / m2 ** 1.5, np.nan)


def _kurt(w):
    m2 = w.central(2, 4)
    return np.where(m2 > 1e-13 * w.mean_square(), w.central(4) / m2 ** 2 - 3.0, np.nan)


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
