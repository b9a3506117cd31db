"""Whole-array references of the monotonic-deque operators.

Each function takes the operator (for its window) and a (T, N) array and
returns the (T, N) array the operator would give row by row before universe
blanking. Every window is scanned afresh with numpy (the windows of many rows
at once, one window position at a time): the extremes of the present values of
the last `window` rows, the latest row holding each.
Infinities count as missing, as they do once the call protocol has converted
them; a missing current value gives NaN.
"""

import numpy as np

from ._window import blocks, rows

__all__ = [
    "longitudinal_deques_b8b74c_batch_reference",
    "longitudinal_deques_197f1d_batch_reference",
    "longitudinal_deques_63b6fa_batch_reference",
    "longitudinal_deques_f64ff4_batch_reference",
    "longitudinal_deques_eacd65_batch_reference",
    "longitudinal_deques_0d2e9b_batch_reference",
    "longitudinal_deques_6fd57c_batch_reference",
    "longitudinal_deques_88f4bb_batch_reference",
    "longitudinal_deques_065543_batch_reference",
]


def _each_cell(op, data, stat):
    x = rows(data)
    out = np.full(x.shape, np.nan)
    for b in blocks(x, op.window):
        current = b.lag(0)
        lo = np.full(current.shape, np.inf)
        hi = np.full(current.shape, -np.inf)
        since_min = np.zeros(current.shape)
        since_max = np.zeros(current.shape)
        # newest first: a strictly better value moves the extreme further
        # back, a tie keeps the later row (missing values compare false)
        for k in range(b.width):
            v = b.lag(k)
            lower, higher = v < lo, v > hi
            lo = np.where(lower, v, lo)
            hi = np.where(higher, v, hi)
            since_min[lower] = k
            since_max[higher] = k
        with np.errstate(divide="ignore", invalid="ignore"):
            row = stat(current, lo, hi, since_min, since_max)
        out[b.start:b.stop] = np.where(np.isnan(current), np.nan, row)
    return out


def _ratio(a, b):
    return np.where(b == 0.0, np.nan, a / np.where(b == 0.0, 1.0, b))


def longitudinal_deques_b8b74c_batch_reference(op, data):
    return _each_cell(op, data, lambda v, lo, hi, smin, smax: lo)


def longitudinal_deques_197f1d_batch_reference(op, data):
    return _each_cell(op, data, lambda v, lo, hi, smin, smax: hi)


def longitudinal_deques_63b6fa_batch_reference(op, data):
    return _each_cell(op, data, lambda v, lo, hi, smin, smax: _ratio(v - hi, hi))


def longitudinal_deques_f64ff4_batch_reference(op, data):
    return _each_cell(op, data, lambda v, lo, hi, smin, smax: smax)


def longitudinal_deques_eacd65_batch_reference(op, data):
    return _each_cell(op, data, lambda v, lo, hi, smin, smax: smin)


def longitudinal_deques_0d2e9b_batch_reference(op, data):
    return _each_cell(op, data, lambda v, lo, hi, smin, smax: _ratio(v - lo, hi - lo))


def longitudinal_deques_6fd57c_batch_reference(op, data):
    return _each_cell(op, data, lambda v, lo, hi, smin, smax: 2.0 * _ratio(v - lo, hi - lo) - 1.0)


def longitudinal_deques_88f4bb_batch_reference(op, data):
    return _each_cell(op, data, lambda v, lo, hi, smin, smax: (smin + 1.0) / (smax + 1.0))


def longitudinal_deques_065543_batch_reference(op, data):
    return _each_cell(op, data, lambda v, lo, hi, smin, smax: smin - smax)
