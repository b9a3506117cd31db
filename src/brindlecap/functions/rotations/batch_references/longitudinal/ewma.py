"""Whole-array references of the exponentially weighted operators.

Each function takes the smoothing factor alpha and a (T, N) array of rows and
returns the (T, N) array the operator would give row by row before universe
blanking. Every row is weighted afresh from the explicit weights
(1 - alpha) ** age of the present values seen so far (missing rows still age
the earlier values), so these share nothing with the streaming recursion.
Infinities count as missing, as they do once the call protocol has converted
them. Output is NaN where the current value is missing.
"""

import numpy as np

__all__ = ["_ewma_mean_batch", "_ewm_std_batch", "_ewm_var_batch"]

_WEIGHT_FLOOR = 1e-300
_VARIANCE_FLOOR = 1e-12


def _rows(data):
    x = np.array(data, dtype=np.float64, copy=True)
    if x.ndim == 1:
        x = x[:, None]
    x[~np.isfinite(x)] = np.nan
    return x


def _moments(alpha, data):
    """Per row: the total weight, weighted mean, weighted mean square and
    count of the present values seen so far."""
    x = _rows(data)
    t_len, n = x.shape
    alpha = float(alpha)
    lam = 1.0 - alpha
    present = ~np.isnan(x)
    filled = np.where(present, x, 0.0)
    z = np.zeros((t_len, n))
    m1 = np.full((t_len, n), np.nan)
    m2 = np.full((t_len, n), np.nan)
    for t in range(t_len):
        ages = (t - np.arange(t + 1))[:, None].astype(np.float64)
        w = alpha * lam ** ages * present[: t + 1]
        total = w.sum(axis=0)
        z[t] = total
        with np.errstate(invalid="ignore", divide="ignore"):
            m1[t] = (w * filled[: t + 1]).sum(axis=0) / total
            m2[t] = (w * filled[: t + 1] ** 2).sum(axis=0) / total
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
