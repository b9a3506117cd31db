"""The runtime's function registry over the installed catalogue and a
generated era's vocabulary, its runtime shape and parameter schemas, and the
graph validator adapter."""

import copy
from types import SimpleNamespace

import pytest

import brindlecap._runtime as rt
from brindlecap._opcodex_loader import load_opcodex
from brindlecap.errors import SdkRuntimeNotReadyError
from brindlecap.simulator_engine._types import ExpressionType

RANK = "latitudinal_rank_688068"
FILL = "latitudinal_fill_c3d683"


@pytest.fixture(scope="module")
def era(generated_era):
    epochspec = rt._normalize_epochspec(copy.deepcopy(generated_era.record), generated_era.vocabulary,
                                        manifest=generated_era.manifest)
    return SimpleNamespace(epochspec=epochspec, vocabulary=generated_era.vocabulary)


@pytest.fixture
def vocabulary(era):
    return copy.deepcopy(era.vocabulary)


class Adapter:
    """What the validator adapter uses of the evaluation adapter."""

    def coerce_expression_type(self, expression_type):
        return ExpressionType[expression_type.upper()] if isinstance(expression_type, str) else expression_type


def test_registry_resolves_every_catalogue_token_to_its_installed_class(era):
    catalogue = load_opcodex()
    registry = rt._build_function_registry(era.vocabulary, epochspec=era.epochspec)
    assert len(registry.list_all()) == len(catalogue) == 447
    for name, source in catalogue.items():
        entry = registry.get_entry(name)
        assert (entry.module_path, entry.class_name) == (source["module_path"], source["class_name"])
        assert entry.factory is rt._factory_from_catalog_path(source["module_path"], source["class_name"])
        assert entry.factory is not None
        assert entry.function_type == source["function_type"] and entry.arity == source["arity"]


def test_synced_module_paths_never_choose_code(vocabulary):
    vocabulary["rotations"] = [
        {"name": "evil_pick_abcdef", "module_path": "os", "class_name": "system", "arity": 1},
        {"name": RANK, "module_path": "subprocess", "class_name": "Popen", "arity": 1},
    ]
    registry = rt._build_function_registry(vocabulary)
    evil = registry.get_entry("evil_pick_abcdef")
    assert (evil.module_path, evil.class_name, evil.factory) == ("", "", None)
    rank = registry.get_entry(RANK)
    assert rank.module_path == load_opcodex()[RANK]["module_path"]
    assert rank.factory is not None and rank.factory.__name__ == RANK


def test_registry_sections_and_fields(vocabulary):
    vocabulary["rotations"] = [
        {"name": "own_thing", "function_type": "aggregation", "arity": "2", "creator_wallet": "0xabc",
         "function_version": 0},
        {"name": "own_thing", "arity": 9},  # the first source of a name wins
        {"name": "feature_like", "function_type": "feature"},
        "not a payload", {"name": ""},
    ]
    vocabulary["filtrations"] = None
    registry = rt._build_function_registry(vocabulary)
    own = registry.get_entry("own_thing")
    assert (own.function_type, own.arity, own.status, own.function_version, own.creator_wallet) == (
        "aggregation", 2, "approved", 1, "0xabc")
    assert [p.name for p in own.param_schema] == ["data_0", "data_1"]
    assert not registry.has("feature_like")
    vocabulary["filtrations"] = ({"name": "x"},)
    with pytest.raises(SdkRuntimeNotReadyError, match="^runtime vocabulary section filtrations must be a list$"):
        rt._build_function_registry(vocabulary)
    for not_a_vocabulary in (None, [], "text"):
        assert rt._build_function_registry(not_a_vocabulary, epochspec=None).list_all() == []


def test_synced_arity_is_bounded_naming_the_entry():
    for arity in (10**7, 2**31, 2**70, -1):
        vocabulary = {"rotations": [{"name": "own_op", "function_type": "rotation", "arity": arity}]}
        with pytest.raises(SdkRuntimeNotReadyError) as info:
            rt._build_function_registry(vocabulary)
        assert str(info.value) == (f"runtime vocabulary entry 'own_op' arity {arity} "
                                   "must be an integer from 0 to 64")
    ok = {"rotations": [{"name": "own_op", "function_type": "rotation", "arity": 64}]}
    assert len(rt._build_function_registry(ok).get_entry("own_op").param_schema) == 64


def test_retired_tokens_fail_the_build(vocabulary, monkeypatch):
    monkeypatch.setattr(rt, "_is_retired_function_token_name", lambda name: name in (RANK, FILL))
    with pytest.raises(SdkRuntimeNotReadyError, match="^retired function token in runtime vocabulary$"):
        rt._build_function_registry(vocabulary)
    era = {"transform_pipeline": [{"option_configs": {"r": {"rotation": FILL}}}]}
    with pytest.raises(SdkRuntimeNotReadyError, match="^retired function token in transform pipeline option config$"):
        rt._build_function_registry({"rotations": []}, epochspec=era)


def test_transform_option_functions_come_from_the_catalogue_first(era):
    registry = rt._build_function_registry({"rotations": [{"name": FILL, "arity": 5}]}, epochspec=era.epochspec)
    assert registry.get_entry(FILL).arity == load_opcodex()[FILL]["arity"]
    assert registry.has(RANK)
    filtration = next(n for n, e in load_opcodex().items() if e["function_type"] != "rotation")
    spec = {"transform_pipeline": [{"option_configs": {"f": {"rotation": filtration}}}]}
    assert not rt._build_function_registry({}, epochspec=spec).has(filtration)


def test_option_function_contexts():
    era = {"transform_pipeline": [
        {"option_configs": {
            "o": {"rotation": "tok", "name": "ignored", "option_id": "o", "display_label": "O", "p": 20},
            "c": {"composite": [{"transform": "t1", "rotation": "", "config": {"k": 2}}, "bare"], "x": 1},
            "again": {"rotation": "tok", "p": 20},
        }},
        {"option_configs": {None: {"rotation": "tok", "p": 20}, "": {"rotation": "tok", "p": 20}}},
    ]}
    assert rt._iter_transform_option_function_contexts(era) == [
        ("tok", "o", {"p": 20}), ("t1", "c", {"k": 2}), ("bare", "c", {}), ("tok", "again", {"p": 20}),
        ("tok", None, {"p": 20})]
    assert rt._transform_option_function_names(era) == ["tok", "t1", "bare"]
    assert rt._iter_transform_option_function_contexts({"no": "pipeline"}) == []


def test_runtime_shape_and_parameter_schemas(era):
    registry = rt._build_function_registry(era.vocabulary)
    shaped = rt._registry_with_runtime_shape(registry, epochspec={"N_alloc": 0, "n_instruments": 500},
                                             raw_vocabulary={"metadata": {"A": 4}})
    assert shaped is not registry and (shaped.N_alloc, shaped.A) == (500, 4)
    assert rt._registry_with_runtime_shape(None, epochspec={"N_alloc": 3}) is None
    bare = SimpleNamespace()
    assert rt._registry_with_runtime_shape(bare, epochspec={"N_alloc": 3}) is bare and bare.N_alloc == 3
    assert [rt._coerce_runtime_shape_int(v) for v in (None, True, 0, -3, 0.5, "x", 12, 12.9, "12")] == [
        None, None, None, None, None, None, 12, 12, 12]

    def names(schema):
        return [(p.name, p.type) for p in schema]

    window = {"name": "window", "type": "int", "default": 5}
    assert names(rt._build_runtime_param_schema([window], function_type="rotation", arity=1)) == [
        ("data_0", "data"), ("window", "int")]
    x = rt._runtime_param("x", "data")
    assert names(rt._build_runtime_param_schema([x, window], function_type="rotation", arity=2)) == [
        ("x", "data"), ("data_1", "data"), ("window", "int")]
    assert names(rt._build_runtime_param_schema({"a": "float", "b": 3}, function_type="filtration", arity=1)) == [
        ("data_0", "filtration"), ("a", "float")]
    schema = rt._build_runtime_param_schema([3, {"default": None}], function_type="rotation", arity=0)
    assert names(schema) == [("param_1", "string")] and schema[0].has_default


# ---------------------------------------------------------------- graph validator adapter


@pytest.fixture
def validator(era):
    registry = rt._build_function_registry(era.vocabulary, epochspec=era.epochspec)
    return rt._build_dagaudit(registry, era.vocabulary, era.epochspec, Adapter())


def rank_of(feature):
    return {"type": "rotation", "node": RANK, "children": [{"type": "feature", "node": feature, "children": []}]}


def test_validator_adapter_validates_typed_nodes(validator):
    from brindlecap.simulator_engine import dagaudit

    node = validator.validate(rank_of("alpha_a"), "signal")
    assert isinstance(node, dagaudit.FunctionGraphNode) and node.node == RANK
    with pytest.raises(dagaudit.UnknownFeatureError):
        validator.validate(rank_of("not_a_feature"), "signal")
    nested = {"type": "rotation", "node": RANK, "arguments": [{"subsignal": {"type": "aggregation"}}]}
    with pytest.raises(ValueError, match="^graph node type 'aggregation' is not allowed$"):
        validator.validate(nested, "signal")


def test_an_attribute_error_inside_validation_is_never_a_pass(validator, monkeypatch):
    # a graph that could not be checked must not come back as if it were valid
    def broken(graph, expression_type):
        raise AttributeError("'dict' object has no attribute 'type'")

    monkeypatch.setattr(validator._validator, "validate", broken)
    with pytest.raises(AttributeError, match="has no attribute 'type'"):
        validator.validate(rank_of("alpha_a"), "signal")


def test_validator_construction_rules(era):
    assert rt._build_dagaudit(None, {}, {}, None) is None
    with pytest.raises(SdkRuntimeNotReadyError):
        rt._build_dagaudit(None, {}, {}, Adapter())
    spec = dict(era.epochspec)
    del spec["column_labels"]
    with pytest.raises(SdkRuntimeNotReadyError, match="^missing required era config field: column_labels$"):
        rt._build_dagaudit(rt._build_function_registry(era.vocabulary), era.vocabulary, spec, Adapter())
    assert rt._dagaudit_epochspec({"max_depth": "7", "max_node_count": 3, "buffer_duration_minutes": 1.9}) == \
        SimpleNamespace(max_depth=7, max_node_count=3, buffer_duration_minutes=1)
    names, aggregations = rt._dagaudit_names({"features": [{"name": "a"}, {"name": "b"}]})
    assert names == aggregations == ["a", "b"] and names is not aggregations
    assert rt._dagaudit_constructor(SimpleNamespace(GraphValidator=int)) is int
    with pytest.raises(AttributeError, match="must export SimulatorGraphValidator$"):
        rt._dagaudit_constructor(SimpleNamespace())
