"""Sorted-window, monotonic-deque and EWMA operators driven row by row,
against bottleneck and pandas.

One T x N float64 matrix (5% NaN), window W, in one run:
  - ours: one `op(row, context=ctx)` call per row through RotationBase.__call__
    (the whole call protocol, universe row included, and the returned copy);
  - bottleneck's move_min/max/argmax/median/rank over the whole matrix along
    time, in its best layout (C and Fortran order both timed, the faster
    reported), min_count 1;
  - pandas' rolling(W).quantile(0.9) and rolling(W).rank(), ewm(halflife=20)
    mean and std.
Per-row figures are the whole-matrix time divided by T. The sorted-window
operators are timed at two windows to show how their per-row cost grows.

Run:  .venv/bin/python benchmarks/bench_rolling_order_stats.py [--t T] [--n N] [--window W]
"""

import argparse
import platform
import time

import numpy as np

from brindlecap.functions.rotations import _kernels_06 as kd
from brindlecap.functions.rotations import _kernels_10 as ks
from brindlecap.functions.rotations import _kernels_12 as ke


class Context:
    def __init__(self, universe_mask, current_day_index):
        self.universe_mask = universe_mask
        self.current_day_index = current_day_index


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def drive(op, x, ctx):
    for t in range(x.shape[0]):
        ctx.current_day_index = t
        op(x[t], context=ctx)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--t", type=int, default=20_000)
    ap.add_argument("--n", type=int, default=2_000)
    ap.add_argument("--window", type=int, default=60)
    ap.add_argument("--wide-window", type=int, default=1_000)
    ap.add_argument("--pandas-rows", type=int, default=2_000,
                    help="rows for the slow pandas rank (scaled to per row)")
    opts = ap.parse_args()
    import bottleneck as bn
    import pandas as pd

    rng = np.random.default_rng(11)
    T, N, W = opts.t, opts.n, opts.window
    x = rng.standard_normal((T, N))
    x[rng.random((T, N)) < 0.05] = np.nan
    xf = np.asfortranarray(x)
    frame = pd.DataFrame(x)
    ctx = Context(np.ones((T, N), dtype=bool), 0)

    def bn_best(fn):
        return min(timed(lambda: fn(x)), timed(lambda: fn(xf)))

    def ours(cls, *args, window=W, **kw):
        return timed(lambda: drive(cls(window, N, *args, **kw), x, ctx))

    rows = []

    def row(name, mine, other, other_name):
        rows.append((name, mine / T * 1e6, other / T * 1e6, other_name, mine / other))

    row("min", ours(kd.longitudinal_deques_b8b74c),
        bn_best(lambda a: bn.move_min(a, W, min_count=1, axis=0)), "bn.move_min")
    row("max", ours(kd.longitudinal_deques_197f1d),
        bn_best(lambda a: bn.move_max(a, W, min_count=1, axis=0)), "bn.move_max")
    row("rows since max", ours(kd.longitudinal_deques_f64ff4),
        bn_best(lambda a: bn.move_argmax(a, W, min_count=1, axis=0)), "bn.move_argmax")
    med = ours(ks.longitudinal_quantile_eb2103)
    row("median", med, bn_best(lambda a: bn.move_median(a, W, min_count=1, axis=0)),
        "bn.move_median")
    q90 = ours(ks.longitudinal_quantile_462f2a, 0.9)
    row("quantile 0.9", q90, timed(lambda: frame.rolling(W, min_periods=1).quantile(0.9)),
        "pd rolling.quantile")
    rank = ours(ks.longitudinal_quantile_f55630)
    row("rank", rank, bn_best(lambda a: bn.move_rank(a, W, min_count=1, axis=0)),
        "bn.move_rank")
    pr = opts.pandas_rows
    small = pd.DataFrame(x[:pr])
    pd_rank = timed(lambda: small.rolling(W, min_periods=1).rank()) * T / pr
    row("rank", rank, pd_rank, "pd rolling.rank")
    ewm_mean = ours(ke.longitudinal_ewma_730c2d, window=20)
    row("ewm mean hl20", ewm_mean, timed(lambda: frame.ewm(halflife=20).mean()), "pd ewm.mean")
    ewm_std = ours(ke.longitudinal_ewma_3f3e26, window=20)
    row("ewm std hl20", ewm_std, timed(lambda: frame.ewm(halflife=20).std()), "pd ewm.std")

    ww = opts.wide_window
    wide = [("median", ks.longitudinal_quantile_eb2103, med, ()),
            ("rank", ks.longitudinal_quantile_f55630, rank, ())]

    print(f"# {platform.processor() or platform.machine()}, python {platform.python_version()}, "
          f"numpy {np.__version__}, bottleneck {bn.__version__}, pandas {pd.__version__}")
    print(f"# T={T} N={N} W={W}, 5% NaN; microseconds per row")
    print(f"{'operator':16} {'ours':>10} {'other':>10}  {'other is':22} {'ratio':>7}")
    for name, a, b, other, ratio in rows:
        print(f"{name:16} {a:10.1f} {b:10.1f}  {other:22} {ratio:7.3f}")
    print(f"# sorted window at W={W} and W={ww} (us per row)")
    for name, cls, at_w, args in wide:
        at_ww = ours(cls, *args, window=ww) / T * 1e6
        print(f"{name:16} {at_w / T * 1e6:10.1f} {at_ww:10.1f}")


if __name__ == "__main__":
    main()
