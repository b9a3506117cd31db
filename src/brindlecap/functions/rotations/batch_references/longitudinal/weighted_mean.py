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

from ._window import blocks, rows, span

__all__ = [
    "longitudinal_weighted_mean_09e736_batch_reference",
    "longitudinal_weighted_mean_db0602_batch_reference",
    "longitudinal_weighted_mean_19606e_batch_reference",
    "longitudinal_weighted_mean_6cc728_batch_reference",
]


def _linear(op, data):
    x = rows(data)
    w = int(op.window)
    out = np.full(x.shape, np.nan)
    for b in blocks(x, w):
        total = np.zeros(b.lag(0).shape)
        s = np.zeros(total.shape)
        # oldest first; the value `age` rows back weighs w - age
        for age in reversed(range(b.width)):
            v = b.lag(age)
            present = ~np.isnan(v)
            total += (w - age) * present
            s += np.where(present, (w - age) * v, 0.0)
        with np.errstate(invalid="ignore", divide="ignore"):
            out[b.start:b.stop] = np.where(np.isnan(b.lag(0)) | (total <= 0), np.nan, s / total)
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
    x = rows(data)
    b = np.array(buckets, dtype=np.float64).reshape(x.shape)
    t_len, n = x.shape
    w, wmin = int(op.window), int(op._window_min)
    present = ~np.isnan(x) & ~np.isnan(b)
    with np.errstate(invalid="ignore"):
        low = np.fmin.reduce(b, axis=1, initial=np.inf)
        high = np.fmax.reduce(b, axis=1, initial=-np.inf)
    # a row whose buckets are all missing or out of [1, N] keeps its values
    usable = (low >= 1.0) & (high <= n) & np.isfinite(high) & (1 <= wmin <= w)
    top = np.where(usable, np.trunc(np.where(usable, high, 1.0)), 1.0)
    # each distinct (bucket, row top) pair's effective window, by the scalar rule
    cells = present & usable[:, None]
    big_b = np.zeros(x.shape)
    if cells.any():
        pairs = np.stack([b[cells], np.broadcast_to(top[:, None], x.shape)[cells]], axis=1)
        distinct, which = np.unique(pairs, axis=0, return_inverse=True)
        windows = np.array([_effective_window(op, bb, int(tt), exponential) for bb, tt in distinct],
                           dtype=np.float64)
        big_b[cells] = windows[which.reshape(-1)]
    # the window ends at the current row and holds m = min(B, t + 1, w) rows;
    # the value `lag` rows back weighs B - lag
    m = np.minimum(np.minimum(big_b, np.arange(1, t_len + 1)[:, None]), w)
    total = np.zeros(x.shape)
    s = np.zeros(x.shape)
    for lag in reversed(range(span(min(w, int(big_b.max(initial=0))), t_len))):
        now = slice(lag, t_len)
        then = slice(0, t_len - lag)
        take = present[then] & (lag < m[now])
        weight = big_b[now] - lag
        total[now] += np.where(take, weight, 0.0)
        s[now] += np.where(take, weight * np.where(take, x[then], 0.0), 0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = s / total
    out = np.where(usable[:, None], mean, x)
    return np.where(present, out, np.nan)


def longitudinal_weighted_mean_19606e_batch_reference(op, data, buckets=None):
    return _bucket(op, data, buckets, False)


def longitudinal_weighted_mean_6cc728_batch_reference(op, data, buckets=None):
    return _bucket(op, data, buckets, True)
