from collections import Counter

import pytest

from brindlecap import _opcodex
from brindlecap._opcodex import FUNCTION_CATALOG, FUNCTION_CATALOG_ALIASES
from brindlecap._opcodex_loader import load_opcodex

ENTRY_KEYS = ["arity", "class_name", "engine_only", "family", "function_family", "function_subfamily",
              "function_type", "function_version", "module_path", "name", "param_schema", "stateful",
              "status", "subfamily"]
RANK_KEYS = ENTRY_KEYS[:4] + ["filtration_source_subfamily"] + ENTRY_KEYS[4:]
ENTRIES = list(FUNCTION_CATALOG.values())
PARAMS = [p for e in ENTRIES for p in e["param_schema"]]


def test_loader_serves_the_catalogue_and_aliases_are_empty():
    assert load_opcodex() is FUNCTION_CATALOG
    assert FUNCTION_CATALOG_ALIASES == {} and "collection_clip_16b8a2" not in FUNCTION_CATALOG_ALIASES
    assert [n for n in vars(_opcodex) if not n.startswith("__")] == ["FUNCTION_CATALOG", "FUNCTION_CATALOG_ALIASES"]


def test_entries_are_sorted_and_self_consistent():
    names = list(FUNCTION_CATALOG)
    assert len(names) == 447 and names == sorted(names)
    assert names[0] == "collection_clip_16b8a2" and names[-1] == "weighting_uniform_97b611"
    for name, e in FUNCTION_CATALOG.items():
        assert e["name"] == e["class_name"] == name
        assert e["function_family"] == e["family"] and e["function_subfamily"] == e["subfamily"]
        assert name == f"{e['family']}_{e['subfamily']}_{name[-6:]}"
        assert e["function_version"] == 1 and type(e["function_version"]) is int
        assert e["status"] == "approved"
        assert e["module_path"] == {
            "rotation": "brindlecap.functions.rotations._obfuscated",
            "reduction": "brindlecap.functions.reductions._obfuscated"}[e["function_type"]]
        assert list(e) == (RANK_KEYS if "filtration_source_subfamily" in e else ENTRY_KEYS)
        names_here = [p["name"] for p in e["param_schema"]]
        assert len(set(names_here)) == len(names_here)


def test_totals():
    assert Counter(e["function_type"] for e in ENTRIES) == {"rotation": 442, "reduction": 5}
    assert Counter(e["arity"] for e in ENTRIES) == {0: 5, 1: 277, 2: 150, 3: 14, 4: 1}
    assert Counter(e["stateful"] for e in ENTRIES) == {True: 157, False: 290}
    assert sorted(n for n, e in FUNCTION_CATALOG.items() if e["engine_only"]) == [
        "latitudinal_derive_short_dated_vrp_f842ec", "virtualization_derive_short_dated_straddle_4ba1b2"]
    assert sorted(n for n, e in FUNCTION_CATALOG.items() if "filtration_source_subfamily" in e) == [
        "collection_rank_47970d", "collection_rank_89d9ef", "collection_rank_e5da80",
        "latitudinal_rank_57d03e", "latitudinal_rank_688068", "latitudinal_rank_8469e9"]
    assert {e.get("filtration_source_subfamily") for e in ENTRIES} == {None, "rank"}
    assert Counter(len(e["param_schema"]) for e in ENTRIES) == {0: 186, 1: 155, 2: 82, 3: 14, 4: 3, 5: 5, 6: 2}


@pytest.mark.parametrize(
    "family, count, arities, stateful, no_params",
    [
        ("collection", 92, {1: 2, 2: 80, 3: 10}, False, 61),
        ("comparison", 21, {1: 11, 2: 10}, False, 15),
        ("event", 7, {2: 3, 3: 4}, False, 4),
        ("latitudinal", 97, {1: 79, 2: 17, 4: 1}, False, 66),
        ("longitudinal", 149, {1: 123, 2: 26}, True, 0),
        ("numerical", 72, {1: 61, 2: 11}, False, 39),
        ("statistical", 4, {0: 4}, True, 0),
        ("virtualization", 4, {1: 1, 2: 3}, True, 0),
        ("weighting", 1, {0: 1}, False, 1),
    ],
)
def test_family_profiles(family, count, arities, stateful, no_params):
    members = [e for e in ENTRIES if e["family"] == family]
    assert len(members) == count
    assert Counter(e["arity"] for e in members) == arities
    assert {e["stateful"] for e in members} == {stateful}
    assert sum(not e["param_schema"] for e in members) == no_params


def test_parameter_records():
    shapes = Counter(tuple(p) for p in PARAMS)
    assert shapes == {
        ("name", "type", "default"): 249,
        ("name", "type"): 149,
        ("name", "type", "default", "min"): 5,
        ("name", "type", "required", "min"): 3,
        ("name", "type", "required"): 3,
        ("name", "type", "default", "min", "max"): 1,
    }
    assert Counter(p["type"] for p in PARAMS) == {"int": 205, "float": 190, "string": 8, "bool": 3,
                                                   "object": 3, "list": 1}
    assert sum("default" in p and p["default"] is None for p in PARAMS) == 87
    with_value = Counter(p["type"] for p in PARAMS if p.get("default") is not None)
    assert with_value == {"float": 119, "int": 40, "string": 5, "bool": 3, "list": 1}
    for p in PARAMS:
        d = p.get("default")
        if d is not None:
            assert type(d) is {"float": float, "int": int, "string": str, "bool": bool, "list": list}[p["type"]]
        if "required" in p:
            assert p["required"] is True
    bare = [(n, p["name"]) for n, e in FUNCTION_CATALOG.items() for p in e["param_schema"]
            if "default" not in p and "required" not in p]
    assert {n.split("_")[0] for n, _ in bare} == {"longitudinal"} and {p for _, p in bare} == {"window"}
    assert len(bare) == 149


def test_row_details_keep_their_types():
    cat = FUNCTION_CATALOG
    assert cat["longitudinal_accumulators_4c528f"]["param_schema"][1] == {"name": "scalar", "type": "float",
                                                                          "default": 1.0}
    assert type(cat["longitudinal_higher_moments_bd4f93"]["param_schema"][1]["default"]) is int
    assert cat["longitudinal_ewma_67301c"]["param_schema"] == [{"name": "window", "type": "int"}]
    tiers = cat["latitudinal_normalisation_d5b00b"]["param_schema"][0]["default"]
    assert tiers == [{"percent": 1.0, "weight": 1.0}]
    assert tiers is cat["latitudinal_normalisation_d5b00b"]["param_schema"][0]["default"]
    corr = cat["virtualization_pairs_spread_correlation_2e26e9"]["param_schema"]
    assert corr[3] == {"name": "correlation_threshold", "type": "float", "default": 0.7, "min": 0.0, "max": 1.0}
    assert corr[0] == {"name": "max_structures", "type": "int", "required": True, "min": 1}
    basket = [p["name"] for p in cat["virtualization_top_k_correlated_basket_92681c"]["param_schema"]]
    assert basket == ["max_structures", "transformation_expression", "K", "corr_window", "unmap_policy"]
    assert cat["latitudinal_derive_short_dated_vrp_f842ec"]["arity"] == 4
    assert cat["latitudinal_normalisation_e183cc"] is not cat["longitudinal_ewma_e183cc"]
    names = list(cat)
    i = names.index("comparison_relational_f8cd1e")
    assert names[i + 1] == "comparison_relational_scalar_350481"


def test_event_trade_entries_are_catalogued_stateless():
    trade = {n: e for n, e in FUNCTION_CATALOG.items() if n.startswith("event_trade_")}
    assert len(trade) == 5 and not any(e["stateful"] for e in trade.values())


@pytest.mark.parametrize(
    "name, records",
    [
        ("longitudinal_limits_639ce9", [("window", "X"), ("factor", 0.5), ("factor_min", 0.1),
                                        ("scaling_factor", 2.0), ("bucket_count", 10)]),
        ("longitudinal_limits_77352a", [("window", "X"), ("limit", 1.0), ("limit_pos", None),
                                        ("limit_neg", None)]),
        ("longitudinal_regression_fb5674", [("window", "X"), ("window_fwd", 1), ("window_forward", None)]),
        ("longitudinal_pairspan_5c9dcb", [("window", "X"), ("fast_window", 12), ("window_fast", None)]),
        ("collection_clip_6fc7bd", [("maxPercent", 0.01), ("max_percent", None)]),
        ("collection_clip_51a7c8", [("max_limit_long", 0.01), ("max_limit_short", 0.01)]),
        ("numerical_clip_4c44f1", [("lower", -1.0), ("upper", 1.0), ("limit", None)]),
        ("numerical_clip_51ff79", [("upper_bound", 0.8), ("threshold", None)]),
        ("numerical_clip_2a1140", [("target", 0.0), ("replacement", 0.0)]),
        ("numerical_utility_b64840", [("a", 1.0), ("b", 0.0)]),
        ("virtualization_derive_short_dated_straddle_4ba1b2", [
            ("max_structures", 1000000), ("transformation_expression", "identity"),
            ("unmap_policy", "proportional"), ("trace_sink", None), ("child_factories", None),
            ("child_rotations", None)]),
    ],
)
def test_parameter_records_keep_their_order_and_default_types(name, records):
    # "X" marks a record without a default key; a null default is a present key.
    got = [(p["name"], p.get("default", "X")) for p in FUNCTION_CATALOG[name]["param_schema"]]
    assert got == records
    assert [type(d) for _, d in got] == [type(d) for _, d in records]


def test_arity_is_read_per_entry_not_per_subfamily():
    cat = FUNCTION_CATALOG
    assert [cat[n]["arity"] for n in ("latitudinal_rank_8469e9", "latitudinal_rank_57d03e",
                                      "latitudinal_rank_688068")] == [2, 1, 1]
    assert [cat[n]["arity"] for n in ("collection_rank_47970d", "collection_rank_89d9ef",
                                      "collection_rank_e5da80")] == [2, 2, 3]
    assert sorted(n for n, e in cat.items() if e["subfamily"] == "utility" and e["family"] == "numerical"
                  and e["arity"] == 2) == ["numerical_utility_04f2c5"]
    assert [n for n, e in cat.items() if e["family"] == "longitudinal" and e["subfamily"] == "regression"
            and e["arity"] == 1] == ["longitudinal_regression_611999"]
    assert sorted(n for n, e in cat.items() if e["family"] in ("comparison", "event") and e["arity"] == 3) == [
        "event_conditional_295f5b", "event_trade_20e415", "event_trade_38bc0d", "event_trade_4e2e7a"]


@pytest.mark.parametrize("subfamily, count", [("logarithmic", 2), ("tandemscan", 22)])
def test_scan_entries_differ_only_in_their_names(subfamily, count):
    members = [e for e in ENTRIES if e["family"] == "longitudinal" and e["subfamily"] == subfamily]
    assert len(members) == count
    rest = [{k: v for k, v in e.items() if k not in ("name", "class_name")} for e in members]
    assert all(r == rest[0] for r in rest) and len(rest[0]["param_schema"]) == 1
    assert all(subfamily in e["name"] for e in members)


def test_every_entry_passes_the_argument_check_in_its_default_form():
    from brindlecap.opshelf import build_default_store

    store = build_default_store()
    plain = {"int": 5, "string": "x"}
    for name, e in FUNCTION_CATALOG.items():
        entry = store.get_entry(name)
        needed = {p["name"]: plain[p["type"]] for p in e["param_schema"] if "default" not in p}
        checked = store._validate_and_apply_defaults(entry, needed)
        assert set(checked) == {p["name"] for p in e["param_schema"]}
        if e["family"] == "longitudinal":
            # The window has no default: leaving it out is refused.
            with pytest.raises(ValueError, match="^Missing required parameter 'window'$"):
                store._validate_and_apply_defaults(entry, {k: v for k, v in needed.items() if k != "window"})
