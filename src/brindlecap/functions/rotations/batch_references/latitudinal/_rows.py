"""Row helpers of the cross-sectional whole-matrix references."""

import numpy as np


def matrix(data):
    a = np.asarray(data, dtype=np.float64)
    if a.ndim != 2:
        raise ValueError("reference input must be a 2D matrix")
    return a


def by_row(data, fn):
    """fn(row) for every row of `data`; rows without a value stay NaN."""
    a = matrix(data)
    out = np.full(a.shape, np.nan)
    for t in range(a.shape[0]):
        if (~np.isnan(a[t])).any():
            out[t] = fn(a[t])
    return out


def broadcast(row, value):
    """value at the row's present positions, NaN elsewhere."""
    out = np.full(row.shape, np.nan)
    if value is not None and not np.isnan(value):
        out[~np.isnan(row)] = value
    return out


def average_ranks(v):
    """Average 1-based ranks of the values of v (ties share their mean)."""
    order = np.argsort(v, kind="mergesort")
    s = v[order]
    edges = np.flatnonzero(np.r_[True, s[1:] != s[:-1], True])
    ranks = np.empty(v.size)
    ranks[order] = np.repeat((edges[:-1] + 1 + edges[1:]) * 0.5, np.diff(edges))
    return ranks
