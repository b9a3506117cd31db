"""Whole-array references of the exponentially weighted operators.

Each function takes the smoothing factor alpha and a (T, N) array of rows and
returns the (T, N) array the operator would give row by row before universe
blanking. Every row is weighted from the explicit weights
alpha * (1 - alpha) ** age of the present values seen so far (missing rows
still age the earlier values): the rows of a block at once by a running sum of the
block's weighted values, plus the sums up to the block's start weighted by
their age, so these share nothing with the streaming row-by-row recursion.
Infinities count as missing, as they do once the call protocol has converted
them. Output is NaN where the current value is missing.
"""

import numpy as np

from ._window import rows

__all__ = ["_ewma_mean_batch", "_ewm_std_batch", "_ewm_var_batch"]

_WEIGHT_FLOOR = 1e-300
_VARIANCE_FLOOR = 1e-12


# Within a block of rows the weight alpha * lam ** (i - j) of row j in the sums
# of row i is split as lam ** i * (alpha * lam ** -j), so one running sum down
# the block gives every row's sums; the block is short enough that lam ** -j
# stays far from overflow (decimal exponent at most _SCALE_DIGITS).
_SCALE_DIGITS = 100
_MAX_BLOCK = 1024


def _block_rows(lam):
    if not 0.0 < abs(lam) < 1.0:
        return 1
    return int(max(1, min(_MAX_BLOCK, _SCALE_DIGITS / -np.log10(abs(lam)))))


def _moments(alpha, data):
    """Per row: the total weight, weighted mean, weighted mean square and
    count of the present values seen so far."""
    x = rows(data)
    t_len, n = x.shape
    alpha = float(alpha)
    lam = 1.0 - alpha
    present = ~np.isnan(x)
    filled = np.where(present, x, 0.0)
    sums = np.zeros((3, t_len, n))
    carried = np.zeros((3, 1, n))
    step = _block_rows(lam)
    for start in range(0, t_len, step):
        stop = min(t_len, start + step)
        j = np.arange(stop - start, dtype=np.float64)[:, None]
        scale = alpha * lam ** -j
        age = lam ** j  # lam ** i, the age of the block's start at row i
        f = filled[start:stop]
        for i, terms in enumerate((present[start:stop], f, f * f)):
            sums[i, start:stop] = age * np.cumsum(scale * terms, axis=0) + (lam * age) * carried[i]
        carried = sums[:, stop - 1:stop]
    z = sums[0]
    with np.errstate(invalid="ignore", divide="ignore"):
        m1 = sums[1] / z
        m2 = sums[2] / z
    counts = np.cumsum(present, axis=0)
    return x, z, m1, m2, counts, lam


def _ewma_mean_batch(alpha, data):
    x, z, m1, _, _, _ = _moments(alpha, data)
    out = np.where(np.isnan(x) | (z <= _WEIGHT_FLOOR), np.nan, m1)
    return out


def _biased_variance(x, z, m1, m2):
    var = m2 - m1 * m1
    # Within rounding of zero relative to the mean square: no variance.
    var = np.where(var <= 1e-13 * m2, 0.0, var)
    return np.where(np.isnan(x) | (z <= _WEIGHT_FLOOR), np.nan, var)


def _ewm_var_batch(alpha, data):
    x, z, m1, m2, _, _ = _moments(alpha, data)
    return _biased_variance(x, z, m1, m2)


def _ewm_std_batch(alpha, data):
    x, z, m1, m2, counts, lam = _moments(alpha, data)
    alpha = float(alpha)
    var = _biased_variance(x, z, m1, m2)
    # The small-sample correction treats the values seen as consecutive rows.
    u = 1.0 - (1.0 - lam ** (2.0 * counts)) * alpha / (2.0 - alpha)
    var = np.where(u > 0.0, var / np.where(u > 0.0, u, 1.0), var)
    out = np.where((counts < 2) | ~(var > _VARIANCE_FLOOR), np.nan, np.sqrt(np.maximum(var, 0.0)))
    return np.where(np.isnan(var), np.nan, out)
