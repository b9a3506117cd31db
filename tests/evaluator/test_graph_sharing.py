"""Expression graphs built in-process: nodes shared by several parents and
graphs that contain themselves, through the validator and the evaluator."""
import time
from types import SimpleNamespace as NS

import numpy as np
import pytest

from brindlecap.simulator_engine import dagaudit as da
from brindlecap.simulator_engine._types import ExpressionType

from .conftest import feat, lit, node, rot
from .test_validator import Registry

SIGNAL = ExpressionType.SIGNAL


def make_validator(max_node_count, max_depth):
    era = NS(max_depth=max_depth, max_node_count=max_node_count, buffer_duration_minutes=150)
    cfg = da.ValidatorConfig(era, {"sharpe": "float"}, ["gross_returns"])
    return da.SimulatorGraphValidator(Registry(), {"close", "volume"}, {"agg"}, cfg)


def doubling(depth):
    """add(g, g) nested `depth` times over one feature leaf: depth + 1
    distinct nodes, 2**(depth + 1) - 1 nodes as a tree."""
    g = feat("close")
    for _ in range(depth):
        g = rot("add", g, g)
    return g


def test_shared_nodes_count_as_the_tree_they_stand_for():
    g = doubling(3)  # 15 nodes as a tree, depth 4
    assert make_validator(15, 4).validate(g, SIGNAL) is g
    with pytest.raises(da.GraphStructureError, match="^Node count 15 exceeds limit 14$"):
        make_validator(14, 4).validate(g, SIGNAL)
    payload = da._validator_graph_payload(g)
    leaf = {"type": "feature", "node": "close"}
    inner = {"type": "rotation", "node": "add", "children": [leaf, leaf]}
    assert payload["children"][0]["children"][0] == inner


def test_a_graph_whose_paths_double_is_refused_at_the_cost_of_its_nodes():
    g = doubling(60)  # about 2.3e18 paths
    started = time.monotonic()
    with pytest.raises(da.GraphStructureError,
                       match=f"^Node count {2**61 - 1} exceeds limit 1000$"):
        make_validator(1000, 100).validate(g, SIGNAL)
    with pytest.raises(da.GraphStructureError, match="^Node count over 18446744073709551615 "):
        make_validator(1000, 100).validate(doubling(70), SIGNAL)
    assert time.monotonic() - started < 5.0


def test_a_graph_that_contains_itself_is_refused():
    loop = rot("add", feat("close"))
    loop.children.append(loop)
    outer = rot("ts_mean", feat("volume"), lit(3))
    outer.children[0] = rot("add", outer, feat("close"))
    for root, name in ((loop, "add"), (rot("add", outer, feat("close")), "ts_mean")):
        with pytest.raises(da.GraphStructureError,
                           match=f"^Graph contains itself: node '{name}' is its own descendant$"):
            make_validator(10**6, 10**6).validate(root, SIGNAL)
        with pytest.raises(da.GraphStructureError, match="^Graph contains itself"):
            da._validator_graph_payload(root)


# ---------------------------------------------------------------- the evaluator

def test_evaluate_refuses_a_graph_that_contains_itself(make_context):
    from brindlecap.simulator_engine import formulacalc as fc

    loop = rot("numerical_scale_3108bd", feat("x"), lit(1.5))
    loop.children[0] = rot("numerical_combine_d65e04", loop, feat("x"))
    ctx = make_context({"x": np.zeros((3, 2))}, universe=np.ones((3, 2)))
    with pytest.raises(fc.EvaluationError, match="^Graph contains itself: node "
                                                 "'numerical_scale_3108bd' is its own descendant$"):
        fc.evaluate(loop, ctx)
    # Clearing the caches of such a graph ends too.
    fc.invalidate_graph_evaluation_caches(loop)


def test_feature_leaves_of_shared_and_self_containing_graphs():
    from brindlecap.functions._typed_shapes import SchemaError
    from brindlecap.simulator_engine._dagaids import extract_feature_leaf_names

    g = doubling(60)
    g = rot("add", g, feat("volume"))
    assert extract_feature_leaf_names(g) == {"close", "volume"}
    loop = rot("add", feat("close"))
    loop.children.append(rot("add", loop, feat("volume")))
    with pytest.raises(SchemaError, match="^Graph contains itself: node 'add' is its own"):
        extract_feature_leaf_names(loop)


class CountingRegistry:
    def __init__(self, store):
        self.store, self.asked = store, []

    def has(self, name):
        self.asked.append(name)
        return self.store.has(name)

    def get_entry(self, name):
        return self.store.get_entry(name)


def test_warm_up_of_a_shared_node_is_sized_once(store):
    from brindlecap.simulator_engine import formulacalc as fc

    g = rot("running_sum", feat("x"), lit(4))
    for _ in range(12):
        g = rot("numerical_combine_d65e04", g, g)
    registry = CountingRegistry(store)
    assert fc._compute_graph_warmup_rows(g, registry) == 3
    assert len(registry.asked) == 13  # once per distinct rotation node


def test_a_shared_filter_node_becomes_one_filter_node():
    from brindlecap.simulator_engine import formulacalc as fc

    shared = node("gt", "gt", lit("is_sharpe"), lit(1.0))
    tree = node("filtration", "filtration", node("or_", "or_", shared, node("not_", "not_", shared)))
    got = fc._dict_to_filter_node(tree)
    either = got.children[0]
    assert either.children[0] is either.children[1].children[0]
    assert either.children[0].params == {"field": "is_sharpe", "value": 1.0}


@pytest.mark.parametrize("planted", [
    {"node_info": 1},
    {"node_info": {}, "feature_ref_names": [], "float_values": {}, "state_keys": {},
     "filtration_nodes": {}, "reduction_nodes": {}},
    "not a record",
])
def test_a_foreign_node_collection_cache_is_ignored(make_context, planted):
    from brindlecap.simulator_engine import formulacalc as fc

    from .test_evaluate import AddOne

    x = np.arange(12.0).reshape(4, 3)
    graph = rot("numerical_scale_3108bd", feat("x"), lit(1.0))
    graph._collect_nodes_cache = planted
    ctx = make_context({"x": x}, universe=np.ones((4, 3)))
    result = fc.evaluate(graph, ctx, bound_function_instances={"root": AddOne()})
    np.testing.assert_array_equal(result.weights, x + 1.0)
