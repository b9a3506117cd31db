"""The runtime's adapter, bootstrapped over an era synced from the loopback
platform, scores the era's demo candidates as the era's golden.json records:
an independent check of the whole route (era configuration, transform
pipeline, evaluation, vault backtest, pool correlation), not a comparison
with the same steps redone by hand."""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

import brindlecap._runtime as rt
import brindlecap.joinflow as joinflow
from devtools.eragen import era as eragen
from devtools.platform.testing import platform_root, register_wallet, running_platform

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_runtime_bootstrap import load_backtester, rank_of, verified_runtime_module_loader  # noqa: E402

FOUND = [sid for sid, _ in eragen.FOUND_SIGNALS]
# golden.json holds the generator's numpy figures at full precision; the
# package sums in another order, so only rounding may differ.
REL = 1e-9


@pytest.fixture(scope="module")
def scored_era(tmp_path_factory):
    """(adapter, golden.json, a search's metaparameters) of a bootstrapped runtime."""
    mp = pytest.MonkeyPatch()
    if not callable(getattr(joinflow, "_load_manifest_runtime_module", None)):
        mp.setattr(joinflow, "_load_manifest_runtime_module", verified_runtime_module_loader,
                   raising=False)
    mp.setattr(rt, "_runtime", None)
    root = platform_root(tmp_path_factory.mktemp("golden-platform"))
    golden = json.loads((root / "eras" / str(eragen.ERA_NUMBER) / "golden.json").read_text())
    data_dir = tmp_path_factory.mktemp("golden-agent") / "data"
    with running_platform(root) as server:
        auth = register_wallet(server)
        runtime = rt.bootstrap_runtime(auth, {"data_dir": str(data_dir), "server_url": server.url},
                                       load_backtester)
        # Onboarding registers and opens the verified vault; until it lands
        # here, do the same by hand.
        vault = verified_runtime_module_loader(runtime.data_dir, "era_data")
        with open(os.path.join(runtime.data_dir, "shuffle_seed.enc"), "rb") as handle:
            vault.initialize(handle.read(), auth.get_wallet_secret(), eragen.MARKET_ID,
                             eragen.ERA_NUMBER)
    mp.setitem(sys.modules, "era_data", vault)
    # A search selects "rescale" for the normalisation stage whenever the era
    # offers it; the era's own default ("rank") is what a caller without
    # metaparameters gets.
    yield runtime.evaluator, golden, {"normalization": "rescale"}
    mp.undo()


def verdict(stats, correlation, gates, threshold):
    failed = (stats.sharpe < gates["sharpe_min"] or stats.turnover > gates["turnover_max"]
              or stats.max_weight > gates["max_weight_max"]
              or stats.abs_weight_sum_mean < gates["abs_weight_sum_mean_min"]
              or stats.delta_exposure > gates["delta_exposure_max"])
    return "fail" if failed else ("correlated" if correlation > threshold else "pass")


@pytest.mark.parametrize("selection", ["search", "era default"])
@pytest.mark.parametrize("feature", ["alpha_a", "noise", "ret_1"])
def test_adapter_scores_match_golden(scored_era, feature, selection):
    adapter, golden, search_metaparameters = scored_era
    metaparameters = search_metaparameters if selection == "search" else None
    expected = golden["candidates"][f"rank({feature})"]
    graph = rank_of(feature)

    weights = np.array(adapter.evaluate_expression(graph, metaparameters=metaparameters))
    epoch = weights[eragen.EPOCH_START_ROW:]
    # the era's normalisation: a market-neutral book of gross one per row
    np.testing.assert_allclose(np.abs(epoch).sum(axis=1), 1.0, rtol=1e-12)
    np.testing.assert_allclose(epoch.sum(axis=1), 0.0, atol=1e-12)

    result = adapter.run_backtest(graph, metaparameters=metaparameters, return_series=True)
    columns, stats = result.per_column_stats, result.stats
    got = SimpleNamespace(
        sharpe=float(columns["gross_returns_sharpe"]), turnover=float(stats.avg_turnover),
        max_weight=float(stats.max_weight), abs_weight_sum_mean=float(stats.abs_weight_sum_mean),
        delta_exposure=float(stats.delta_exposure))
    assert got.sharpe == pytest.approx(expected["sharpe"], rel=REL)
    assert got.turnover == pytest.approx(expected["avg_turnover"], rel=REL)
    assert got.max_weight == pytest.approx(expected["max_weight"], rel=REL)

    correlation = adapter.compute_correlation_per_pool(eragen.POOL, "gross_returns", FOUND,
                                                      golden["correlation_threshold"])
    # The adapter correlates every row of the two series (warm-up rows
    # included), golden.json the epoch rows only: the figures differ a
    # little, the side of the threshold does not (the era is calibrated with
    # a margin there).
    assert (correlation > golden["correlation_threshold"]) == bool(expected["correlated_with"])
    assert verdict(got, correlation, golden["gates"], golden["correlation_threshold"]) == \
        expected["verdict"]
