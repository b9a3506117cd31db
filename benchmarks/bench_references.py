"""The longitudinal whole-array references (`batch_reference`) against the
pandas code that computes the same statistic over the same matrix.

A reference recomputes every window from the data (it shares nothing with the
streaming kernels), so it is not meant to race them; it must stay usable on
real data: within 10x of pandas. One T x N float64 matrix with 5% NaN, window
W; each contender timed once per round, rounds interleaved, best kept.
pandas has no rows-since-extreme, bucket-weighted or linearly weighted rolling
mean; those lines compare with the nearest pandas statistic over the same
window (named in the table).

    .venv/bin/python benchmarks/bench_references.py [--t 1000] [--n 2000] [--window 60] [--rounds 2]
"""

import argparse
from types import SimpleNamespace

import numpy as np
import pandas as pd
from _timing import interleaved

from brindlecap.functions.rotations.batch_references.longitudinal import (
    accumulators, deltas, deques, ewma, higher_moments, logarithmic, shifts, weighted_mean)


def cases(x, f, w):
    op = SimpleNamespace(window=w, _scalar=2.0, _k=3, _window_min=2, _scaling_factor=0.5)
    r = f.rolling(w, min_periods=1)
    alpha = 2.0 / (w + 1.0)
    buckets = np.random.default_rng(2).integers(1, 10, x.shape).astype(np.float64)
    return [
        ("mean", lambda: accumulators.longitudinal_accumulators_25c7fb_batch_reference(op, x),
         "rolling mean", lambda: r.mean()),
        ("std", lambda: accumulators.longitudinal_accumulators_a5b1f0_batch_reference(op, x),
         "rolling std", lambda: f.rolling(w, min_periods=2).std()),
        ("z-score", lambda: accumulators.longitudinal_accumulators_7e8468_batch_reference(op, x),
         "rolling (x - mean) / std",
         lambda: (f - f.rolling(w, min_periods=2).mean()) / f.rolling(w, min_periods=2).std()),
        ("skewness", lambda: higher_moments.longitudinal_higher_moments_0aa509_batch_reference(op, x),
         "rolling skew", lambda: f.rolling(w, min_periods=3).skew()),
        ("kurtosis", lambda: higher_moments.longitudinal_higher_moments_f7ea35_batch_reference(op, x),
         "rolling kurt", lambda: f.rolling(w, min_periods=4).kurt()),
        ("min", lambda: deques.longitudinal_deques_b8b74c_batch_reference(op, x),
         "rolling min", lambda: r.min()),
        ("max", lambda: deques.longitudinal_deques_197f1d_batch_reference(op, x),
         "rolling max", lambda: r.max()),
        ("rows since max", lambda: deques.longitudinal_deques_f64ff4_batch_reference(op, x),
         "rolling max", lambda: r.max()),
        ("x - window mean", lambda: deltas.longitudinal_deltas_bc10c9_batch_reference(op, x),
         "x - rolling mean", lambda: f - r.mean()),
        ("x - window median", lambda: deltas.longitudinal_deltas_620f9f_batch_reference(op, x),
         "x - rolling median", lambda: f - r.median()),
        ("x - window min", lambda: deltas.longitudinal_deltas_81091b_batch_reference(op, x),
         "x - rolling min", lambda: f - r.min()),
        ("EWMA mean", lambda: ewma._ewma_mean_batch(alpha, x),
         "ewm mean", lambda: f.ewm(alpha=alpha).mean()),
        ("EWMA std", lambda: ewma._ewm_std_batch(alpha, x),
         "ewm std", lambda: f.ewm(alpha=alpha).std()),
        ("product", lambda: logarithmic.longitudinal_logarithmic_732eef_batch_reference(op, x),
         "exp of rolling sum of log", lambda: np.exp(np.log(f.abs()).rolling(w, min_periods=1).sum())),
        ("forward fill (limit W)", lambda: shifts.longitudinal_shifts_3755b7_batch_reference(op, x),
         "ffill(limit)", lambda: f.ffill(limit=w)),
        ("linear weighted mean", lambda: weighted_mean.longitudinal_weighted_mean_09e736_batch_reference(op, x),
         "rolling mean", lambda: r.mean()),
        ("bucket weighted mean",
         lambda: weighted_mean.longitudinal_weighted_mean_19606e_batch_reference(op, x, buckets),
         "rolling mean", lambda: r.mean()),
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--t", type=int, default=1_000)
    ap.add_argument("--n", type=int, default=2_000)
    ap.add_argument("--window", type=int, default=60)
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()
    rng = np.random.default_rng(1)
    x = rng.standard_normal((args.t, args.n))
    x[rng.random(x.shape) < 0.05] = np.nan
    f = pd.DataFrame(x)
    print(f"T={args.t} N={args.n} W={args.window}, 5% NaN, best of {args.rounds} interleaved rounds; "
          "microseconds per row")
    print("| reference | ours | pandas | pandas is | ours / pandas |")
    print("|---|---:|---:|---|---:|")
    with np.errstate(all="ignore"):
        for name, mine, other_name, other in cases(x, f, args.window):
            best = interleaved({"ours": mine, "pandas": other}, args.rounds)
            a, b = best["ours"], best["pandas"]
            print(f"| {name} | {a / args.t * 1e6:.1f} | {b / args.t * 1e6:.1f} | {other_name} | "
                  f"{a / b:.2f} |")


if __name__ == "__main__":
    main()
