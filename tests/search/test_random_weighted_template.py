"""The random-weighted template end to end: what it proposes, with which
weights, and the diagnostics an agent reads about the same sampling."""

from __future__ import annotations

import collections
import json
import logging
import math
import os
import random
import sys
import types

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from entry_support import load_legacy  # noqa: E402
from rw_support import Context, era, feature, rotation, rows  # noqa: E402

L = load_legacy()
from brindlecap.errors import SdkRuntimeNotReadyError  # noqa: E402
from brindlecap.search_templates.random_weighted import _Sampler, random_weighted  # noqa: E402


def weighted_context(max_depth=2):
    functions = [
        rotation("r_fast"),
        rotation("r_mid"),
        rotation("r_slow"),
        {"name": "filt", "function_type": "filtration", "function_family": "f", "param_schema": ["filtration"]},
        rotation("r_wide", params={"x": "data", "window": {"type": "int", "default": 500}}, stateful=True),
    ]
    features = [feature("f_a"), feature("f_b"), feature("f_c"), feature("f_dead")]
    analytics = rows(
        {"name": "r_fast", "yield_rate": 1.0, "evaluation_count": 10},
        {"name": "r_mid", "yield_rate": 0.0, "evaluation_count": 10},
        {"name": "r_slow", "yield_rate": -0.5, "evaluation_count": 10},
        {"name": "f_a", "type": "feature", "yield_rate": 2.0, "evaluation_count": 4},
        {"name": "f_b", "type": "feature", "yield_rate": 0.5, "evaluation_count": 4},
        {"name": "f_dead", "type": "feature", "yield_rate": -1.0, "evaluation_count": 4},
    )
    return Context(functions, features, era(max_depth=max_depth, max_node_count=20), analytics)


def test_proposals_follow_the_analytics_weights():
    ctx = weighted_context()
    report = L.analyze_random_weighted(ctx)
    draws = 6000
    roots, leaves = collections.Counter(), collections.Counter()
    # The template proposes a graph once per era, so the weights are
    # measured on its draws: those of the sampler it draws from.
    sampler, rng = _Sampler(ctx), random.Random(7)
    for graph in (sampler.graph(rng, sampler.depth, sampler.any_family) for _ in range(draws)):
        assert graph["type"] == "rotation"
        roots[graph["node"]] += 1
        data, config = graph["children"]
        assert data["type"] == "feature" and data["children"] == []
        assert config == {"type": "int", "node": 5, "children": []}
        leaves[data["node"]] += 1

    # Rotation weights 2.0 : 1.0 : 0.5; feature weights 3.0 : 1.5 : 1.0 : 0.0.
    expected_roots = {n: e["warm_weight"] for n, e in report["function_weights"].items()}
    expected_leaves = {n: e["warm_weight"] for n, e in report["feature_weights"].items()}
    assert expected_roots == pytest.approx({"r_fast": 2 / 3.5, "r_mid": 1 / 3.5, "r_slow": 0.5 / 3.5})
    assert expected_leaves == pytest.approx({"f_a": 3 / 5.5, "f_b": 1.5 / 5.5, "f_c": 1 / 5.5, "f_dead": 0.0})
    for counts, expected in ((roots, expected_roots), (leaves, expected_leaves)):
        assert set(counts) <= set(expected)
        for name, p in expected.items():
            # Four standard errors of a binomial share, plus a little slack.
            tolerance = 4 * math.sqrt(p * (1 - p) / draws) + 0.005
            assert abs(counts[name] / draws - p) <= tolerance, (name, counts[name], p)
    assert leaves["f_dead"] == 0
    assert set(report["unsafe_functions"]) == {"filt", "r_wide"}
    # What the template yields: each of the nine graphs the weights allow, once.
    keys = [json.dumps(g, sort_keys=True) for g in random_weighted(ctx, draws=draws, seed=7)]
    assert len(keys) == len(set(keys)) == len(roots) * len(set(leaves) - {"f_dead"}) == 9


def test_deeper_graphs_stay_within_the_node_budget_and_use_only_safe_rotations():
    functions = [
        rotation("pair", params=["data", "data"], arity=2),
        rotation("one"),
        rotation("hidden", engine_only=True),
    ]
    ctx = Context(functions, [feature("f1"), feature("f2", families=())], era(max_depth=6, max_node_count=30))

    def walk(node):
        yield node
        for child in node.get("children", []):
            yield from walk(child)

    seen_depths = set()
    for graph in random_weighted(ctx, draws=300, seed=1):
        nodes = list(walk(graph))
        assert len(nodes) <= 30
        assert {n["node"] for n in nodes if n["type"] == "rotation"} <= {"pair", "one"}
        # Rotations of family "roll" take only the features that list it.
        assert {n["node"] for n in nodes if n["type"] == "feature" and n is not graph} <= {"f1"}

        def depth(n):
            return 1 + max((depth(c) for c in n["children"] if c["type"] in ("rotation", "feature")), default=0)

        seen_depths.add(depth(graph))
    # D=2, C=1 on a budget of 30 fits depth 4 (22 nodes), not 5 (46).
    assert max(seen_depths) == 4 and min(seen_depths) == 2


def test_same_seed_same_proposals_and_an_empty_vocabulary_proposes_nothing():
    ctx = weighted_context()
    assert list(random_weighted(ctx, draws=20, seed=3)) == list(random_weighted(ctx, draws=20, seed=3))
    assert list(random_weighted(Context(), draws=5)) == []


def test_report_keys_order_and_json_round_trip():
    report = L.analyze_random_weighted(weighted_context())
    assert list(report) == ["analytics_rows_seen", "function_weights", "feature_weights", "unsafe_functions"]
    assert report["analytics_rows_seen"] == 6
    entry = report["function_weights"]["r_fast"]
    assert list(entry) == [
        "yield_rate", "failure_rate", "evaluation_count", "cold_weight", "warm_weight", "warm_delta",
        "function_family", "function_subfamily",
    ]
    assert entry["yield_rate"] == 1.0 and entry["failure_rate"] == 0.0 and entry["evaluation_count"] == 10
    assert list(report["feature_weights"]["f_c"])[-2:] == ["feature_family", "feature_subfamily"]
    assert report["feature_weights"]["f_c"]["failure_rate"] == 1.0  # never seen in the analytics
    assert json.loads(json.dumps(report)) == report
    assert list(json.loads(json.dumps(report))) == list(report)
    # A refused function is listed only among the unsafe, and the reverse.
    assert not set(report["function_weights"]) & set(report["unsafe_functions"])
    assert report["unsafe_functions"]["filt"].startswith("function_type='filtration' is not a SIGNAL-safe")
    assert report["unsafe_functions"]["r_wide"] == (
        "config param 'window' window 500 exceeds per-node lookback budget 60"
    )


def test_empty_vocabulary_still_counts_analytics_rows():
    ctx = Context(analytics=rows({"name": "a"}, {"name": ""}, {"name": "b", "type": "feature"}))
    assert L.analyze_random_weighted(ctx) == {
        "analytics_rows_seen": 2, "function_weights": {}, "feature_weights": {}, "unsafe_functions": {},
    }


@pytest.mark.parametrize("max_depth", ["abc", [1], math.inf, float("nan")])
def test_unusable_max_depth_is_refused_without_chained_error(max_depth):
    with pytest.raises(SdkRuntimeNotReadyError) as info:
        L.analyze_random_weighted(Context(epochspec=era(max_depth=max_depth)))
    assert str(info.value) == "invalid required era config field: max_depth"
    assert info.value.__cause__ is None and info.value.__context__ is None


@pytest.mark.parametrize("max_depth", ["6", 6.9])
def test_max_depth_text_or_float_reads_as_its_integer(max_depth):
    # Window budget 120 // 6 = 20: a stateful window of 20 fits, 21 does not.
    functions = [
        rotation("fits", params={"x": "data", "w": {"type": "int", "default": 20}}, stateful=True),
        rotation("over", params={"x": "data", "w": {"type": "int", "default": 21}}, stateful=True),
    ]
    report = L.analyze_random_weighted(Context(functions, epochspec=era(max_depth=max_depth)))
    assert list(report["function_weights"]) == ["fits"]
    assert "budget 20" in report["unsafe_functions"]["over"]


@pytest.mark.parametrize("fields, message", [
    ({"max_depth": None}, "missing required era config field: max_depth"),
    ({"max_node_count": None}, "missing required era config field: max_node_count"),
    ({"max_node_count": 0}, "invalid required era config field: max_node_count"),
    ({"buffer_duration_minutes": "soon"}, "invalid required era config field: buffer_duration_minutes"),
])
def test_missing_or_unusable_era_fields_give_no_report(fields, message):
    with pytest.raises(SdkRuntimeNotReadyError, match=f"^{message}$"):
        L.analyze_random_weighted(Context(epochspec=era(**fields)))


@pytest.mark.parametrize("backtester", [None, types.SimpleNamespace(), types.SimpleNamespace(registry=None)])
def test_no_runtime_registry_means_no_registry_checks(backtester):
    ctx = Context([rotation("r")], [feature("f")], backtester=backtester)
    assert list(L.analyze_random_weighted(ctx)["function_weights"]) == ["r"]


def test_the_report_leaves_the_context_vocabulary_unchanged():
    ctx = Context([rotation("r", engine_only=True), rotation("s")], [feature("f")])
    before = json.dumps(ctx._vocabulary, sort_keys=True)
    L.analyze_random_weighted(ctx)
    assert json.dumps(ctx._vocabulary, sort_keys=True) == before


class _Refreshing:
    def __init__(self, refresh, analytics="held"):
        if refresh is not _Refreshing:
            self.refresh_analytics = refresh
        self.analytics = analytics


def _boom():
    raise RuntimeError("no tracker")


@pytest.mark.parametrize("ctx, expected", [
    (_Refreshing(_Refreshing), "held"),
    (_Refreshing("not callable"), "held"),
    (_Refreshing(lambda: None), "held"),
    (_Refreshing(lambda: "fresh"), "fresh"),
    (types.SimpleNamespace(), None),
])
def test_current_analytics_prefers_a_fresh_read(ctx, expected):
    assert L._random_weighted_current_analytics(ctx) == expected


def test_failed_refresh_is_logged_with_its_traceback(caplog):
    with caplog.at_level(logging.DEBUG, logger="brindlecap.search_templates._legacy"):
        assert L._random_weighted_current_analytics(_Refreshing(_boom)) == "held"
    [record] = [r for r in caplog.records if r.name == "brindlecap.search_templates._legacy"]
    assert record.levelno == logging.DEBUG
    first, traceback = record.getMessage().split("\n", 1)
    assert first == "random_weighted analytics refresh failed" and not record.exc_info
    # The refresh's own frame, then its error.
    assert traceback.startswith("Traceback (most recent call last):\n") and ", in _boom\n" in traceback
    assert traceback.endswith("RuntimeError: no tracker")

    def interrupt():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        L._random_weighted_current_analytics(_Refreshing(interrupt))


def test_real_search_context_feeds_the_report_and_the_template():
    import search_context_support as S

    class EraRecord(dict):
        """An era configuration readable by key (the context) and by attribute."""

        def __getattr__(self, key):
            try:
                return self[key]
            except KeyError:
                raise AttributeError(key) from None

    mp = pytest.MonkeyPatch()
    try:
        for name, value in S._stand_ins().items():
            if getattr(L, name, None) is None:
                mp.setattr(L, name, value, raising=False)
        spec = EraRecord(S.era(max_depth=2, max_node_count=20, buffer_duration_minutes=120))
        vocabulary = {"functions": [rotation("r1"), rotation("r2", engine_only=True)], "features": [feature("f1")]}
        ctx = L.SearchContext(vocabulary, "u1", {}, 1, S.Recorder(), None, S.Backtester(), epochspec=spec)
        report = L.analyze_random_weighted(ctx)
        assert list(report["function_weights"]) == ["r1"]
        assert report["unsafe_functions"] == {"r2": "runtime transform or public alias"}
        # One graph can be made of this vocabulary, and it is proposed once.
        graphs = list(random_weighted(ctx, draws=3, seed=1))
        assert [g["node"] for g in graphs] == ["r1"]
        assert all(g["children"][0] == {"type": "feature", "node": "f1", "children": []} for g in graphs)
        # The context hands out copies: its own vocabulary keeps no marks.
        assert "engine_only" not in ctx.vocabulary["functions"][0]
    finally:
        mp.undo()
