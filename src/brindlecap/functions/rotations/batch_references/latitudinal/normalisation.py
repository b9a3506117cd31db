"""Whole-matrix reference of the liquidity-tier rescaling."""

import math

import numpy as np


def batch_reference_liquidity_tiers(self, data_weights, data_ranks):
    w = np.asarray(data_weights, dtype=np.float64)
    r = np.asarray(data_ranks, dtype=np.float64)
    pct = np.asarray(self._tier_percent, dtype=np.float64)
    tw = np.asarray(self._tier_weight, dtype=np.float64)
    out = np.full(w.shape, np.nan)
    for t in range(w.shape[0]):
        cols = np.flatnonzero(~np.isnan(w[t]) & ~np.isnan(r[t]))
        n = cols.size
        if n == 0:
            continue
        cols = cols[np.argsort(r[t][cols], kind="mergesort")]
        ranks = r[t][cols]
        start, used = 0, 0.0
        groups = []
        for p, target in zip(pct.tolist(), tw.tolist()):
            size = n * p
            if not math.isfinite(size) or math.ceil(size) < 1:
                break
            size = min(math.ceil(size), n - start)
            if size < 1:
                break
            while start + size < n and ranks[start + size] == ranks[start + size - 1]:
                size += 1
            groups.append((cols[start:start + size], target))
            start += size
            used += target
            if start >= n:
                break
        if start < n:
            groups.append((cols[start:], max(0.0, 1.0 - used)))
        for g, target in groups:
            s = np.abs(w[t][g]).sum()
            out[t][g] = 0.0 if s == 0 else w[t][g] / s * target
    return out
