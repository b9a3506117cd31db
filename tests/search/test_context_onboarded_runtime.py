"""Candidates scored through the runtime an agent gets by onboarding.

A fresh data directory registers with an invite code against the loopback
platform (tiny era) and bootstraps its runtime; a search context is then built
on that runtime's own pieces (tracking store, sync manager, evaluator, era
configuration, the universe's vocabulary and the era's metaparameters), as a
search's worker builds it. Nothing on the scoring road is replaced: the
evaluator, the vault backtest and the pool correlation are the runtime's."""

import json
import pathlib
import queue
import sys
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
HERE = pathlib.Path(__file__).resolve().parent
for path in (ROOT, HERE):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

import brindlecap._runtime as rt  # noqa: E402
import brindlecap.search_templates as search_pkg  # noqa: E402
from devtools import demo  # noqa: E402
from devtools.platform.testing import DEFAULT_INVITE_CODE  # noqa: E402
from brindlecap.search_templates import _legacy as legacy  # noqa: E402
from tests.onboarding.conftest import joinflow, online  # noqa: E402,F401
from tests.platform.conftest import era_root, platform  # noqa: E402,F401

# A test's process of its own runs a search (some 155 MB).
pytestmark = pytest.mark.search_processes


def rank_of(feature):
    return demo.rank(demo.feature(feature))


CLIENT_MANIFEST_FIELDS = ("client_manifest_version", "client_manifest_market_id",
                          "client_manifest_era_number")


def annotate_client_manifest(payload, sync_mgr):
    """Stand-in for the submission area's client-manifest annotation, used
    only while that area has not landed in the module: the three fields from
    the sync manager's manifest, merged in place."""
    manifest = sync_mgr.get_manifest() if sync_mgr is not None else None
    read = manifest.get if isinstance(manifest, dict) else (lambda k: getattr(manifest, k, None))
    fields = {k: read(k) for k in CLIENT_MANIFEST_FIELDS if read(k) is not None}
    payload.update(fields)
    return bool(fields)


@pytest.fixture
def onboarded(online, monkeypatch):
    """The runtime of a freshly registered agent; the process-wide runtime is
    put back afterwards."""
    monkeypatch.setattr(rt, "_runtime", None)
    monkeypatch.setattr(search_pkg, "_library_runtime", None, raising=False)
    monkeypatch.delitem(sys.modules, "era_data", raising=False)
    if not hasattr(legacy, "_annotate_submission_client_manifest"):
        monkeypatch.setattr(legacy, "_annotate_submission_client_manifest",
                            annotate_client_manifest, raising=False)
    online.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    runtime = rt.get_runtime()
    assert runtime is not None and search_pkg._library_runtime is runtime
    yield runtime
    runtime.search_tracker.close()


def context_on(runtime):
    """A context built from the runtime as a search's worker builds one."""
    spec = runtime.search_epochspec
    universe = runtime.default_named_universe
    pool_id = legacy._first_signal_pool_id_from_epochspec(spec)
    metaparams = legacy._resolve_search_metaparameters_from_epochspec(spec, pool_id)
    shared = dict(submission_queue=queue.Queue(), tracker_write_lock=threading.RLock(),
                  submission_wakeup=threading.Event(), stop_event=threading.Event(),
                  submission_owner="owner-1")
    ctx = legacy.SearchContext(runtime.vocabularies[universe], universe, metaparams, 6,
                               runtime.search_tracker, runtime.sync_manager, runtime.evaluator,
                               epochspec=spec, **shared)
    return ctx, shared


def evaluation_rows(tracker):
    return tracker._conn.execute(
        "SELECT graph_json, passed_thresholds, rejection_reason, failure_reason, failure_detail, "
        "is_correlation, metaparameters FROM signal_evaluations ORDER BY eval_id").fetchall()


def test_onboarded_runtime_scores_signal_noise_correlation_and_unknown_feature(onboarded):
    runtime = onboarded
    ctx, shared = context_on(runtime)
    pool = ctx._signal_pool_id
    # Every option the era's pipeline offers reaches the evaluator under the
    # selected pool: a flat set is refused by the batch orchestrator for any
    # graph that is not a single rotation over one feature.
    assert ctx._metaparameters == {"normalization": "rescale"}
    assert ctx._evaluation_metaparameters == {pool: {"normalization": "rescale"}}

    found = ctx.evaluate(rank_of("alpha_a"))
    assert found is not None and found.passed and not found.submitted
    assert found.stats["sharpe"] > ctx._thresholds["sharpe_min"]
    assert found.correlation_verdict["passed"] and found.mi_verdict["passed"]
    # The runtime's store is persistent: the payload waits in its queue table
    # under the evaluation's id (surviving a restart), and a copy goes to the
    # search's in-memory queue for the submission thread.
    queued = runtime.search_tracker._conn.execute(
        "SELECT eval_id, payload_json FROM signal_submission_queue").fetchall()
    assert len(queued) == 1
    eval_id, text = queued[0]
    payload = json.loads(text)
    assert eval_id == payload["eval_id"] == 1
    assert shared["submission_queue"].get_nowait()["eval_id"] == 1
    assert shared["submission_queue"].empty()
    assert payload["graph"] == rank_of("alpha_a") and payload["signal_pool_name"] == pool
    assert payload["_submission_owner"] == "owner-1"
    assert payload["is_stats"]["per_column_stats"]["gross_returns_sharpe"] == found.stats["sharpe"]
    assert shared["submission_wakeup"].is_set()

    assert ctx.evaluate(rank_of("noise")) is None
    assert ctx.evaluate(rank_of("ret_1")) is None
    assert ctx.evaluate(rank_of("no_such_feature")) is None

    rows = evaluation_rows(runtime.search_tracker)
    assert len(rows) == 4 == runtime.search_tracker.get_evaluation_count()
    alpha, noise, momentum, unknown = rows
    assert json.loads(alpha[0]) == rank_of("alpha_a") and (alpha[1], alpha[2]) == (1, None)
    assert (noise[1], noise[2], noise[3]) == (0, "gross_returns_sharpe_below_min",
                                              "gross_returns_sharpe_below_min")
    assert json.loads(noise[4])["threshold"] == ctx._thresholds["sharpe_min"]
    assert (momentum[1], momentum[2], momentum[3]) == (0, "correlation_exceeded", "correlation")
    assert momentum[5] > ctx._is_correlation_threshold
    assert json.loads(unknown[0]) == rank_of("no_such_feature")
    assert unknown[1:5] == (0, "evaluate_expression_failed", "evaluate_expression_failed",
                            "UnknownFeatureError: Unknown feature: no_such_feature")
    # The store keeps the metaparameters as text under the selected pool.
    assert {json.loads(row[6]) == {pool: {"normalization": "rescale"}} for row in rows} == {True}

    marker = json.loads((pathlib.Path(runtime.data_dir) / "last-evaluation-attempt.json").read_text())
    assert marker["graph"] == rank_of("no_such_feature")
    assert marker["phase"] == "evaluate_expression"


def test_an_engine_missing_from_the_registry_is_the_searchs_failure_not_the_candidates(onboarded):
    """The era's PnL engine gone from the agent's registry: the backtest cannot
    run for any graph, so the candidate gets no verdict; the context raises
    the search's own failure, naming the engine, and records nothing."""
    from brindlecap.simulator_engine.pnl_engines.registry import PNL_ENGINE_REGISTRY

    ctx, _ = context_on(onboarded)
    name = "liquidity_weighted_pnl_gross"
    engine = PNL_ENGINE_REGISTRY[name]  # the built-in engines loaded, then this one taken out
    dict.pop(PNL_ENGINE_REGISTRY, name)
    try:
        with pytest.raises(legacy.BackgroundInfrastructureError) as err:
            ctx.evaluate(rank_of("alpha_a"))
    finally:
        dict.__setitem__(PNL_ENGINE_REGISTRY, name, engine)
    assert f"Unknown PnL engine '{name}'" in str(err.value)
    assert evaluation_rows(onboarded.search_tracker) == []
    # With the engine back, the same candidate passes.
    assert ctx.evaluate(rank_of("alpha_a")) is not None


def self_containing_graphs():
    """(graph, the node that is its own descendant, the graph as recorded): a
    node among its own children, and one reached again two levels down below
    a node that two parents share."""
    direct = rank_of("alpha_a")
    direct["children"].append(direct)
    leaf = demo.feature("alpha_a")
    deep = {"type": "rotation", "node": "numerical_combine_d65e04", "children": [leaf, leaf]}
    middle = {"type": "rotation", "node": "latitudinal_normalize_092871", "children": [deep]}
    deep["children"].append(middle)
    return [(direct, "latitudinal_rank_688068", {**rank_of("alpha_a"), "children": [
                demo.feature("alpha_a"), None]}),
            (deep, "numerical_combine_d65e04", {**deep, "children": [leaf, leaf, {
                **middle, "children": [None]}]})]


def test_a_graph_that_contains_itself_is_refused_and_recorded(onboarded):
    ctx, _ = context_on(onboarded)
    graphs = self_containing_graphs()
    for graph, _, _ in graphs:
        assert ctx.evaluate(graph) is None
    rows = evaluation_rows(onboarded.search_tracker)
    assert [row[1:5] for row in rows] == [
        (0, "invalid_input", "invalid_input",
         f"Graph contains itself: node '{name}' is its own descendant") for _, name, _ in graphs]
    # The record keeps the graph with each edge that closes the loop as null.
    assert [json.loads(row[0]) for row in rows] == [recorded for _, _, recorded in graphs]
    # A graph that shares a node (no cycle) is no such graph.
    shared = rank_of("alpha_a")
    pair = {"type": "rotation", "node": "numerical_combine_d65e04", "children": [shared, shared]}
    ctx.evaluate(pair)
    assert "contains itself" not in str(evaluation_rows(onboarded.search_tracker)[-1])
