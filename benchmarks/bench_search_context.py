"""Search context: candidates scored per second on the demo era, one thread,
and the share of a candidate's time spent outside evaluate + backtest.

The demo era (devtools/eragen, profile "demo") is opened the way devtools/demo
opens it: the era-data vault with the demo wallet's envelope, the core
features read and verified from their synced files. The evaluator-backtester
handed to `SearchContext` evaluates each graph with the package's expression
evaluator and backtests the weights in vault mode with the package's
backtest, exactly what a search does per candidate; its correlation with the
era's found signals is the Pearson correlation of PnL over the evaluation
epoch, and its marginal improvement comes from the package's
marginal-improvement core. (The runtime's own adapter does the same with
its file and cache bookkeeping on top; when it is in the tree, pass
--runtime to drive a bootstrapped runtime instead.)

One thread drives `SearchContext.evaluate` over every candidate: rank of each
core feature, rank of its 5-row smoothing, and ranks of pairwise sums. Time
spent inside `evaluate_expression` and `run_backtest` is summed by wrappers;
the rest of a candidate's time is the context's own road: structure checks,
the two attempt markers (written with fsync), submitted statistics, the era
gates, the pool correlation and marginal-improvement gates, the tracking
record (real SQLite) and, for a pass, the payload and its queue write.

    .venv/bin/python benchmarks/bench_search_context.py [--rounds 3]

Goal: outside evaluate + backtest under 20% of a candidate's time.
"""

import argparse
import json
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests" / "search"))

from devtools import demo  # noqa: E402
from devtools.eragen import era as eragen  # noqa: E402

SMOOTH_OP, SMOOTH_CONFIG = demo.SMOOTH
ADD = "numerical_combine_d65e04"


def feature(name):
    return {"type": "feature", "node": name, "children": []}


def rank(child):
    return {"type": "rotation", "node": demo.RANK, "children": [child]}


def candidates(names):
    graphs = [rank(feature(f)) for f in names]
    graphs += [rank({"type": "rotation", "node": SMOOTH_OP, "children": [feature(f)], "config": dict(SMOOTH_CONFIG)})
               for f in names]
    graphs += [rank({"type": "rotation", "node": ADD, "children": [rank(feature(a)), rank(feature(b))]})
               for a, b in zip(names, names[1:])]
    return graphs


class DemoEraEvaluator:
    """Evaluate and backtest over the opened demo era, as a search's adapter does."""

    def __init__(self, parts, features, universe, era, found, start, mi_config):
        self.parts, self.features, self.universe, self.era = parts, features, universe, era
        self.found, self.start, self.mi_config = found, start, mi_config
        self.last_pnl = None
        self.cached = (None, None)

    def _weights(self, graph):
        # Weights are kept for the graph just evaluated, as the runtime's
        # adapter caches them: the backtest does not evaluate again.
        if self.cached[0] is graph:
            return self.cached[1]
        raw = graph if isinstance(graph, dict) else _raw(graph)
        weights = demo.normalise(self.parts.evaluate(raw, self.features, self.universe), self.universe)
        self.cached = (graph, weights)
        return weights

    def evaluate_expression(self, graph, *, metaparameters=None, named_universe=None):
        return self._weights(graph)

    def run_backtest(self, graph, *, metaparameters=None, named_universe=None, return_series=False):
        weights = self._weights(graph)
        result = self.parts.backtest.backtest(weights, np.empty((0, 0)), self.universe, epochspec=self.era,
                                              use_vault=True, return_series=True)
        self.last_pnl = np.asarray(result.pnl_matrix)[:, 0]
        view = SimpleNamespace(**{k: getattr(result.stats, k) for k in
                                  ("avg_turnover", "max_weight", "abs_weight_sum_mean", "delta_exposure")})
        view.turnover = view.avg_turnover
        view.passed, view.per_column_stats = bool(result.passed), dict(result.per_column_stats)
        view.pnl_matrix, view.portfolio_returns = result.pnl_matrix, None
        view.max_backtest_row_elapsed_seconds = 0.0
        return view

    def compute_correlation_per_pool(self, pool_name, pnl_column, pool_signals, threshold):
        s = self.start
        return max(float(np.corrcoef(self.last_pnl[s:], self.found[sid][s:])[0, 1]) for sid in pool_signals)

    def compute_mi_per_pool(self, pool_name, pnl_column, pool_signals, threshold):
        from brindlecap._gainuplift import compute_is_mi

        score = float(compute_is_mi(self.last_pnl, [self.found[sid] for sid in pool_signals], self.mi_config))
        return score, score > threshold


def _raw(node):
    out = {"type": node.type, "node": node.node, "children": [_raw(c) for c in node.children]}
    if node.config is not None:
        out["config"] = dict(node.config)
    return out


class Timed:
    """Wraps one method and adds up the seconds spent inside it."""

    def __init__(self, target, name):
        self.inner = getattr(target, name)
        self.seconds = 0.0
        setattr(target, name, self)

    def __call__(self, *args, **kwargs):
        t0 = time.perf_counter()
        try:
            return self.inner(*args, **kwargs)
        finally:
            self.seconds += time.perf_counter() - t0


def open_era(profile, seed):
    from brindlecap import _era_data_capi, epochspec

    root = demo.ensure_era(demo.demo_root(profile, seed), profile, seed, False)
    data_dir = root / "eras" / str(eragen.ERA_NUMBER) / "data"
    manifest = json.loads((data_dir / "manifest.json").read_text())
    record = json.loads((root / "server" / "eras" / f"{eragen.ERA_NUMBER}.json").read_text())
    era = epochspec.EraConfig.from_dict(record)
    secrets = json.loads((root / "server" / "secrets.json").read_text())
    secret = eragen.wallet_secret(bytes.fromhex(secrets["server_master_key"]), eragen.DEMO_WALLET_ADDRESS)
    envelope = (data_dir / "shuffle_seed.enc").read_bytes()
    vault = demo.open_vault(data_dir, manifest, envelope, secret)
    universe = np.array(vault.universe_mask)
    hash_key = demo.hash_key_from_envelope(envelope, secret, manifest["market_id"], manifest["era_number"])
    names = sorted(demo.pool_features(manifest))
    features = {n: demo.read_verified(data_dir, f"features/core/signal_is/{n}.arrow",
                                      manifest["files"][f"features/core/signal_is/{n}.arrow"], hash_key)
                for n in names}
    found = {e["signal_id"]: demo.read_verified(data_dir, rel, e, hash_key)[:, 0]
             for rel, e in manifest["files"].items() if e.get("kind") == "found_signal_is_pnl"}
    _ = _era_data_capi  # the vault's C interface is what the backtest reads
    return record, era, universe, features, found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--profile", default="demo")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    from brindlecap.search_tracking import SearchTracker
    from search_context_support import _stand_ins, legacy_module as legacy

    for name, value in _stand_ins().items():  # neighbours' names not yet in the module
        if not hasattr(legacy, name):
            setattr(legacy, name, value)

    record, era, universe, features, found = open_era(args.profile, args.seed)
    pool = dict(record["signal_pools"][0])
    pool["found_signal_ids"] = sorted(found)
    pool[legacy._FOUND_SIGNAL_MEMBERSHIP_CONFIRMED_FIELD] = True
    (rule, *_) = pool["universes"].values()
    spec = {"era_number": record.get("era_number", eragen.ERA_NUMBER), "signal_pools": [pool],
            "thresholds": dict(rule["signal_is_thresholds"]), "evaluated_pnl_columns": ["gross_returns"],
            "frequency": record.get("frequency"), "T": era.T, "epoch_start_row": era.epoch_start_row}
    mi_config = SimpleNamespace(**{**pool, "mi_pnl_column": "gross_returns",
                                   "annualization_factor": era.annualization_factor})
    parts = demo.Components()
    evaluator = DemoEraEvaluator(parts, features, universe, era, found, era.epoch_start_row, mi_config)
    graphs = candidates(sorted(features))
    with tempfile.TemporaryDirectory() as tmp:
        tracker = SearchTracker(tmp)
        ctx = legacy.SearchContext({"functions": []}, "core", {}, 6, tracker, None, evaluator, epochspec=spec)
        ctx.evaluate(graphs[0])  # first use: stores and caches warm up
        inside = [Timed(evaluator, "evaluate_expression"), Timed(evaluator, "run_backtest")]
        import brindlecap._local_state_permissions as private

        parts_outside = [("  attempt markers (write_text_private)", Timed(private, "write_text_private")),
                         ("  tracking record (SQLite)", Timed(tracker, "record_signal_evaluation")),
                         ("  payload queue write (SQLite)", Timed(tracker, "enqueue_submission")),
                         ("  pool correlation", Timed(evaluator, "compute_correlation_per_pool")),
                         ("  pool marginal improvement", Timed(evaluator, "compute_mi_per_pool"))]
        passed = 0
        t0 = time.perf_counter()
        for _ in range(args.rounds):
            for g in graphs:
                passed += ctx.evaluate(g) is not None
        total = time.perf_counter() - t0
        tracker.close()
        private.write_text_private = parts_outside[0][1].inner
    n = args.rounds * len(graphs)
    spent = sum(t.seconds for t in inside)
    print(f"profile {args.profile}: T {universe.shape[0]}, {len(features)} features, {len(graphs)} candidates x "
          f"{args.rounds} rounds, one thread, {passed} passes")
    rows = [("candidates per second", f"{n / total:.1f}"),
            ("ms per candidate", f"{total / n * 1e3:.2f}"),
            ("  in evaluate_expression", f"{inside[0].seconds / n * 1e3:.2f}"),
            ("  in run_backtest", f"{inside[1].seconds / n * 1e3:.2f}"),
            ("  outside evaluate + backtest", f"{(total - spent) / n * 1e3:.2f}"),
            *[(label, f"{t.seconds / n * 1e3:.2f}") for label, t in parts_outside],
            ("  the rest of the road", f"{(total - spent - sum(t.seconds for _, t in parts_outside)) / n * 1e3:.2f}"),
            ("share outside (goal < 20%)", f"{(total - spent) / total * 100:.1f}%")]
    for label, value in rows:
        print(f"{label:<34}{value:>12}")


if __name__ == "__main__":
    main()
