"""Rolling window operators driven row by row, against bottleneck and pandas
(sum, mean, standard deviation, z-score, skewness, kurtosis, product).

One T x N float64 matrix (5% NaN), window W, in one run:
  - ours: one `op(row, context=ctx)` call per row through RotationBase.__call__
    (the whole call protocol, universe row included, and the returned copy);
  - ours, kernel only: the module-level kernel on the same rows (what the
    evaluator's native driver would pay per row, without the protocol);
  - bottleneck's move_* over the whole matrix along time, in its best layout
    (C order and Fortran order are both timed; the faster is reported), with
    min_count 1 (2 for the standard deviation and the z-score);
  - pandas' rolling(W, min_periods=...) over a DataFrame of the matrix.
Same semantics: NaN skipped, statistic over the valid values of the window.

Run:  .venv/bin/python benchmarks/bench_rolling_accumulators.py [--t T] [--n N] [--window W]
"""

import argparse
import platform
import time

import numpy as np

from brindlecap.functions.rotations import _kernels_08 as k8
from brindlecap.functions.rotations import _kernels_09 as k
from brindlecap.functions.rotations import _kernels_28 as k28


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


def drive_kernel(kernel, op, x, squares):
    out = np.empty(x.shape[1])
    n, w = x.shape[1], op.window
    head = count = 0
    for t in range(x.shape[0]):
        if squares == "skew":
            kernel(x[t], op._ring, op._valid_ring, op._sum_1, op._sum_2, op._sum_3, op._nobs,
                   out, n, w, head % w, count)
        elif squares == "kurt":
            kernel(x[t], op._ring, op._valid_ring, op._sum_1, op._sum_2, op._sum_3, op._sum_4,
                   op._nobs, out, n, w, head % w, count)
        elif squares == "log":
            k28._dispatch_update(x[t], op._ring, op._valid_ring, op._zero_ring, op._sign_ring,
                                 op._zero_count, op._neg_count, op._nobs, op._running_sum_log, n,
                                 w, head % w, count)
            kernel(x[t], op._zero_count, op._neg_count, op._nobs, op._running_sum_log, out, n, w)
        elif squares:
            kernel(x[t], op._ring, op._valid_ring, op._running_sum, op._running_sum_sq, op._nobs,
                   out, n, w, head % w, count)
        else:
            kernel(x[t], op._ring, op._valid_ring, op._running_sum, op._nobs, out, n, w,
                   head % w, count)
        head += 1
        count = min(count + 1, w)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--t", type=int, default=20_000)
    ap.add_argument("--n", type=int, default=2_000)
    ap.add_argument("--window", type=int, default=60)
    opts = ap.parse_args()
    import bottleneck as bn
    import pandas as pd

    rng = np.random.default_rng(11)
    T, N, W = opts.t, opts.n, opts.window
    x = rng.standard_normal((T, N))
    x[rng.random((T, N)) < 0.05] = np.nan
    xf = np.asfortranarray(x)
    frame = pd.DataFrame(x)
    universe = np.ones((T, N), dtype=bool)
    ctx = Context(universe, 0)

    def bn_best(fn):
        return min(timed(lambda: fn(x)), timed(lambda: fn(xf)))

    def bn_zscore(a):
        m = bn.move_mean(a, W, min_count=2, axis=0)
        s = bn.move_std(a, W, min_count=2, axis=0, ddof=1)
        return (a - m) / s

    def pd_zscore():
        r = frame.rolling(W, min_periods=2)
        return (frame - r.mean()) / r.std()

    def pd_product():
        # what a pandas user would write for a rolling product: the sum of
        # logarithms of magnitudes and a parity of the negatives
        with np.errstate(divide="ignore"):
            logs = pd.DataFrame(np.log(np.abs(x)))
        neg = pd.DataFrame((x < 0).astype(float))
        r = np.exp(logs.rolling(W, min_periods=1).sum())
        return r * np.where(neg.rolling(W, min_periods=1).sum() % 2 == 1, -1.0, 1.0)

    cases = [
        ("sum", k.longitudinal_accumulators_5fb900, k._dispatch_sum, False,
         lambda a: bn.move_sum(a, W, min_count=1, axis=0),
         lambda: frame.rolling(W, min_periods=1).sum()),
        ("mean", k.longitudinal_accumulators_25c7fb, k._dispatch_mean, False,
         lambda a: bn.move_mean(a, W, min_count=1, axis=0),
         lambda: frame.rolling(W, min_periods=1).mean()),
        ("std", k.longitudinal_accumulators_a5b1f0, k._dispatch_std, True,
         lambda a: bn.move_std(a, W, min_count=2, axis=0, ddof=1),
         lambda: frame.rolling(W, min_periods=2).std()),
        ("z-score", k.longitudinal_accumulators_7e8468, k._dispatch_zscore, True, bn_zscore,
         pd_zscore),
        ("skewness", k8.longitudinal_higher_moments_0aa509, k8._dispatch_skewness, "skew", None,
         lambda: frame.rolling(W, min_periods=3).skew()),
        ("kurtosis", k8.longitudinal_higher_moments_f7ea35, k8._dispatch_kurtosis, "kurt", None,
         lambda: frame.rolling(W, min_periods=4).kurt()),
        ("product", k28.longitudinal_logarithmic_732eef, k28._dispatch_product_output, "log", None,
         pd_product),
    ]
    print(f"# {platform.machine()} Python {platform.python_version()} numpy {np.__version__} "
          f"bottleneck {bn.__version__} pandas {pd.__version__}; T={T} N={N} W={W}")
    print("| statistic | ours, __call__ (us/row) | ours, kernel (us/row) | bottleneck best "
          "(us/row) | pandas (us/row) | call / bottleneck | call / pandas | call / kernel |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, cls, kernel, squares, bn_fn, pd_fn in cases:
        t_call = timed(lambda: drive(cls(W, N), x, ctx)) / T
        t_kernel = timed(lambda: drive_kernel(kernel, cls(W, N), x, squares)) / T
        t_pd = timed(pd_fn) / T
        if bn_fn is None:  # bottleneck has no moving skewness, kurtosis or product
            bn_cells = "n/a | "
            ratio_bn = "n/a"
        else:
            t_bn = bn_best(bn_fn) / T
            bn_cells = f"{t_bn * 1e6:.1f} | "
            ratio_bn = f"{t_call / t_bn:.2f}"
        print(f"| {name} | {t_call * 1e6:.1f} | {t_kernel * 1e6:.1f} | {bn_cells}"
              f"{t_pd * 1e6:.1f} | {ratio_bn} | {t_call / t_pd:.2f} | "
              f"{t_call / t_kernel:.2f} |")


if __name__ == "__main__":
    main()
