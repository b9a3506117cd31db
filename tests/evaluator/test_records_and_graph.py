import copy
import pickle
import threading
from types import SimpleNamespace

import numpy as np
import pytest

from brindlecap.functions._typed_shapes import FunctionGraphNode, SchemaError, StageData
from brindlecap.simulator_engine import formulacalc as fc
from brindlecap.simulator_engine._types import EvaluationError, FunctionExecutionError, UsefulSignal

from .conftest import feat, lit, node, rot


# ---------------------------------------------------------------- context and result

def test_context_defaults_and_export():
    x = np.zeros((3, 2))
    sig = {"a": UsefulSignal(weights=np.zeros((3, 2)))}
    ctx = fc.EvaluationContext((x,), {"x": 0}, useful_signals=sig)
    assert ctx.useful_signals is sig and ctx.extraction_buffer.shape == (1, 2)
    assert isinstance(ctx.stage_data, StageData) and ctx.transform_pipeline == []
    assert ctx._skip_evaluation_shape_validation is False
    ctx.extra = 5
    state = ctx.__getstate__()
    assert "_evaluation_lock" not in state and state["extra"] == 5
    clone = pickle.loads(pickle.dumps(ctx))
    assert clone.extra == 5 and clone._evaluation_lock is not ctx._evaluation_lock
    other = fc.EvaluationContext((x,), {"x": 0})
    assert other.useful_signals == {} and other.useful_signals is not fc.EvaluationContext((x,), {}).useful_signals


@pytest.mark.parametrize("kwargs, error, message", [
    ({"stage_data": {}}, SchemaError, "EvaluationContext.stage_data must be StageData or None; got dict"),
    ({"feature_index": {"x": 0, "y": 1}}, EvaluationError,
     "feature_index['y'] = 1 is out of bounds for 1 features"),
    ({"universe": np.zeros((3, 3))}, EvaluationError,
     "Feature dimension mismatch: features shape (3, 2) vs universe shape (3, 3)"),
    ({"useful_signals": {"s": UsefulSignal(weights=None, pnl=np.zeros((4, 1)))}}, EvaluationError,
     "useful signal 's' pnl shape (4, 1) does not match feature shape (3, 2)"),
])
def test_context_refusals(kwargs, error, message):
    kw = {"feature_index": {"x": 0}, **kwargs}
    with pytest.raises(error) as info:
        fc.EvaluationContext((np.zeros((3, 2)),), **kw)
    assert str(info.value) == message


def test_feature_dimension_message():
    a, b = np.zeros((3, 2)), np.zeros((3, 4))
    with pytest.raises(EvaluationError) as info:
        fc._validate_evaluation_shapes((a, a, b), None, None)
    assert str(info.value) == "Feature dimension mismatch: 'feature_0' shape (3, 2) vs 'feature_2' shape (3, 4)"


def test_result_is_a_pair_and_an_array():
    w = np.zeros((390, 50))
    r = fc.EvaluationResult(w, {"k": 1})
    assert len(r) == 2 and r.shape == (390, 50) and r.dtype == np.float64
    weights, states = r
    assert weights is w and states == {"k": 1}
    assert r[-1] == {"k": 1} and r[0:1] == (w,)
    with pytest.raises(IndexError):
        r[2]
    with pytest.raises(ValueError):
        a, b, c = r
    assert r.__array__() is w and r.__array__(np.float32).dtype == np.float32
    np.testing.assert_array_equal(np.asarray(r), w)
    assert r.nan_source == {} and r.nan_source is not fc.EvaluationResult(w, {}).nan_source
    bare = fc.EvaluationResult.__new__(fc.EvaluationResult)
    with pytest.raises(AttributeError):
        bare.shape


def test_missing_universe_error_defaults():
    err = fc.MissingSimulationUniverseError(("a",))
    assert err.missing_args == ["a"] and err.feature_count is None
    assert isinstance(err, EvaluationError)
    assert str(fc.MissingSimulationUniverseError([])) == "missing_simulation_universe: missing required evaluation inputs "


# ---------------------------------------------------------------- graph access

def test_node_accessors():
    n = feat("x")
    assert fc._graph_children(n) is not n.children
    child = feat("y")
    parent = rot("r", child)
    assert fc._graph_children(parent) is parent.children
    cfg = fc._graph_config_dict(rot("r", config={"a": 1}))
    cfg["b"] = 2
    with pytest.raises(SchemaError, match="^Graph node 'field-check' must be FunctionGraphNode; got dict$"):
        fc._require_graph_node_value({"type": "feature", "node": "x"}, "root")
    del n.type
    with pytest.raises(EvaluationError, match="^Graph node 'root.c0' missing required key: type$"):
        fc._require_graph_type_value(n, "root.c0")
    assert fc._graph_has_field(parent, "_state_identity") is False


def test_identities_and_caches():
    g = rot("r", feat("x"), lit(5))
    ids = fc.generate_node_identities(g)
    assert ids == {"root": "r", "root.c0": "x", "root.c1": 5}
    assert fc.generate_node_identities(g) is ids
    fc.invalidate_graph_evaluation_caches(g)
    assert fc.generate_node_identities(g) is not ids
    fc._annotate_state_identities(rot("r", rot("s", feat("x"))))
    inner = rot("s", feat("x"))
    outer = rot("r", inner)
    fc._annotate_state_identities(outer)
    assert outer._state_identity == "root" and inner._state_identity == "root.c0"
    assert not hasattr(inner.children[0], "_state_identity")
    assert fc.invalidate_graph_evaluation_caches({"a": 1}) is None
    # Indices of several digits, under a path of several steps.
    wide = rot("r", rot("s", *[lit(i) for i in range(12)]))
    assert list(fc.generate_node_identities(wide)) == ["root", "root.c0"] + [f"root.c0.c{i}" for i in range(12)]


def test_schema_helpers_worked_example():
    class Entry:
        param_schema = [{"name": "window", "type": "int"}, {"name": "alpha", "type": "float", "default": 0.5},
                        {"name": "child_rotations", "type": "object", "default": None}, {"type": "int"},
                        {"name": "mode", "type": "string", "required": False}]

    assert fc._config_param_names(Entry()) == ["window", "alpha", "param_3", "mode"]
    assert fc._required_config_param_names(Entry()) == ["window", "param_3"]
    # Items read through attributes: one without a name is named by its index.
    Entry.param_schema = [SimpleNamespace(name="window", type="int"), SimpleNamespace(type="float"),
                          SimpleNamespace(name="data_0", type="data")]
    assert fc._config_param_names(Entry()) == ["window", "param_1"]
    assert fc._required_config_param_names(Entry()) == ["window", "param_1"]
    Entry.param_schema = {"window": "int", "alpha": {"type": "float", "default": 0.5}}
    assert fc._config_param_names(Entry()) == ["window", "alpha"]
    assert fc._required_config_param_names(Entry()) == ["window"]


@pytest.mark.parametrize("graph, expected", [
    (feat("x"), 0),
    (rot("running_sum", feat("x"), lit(20)), 19),
    (rot("running_sum", feat("x"), lit(1)), 0),
    (rot("running_sum", rot("running_sum", feat("x"), lit(3)), lit(5)), 6),
    (rot("numerical_combine_d65e04", rot("running_sum", feat("x"), lit(5)),
         rot("running_sum", feat("x"), lit(10))), 9),
    (rot("running_sum", feat("x"), lit(5), lit(30)), 29),
])
def test_warmup_rows(store, graph, expected):
    assert fc._compute_graph_warmup_rows(graph, store) == expected
    assert fc._compute_graph_warmup_rows(graph, None) == 0


@pytest.mark.parametrize("state, count", [(None, 0), ({}, 0), ({"a": 1}, 0), ({"count": 250}, 250),
                                          ({"count": 12.9}, 12), ({"count": "x"}, 0), ([1], 0)])
def test_warmup_count_for_instance(state, count):
    inst = type("I", (), {"get_state": lambda self: state})()
    assert fc._get_warmup_count_for_instance(inst) == count


# ---------------------------------------------------------------- configuration checks

@pytest.fixture
def virtual_store(store):
    from brindlecap.opshelf import FunctionEntry

    store.add(FunctionEntry(name="virtual_pairs", function_type="rotation", family="virtualization",
                            module_path="brindlecap.functions.rotations._kernels_29",
                            class_name="numerical_scale_3108bd",
                            param_schema=[{"name": "data_0", "type": "data"},
                                          {"name": "scalar", "type": "float", "default": 0.0}]))
    return store


def test_virtualization_parameters_of_a_store_entry(make_context, virtual_store):
    # The store's schema items are parameter mappings: their names are the
    # allowed names, so a declared parameter is accepted and only an unknown
    # one is refused.
    ctx = make_context({"x": np.ones((2, 2))}, universe=np.ones((2, 2)))
    w = fc.evaluate(rot("virtual_pairs", feat("x"), config={"scalar": 2.0}), ctx).weights
    np.testing.assert_array_equal(w, np.full((2, 2), 3.0))
    with pytest.raises(FunctionExecutionError) as info:
        fc.evaluate(rot("virtual_pairs", feat("x"), config={"lag": 2, "scalar": 1.0}), ctx)
    assert str(info.value) == ("Function 'virtual_pairs' at node 'root' config contains unknown "
                               "parameter(s): lag")


def test_engine_only_names_fail_before_any_fast_path(make_context):
    ctx = make_context({"x": np.ones((2, 2))}, universe=np.ones((2, 2)), registry=None)
    graph = rot("latitudinal_rank_688068", feat("x"), config={"N_alloc": 3, "A": 1})
    with pytest.raises(FunctionExecutionError) as info:
        fc.evaluate(graph, ctx)
    assert str(info.value) == ("Function 'latitudinal_rank_688068' at node 'root' config contains "
                               "engine-only parameter(s): A, N_alloc")


def test_missing_required_parameters(make_context):
    ctx = make_context({"x": np.ones((2, 2))}, universe=np.ones((2, 2)))
    with pytest.raises(FunctionExecutionError) as info:
        fc.evaluate(rot("running_sum", feat("x")), ctx)
    assert str(info.value) == "Function 'running_sum' at node 'root' config missing required parameter(s): window"


def test_stage_data_becomes_feature_leaves(make_context):
    x = np.zeros((2, 2))
    sd = StageData({"b": np.ones((2, 2), dtype=np.int64), "a": np.full((2, 2), 2.0), "flat": np.ones(2)})
    ctx = make_context({"x": x}, universe=np.ones((2, 2)), stage_data=sd)
    graph = rot("numerical_combine_d65e04", feat("b"), feat("a"))
    w = fc.evaluate(graph, ctx).weights
    np.testing.assert_array_equal(w, np.full((2, 2), 2.0))
    assert ctx.feature_index == {"x": 0, "a": 1, "b": 2}
    assert ctx.features[2].dtype == np.float64
