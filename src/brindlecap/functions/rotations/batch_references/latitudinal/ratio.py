"""Whole-matrix references of the cross-sectional ratio family."""

import numpy as np

from ._rows import broadcast, by_row


def _stats(row):
    v = row[~np.isnan(row)]
    return v, v.mean(), v.sum(), v.min(), v.max(), np.median(v)


def _per_element(pick, min_count=1):
    def ref(self, data):
        def rule(row):
            v = row[~np.isnan(row)]
            if v.size < min_count:
                return np.full(row.shape, np.nan)
            d = pick(v)
            return np.full(row.shape, np.nan) if d == 0 else row / d
        return by_row(data, rule)
    return ref


def _broadcast(pick):
    def ref(self, data):
        def rule(row):
            v = row[~np.isnan(row)]
            num, den = pick(v)
            return broadcast(row, None if den == 0 else num / den)
        return by_row(data, rule)
    return ref


def _by_side_means(v):
    pos, neg = v[v > 0], v[v < 0]
    if neg.size == 0:
        return 0.0, 0.0
    return (pos.mean() if pos.size else 0.0), abs(neg.mean())


batch_reference_mean_ratio = _per_element(np.mean, 2)
batch_reference_sum_ratio = _per_element(np.sum)
batch_reference_min_ratio = _per_element(np.min)
batch_reference_max_ratio = _per_element(np.max)
batch_reference_median_ratio = _per_element(np.median)
batch_reference_std_ratio = _per_element(lambda v: np.std(v, ddof=1) if v.size > 1 else np.nan)
batch_reference_mean_max_ratio = _broadcast(lambda v: (v.mean(), v.max()))
batch_reference_min_max_ratio = _broadcast(lambda v: (v.min(), v.max()))
batch_reference_min_mean_ratio = _broadcast(lambda v: (v.min(), v.mean()))
batch_reference_mean_median_ratio = _broadcast(lambda v: (v.mean(), np.median(v)))
batch_reference_median_max_ratio = _broadcast(lambda v: (np.median(v), v.max()))
batch_reference_min_median_ratio = _broadcast(lambda v: (v.min(), np.median(v)))
batch_reference_sum_by_side_ratio = _broadcast(lambda v: (v[v > 0].sum(), abs(v[v < 0].sum())))
batch_reference_mean_by_side_ratio = _broadcast(_by_side_means)
