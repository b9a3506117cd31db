"""Whole-array references of the delta operators.

Each function takes the operator (for its window) and a (T, N) array of rows
and returns the (T, N) outputs the operator gives row by row before universe
blanking. Infinities count as missing, as they do once the call protocol has
converted them.
"""

import numpy as np

from ._window import Sums, blocks, rows

__all__ = [
    "longitudinal_deltas_d02e4b_batch_reference",
    "longitudinal_deltas_6150f8_batch_reference",
    "longitudinal_deltas_5f34f8_batch_reference",
    "longitudinal_deltas_43f395_batch_reference",
    "longitudinal_deltas_a4bf48_batch_reference",
    "longitudinal_deltas_bc10c9_batch_reference",
    "longitudinal_deltas_620f9f_batch_reference",
    "longitudinal_deltas_81091b_batch_reference",
    "longitudinal_deltas_5d2004_batch_reference",
]


def _lookback(op, data, fn):
    """fn(new, old) on the rows W apart; NaN where either is NaN and for the
    first W rows."""
    x = rows(data)
    w = int(op.window)
    out = np.full(x.shape, np.nan)
    if w < x.shape[0]:
        new, old = x[w:], x[:-w]
        with np.errstate(all="ignore"):
            res = fn(new, old)
        res[np.isnan(new) | np.isnan(old)] = np.nan
        out[w:] = res
    return out


def _pct_change(new, old):
    return np.where(old == 0.0, np.nan, (new - old) / np.where(old == 0.0, 1.0, old))


def _log_return(new, old):
    r = np.where(old == 0.0, np.nan, new / np.where(old == 0.0, 1.0, old))
    out = np.sign(r) * np.log(np.abs(r))
    out[r == 0.0] = np.nan
    return out


def _signed_log1p(new, old):
    d = new - old
    return np.sign(d) * np.log1p(np.abs(d))


def longitudinal_deltas_d02e4b_batch_reference(op, data):
    return _lookback(op, data, _pct_change)


def longitudinal_deltas_6150f8_batch_reference(op, data):
    return _lookback(op, data, lambda new, old: new - old)


def longitudinal_deltas_5f34f8_batch_reference(op, data):
    return _lookback(op, data, _log_return)


def longitudinal_deltas_43f395_batch_reference(op, data):
    return _lookback(op, data, lambda new, old: np.log1p(np.abs(new - old)))


def longitudinal_deltas_a4bf48_batch_reference(op, data):
    return _lookback(op, data, _signed_log1p)


def _against_window(op, data, stat):
    """x minus stat of the valid values among the last W rows (this one
    included); NaN where x is NaN."""
    x = rows(data)
    out = np.full(x.shape, np.nan)
    for b in blocks(x, op.window, together=stat is _median):
        with np.errstate(all="ignore"):
            out[b.start:b.stop] = b.lag(0) - stat(b)
    return out


def _mean(b):
    return Sums(b).mean


def _extreme(pick):
    def stat(b):
        best = b.lag(0)
        for k in range(1, b.width):
            best = pick(best, b.lag(k))
        return best
    return stat


def _median(b):
    # a window sorted puts its missing values last; the middle of the valid
    # ones is the mean of the two middle values (one when the count is odd)
    ordered = np.sort(b.view(), axis=-1)
    count = (~np.isnan(ordered)).sum(axis=-1, keepdims=True)
    low = np.take_along_axis(ordered, np.maximum(count - 1, 0) // 2, axis=-1)
    high = np.take_along_axis(ordered, count // 2, axis=-1)
    return np.mean(np.concatenate([low, high], axis=-1), axis=-1)


def longitudinal_deltas_bc10c9_batch_reference(op, data):
    return _against_window(op, data, _mean)


def longitudinal_deltas_620f9f_batch_reference(op, data):
    return _against_window(op, data, _median)


def longitudinal_deltas_81091b_batch_reference(op, data):
    return _against_window(op, data, _extreme(np.fmin))


def longitudinal_deltas_5d2004_batch_reference(op, data):
    return _against_window(op, data, _extreme(np.fmax))
