"""Evaluator, long runs of the rolling accumulator operators: the
longitudinal fast path, the row loop (native driver) on the same graph, and
the same graph as whole-array pandas code, on one data set. The fast path and
the row loop are checked equal bit for bit before timing.

Graph: zscore(mean(x, 20), 60) over T rows (at least the fast path's
threshold of 100,000), 10% missing values, 90% universe. Run:

    .venv/bin/python benchmarks/bench_longitudinal.py --T 100000 --N 100 500
"""

import argparse
import dataclasses
import time

import numpy as np
import pandas as pd

from brindlecap.functions._typed_shapes import FunctionGraphNode
from brindlecap.opshelf import FunctionEntry, FunctionStore
from brindlecap.simulator_engine import formulacalc as fc

MEAN, ZSCORE = "longitudinal_accumulators_25c7fb", "longitudinal_accumulators_7e8468"


def n(t, v, *c):
    return FunctionGraphNode(type=t, node=v, children=list(c))


GRAPH = n("rotation", ZSCORE, n("rotation", MEAN, n("feature", "x"), n("int", 20)), n("int", 60))


class Registry:
    """Knows the operators by name without exposing an implementation (the
    fast path's condition) and builds them for the row loop."""

    def __init__(self, N):
        self.store = FunctionStore(N_alloc=N)
        for name in (MEAN, ZSCORE):
            self.store.add(FunctionEntry(
                name=name, function_type="rotation", stateful=True, class_name=name,
                module_path="brindlecap.functions.rotations._kernels_09",
                param_schema=[{"name": "data_0", "type": "data"}, {"name": "window", "type": "int"}]))

    def has(self, name):
        return self.store.has(name)

    def has_factory(self, name):
        return False

    def get_entry(self, name):
        return dataclasses.replace(self.store.get_entry(name), module_path=None, class_name=None)

    def create_instance(self, *a, **k):
        return self.store.create_instance(*a, **k)

    def get_function_version(self, name):
        return self.store.get_function_version(name)


def evaluate(x, u, fast):
    ctx = fc.EvaluationContext((x,), {"x": 0}, registry=Registry(x.shape[1]), universe=u)
    saved = fc._can_use_longitudinal_fast_path
    if not fast:
        fc._can_use_longitudinal_fast_path = lambda *a, **k: False
    try:
        t0 = time.perf_counter()
        r = fc.evaluate(GRAPH, ctx)
        return time.perf_counter() - t0, r
    finally:
        fc._can_use_longitudinal_fast_path = saved


def pandas_graph(x, u):
    t0 = time.perf_counter()
    inside = np.isfinite(u) & (u != 0)
    d = pd.DataFrame(np.where(inside, x, np.nan))
    m = d.rolling(20, min_periods=1).mean().where(d.notna() & inside)
    r = m.rolling(60, min_periods=2)
    z = ((m - r.mean()) / r.std()).where(m.notna() & inside)
    z.iloc[:78] = np.nan
    return time.perf_counter() - t0, z.to_numpy()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--T", type=int, default=100_000)
    ap.add_argument("--N", type=int, nargs="+", default=[100, 500])
    ap.add_argument("--fast-only", action="store_true")
    a = ap.parse_args()
    rng = np.random.default_rng(7)
    print("| N | fast path s | row loop s | pandas s | row loop / fast | fast / pandas |")
    print("|---:|---:|---:|---:|---:|---:|")
    for N in a.N:
        x = rng.standard_normal((a.T, N))
        x[rng.random(x.shape) < 0.1] = np.nan
        u = (rng.random(x.shape) < 0.9).astype(np.float64)
        t_fast, fast = evaluate(x, u, True)
        assert fast.states == {}
        if a.fast_only:
            print(f"| {N} | {t_fast:.3f} | | | | |")
            continue
        t_loop, loop = evaluate(x, u, False)
        assert fast.weights.tobytes() == loop.weights.tobytes()
        t_pd, _ = pandas_graph(x, u)
        print(f"| {N} | {t_fast:.3f} | {t_loop:.3f} | {t_pd:.3f} | {t_loop / t_fast:.2f} | "
              f"{t_fast / t_pd:.2f} |")


if __name__ == "__main__":
    main()
