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

from ._window import blocks, rows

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


def _effective_windows(op, b, top, cells, exponential):
    """Each cell's effective window (0 outside `cells`), by the scalar rule
    once per distinct (bucket, row top) pair."""
    out = np.zeros(b.shape)
    for tt in np.unique(top[cells.any(axis=1)]):
        where = cells & (top == tt)[:, None]
        values, which = np.unique(b[where], return_inverse=True)
        windows = [_effective_window(op, v, int(tt), exponential) for v in values]
        out[where] = np.asarray(windows, dtype=np.float64)[which.reshape(-1)]
    return out


def _bucket(op, data, buckets, exponential):
    x = rows(data)
    b = np.array(buckets, dtype=np.float64).reshape(x.shape)
    n = x.shape[1]
    w, wmin = int(op.window), int(op._window_min)
    present = ~np.isnan(x) & ~np.isnan(b)
    with np.errstate(invalid="ignore"):
        low = np.fmin.reduce(b, axis=1, initial=np.inf)
        high = np.fmax.reduce(b, axis=1, initial=-np.inf)
    # a row whose buckets are all missing or out of [1, N] keeps its values
    usable = (low >= 1.0) & (high <= n) & np.isfinite(high) & (1 <= wmin <= w)
    top = np.trunc(np.where(usable, high, 1.0))
    big_b = _effective_windows(op, b, top, present & usable[:, None], exponential)
    # the window ends at the current row and holds min(B, t + 1, w) rows; the
    # value `lag` rows back weighs B - lag (rows before the first are missing)
    out = np.full(x.shape, np.nan)
    counted = np.where(present, x, np.nan)
    for blk in blocks(counted, min(w, max(1, int(big_b.max(initial=1))))):
        reach = big_b[blk.start:blk.stop]
        total = np.zeros(reach.shape)
        s = np.zeros(reach.shape)
        for lag in reversed(range(blk.width)):  # oldest first
            v = blk.lag(lag)
            take = ~np.isnan(v) & (lag < reach)
            weight = np.where(take, reach - lag, 0.0)
            total += weight
            s += weight * np.where(take, v, 0.0)
        with np.errstate(invalid="ignore", divide="ignore"):
            mean = s / total
        here = slice(blk.start, blk.stop)
        out[here] = np.where(present[here], np.where(usable[here, None], mean, x[here]), np.nan)
    return out


def longitudinal_weighted_mean_19606e_batch_reference(op, data, buckets=None):
    return _bucket(op, data, buckets, False)


def longitudinal_weighted_mean_6cc728_batch_reference(op, data, buckets=None):
    return _bucket(op, data, buckets, True)
