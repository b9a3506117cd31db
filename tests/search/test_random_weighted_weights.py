"""Analytics read into bounded statistics, the weights made from them, the
feature side of the vocabulary, and the era's budgets and node arithmetic."""

from __future__ import annotations

import logging
import math
import os
import sys
import types

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from entry_support import load_legacy  # noqa: E402
from rw_support import rows  # noqa: E402

L = load_legacy()
from brindlecap.errors import SdkRuntimeNotReadyError  # noqa: E402

LOGGER = "brindlecap.search_templates._legacy"


def grouped(functions=(), features=(), windows=None, **attrs):
    if windows is None:
        windows = [types.SimpleNamespace(yield_rate=0.5, evaluation_count=7)]
    return types.SimpleNamespace(group_key=(list(functions), list(features)), windows=windows, **attrs)


# ------------------------------------------------------------ analytics tables

@pytest.mark.parametrize("analytics", [None, object(), rows(), types.SimpleNamespace(rows=5)])
def test_missing_analytics_read_as_nothing(analytics):
    assert L._random_weighted_analytics_stats(analytics) == (0, {}, {})
    assert L._random_weighted_yield_maps(analytics) == ({}, {})


def test_rows_examined_are_capped():
    class Counting:
        def __init__(self, items):
            self.items, self.pulled = items, 0

        def __iter__(self):
            for item in self.items:
                self.pulled += 1
                yield item

    valid = Counting([{"name": "a"}] * 10001)
    assert L._random_weighted_analytics_stats(types.SimpleNamespace(rows=valid))[0] == 10000
    assert valid.pulled == 10000
    invalid_first = [{"name": ""}] * 10000 + [{"name": "a"}]
    assert list(L._random_weighted_analytics_entries(rows(*invalid_first))) == []


def test_entries_are_read_lazily():
    class Exploding:
        @property
        def rows(self):
            raise AssertionError("read too early")

    gen = L._random_weighted_analytics_entries(Exploding())
    assert iter(gen) is gen
    # The rows attribute failing to read counts as no analytics.
    assert list(gen) == []


@pytest.mark.parametrize("row, entry", [
    ({"name": "f", "type": "feature", "yield_rate": "0.25", "evaluation_count": 3.9}, (1, [], ["f"], 0.25, 3)),
    ({"name": "a"}, (1, ["a"], [], 0.0, 0)),
    ({"name": "a", "type": "Feature"}, (1, ["a"], [], 0.0, 0)),
    ({"name": "a", "yield_rate": "high", "evaluation_count": True}, (1, ["a"], [], 0.0, 0)),
    ({"name": "a", "yield_rate": math.inf}, (1, ["a"], [], 0.0, 0)),
    (grouped(["a", "", 3, "b"], set()), (1, ["a", "b"], [], 0.5, 7)),
    (grouped(["a"], ["f"], evaluation_count=0), (1, ["a"], ["f"], 0.5, 7)),
    (grouped(["a"], [], evaluation_count=4), (1, ["a"], [], 0.5, 4)),
    (grouped([f"n{i}" for i in range(100)]), (1, [f"n{i}" for i in range(64)], [], 0.5, 7)),
])
def test_row_shapes(row, entry):
    assert list(L._random_weighted_analytics_entries(rows(row))) == [entry]


@pytest.mark.parametrize("row", [
    {"name": ""}, {"type": "feature"}, {"name": 3},
    types.SimpleNamespace(group_key=(["a"], [], []), windows=[types.SimpleNamespace()]),
    types.SimpleNamespace(group_key={"a": 1, "b": 2}, windows=[types.SimpleNamespace()]),
    grouped(["a"], windows=[]),
    grouped(["a"], windows=object()),
    types.SimpleNamespace(group_key=("ab", "cd"), windows=[types.SimpleNamespace()]),
    types.SimpleNamespace(windows=[types.SimpleNamespace()]),
])
def test_rows_that_do_not_fit_are_skipped(row):
    assert list(L._random_weighted_analytics_entries(rows(row))) == []


def test_allowed_names_and_the_distinct_name_cap():
    analytics = rows({"name": "a"}, {"name": "b"}, {"name": "f", "type": "feature"})
    _, fstats, feats = L._random_weighted_analytics_stats(analytics, ["a"], None)
    assert list(fstats) == ["a"] and list(feats) == ["f"]
    assert L._random_weighted_analytics_stats(analytics, [], [])[1:] == ({}, {})

    names = [{"name": f"n{i}"} for i in range(4097)] + [{"name": "n0", "evaluation_count": 5}]
    names += [{"name": "g", "type": "feature"}]
    seen, fstats, feats = L._random_weighted_analytics_stats(rows(*names))
    assert seen == 4099 and len(fstats) == 4096 and "n4096" not in fstats
    assert fstats["n0"]["evaluation_count"] == 5 and list(feats) == ["g"]


def test_worked_example_of_accumulation_and_weights():
    analytics = rows(
        {"name": "A", "yield_rate": 0.2, "evaluation_count": 10},
        {"name": "A", "yield_rate": 0.8, "evaluation_count": 30},
        {"name": "B", "yield_rate": -1.0},
    )
    _, stats, _ = L._random_weighted_analytics_stats(analytics)
    assert stats["A"] == pytest.approx(
        {"yield_total": 26.0, "weight_total": 40.0, "evaluation_count": 40, "yield_rate": 0.65, "failure_rate": 0.35})
    assert list(stats["A"]) == ["yield_total", "weight_total", "evaluation_count", "yield_rate", "failure_rate"]
    weights = L._random_weighted_normalized_weights(["A", "B", "C"], stats)
    assert {n: w["warm_weight"] for n, w in weights.items()} == pytest.approx(
        {"A": 1.65 / 2.65, "B": 0.0, "C": 1.0 / 2.65})
    assert weights["C"]["cold_weight"] == pytest.approx(1 / 3)
    assert weights["A"]["warm_delta"] == pytest.approx(1.65 / 2.65 - 1 / 3)
    fmap, _ = L._random_weighted_yield_maps(analytics)
    assert fmap == pytest.approx({"A": 0.65, "B": -1.0})


@pytest.mark.parametrize("count, weight, total", [
    (0, 1.0, 0), (-5, 1.0, 0), (True, 1.0, 0), ("many", 1.0, 0), (5 * 10**9, 1e9, 10**9), (7.9, 7.0, 7),
    ("12", 12.0, 12),
])
def test_evaluation_counts_are_clamped(count, weight, total):
    stats = {}
    L._random_weighted_add_stat(stats, "a", 0.5, count)
    assert stats == {"a": {"yield_total": 0.5 * weight, "weight_total": weight, "evaluation_count": total}}
    L._random_weighted_add_stat(stats, "", 0.5, 1)
    assert list(stats) == ["a"]


@pytest.mark.parametrize("value, expected", [
    (5000, 1000.0), (1000.0, 1000.0), (-0.5, -0.5), (-3, -1.0), ("0.25", 0.25), ("x", 0.0), (None, 0.0),
    (math.nan, 0.0), (math.inf, 0.0), (True, 1.0),
])
def test_safe_yield_rate(value, expected):
    assert L._random_weighted_safe_yield_rate(value) == expected


@pytest.mark.parametrize("record, rate, failure", [
    ({"weight_total": 0.0, "yield_total": 5.0}, 0.0, 1.0),
    ({"weight_total": 2.0, "yield_total": 5.0}, 2.5, 0.0),
    ({"weight_total": 1.0, "yield_total": -1.0}, -1.0, 1.0),
    ({"weight_total": "x"}, 0.0, 1.0),
    ({"weight_total": 1e-300, "yield_total": 1e300}, 0.0, 1.0),
])
def test_finalisation(record, rate, failure):
    stats = {"a": record}
    L._random_weighted_finalize_stats(stats)
    assert (stats["a"]["yield_rate"], stats["a"]["failure_rate"]) == (rate, failure)


def test_skip_rules():
    seen = set()
    assert L._random_weighted_skip_analytics_name("", None, seen) is True
    assert L._random_weighted_skip_analytics_name(5, None, seen) is True
    assert L._random_weighted_skip_analytics_name("a", {"b"}, seen) is True and seen == set()
    full = {f"n{i}" for i in range(4096)}
    assert L._random_weighted_skip_analytics_name("new", None, full) is True
    assert L._random_weighted_skip_analytics_name("n7", None, full) is False


def test_normalized_weights_edges_and_report_defaults():
    assert L._random_weighted_normalized_weights([], {}) == {}
    assert L._random_weighted_normalized_weights(["a"], {}) == {
        "a": {"cold_weight": 1.0, "warm_weight": 1.0, "warm_delta": 0.0}}
    dead = {"a": {"yield_rate": -1.0}, "b": {"yield_rate": -2.0}}
    assert L._random_weighted_normalized_weights(["a", "b"], dead)["b"] == {
        "cold_weight": 0.5, "warm_weight": 0.5, "warm_delta": 0.0}
    assert L._random_weighted_normalized_weights(["a", "a"], {}) == {
        "a": {"cold_weight": 0.5, "warm_weight": 0.5, "warm_delta": 0.0}}
    report = L._random_weighted_function_weight_report([{"name": "r"}], {}, {})
    assert report == {"r": {"yield_rate": 0.0, "failure_rate": 1.0, "evaluation_count": 0, "cold_weight": 0.0,
                            "warm_weight": 0.0, "warm_delta": 0.0, "function_family": "", "function_subfamily": ""}}
    with pytest.raises(KeyError):
        L._random_weighted_feature_weight_report([{"feature_family": "x"}], {}, {})


# ------------------------------------------------------------ feature side

def test_feature_specs_drop_bad_entries_with_a_message(caplog):
    features = [
        "text",
        {"name": ""}, {"name": 7}, {},
        {"name": "a", "rotation_families": ["roll", "", 3, "roll"], "feature_family": "px"},
        {"name": "b", "rotation_families": "roll"},
        {"name": "a", "rotation_families": ("ewm",)},
    ]
    with caplog.at_level(logging.INFO, logger=LOGGER):
        specs = L._random_weighted_feature_specs(features)
    assert specs == [
        {"name": "a", "feature_family": "px", "feature_subfamily": "", "rotation_families": ["roll", "roll"]},
        {"name": "b", "feature_family": "", "feature_subfamily": "", "rotation_families": []},
        {"name": "a", "feature_family": "", "feature_subfamily": "", "rotation_families": ["ewm"]},
    ]
    assert [r.getMessage() for r in caplog.records] == [
        "random_weighted excluded feature entry: expected dict metadata",
        *["random_weighted excluded feature with missing name"] * 3,
    ]
    assert L._random_weighted_feature_names(features) == ["a", "b", "a"]
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert L._random_weighted_feature_specs(tuple(features)) == []
    assert [r.getMessage() for r in caplog.records] == [
        "random_weighted excluded feature vocabulary: features must be a list"]

    by_family = L._random_weighted_feature_names_by_rotation_family(specs)
    anyk = L._random_weighted_any_feature_family()
    assert by_family == {"roll": ["a", "a"], "ewm": ["a"], anyk: ["a", "b", "a"]}
    assert list(by_family) == ["roll", "ewm", anyk]


def test_empty_features_give_no_family_and_no_leaf_safe_rotation():
    assert L._random_weighted_feature_names_by_rotation_family([]) == {}
    assert L._random_weighted_feature_cum_weights_by_family({}, {}) == {}
    rotations = [{"name": "r", "function_family": "roll"}, {"name": "s"}]
    assert L._random_weighted_leaf_safe_rotations(rotations, {}) == []
    by_family = {"roll": ["a"], L._random_weighted_any_feature_family(): ["a"]}
    assert L._random_weighted_leaf_safe_rotations(rotations, by_family) == rotations
    assert L._random_weighted_leaf_safe_rotations([{"function_family": "ewm"}], by_family) == []


@pytest.mark.parametrize("names, yields, expected", [
    (["a", "b", "c"], {"a": 0.5, "b": -1.0}, [1.5, 1.5, 2.5]),
    (["a", "b", "c"], {"a": -1.0, "b": -3.0, "c": -1.0}, [1.0, 2.0, 3.0]),
    (["a"], {"a": 5000.0}, [1001.0]),
    (["a", "b"], {"a": "lots"}, [1.0, 2.0]),
    ([], {}, []),
])
def test_cumulative_weights(names, yields, expected):
    assert L._random_weighted_cum_weights(names, yields) == expected
    assert L._random_weighted_feature_cum_weights_by_family({"k": names}, yields) == {"k": expected}


# ------------------------------------------------------------ typed readers and era budgets

@pytest.mark.parametrize("value, expected", [
    ("2.5", 2.5), (True, 1.0), (None, "d"), ("abc", "d"), (math.nan, "d"), (math.inf, "d"), (10**400, "d"),
])
def test_float_reader(value, expected):
    assert L._random_weighted_float(value, "d") == expected


@pytest.mark.parametrize("value, expected", [
    (True, "d"), (False, "d"), (3.99, 3), (-7.9, -7), ("7", 7), (" 12 ", 12), ("7.0", "d"), (math.nan, "d"),
    (math.inf, "d"),
])
def test_int_reader(value, expected):
    assert L._random_weighted_int(value, "d") == expected


@pytest.mark.parametrize("value, expected", [(0, 1), (-4, 1), ("5", 5), ("x", 1)])
def test_positive_int_reader(value, expected):
    assert L._random_weighted_positive_int(value, 1) == expected


def ctx(first=None, second=None):
    return types.SimpleNamespace(epochspec=first, _epochspec=second)


def test_era_lookup_falls_through_records():
    assert L._random_weighted_era_value(ctx(types.SimpleNamespace(max_node_count=None),
                                            types.SimpleNamespace(max_node_count=40)), "max_node_count") == 40
    assert L._random_weighted_era_value(ctx(types.SimpleNamespace(), types.SimpleNamespace()), "x") is None
    assert L._random_weighted_era_value(object(), "x") is None
    assert L._random_weighted_required_era_value(ctx(types.SimpleNamespace(x=0)), "x") == 0


@pytest.mark.parametrize("value, expected", [
    (None, "missing required era config field: max_node_count"),
    (0, "invalid required era config field: max_node_count"),
    (-1, "invalid required era config field: max_node_count"),
    (False, "invalid required era config field: max_node_count"),
    ("many", "invalid required era config field: max_node_count"),
    (math.nan, "invalid required era config field: max_node_count"),
    (12.9, 12),
    ("30", 30),
])
def test_node_limit(value, expected):
    c = ctx(None, types.SimpleNamespace(max_node_count=value))
    if isinstance(expected, int):
        assert L._random_weighted_node_limit(c) == expected
    else:
        with pytest.raises(SdkRuntimeNotReadyError, match=f"^{expected}$"):
            L._random_weighted_node_limit(c)


@pytest.mark.parametrize("buffer, depth, expected", [
    (120, 7, 17), (5, 10, 1), (120, "deep", 120), (120, 0, 120), (120, None, 120),
])
def test_window_limit(buffer, depth, expected):
    c = ctx(types.SimpleNamespace(buffer_duration_minutes=buffer))
    assert L._random_weighted_window_limit(c, depth) == expected


def test_node_budget_filter(caplog):
    four = {"name": "four", "data_params": [1, 2], "config_children": [1]}
    assert L._random_weighted_min_node_count({}) == 1 and L._random_weighted_min_node_count(four) == 4
    kept = L._random_weighted_rotations_within_node_budget([four], 4)
    assert kept[0] is four
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert L._random_weighted_rotations_within_node_budget([four, {"data_params": [1, 2, 3]}], 3) == []
    assert [r.getMessage() for r in caplog.records] == [
        "random_weighted excluded four from SIGNAL generation: minimum node count 4 exceeds node budget 3",
        "random_weighted excluded <unknown> from SIGNAL generation: minimum node count 4 exceeds node budget 3",
    ]


D2C1 = [{"data_params": [1, 2]}, {"data_params": [1], "config_children": [1]}]


@pytest.mark.parametrize("rotations, depth, limit, expected", [
    *[(D2C1, d, 1000, n) for d, n in ((0, 1), (1, 1), (2, 4), (3, 10), (4, 22), (5, 46))],
    ([{"config_children": [1, 2]}], 9, 1000, 3),
    (D2C1, 5, 30, 31),
    (D2C1, 200, 2**62, 2**62 + 1),
    ([{"data_params": list(range(60))}], 40, 2**63 - 1, 2**63),
    ([], 1, 5, 1),
])
def test_worst_case_node_count(rotations, depth, limit, expected):
    assert L._random_weighted_worst_case_node_count(rotations, depth, limit) == expected


@pytest.mark.parametrize("rotations, requested, limit, expected", [
    (D2C1, 6, 30, 4), (D2C1, 1, 30, 1), (D2C1, 6, 1, 1), ([], 6, 30, 1),
    ([{"data_params": [1]}], 500, 10**6, 128), ([{"data_params": [1]}], 500, 7, 7),
])
def test_max_depth_within_node_budget(rotations, requested, limit, expected):
    assert L._random_weighted_max_depth_within_node_budget(rotations, requested, limit) == expected
