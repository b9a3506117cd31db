"""Two-input regressions, deviations and ranges driven row by row, against the
numpy and pandas code a user would write.

One T x N float64 matrix pair (5% NaN each), window W, in one run:
  - ours: one `op(a_row, b_row, context=ctx)` (or `op(row, ...)`) call per row
    through RotationBase.__call__: the whole call protocol and the returned copy;
  - beta: numpy over the whole matrices with cumulative sums of the pairwise
    valid values (x, y, x*y, x*x, count), differenced W rows apart;
  - beta, correlation: pandas rolling(W, min_periods=2).cov / .corr;
  - mean absolute deviation: pandas rolling(W).apply(raw=True) of the
    NaN-skipping deviation (pandas has no built-in rolling MAD);
  - range: pandas rolling(W).max() - rolling(W).min(), and bottleneck's
    move_max - move_min in its better layout when bottleneck is installed.
Same semantics: NaN skipped, statistics over the valid values of the window.

Run:  .venv/bin/python benchmarks/bench_rolling_regression.py [--t T] [--n N] [--window W]
"""

import argparse
import platform
import time

import numpy as np
import pandas as pd

from brindlecap.functions.rotations import _kernels_01 as k1
from brindlecap.functions.rotations import _kernels_02 as k2


class Context:
    def __init__(self, universe_mask, current_day_index):
        self.universe_mask = universe_mask
        self.current_day_index = current_day_index


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def drive(op, ctx, *mats):
    for t in range(mats[0].shape[0]):
        ctx.current_day_index = t
        op(*(m[t] for m in mats), context=ctx)


def numpy_beta(a, b, w):
    ok = ~(np.isnan(a) | np.isnan(b))
    x, y = np.where(ok, b, 0.0), np.where(ok, a, 0.0)

    def roll(v):
        c = np.cumsum(v, axis=0)
        c[w:] = c[w:] - c[:-w]
        return c

    n, sx, sy, sxy, sxx = roll(ok.astype(float)), roll(x), roll(y), roll(x * y), roll(x * x)
    with np.errstate(divide="ignore", invalid="ignore"):
        cov = (sxy - sx * sy / n) / (n - 1)
        var = (sxx - sx * sx / n) / (n - 1)
        return np.where(n >= 2, cov / var, np.nan)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--t", type=int, default=20000)
    p.add_argument("--n", type=int, default=2000)
    p.add_argument("--window", type=int, default=60)
    p.add_argument("--mad-rows", type=int, default=2000,
                   help="rows for the pandas rolling().apply MAD (it is slow); scaled up")
    args = p.parse_args()
    t, n, w = args.t, args.n, args.window
    rng = np.random.default_rng(1)
    a = rng.standard_normal((t, n))
    b = 0.5 * a + rng.standard_normal((t, n))
    a[rng.random((t, n)) < 0.05] = np.nan
    b[rng.random((t, n)) < 0.05] = np.nan
    ctx = Context(np.ones((1, n), dtype=bool), 0)
    ctx.universe_mask = np.ones((t, n), dtype=bool)
    fa, fb = pd.DataFrame(a), pd.DataFrame(b)

    rows = []
    ours_beta = timed(lambda: drive(k1.longitudinal_regression_43cbc1(w, n), ctx, a, b))
    ours_corr = timed(lambda: drive(k1.longitudinal_regression_6bfc1a(w, n), ctx, a, b))
    np_beta = timed(lambda: numpy_beta(a, b, w))

    def pd_beta():
        rb = fb.rolling(w, min_periods=2)
        return fa.rolling(w, min_periods=2).cov(fb) / rb.var()

    pd_b = timed(pd_beta)
    pd_c = timed(lambda: fa.rolling(w, min_periods=2).corr(fb))
    rows += [("regression beta", ours_beta, "numpy cumsum", np_beta),
             ("regression beta", ours_beta, "pandas cov/var", pd_b),
             ("correlation", ours_corr, "pandas corr", pd_c)]

    ours_mad = timed(lambda: drive(k2.longitudinal_tandemscan_294464(w, n), ctx, a))
    m = min(args.mad_rows, t)
    pd_mad = timed(lambda: pd.DataFrame(a[:m]).rolling(w, min_periods=1).apply(
        lambda v: np.nanmean(np.abs(v - np.nanmean(v))), raw=True)) * (t / m)
    rows.append(("mean abs deviation", ours_mad, f"pandas apply (x{t / m:.0f} scaled)", pd_mad))

    ours_rng = timed(lambda: drive(k2.longitudinal_tandemscan_7c4282(w, n), ctx, a))

    def pd_range():
        r = fa.rolling(w, min_periods=1)
        return r.max() - r.min()

    rows.append(("rolling range", ours_rng, "pandas max-min", timed(pd_range)))
    try:
        import bottleneck as bn

        c_order = timed(lambda: bn.move_max(a, w, min_count=1, axis=0)
                        - bn.move_min(a, w, min_count=1, axis=0))
        af = np.asfortranarray(a)
        f_order = timed(lambda: bn.move_max(af, w, min_count=1, axis=0)
                        - bn.move_min(af, w, min_count=1, axis=0))
        rows.append(("rolling range", ours_rng, "bottleneck max-min", min(c_order, f_order)))
    except ImportError:
        rows.append(("rolling range", ours_rng, "bottleneck (not installed)", float("nan")))

    print(f"T={t} N={n} W={w}, 5% NaN; {platform.processor() or platform.machine()}, "
          f"python {platform.python_version()}, numpy {np.__version__}, pandas {pd.__version__}")
    print(f"{'operator':22s} {'ours s':>8s} {'other':30s} {'other s':>8s} {'ours/other':>10s}")
    for name, ours, other_name, other in rows:
        print(f"{name:22s} {ours:8.2f} {other_name:30s} {other:8.2f} {ours / other:10.2f}")


if __name__ == "__main__":
    main()
