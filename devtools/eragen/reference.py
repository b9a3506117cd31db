"""A plain numpy backtest of rank signals, used to calibrate generated eras.

It is deliberately simple and independent of the package: cross-sectional
ranks of the signal inside the universe, demeaned and scaled to a gross of
one, held for `shift` rows; gross PnL is the NaN-skipping sum of lagged
weights times returns. Statistics cover the epoch rows only.
"""

from __future__ import annotations

import numpy as np


def rank_weights(signal: np.ndarray, mask: np.ndarray, rank_rows=None) -> np.ndarray:
    """Per row: average ranks of the finite members, demeaned, gross 1.
    `rank_rows(x)` may stand in for pandas' average ranks along rows (NaN
    kept), e.g. a faster library's."""
    x = np.where(np.isfinite(signal) & (mask != 0) & np.isfinite(mask), signal, np.nan)
    if rank_rows is None:
        import pandas as pd

        ranks = pd.DataFrame(x).rank(axis=1, method="average").to_numpy()
    else:
        ranks = rank_rows(x)
    count = np.isfinite(ranks).sum(axis=1, keepdims=True)
    with np.errstate(invalid="ignore", divide="ignore"):
        centred = ranks - np.nanmean(np.where(count > 0, ranks, 0.0), axis=1, keepdims=True)
        gross = np.nansum(np.abs(centred), axis=1, keepdims=True)
        weights = centred / gross
    weights[~np.isfinite(weights) | (count < 2)] = 0.0
    return weights


def smooth(signal: np.ndarray, window: int) -> np.ndarray:
    """Trailing mean over `window` rows, NaN until the window has a value."""
    out = np.full_like(signal, np.nan)
    for t in range(signal.shape[0]):
        block = signal[max(0, t - window + 1) : t + 1]
        finite = np.isfinite(block)
        count = finite.sum(axis=0)
        total = np.where(finite, block, 0.0).sum(axis=0)
        out[t] = np.where(count > 0, total / np.maximum(count, 1), np.nan)
    return out


def gross_pnl(weights: np.ndarray, returns: np.ndarray, shift: int = 1) -> np.ndarray:
    pnl = np.zeros(weights.shape[0])
    prod = weights[:-shift] * returns[shift:]
    pnl[shift:] = np.nansum(prod, axis=1)
    return pnl


def stats(weights: np.ndarray, pnl: np.ndarray, *, start: int, ann: float) -> dict:
    p = pnl[start:]
    std = p.std()
    sharpe = float(p.mean() / std * np.sqrt(ann)) if std > 0 else 0.0
    turnover = np.abs(np.diff(weights, axis=0)).sum(axis=1)
    cum = np.cumsum(p)
    drawdown = float(np.max(np.maximum.accumulate(np.concatenate([[0.0], cum]))[1:] - cum))
    return {
        "sharpe": sharpe,
        "avg_turnover": float(turnover[start - 1 :].mean()),
        "drawdown": drawdown,
        "max_weight": float(np.abs(weights[start:]).max()),
        "abs_weight_sum_mean": float(np.abs(weights[start:]).sum(axis=1).mean()),
        "delta_exposure": float(np.abs(weights[start:].sum(axis=1)).max()),
    }


def correlation(a: np.ndarray, b: np.ndarray, *, start: int) -> float:
    x, y = a[start:], b[start:]
    if x.std() == 0 or y.std() == 0:
        return 0.0
    return float(np.corrcoef(x, y)[0, 1])
