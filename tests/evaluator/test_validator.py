import sys
from types import SimpleNamespace as NS

import pytest

from brindlecap.functions._typed_shapes import FunctionGraphNode
from brindlecap.simulator_engine import dagaudit as da
from brindlecap.simulator_engine._types import ExpressionType, ExpressionTypeError

from .conftest import feat, lit, node, rot

SIGNAL, STRATEGY, FEATURE, FACTOR = (ExpressionType.SIGNAL, ExpressionType.STRATEGY, ExpressionType.FEATURE,
                                     ExpressionType.FACTOR)


def p(name, type_, **kw):
    return NS(name=name, type=type_, default=kw.get("default"), min=kw.get("min"), max=kw.get("max"),
              variadic=kw.get("variadic", False))


class Registry:
    def __init__(self):
        data = p("data_0", "data")
        field = p("field", "string")
        self.entries = {
            "ts_mean": NS(function_type="rotation", stateful=True,
                          param_schema=[data, p("window", "int", min=1, max=10080)]),
            "add": NS(function_type="rotation", stateful=False, param_schema=[data, p("data_1", "data")]),
            "pool": NS(function_type="reduction", stateful=True, window_range=(1, 100),
                       param_schema=[p("signals", "filtration"), p("window", "int")]),
            "filtration": NS(function_type="filtration", stateful=False,
                             param_schema=[p("f", "filtration", variadic=True)]),
            "and_": NS(function_type="filtration", stateful=False,
                       param_schema=[p("a", "filtration"), p("b", "filtration")]),
            "gt": NS(function_type="filtration", stateful=False, param_schema=[field, p("value", "float")]),
            "top_n": NS(function_type="filtration", stateful=False, param_schema=[field, p("n", "int")]),
            "between": NS(function_type="filtration", stateful=False,
                          param_schema=[field, p("low", "float"), p("high", "float")]),
            "in_": NS(function_type="filtration", stateful=False, param_schema=[field, p("v", "string")]),
        }

    def has(self, name):
        return name in self.entries

    def get_entry(self, name):
        return self.entries[name]

    def list_by_function_type(self, function_type):
        return [n for n, e in self.entries.items() if e.function_type == function_type]


@pytest.fixture
def validator():
    era = NS(max_depth=6, max_node_count=12, buffer_duration_minutes=150)
    cfg = da.ValidatorConfig(era, {"sharpe": "float", "rotation_families_used": "List[str]", "status": "str"},
                             ["gross_returns"])
    return da.SimulatorGraphValidator(Registry(), {"close", "volume"}, {"agg"}, cfg)


TS_MEAN_PARAMETERS = "; its children are its data inputs, then its parameters (window: int)"
AS_ROTATION = ('; ts_mean is a rotation, not a reduction: its node is written {"type": "rotation", '
               '"node": "ts_mean", "children": [...]}' + TS_MEAN_PARAMETERS)


def strategy(*filters, window=20):
    return node("reduction", "pool", node("filtration", "filtration", *filters), lit(window))


def test_valid_graphs_come_back_unchanged(validator):
    g = rot("ts_mean", feat("close"), lit(60))
    assert validator.validate(g, SIGNAL) is g
    s = strategy(node("filtration", "gt", lit("is_sharpe"), lit(1.5)))
    assert validator.validate(s, STRATEGY) is s


@pytest.mark.parametrize("graph, etype, error, message", [
    (feat("close"), SIGNAL, da.GraphStructureError, "Root must be a function node, not 'feature'"),
    (rot("nope", feat("close")), SIGNAL, da.UnknownFunctionError, "Unknown function: nope"),
    (node("reduction", "ts_mean", feat("close"), lit(3)), STRATEGY, da.UnknownFunctionError,
     "Unknown function: ts_mean" + AS_ROTATION),
    (rot("ts_mean", feat("open"), lit(3)), SIGNAL, da.UnknownFeatureError, "Unknown feature: open"),
    (rot("ts_mean", feat("close")), SIGNAL, da.ArityError,
     "Stateful function ts_mean requires a window parameter: Function ts_mean expects 1 config inputs, got 0"
     + TS_MEAN_PARAMETERS + ', each a node such as {"type": "int", "node": 5, "children": []}'),
    (rot("ts_mean", feat("close"), lit(0)), SIGNAL, da.ArityError,
     "Window must be a positive integer for 'ts_mean': got 0"),
    (rot("ts_mean", feat("close"), lit(10081)), SIGNAL, da.WindowRangeError,
     "Window 10081 out of range [1, 10080] for 'ts_mean'"),
    (rot("ts_mean", feat("close"), lit(5.0)), SIGNAL, da.ArityError,
     "Window must be a positive integer for 'ts_mean': got the float 5.0: write it as "
     '{"type": "int", "node": 5, "children": []}'),
    (rot("ts_mean", rot("ts_mean", feat("close"), lit(100)), lit(60)), SIGNAL, da.LookbackExceededError,
     "Graph requires 160 minutes lookback, max allowed is 150"),
    (rot("add", feat("close"), feat("close")), STRATEGY, ExpressionTypeError,
     "strategy graphs must contain at least one filtration node"),
    (strategy(node("filtration", "gt", lit("is_sharpe"), lit(1.5))), SIGNAL, ExpressionTypeError,
     "signal root must be a rotation node"),
    (rot("ts_mean", feat("close"), lit(3)), FEATURE, ExpressionTypeError,
     "Feature leaves not allowed in feature graphs \u2014 use aggregation leaves"),
])
def test_refusals(validator, graph, etype, error, message):
    with pytest.raises(error) as info:
        validator.validate(graph, etype)
    assert str(info.value) == message


WINDOW = "Window must be a positive integer for 'ts_mean': got "
AS_INT = ': write it as {"type": "int", "node": %d, "children": []}'
WHOLE_NUMBER = (': a window is a whole number of 1 or more, written as '
                '{"type": "int", "node": 5, "children": []}')


# What a window that is no positive integer was given, after the refusal's
# own words (which callers match), and how to write it where that is plain.
@pytest.mark.parametrize("window_type, value, detail", [
    ("int", "5", "the text '5'" + AS_INT % 5),
    ("string", "5", "the text '5'" + AS_INT % 5),
    ("string", "60", "the text '60'" + AS_INT % 60),
    ("string", "five", "the text 'five': a window is a whole number of 1 or more, written as "
                       '{"type": "int", "node": 5, "children": []}'),
    ("string", "0", "the text '0': a window is a whole number of 1 or more, written as "
                    '{"type": "int", "node": 5, "children": []}'),
    ("string", "-5", "the text '-5': a window is a whole number of 1 or more, written as "
                     '{"type": "int", "node": 5, "children": []}'),
    ("int", 0, "0"),
    ("int", -5, "-5"),
    ("int", -2 ** 70, "a negative integer past 64 bits"),
    ("int", True, "the boolean True" + WHOLE_NUMBER),
    ("bool", False, "the boolean False" + WHOLE_NUMBER),
    ("int", 2.5, "the float 2.5"),
    ("float", 5.0, "the float 5.0" + AS_INT % 5),
    ("float", float("nan"), "the float nan"),
    ("float", 5, "5 in a node of type 'float'" + AS_INT % 5),
    ("float", -5, "-5 in a node of type 'float'"),
    ("int", None, "None"),
    ("list", [5], "a value of type list"),
])
def test_a_window_that_is_no_positive_integer_is_named(validator, window_type, value, detail):
    graph = rot("ts_mean", feat("close"), node(window_type, value))
    with pytest.raises(da.ArityError) as info:
        validator.validate(graph, SIGNAL)
    assert str(info.value) == WINDOW + detail


def test_a_long_text_window_is_cut_in_the_message(validator):
    graph = rot("ts_mean", feat("close"), node("string", "7" * 5000))
    with pytest.raises(da.ArityError) as info:
        validator.validate(graph, SIGNAL)
    text = str(info.value)
    assert text.startswith(WINDOW + "the text '777") and "(cut, 5000 characters in all)" in text
    assert len(text) < 1200 and text.endswith('{"type": "int", "node": 5, "children": []}')


# A name in the wrong case, or misspelt, is told the names it likely meant,
# after the refusal's own words; a name near none is refused as it was.
@pytest.mark.parametrize("graph, etype, error, message", [
    (rot("ts_mean", feat("Close"), lit(3)), SIGNAL, da.UnknownFeatureError,
     "Unknown feature: Close; did you mean 'close'?"),
    (rot("ts_mean", feat("VOLUME"), lit(3)), SIGNAL, da.UnknownFeatureError,
     "Unknown feature: VOLUME; did you mean 'volume'?"),
    (rot("ts_mean", feat("volumes"), lit(3)), SIGNAL, da.UnknownFeatureError,
     "Unknown feature: volumes; did you mean 'volume'?"),
    (rot("ADD", rot("ts_mean", feat("close"), lit(3)), feat("close")), SIGNAL,
     da.UnknownFunctionError, "Unknown function: ADD; did you mean 'add'?"),
    (rot("add", rot("TS_MEAN", feat("close"), lit(3)), feat("close")), SIGNAL,
     da.UnknownFunctionError, "Unknown function: TS_MEAN; did you mean 'ts_mean'?"),
    (rot("add", rot("ts_meen", feat("close"), lit(3)), feat("close")), SIGNAL,
     da.UnknownFunctionError, "Unknown function: ts_meen; did you mean 'ts_mean'?"),
    # A rotation's name used as a reduction is told what it is, not the
    # reductions' names.
    (node("reduction", "ts_mean", feat("close"), lit(3)), STRATEGY, da.UnknownFunctionError,
     "Unknown function: ts_mean" + AS_ROTATION),
    (node("reduction", "POOL", node("filtration", "filtration"), lit(3)), STRATEGY,
     da.UnknownFunctionError, "Unknown function: POOL; did you mean 'pool'?"),
])
def test_a_mistaken_name_is_told_the_names_it_likely_meant(validator, graph, etype, error, message):
    with pytest.raises(error) as info:
        validator.validate(graph, etype)
    assert str(info.value) == message


# The vocabulary's record of a feature where its name was meant: the
# refusal's own words, then what a feature node's "node" is.
@pytest.mark.parametrize("record, told", [
    ({"name": "close", "feature_family": "price"}, ": write \"node\": 'close'"),
    ({"feature_family": "price"}, ""),
])
def test_a_feature_record_given_as_a_node_says_the_node_is_the_features_name(validator, record, told):
    with pytest.raises(da.UnknownFeatureError) as info:
        validator.validate(rot("ts_mean", feat(record), lit(3)), SIGNAL)
    assert str(info.value) == (f"Unknown feature: {record}. A feature node's \"node\" is the feature's "
                               f"name, not its record from the vocabulary{told}")


def test_a_registry_that_does_not_list_its_names_refuses_the_name_alone():
    class Unlisted(Registry):
        def list_by_function_type(self, function_type):
            raise RuntimeError("no listing here")

    class Bare:
        def __init__(self):
            self.inner = Registry()

        def has(self, name):
            return self.inner.has(name)

        def get_entry(self, name):
            return self.inner.get_entry(name)

    era = NS(max_depth=6, max_node_count=12, buffer_duration_minutes=150)
    cfg = da.ValidatorConfig(era, {"sharpe": "float"}, ["gross_returns"])
    for registry in (Unlisted(), Bare()):
        v = da.SimulatorGraphValidator(registry, {"close"}, {"agg"}, cfg)
        with pytest.raises(da.UnknownFunctionError) as info:
            v.validate(rot("ADD", feat("close"), feat("close")), SIGNAL)
        assert str(info.value) == "Unknown function: ADD"


NODE_TYPES = (' node types are "rotation" (an operator of the vocabulary\'s functions), "reduction" '
              'and "filtration" (in strategy graphs), "feature" and "aggregation" (data leaves), and "int", '
              '"float", "string", "bool" and "list" (parameters)')
NO_CHILDREN = ("Node missing required key: children: the rotation {name!r} has no children (a "
               "\"children\" list left empty is taken as none)")


# A newcomer's graphs as they are written, each told the object and the fix
# after the check's own words (which callers match).
@pytest.mark.parametrize("graph, etype, error, message", [
    # "children": [] is dropped from the graph's copy: the key is there, the
    # inputs are not.
    (rot("ts_mean"), SIGNAL, da.GraphStructureError,
     NO_CHILDREN.format(name="ts_mean") + ": Function ts_mean expects 1 data inputs, got 0"
     + TS_MEAN_PARAMETERS),
    (rot("add"), SIGNAL, da.GraphStructureError,
     NO_CHILDREN.format(name="add") + ": Function add expects 2 data inputs, got 0; its children are "
     "its data inputs, then its parameters (it takes none)"),
    (rot("ts_meen"), SIGNAL, da.GraphStructureError, NO_CHILDREN.format(name="ts_meen")),
    # A parameter of no node type is counted as a data input, which is said.
    (rot("ts_mean", feat("close"), node("integer", 5)), SIGNAL, da.ArityError,
     "Function ts_mean expects 1 data inputs, got 2: its child of type 'integer' is of no node type, "
     "and was counted as a data input; did you mean 'int'? The" + NODE_TYPES + TS_MEAN_PARAMETERS),
    (rot("ts_mean", feat("close"), node("window", 5)), SIGNAL, da.ArityError,
     "Function ts_mean expects 1 data inputs, got 2: its child of type 'window' is of no node type, "
     "and was counted as a data input; did you mean 'int'? The" + NODE_TYPES + TS_MEAN_PARAMETERS),
    # A plain count mismatch names no child.
    (rot("add", feat("close")), SIGNAL, da.ArityError, "Function add expects 2 data inputs, got 1"),
    (rot("add", feat("close"), feat("close"), lit(3)), SIGNAL, da.ArityError,
     "Function add expects 0 config inputs, got 1; its children are its data inputs, then its "
     "parameters (it takes none)"),
    # A reduction written as a rotation: what it is and how its node is written.
    (rot("pool", feat("close"), lit(3)), SIGNAL, da.UnknownFunctionError,
     'Unknown function: pool; pool is a reduction, not a rotation: its node is written {"type": '
     '"reduction", "node": "pool", "children": [...]}, its first child a filtration node; its children '
     "are its data inputs, then its parameters (window: int). Reductions and filtrations belong in "
     "strategy graphs: the graphs search() evaluates are signal graphs, whose operators are rotations"),
    (rot("gt", lit("is_sharpe"), lit(1.0)), SIGNAL, da.UnknownFunctionError,
     'Unknown function: gt; gt is a filtration, not a rotation: its node is written {"type": '
     '"filtration", "node": "gt", "children": [...]}; its children are its data inputs, then its '
     "parameters (field: string, value: float). Reductions and filtrations belong in strategy graphs: "
     "the graphs search() evaluates are signal graphs, whose operators are rotations"),
    # A node type that is none: the one meant by its word or its spelling.
    (rot("add", node("operator", "ts_mean", feat("close"), lit(3)), feat("close")), SIGNAL,
     da.GraphStructureError, "Unknown node type: operator; did you mean 'rotation'? The" + NODE_TYPES),
    (rot("add", node("Rotation", "ts_mean", feat("close"), lit(3)), feat("close")), SIGNAL,
     da.GraphStructureError, "Unknown node type: Rotation; did you mean 'rotation', 'filtration'? The" + NODE_TYPES),
    (rot("add", node("str", "x"), feat("close")), SIGNAL, da.GraphStructureError,
     "Unknown node type: str; did you mean 'string'? The" + NODE_TYPES),
    (rot("add", node("gizmo", "x"), feat("close")), SIGNAL, da.GraphStructureError,
     "Unknown node type: gizmo. The" + NODE_TYPES),
    # The vocabulary's record of a function where its name was meant.
    (rot({"name": "ts_mean", "arity": 1}, feat("close"), lit(3)), SIGNAL, da.GraphStructureError,
     "Node value must be str for type 'rotation', got dict. A function node's \"node\" is the "
     "function's name, not its record from ctx.vocabulary: write \"node\": 'ts_mean'"),
    (rot(["ts_mean"], feat("close"), lit(3)), SIGNAL, da.GraphStructureError,
     "Node value must be str for type 'rotation', got list"),
])
def test_a_newcomers_graph_is_told_the_object_and_the_fix(validator, graph, etype, error, message):
    with pytest.raises(error) as info:
        validator.validate(graph, etype)
    assert type(info.value) is error
    assert str(info.value) == message


@pytest.mark.parametrize("node_type, value, message", [
    ("float", 1, "Node value must be float for type 'float', got int"),
    ("int", True, "Node value must be int for type 'int', got bool"),
    ("string", 3, "Node value must be str for type 'string', got int"),
])
def test_value_types(validator, node_type, value, message):
    with pytest.raises(da.GraphStructureError) as info:
        validator._validate_node_value_type(node_type, value)
    assert str(info.value) == message


def test_size_limits_come_first(validator):
    g = feat("close")
    for _ in range(8):
        g = rot("ts_mean", g, lit(1))
    with pytest.raises(da.GraphStructureError, match="^Node count 17 exceeds limit 12$"):
        validator.validate(g, SIGNAL)


def test_deep_graph_is_refused_by_the_depth_limit(validator):
    g = feat("close")
    for _ in range(sys.getrecursionlimit() * 3):
        g = rot("add", g, feat("volume"))
    validator._config.max_node_count = 10**9
    with pytest.raises(da.GraphStructureError, match="^Graph depth .* exceeds limit 6$"):
        validator.validate(g, SIGNAL)


def test_a_replaced_or_rewritten_complexity_measure_is_what_the_limits_judge(validator, monkeypatch):
    g = rot("ts_mean", feat("close"), lit(1))
    validator.validate(g, SIGNAL)
    monkeypatch.setattr(da, "measure_graph_complexity", lambda payload: NS(node_count=99, depth=1))
    with pytest.raises(da.GraphStructureError, match="^Node count 99 exceeds limit 12$"):
        validator.validate(g, SIGNAL)
    monkeypatch.undo()
    own = da.measure_graph_complexity
    monkeypatch.setattr(own, "__code__", (lambda payload: type("M", (), {"node_count": 3, "depth": 40})).__code__)
    with pytest.raises(da.GraphStructureError, match="^Graph depth 40 exceeds limit 6$"):
        validator.validate(g, SIGNAL)


def test_strategy_lookback(validator):
    s = node("reduction", "pool", node("filtration", "filtration", node("filtration", "gt", lit("is_sharpe"), lit(1.0))),
             lit(50))
    root = rot("ts_mean", s, lit(100))
    assert validator.validate(root, STRATEGY) is root
    validator._config.buffer_duration_minutes = 149
    with pytest.raises(da.LookbackExceededError) as info:
        validator.validate(root, STRATEGY)
    assert str(info.value) == ("strategy requires 50 (reduction) + 100 (rotation) = 150 minutes lookback, "
                               "max allowed is 149")


@pytest.mark.parametrize("filt, message", [
    (node("filtration", "top_n", lit("status"), lit(2)), "Field 'status' is not rankable"),
    (node("filtration", "gt", lit("rotation_families_used"), lit(1.0)),
     "Function 'gt' is not valid for field 'rotation_families_used' of type 'list_str'"),
    (node("filtration", "between", lit("is_sharpe"), lit(5), lit(3)), "Between filter requires low <= high, got 5 > 3"),
    (node("filtration", "top_n", lit("is_sharpe"), lit(0)), "top_n n must be a positive integer, got 0"),
    # A negative count given as a float is refused as well.
    (node("filtration", "top_n", lit("is_sharpe"), lit(-2.0)), "top_n n must be a positive integer, got -2.0"),
    (node("filtration", "in_", lit("rotation_families_used"), lit("reduction")),
     "Invalid value 'reduction' for 'in' operator on field 'rotation_families_used'"),
    (node("filtration", "gt", lit("is_sharpe"), lit("x")), "Filter value must be float for field 'is_sharpe', got string"),
])
def test_filtration_field_checks(validator, filt, message):
    with pytest.raises(da.GraphStructureError) as info:
        validator.validate(strategy(filt), STRATEGY)
    assert str(info.value) == message


def test_unknown_filter_field(validator):
    with pytest.raises(da.UnknownFeatureError, match="^Unknown filter field: is_max_weight$"):
        validator.validate(strategy(node("filtration", "gt", lit("is_max_weight"), lit(1.0))), STRATEGY)


def test_field_schema():
    schema = da.build_filtration_field_schema({"sharpe": "float", "long_count": "int", "submission_date": "float"},
                                              ["gross_returns"])
    assert list(schema) == ["is_sharpe", "os_sharpe", "is_gross_returns_sharpe", "os_gross_returns_sharpe",
                            "long_count", "submission_date"]
    assert schema["os_gross_returns_sharpe"].column == "gross_returns"
    assert schema["submission_date"].field_type == "date" and schema["long_count"].epoch is None


def test_constructor_refusals():
    era = NS(max_depth=1, max_node_count=1, buffer_duration_minutes=1)
    cfg = da.ValidatorConfig(era, {}, ["sharpe"])
    with pytest.raises(ValueError, match="Registry must contain at least one function"):
        da.SimulatorGraphValidator(None, [], [], cfg)
    with pytest.raises(ValueError, match=r"column_labels must contain at least \['gross_returns'\]"):
        da.SimulatorGraphValidator(Registry(), ["a"], ["b"], cfg)
    with pytest.raises(da.GraphStructureError, match="Graph must be a non-null FunctionGraphNode"):
        da._validator_graph_payload({"type": "feature"})
    assert da._validator_graph_payload(rot("a", feat("x"))) == {
        "type": "rotation", "node": "a", "children": [{"type": "feature", "node": "x"}]}
