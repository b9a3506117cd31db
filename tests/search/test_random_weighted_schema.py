"""Which rotations the random-weighted template may build nodes for: the
parameter schema, the constant children made from defaults, and the
SIGNAL-safety filter with the runtime registry."""

from __future__ import annotations

import logging
import math
import os
import sys
import types

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from entry_support import load_legacy  # noqa: E402

L = load_legacy()

WINDOW = {"type": "int", "default": 20}


def schema(param_schema, **extra):
    fn = {"name": "r", "param_schema": param_schema}
    fn.update(extra)
    return fn


def reason(fn, window_limit=None, node_limit=None):
    result = L._random_weighted_rotation_schema(fn, window_limit, node_limit)
    assert list(result) == (["safe", "reason"] if not result["safe"] else ["safe", "data_params", "config_children"])
    return result.get("reason")


def test_safe_rotation_carries_data_params_and_constant_children():
    fn = schema({"x": "data", "window": WINDOW})
    assert L._random_weighted_rotation_schema(fn) == {
        "safe": True,
        "data_params": [{"name": "x", "type": "data"}],
        "config_children": [{"type": "int", "node": 20}],
    }
    result = L._random_weighted_rotation_schema(schema(["data", "data"], arity=2))
    assert [p["name"] for p in result["data_params"]] == ["param_0", "param_1"]


@pytest.mark.parametrize("fn, window_limit, node_limit, expected", [
    (schema({"x": "data", "window": WINDOW}, stateful=True), 10, None,
     "config param 'window' window 20 exceeds per-node lookback budget 10"),
    (schema({"x": "data", "window": WINDOW}, stateful=True), 20, None, None),
    # The window budget binds integer parameters of stateful rotations only.
    (schema({"x": "data", "w": {"type": "float", "default": 50.0}}, stateful=True), 10, None, None),
    (schema({"x": "data", "window": WINDOW}), 10, None, None),
    (schema(["data", "data"], arity=3), None, None, "arity metadata 3 does not match param_schema data inputs 2"),
    (schema(["data", "data"], arity=0), None, None, "invalid arity metadata 0"),
    (schema(["data", "data"], arity=-1), None, None, "invalid arity metadata -1"),
    (schema(["data", "data"], arity=True), None, None, "invalid arity metadata True"),
    (schema(["data", "data"], arity="x"), None, None, "invalid arity metadata 'x'"),
    (schema(["data", "data"], arity="2"), None, None, None),
    (schema(["data", "data"], arity=2.7), None, None, None),
    (schema(["data", "data"]), None, 2, "param_schema size 2 exceeds node budget child limit 1"),
    (schema(["data"]), None, 1, "param_schema minimum node count exceeds node budget 1"),
    (schema(["data", "data"]), None, 3, None),
    (schema(["data", {"type": "data", "variadic": True}]), None, None, "unsupported param_schema entry at index 1"),
    (schema({"x": "data", "y": {}}), None, None, "unsupported param_schema entry for 'y'"),
    (schema({"x": "data", "y": {"name": "y"}}), None, None, "unsupported param_schema entry for 'y'"),
    (schema("abc"), None, None, "unsupported param_schema container str"),
    (schema({}), None, None, "rotation metadata param_schema is empty"),
    (schema(None), None, None, "rotation metadata missing param_schema"),
    ({"name": "r"}, None, None, "rotation metadata missing param_schema"),
    # Parameters are judged in order: the bad default comes before the filtration input.
    (schema({"x": "data", "n": {"type": "int", "default": 0}, "f": "filtration"}), None, None,
     "config param 'n' has no safe int default/range"),
    (schema({"x": "data", "f": "filtration"}), None, None,
     "rotation requires filtration input, which is not SIGNAL-safe"),
    (schema({"x": "data", "y": {"type": None}}), None, None, "unsupported param_schema type None"),
    (schema({"x": "data", "y": "matrix"}), None, None, "unsupported param_schema type 'matrix'"),
    (schema({"n": {"type": "int", "default": 3}}), None, None, "rotation metadata declares no data input"),
])
def test_rotation_schema_reasons(fn, window_limit, node_limit, expected):
    assert reason(fn, window_limit, node_limit) == expected


@pytest.mark.parametrize("raw, default_name, expected_name", [
    ({"name": "", "type": "data"}, "x", "x"),
    ({"name": 5, "type": "data"}, "param_3", "param_3"),
    ({"name": "alpha", "type": "data"}, "x", "alpha"),
    ("data", "param_0", "param_0"),
    (types.SimpleNamespace(type="int", default=4), "w", "w"),
])
def test_param_names_fall_back_to_key_or_index(raw, default_name, expected_name):
    assert L._random_weighted_param_dict(raw, default_name)["name"] == expected_name


def test_param_dict_copies_and_object_descriptions_keep_known_attributes():
    raw = {"name": "", "type": "int", "default": 3, "extra": 1}
    out = L._random_weighted_param_dict(raw, "k")
    assert out == {"name": "k", "type": "int", "default": 3, "extra": 1} and raw["name"] == ""
    obj = types.SimpleNamespace(name="n", type="int", default=2, other=9)
    assert L._random_weighted_param_dict(obj, "k") == {"name": "n", "type": "int", "default": 2}


# ------------------------------------------------------------ constant children

def child(param, window_limit=None):
    return L._random_weighted_config_child("fn", param, window_limit)


def refusal(param, window_limit=None):
    node, why = child(param, window_limit)
    assert node is None
    return why


@pytest.mark.parametrize("param, expected", [
    *[({"name": "n", "type": "int", "default": d}, "config param 'n' has no safe int default/range")
      for d in (0, -3, True, 2.5, "5")],
    ({"name": "n", "type": "int"}, "config param 'n' missing required int default"),
    ({"name": "n", "type": "int", "default": 20, "min": 1, "max": 10},
     "config param 'n' default 20 outside declared range [1.0, 10.0]"),
    ({"name": "n", "type": "int", "default": 5, "min": 10},
     "config param 'n' default 5 outside declared range [10.0, inf]"),
    *[({"name": "n", "type": "int", "default": 6, **b}, "config param 'n' has invalid numeric range metadata")
      for b in ({"min": True}, {"min": "abc"}, {"min": 5, "max": 1}, {"max": math.nan})],
    ({"name": "n", "type": "int", "default": 1073741824},
     "config param 'n' emitted value 1073741824 exceeds hard config bound +/-1000000000.0"),
    ({"name": "x", "type": "float", "default": math.nan}, "config param 'x' has non-finite numeric default/range"),
    ({"name": "x", "type": "float", "default": -1e10},
     "config param 'x' emitted value -10000000000.0 exceeds hard config bound +/-1000000000.0"),
    ({"name": "x", "type": "float", "default": "1.0"}, "config param 'x' has no safe float default/range"),
    ({"name": "b", "type": "bool", "default": 1}, "config param 'b' has no safe bool default"),
    ({"name": "s", "type": "string", "default": ""}, "config param 's' has no safe string default/range"),
    ({"name": "s", "type": "string", "default": None}, "config param 's' missing required string default"),
    ({"name": "s", "type": "string"}, "config param 's' missing required string default"),
    ({"name": "l", "type": "list", "default": (1, 2)}, "config param 'l' unsupported config default type tuple"),
    ({"name": "l", "type": "list", "default": list(range(65))}, "config param 'l' list config default exceeds item limit"),
    ({"name": "l", "type": "list", "default": {"a": 1}}, "config param 'l' default is not a list"),
    ({"name": "l", "type": "list", "default": [{"": 1}]},
     "config param 'l' dict config default keys must be non-empty strings"),
    ({"name": "l", "type": "list", "default": [[[[[1]]]]]}, "config param 'l' nested config default exceeds depth limit"),
    ({"name": "q", "type": "matrix", "default": 1}, "unsupported config param type 'matrix'"),
    ({"type": "int"}, "config param '' missing required int default"),
])
def test_config_child_refusals(param, expected):
    assert refusal(param) == expected


@pytest.mark.parametrize("param, window_limit, node", [
    ({"name": "n", "type": "int", "default": 1}, None, {"type": "int", "node": 1}),
    ({"name": "n", "type": "int", "default": 3, "min": "2"}, None, {"type": "int", "node": 3}),
    ({"name": "n", "type": "int", "default": 5, "min": 5, "max": 5}, None, {"type": "int", "node": 5}),
    ({"name": "n", "type": "int", "default": 30}, 30, {"type": "int", "node": 30}),
    ({"name": "n", "type": "int", "default": 1000000000}, None, {"type": "int", "node": 1000000000}),
    ({"name": "x", "type": "float", "default": 3}, None, {"type": "float", "node": 3.0}),
    ({"name": "x", "type": "float", "default": -0.5}, None, {"type": "float", "node": -0.5}),
    ({"name": "b", "type": "bool", "default": False}, None, {"type": "bool", "node": False}),
    ({"name": "l", "type": "list", "default": [1, [2, {"a": 3.5}]]}, None,
     {"type": "list", "node": [1, [2, {"a": 3.5}]]}),
    ({"name": "l", "type": "list", "default": list(range(64))}, None, {"type": "list", "node": list(range(64))}),
    ({"name": "l", "type": "list", "default": [[[[1]]]]}, None, {"type": "list", "node": [[[[1]]]]}),
    ({"name": "l", "type": "list", "default": [[[[[]]]]]}, None, {"type": "list", "node": [[[[[]]]]]}),
])
def test_config_children_accepted(param, window_limit, node):
    assert child(param, window_limit) == (node, None)


def test_window_over_budget_and_list_child_is_a_copy():
    assert refusal({"name": "n", "type": "int", "default": 30}, 20) == (
        "config param 'n' window 30 exceeds per-node lookback budget 20"
    )
    default = [1, [2]]
    node, _ = child({"name": "l", "type": "list", "default": default})
    default[1].append(3)
    assert node["node"] == [1, [2]] and type(node["node"][1]) is list


@pytest.mark.parametrize("value, error", [
    (10**10, "integer config default exceeds hard bound"),
    (math.inf, "float config default is not finite"),
    (2e9, "float config default exceeds hard bound"),
    ({"a": list(range(3)), "b": set()}, "unsupported config default type set"),
    (type("L", (list,), {})(), "unsupported config default type L"),
    (dict.fromkeys(map(str, range(65))), "dict config default exceeds item limit"),
])
def test_plain_value_errors(value, error):
    with pytest.raises(ValueError, match=f"^{error}$"):
        L._random_weighted_plain_config_value(value)


def test_plain_values_and_small_helpers():
    assert L._random_weighted_plain_config_value(True) is True
    assert L._random_weighted_plain_config_value(1e9) == 1e9
    with pytest.raises(ValueError, match="depth limit"):
        L._random_weighted_plain_config_value(1, 5)
    assert L._random_weighted_numeric_range_label(False, None, False, None) == "[-inf, inf]"
    assert L._random_weighted_numeric_range_label(True, 1.0, True, 10080.0) == "[1.0, 10080.0]"
    assert [L._random_weighted_is_finite_number(v) for v in (math.nan, math.inf, 1e308)] == [False, False, True]
    # A faulty minimum leaves both bounds unset; a faulty maximum keeps the minimum.
    assert L._random_weighted_numeric_bounds({"min": "x", "max": 3}) == (True, None, True, None, False)
    assert L._random_weighted_numeric_bounds({"min": 1, "max": "x"}) == (True, 1.0, True, None, False)
    assert L._random_weighted_numeric_bounds({"min": 5, "max": 1}) == (True, 5.0, True, 1.0, False)
    assert L._random_weighted_numeric_bounds_reason({}, "x") == "has non-numeric default/range"
    assert L._random_weighted_config_value_reason("p", None, True) == "config param 'p' has non-numeric emitted value"
    assert L._random_weighted_config_value_reason("p", math.inf, False) == "config param 'p' has non-finite emitted value"
    assert L._random_weighted_window_budget_reason("p", 10**12, None) is None


# ------------------------------------------------------------ the safety filter

def rot(name, **extra):
    fn = {"name": name, "function_type": "rotation", "function_family": "roll", "function_subfamily": "basic",
          "param_schema": {"x": "data"}}
    fn.update(extra)
    return fn


class Entry(types.SimpleNamespace):
    pass


class Registry:
    def __init__(self, entries, raises=False):
        self.entries = entries
        self.raises = raises

    def has(self, name):
        if self.raises:
            raise RuntimeError("registry down")
        return name in self.entries

    def get_entry(self, name):
        return self.entries[name]


NOT_ROTATION = " is not a SIGNAL-safe rotation; random_weighted can only synthesize SIGNAL expression graphs from rotations"


def safety(functions, registry=None, log=False):
    return L._random_weighted_function_safety(functions, log, None, None, registry)


@pytest.mark.parametrize("functions", [(rot("a"),), {"a": rot("a")}, None])
def test_function_vocabulary_must_be_a_list(functions, caplog):
    with caplog.at_level(logging.INFO, logger="brindlecap.search_templates._legacy"):
        assert safety(functions, log=True) == ([], {})
    assert [r.getMessage() for r in caplog.records] == [
        "random_weighted excluded function vocabulary: functions must be a list"
    ]
    caplog.clear()
    assert L._random_weighted_safe_rotations(functions) == []


def test_filter_sorts_entries_with_reasons(caplog):
    functions = [
        "text", {"name": ""}, {"name": 7}, {},
        {"name": "filt", "function_type": "filtration"},
        {"name": "untyped"},
        rot("sub_false", submittable=False),
        rot("sub_zero", submittable=0),
        rot("sub_none", submittable=None),
        rot("transform", function_subfamily="runtime_transform"),
        rot("transform2", function_subfamily="", subfamily="runtime_transform"),
        rot("engine", engine_only=True),
        rot("alias", public_alias=True),
        rot("bad_schema", param_schema="abc"),
        rot("twice", param_schema=None),
        rot("twice"),
    ]
    with caplog.at_level(logging.INFO, logger="brindlecap.search_templates._legacy"):
        safe, unsafe = safety(functions, log=True)
    assert [r["name"] for r in safe] == ["sub_zero", "sub_none", "twice"]
    assert list(safe[0]) == ["name", "function_type", "function_family", "function_subfamily", "stateful",
                             "data_params", "config_children"]
    assert safe[0]["stateful"] is False and safe[0]["function_type"] == "rotation"
    assert unsafe == {
        "filt": "function_type='filtration'" + NOT_ROTATION,
        "untyped": "function_type=None" + NOT_ROTATION,
        "sub_false": "function is not submittable",
        "transform": "runtime transform or public alias",
        "transform2": "runtime transform or public alias",
        "engine": "runtime transform or public alias",
        "alias": "runtime transform or public alias",
        "bad_schema": "unsupported param_schema container str",
        "twice": "rotation metadata missing param_schema",
    }
    messages = [r.getMessage() for r in caplog.records]
    assert messages[:4] == [
        "random_weighted excluded function entry: expected dict metadata",
        *["random_weighted excluded function with missing name from SIGNAL generation"] * 3,
    ]
    assert "random_weighted excluded filt from SIGNAL generation: function_type='filtration' is not rotation" in messages
    assert all(m.startswith("random_weighted excluded") for m in messages)
    caplog.clear()
    safety(functions, log=False)
    assert caplog.records == []


def test_registry_merge_can_add_but_never_lift_an_exclusion():
    registry = Registry({
        "marked": Entry(factory=object, subfamily="other"),
        "engine": Entry(factory=object, engine_only=False),
        "reg_engine": Entry(factory=object, engine_only=True),
        "merged": Entry(factory=object, family="fam", subfamily="sub", param_schema=["data", "data"], arity=2,
                        stateful=True),
    })
    functions = [
        rot("marked", function_subfamily="runtime_transform"),
        rot("engine", engine_only=True),
        rot("reg_engine"),
        rot("merged"),
    ]
    safe, unsafe = safety(functions, registry)
    assert unsafe == dict.fromkeys(["marked", "engine", "reg_engine"], "runtime transform or public alias")
    [merged] = safe
    assert (merged["function_family"], merged["function_subfamily"], merged["stateful"]) == ("fam", "sub", True)
    assert len(merged["data_params"]) == 2
    # A merged entry is a copy: the caller's entry is untouched.
    assert functions[3]["param_schema"] == {"x": "data"}
    assert "_random_weighted_source_runtime_transform" not in functions[0]
    # Without a merge the flags are written into the caller's entry itself.
    plain = [rot("t", function_subfamily="runtime_transform", engine_only=1)]
    safety(plain)
    assert plain[0]["_random_weighted_source_runtime_transform"] is True and plain[0]["engine_only"] is True


class WithClass(Registry):
    def get_class(self, name):
        return object


def test_registry_reasons():
    functions = [rot("missing"), rot("lazy_bad"), rot("lazy_attr"), rot("lazy_ok"), rot("retired")]
    entries = {
        "lazy_bad": Entry(factory=None, module_path="no_such_module_zz", class_name="X"),
        "lazy_attr": Entry(factory=None, module_path="json", class_name="NoSuchClass"),
        "lazy_ok": Entry(factory=None, module_path="json", class_name="JSONDecoder"),
        "retired": Entry(factory=None, module_path="runtime_transforms.old", class_name="X"),
    }
    safe, unsafe = safety(functions, Registry(entries))
    assert [r["name"] for r in safe] == ["lazy_ok"]
    no_factory = "SDK runtime registry entry has no SDK-local factory metadata"
    assert unsafe == {"missing": "SDK runtime registry has no entry for function", "lazy_bad": no_factory,
                      "lazy_attr": no_factory, "retired": no_factory}
    _, unsafe = safety([rot("a")], Registry({}, raises=True))
    assert unsafe == {"a": "SDK runtime registry has no entry for function"}
    safe, unsafe = safety([rot("a")], WithClass({}, raises=True))
    assert unsafe == {} and [r["name"] for r in safe] == ["a"]


def test_runtime_registry_of_a_context_and_reason_texts():
    class Broken:
        @property
        def _backtester(self):
            raise RuntimeError("gone")

    assert L._random_weighted_runtime_registry(Broken()) is None
    assert L._random_weighted_runtime_registry(types.SimpleNamespace(_backtester=types.SimpleNamespace(registry=5))) == 5
    assert L._random_weighted_unsafe_function_reason("rotation", "") == (
        "unsupported rotation metadata for SIGNAL-safe random_weighted generation"
    )
    assert L._random_weighted_unsafe_function_reason(3, "x") == "function_type=3" + NOT_ROTATION
