"""The whole search against a lean numpy + bottleneck loop doing the same
work, in one run on the same era, for 1, 2 and 4 workers.

The search side is what a search's workers run: one thread per worker, each
with its own `SearchContext` over one shared tracking store (real SQLite in a
temporary data directory), one submission queue and one write lock, pulling
candidates from a shared list. Every candidate goes the context's whole road:
structure checks, the two attempt markers, the package's expression evaluator,
the weights, the package's backtest with its gates, submitted statistics,
found-signal correlation and marginal improvement, the tracking record and,
for a pass, its payload and queue row in one transaction.

The lean side is the loop a numpy user would write for the same candidates:
the graph in whole-array stages (bottleneck `nanrankdata`, `move_mean`,
`move_std`), the same weights, a gross backtest of lagged weights times
returns, the same statistics and gates, the same found-signal correlation and
the package's marginal-improvement score; results kept in a list.

Before timing, every candidate is run once both ways and checked: weights
and gross PnL bit for bit (for the rolling z-score, on every row but the few
where a window holds two values: see `settled_rows`), the Sharpe ratio to
1e-9 relative (summed in another order), verdicts equal.

Candidates (28): for each of the seven core features x, rank(x),
rank(mean(x, 5)), rank(zscore(x, 20)) (rolling), and a 5-node graph
product(rank(x), rank(y)) with y the next feature.

Eras: "demo" (devtools/eragen profile demo, T 2,000 x N 50, opened from its
synced files and vault as the search reads it; the backtest in vault mode)
and "large" (T 20,000 x N 500, the same seven features simulated in memory,
since generating and encrypting 70 million long-format cells takes far
longer than the benchmark; the backtest in batch mode with the returns and
the liquidity matrix passed in).

    .venv/bin/python benchmarks/bench_search.py [--eras demo large] [--workers 1 2 4] [--rounds 2] [--samples 5]

Each sample times every worker count, the search and the lean loop in turn
(interleaved); the tables give the medians of the samples, and the median
of the load averages read after each of them.
"""

import argparse
import os
import queue
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests" / "search"))

import bottleneck as bn  # noqa: E402

from devtools import demo  # noqa: E402
from devtools.eragen import reference  # noqa: E402
from _timing import Timed  # noqa: E402
from search_context_era import DemoEraEvaluator, _raw, backtest_view, open_era, search_epochspec  # noqa: E402

PRODUCT, ADD = "numerical_combine_d65e04", "numerical_combine_c6128d"
MEAN, ZSCORE = "longitudinal_accumulators_25c7fb", "longitudinal_accumulators_7e8468"
CORE = ("close", "ret_1", "volume", "spread", "alpha_a", "alpha_b", "noise")


# ---------------------------------------------------------------- candidates


def rolling(op, child, window):
    return {"type": "rotation", "node": op, "children": [child], "config": {"window": window}}


def candidates(names):
    rank, feature = demo.rank, demo.feature
    out = []
    for x, y in zip(names, names[1:] + names[:1]):
        out += [("rank(x)", rank(feature(x))),
                ("rank(mean(x, 5))", rank(rolling(MEAN, feature(x), 5))),
                ("rank(zscore(x, 20))", rank(rolling(ZSCORE, feature(x), 20))),
                ("product(rank(x), rank(y))",
                 {"type": "rotation", "node": PRODUCT, "children": [rank(feature(x)), rank(feature(y))]})]
    return out


# ---------------------------------------------------------------- shared weights stage


def rank_weights(signal, mask):
    """The era's rank normalisation (devtools/eragen/reference.rank_weights)
    with bottleneck's ranks in place of pandas': the same values bit for bit.
    Both sides use it: it is the adapter's stage, not the search's."""
    return reference.rank_weights(signal, mask, rank_rows=lambda x: bn.nanrankdata(x, axis=1))


# ---------------------------------------------------------------- eras


def demo_era(tmp):
    from devtools.eragen import era as eragen

    return demo_era_at(eragen.generate(Path(tmp) / "era", profile="demo", seed=7))


def demo_era_at(root):
    """A generated era's platform root opened as the search reads it, its
    returns taken from the vault (the backtest's vault mode)."""
    from brindlecap.search_templates import _legacy as legacy

    opened = open_era(Path(root))
    spec = search_epochspec(opened, confirmed_field=legacy._FOUND_SIGNAL_MEMBERSHIP_CONFIRMED_FIELD)
    from brindlecap.simulator_engine import backtest as bt

    returns = np.array(bt._vault_signal_is_returns_array(), dtype=np.float64)
    opened.returns, opened.batch = returns, None
    return opened, spec


def large_era(tmp, T=20_000, N=500, seed=11):
    """The demo era's configuration over simulated T x N data: seven core
    features (with the demo's share of missing cells), a universe with
    late entries, returns carrying a weak planted signal, a dollar-volume
    liquidity matrix and two found signals' PnL."""
    base, spec = demo_era(tmp)
    rng = np.random.default_rng(seed)
    universe = np.ones((T, N))
    universe[: T // 10, rng.choice(N, N // 20, replace=False)] = 0.0
    alpha = rng.standard_normal((T, N))
    returns = 0.01 * rng.standard_normal((T, N)) + 0.0004 * np.vstack([np.zeros((1, N)), alpha[:-1]])
    features = {name: rng.standard_normal((T, N)) for name in CORE}
    features["alpha_a"] = alpha
    features["ret_1"] = np.vstack([np.full((1, N), np.nan), returns[:-1]])
    for name in ("spread", "noise"):
        features[name][rng.random((T, N)) < 0.02] = np.nan
    liquidity = np.exp(rng.standard_normal((T, N)) + 12.0)
    opened = SimpleNamespace(**{**vars(base), "universe": universe, "features": features, "returns": returns})
    lw = demo.Components().backtest
    found = {}
    for sid, feature in (("fs_momentum", "ret_1"), ("fs_volume", "volume")):
        w = rank_weights(features[feature], universe)
        r = lw.backtest(w, returns, universe, liquidity_matrices={"all_dollar_volume": liquidity},
                        epochspec=base.era, return_series=True)
        found[sid] = np.asarray(r.pnl_matrix)[:, 0].copy()
    opened.found = found
    opened.batch = {"all_dollar_volume": liquidity}
    spec = dict(spec, T=T)
    spec["signal_pools"] = [dict(spec["signal_pools"][0], found_signal_ids=sorted(found))]
    return opened, spec


class Evaluator(DemoEraEvaluator):
    """The search's evaluator-backtester over the era: the package's
    evaluator, the shared weights stage, the package's backtest (vault mode
    on the demo era, batch mode on the large one)."""

    def _weights(self, graph):
        if self.cached[0] is graph:
            return self.cached[1]
        raw = graph if isinstance(graph, dict) else _raw(graph)
        o = self.opened
        weights = rank_weights(self.parts.evaluate(raw, o.features, o.universe), o.universe)
        self.cached = (graph, weights)
        return weights

    def run_backtest(self, graph, *, metaparameters=None, named_universe=None, return_series=False):
        if self.opened.batch is None:
            return super().run_backtest(graph, metaparameters=metaparameters, named_universe=named_universe)
        weights = self._weights(graph)
        result = self.parts.backtest.backtest(weights, self.opened.returns, self.opened.universe,
                                              liquidity_matrices=self.opened.batch, epochspec=self.era,
                                              return_series=True)
        self.last_pnl = np.asarray(result.pnl_matrix)[:, 0]
        return backtest_view(result)


# ---------------------------------------------------------------- the lean loop


class Lean:
    """The numpy + bottleneck loop: evaluate, weigh, backtest, gate, correlate."""

    def __init__(self, opened, spec):
        self.o, self.spec = opened, spec
        self.inside = np.isfinite(opened.universe) & (opened.universe != 0)
        self.start = opened.era.epoch_start_row
        self.ann = float(opened.era.annualization_factor)
        self.returns = np.where(self.inside, opened.returns, 0.0)
        self.pool = spec["signal_pools"][0]
        self.found = [opened.found[s][self.start:] for s in self.pool["found_signal_ids"]]
        self.mi_config = SimpleNamespace(**{**self.pool, "mi_pnl_column": "gross_returns",
                                            "annualization_factor": opened.era.annualization_factor})
        self.thresholds = spec["thresholds"]

    def node(self, g):
        kind, name = g["type"], g["node"]
        if kind == "feature":
            x = self.o.features[name]
            return np.where(self.inside & np.isfinite(x), x, np.nan)
        args = [self.node(c) for c in g["children"]]
        if name == demo.RANK:
            x = args[0]
            return bn.nanrankdata(x, axis=1) / (~np.isnan(x)).sum(axis=1, keepdims=True)
        if name == PRODUCT:
            return args[0] * args[1]
        if name == ADD:
            return args[0] + args[1]
        w = g["config"]["window"]
        if name == MEAN:
            out = bn.move_mean(args[0], w, min_count=1, axis=0)
        else:
            x = args[0]
            out = (x - bn.move_mean(x, w, min_count=2, axis=0)) / bn.move_std(x, w, min_count=2, ddof=1, axis=0)
        # A rolling operator's row is blank where its input row is.
        return np.where(self.inside & np.isfinite(out) & ~np.isnan(args[0]), out, np.nan)

    def backtest(self, weights):
        filled = np.where(self.inside, weights, 0.0)
        lagged = np.vstack([np.zeros((1, filled.shape[1])), filled[:-1]])
        p = lagged * self.returns
        p[np.isnan(p)] = 0.0
        pnl = np.cumsum(p, axis=1)[:, -1]  # left to right, as the row kernel adds
        s = self.start
        e = pnl[s:]
        turnover = np.abs(np.diff(filled, axis=0, prepend=0.0)).sum(axis=1)[s:]
        stats = {"sharpe": e.mean() / e.std() * np.sqrt(self.ann) if e.std() > 0 else 0.0,
                 "turnover": turnover.mean(), "max_weight": np.abs(filled[s:]).max(),
                 "delta_exposure": np.abs(filled[s:].sum(axis=1)).max(),
                 "abs_weight_sum_mean": np.abs(filled[s:]).sum(axis=1).mean()}
        return pnl, stats

    def gates(self, stats):
        t = self.thresholds
        checks = [("sharpe_min", stats["sharpe"] >= t.get("sharpe_min", -np.inf)),
                  ("turnover_max", stats["turnover"] <= t.get("turnover_max", np.inf)),
                  ("max_weight_max", stats["max_weight"] <= t.get("max_weight_max", np.inf)),
                  ("delta_exposure_max", stats["delta_exposure"] <= t.get("delta_exposure_max", np.inf))]
        return all(ok for _, ok in checks)

    def __call__(self, graph, results):
        from brindlecap._gainuplift import compute_is_mi

        weights = rank_weights(self.node(graph), self.o.universe)
        pnl, stats = self.backtest(weights)
        passed = self.gates(stats)
        corr = mi = None
        if passed:
            tail = pnl[self.start:]
            corr = max(float(np.corrcoef(tail, f)[0, 1]) for f in self.found)
            passed = corr < self.pool.get("correlation_threshold", 0.7)
        if passed:
            mi = float(compute_is_mi(pnl, [self.o.found[s] for s in self.pool["found_signal_ids"]], self.mi_config))
            passed = mi > self.pool.get("mi_threshold", 0.0)
        results.append((weights, pnl, stats, passed))
        return passed


# ---------------------------------------------------------------- the search side


class Search:
    """Workers as a search runs them, over one tracking store."""

    def __init__(self, opened, spec, data_dir):
        from brindlecap.search_templates import _legacy as legacy
        from brindlecap.search_tracking import SearchTracker

        self.legacy, self.opened, self.spec = legacy, opened, spec
        self.tracker = SearchTracker(data_dir)
        self.shared = dict(submission_queue=queue.Queue(), tracker_write_lock=threading.RLock(),
                           submission_wakeup=threading.Event(), stop_event=threading.Event(),
                           submission_owner="bench")

    def context(self):
        evaluator = Evaluator(self.opened, self.spec)
        ctx = self.legacy.SearchContext({"functions": []}, "core", {}, 6, self.tracker, None, evaluator,
                                        epochspec=self.spec, **self.shared)
        return ctx, evaluator

    def run(self, graphs, workers, contexts):
        todo = queue.SimpleQueue()
        for g in graphs:
            todo.put(g)
        passes = []

        def worker(ctx):
            while True:
                try:
                    g = todo.get_nowait()
                except queue.Empty:
                    return
                passes.append(ctx.evaluate(g) is not None)

        threads = [threading.Thread(target=worker, args=(contexts[i][0],)) for i in range(workers)]
        t0 = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return time.perf_counter() - t0, sum(passes)


def lean_run(lean, graphs, workers):
    todo = queue.SimpleQueue()
    for g in graphs:
        todo.put(g)
    results = []

    def worker():
        while True:
            try:
                g = todo.get_nowait()
            except queue.Empty:
                return
            lean(g, results)

    threads = [threading.Thread(target=worker) for _ in range(workers)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - t0, sum(r[3] for r in results)


# ---------------------------------------------------------------- identity check


def settled_rows(lean, graph):
    """Rows on which both sides must agree bit for bit: all of them, except,
    under a rolling z-score, rows where some column's window holds just two
    values. There every z-score is +-1/sqrt(2) up to rounding, and the ranks
    of those near-ties follow each side's rounding (running sums against
    bottleneck's two-pass moments)."""
    if graph["children"] and graph["children"][0]["node"] == ZSCORE:
        z = graph["children"][0]
        x = lean.node(z["children"][0])
        count = bn.move_sum(np.isfinite(x).astype(float), z["config"]["window"], min_count=1, axis=0)
        return ~(count == 2).any(axis=1)
    return np.ones(lean.o.universe.shape[0], dtype=bool)


def check_identical(search, lean, graphs):
    """Each candidate once both ways: weights and gross PnL bit for bit,
    statistics to 1e-9, verdicts equal."""
    ctx, evaluator = search.context()
    for label, g in graphs:
        found = ctx.evaluate(g)
        ours_w = evaluator.cached[1]
        ours_pnl = evaluator.last_pnl
        got = []
        lean_passed = lean(g, got)
        weights, pnl, stats, _ = got[0]
        rows = settled_rows(lean, g)
        assert np.array_equal(ours_w[rows], weights[rows]), f"{label}: weights differ"
        if ours_pnl is not None and evaluator.cached[0] is g:
            lagged_rows = np.concatenate([[True], rows[:-1]])
            assert np.array_equal(ours_pnl[lagged_rows], pnl[lagged_rows]), f"{label}: gross PnL differs"
        assert (found is not None) == lean_passed, f"{label}: verdicts differ ({found is not None} vs {lean_passed})"
        if found is not None and rows.all():
            assert np.isclose(found.stats["sharpe"], stats["sharpe"], rtol=1e-9, atol=0), f"{label}: sharpe differs"


# ---------------------------------------------------------------- main


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--eras", nargs="+", default=["demo", "large"])
    ap.add_argument("--workers", nargs="+", type=int, default=[1, 2, 4])
    ap.add_argument("--rounds", type=int, default=2, help="passes over the candidates per sample")
    ap.add_argument("--samples", type=int, default=5, help="interleaved samples; the tables give medians")
    args = ap.parse_args()

    from search_context_support import _stand_ins, legacy_module as legacy

    for name, value in _stand_ins().items():  # neighbours' names not yet in the module
        if not hasattr(legacy, name):
            setattr(legacy, name, value)
    import brindlecap._local_state_permissions as private

    print(f"machine: {os.cpu_count()} cores, load at start {os.getloadavg()}")
    for era_name in args.eras:
        with tempfile.TemporaryDirectory() as tmp:
            opened, spec = (demo_era if era_name == "demo" else large_era)(tmp)
            T, N = opened.universe.shape
            labelled = candidates(list(CORE))
            graphs = [g for _, g in labelled]
            data_dir = Path(tmp) / "agent"
            data_dir.mkdir()
            search = Search(opened, spec, data_dir)
            lean = Lean(opened, spec)
            check_identical(search, lean, labelled)
            contexts = [search.context() for _ in range(max(args.workers))]
            for ctx, _ in contexts:
                ctx.evaluate(graphs[0])  # warm up each worker's store and caches
            work = graphs * args.rounds
            print(f"\nera {era_name}: T {T} x N {N}, {len(graphs)} candidates x {args.rounds} rounds, medians of "
                  f"{args.samples} interleaved samples; results identical (checked)")
            print("| workers | search ms/cand | lean ms/cand | search/lean | search speed-up | lean speed-up | "
                  "passes | load |")
            print("|---:|---:|---:|---:|---:|---:|---:|---|")
            times = {w: [] for w in args.workers}
            splits = {w: [] for w in args.workers}
            # Interleaved: each sample times every worker count, both sides in
            # turn, so a load that comes and goes falls on all of them alike.
            for _ in range(args.samples):
                for w in args.workers:
                    timers = [Timed(ev, "evaluate_expression") for _, ev in contexts[:w]]
                    timers += [Timed(ev, "run_backtest") for _, ev in contexts[:w]]
                    parts = [("attempt markers", Timed(private, "write_text_private")),
                             ("tracking record", Timed(search.tracker, "record_signal_evaluation")),
                             ("queue write", Timed(search.tracker, "enqueue_submission")),
                             ("correlation", [Timed(ev, "compute_correlation_per_pool") for _, ev in contexts[:w]]),
                             ("marginal improvement", [Timed(ev, "compute_mi_per_pool") for _, ev in contexts[:w]])]
                    s_time, s_pass = search.run(work, w, contexts)
                    l_time, l_pass = lean_run(lean, work, w)
                    n = len(work)
                    ev_s = sum(t.seconds for t in timers[:w])
                    bt_s = sum(t.seconds for t in timers[w:])
                    split = {"evaluate (evaluator + weights)": ev_s, "backtest with its gates": bt_s}
                    for label, t in parts:
                        split[label] = sum(x.seconds for x in t) if isinstance(t, list) else t.seconds
                    split["rest of the road"] = s_time * w - sum(split.values())
                    splits[w].append({k: v / n * 1e3 for k, v in split.items()})
                    for t in timers:
                        t.undo()
                    for _, t in parts:
                        for x in (t if isinstance(t, list) else [t]):
                            x.undo()
                    times[w].append((s_time / n, l_time / n, s_pass, l_pass, os.getloadavg()[0]))
            med = {w: [statistics.median(x[i] for x in times[w]) for i in range(5)] for w in args.workers}
            one = med[args.workers[0]]
            for w in args.workers:
                s_t, l_t, s_pass, l_pass, ld = med[w]
                print(f"| {w} | {s_t * 1e3:.2f} | {l_t * 1e3:.2f} | {s_t / l_t:.2f} | "
                      f"{one[0] / s_t:.2f} | {one[1] / l_t:.2f} | {s_pass:.0f}/{l_pass:.0f} | {ld:.1f} |")
            splits = {w: {k: statistics.median(d[k] for d in v) for k in v[0]} for w, v in splits.items()}
            print("\nper candidate, ms of worker time (summed over workers):")
            print("| part | " + " | ".join(f"{w} worker{'s' if w > 1 else ''}" for w in args.workers) + " |")
            print("|---|" + "---:|" * len(args.workers))
            for key in splits[args.workers[0]]:
                print(f"| {key} | " + " | ".join(f"{splits[w][key]:.2f}" for w in args.workers) + " |")
            search.tracker.close()


if __name__ == "__main__":
    main()
