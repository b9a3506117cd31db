"""Whole-array references of the weighted-mean operators.

Each function takes the operator (for its window and parameters) and a (T, N)
array (and, for the bucket means, a (T, N) array of buckets) and returns the
(T, N) array the operator would give row by row before universe blanking.
Every row's weighted mean is summed afresh from explicit weights over the
present values; missing values (NaN; infinities count as missing, as they do
once the call protocol has converted them) take their row but add nothing.
"""

import math

import numpy as np

__all__ = [
    "longitudinal_weighted_mean_09e736_batch_reference",
    "longitudinal_weighted_mean_db0602_batch_reference",
    "longitudinal_weighted_mean_19606e_batch_reference",
    "longitudinal_weighted_mean_6cc728_batch_reference",
]


def _rows(data):
    x = np.array(data, dtype=np.float64, copy=True)
    if x.ndim == 1:
        x = x[:, None]
    x[~np.isfinite(x)] = np.nan
    return x


def _linear(op, data):
    x = _rows(data)
    w = int(op.window)
    out = np.full(x.shape, np.nan)
    for t in range(x.shape[0]):
        block = x[max(0, t - w + 1): t + 1]
        weights = (w - (block.shape[0] - 1 - np.arange(block.shape[0])))[:, None] * 1.0
        present = ~np.isnan(block)
        total = (weights * present).sum(axis=0)
        s = (weights * np.where(present, block, 0.0)).sum(axis=0)
        with np.errstate(invalid="ignore", divide="ignore"):
            out[t] = np.where(np.isnan(x[t]) | (total <= 0), np.nan, s / total)
    return out


def longitudinal_weighted_mean_09e736_batch_reference(op, data):
    return _linear(op, data)


def longitudinal_weighted_mean_db0602_batch_reference(op, data):
    return _linear(op, data)


def _effective_window(op, b, top, exponential):
    w, wmin = int(op.window), int(op._window_min)
    if not exponential:
        r = ((wmin - w) / top) * b + w
    else:
        s = float(op._scaling_factor)
        if s <= 0.0 or s == 1.0:
            return w
        d = 1.0 - math.exp(-math.log(s))
        f = 1.0 - (1.0 - math.exp(-(math.log(s) / top) * b)) / d
        r = f * (w - wmin) + wmin
    if math.isnan(r):
        return wmin
    rounded = math.floor(abs(r) + 0.5) * (1 if r >= 0 else -1)
    return int(min(max(rounded, wmin), w))


def _bucket(op, data, buckets, exponential):
    x = _rows(data)
    b = np.array(buckets, dtype=np.float64).reshape(x.shape)
    t_len, n = x.shape
    w, wmin = int(op.window), int(op._window_min)
    out = np.full(x.shape, np.nan)
    for t in range(t_len):
        row_b = b[t][~np.isnan(b[t])]
        usable = (row_b.size > 0 and row_b.min() >= 1.0 and row_b.max() <= n
                  and 1 <= wmin <= w)
        for j in range(n):
            if np.isnan(x[t, j]) or np.isnan(b[t, j]):
                continue
            if not usable:
                out[t, j] = x[t, j]
                continue
            big_b = _effective_window(op, b[t, j], math.trunc(row_b.max()), exponential)
            m = min(big_b, t + 1, w)
            total = s = 0.0
            for k in range(m):
                r = t - m + 1 + k
                if np.isnan(x[r, j]) or np.isnan(b[r, j]):
                    continue
                weight = big_b - m + 1 + k
                s += weight * x[r, j]
                total += weight
            out[t, j] = s / total
    return out


def longitudinal_weighted_mean_19606e_batch_reference(op, data, buckets=None):
    return _bucket(op, data, buckets, False)


def longitudinal_weighted_mean_6cc728_batch_reference(op, data, buckets=None):
    return _bucket(op, data, buckets, True)
