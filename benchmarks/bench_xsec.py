"""Cross-sectional and group operators against the numpy / pandas code a user
would write for the same row, and the whole-matrix rank against numpy/scipy.

Per-row: one row of N values (5% NaN) through the operator's __call__ (the
whole call protocol) against the numpy equivalent computed per row. Group
demean: 100 groups, against pandas groupby().transform and a numpy bincount
formulation. Whole-matrix rank: T x N against scipy.stats.rankdata(axis=1,
nan_policy="omit") divided by the row counts, and an argsort-based numpy
version with ties averaged.

    .venv/bin/python benchmarks/bench_xsec.py [--repeat 7]
"""

import argparse
import sys
from pathlib import Path

import numpy as np
import pandas as pd
from scipy.stats import rankdata

sys.path.insert(0, str(Path(__file__).parent))
from _timing import best_of  # noqa: E402

from brindlecap.functions.rotations import _kernels_14, _kernels_26, _kernels_27, _kernels_36  # noqa: E402


class Ctx:
    def __init__(self, n):
        self.universe_mask = np.ones((1, n), dtype=bool)
        self.current_day_index = 0


def numpy_rank(x):
    out = np.full(x.shape, np.nan)
    ok = ~np.isnan(x)
    v = x[ok]
    order = np.argsort(v, kind="mergesort")
    s = v[order]
    ranks = np.empty(v.size)
    # Average the 1-based places of each run of equal values.
    edges = np.flatnonzero(np.r_[True, s[1:] != s[:-1], True])
    starts, ends = edges[:-1], edges[1:]
    avg = (starts + 1 + ends) * 0.5
    ranks[order] = np.repeat(avg, ends - starts)
    out[ok] = ranks / v.size
    return out


def numpy_zscore(x):
    return (x - np.nanmean(x)) / np.nanstd(x, ddof=1)


def numpy_pclip(x, p=0.05):
    lo, hi = np.nanpercentile(x, [100 * p, 100 * (1 - p)])
    return np.clip(x, lo, hi)


def per_row(n, repeat, rng):
    x = rng.normal(size=n)
    x[rng.random(n) < 0.05] = np.nan
    ctx = Ctx(n)
    rows = []
    cases = [
        ("rank", _kernels_36.latitudinal_rank_688068(), lambda: numpy_rank(x)),
        ("z-score", _kernels_27.latitudinal_normalize_092871(), lambda: numpy_zscore(x)),
        ("percentile clip", _kernels_14.latitudinal_clip_e6dc5d(p=0.05),
         lambda: numpy_pclip(x)),
    ]
    for name, op, ref in cases:
        op(x, context=ctx)
        loops = 2000
        t_op = best_of(lambda: [op(x, context=ctx) for _ in range(loops)], repeat) / loops
        t_np = best_of(lambda: [ref() for _ in range(loops)], repeat) / loops
        rows.append((f"{name} N={n}", t_op, t_np, "numpy"))
    g = rng.integers(0, 100, n).astype(float)
    op = _kernels_26.collection_normalize_7a2b44()
    op(x, g, context=ctx)
    s = pd.Series(x)
    gi = g.astype(np.int64)

    def pandas_demean():
        return (s - s.groupby(gi).transform("mean")).to_numpy()

    def numpy_demean():
        ok = ~np.isnan(x)
        sums = np.bincount(gi[ok], weights=x[ok], minlength=100)
        cnt = np.bincount(gi[ok], minlength=100)
        with np.errstate(invalid="ignore", divide="ignore"):
            return x - (sums / cnt)[gi]

    loops = 500
    t_op = best_of(lambda: [op(x, g, context=ctx) for _ in range(loops)], repeat) / loops
    t_pd = best_of(lambda: [pandas_demean() for _ in range(loops)], repeat) / loops
    t_nb = best_of(lambda: [numpy_demean() for _ in range(loops)], repeat) / loops
    rows.append((f"group demean (100 groups) N={n}", t_op, t_pd, "pandas groupby"))
    rows.append((f"group demean (100 groups) N={n}", t_op, t_nb, "numpy bincount"))
    return rows


def whole_matrix(T, N, repeat, rng):
    data = rng.normal(size=(T, N))
    data[rng.random((T, N)) < 0.05] = np.nan
    batch = _kernels_36.batch_apply_3aa57128a46b

    def scipy_rank():
        r = rankdata(data, axis=1, nan_policy="omit")
        return r / np.sum(~np.isnan(data), axis=1, keepdims=True)

    def numpy_rows():
        return np.stack([numpy_rank(row) for row in data])

    t_op = best_of(lambda: batch(data), repeat)
    t_sp = best_of(scipy_rank, repeat)
    t_np = best_of(numpy_rows, max(1, repeat // 3))
    return [(f"whole-matrix rank {T}x{N}", t_op, t_sp, "scipy rankdata(axis=1, omit)"),
            (f"whole-matrix rank {T}x{N}", t_op, t_np, "numpy argsort per row")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--T", type=int, default=20000)
    args = ap.parse_args()
    rng = np.random.default_rng(7)
    rows = []
    for n in (200, 2000):
        rows += per_row(n, args.repeat, rng)
    rows += whole_matrix(args.T, 2000, max(1, args.repeat // 2), rng)
    print(f"| case | ours (us) | reference (us) | reference | ratio ours/reference |")
    print("|---|---:|---:|---|---:|")
    for name, a, b, ref in rows:
        print(f"| {name} | {a * 1e6:,.1f} | {b * 1e6:,.1f} | {ref} | {a / b:.2f} |")


if __name__ == "__main__":
    main()
