"""Agent and internal projections of a transform pipeline."""

import copy
import sys
import types

import pytest

from brindlecap import epochspec as es
from brindlecap.simulator_engine._types import TransformStage

REMOVED = "latitudinal_regression_97195c"


class Registry:
    """A registry stand-in: definitions by option name, tokens by function."""

    def __init__(self, definitions, tokens=None):
        self.definitions = definitions
        self.tokens = tokens or {}

    def resolve(self, option_name):
        return self.definitions[option_name]

    def function_token_for(self, name):
        return self.tokens[name]


def defn(name, *steps):
    return es.MetaparameterOptionDefinition(
        option_name=name, steps=[es.MetaparameterOptionStep(fn, params) for fn, params in steps]
    )


def test_ids_and_removed_options():
    assert es.agent_stage_id("winsorization") == "winsorization"
    assert es.agent_option_id("a", 7) == "7" == es.agent_option_id("b", 7)
    assert es._is_agent_removed_option("neutralization", REMOVED)
    assert not es._is_agent_removed_option("winsorization", REMOVED)
    assert es._agent_transform_options("neutralization", [REMOVED, "a", "b", "a"]) == ["a", "b", "a"]
    assert es._agent_transform_default("neutralization", REMOVED, ["a", "b"]) == "a"
    assert es._agent_transform_default("neutralization", REMOVED, []) is None
    assert es._agent_transform_default("normalization", "outside", ["a"]) == "outside"


def test_stage_readers():
    class WithDict:
        def to_dict(self):
            return {"name": "n", "extra": 1}

    class ListDict:
        name, options, default = "r", None, "d"

        def to_dict(self):
            return ["not a mapping"]

    assert es._stage_dict(WithDict()) == {"name": "n", "extra": 1}
    assert es._stage_dict(ListDict()) == {"name": "r", "default": "d", "options": [], "per_pool_default": None}
    rec = TransformStage(name="s", options=("a",), option_configs={"a": {}})
    assert es._stage_dict(rec)["option_configs"] == {"a": {}} and es._stage_dict(rec)["options"] == ["a"]
    assert es._stage_get({"k": None}, "k", 5) is None and es._stage_get({}, "k", 5) == 5
    assert es._entry_value(None, "k", 3) == 3 and es._entry_value(rec, "name") == "s"
    stages = es._pipeline_stage_by_name(
        [{"name": "normalization", "options": ["a"]}, {"options": ["x"]}, {"name": ""}, {"name": 0},
         {"name": "winsorization"}, {"name": "normalization", "options": ["b"]}]
    )
    assert list(stages) == ["normalization", "winsorization"] and stages["normalization"]["options"] == ["b"]


def test_agent_pipeline_and_defaults():
    pipeline = [
        {"name": "neutralization", "options": [REMOVED, "beta", "gamma"], "default": REMOVED,
         "per_pool_default": {"zeta": REMOVED, "alpha": None, "mid": "beta"}, "option_configs": {"x": 1}},
        {"name": "normalization", "options": ["zscore"], "default": "zscore", "per_pool_default": {}},
        {"name": "winsorization", "options": ["w"], "default": None, "per_pool_default": ["w"]},
    ]
    out = es.agent_transform_pipeline(pipeline)
    assert out[0] == {"name": "neutralization", "default": "beta", "options": ["beta", "gamma"],
                      "per_pool_default": {"alpha": None, "mid": "beta", "zeta": "beta"}}
    assert list(out[0]["per_pool_default"]) == ["alpha", "mid", "zeta"]
    assert out[1]["per_pool_default"] is None and out[2]["per_pool_default"] is None
    assert es.agent_transform_defaults(None, pipeline) == {"neutralization": "beta", "normalization": "zscore"}
    assert es.agent_transform_defaults({"ghost": "o", "neutralization": REMOVED}, []) == {"ghost": "o"}
    assert es.agent_transform_pipeline(None) == [] and es.agent_transform_defaults({}, None) == {}
    only_removed = [{"name": "neutralization", "options": [REMOVED], "default": REMOVED}]
    assert es.agent_transform_pipeline(only_removed)[0]["options"] == []
    assert es.agent_transform_pipeline(only_removed)[0]["default"] is None


@pytest.mark.parametrize(
    "value, expected",
    [("a_b_0a1b2c", True), ("longitudinal_quantile_f55630", True), ("ab_0a1b2c", False), ("a_b_0A1B2C", False),
     ("a_b_0a1b2", False), ("a_b_0a1b2c3", False), ("__0a1b2c", True), (5, False), (None, False),
     ("_0a1b2c", False), ("a_b_", False), ("a_b_0a1b2\u0441", False)],
)
def test_persisted_token_shape(value, expected):
    assert es._looks_like_persisted_function_token(value) is expected


def test_persisted_token_shape_reads_the_characters_of_a_text_subclass():
    class Odd(str):
        def rpartition(self, sep):
            return ["not", "a", "tuple"]

    assert es._looks_like_persisted_function_token(Odd("a_b_0a1b2c")) is True
    assert es._looks_like_persisted_function_token(Odd("ab_0a1b2c")) is False


def test_agent_function_id(monkeypatch):
    assert es.agent_function_id("a_b_0a1b2c") == "a_b_0a1b2c"
    assert es.agent_function_id("clip", registry=Registry({}, {"clip": "op_x_abcdef"})) == "op_x_abcdef"
    for registry in (None, object(), Registry({}, {"clip": "bad-token"})):
        with pytest.raises(RuntimeError) as info:
            es.agent_function_id("clip", registry=registry)
        assert str(info.value) == "agent function projection requires an era_obfuscation_map token for 'clip'"
    monkeypatch.setattr(es, "_is_retired_function_token_name", lambda name: name == "a_b_0a1b2c")
    assert es.agent_function_id("a_b_0a1b2c", registry=Registry({}, {"a_b_0a1b2c": "c_d_000000"})) == "c_d_000000"
    with pytest.raises(RuntimeError):
        es.agent_function_id("clip", registry=Registry({}, {"clip": "a_b_0a1b2c"}))


def test_option_payloads():
    registry = Registry({}, {"f": "f_x_000001", "g": "g_x_000002"})
    assert es._definition_internal_payload(defn("o")) == {}
    assert es._definition_agent_payload(defn("o"), registry=registry) == {}
    one = defn("o", ("f", {"window": 5, "rotation": "x"}))
    assert list(es._definition_internal_payload(one).items()) == [("window", 5), ("rotation", "f")]
    assert es._definition_agent_payload(one, registry=registry) == {"rotation": "x", "window": 5}
    three = defn("o", ("f", {"a": 1}), ("g", {}), ("f", None))
    assert es._definition_internal_payload(three) == {"composite": [
        {"name": "f", "config": {"a": 1}}, {"name": "g", "config": {}}, {"name": "f", "config": {}}]}
    payload = es._definition_agent_payload(three, registry=registry)
    assert [s["name"] for s in payload["composite"]] == ["f_x_000001", "g_x_000002", "f_x_000001"]
    payload["composite"][0]["config"]["b"] = 2
    assert three.steps[0].params == {"a": 1}


class TestInternalProjection:
    registry = Registry({"x": defn("x", ("fx", {})), "y": defn("y", ("fy", {"k": 1}))})

    def test_stages_are_expanded(self):
        out = es.internal_transform_pipeline_options(
            [{"name": "n", "options": ["y"], "default": "x", "per_pool_default": {"p": "y"}},
             {"name": "m", "method": "x"}, {"name": "k", "default": None, "method": "x", "options": ["y", "y"]}],
            registry=self.registry,
        )
        assert all(type(s) is TransformStage for s in out)
        assert (out[0].options, out[0].default, out[0].per_pool_default) == (["y", "x"], "x", {"p": "y"})
        assert out[0].option_configs == {"y": {"k": 1, "rotation": "fy"}, "x": {"rotation": "fx"}}
        assert (out[1].options, out[1].default) == (["x"], "x")
        assert (out[2].options, out[2].default, list(out[2].option_configs)) == (["y", "y"], None, ["y"])

    def test_refusals(self):
        with pytest.raises(ValueError, match="^internal_transform_pipeline_options requires a metaparameter option registry$"):
            es.internal_transform_pipeline_options([], registry=None)
        with pytest.raises(ValueError, match="^transform_pipeline stage is missing required name$"):
            es.internal_transform_pipeline_options([{"name": "n"}, {"options": ["x"]}], registry=self.registry)
        assert es.internal_transform_pipeline_options(None, registry=self.registry) == []

    def test_falls_back_to_the_agent_stage_record(self, monkeypatch):
        monkeypatch.setitem(sys.modules, "brindlecap.simulator_engine._types", None)
        out = es.internal_transform_pipeline_options([{"name": "n", "options": ["x"]}], registry=self.registry)
        assert type(out[0]) is es.AgentTransformStage and out[0].option_configs == {"x": {"rotation": "fx"}}
        monkeypatch.setitem(sys.modules, "brindlecap.simulator_engine._types",
                            types.ModuleType("brindlecap.simulator_engine._types"))
        with pytest.raises(ImportError, match="TransformStage"):
            es.internal_transform_pipeline_options([{"name": "n", "options": ["x"]}], registry=self.registry)

    def test_era_copy(self, era):
        with pytest.raises(ValueError, match="^internal_transform_pipeline_options requires"):
            es.with_internal_transform_pipeline_options(era, registry=None)
        before = copy.deepcopy(era.transform_pipeline)
        registry = Registry({"zscore": defn("zscore"), "rank": defn("rank")})
        copied = es.with_internal_transform_pipeline_options(era, registry=registry)
        assert era.transform_pipeline == before
        assert copied.transform_pipeline[0].option_configs == {"zscore": {}, "rank": {}}
        assert copied.base_rate == era.base_rate


class TestAgentPipelineOptions:
    def test_rows(self):
        registry = Registry({"a": defn("a", ("f", {"option_id": "over", "w": 1})), "b": defn("b")},
                            {"f": "f_x_000001"})
        out = es.agent_pipeline_options(
            [{"name": "neutralization", "options": [REMOVED, "a", "b"], "default": "zz"},
             {"options": ["a"]}, {"name": "solo"}], registry=registry)
        assert out == {
            "neutralization": [
                {"stage": "neutralization", "option_id": "over", "display_label": "a", "rotation": "f_x_000001", "w": 1},
                {"stage": "neutralization", "option_id": "b", "display_label": "b"},
            ],
            "solo": [],
        }

    def test_refusals(self):
        with pytest.raises(ValueError, match="^agent_pipeline_options requires a metaparameter option registry$"):
            es.agent_pipeline_options(None, registry=None)
        with pytest.raises(TypeError):
            es.agent_pipeline_options([])
        registry = es.InMemoryMetaparameterOptionRegistry()
        with pytest.raises(KeyError, match="unregistered metaparameter option 'a'"):
            es.agent_pipeline_options([{"name": "n", "options": ["a"]}], registry=registry)
