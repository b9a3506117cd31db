"""Whole-array references of the sorted-container operators.

Each function takes the operator (for its window and parameter) and a (T, N)
array, and returns a new (T, N) array, NaN first; a cell holds a value only
where the data is present, computed over the present values of its column in
the last `window` rows. Every window is sorted afresh with numpy.
"""

import math

import numpy as np

__all__ = [
    "longitudinal_quantile_eb2103_batch_reference",
    "longitudinal_quantile_f55630_batch_reference",
    "longitudinal_quantile_462f2a_batch_reference",
    "longitudinal_quantile_4d3203_batch_reference",
    "longitudinal_quantile_c4a7ed_batch_reference",
    "longitudinal_quantile_9deb75_batch_reference",
    "longitudinal_quantile_99e79c_batch_reference",
    "longitudinal_quantile_6800c8_batch_reference",
]


def _each_cell(op, data, stat):
    t_len, n = data.shape  # not two-dimensional: the unpacking ValueError
    x = np.asarray(data, dtype=np.float64)
    w = int(op.window)
    out = np.full((t_len, n), np.nan)
    for t in range(t_len):
        block = x[max(0, t - w + 1): t + 1]
        for j in range(n):
            v = x[t, j]
            if np.isnan(v):
                continue
            col = block[:, j]
            vals = np.sort(col[~np.isnan(col)])
            out[t, j] = stat(vals, v, w)
    return out


def _rank(vals, v):
    if vals.size < 2:
        return math.nan
    return np.count_nonzero(vals < v) / (vals.size - 1)


def _position(vals, v, w):
    r = _rank(vals, v)
    return 1.0 / w + r * (1.0 - 2.0 / w)


def longitudinal_quantile_eb2103_batch_reference(op, data):
    return _each_cell(op, data, lambda vals, v, w: float(np.median(vals)))


def longitudinal_quantile_f55630_batch_reference(op, data):
    return _each_cell(op, data, lambda vals, v, w: _rank(vals, v))


def longitudinal_quantile_462f2a_batch_reference(op, data):
    q = float(op._quantile)
    return _each_cell(op, data, lambda vals, v, w: float(np.quantile(vals, q, method="linear")))


def _nearest(vals, q):
    pos = (vals.size - 1) * q
    f = math.floor(pos)
    return float(vals[f + 1 if pos - f >= 0.5 else f])


def longitudinal_quantile_4d3203_batch_reference(op, data):
    q = float(op._quantile)
    return _each_cell(op, data, lambda vals, v, w: _nearest(vals, q))


def _signed_rank(vals, v):
    if vals.size < 2:
        return math.nan
    return float(np.sign(v)) * np.count_nonzero(np.abs(vals) < abs(v)) / (vals.size - 1)


def longitudinal_quantile_c4a7ed_batch_reference(op, data):
    return _each_cell(op, data, lambda vals, v, w: _signed_rank(vals, v))


def longitudinal_quantile_9deb75_batch_reference(op, data):
    from scipy.stats import norm

    sigma = float(op._sigma)
    return _each_cell(op, data, lambda vals, v, w: norm.ppf(_position(vals, v, w), scale=sigma))


def longitudinal_quantile_99e79c_batch_reference(op, data):
    from scipy.stats import cauchy

    return _each_cell(op, data, lambda vals, v, w: cauchy.ppf(_position(vals, v, w)))


def longitudinal_quantile_6800c8_batch_reference(op, data):
    return _each_cell(op, data, lambda vals, v, w: _position(vals, v, w))
