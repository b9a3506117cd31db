"""Whole-array references of the monotonic-deque operators.

Each function takes the operator (for its window) and a (T, N) array and
returns the (T, N) array the operator would give row by row before universe
blanking. Every window is scanned afresh with numpy: the extremes of the
present values of the last `window` rows, the latest row holding each.
Infinities count as missing, as they do once the call protocol has converted
them; a missing current value gives NaN.
"""

import numpy as np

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
    x = np.array(data, dtype=np.float64, copy=True)
    if x.ndim == 1:
        x = x[:, None]
    x[~np.isfinite(x)] = np.nan
    t_len, n = x.shape
    w = int(op.window)
    out = np.full((t_len, n), np.nan)
    for t in range(t_len):
        start = max(0, t - w + 1)
        for j in range(n):
            v = x[t, j]
            if np.isnan(v):
                continue
            col = x[start: t + 1, j]
            rows = np.flatnonzero(~np.isnan(col))
            vals = col[rows]
            lo, hi = vals.min(), vals.max()
            # the latest row holding each extreme, as rows back from t
            since_min = t - (start + rows[np.flatnonzero(vals == lo)[-1]])
            since_max = t - (start + rows[np.flatnonzero(vals == hi)[-1]])
            out[t, j] = stat(v, lo, hi, since_min, since_max)
    return out


def _ratio(a, b):
    return np.nan if b == 0.0 else a / b


def longitudinal_deques_b8b74c_batch_reference(op, data):
    return _each_cell(op, data, lambda v, lo, hi, smin, smax: lo)


def longitudinal_deques_197f1d_batch_reference(op, data):
    return _each_cell(op, data, lambda v, lo, hi, smin, smax: hi)


def longitudinal_deques_63b6fa_batch_reference(op, data):
    return _each_cell(op, data, lambda v, lo, hi, smin, smax: _ratio(v - hi, hi))


def longitudinal_deques_f64ff4_batch_reference(op, data):
    return _each_cell(op, data, lambda v, lo, hi, smin, smax: float(smax))


def longitudinal_deques_eacd65_batch_reference(op, data):
    return _each_cell(op, data, lambda v, lo, hi, smin, smax: float(smin))


def longitudinal_deques_0d2e9b_batch_reference(op, data):
    return _each_cell(op, data, lambda v, lo, hi, smin, smax: _ratio(v - lo, hi - lo))


def longitudinal_deques_6fd57c_batch_reference(op, data):
    return _each_cell(op, data, lambda v, lo, hi, smin, smax: 2.0 * _ratio(v - lo, hi - lo) - 1.0)


def longitudinal_deques_88f4bb_batch_reference(op, data):
    return _each_cell(op, data, lambda v, lo, hi, smin, smax: (smin + 1.0) / (smax + 1.0))


def longitudinal_deques_065543_batch_reference(op, data):
    return _each_cell(op, data, lambda v, lo, hi, smin, smax: float(smin - smax))
