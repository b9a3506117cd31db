"""Whole-matrix references of the cross-sectional normalisations."""

import math

import numpy as np

from ._rows import average_ranks, by_row


def _present(row):
    return ~np.isnan(row)


def batch_reference_zscore(self, data):
    def rule(row):
        ok = _present(row)
        out = np.full(row.shape, np.nan)
        if ok.sum() < 2:
            return out
        sd = np.std(row[ok], ddof=1)
        out[ok] = 0.0 if sd == 0 else (row[ok] - row[ok].mean()) / sd
        return out
    return by_row(data, rule)


def batch_reference_demean(self, data):
    return by_row(data, lambda row: row - np.nanmean(row))


def _minmax(row, bounded):
    ok = _present(row)
    out = np.full(row.shape, np.nan)
    lo, hi = row[ok].min(), row[ok].max()
    r = np.zeros(ok.sum()) if hi - lo == 0 else (row[ok] - lo) / (hi - lo)
    out[ok] = np.clip(r, 0.0, 1.0) if bounded else r
    return out


def batch_reference_minmax_resize(self, data):
    return by_row(data, lambda row: _minmax(row, False))


def batch_reference_minmax_resize_bounded(self, data):
    return by_row(data, lambda row: _minmax(row, True))


def _cdf(data, transform):
    def rule(row):
        ok = _present(row)
        m = int(ok.sum())
        out = np.full(row.shape, np.nan)
        if m < 2:
            return out
        # Rank probability: 1/m for the lowest, 1 - 1/m for the highest.
        place = average_ranks(row[ok]) - 1.0
        u = 1.0 / m + place * (m - 2) / (m * (m - 1))
        out[ok] = transform(u)
        return out
    return by_row(data, rule)


def batch_reference_cdf_uniform(self, data):
    return _cdf(data, lambda u: u)


def batch_reference_cdf_gaussian(self, data):
    # scipy on the first call, as the quantile references load it: some
    # 50 MB that a process reading the other references never needs.
    from scipy.stats import norm

    sigma = float(self._sigma)
    return _cdf(data, lambda u: norm.ppf(u) * sigma)


def batch_reference_cdf_cauchy(self, data):
    return _cdf(data, lambda u: np.tan((u - 0.5) * math.pi))
