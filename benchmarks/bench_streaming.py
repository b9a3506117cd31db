"""Every streaming family row by row, against the best whole-matrix peers.

One T x N float64 matrix (5% NaN; a second one for the two-input families),
window W. Ours: one `op(row, context=ctx)` per row through the call protocol,
each returned row stored into a (T, N) result, as the peers' results hold
every row. The peers run over the whole matrix at once:
  - bottleneck `move_*` along time, in C order (T, N) and on the transposed
    F-order layout, each timed;
  - polars on a wide frame (one column per instrument) and on a long frame
    (instrument, value, sorted by instrument then time, `.over(instrument)`),
    with a stated number of threads (POLARS_MAX_THREADS, set before import);
    missing values are polars nulls, converted before timing;
  - pandas `rolling`/`ewm` over a DataFrame of the matrix;
  - numpy where it is what a user would write (cumulative sums for the
    regression, `bincount` and whole-matrix reductions for the
    cross-sectional families).
The floor is one copy of the matrix (`x.copy()`): no row-by-row operator can
store every output row in less. After timing, each peer's values are compared
with ours where ours has a value; the last column names the peers that differ
(a different definition: bias, scale or convention, not a fault of either).
Rounds are interleaved: each round times every contender of a family once,
and the best of the rounds is kept for each. Figures are microseconds per row;
the ratio is ours over the fastest peer (below 1.0: ours is faster).

    .venv/bin/python benchmarks/bench_streaming.py [--t 2000] [--n 2000] [--window 60]
        [--rounds 3] [--polars-threads 2] [--only mean,std]
"""

import argparse
import os
import platform
import sys


def parse():
    ap = argparse.ArgumentParser()
    ap.add_argument("--t", type=int, default=2_000)
    ap.add_argument("--n", type=int, default=2_000)
    ap.add_argument("--window", type=int, default=60)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--polars-threads", type=int, default=2)
    ap.add_argument("--groups", type=int, default=100)
    ap.add_argument("--only", default="", help="comma-separated family names")
    return ap.parse_args()


OPTS = parse()
# polars reads its thread count once, at import
os.environ["POLARS_MAX_THREADS"] = str(OPTS.polars_threads)

import bottleneck as bn  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import polars as pl  # noqa: E402

from _peers import bincount_demean, bottleneck_row_zscore  # noqa: E402
from _timing import RowContext, best_of, interleaved  # noqa: E402

from brindlecap.functions.rotations import _kernels_01 as k_regression  # noqa: E402
from brindlecap.functions.rotations import _kernels_06 as k_deque  # noqa: E402
from brindlecap.functions.rotations import _kernels_08 as k_moments  # noqa: E402
from brindlecap.functions.rotations import _kernels_09 as k_accum  # noqa: E402
from brindlecap.functions.rotations import _kernels_10 as k_sorted  # noqa: E402
from brindlecap.functions.rotations import _kernels_12 as k_ewma  # noqa: E402
from brindlecap.functions.rotations import _kernels_26 as k_group  # noqa: E402
from brindlecap.functions.rotations import _kernels_27 as k_xsec  # noqa: E402


class Data:
    """The matrices and every peer's layout of them, made before timing."""

    def __init__(self, t, n, groups, rng):
        self.t, self.n = t, n
        self.x = rng.standard_normal((t, n))
        self.y = 0.5 * self.x + rng.standard_normal((t, n))
        self.x[rng.random((t, n)) < 0.05] = np.nan
        self.y[rng.random((t, n)) < 0.05] = np.nan
        self.xf = np.asfortranarray(self.x)  # the transposed layout: each column contiguous
        self.yf = np.asfortranarray(self.y)
        self.g = rng.integers(0, groups, (t, n)).astype(np.float64)
        self.groups = groups
        self.ctx = RowContext(np.ones((t, n), dtype=bool))
        self.frame, self.frame_y = pd.DataFrame(self.x), pd.DataFrame(self.y)
        names = [f"c{j}" for j in range(n)]
        self.names = names
        self.wide = pl.DataFrame(self.x, schema=names).fill_nan(None)
        self.wide_xy = pl.concat(
            [self.wide, pl.DataFrame(self.y, schema=[f"d{j}" for j in range(n)]).fill_nan(None)],
            how="horizontal")
        # long: one row per (instrument, time), sorted by instrument then time
        self.long = pl.DataFrame({
            "id": np.repeat(np.arange(n), t),
            "t": np.tile(np.arange(t), n),
            "x": self.xf.ravel(order="F"),
            "y": self.yf.ravel(order="F"),
        }).fill_nan(None)
        # long by time for the cross-sectional families: sorted by time then instrument
        self.long_t = pl.DataFrame({
            "t": np.repeat(np.arange(t), n),
            "g": self.g.ravel().astype(np.int64),
            "x": self.x.ravel(),
        }).fill_nan(None)
        self.pd_long_t = self.long_t.to_pandas()


def ours(d, make, two=False, groups=False):
    """Drives a new operator over every row, storing each output row."""
    def run():
        op = make()
        out = np.empty((d.t, d.n))
        ctx = d.ctx
        for t in range(d.t):
            ctx.current_day_index = t
            if two:
                out[t] = op(d.x[t], d.y[t], context=ctx)
            elif groups:
                out[t] = op(d.x[t], d.g[t], context=ctx)
            else:
                out[t] = op(d.x[t], context=ctx)
        return out
    return run


def bn_both(d, fn):
    """bottleneck along time in C order and on the F-order layout."""
    return {"bottleneck C (T,N)": lambda: fn(d.x), "bottleneck F (T,N)": lambda: fn(d.xf)}


def pl_wide(d, expr):
    return lambda: d.wide.select(expr(pl.all()))


def pl_long(d, expr):
    return lambda: d.long.select(expr(pl.col("x")).over("id"))


def polars_both(d, expr):
    return {"polars wide": pl_wide(d, expr), "polars long": pl_long(d, expr)}


def families(d, w):
    n = d.n
    x, f, fy = d.x, d.frame, d.frame_y
    span_op = k_ewma.longitudinal_ewma_67301c(w, n)
    alpha = float(span_op._alpha)

    def bn_z(a):
        m = bn.move_mean(a, w, min_count=2, axis=0)
        s = bn.move_std(a, w, min_count=2, axis=0, ddof=1)
        return (a - m) / s

    def pd_z():
        r = f.rolling(w, min_periods=2)
        return (f - r.mean()) / r.std()

    def numpy_beta():
        ok = ~(np.isnan(x) | np.isnan(d.y))
        xb, ya = np.where(ok, d.y, 0.0), np.where(ok, x, 0.0)

        def roll(v):
            c = np.cumsum(v, axis=0)
            c[w:] -= c[:-w].copy()
            return c

        cnt, sx, sy, sxy, sxx = roll(ok.astype(float)), roll(xb), roll(ya), roll(xb * ya), roll(xb * xb)
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(cnt >= 2, (sxy - sx * sy / cnt) / (sxx - sx * sx / cnt), np.nan)

    def pl_wide_corr(fn):
        return lambda: d.wide_xy.select(
            [fn(pl.col(f"c{j}"), pl.col(f"d{j}"), window_size=w, min_samples=2) for j in range(n)])

    def pl_long_corr(fn):
        return lambda: d.long.select(fn("x", "y", window_size=w, min_samples=2).over("id"))

    def pl_beta(a, b, window_size, min_samples):
        return (pl.rolling_cov(a, b, window_size=window_size, min_samples=min_samples)
                / b.rolling_var(window_size, min_samples=min_samples))

    # cross-sectional peers over the whole matrix
    def np_xz():
        return (x - np.nanmean(x, axis=1, keepdims=True)) / np.nanstd(x, axis=1, ddof=1, keepdims=True)

    def pd_xz():
        return f.sub(f.mean(axis=1), axis=0).div(f.std(axis=1), axis=0)

    def pl_long_xz():
        c = pl.col("x")
        return d.long_t.select((c - c.mean().over("t")) / c.std().over("t"))

    def pd_demean():
        p = d.pd_long_t
        return p["x"] - p.groupby(["t", "g"])["x"].transform("mean")

    def pl_demean():
        c = pl.col("x")
        return d.long_t.select(c - c.mean().over(["t", "g"]))

    return [
        ("mean", ours(d, lambda: k_accum.longitudinal_accumulators_25c7fb(w, n)), {
            **bn_both(d, lambda a: bn.move_mean(a, w, min_count=1, axis=0)),
            **polars_both(d, lambda e: e.rolling_mean(w, min_samples=1)),
            "pandas": lambda: f.rolling(w, min_periods=1).mean()}),
        ("std", ours(d, lambda: k_accum.longitudinal_accumulators_a5b1f0(w, n)), {
            **bn_both(d, lambda a: bn.move_std(a, w, min_count=2, axis=0, ddof=1)),
            **polars_both(d, lambda e: e.rolling_std(w, min_samples=2)),
            "pandas": lambda: f.rolling(w, min_periods=2).std()}),
        ("z-score", ours(d, lambda: k_accum.longitudinal_accumulators_7e8468(w, n)), {
            **bn_both(d, bn_z),
            **polars_both(d, lambda e: (e - e.rolling_mean(w, min_samples=2))
                          / e.rolling_std(w, min_samples=2)),
            "pandas": pd_z}),
        ("EWMA mean (span W)", ours(d, lambda: k_ewma.longitudinal_ewma_67301c(w, n)), {
            **polars_both(d, lambda e: e.ewm_mean(alpha=alpha, adjust=True, ignore_nulls=False)),
            "pandas": lambda: f.ewm(alpha=alpha).mean()}),
        ("EWMA std (span W)", ours(d, lambda: k_ewma.longitudinal_ewma_e183cc(w, n)), {
            **polars_both(d, lambda e: e.ewm_std(alpha=alpha, adjust=True, ignore_nulls=False)),
            "pandas": lambda: f.ewm(alpha=alpha).std()}),
        ("correlation", ours(d, lambda: k_regression.longitudinal_regression_6bfc1a(w, n), two=True), {
            "polars wide": pl_wide_corr(pl.rolling_corr),
            "polars long": pl_long_corr(pl.rolling_corr),
            "pandas": lambda: f.rolling(w, min_periods=2).corr(fy)}),
        ("regression beta", ours(d, lambda: k_regression.longitudinal_regression_43cbc1(w, n), two=True), {
            "numpy cumsum": numpy_beta,
            "polars wide": lambda: d.wide_xy.select(
                [pl_beta(pl.col(f"c{j}"), pl.col(f"d{j}"), w, 2) for j in range(n)]),
            "polars long": lambda: d.long.select(
                pl_beta(pl.col("x"), pl.col("y"), w, 2).over("id")),
            "pandas": lambda: f.rolling(w, min_periods=2).cov(fy) / fy.rolling(w, min_periods=2).var()}),
        ("kurtosis", ours(d, lambda: k_moments.longitudinal_higher_moments_f7ea35(w, n)), {
            **polars_both(d, lambda e: e.rolling_kurtosis(w, min_samples=4, bias=True)),
            "pandas": lambda: f.rolling(w, min_periods=4).kurt()}),
        ("min", ours(d, lambda: k_deque.longitudinal_deques_b8b74c(w, n)), {
            **bn_both(d, lambda a: bn.move_min(a, w, min_count=1, axis=0)),
            **polars_both(d, lambda e: e.rolling_min(w, min_samples=1)),
            "pandas": lambda: f.rolling(w, min_periods=1).min()}),
        ("max", ours(d, lambda: k_deque.longitudinal_deques_197f1d(w, n)), {
            **bn_both(d, lambda a: bn.move_max(a, w, min_count=1, axis=0)),
            **polars_both(d, lambda e: e.rolling_max(w, min_samples=1)),
            "pandas": lambda: f.rolling(w, min_periods=1).max()}),
        ("rows since max", ours(d, lambda: k_deque.longitudinal_deques_f64ff4(w, n)), {
            **bn_both(d, lambda a: bn.move_argmax(a, w, min_count=1, axis=0))}),
        ("median", ours(d, lambda: k_sorted.longitudinal_quantile_eb2103(w, n)), {
            **bn_both(d, lambda a: bn.move_median(a, w, min_count=1, axis=0)),
            **polars_both(d, lambda e: e.rolling_median(w, min_samples=1)),
            "pandas": lambda: f.rolling(w, min_periods=1).median()}),
        ("quantile 0.9", ours(d, lambda: k_sorted.longitudinal_quantile_462f2a(w, n, 0.9)), {
            **polars_both(d, lambda e: e.rolling_quantile(0.9, "linear", w, min_samples=1)),
            "pandas": lambda: f.rolling(w, min_periods=1).quantile(0.9)}),
        ("rank in window", ours(d, lambda: k_sorted.longitudinal_quantile_f55630(w, n)), {
            **bn_both(d, lambda a: bn.move_rank(a, w, min_count=1, axis=0)),
            **polars_both(d, lambda e: e.rolling_rank(w, min_samples=1)),
            "pandas": lambda: f.rolling(w, min_periods=1).rank()}),
        ("cross-sectional z-score", ours(d, lambda: k_xsec.latitudinal_normalize_092871()), {
            "bottleneck nanmean/nanstd": lambda: bottleneck_row_zscore(x), "numpy nanmean/nanstd": np_xz,
            "polars long over(t)": pl_long_xz, "pandas axis=1": pd_xz}),
        (f"group demean ({d.groups} groups)",
         ours(d, lambda: k_group.collection_normalize_7a2b44(), groups=True), {
             "numpy bincount (whole matrix)": lambda: bincount_demean(x, d.g, d.groups),
             "polars long over(t, g)": pl_demean, "pandas groupby(t, g)": pd_demean}),
    ]


def as_matrix(result, peer, d):
    """A peer's result as a (T, N) array, whatever its layout."""
    if isinstance(result, pl.DataFrame):
        if peer.startswith("polars long over"):  # long by time
            return result.to_series(0).to_numpy().reshape(d.t, d.n)
        if peer.startswith("polars long"):  # long by instrument
            return result.to_series(0).to_numpy().reshape(d.n, d.t).T
        return result.to_numpy()
    if isinstance(result, pd.Series):  # long by time
        return result.to_numpy().reshape(d.t, d.n)
    return np.asarray(result, dtype=np.float64)


def disagreeing(mine, peers, d):
    """The peers whose result differs from ours (relative 1e-6) where ours has
    a value: ours is missing where the current value is, the peers are not."""
    ours = mine()
    here = ~np.isnan(ours)
    out = []
    for p, fn in peers.items():
        theirs = as_matrix(fn(), p, d).astype(np.float64)
        if not np.allclose(ours[here], theirs[here], rtol=1e-6, atol=1e-9):
            out.append(p)
    return out


def main():
    rng = np.random.default_rng(11)
    t_len, w = OPTS.t, OPTS.window
    d = Data(t_len, OPTS.n, OPTS.groups, rng)
    floor = best_of(lambda: d.x.copy(), 5) / t_len
    only = {s.strip() for s in OPTS.only.split(",") if s.strip()}
    print(f"# {platform.processor() or platform.machine()}, {os.cpu_count()} cores, "
          f"load {os.getloadavg()[0]:.1f}; Python {platform.python_version()}, numpy {np.__version__}, "
          f"bottleneck {bn.__version__}, pandas {pd.__version__}, polars {pl.__version__} "
          f"({pl.thread_pool_size()} threads)")
    print(f"# T={t_len} N={d.n} W={w}, 5% NaN, best of {OPTS.rounds} interleaved rounds; "
          f"microseconds per row; floor (one copy of the matrix) {floor * 1e6:.1f} us/row")
    print("| family | ours | best peer | best peer is | ours / best peer | ours / floor | "
          "every peer (us/row) | peers whose values differ |")
    print("|---|---:|---:|---|---:|---:|---|---|")
    for name, mine, peers in families(d, w):
        if only and not any(name.startswith(o) for o in only):
            continue
        best = interleaved({"ours": mine, **peers}, OPTS.rounds)
        per_row = {k: v / t_len * 1e6 for k, v in best.items()}
        peer = min(peers, key=lambda p: best[p])
        others = ", ".join(f"{p} {per_row[p]:.1f}" for p in peers)
        with np.errstate(all="ignore"):
            differ = ", ".join(disagreeing(mine, peers, d)) or "none"
        print(f"| {name} | {per_row['ours']:.1f} | {per_row[peer]:.1f} | {peer} | "
              f"{best['ours'] / best[peer]:.2f} | {per_row['ours'] / (floor * 1e6):.0f} | {others} | "
              f"{differ} |")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
