"""Whole-array references of the two-input regression operators.

Each function takes the operator (for its window and parameters) and the
(T, N) matrices A and B, and returns the (T, N) matrix the operator gives row
by row: every row's statistic recomputed from the rows of its trailing window
with plain numpy, independently of the streaming kernels' running sums.
Infinities count as missing, as they do once the call protocol has
converted them.
"""

import numpy as np

__all__ = [
    "longitudinal_regression_f8740c_batch_reference",
    "longitudinal_regression_6bfc1a_batch_reference",
    "longitudinal_regression_43cbc1_batch_reference",
    "longitudinal_regression_6f3587_batch_reference",
    "longitudinal_regression_8cb8bf_batch_reference",
    "longitudinal_regression_1703c2_batch_reference",
    "longitudinal_regression_5b2afa_batch_reference",
    "longitudinal_regression_589394_batch_reference",
    "longitudinal_regression_01604d_batch_reference",
    "longitudinal_regression_8bc2ff_batch_reference",
    "longitudinal_regression_f5129e_batch_reference",
    "longitudinal_regression_7d7916_batch_reference",
    "longitudinal_regression_fb5674_batch_reference",
    "longitudinal_regression_31ba97_batch_reference",
    "longitudinal_regression_34666d_batch_reference",
    "longitudinal_regression_206a2b_batch_reference",
    "longitudinal_regression_611999_batch_reference",
]

_METRICS = ("covariance", "correlation", "beta", "alpha", "y_est", "error", "r_squared",
            "projection", "neutralization")


def _matrix(data):
    x = np.array(data, dtype=np.float64, copy=True)
    if x.ndim == 1:
        x = x[:, None]
    x[~np.isfinite(x)] = np.nan
    return x


def _pair_fit(ya, xb):
    """Means, sample variances and covariance of the pairs where both are present."""
    ok = ~np.isnan(ya) & ~np.isnan(xb)
    n = int(ok.sum())
    if n < 2:
        return n, np.nan, np.nan, np.nan, np.nan, np.nan
    y, x = ya[ok], xb[ok]
    my, mx = y.mean(), x.mean()
    var_y = ((y - my) ** 2).sum() / (n - 1)
    var_x = ((x - mx) ** 2).sum() / (n - 1)
    cov = ((y - my) * (x - mx)).sum() / (n - 1)
    return n, my, mx, var_y, var_x, cov


def _rolling_pairwise_regression_reference(instance, data_a, data_b, metric):
    if metric not in _METRICS:
        raise ValueError("Unknown pairwise regression batch metric " + repr(metric))
    a, b = _matrix(data_a), _matrix(data_b)
    w = int(instance.window)
    t_len, n_cols = a.shape
    out = np.full((t_len, n_cols), np.nan)
    for t in range(t_len):
        lo = max(0, t - w + 1)
        for i in range(n_cols):
            at, bt = a[t, i], b[t, i]
            if np.isnan(at) or np.isnan(bt):
                continue
            n, ma, mb, var_a, var_b, cov = _pair_fit(a[lo:t + 1, i], b[lo:t + 1, i])
            if n < 2:
                continue
            sd = np.sqrt(max(var_a, 0.0)) * np.sqrt(max(var_b, 0.0))
            corr = cov / sd if sd > 0 else np.nan
            beta = cov / var_b if var_b > 0 else np.nan
            alpha = ma - beta * mb
            value = {
                "covariance": cov,
                "correlation": corr,
                "beta": beta,
                "alpha": alpha,
                "y_est": alpha + beta * bt,
                "error": at - (alpha + beta * bt),
                "r_squared": corr * corr,
                "projection": beta * bt,
                "neutralization": at - beta * bt,
            }[metric]
            out[t, i] = value
    return out


def _metric_reference(metric):
    def reference(instance, *data_args):
        return _rolling_pairwise_regression_reference(instance, data_args[0], data_args[1],
                                                      metric)
    return reference


longitudinal_regression_f8740c_batch_reference = _metric_reference("covariance")
longitudinal_regression_6bfc1a_batch_reference = _metric_reference("correlation")
longitudinal_regression_43cbc1_batch_reference = _metric_reference("beta")
longitudinal_regression_6f3587_batch_reference = _metric_reference("alpha")
longitudinal_regression_8cb8bf_batch_reference = _metric_reference("y_est")
longitudinal_regression_1703c2_batch_reference = _metric_reference("error")
longitudinal_regression_5b2afa_batch_reference = _metric_reference("r_squared")
longitudinal_regression_589394_batch_reference = _metric_reference("projection")
longitudinal_regression_01604d_batch_reference = _metric_reference("neutralization")


def _co_moment(instance, data_args, power):
    a, b = _matrix(data_args[0]), _matrix(data_args[1])
    w = int(instance.window)
    t_len, n_cols = a.shape
    out = np.full((t_len, n_cols), np.nan)
    for t in range(t_len):
        lo = max(0, t - w + 1)
        for i in range(n_cols):
            if np.isnan(a[t, i]) or np.isnan(b[t, i]):
                continue
            ya, xb = a[lo:t + 1, i], b[lo:t + 1, i]
            ok = ~np.isnan(ya) & ~np.isnan(xb)
            n = int(ok.sum())
            if n < 3:
                continue
            da, db = ya[ok] - ya[ok].mean(), xb[ok] - xb[ok].mean()
            sa = np.sqrt((da * da).mean())
            sb = np.sqrt((db * db).mean())
            den = sa * sb ** power
            if den <= 1e-12:
                continue
            out[t, i] = (da * db ** power).mean() / den
    return out


def longitudinal_regression_8bc2ff_batch_reference(instance, *data_args):
    """Non-streaming ground truth for longitudinal_regression_8bc2ff: E[(A-uA)(B-uB)^2]/(sA*sB^2)."""
    return _co_moment(instance, data_args, 2)


def longitudinal_regression_f5129e_batch_reference(instance, *data_args):
    """Non-streaming ground truth for longitudinal_regression_f5129e: E[(A-uA)(B-uB)^3]/(sA*sB^3)."""
    return _co_moment(instance, data_args, 3)


def longitudinal_regression_7d7916_batch_reference(instance, *data_args):
    """Non-streaming ground truth for longitudinal_regression_7d7916: mean(A)/mean(B)."""
    a, b = _matrix(data_args[0]), _matrix(data_args[1])
    w = int(instance.window)
    t_len, n_cols = a.shape
    out = np.full((t_len, n_cols), np.nan)
    for t in range(t_len):
        lo = max(0, t - w + 1)
        wa, wb = a[lo:t + 1], b[lo:t + 1]
        nobs_a = (~np.isnan(wa)).sum(axis=0)
        nobs_b = (~np.isnan(wb)).sum(axis=0)
        mean_a = np.nansum(wa, axis=0) / np.where(nobs_a > 0, nobs_a, 1)
        mean_b = np.nansum(wb, axis=0) / np.where(nobs_b > 0, nobs_b, 1)
        with np.errstate(divide="ignore", invalid="ignore"):
            ratio = np.where(mean_b != 0, mean_a / mean_b, np.nan)
        bad = (nobs_a < 1) | (nobs_b < 1) | np.isnan(a[t]) | np.isnan(b[t])
        out[t] = np.where(bad, np.nan, ratio)
    return out


def longitudinal_regression_fb5674_batch_reference(instance, *data_args):
    """Non-streaming ground truth for longitudinal_regression_fb5674: alpha + beta * X[t] of Y[s]
    regressed on X[s - window_fwd]."""
    y, x = _matrix(data_args[0]), _matrix(data_args[1])
    total = int(getattr(instance, "_total_window", instance.window))
    f = int(getattr(instance, "_window_fwd", 0))
    w = int(instance.window)
    if total < 2:
        return np.where(np.isnan(y) | np.isnan(x), np.nan, y)
    t_len, n_cols = y.shape
    out = np.full((t_len, n_cols), np.nan)
    for t in range(t_len):
        if t < f:
            continue
        lo = max(t - f - w + 1, 0) + f if f > 0 else max(t - w + 1, 0)
        for i in range(n_cols):
            if np.isnan(y[t, i]) or np.isnan(x[t, i]):
                continue
            ys = y[lo:t + 1, i]
            xs = x[lo - f:t + 1 - f, i]
            n, my, mx, _, var_x, cov = _pair_fit(ys, xs)
            if n < 2:
                continue
            beta = cov / var_x if var_x > 0 else np.nan
            out[t, i] = (my - beta * mx) + beta * x[t, i]
    return out


def longitudinal_regression_31ba97_batch_reference(instance, *data_args):
    """Non-streaming ground truth for longitudinal_regression_31ba97: GM - AM of the current
    values' rolling time-series ranks."""
    a, b = _matrix(data_args[0]), _matrix(data_args[1])
    w = int(instance.window)
    t_len, n_cols = a.shape

    def rank(col, t):
        v = col[t]
        kept = col[max(0, t - w + 1):t + 1]
        kept = kept[~np.isnan(kept)]
        if np.isnan(v) or kept.size <= 1:
            return np.nan
        return (kept < v).sum() / (kept.size - 1)

    out = np.full((t_len, n_cols), np.nan)
    for t in range(t_len):
        for i in range(n_cols):
            ra, rb = rank(a[:, i], t), rank(b[:, i], t)
            if np.isnan(ra) or np.isnan(rb):
                continue
            out[t, i] = np.sqrt(ra * rb) - (ra + rb) / 2.0
    return out


def _extreme_ratio(instance, data_args, extreme):
    if len(data_args) != 2:
        raise ValueError("expected two data arrays (A, B), got " + str(len(data_args)))
    a, b = _matrix(data_args[0]), _matrix(data_args[1])
    w = int(instance.window)
    t_len, n_cols = a.shape
    out = np.full((t_len, n_cols), np.nan)
    for t in range(t_len):
        lo = max(0, t - w + 1)
        for i in range(n_cols):
            if np.isnan(a[t, i]) or np.isnan(b[t, i]):
                continue
            wa = a[lo:t + 1, i][~np.isnan(a[lo:t + 1, i])]
            wb = b[lo:t + 1, i][~np.isnan(b[lo:t + 1, i])]
            if wa.size == 0 or wb.size == 0:
                continue
            den = extreme(wb)
            if den == 0:
                continue
            out[t, i] = extreme(wa) / den
    return out


def longitudinal_regression_34666d_batch_reference(instance, *data_args):
    """Non-streaming ground truth for longitudinal_regression_34666d: min(A)/min(B)."""
    return _extreme_ratio(instance, data_args, np.min)


def longitudinal_regression_206a2b_batch_reference(instance, *data_args):
    """Non-streaming ground truth for longitudinal_regression_206a2b: max(A)/max(B)."""
    return _extreme_ratio(instance, data_args, np.max)


def longitudinal_regression_611999_batch_reference(instance, data):
    """Non-streaming ground truth for longitudinal_regression_611999: the sum over the lags
    i = 1..window of (x[t] - x[t-i]) / i, missing lagged values contributing nothing."""
    x = _matrix(data)
    t_len, n_cols = x.shape
    w = int(instance.window)
    out = np.full((t_len, n_cols), np.nan)
    for t in range(t_len):
        acc = np.zeros(n_cols)
        for lag in range(1, w + 1):
            if t - lag < 0:
                break
            ok = ~np.isnan(x[t]) & ~np.isnan(x[t - lag])
            acc[ok] += (x[t, ok] - x[t - lag, ok]) / lag
        out[t] = np.where(np.isnan(x[t]), np.nan, acc)
    return out
