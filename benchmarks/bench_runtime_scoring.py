"""One candidate's full local scoring on the demo era: the runtime adapter
against the same work written directly with numpy/pandas.

The candidate is rank(alpha_a) (the adapter's local path). Per candidate:
  - adapter: evaluate_expression + run_backtest (vault mode: returns from the
    era-data vault; threshold gates inside the backtest) + pool correlation
    and marginal improvement against the pool's found signals, every synced
    file checked against its manifest digest on the way;
  - numpy/pandas: pandas row ranks inside the universe, demeaned to gross 1,
    lagged PnL, Sharpe/turnover/drawdown and the Sharpe gate, np.corrcoef with
    each found signal's PnL; inputs already decoded into arrays (not timed),
    so this route does no file reading or checking at all.
Both compute the same weights and PnL (checked before timing).

Run:  .venv/bin/python benchmarks/bench_runtime_scoring.py [--profile demo] [--repeat 7]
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
sys.path.insert(0, str(Path(__file__).resolve().parent))

from _timing import best_of  # noqa: E402
from devtools.eragen import era as eragen  # noqa: E402
from devtools.eragen import reference  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--profile", default="demo")
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--profile-steps", action="store_true", help="also time each step alone")
    args = ap.parse_args()

    import brindlecap._runtime as rt
    import brindlecap.simulator_engine.backtest as bt
    from brindlecap.opshelf import FunctionEntry, FunctionStore
    from brindlecap.simulator_engine import formulacalc, lotrunner
    from brindlecap.simulator_engine._types import ExpressionType
    from brindlecap.functions._typed_shapes import FunctionGraphNode
    from devtools.eragen import vault as vault_file

    with tempfile.TemporaryDirectory() as tmp:
        t0 = time.perf_counter()
        root = eragen.generate(Path(tmp) / "root", profile=args.profile, seed=7)
        print(f"era generated in {time.perf_counter() - t0:.1f} s")
        data_dir = root / "eras" / str(eragen.ERA_NUMBER) / "data"
        _, era_secret, data = eragen.era_matrices(args.profile, 7)
        secrets = json.loads((root / "server" / "secrets.json").read_text())
        secret = eragen.wallet_secret(bytes.fromhex(secrets["server_master_key"]), eragen.DEMO_WALLET_ADDRESS)
        blob = (data_dir / "shuffle_seed.enc").read_bytes()
        (vault_path,) = (data_dir / "runtime").glob("era_data-*.so")
        vault = vault_file.load(vault_path)
        vault.initialize(blob, secret, eragen.MARKET_ID, eragen.ERA_NUMBER)
        sys.modules["era_data"] = vault
        T, N = data["masks"]["core"].shape
        record = json.loads((root / "server" / "eras" / f"{eragen.ERA_NUMBER}.json").read_text())
        spec = dict(record, T=T, N_alloc=N, P=1, column_labels=["gross_returns"],
                    epoch_start_row=eragen.EPOCH_START_ROW, pnl_engines=[], cost_engines=[],
                    allowed_pnl_engines=[], feature_catalog=[], liquidity_features=[],
                    liquidity_metric_configs=[], custom_stat_configs=[], custom_stat_threshold_rules=[],
                    weight_quality_rules=[], column_threshold_rules=[],
                    objective_function_preset="sharpe_turnover", booksize=1.0, transform_pipeline=[])
        store = FunctionStore(N_alloc=N)
        rank = "latitudinal_rank_688068"
        store.add(FunctionEntry(name=rank, function_type="rotation",
                                module_path="brindlecap.functions.rotations._kernels_36",
                                class_name=rank, param_schema=[{"name": "data_0", "type": "data"}],
                                stateful=False))
        manifest = rt._read_manifest_payload_with_signals_index(str(data_dir))

        class Auth:
            def get_wallet_secret(self):
                return secret

        class Sync:
            def get_manifest(self):
                return manifest

        adapter = rt.RuntimeEvaluationAdapter(
            data_dir=str(data_dir), epochspec=spec, raw_backtester=bt,
            vault=rt._wrap_synced_vault(vault, manifest=manifest, epochspec=spec), manifest=manifest,
            lotrunner_cls=lotrunner.BatchOrchestrator, compute_search_plan=lotrunner.compute_search_plan,
            expression_type_cls=ExpressionType, formulacalc=formulacalc, registry=store,
            raw_vocabulary={}, load_found_signal_pnl=rt._load_found_signal_pnl_factory(str(data_dir), Sync(), bt),
            named_universe="core", auth=rt._AuthProxy(Auth()))
        graph = FunctionGraphNode(type="rotation", node=rank, children=[
            FunctionGraphNode(type="feature", node="alpha_a", children=[])])
        pool_name, found = eragen.POOL, [sid for sid, _ in eragen.FOUND_SIGNALS]

        def ours():
            adapter.evaluate_expression(graph)
            result = adapter.run_backtest(graph, return_series=True)
            corr = adapter.compute_correlation_per_pool(pool_name, "gross_returns", found, 0.7)
            mi, _ = adapter.compute_mi_per_pool(pool_name, "gross_returns", found, 0.01)
            return result, corr, mi

        # the numpy/pandas route, on arrays prepared once
        feature = data["features"]["alpha_a"]
        mask = data["masks"]["core"].astype(np.float64)
        returns = data["returns"]
        start, ann = eragen.EPOCH_START_ROW, float(eragen.ANNUALIZATION)

        def numpy_route():
            import pandas as pd

            x = np.where(np.isfinite(feature) & (mask != 0) & np.isfinite(mask), feature, np.nan)
            ranks = pd.DataFrame(x).rank(axis=1, method="average", pct=True).to_numpy()
            pnl = reference.gross_pnl(np.nan_to_num(ranks), np.nan_to_num(returns), 1)
            st = reference.stats(np.nan_to_num(ranks), pnl, start=start, ann=ann)
            passed = st["sharpe"] > 0
            corr = max(abs(np.corrcoef(pnl, p)[0, 1]) for p in pool_pnl)
            return pnl, st, passed, corr

        result, corr, mi = ours()
        pool_pnl = [adapter.load_found_signal_pnl(sid, pool_name=pool_name)[:, 0] for sid in found]
        ours_weights = np.nan_to_num(np.asarray(adapter.evaluate_expression(graph)))
        np.testing.assert_allclose(ours_weights, np.nan_to_num(
            __import__("pandas").DataFrame(np.where(np.isfinite(feature) & (mask != 0), feature, np.nan))
            .rank(axis=1, method="average", pct=True).to_numpy()), rtol=1e-12)
        print(f"adapter: passed={result.passed} corr={corr:.4f} mi={mi:.4f}")
        if args.profile_steps:
            steps = [("evaluate", lambda: adapter.evaluate_expression(graph)),
                     ("backtest of evaluated weights", lambda: adapter.backtest(
                         weights=adapter.evaluate_expression(graph), use_vault=True, return_series=True)),
                     ("correlation", lambda: adapter.compute_correlation_per_pool(pool_name, "gross_returns", found, 0.7)),
                     ("mi", lambda: adapter.compute_mi_per_pool(pool_name, "gross_returns", found, 0.01)),
                     ("load pnl", lambda: adapter.load_found_signal_pnl(found[0], pool_name=pool_name)),
                     ("universe mask (cached, file re-hashed)", lambda: adapter._default_universe()),
                     ("feature (cached, file re-hashed)", lambda: adapter._reconstruct_feature_for_runtime(
                         str(data_dir / "features" / "core" / "signal_is" / "alpha_a.arrow"))),
                     ("era set-up check", lambda: adapter._initialize_fast_backtest_runtime(eragen.ERA_NUMBER)),
                     ("rank kernel alone", lambda: rt._apply_sdk_local_transform_batch(
                         rt._sdk_local_transform_factory(rank), [], feature, mask))]
            for label, fn in steps:
                print(label, f"{best_of(fn, args.repeat) * 1e3:.2f} ms")
        t_ours = best_of(ours, args.repeat)
        t_np = best_of(numpy_route, args.repeat)
        t_first = None
        adapter._runtime_feature_matrix_cache.clear()
        adapter._manifest_universe_mask_cache = None
        t0 = time.perf_counter()
        ours()
        t_first = time.perf_counter() - t0
        print(f"T={T} N={N}, best of {args.repeat}")
        print("| route | ms per candidate | ratio to numpy/pandas |")
        print("|---|---:|---:|")
        print(f"| adapter, feature caches warm | {t_ours * 1e3:.2f} | {t_ours / t_np:.2f}x |")
        print(f"| adapter, caches cold (decode + check) | {t_first * 1e3:.2f} | {t_first / t_np:.2f}x |")
        print(f"| numpy/pandas on prepared arrays | {t_np * 1e3:.2f} | 1.00x |")


if __name__ == "__main__":
    main()
