"""Cross-sectional and group operators row by row, and the whole-matrix rank,
against the whole-matrix code a user would write instead, in one run.

Per row: a T x N matrix (5% NaN) through the operator's __call__ one row at a
time (the whole call protocol, each output row stored), against peers that
take the whole matrix at once: `bottleneck.nanrankdata` along rows over the
counts and pandas `rank(axis=1, pct=True)` for the rank; bottleneck and numpy
row means and deviations and pandas for the z-score; numpy's
`nanpercentile` and pandas `quantile` along rows, then a clip, for the
percentile clip; one `np.bincount` over the whole matrix (sums and counts per
(row, group)) and pandas `groupby` on the long frame for the group demean
(100 groups). Whole-matrix rank: our
`batch_apply` against `bottleneck.nanrankdata` and scipy's `rankdata`.
Figures are microseconds per row (whole-matrix time over T); rounds are
interleaved and the best of each contender kept.

    .venv/bin/python benchmarks/bench_xsec.py [--T 2000] [--N 200 2000] [--rounds 3]
"""

import argparse

import numpy as np
import pandas as pd
from scipy.stats import rankdata

from _peers import bincount_demean, bottleneck_row_pct_rank, bottleneck_row_zscore
from _timing import RowContext, interleaved

from brindlecap.functions.rotations import _kernels_14, _kernels_26, _kernels_27, _kernels_36


def row_by_row(make, x, ctx, *extra):
    def run():
        op = make()
        out = np.empty(x.shape)
        for t in range(x.shape[0]):
            ctx.current_day_index = t
            out[t] = op(x[t], *(e[t] for e in extra), context=ctx)
        return out
    return run


def cases(x, g, n_groups):
    ctx = RowContext(np.ones(x.shape, dtype=bool))
    frame = pd.DataFrame(x)
    long = pd.DataFrame({"t": np.repeat(np.arange(x.shape[0]), x.shape[1]),
                         "g": g.ravel().astype(np.int64), "x": x.ravel()})

    def pclip():
        lo, hi = np.nanpercentile(x, [5.0, 95.0], axis=1)
        return np.clip(x, lo[:, None], hi[:, None])

    return [
        ("rank", row_by_row(lambda: _kernels_36.latitudinal_rank_688068(), x, ctx), {
            "bottleneck nanrankdata": lambda: bottleneck_row_pct_rank(x),
            "pandas rank(axis=1, pct)": lambda: frame.rank(axis=1, pct=True)}),
        ("z-score", row_by_row(lambda: _kernels_27.latitudinal_normalize_092871(), x, ctx), {
            "bottleneck nanmean/nanstd": lambda: bottleneck_row_zscore(x),
            "numpy nanmean/nanstd": lambda: (x - np.nanmean(x, axis=1, keepdims=True))
            / np.nanstd(x, axis=1, ddof=1, keepdims=True),
            "pandas axis=1": lambda: frame.sub(frame.mean(axis=1), axis=0).div(frame.std(axis=1), axis=0)}),
        ("percentile clip 5%", row_by_row(lambda: _kernels_14.latitudinal_clip_e6dc5d(p=0.05), x, ctx), {
            "numpy nanpercentile": pclip,
            "pandas quantile(axis=1)": lambda: frame.clip(frame.quantile(0.05, axis=1),
                                                          frame.quantile(0.95, axis=1), axis=0)}),
        (f"group demean ({n_groups} groups)",
         row_by_row(lambda: _kernels_26.collection_normalize_7a2b44(), x, ctx, g), {
             "numpy bincount (whole matrix)": lambda: bincount_demean(x, g, n_groups),
             "pandas groupby(t, g)": lambda: long["x"] - long.groupby(["t", "g"])["x"].transform("mean")}),
        ("whole-matrix rank", lambda: _kernels_36.batch_apply_3aa57128a46b(x), {
            "bottleneck nanrankdata": lambda: bottleneck_row_pct_rank(x),
            "scipy rankdata(axis=1, omit)": lambda: rankdata(x, axis=1, nan_policy="omit")
            / np.sum(~np.isnan(x), axis=1, keepdims=True)}),
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--T", type=int, default=2000)
    ap.add_argument("--N", type=int, nargs="+", default=[200, 2000])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--groups", type=int, default=100)
    args = ap.parse_args()
    rng = np.random.default_rng(7)
    print(f"T={args.T}, 5% NaN, best of {args.rounds} interleaved rounds; microseconds per row")
    print("| case | N | ours | best peer | best peer is | ours / best peer | every peer |")
    print("|---|---:|---:|---:|---|---:|---|")
    for n in args.N:
        x = rng.normal(size=(args.T, n))
        x[rng.random(x.shape) < 0.05] = np.nan
        g = rng.integers(0, args.groups, x.shape).astype(np.float64)
        for name, mine, peers in cases(x, g, args.groups):
            best = interleaved({"ours": mine, **peers}, args.rounds)
            us = {k: v / args.T * 1e6 for k, v in best.items()}
            peer = min(peers, key=lambda p: best[p])
            every = ", ".join(f"{p} {us[p]:.1f}" for p in peers)
            print(f"| {name} | {n} | {us['ours']:.1f} | {us[peer]:.1f} | {peer} | "
                  f"{best['ours'] / best[peer]:.2f} | {every} |")


if __name__ == "__main__":
    main()
