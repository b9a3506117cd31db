"""Whole-array references of the rolling accumulator operators.

Each function takes the operator (for its window and parameters) and a
(T, N) array of rows, and returns the (T, N) array the operator would give row
by row before universe blanking: for every row, the statistic of the valid
values among the last `window` rows (that row included), NaN where the current
value is missing or too few values are valid. Infinities count as missing, as
they do once the call protocol has converted them. Every window is summed
afresh, so these are independent of the streaming kernels' running sums.
"""

import numpy as np

__all__ = [
    "longitudinal_accumulators_5fb900_batch_reference",
    "longitudinal_accumulators_25c7fb_batch_reference",
    "longitudinal_accumulators_4c528f_batch_reference",
    "longitudinal_accumulators_a5b1f0_batch_reference",
    "longitudinal_accumulators_7e8468_batch_reference",
    "longitudinal_accumulators_c3e1e1_batch_reference",
    "longitudinal_accumulators_a1f44b_batch_reference",
    "longitudinal_accumulators_7be411_batch_reference",
]


def _rows(data):
    x = np.array(data, dtype=np.float64, copy=True)
    if x.ndim == 1:
        x = x[:, None]
    x[~np.isfinite(x)] = np.nan
    return x


def _by_window(op, data, stat, min_count):
    x = _rows(data)
    w = int(op.window)
    out = np.full(x.shape, np.nan)
    for t in range(x.shape[0]):
        block = x[max(0, t - w + 1): t + 1]
        valid = ~np.isnan(block)
        n = valid.sum(axis=0)
        values = np.where(valid, block, 0.0)
        with np.errstate(divide="ignore", invalid="ignore"):
            row = stat(values, valid, n, x[t])
        keep = ~np.isnan(x[t]) & (n >= min_count)
        out[t] = np.where(keep, row, np.nan)
    return out


def _sum(values, valid, n, current):
    return values.sum(axis=0)


def _mean(values, valid, n, current):
    return values.sum(axis=0) / n


def _variance(values, valid, n):
    mean = values.sum(axis=0) / n
    dev = np.where(valid, values - mean, 0.0)
    return mean, (dev * dev).sum(axis=0) / (n - 1)


def _positive_or_nan(v, result):
    return np.where(v > 0.0, result, np.nan)


def longitudinal_accumulators_5fb900_batch_reference(op, data):
    return _by_window(op, data, _sum, 1)


def longitudinal_accumulators_25c7fb_batch_reference(op, data):
    return _by_window(op, data, _mean, 1)


def longitudinal_accumulators_4c528f_batch_reference(op, data):
    scalar = float(op._scalar)
    return _by_window(op, data, lambda v, ok, n, c: v.sum(axis=0) / scalar, 1)


def longitudinal_accumulators_a5b1f0_batch_reference(op, data):
    def stat(values, valid, n, current):
        _, v = _variance(values, valid, n)
        return _positive_or_nan(v, np.sqrt(v))
    return _by_window(op, data, stat, 2)


def longitudinal_accumulators_7e8468_batch_reference(op, data):
    def stat(values, valid, n, current):
        m, v = _variance(values, valid, n)
        return _positive_or_nan(v, (current - m) / np.sqrt(v))
    return _by_window(op, data, stat, 2)


def longitudinal_accumulators_c3e1e1_batch_reference(op, data):
    def stat(values, valid, n, current):
        m, v = _variance(values, valid, n)
        return _positive_or_nan(v, m / np.sqrt(v))
    return _by_window(op, data, stat, 2)


def longitudinal_accumulators_a1f44b_batch_reference(op, data):
    def stat(values, valid, n, current):
        m, v = _variance(values, valid, n)
        return _positive_or_nan(v, m / v)
    return _by_window(op, data, stat, 2)


def longitudinal_accumulators_7be411_batch_reference(op, data):
    def stat(values, valid, n, current):
        _, v = _variance(values, valid, n)
        return _positive_or_nan(v, 1.0 / np.sqrt(v))
    return _by_window(op, data, stat, 2)
