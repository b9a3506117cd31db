"""Whole-matrix references of the cross-sectional clips."""

import numpy as np

from ._rows import by_row


def batch_reference_clip(self, data):
    limit = float(self._max_limit)

    def rule(row):
        lo = np.nansum(np.where(row < 0, row, 0.0)) * limit
        hi = np.nansum(np.where(row > 0, row, 0.0)) * limit
        return np.where(row < lo, lo, np.where(row > hi, hi, row))
    return by_row(data, rule)


def batch_reference_clip_by_side(self, data):
    long_, short = float(self._max_limit_long), float(self._max_limit_short)

    def rule(row):
        lo = np.nansum(np.where(row < 0, row, 0.0)) * short
        hi = np.nansum(np.where(row > 0, row, 0.0)) * long_
        return np.minimum(np.maximum(row, lo), hi)
    return by_row(data, rule)


def batch_reference_limit_extreme_std(self, data):
    k = float(self._k)

    def rule(row):
        ok = ~np.isnan(row)
        if ok.sum() < 2:
            return row.copy()
        mean, sd = row[ok].mean(), np.std(row[ok], ddof=1)
        return np.clip(row, mean - sd * k, sd * k + mean)
    return by_row(data, rule)


def _two_sided(data, p, method, treatment):
    def rule(row):
        ok = ~np.isnan(row)
        lo = np.quantile(row[ok], p, method=method)
        hi = np.quantile(row[ok], 1.0 - p, method=method)
        if treatment == "clip":
            return np.clip(row, lo, hi) if lo <= hi else np.where(row < lo, lo, hi)
        return np.where((row >= lo) & (row <= hi), row, np.nan)
    return by_row(data, rule)


def _make(method, treatment):
    def ref(self, data):
        return _two_sided(data, float(self._p), method, treatment)
    return ref


batch_reference_remove_percentile_linear_both_sides = _make("linear", "remove")
batch_reference_remove_percentile_nearest_both_sides = _make("nearest", "remove")
batch_reference_clip_percentile_linear_both_sides = _make("linear", "clip")
batch_reference_clip_percentile_nearest_both_sides = _make("nearest", "clip")
batch_reference_retain_percentile_linear_both_sides = _make("linear", "retain")
batch_reference_retain_percentile_nearest_both_sides = _make("nearest", "retain")


def batch_reference_one_side_percentile(self, data):
    p = float(self._p)
    method = "linear" if self._method == "linear" else "nearest"
    greater = self._side == "greater"

    def rule(row):
        ok = ~np.isnan(row)
        b = np.quantile(row[ok], p, method=method)
        if self._mode == "remove":
            keep = (row <= b) if greater else (row >= b)
            return np.where(ok & keep, row, np.nan)
        if self._mode == "clip":
            return np.where((row > b) if greater else (row < b), b, row)
        keep = (row >= b) if greater else (row <= b)
        return np.where(ok & keep, row, np.nan)
    return by_row(data, rule)
