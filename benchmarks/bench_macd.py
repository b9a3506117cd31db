"""MACD line and histogram driven row by row, against pandas ewm over the
whole matrix (the code a user would write).

One T x N float64 matrix with 5% NaN, spans 26 / 12 / 9, in one run:
  - ours: one `op(row, context=ctx)` call per row through RotationBase.__call__
    (the whole call protocol and the returned copy);
  - pandas: DataFrame.ewm(span, adjust=True, ignore_na=False).mean() for the
    two (three) means, the difference, NaN put back where the input is NaN.
Same semantics: missing values skipped, earlier weights aged by every row.

Run:  .venv/bin/python benchmarks/bench_macd.py [--t T] [--n N]
"""

import argparse
import platform
import time

import numpy as np
import pandas as pd

from brindlecap.functions.rotations import _kernels_03 as k


class Context:
    def __init__(self, universe_mask, current_day_index):
        self.universe_mask = universe_mask
        self.current_day_index = current_day_index


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def drive(op, ctx, x):
    for t in range(x.shape[0]):
        ctx.current_day_index = t
        op(x[t], context=ctx)


def pandas_line(x):
    df = pd.DataFrame(x)
    out = (df.ewm(span=12, ignore_na=False).mean() - df.ewm(span=26, ignore_na=False).mean())
    out = out.to_numpy().copy()
    out[np.isnan(x)] = np.nan
    return out


def pandas_hist(x):
    line = pandas_line(x)
    sig = pd.DataFrame(line).ewm(span=9, ignore_na=False).mean().to_numpy()
    out = line - sig
    out[np.isnan(x)] = np.nan
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--t", type=int, default=20000)
    ap.add_argument("--n", type=int, default=2000)
    args = ap.parse_args()
    rng = np.random.default_rng(7)
    x = rng.standard_normal((args.t, args.n))
    x[rng.random(x.shape) < 0.05] = np.nan
    ctx = Context(np.ones(x.shape, dtype=bool), 0)
    print(f"T={args.t} N={args.n} python {platform.python_version()}")
    rows = [
        ("MACD line", k.longitudinal_pairspan_5c9dcb(26, args.n), lambda: pandas_line(x)),
        ("MACD histogram", k.longitudinal_pairspan_c9d5d2(26, args.n), lambda: pandas_hist(x)),
    ]
    print("| operator | ours (s) | pandas ewm (s) | ours / pandas |")
    print("|---|---|---|---|")
    for label, op, other in rows:
        ours = timed(lambda: drive(op, ctx, x))
        theirs = timed(other)
        print(f"| {label} | {ours:.2f} | {theirs:.2f} | {ours / theirs:.2f} |")


if __name__ == "__main__":
    main()
