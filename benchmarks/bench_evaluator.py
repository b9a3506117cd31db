"""Expression evaluator: the row loop with the native driver, the same loop
forced onto the Python call path, and the same graph as whole-array code a
user would write instead, side by side on one data set: pandas, numpy with
bottleneck (`nanmean`/`nanstd`/`nanrankdata` along rows), and polars in stages
on a long frame (`over` the row), with a stated number of threads. The polars
frame is built before timing (a polars user holds the data that way); the
peers' results are checked against each other before timing.

Graph (10 nodes): demean(clip(rank(zscore(close)) * rank(volume * 2.0))),
all cross-sectional (the rolling time-series operators are not in the tree
yet). Run:

    .venv/bin/python benchmarks/bench_evaluator.py --T 20000 --N 500 2000 [--polars-threads 2]
"""

import argparse
import os
import sys

import numpy as np
import pandas as pd

from _peers import bottleneck_row_pct_rank, bottleneck_row_zscore
from _timing import best_of
from brindlecap.functions._typed_shapes import FunctionGraphNode
from brindlecap.opshelf import FunctionEntry, FunctionStore
from brindlecap.simulator_engine import _evaluator_driver as driver
from brindlecap.simulator_engine import formulacalc as fc

R = "brindlecap.functions.rotations."
OPS = {
    "latitudinal_normalize_8370d0": (R + "_kernels_27", 1),   # demean
    "latitudinal_normalize_092871": (R + "_kernels_27", 1),   # z-score
    "numerical_clip_709305": (R + "_kernels_23", 1),          # clip to [-1, 1]
    "latitudinal_rank_688068": (R + "_kernels_36", 1),
    "numerical_combine_d65e04": (R + "_kernels_44", 2),       # product
    "numerical_scale_56ff32": (R + "_kernels_29", 1),         # times a scalar
}


def n(t, v, *c):
    return FunctionGraphNode(type=t, node=v, children=list(c))


def graph():
    left = n("rotation", "latitudinal_rank_688068", n("rotation", "latitudinal_normalize_092871", n("feature", "close")))
    right = n("rotation", "latitudinal_rank_688068",
              n("rotation", "numerical_scale_56ff32", n("feature", "volume"), n("float", 2.0)))
    prod = n("rotation", "numerical_combine_d65e04", left, right)
    return n("rotation", "latitudinal_normalize_8370d0", n("rotation", "numerical_clip_709305", prod))


def store():
    s = FunctionStore()
    for name, (module, arity) in OPS.items():
        schema = [{"name": f"data_{i}", "type": "data"} for i in range(arity)]
        if name == "numerical_scale_56ff32":
            schema.append({"name": "scalar", "type": "float", "default": 1.0})
        s.add(FunctionEntry(name=name, function_type="rotation", module_path=module, class_name=name,
                            param_schema=schema))
    return s


def evaluate(close, volume, universe, reg, native):
    driver.enabled = native
    ctx = fc.EvaluationContext((close, volume), {"close": 0, "volume": 1}, registry=reg, universe=universe)
    out = fc.evaluate(graph(), ctx).weights
    driver.enabled = True
    return out


def pandas_graph(close, volume, universe):
    inside = np.isfinite(universe) & (universe != 0)
    c = pd.DataFrame(np.where(inside, close, np.nan))
    v = pd.DataFrame(np.where(inside, volume, np.nan))
    z = c.sub(c.mean(axis=1), axis=0).div(c.std(axis=1, ddof=0), axis=0)
    left = z.rank(axis=1, pct=True)
    right = (v * 2.0).rank(axis=1, pct=True)
    clipped = (left * right).clip(-1.0, 1.0)
    out = clipped.sub(clipped.mean(axis=1), axis=0)
    return np.where(inside, out.to_numpy(), np.nan)


def bottleneck_graph(close, volume, universe):
    import bottleneck as bn

    inside = np.isfinite(universe) & (universe != 0)
    c = np.where(inside, close, np.nan)
    v = np.where(inside, volume, np.nan)
    z = bottleneck_row_zscore(c, ddof=0)
    clipped = np.clip(bottleneck_row_pct_rank(z) * bottleneck_row_pct_rank(v * 2.0), -1.0, 1.0)
    out = clipped - bn.nanmean(clipped, axis=1)[:, None]
    out[~inside] = np.nan
    return out


def long_frame(close, volume, universe):
    import polars as pl

    t, n = close.shape
    return pl.DataFrame({"t": np.repeat(np.arange(t), n), "close": close.ravel(),
                         "volume": volume.ravel(), "u": universe.ravel()}).fill_nan(None)


def polars_graph(frame):
    """The graph in stages, one `with_columns` per operator level, each
    cross-sectional step `over` the row."""
    import polars as pl

    inside = pl.col("u").is_not_null() & (pl.col("u") != 0)
    f = frame.with_columns(pl.when(inside).then(pl.col("close")).alias("c"),
                           pl.when(inside).then(pl.col("volume") * 2.0).alias("v"))
    c = pl.col("c")
    f = f.with_columns(((c - c.mean().over("t")) / c.std(ddof=0).over("t")).alias("z"))

    def pct_rank(e):
        return e.rank("average").over("t") / e.count().over("t")

    f = f.with_columns((pct_rank(pl.col("z")) * pct_rank(pl.col("v"))).clip(-1.0, 1.0).alias("p"))
    p = pl.col("p")
    return f.select(pl.when(inside).then(p - p.mean().over("t")).alias("out"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--T", type=int, default=5000)
    ap.add_argument("--N", type=int, nargs="+", default=[500, 2000])
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--polars-threads", type=int, default=2)
    args = ap.parse_args()
    os.environ["POLARS_MAX_THREADS"] = str(args.polars_threads)  # read once, at import
    import polars as pl

    reg = store()
    nodes = 10
    print(f"T={args.T}, graph of {nodes} nodes (7 operator nodes); best of {args.repeat}; "
          f"polars {pl.__version__} with {pl.thread_pool_size()} threads")
    print("| N | native driver s | Python call path s | pandas s | numpy+bottleneck s | polars staged s "
          "| Python/native | native/pandas | native/bottleneck | native/polars | native/best peer "
          "| ns per node-row (native) |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for N in args.N:
        rng = np.random.default_rng(N)
        close = rng.standard_normal((args.T, N))
        volume = rng.random((args.T, N))
        close[rng.random((args.T, N)) < 0.02] = np.nan
        universe = (rng.random((args.T, N)) < 0.9).astype(np.float64)
        a = evaluate(close, volume, universe, reg, True)
        b = evaluate(close, volume, universe, reg, False)
        assert a.tobytes() == b.tobytes(), "native and Python call paths differ"
        t_native = best_of(lambda: evaluate(close, volume, universe, reg, True), args.repeat)
        t_python = best_of(lambda: evaluate(close, volume, universe, reg, False), args.repeat)
        by_pandas = pandas_graph(close, volume, universe)
        by_bn = bottleneck_graph(close, volume, universe)
        frame = long_frame(close, volume, universe)
        by_pl = polars_graph(frame)["out"].to_numpy().reshape(args.T, N)
        for other in (by_bn, by_pl, a):
            np.testing.assert_allclose(other, by_pandas, rtol=1e-9, atol=1e-12)
        t_pandas = best_of(lambda: pandas_graph(close, volume, universe), args.repeat)
        t_bn = best_of(lambda: bottleneck_graph(close, volume, universe), args.repeat)
        t_pl = best_of(lambda: polars_graph(frame), args.repeat)
        best = min(t_pandas, t_bn, t_pl)
        per = t_native / (args.T * 7) * 1e9
        print(f"| {N} | {t_native:.3f} | {t_python:.3f} | {t_pandas:.3f} | {t_bn:.3f} | {t_pl:.3f} | "
              f"{t_python / t_native:.2f} | {t_native / t_pandas:.2f} | {t_native / t_bn:.2f} | "
              f"{t_native / t_pl:.2f} | {t_native / best:.2f} | {per:.0f} |")
    # Per node-row cost: a chain of k element-wise nodes less the bare leaf,
    # both through the row loop (the leaf fast path switched off).
    print()
    print("Element-wise chain (x * 1.0001, k = 7 nodes) through the row loop, cost per node-row:")
    print("| N | native driver ns | Python call path ns | Python/native |")
    print("|---:|---:|---:|---:|")
    leaf_check = fc._can_use_leaf_fast_path
    fc._can_use_leaf_fast_path = lambda *a, **k: False
    try:
        for N in [10] + args.N:
            rng = np.random.default_rng(N)
            close = rng.standard_normal((args.T, N))
            universe = np.ones((args.T, N))
            cost = {}
            for native in (True, False):
                t = {}
                for k in (0, 7):
                    def run():
                        driver.enabled = native
                        ctx = fc.EvaluationContext((close,), {"close": 0}, registry=reg, universe=universe)
                        fc.evaluate(chain(k), ctx)
                        driver.enabled = True
                    t[k] = best_of(run, max(args.repeat, 3))
                cost[native] = (t[7] - t[0]) / (args.T * 7) * 1e9
            print(f"| {N} | {cost[True]:.0f} | {cost[False]:.0f} | {cost[False] / cost[True]:.1f} |")
    finally:
        fc._can_use_leaf_fast_path = leaf_check
    sys.stdout.flush()


def chain(k):
    g = n("feature", "close")
    for _ in range(k):
        g = n("rotation", "numerical_scale_56ff32", g, n("float", 1.0001))
    return g


if __name__ == "__main__":
    main()
