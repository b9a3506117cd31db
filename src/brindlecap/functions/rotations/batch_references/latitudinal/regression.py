"""Whole-matrix references of the cross-sectional regression statistics."""

import numpy as np


def _rows(data_y, data_x, rule):
    y = np.asarray(data_y, dtype=np.float64)
    x = np.asarray(data_x, dtype=np.float64)
    out = np.full(y.shape, np.nan)
    for t in range(y.shape[0]):
        ok = ~np.isnan(y[t]) & ~np.isnan(x[t])
        if ok.sum() < 2:
            continue
        res = rule(y[t][ok], x[t][ok])
        if res is not None:
            out[t][ok] = res
    return out


def _line(yv, xv):
    cov = np.cov(xv, yv, ddof=1)
    if cov[0, 0] == 0:
        return None
    beta = cov[0, 1] / cov[0, 0]
    return beta, yv.mean() - xv.mean() * beta, cov


def batch_reference_covariance(self, data_y, data_x):
    return _rows(data_y, data_x, lambda yv, xv: np.cov(xv, yv, ddof=1)[0, 1])


def batch_reference_correlation(self, data_y, data_x):
    def rule(yv, xv):
        c = np.cov(xv, yv, ddof=1)
        d = np.sqrt(c[0, 0]) * np.sqrt(c[1, 1])
        return None if d == 0 else c[0, 1] / d
    return _rows(data_y, data_x, rule)


def _from_line(pick):
    def ref(self, data_y, data_x):
        def rule(yv, xv):
            line = _line(yv, xv)
            return None if line is None else pick(yv, xv, *line)
        return _rows(data_y, data_x, rule)
    return ref


batch_reference_regression_beta = _from_line(lambda y, x, b, a, c: b)
batch_reference_regression_alpha = _from_line(lambda y, x, b, a, c: a)
batch_reference_regression_y_est = _from_line(lambda y, x, b, a, c: b * x + a)
batch_reference_regression_error = _from_line(lambda y, x, b, a, c: y - (b * x + a))
batch_reference_regression_r_squared = _from_line(
    lambda y, x, b, a, c: None if c[1, 1] == 0 else c[0, 1] ** 2 / (c[1, 1] * c[0, 0]))


def _through_origin(orthogonal):
    def ref(self, data_y, data_x):
        def rule(yv, xv):
            sxx = np.dot(xv, xv)
            if sxx == 0:
                return yv if orthogonal else np.zeros_like(yv)
            c = np.dot(xv, yv) / sxx
            return yv - c * xv if orthogonal else c * xv
        return _rows(data_y, data_x, rule)
    return ref


batch_reference_orthogonal_idempotent_map = _through_origin(True)
batch_reference_idempotent_map = _through_origin(False)
