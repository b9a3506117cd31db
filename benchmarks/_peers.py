"""Whole-matrix code a user would write for the cross-sectional families,
shared by the benchmarks that compare against it: one call over a (T, N)
matrix, every row at once."""

import numpy as np


def bincount_demean(x, groups, n_groups):
    """x minus the mean of the present values of its (row, group), NaN where x
    is NaN: one `bincount` of sums and one of counts over the whole matrix."""
    t_len = x.shape[0]
    flat = (np.arange(t_len)[:, None] * n_groups + groups.astype(np.int64)).ravel()
    ok = ~np.isnan(x).ravel()
    sums = np.bincount(flat[ok], weights=x.ravel()[ok], minlength=t_len * n_groups)
    counts = np.bincount(flat[ok], minlength=t_len * n_groups)
    with np.errstate(invalid="ignore", divide="ignore"):
        return x - (sums / counts)[flat].reshape(x.shape)


def bottleneck_row_zscore(x, ddof=1):
    import bottleneck as bn

    return (x - bn.nanmean(x, axis=1)[:, None]) / bn.nanstd(x, axis=1, ddof=ddof)[:, None]


def bottleneck_row_pct_rank(x):
    """Each row's average ranks of its present values over their count."""
    import bottleneck as bn

    return bn.nanrankdata(x, axis=1) / (~np.isnan(x)).sum(axis=1, keepdims=True)
