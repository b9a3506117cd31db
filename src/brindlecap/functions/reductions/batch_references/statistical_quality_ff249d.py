"""Whole-run reference of the quality reduction, recomputed with numpy over
explicit windows (no running sums)."""

import numpy as np


def _quality_weights(pnl_window, turnover_window):
    a = pnl_window.shape[0]
    s = pnl_window.shape[1]
    weights = np.zeros(a)
    for k in range(a):
        x = pnl_window[k]
        sharpe = 0.0
        if np.all(np.isfinite(x)):
            mean = x.mean()
            var = x.var(ddof=1) if s > 1 else 0.0
            sd = np.sqrt(var) if var > 0 else 0.0
            sharpe = mean / sd if sd > 0 else 0.0
        avg_t = turnover_window[k].mean()
        quality = 0.0
        if np.isfinite(sharpe) and sharpe > 0:
            quality = sharpe / avg_t if avg_t > 0 else sharpe
        weights[k] = quality if np.isfinite(quality) and quality > 0 else 0.0
    total = weights.sum()
    if total == 0 or not np.isfinite(total):
        return np.full(a, 1.0 / a)
    return weights / total


def statistical_quality_ff249d_batch_reference(all_filtration_data, all_output_data, all_signal_pnl_data,
                                               sharpe_window=60, turnover_window=60):
    """Output rows for a run: ``all_filtration_data`` (T, A, N), ``all_signal_pnl_data``
    (T, A); rows before the warm-up ends are NaN. Written into ``all_output_data``
    (T, N) and returned."""
    f = np.asarray(all_filtration_data, dtype=np.float64)
    pnl = np.asarray(all_signal_pnl_data, dtype=np.float64)
    out = np.asarray(all_output_data)
    t_rows, a, _ = f.shape
    min_periods = max(sharpe_window - 1, turnover_window) + 1
    turnover = np.zeros((t_rows, a))
    for t in range(1, t_rows):
        turnover[t] = np.abs(f[t] - f[t - 1]).sum(axis=1)
    for t in range(t_rows):
        if a == 1:
            out[t] = f[t, 0]
            continue
        if t + 1 < min_periods:
            out[t] = np.nan
            continue
        w = _quality_weights(pnl[t + 1 - sharpe_window:t + 1].T, turnover[t + 1 - turnover_window:t + 1].T)
        clean = np.where(np.isfinite(f[t]), f[t], 0.0)
        out[t] = w @ clean
    return out
