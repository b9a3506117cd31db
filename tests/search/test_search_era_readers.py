"""Reading the search's named universe, signal pool and metaparameters from
an era configuration held as a mapping or as an attribute object."""

from __future__ import annotations

import os
import sys
import types

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from entry_support import load_legacy  # noqa: E402

L = load_legacy()
from brindlecap.errors import SdkRuntimeNotReadyError  # noqa: E402


def era_object(data, **attrs):
    obj = types.SimpleNamespace(_data=data)
    for k, v in attrs.items():
        setattr(obj, k, v)
    return obj


def test_fields_fall_back_to_the_source_mapping():
    era = era_object({"named_universe": "u1"}, named_universe=None)
    assert L._epochspec_field(era, "named_universe") == "u1"
    assert L._derive_search_named_universe(era) == "u1"
    assert L._epochspec_field(None, "x", "d") == "d"
    assert L._epochspec_field({"x": 0}, "x", "d") == 0
    assert L._epochspec_field({"x": ""}, "x", "d") == ""
    raw = {"a": 1}
    assert L._epochspec_raw_dict(raw) is raw and L._epochspec_raw_dict(era_object(raw)) is raw
    assert L._epochspec_raw_dict(object()) == {}


@pytest.mark.parametrize("value, expected", [
    ("12", 12), (" 12 ", 12), (3.9, 3), (True, 1), (0, 0), (-1, None), ("1.5", None),
    (None, None), ([1], None)])
def test_rule_id_coercion(value, expected):
    assert L._coerce_search_rule_id(value) == expected


@pytest.mark.parametrize("entry, expected", [
    ({"rule_id": 0, "universe_rule_id": 5}, 5), ({"rule_id": "7"}, 7),
    ({"rule_id": 3, "universe_rule_id": 5}, 3), (42, None),
    (types.SimpleNamespace(universe_rule_id=4), 4)])
def test_rule_id_of_a_universe_entry(entry, expected):
    assert L._search_rule_id_from_universe_entry(entry) == expected


@pytest.mark.parametrize("era, expected", [
    ({"universes": {"u1": {"rule_id": 3}}, "universe_rules": {"u1": {"rule_id": 3}}}, [("u1", 3)]),
    ({"universes": {"u1": {"rule_id": 3}}, "universe_rules": {"u1": {"rule_id": 4}}},
     [("u1", 3), ("u1", 4)]),
    ({"universes": [{"id": 5, "name": "u1"}]}, []),
    ({"universes": [{"name": "u1"}, "junk"]}, [("u1", None)]),
    ({"universes": {"default": {}, "u2": {}}}, [("u2", None)]),
    ({"universes": ("u1",)}, []),
    ({"universe_rules": [("u1", 1)]}, []),
])
def test_universe_candidates(era, expected):
    assert L._search_universe_candidates_from_epochspec(era) == expected


@pytest.mark.parametrize("era, configured, expected", [
    ({"named_universe": "e"}, "", "e"),
    ({"named_universe": "e"}, "c", "c"),
    ({"signal_pools": [{"allowed_named_universes": ["", "u2"]}],
      "allowed_named_universes": ["u3"]}, None, "u2"),
    ({"signal_pools": [{"allowed_named_universes": ("u9",)}],
      "allowed_named_universes": ["u3"]}, None, "u3"),
    ({"signal_pools": ({"allowed_named_universes": ["u9"]},),
      "universes": {"only": {}}}, None, "only"),
])
def test_named_universe_derivation(era, configured, expected):
    assert L._derive_search_named_universe(era, configured) == expected


@pytest.mark.parametrize("era", [{}, {"universes": {"a": {}, "b": {}}},
                                 {"universes": {"a": {"rule_id": 1}}, "universe_rules": {"a": {"rule_id": 2}}}])
def test_an_era_without_one_universe_is_refused(era):
    with pytest.raises(SdkRuntimeNotReadyError, match="^search era config does not define named_universe$") as info:
        L._derive_search_named_universe(era)
    assert info.value.__cause__ is None


def test_signal_pools_and_first_pool_id():
    pools = ({"pool_id": "p1"}, {"pool_id": "p2"})
    assert L._signal_pools_from_epochspec({"signal_pools": pools}) == list(pools)
    assert L._signal_pools_from_epochspec({"signal_pools": "x"}) == []
    assert L._first_signal_pool_id_from_epochspec({"signal_pool_name": "named", "signal_pools": list(pools)}) == "named"
    era = {"signal_pool_name": "", "signal_pool_id": 7, "signal_pools": [{"pool_id": "p1"}]}
    first = L._first_signal_pool_id_from_epochspec(era)
    assert first == L._reservoirtag_name(L._shared_selected_signal_pool_from_epochspec(era), "signal")
    assert first not in (None, "", 7)
    assert L._first_signal_pool_id_from_epochspec({}) is None
    assert L._pool_field({"a": 1}, "a") == 1 and L._pool_field(object(), "a", 2) == 2


NORM = {"name": "normalization", "options": ["zscore", "rescale"], "default": "zscore"}
NEUT = {"name": "neutralization", "options": ["none", "market"], "default": "none",
        "per_pool_default": {"p1": "market"}}


@pytest.mark.parametrize("era, pool, expected", [
    ({"transform_pipeline": [NORM]}, None, {"normalization": "rescale"}),
    ({"transform_pipeline": [dict(NORM, options=["zscore"])]}, None, {"normalization": "zscore"}),
    ({"transform_pipeline": [NEUT]}, "p1", {"neutralization": "market"}),
    ({"transform_pipeline": [NEUT]}, "p2", {"neutralization": "none"}),
    ({"transform_pipeline": [{"name": "b", "options": [1], "default": None},
                             {"name": "a", "options": [1], "default": 1}]}, None, {"b": None, "a": 1}),
    ({"transform_pipeline": [dict(NEUT, name="z"), {"name": "a", "options": [1], "default": 1}]},
     "p1", {"a": 1, "z": "market"}),
    ({"transform_pipeline_config": [{"name": "x", "options": [], "default": "d"}],
      "transform_pipeline": [NORM]}, None, {"x": "d"}),
    ({"transform_pipeline": [dict(NEUT, per_pool_default={})]}, None, {"neutralization": "none"}),
])
def test_metaparameters(era, pool, expected):
    got = L._resolve_search_metaparameters_from_epochspec(era, pool)
    assert got == expected and list(got) == list(expected) and type(got) is dict


def test_the_source_mapping_pipeline_is_read_before_the_attribute():
    era = era_object({"transform_pipeline": [{"name": "x", "options": [], "default": "raw"}]},
                     transform_pipeline=[{"name": "x", "options": [], "default": "attr"}])
    assert L._resolve_search_metaparameters_from_epochspec(era, None) == {"x": "raw"}


@pytest.mark.parametrize("era, pool, message, cause", [
    ({"transform_pipeline": (NORM,)}, None, "search era config missing transform_pipeline", None),
    ({}, None, "search era config missing transform_pipeline", None),
    ({"transform_pipeline": [{"name": "x", "options": []}]}, None,
     "search era transform_pipeline must include name, options, and default for every stage", None),
    ({"transform_pipeline": [NEUT]}, None, "failed to resolve search metaparameters from era config",
     "per-pool transform defaults require a signal pool id"),
    ({"transform_pipeline": [dict(NEUT, per_pool_default={"p1": "bogus"})]}, "p1",
     "failed to resolve search metaparameters from era config", None),
])
def test_metaparameter_refusals(era, pool, message, cause):
    with pytest.raises(SdkRuntimeNotReadyError) as info:
        L._resolve_search_metaparameters_from_epochspec(era, pool)
    assert str(info.value) == message
    if cause is not None:
        assert isinstance(info.value.__cause__, ValueError) and str(info.value.__cause__) == cause


def test_stage_contract_on_objects():
    class Stage:
        name = "s"
        options = ["a"]

        @property
        def default(self):
            raise RuntimeError("unreadable")
    assert L._stage_has_default_contract(Stage()) is False
    assert L._stage_has_default_contract(types.SimpleNamespace(name="s", options=[], default=None))
    assert not L._stage_has_default_contract(types.SimpleNamespace(name=None, options=[], default=1))
