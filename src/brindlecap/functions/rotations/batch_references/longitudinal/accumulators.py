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

from ._window import Sums, blocks, rows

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


def _by_window(op, data, stat, min_count):
    x = rows(data)
    out = np.full(x.shape, np.nan)
    for b in blocks(x, op.window):
        w, current = Sums(b), b.lag(0)
        with np.errstate(divide="ignore", invalid="ignore"):
            row = stat(w, current)
        keep = ~np.isnan(current) & (w.size >= min_count)
        out[b.start:b.stop] = np.where(keep, row, np.nan)
    return out


def _sum(w, current):
    return w.total


def _mean(w, current):
    return w.mean


def _variance(w):
    return w.mean, w.centred_sum(2) / (w.size - 1)


def _positive_or_nan(v, result):
    return np.where(v > 0.0, result, np.nan)


def longitudinal_accumulators_5fb900_batch_reference(op, data):
    return _by_window(op, data, _sum, 1)


def longitudinal_accumulators_25c7fb_batch_reference(op, data):
    return _by_window(op, data, _mean, 1)


def longitudinal_accumulators_4c528f_batch_reference(op, data):
    scalar = float(op._scalar)
    return _by_window(op, data, lambda w, current: w.total / scalar, 1)


def longitudinal_accumulators_a5b1f0_batch_reference(op, data):
    def stat(w, current):
        _, v = _variance(w)
        return _positive_or_nan(v, np.sqrt(v))
    return _by_window(op, data, stat, 2)


def longitudinal_accumulators_7e8468_batch_reference(op, data):
    def stat(w, current):
        m, v = _variance(w)
        return _positive_or_nan(v, (current - m) / np.sqrt(v))
    return _by_window(op, data, stat, 2)


def longitudinal_accumulators_c3e1e1_batch_reference(op, data):
    def stat(w, current):
        m, v = _variance(w)
        return _positive_or_nan(v, m / np.sqrt(v))
    return _by_window(op, data, stat, 2)


def longitudinal_accumulators_a1f44b_batch_reference(op, data):
    def stat(w, current):
        m, v = _variance(w)
        return _positive_or_nan(v, m / v)
    return _by_window(op, data, stat, 2)


def longitudinal_accumulators_7be411_batch_reference(op, data):
    def stat(w, current):
        _, v = _variance(w)
        return _positive_or_nan(v, 1.0 / np.sqrt(v))
    return _by_window(op, data, stat, 2)
