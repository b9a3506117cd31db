"""A synced era opened for scoring candidates, and an evaluator-backtester
over it: the package's expression evaluator and vault-mode backtest, as a
search's adapter drives them.

The era is opened the way devtools/demo opens it (the era-data vault with
the demo wallet's envelope; features and found-signal PnL read from their
synced files and checked against the manifest). Used by the search-context
test over a generated era and by benchmarks/bench_search_context.py and
bench_search.py.
"""

from __future__ import annotations

import json
from pathlib import Path
from types import SimpleNamespace

import numpy as np

from devtools import demo
from devtools.eragen import era as eragen


def open_era(root: Path) -> SimpleNamespace:
    from brindlecap import epochspec

    data_dir = root / "eras" / str(eragen.ERA_NUMBER) / "data"
    manifest = json.loads((data_dir / "manifest.json").read_text())
    record = json.loads((root / "server" / "eras" / f"{eragen.ERA_NUMBER}.json").read_text())
    era = epochspec.EraConfig.from_dict(record)
    secrets = json.loads((root / "server" / "secrets.json").read_text())
    secret = eragen.wallet_secret(bytes.fromhex(secrets["server_master_key"]), eragen.DEMO_WALLET_ADDRESS)
    envelope = (data_dir / "shuffle_seed.enc").read_bytes()
    vault = demo.open_vault(data_dir, manifest, envelope, secret)
    hash_key = demo.hash_key_from_envelope(envelope, secret, manifest["market_id"], manifest["era_number"])
    features = {}
    for name in sorted(demo.pool_features(manifest)):
        rel = f"features/core/signal_is/{name}.arrow"
        features[name] = demo.read_verified(data_dir, rel, manifest["files"][rel], hash_key)
    found = {e["signal_id"]: demo.read_verified(data_dir, rel, e, hash_key)[:, 0]
             for rel, e in manifest["files"].items() if e.get("kind") == "found_signal_is_pnl"}
    return SimpleNamespace(record=record, era=era, universe=np.array(vault.universe_mask), features=features,
                           found=found, data_dir=data_dir, manifest=manifest)


def search_epochspec(opened, *, confirmed_field=None) -> dict:
    """The era as a search reads it: its first signal pool (with its found
    signals, confirmed when `confirmed_field` names the mark), the core
    universe's signal thresholds and the gross PnL column."""
    record, era = opened.record, opened.era
    pool = dict(record["signal_pools"][0])
    if confirmed_field is not None:
        pool["found_signal_ids"] = sorted(opened.found)
        pool[confirmed_field] = True
    rule = pool["universes"]["1"]  # the core universe's rule
    return {"era_number": record.get("era_number", eragen.ERA_NUMBER), "signal_pools": [pool],
            "thresholds": dict(rule["signal_is_thresholds"]), "evaluated_pnl_columns": ["gross_returns"],
            "frequency": record.get("frequency"), "T": int(opened.universe.shape[0]),
            "epoch_start_row": era.epoch_start_row}


def _raw(node):
    out = {"type": node.type, "node": node.node, "children": [_raw(c) for c in node.children]}
    if node.config is not None:
        out["config"] = dict(node.config)
    return out


def backtest_view(result):
    """A backtest result as the search context reads a backtester's answer."""
    view = SimpleNamespace(**{k: getattr(result.stats, k) for k in
                              ("avg_turnover", "max_weight", "abs_weight_sum_mean", "delta_exposure")})
    view.turnover = view.avg_turnover
    view.passed, view.per_column_stats = bool(result.passed), dict(result.per_column_stats)
    view.pnl_matrix, view.portfolio_returns = result.pnl_matrix, None
    view.max_backtest_row_elapsed_seconds = 0.0
    return view


class DemoEraEvaluator:
    """Evaluate and backtest over the opened era. Weights are kept for the
    graph just evaluated, as the runtime's adapter keeps them, so the backtest
    does not evaluate again; pool correlation is the Pearson correlation of
    PnL over the evaluation epoch, the marginal improvement the package's own."""

    def __init__(self, opened, spec):
        self.parts = demo.Components()
        self.opened, self.era = opened, opened.era
        self.start = opened.era.epoch_start_row
        self.mi_config = SimpleNamespace(**{**spec["signal_pools"][0], "mi_pnl_column": "gross_returns",
                                            "annualization_factor": opened.era.annualization_factor})
        self.last_pnl = None
        self.cached = (None, None)

    def _weights(self, graph):
        if self.cached[0] is graph:
            return self.cached[1]
        raw = graph if isinstance(graph, dict) else _raw(graph)
        o = self.opened
        weights = demo.normalise(self.parts.evaluate(raw, o.features, o.universe), o.universe)
        self.cached = (graph, weights)
        return weights

    def evaluate_expression(self, graph, *, metaparameters=None, named_universe=None):
        return self._weights(graph)

    def run_backtest(self, graph, *, metaparameters=None, named_universe=None, return_series=False):
        weights = self._weights(graph)
        result = self.parts.backtest.backtest(weights, np.empty((0, 0)), self.opened.universe, epochspec=self.era,
                                              use_vault=True, return_series=True)
        self.last_pnl = np.asarray(result.pnl_matrix)[:, 0]
        return backtest_view(result)

    def compute_correlation_per_pool(self, pool_name, pnl_column, pool_signals, threshold):
        s, found = self.start, self.opened.found
        if not pool_signals:
            return 0.0
        return max(float(np.corrcoef(self.last_pnl[s:], found[sid][s:])[0, 1]) for sid in pool_signals)

    def compute_mi_per_pool(self, pool_name, pnl_column, pool_signals, threshold):
        from brindlecap._gainuplift import compute_is_mi, empty_pool_pnl_mi

        if not pool_signals:
            return empty_pool_pnl_mi(), True
        score = float(compute_is_mi(self.last_pnl, [self.opened.found[sid] for sid in pool_signals],
                                    self.mi_config))
        return score, score > threshold
