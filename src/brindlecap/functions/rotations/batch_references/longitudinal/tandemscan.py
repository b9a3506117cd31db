"""Whole-array references of the windowed deviation and change operators.

Each function takes the operator (for its window) and a (T, N) matrix of
rows, and returns the (T, N) matrix the operator gives row by row, every row
recomputed from the rows of its trailing window with plain numpy,
independently of the streaming kernels. Infinities count as missing, as they
do once the call protocol has converted them.
"""

import warnings

import numpy as np

__all__ = [
    "longitudinal_tandemscan_294464_batch_reference",
    "longitudinal_tandemscan_c293b0_batch_reference",
    "longitudinal_tandemscan_a52cb7_batch_reference",
    "longitudinal_tandemscan_87599a_batch_reference",
    "longitudinal_tandemscan_f92898_batch_reference",
    "longitudinal_tandemscan_7e3fd4_batch_reference",
    "longitudinal_tandemscan_e1ea0e_batch_reference",
    "longitudinal_tandemscan_2839ae_batch_reference",
]


def _matrix(data):
    x = np.array(data, dtype=np.float64, copy=True)
    x[~np.isfinite(x)] = np.nan
    return x


def _window_at(data, t, window):
    return data[max(t - window + 1, 0):t + 1]


def _absolute_deviation_reference(instance, data, center_kind, aggregate_kind):
    data = _matrix(data)
    t_len, n_cols = data.shape
    window = int(instance.window)
    out = np.full((t_len, n_cols), np.nan)
    for t in range(t_len):
        win = _window_at(data, t, window)
        nobs = (~np.isnan(win)).sum(axis=0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            if center_kind == "mean":
                center = np.nanmean(win, axis=0)
            elif center_kind == "median":
                center = np.nanmedian(win, axis=0)
            else:
                raise ValueError("Unknown deviation center: " + str(center_kind))
            deviations = np.abs(win - center)
            if aggregate_kind == "mean":
                values = np.nanmean(deviations, axis=0)
            elif aggregate_kind == "median":
                values = np.nanmedian(deviations, axis=0)
            else:
                raise ValueError("Unknown deviation aggregate: " + str(aggregate_kind))
        out[t] = np.where((nobs >= 1) & ~np.isnan(data[t]), values, np.nan)
    return out


def longitudinal_tandemscan_294464_batch_reference(instance, data):
    return _absolute_deviation_reference(instance, data, "mean", "mean")


def longitudinal_tandemscan_c293b0_batch_reference(instance, data):
    return _absolute_deviation_reference(instance, data, "median", "mean")


def longitudinal_tandemscan_a52cb7_batch_reference(instance, data):
    return _absolute_deviation_reference(instance, data, "mean", "median")


def longitudinal_tandemscan_87599a_batch_reference(instance, data):
    return _absolute_deviation_reference(instance, data, "median", "median")


def longitudinal_tandemscan_f92898_batch_reference(instance, data):
    data = _matrix(data)
    t_len, n_cols = data.shape
    window = int(instance.window)
    out = np.full((t_len, n_cols), np.nan)
    for t in range(t_len):
        win = _window_at(data, t, window)
        nobs = (~np.isnan(win)).sum(axis=0)
        total = np.nansum(np.abs(win), axis=0)
        with np.errstate(divide="ignore", invalid="ignore"):
            mean = total / nobs
            ratio = np.abs(data[t]) / mean
        bad = np.isnan(data[t]) | (nobs < 1) | (mean == 0) | ~np.isfinite(ratio)
        out[t] = np.where(bad, np.nan, ratio)
    return out


def _previous_change_value_or_delta(instance, data, mode):
    data = np.asarray(data, dtype=np.float64)
    t_len, n_cols = data.shape
    window = int(instance.window)
    out = np.full((t_len, n_cols), np.nan)
    for j in range(n_cols):
        prev, last_value, last_row = np.nan, np.nan, -1
        for t in range(t_len):
            v = data[t, j]
            if np.isnan(v):
                continue
            if not np.isnan(prev) and v != prev:
                last_value, last_row = prev, t
            prev = v
            if last_row >= 0 and t - last_row < window and not np.isnan(last_value):
                out[t, j] = last_value if mode == "value" else v - last_value
    return out


def longitudinal_tandemscan_7e3fd4_batch_reference(instance, data):
    return _previous_change_value_or_delta(instance, data, "value")


def longitudinal_tandemscan_2839ae_batch_reference(instance, data):
    return _previous_change_value_or_delta(instance, data, "delta")


def longitudinal_tandemscan_e1ea0e_batch_reference(instance, data):
    data = np.asarray(data, dtype=np.float64)
    t_len, n_cols = data.shape
    window = int(instance.window)
    out = np.full((t_len, n_cols), np.nan)
    for j in range(n_cols):
        prev, last_row, steps = np.nan, -1, 0
        for t in range(t_len):
            v = data[t, j]
            if np.isnan(v):
                continue
            if np.isnan(prev):
                steps += 1
            elif v != prev:
                last_row, steps = t, 0
            else:
                steps += 1
            prev = v
            if last_row >= 0 and t - last_row < window:
                out[t, j] = float(steps)
    return out
