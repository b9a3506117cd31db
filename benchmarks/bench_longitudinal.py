"""Evaluator, long runs of the rolling accumulator operators: the
longitudinal fast path against the same statistics as whole-array code a
user would write with pandas and with bottleneck, on one data set.

The fast path's rules: a cell is computed only when its whole window is free
of missing values (the first W-1 rows are missing), the deviation divides by
W, and a z-score whose window has deviation 0 is 0.0. pandas `rolling(w)`
(min_periods = w) with `std(ddof=0)` and bottleneck `move_mean`/`move_std`
(min_count = w, ddof = 0) follow the same rules; the results are checked
close (not bit for bit: pandas and bottleneck sum in float64 with their own
update orders, the fast path in long double prefix sums) before timing.

Graph: zscore(mean(x, 20), 60) over T rows (at least the fast path's
threshold of 100,000), 0.1% missing values, 99.9% universe. Run:

    .venv/bin/python benchmarks/bench_longitudinal.py --T 100000 --N 100 500
"""

import argparse
import time

import numpy as np
import pandas as pd

from brindlecap.functions._typed_shapes import FunctionGraphNode
from brindlecap.simulator_engine import formulacalc as fc

MEAN, ZSCORE = "longitudinal_accumulators_25c7fb", "longitudinal_accumulators_7e8468"
W1, W2 = 20, 60


def n(t, v, *c):
    return FunctionGraphNode(type=t, node=v, children=list(c))


GRAPH = n("rotation", ZSCORE, n("rotation", MEAN, n("feature", "x"), n("int", W1)), n("int", W2))


class Registry:
    """Knows the operators by name without exposing an implementation: the
    fast path's condition."""

    def has(self, name):
        return name in (MEAN, ZSCORE)

    def has_factory(self, name):
        return False

    def get_entry(self, name):
        return type("Entry", (), {"stateful": True})()


def fast_path(x, u):
    ctx = fc.EvaluationContext((x,), {"x": 0}, registry=Registry(), universe=u)
    t0 = time.perf_counter()
    r = fc.evaluate(GRAPH, ctx)
    elapsed = time.perf_counter() - t0
    assert r.states == {}          # the fast path ran
    return elapsed, r.weights


def zscore_of(m, mean, std):
    with np.errstate(invalid="ignore", divide="ignore"):
        z = np.where(std == 0.0, 0.0, (m - mean) / std)
    return np.where(np.isnan(mean) | np.isnan(std), np.nan, z)


def pandas_graph(x, u):
    t0 = time.perf_counter()
    inside = np.isfinite(u) & (u != 0)
    d = pd.DataFrame(np.where(inside, x, np.nan))
    m = d.rolling(W1).mean()
    r = m.rolling(W2)
    z = zscore_of(m.to_numpy(), r.mean().to_numpy(), r.std(ddof=0).to_numpy())
    return time.perf_counter() - t0, z


def bottleneck_graph(x, u):
    import bottleneck as bn

    t0 = time.perf_counter()
    inside = np.isfinite(u) & (u != 0)
    d = np.where(inside, x, np.nan)
    m = bn.move_mean(d, W1, axis=0)
    z = zscore_of(m, bn.move_mean(m, W2, axis=0), bn.move_std(m, W2, axis=0, ddof=0))
    return time.perf_counter() - t0, z


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--T", type=int, default=100_000)
    ap.add_argument("--N", type=int, nargs="+", default=[100, 500])
    a = ap.parse_args()
    rng = np.random.default_rng(7)
    print("| N | fast path s | pandas s | bottleneck s | fast / pandas | fast / bottleneck |")
    print("|---:|---:|---:|---:|---:|---:|")
    for N in a.N:
        x = rng.standard_normal((a.T, N))
        x[rng.random(x.shape) < 0.001] = np.nan
        u = (rng.random(x.shape) < 0.999).astype(np.float64)
        t_fast, fast = fast_path(x, u)
        t_pd, by_pandas = pandas_graph(x, u)
        t_bn, by_bn = bottleneck_graph(x, u)
        for other in (by_pandas, by_bn):
            np.testing.assert_array_equal(np.isnan(fast), np.isnan(other))
            np.testing.assert_allclose(fast, other, rtol=1e-6, atol=1e-8)
        print(f"| {N} | {t_fast:.3f} | {t_pd:.3f} | {t_bn:.3f} | {t_fast / t_pd:.2f} | {t_fast / t_bn:.2f} |")


if __name__ == "__main__":
    main()
