"""A reduction row over 50 signals x N = 2000 instruments: the volatility and
quality reductions against the numpy code a user would write for the same rows
(rolling sums kept by hand, weights, combination with missing values as 0)."""

import argparse

import numpy as np

from _timing import best_of
from brindlecap.functions.reductions._kernels_35 import statistical_quality_ff249d
from brindlecap.functions.reductions._kernels_54 import statistical_volatility_f7e034


def numpy_volatility(F, pnl, window):
    T, A, N = F.shape
    ring = np.zeros((A, window))
    s = np.zeros(A)
    q = np.zeros(A)
    out = np.empty((T, N))
    for t in range(T):
        slot = t % window
        old = ring[:, slot].copy()
        ring[:, slot] = pnl[t]
        s += pnl[t] - (old if t >= window else 0.0)
        q += pnl[t] ** 2 - (old ** 2 if t >= window else 0.0)
        if t + 1 < window:
            out[t] = np.nan
            continue
        mean = s / window
        var = (q / window - mean * mean) * window / (window - 1)
        with np.errstate(divide="ignore", invalid="ignore"):
            raw = np.where(np.isfinite(var) & (var > 0), 1.0 / np.sqrt(np.where(var > 0, var, 1.0)), 0.0)
        total = raw.sum()
        w = raw / total if total != 0 and np.isfinite(total) else np.full(A, 1.0 / A)
        out[t] = w @ np.nan_to_num(F[t], nan=0.0, posinf=0.0, neginf=0.0)
    return out


def numpy_quality(F, pnl, ws, wt):
    T, A, N = F.shape
    ring = np.zeros((A, ws))
    tring = np.zeros((A, wt))
    s = np.zeros(A)
    q = np.zeros(A)
    ts = np.zeros(A)
    prev = np.full((A, N), np.nan)
    out = np.empty((T, N))
    min_periods = max(ws - 1, wt) + 1
    for t in range(T):
        old = ring[:, t % ws].copy()
        ring[:, t % ws] = pnl[t]
        s += pnl[t] - (old if t >= ws else 0.0)
        q += pnl[t] ** 2 - (old ** 2 if t >= ws else 0.0)
        turn = np.abs(F[t] - prev).sum(axis=1) if t > 0 else np.zeros(A)
        oldt = tring[:, t % wt].copy()
        tring[:, t % wt] = turn
        ts += turn - (oldt if t >= wt else 0.0)
        prev = F[t]
        if t + 1 < min_periods:
            out[t] = np.nan
            continue
        mean = s / ws
        var = (q / ws - mean * mean) * ws / (ws - 1)
        sd = np.sqrt(np.where(var > 0, var, 0.0))
        with np.errstate(divide="ignore", invalid="ignore"):
            sharpe = np.where(sd > 0, mean / sd, 0.0)
            avg = ts / wt
            qual = np.where(sharpe > 0, np.where(avg > 0, sharpe / avg, sharpe), 0.0)
        qual = np.where(np.isfinite(qual) & (qual > 0), qual, 0.0)
        total = qual.sum()
        w = qual / total if total != 0 and np.isfinite(total) else np.full(A, 1.0 / A)
        out[t] = w @ np.nan_to_num(F[t], nan=0.0, posinf=0.0, neginf=0.0)
    return out


def run_reduction(make, F, pnl):
    r = make()
    out = np.empty((F.shape[0], F.shape[2]))
    for t in range(F.shape[0]):
        r(F[t], out[t], pnl[t])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200)
    ap.add_argument("--signals", type=int, default=50)
    ap.add_argument("--n", type=int, default=2000)
    ap.add_argument("--repeat", type=int, default=5)
    a = ap.parse_args()
    rng = np.random.default_rng(0)
    F = rng.normal(size=(a.rows, a.signals, a.n))
    F[rng.random(F.shape) < 0.05] = np.nan
    pnl = rng.normal(0.01, 1.0, (a.rows, a.signals))
    cases = [
        ("volatility (window 20)", lambda: run_reduction(lambda: statistical_volatility_f7e034(20, True, a.n, a.signals), F, pnl),
         lambda: numpy_volatility(F, pnl, 20)),
        ("quality (windows 20, 20)", lambda: run_reduction(lambda: statistical_quality_ff249d(20, 20, a.n, a.signals), F, pnl),
         lambda: numpy_quality(F, pnl, 20, 20)),
    ]
    print(f"{a.rows} rows x {a.signals} signals x N = {a.n}, best of {a.repeat}")
    print("| reduction | ours us/row | numpy us/row | ratio |")
    print("|---|---:|---:|---:|")
    for label, ours, ref in cases:
        np.testing.assert_allclose(ours(), ref(), rtol=1e-7, atol=1e-9, equal_nan=True)
        t_ours = best_of(ours, a.repeat) / a.rows * 1e6
        t_ref = best_of(ref, a.repeat) / a.rows * 1e6
        print(f"| {label} | {t_ours:.1f} | {t_ref:.1f} | {t_ours / t_ref:.2f}x |")


if __name__ == "__main__":
    main()
