"""Metaparameter option definitions, the registry, schema checks and the backfill."""

import math

import pytest

from brindlecap import epochspec as es

Step, Definition = es.MetaparameterOptionStep, es.MetaparameterOptionDefinition

CATALOG = {
    "clip": {"live_status": "ACTIVE", "function_token": "", "token": "clip_op_0a1b2c",
             "param_schema": '{"lo": {"type": ["number", "null"], "minimum": 0}, "hi": {"type": "number", "max": 10}}'},
    "rank": {"live_status": "active", "function_token": "rank_op_00ff00", "param_schema": {"pct": {"type": "boolean"}}},
    "old": {"live_status": "retired", "function_token": "old_op_000000"},
    "untokened": {"live_status": "active", "function_token": "op_0a1b2"},
    "nostatus": {"function_token": "x_y_000000"},
}


def definition(name="clip_opt", **params):
    return Definition(option_name=name, steps=[Step("clip", params or {"lo": 1})])


@pytest.fixture
def registry():
    return es.InMemoryMetaparameterOptionRegistry(rotation_catalog=CATALOG)


class TestCanonicalText:
    def test_key_order_and_number_kinds(self):
        a = Definition("o", [Step("f", {"b": 1, "a": 5})])
        b = Definition("o", [Step("f", {"a": 5, "b": 1})])
        c = Definition("o", [Step("f", {"a": 5.0, "b": 1})])
        assert es._definition_json(a) == es._definition_json(b) == (
            '{"option_name":"o","steps":[{"function_canonical":"f","params":{"a":5,"b":1}}]}'
        )
        assert es._definition_json(c) != es._definition_json(a)
        assert es._definition_json(Definition("o", [Step("f", {"x": math.nan})])) == es._definition_json(
            Definition("o", [Step("f", {"x": math.nan})]))
        assert es._definition_json(Definition("é")) == '{"option_name":"\\u00e9","steps":[]}'
        with pytest.raises(TypeError):
            es._definition_json(Definition("o", [Step("f", {"x": object()})]))


class TestRegistry:
    def test_tokens(self, registry):
        assert registry.function_token_for("clip") == "clip_op_0a1b2c"
        assert registry.function_token_for("rank") == "rank_op_00ff00"
        cases = [
            ("missing", KeyError, "rotation_catalog missing active function 'missing'"),
            ("old", ValueError, "rotation_catalog function 'old' is inactive"),
            ("nostatus", ValueError, "rotation_catalog function 'nostatus' is inactive"),
            ("untokened", RuntimeError, "rotation_catalog missing era_obfuscation_map token for 'untokened'"),
        ]
        for name, exc, message in cases:
            with pytest.raises(exc) as info:
                registry.function_token_for(name)
            assert info.value.args[0] == message

    def test_catalog_is_a_private_copy(self):
        catalog = {"clip": dict(CATALOG["clip"])}
        registry = es.InMemoryMetaparameterOptionRegistry(rotation_catalog=catalog)
        catalog["clip"]["live_status"] = "off"
        assert registry.function_token_for("clip") == "clip_op_0a1b2c"
        with pytest.raises(TypeError):
            es.InMemoryMetaparameterOptionRegistry(CATALOG)

    def test_catalog_items_need_not_be_tuples(self):
        class Catalog:
            def __init__(self, pairs):
                self.pairs = pairs

            def __len__(self):
                return len(self.pairs)

            def items(self):
                return self.pairs

        registry = es.InMemoryMetaparameterOptionRegistry(rotation_catalog=Catalog([["clip", CATALOG["clip"]]]))
        assert registry.function_token_for("clip") == "clip_op_0a1b2c"
        with pytest.raises(ValueError):
            es.InMemoryMetaparameterOptionRegistry(rotation_catalog=Catalog([["clip"]]))

    def test_register_resolve_and_immutability(self, registry):
        first = definition()
        registry.register(first)
        registry.register(definition())
        assert registry.resolve("clip_opt") is first
        with pytest.raises(ValueError) as info:
            registry.register(definition(lo=2))
        assert str(info.value) == "metaparameter option 'clip_opt' is immutable; redefinition is rejected"
        with pytest.raises(ValueError, match="is below minimum"):
            registry.register(definition(lo=-1))
        assert registry.resolve("clip_opt") is first

    def test_resolve_and_require_registered(self, registry):
        with pytest.raises(KeyError) as info:
            registry.resolve(7)
        assert info.value.args[0] == "unregistered metaparameter option 7"
        assert isinstance(info.value.__cause__, KeyError)
        registry.register(Definition("7"))
        assert registry.resolve(7).option_name == "7"
        assert registry.require_registered(None) is None and registry.require_registered([]) is None
        with pytest.raises(KeyError, match="'b'"):
            registry.require_registered(["7", "b", "a"])

    def test_validation(self, registry):
        with pytest.raises(ValueError, match="^metaparameter option_name is required$"):
            registry.register(Definition(""))
        registry.register(Definition("empty"))
        registry.register(Definition("rank_opt", [Step("rank")]))
        with pytest.raises(ValueError, match="^rotation_catalog function 'old' is inactive$"):
            registry.register(Definition("o", [Step("old")]))

    def test_construction_registers_in_order_and_fails_whole(self):
        with pytest.raises(KeyError):
            es.InMemoryMetaparameterOptionRegistry(
                rotation_catalog=CATALOG, definitions=[definition(), Definition("x", [Step("missing")])])
        registry = es.InMemoryMetaparameterOptionRegistry(rotation_catalog=CATALOG, definitions=[definition()])
        assert registry.resolve("clip_opt").steps[0].params == {"lo": 1}

    def test_protocol_is_structural(self):
        assert set(dir(es.MetaparameterOptionRegistry)) >= {"resolve", "require_registered", "register", "function_token_for"}
        assert es.InMemoryMetaparameterOptionRegistry.__bases__ == (object,)

    def test_validate_options_registered(self, registry):
        pipeline = [{"name": "n", "options": ["zeta", "clip_opt"], "default": "beta", "per_pool_default": {"p": "q"}},
                    {"name": "m", "options": ["alpha"]}]
        registry.register(definition())
        with pytest.raises(KeyError, match="'alpha'"):
            es.validate_metaparameter_options_registered({"transform_pipeline": pipeline}, registry)
        for name in ("alpha", "beta", "zeta"):
            registry.register(Definition(name))
        assert es.validate_metaparameter_options_registered({"transform_pipeline": pipeline}, registry) is None


@pytest.mark.parametrize(
    "expected, value, allowed",
    [("integer", True, False), ("number", 3, True), ("int", 3.0, False), ("boolean", 1, False),
     (["number", "null"], None, True), ([], 1, False), ("Number", 1, False), ("string", "s", True),
     (("number",), 1, False), ([3, "int"], 2, True), ("list", [], False),
     ("number\x00x", 1, False), ("\ud800", 1, False), (["\ud800", "number"], 1, True)],
)
def test_schema_type_allows(expected, value, allowed):
    assert es._schema_type_allows(expected, value) is allowed


@pytest.mark.parametrize(
    "params, schema, message",
    [
        ({}, {}, None),
        ({"x": 1}, {}, "opt.x is not allowed by rotation_catalog schema for f"),
        ({"x": 5}, {"x": {"type": "", "ptype": "string"}}, "opt.x has invalid type for f"),
        ({"x": 5}, {"x": {"type": "", "ptype": ""}}, "opt.x has invalid type for f"),
        ({"x": 5}, {"x": {"type": ""}}, None),
        ({"x": 1}, {"x": {"minimum": None, "min": 5}}, None),
        ({"x": None}, {"x": {"type": ["number", "null"], "minimum": 0}}, None),
        ({"x": 1}, {"x": {"minimum": 1, "maximum": 10}}, None),
        ({"x": 10}, {"x": {"minimum": 1, "maximum": 10}}, None),
        ({"x": 0}, {"x": {"minimum": 1, "maximum": 10}}, "opt.x is below minimum 1"),
        ({"x": 10.5}, {"x": {"minimum": 1, "maximum": 10}}, "opt.x is above maximum 10"),
        ({"x": 1}, {"x": {"type": "list"}}, "opt.x has invalid type for f"),
        ({"x": "s", "y": 1}, {"x": {"type": "int"}}, "opt.x has invalid type for f"),
        ({"x": 1}, {"x": "not a mapping"}, None),
    ],
)
def test_validate_params_against_schema(params, schema, message):
    step = Step("f", params)
    if message is None:
        assert es._validate_params_against_schema("opt", step, schema) is None
    else:
        with pytest.raises(ValueError) as info:
            es._validate_params_against_schema("opt", step, schema)
        assert str(info.value) == message


def test_bounds_against_text_raise_the_comparison_error():
    with pytest.raises(TypeError):
        es._validate_params_against_schema("opt", Step("f", {"x": "a"}), {"x": {"min": 1}})


class TestBackfill:
    @staticmethod
    def era(number, configs, options=None):
        return {"era_number": number, "transform_pipeline": [
            {"name": "n", "options": options if options is not None else list(configs), "option_configs": configs}]}

    def test_raw_definition_forms(self):
        f = es._metaparameter_definition_from_mapping
        assert f("o", {"composite": [{"name": "a", "config": {"k": 1}}, {"config": {}}, "x", {"name": "b"}],
                       "rotation": "ignored"}) == Definition("o", [Step("a", {"k": 1}), Step("b", {})])
        assert f("o", {"composite": [], "rotation": "r"}) == Definition("o")
        assert f(7, {"rotation": "r", "name": "n", "w": 2, 3: "x"}) == Definition("7", [Step("r", {"w": 2, "3": "x"})])
        assert f("o", {"rotation": "", "name": "n", "w": 2}) == Definition("o", [Step("n", {"w": 2})])
        assert f("o", {"other": 1}) == Definition("o") and f("o", "text") == Definition("o")

    def test_definitions_from_payload(self):
        payload = {"transform_pipeline": [
            "skip", {"options": ["a"], "option_configs": None},
            {"options": ["a", "b", "c"], "option_configs": {"a": {"rotation": "clip"}, "c": {}, "z": {}}}]}
        assert [d.option_name for d in es._metaparameter_definitions_from_era_payload(payload)] == ["a", "c"]

    def test_conflicts_block_registration(self, registry):
        base = {"clip_opt": {"rotation": "clip", "lo": 1}}
        result = es.backfill_metaparameter_option_registry_from_eras(
            [self.era(3, {"clip_opt": {"rotation": "clip", "lo": 2}}), self.era("1", base),
             self.era(2, {"clip_opt": {"rotation": "clip", "lo": 1.0}, "extra": {"rotation": "x"}}),
             self.era(None, base), "junk", self.era("word", base)],
            registry=registry)
        assert result.registered_options == ["clip_opt"]
        assert result.conflicts == [
            {"option_name": "clip_opt", "baseline_era_id": 1, "conflicting_era_id": 2},
            {"option_name": "clip_opt", "baseline_era_id": 1, "conflicting_era_id": 3},
        ]
        with pytest.raises(KeyError):
            registry.resolve("clip_opt")
        with pytest.raises(ValueError, match="^metaparameter option backfill conflict must be resolved by the user$"):
            result.raise_if_conflicts()

    def test_agreeing_eras_register_the_baseline(self, registry):
        result = es.backfill_metaparameter_option_registry_from_eras(
            [self.era(1, {"clip_opt": {"rotation": "clip", "lo": 1, "hi": 2}}),
             self.era(2, {"clip_opt": {"hi": 2, "lo": 1, "rotation": "clip"}})],
            baseline_era_id=1, registry=registry)
        assert result.conflicts == [] and registry.resolve("clip_opt").steps[0].params == {"lo": 1, "hi": 2}
        assert result.raise_if_conflicts() is None

    @pytest.mark.parametrize(
        "later, conflicting",
        [
            ({"rotation": "clip", "lo": 5, "hi": 2}, False),
            ({"hi": 2, "lo": 5, "rotation": "clip"}, False),
            ({"rotation": "", "name": "clip", "lo": 5, "hi": 2}, False),
            ({"composite": [{"name": "clip", "config": {"hi": 2, "lo": 5}}]}, False),
            ({"rotation": "rank", "lo": 5, "hi": 2}, True),
            ({"rotation": "clip", "lo": 6, "hi": 2}, True),
            ({"rotation": "clip", "lo": 5.0, "hi": 2}, True),
            ({"rotation": "clip", "lo": 5}, True),
            ({"composite": [{"name": "clip", "config": {"lo": 5, "hi": 2}}, {"name": "rank"}]}, True),
            ({"composite": []}, True),
        ],
    )
    def test_a_later_era_conflicts_only_on_another_canonical_text(self, registry, later, conflicting):
        eras = [self.era(2, {"clip_opt": later}), self.era(1, {"clip_opt": {"rotation": "clip", "lo": 5, "hi": 2}})]
        bare = es.backfill_metaparameter_option_registry_from_eras(eras)
        result = es.backfill_metaparameter_option_registry_from_eras(eras, registry=registry)
        assert result == bare and result.registered_options == ["clip_opt"]
        expected = [{"option_name": "clip_opt", "baseline_era_id": 1, "conflicting_era_id": 2}] if conflicting else []
        assert result.conflicts == expected
        if conflicting:
            with pytest.raises(KeyError):
                registry.resolve("clip_opt")
        else:
            assert registry.resolve("clip_opt").steps == [Step("clip", {"lo": 5, "hi": 2})]

    def test_baseline_choice_and_no_registry(self):
        eras = [self.era(1, {"a": {}}), self.era(2, {"b": {}})]
        assert es.backfill_metaparameter_option_registry_from_eras(eras, baseline_era_id=5).registered_options == []
        assert es.backfill_metaparameter_option_registry_from_eras(eras, baseline_era_id=2.7).registered_options == ["b"]
        with pytest.raises(ValueError):
            es.backfill_metaparameter_option_registry_from_eras(eras, baseline_era_id="x")
        two_stages = {"era_number": 1, "transform_pipeline": [
            {"options": ["a"], "option_configs": {"a": {"rotation": "clip"}}},
            {"options": ["a"], "option_configs": {"a": {"rotation": "rank"}}}]}
        registry = es.InMemoryMetaparameterOptionRegistry(rotation_catalog=CATALOG)
        result = es.backfill_metaparameter_option_registry_from_eras([two_stages], registry=registry)
        assert result.registered_options == ["a", "a"] and registry.resolve("a").steps[0].function_canonical == "rank"
