"""Whole-matrix references of the cross-sectional spread family."""

import numpy as np

from ._rows import broadcast, by_row


def _delta(pick):
    def ref(self, data):
        return by_row(data, lambda row: row - pick(row[~np.isnan(row)]))
    return ref


def _range(pick):
    def ref(self, data):
        def rule(row):
            return broadcast(row, pick(row[~np.isnan(row)]))
        return by_row(data, rule)
    return ref


def _ratio(num, den):
    def pick(v):
        d = den(v)
        return None if d == 0 else num(v) / d
    return pick


batch_reference_median_delta = _delta(np.median)
batch_reference_min_delta = _delta(np.min)
batch_reference_max_delta = _delta(np.max)
batch_reference_min_max_range = _range(lambda v: v.max() - v.min())
batch_reference_mean_max_range = _range(lambda v: v.max() - v.mean())
batch_reference_min_mean_range = _range(lambda v: v.mean() - v.min())
batch_reference_min_median_range = _range(lambda v: np.median(v) - v.min())
batch_reference_mean_median_range = _range(lambda v: v.mean() - np.median(v))
batch_reference_median_max_range = _range(lambda v: v.max() - np.median(v))
batch_reference_mean_min_max_delta_range = _range(_ratio(lambda v: v.max() - v.min(), np.mean))
batch_reference_min_max_sum_range = _range(_ratio(lambda v: v.max() - v.min(), np.sum))
