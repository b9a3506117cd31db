from types import SimpleNamespace

import pytest

from brindlecap.simulate_primitives.errors import MetaparameterError
from brindlecap.simulate_primitives.metaparameters import (
    canonicalize,
    resolve_metaparameters,
    resolve_metaparameters_for_pool,
    resolve_metaparameters_per_pool,
    validate_metaparameters,
)

PIPE = [
    {"name": "neutralization", "options": ["none", "market", "sector"], "default": "market"},
    {"name": "scaling", "options": ["rank", "zscore"], "default": "zscore"},
    {"name": "bare", "options": ["a"]},
]
POOLED = [
    {"name": "neutralization", "options": ["none", "market"], "default": "market",
     "per_pool_default": {"p1": "none", "p2": None, "p3": "bogus"}},
    SimpleNamespace(name="scaling", options=("rank", "zscore"), default="rank", per_pool_default=None),
]


def error_of(fn, *args):
    with pytest.raises(MetaparameterError) as info:
        fn(*args)
    return info.value


@pytest.mark.parametrize("agent", [None, {}])
def test_defaults_apply_without_agent_choices(agent):
    assert resolve_metaparameters(agent, PIPE) == {"neutralization": "market", "scaling": "zscore", "bare": None}


def test_agent_choices_and_null_opt_out():
    out = resolve_metaparameters({"scaling": "rank", "neutralization": None}, PIPE)
    assert list(out.items()) == [("neutralization", None), ("scaling", "rank"), ("bare", None)]
    off_list = [{"name": "s", "options": ["x"], "default": "not-an-option"}]
    assert resolve_metaparameters(None, off_list) == {"s": "not-an-option"}


@pytest.mark.parametrize("value", ["Rank", 1])
def test_invalid_options_are_refused(value):
    err = error_of(resolve_metaparameters, {"scaling": value}, PIPE)
    assert err.code == MetaparameterError.INVALID_OPTION
    assert str(err) == f"Invalid option '{value}' for stage 'scaling'. Valid options: ['rank', 'zscore']"


def test_unknown_stage_even_with_null_value():
    err = error_of(resolve_metaparameters, {"nope": None}, PIPE)
    assert err.code == MetaparameterError.UNKNOWN_STAGE
    assert str(err) == ("Unknown stage name: 'nope' not in transform_pipeline. "
                        "Available stages: ['neutralization', 'scaling', 'bare']")


def test_unknown_stage_is_reported_in_agent_order_before_invalid_values():
    err = error_of(validate_metaparameters, {"scaling": "bad", "nope": "x"}, PIPE)
    assert err.code == MetaparameterError.INVALID_OPTION
    err = error_of(resolve_metaparameters_for_pool, {"scaling": "bad", "nope": "x"}, PIPE, "p")
    assert err.code == MetaparameterError.UNKNOWN_STAGE and err.pool_id is None


@pytest.mark.parametrize(
    "fn, args, stage",
    [
        (resolve_metaparameters, (), "scaling"),
        (validate_metaparameters, (), "scaling"),
        (resolve_metaparameters_for_pool, ("p",), "neutralization"),
        (resolve_metaparameters_per_pool, (["p"],), "neutralization"),
    ],
)
def test_first_of_two_invalid_options_by_agent_or_pipeline_order(fn, args, stage):
    # The agent names "scaling" first; the pipeline lists "neutralization" first.
    err = error_of(fn, {"scaling": "bad", "neutralization": "bad"}, PIPE, *args)
    assert err.code == MetaparameterError.INVALID_OPTION
    assert f"for stage '{stage}'" in str(err)
    assert err.pool_id == ("p" if args else None)


def test_flat_resolution_refuses_per_pool_pipelines_first():
    unnamed = [{"options": [], "per_pool_default": {"p": "x"}}]
    err = error_of(resolve_metaparameters, {"nope": 1}, POOLED + unnamed)
    assert err.code is None
    assert str(err).startswith("transform_pipeline has per_pool_default on stage(s) ['neutralization', '<unknown>']. "
                               "The flat resolve_metaparameters cannot handle per-pool defaults -- call ")
    assert resolve_metaparameters(None, [{"name": "s", "options": [], "per_pool_default": {}}]) == {"s": None}


def test_pool_resolution_order_of_precedence():
    assert resolve_metaparameters_for_pool({"neutralization": None}, POOLED, "p1") == {
        "neutralization": None, "scaling": "rank"}
    assert resolve_metaparameters_for_pool(None, POOLED, "p1") == {"neutralization": "none", "scaling": "rank"}
    assert resolve_metaparameters_for_pool(None, POOLED, "p2") == {"neutralization": None, "scaling": "rank"}
    assert resolve_metaparameters_for_pool(None, POOLED, "other")["neutralization"] == "market"
    assert resolve_metaparameters_for_pool(None, POOLED, None)["neutralization"] == "market"


def test_invalid_per_pool_default_is_raised_only_for_its_pool():
    err = error_of(resolve_metaparameters_for_pool, None, POOLED, "p3")
    assert (err.code, err.pool_id) == (MetaparameterError.INVALID_OPTION, "p3")
    assert str(err) == ("Invalid option 'bogus' for stage 'neutralization' in per_pool_default. "
                        "Valid options: ['none', 'market']")
    assert resolve_metaparameters_for_pool({"neutralization": "none"}, POOLED, "p3")["neutralization"] == "none"
    err = error_of(resolve_metaparameters_for_pool, {"scaling": "x"}, POOLED, "p1")
    assert err.pool_id == "p1" and "in per_pool_default" not in str(err)


def test_per_pool_resolution_keeps_first_position_of_repeated_ids():
    out = resolve_metaparameters_per_pool(None, POOLED, ["p2", "p1", "p2"])
    assert list(out) == ["p2", "p1"]
    assert resolve_metaparameters_per_pool({"nope": 1}, POOLED, []) == {}
    with pytest.raises(MetaparameterError):
        resolve_metaparameters_per_pool(None, POOLED, ["p1", "p3"])


def test_validate_skips_null_and_accepts_per_pool_pipelines():
    assert validate_metaparameters(None, object()) is None
    assert validate_metaparameters({"neutralization": "none"}, POOLED) is None


def test_repeated_stage_names_keep_the_first_position_and_the_last_stage():
    pipe = [{"name": "a", "options": ["x"], "default": "x"}, {"name": "b", "options": []},
            {"name": "a", "options": ["y"], "default": "y"}]
    assert list(resolve_metaparameters(None, pipe).items()) == [("a", "y"), ("b", None)]


def test_malformed_inputs_raise_ordinary_errors():
    with pytest.raises(TypeError):
        resolve_metaparameters({"s": "x"}, [{"name": "s", "options": None}])
    with pytest.raises(AttributeError):
        validate_metaparameters(["s"], PIPE)


def test_canonical_form():
    assert canonicalize(None) == {} and canonicalize({}) == {}
    assert list(canonicalize({"b": 1, "a": 2})) == ["a", "b"]
    per_pool = canonicalize({"p2": {"z": 1, "a": 2}, "p1": {"b": None}})
    assert list(per_pool) == ["p1", "p2"] and list(per_pool["p2"]) == ["a", "z"]
    mixed = canonicalize({"b": {"z": 1, "a": 2}, "a": "x"})
    assert list(mixed) == ["a", "b"] and list(mixed["b"]) == ["z", "a"]
    with pytest.raises(TypeError):
        canonicalize({"a": 1, 2: 3})
    inner = ["kept"]
    assert canonicalize({"a": inner})["a"] is inner
