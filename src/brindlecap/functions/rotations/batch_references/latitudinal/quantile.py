"""Whole-matrix references of the cross-sectional median and percentiles."""

import numpy as np

from ._rows import broadcast, by_row


def batch_reference_median(self, data):
    return by_row(data, lambda row: broadcast(row, np.nanmedian(row)))


def batch_reference_percentile_linear(self, data):
    q = float(self._percentile)
    return by_row(data, lambda row: broadcast(row, np.nanquantile(row, q, method="linear")))


def batch_reference_percentile_nearest(self, data):
    q = float(self._percentile)
    return by_row(data, lambda row: broadcast(row, np.nanquantile(row, q, method="nearest")))
