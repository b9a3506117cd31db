"""Expression graphs built in-process: nodes shared by several parents and
graphs that contain themselves, through the validator and the evaluator."""
import time
from types import SimpleNamespace as NS

import numpy as np
import pytest

from brindlecap.simulator_engine import dagaudit as da
from brindlecap.simulator_engine import formulacalc as fc
from brindlecap.simulator_engine._types import ExpressionType

from .conftest import DATA2, feat, lit, node, random_data, random_universe, rot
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


# ------------------------------------------- shared nodes in the row loop

class InstanceCounter:
    """The test store, counting the operator instances it makes."""

    def __init__(self, store):
        self.store, self.made = store, []

    def __getattr__(self, name):
        return getattr(self.store, name)

    def create_instance(self, name, **kw):
        self.made.append(name)
        return self.store.create_instance(name, **kw)

    def create_instance_from_state(self, name, state, **kw):
        self.made.append(name)
        return self.store.create_instance_from_state(name, state, **kw)


@pytest.fixture
def sharing_store(store):
    from brindlecap.opshelf import FunctionEntry

    store.add(FunctionEntry(name="numerical_combine_c6128d", function_type="rotation",
                            module_path="brindlecap.functions.rotations._kernels_44",
                            class_name="numerical_combine_c6128d", param_schema=DATA2))
    return InstanceCounter(store)


def layered(depth, base, shared=True):
    """g' = add(multiply(g, 0.5), g), `depth` times over base(): with
    `shared` both operands read one object (3 * depth distinct nodes over
    base's), without it every path has its own copy."""
    if depth == 0:
        return base()
    if shared:
        g = layered(depth - 1, base, True)
        below, again = g, g
    else:
        below, again = layered(depth - 1, base, False), layered(depth - 1, base, False)
    return rot("numerical_combine_c6128d", rot("numerical_scale_56ff32", below, lit(0.5)), again)


def sharing_context(registry, rng, T=12, N=5, **kw):
    ctx = fc.EvaluationContext(
        (random_data(rng, T, N), random_data(rng, T, N)), {"x": 0, "y": 1}, registry=registry,
        universe=random_universe(rng, T, N), **kw)
    ctx._collect_node_outputs = True
    return ctx


def assert_same(a, b):
    assert a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def assert_same_state(a, b):
    assert type(a) is type(b)
    if isinstance(a, dict):
        assert a.keys() == b.keys()
        for k in a:
            assert_same_state(a[k], b[k])
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert_same_state(x, y)
    elif isinstance(a, np.ndarray):
        assert_same(a, b)
    else:
        assert a == b or (a != a and b != b)


def assert_same_results(a, b):
    assert_same(a.weights, b.weights)
    assert a.nan_source == b.nan_source
    assert a.node_outputs.keys() == b.node_outputs.keys()
    for path in a.node_outputs:
        assert_same(a.node_outputs[path], b.node_outputs[path])
    assert a.states.keys() == b.states.keys()
    for key in a.states:
        assert a.states[key].function_name == b.states[key].function_name
        assert_same_state(a.states[key].data, b.states[key].data)


def test_a_node_shared_at_every_level_is_evaluated_once_per_row(sharing_store, rng):
    from brindlecap.simulator_engine import _evaluator_driver as driver

    depth = 22  # 16.8 million paths as a tree
    ctx = sharing_context(sharing_store, rng, T=30)
    ctx._collect_node_outputs = False
    result = fc.evaluate(layered(depth, lambda: feat("x")), ctx)
    assert len(sharing_store.made) == 2 * depth
    assert len(driver.last_plan) == 2 * depth
    assert ctx.registers.shape == (3 * depth + 1, 5)  # one row per distinct node
    x, u = ctx.features[0], ctx.universe
    expected = np.where((u != 0) & np.isfinite(u), x, np.nan)
    for _ in range(depth):
        expected = expected * 0.5 + expected
    expected[~((u != 0) & np.isfinite(u))] = np.nan
    expected[~np.isfinite(expected)] = np.nan
    assert result.weights.tobytes() == expected.tobytes()


@pytest.mark.parametrize("data_nan", [None, ["x"]])
def test_a_shared_graph_equals_its_tree_in_every_output_and_across_batches(sharing_store, data_nan):
    """The stateful running sum at the bottom is reached along 64 paths: the
    tree makes 64 instances, the shared graph one, with the same states under
    the same 64 keys, restored into one instance by the next batch."""

    def base():
        return rot("numerical_combine_c6128d", rot("running_sum", feat("x"), lit(3)), feat("y"))

    depth = 6
    shared, tree = layered(depth, base), layered(depth, base, shared=False)
    states = {}
    for batch in range(2):
        results, made = [], []
        for graph in (shared, tree):
            sharing_store.made.clear()
            ctx = sharing_context(sharing_store, np.random.default_rng(batch))
            results.append(fc.evaluate(graph, ctx, states.get(id(graph)), data_nan_features=data_nan))
            made.append(sharing_store.made.count("running_sum"))
            states[id(graph)] = results[-1].states
        assert made == [1, 2 ** depth]
        assert len(results[0].states) == 2 ** depth
        assert_same_results(*results)
        assert len(results[0].node_outputs) == 8 * 2 ** depth - 3  # every path
    if data_nan:
        assert results[0].nan_source and set(results[0].nan_source) <= set(results[0].node_outputs)


def test_paths_restored_from_different_states_are_evaluated_apart(sharing_store, rng):
    from brindlecap.functions._typed_shapes import FunctionState

    def graph(shared):
        a = rot("running_sum", feat("x"), lit(2))
        return rot("numerical_combine_c6128d", a, a if shared else rot("running_sum", feat("x"), lit(2)))

    first = fc.evaluate(graph(False), sharing_context(sharing_store, rng)).states
    other = fc.evaluate(graph(False), sharing_context(sharing_store, rng)).states
    restored = {"root.c0": first["root.c0"], "root.c1": other["root.c1"]}
    results = []
    for shared in (True, False):
        sharing_store.made.clear()
        results.append(fc.evaluate(graph(shared), sharing_context(sharing_store, np.random.default_rng(3)),
                                   dict(restored)))
        assert sharing_store.made.count("running_sum") == 2
    assert_same_results(*results)
    # The same states object under both paths is one start: evaluated once.
    sharing_store.made.clear()
    one = FunctionState(function_name="running_sum", function_version=first["root.c0"].function_version,
                        data=first["root.c0"].data)
    fc.evaluate(graph(True), sharing_context(sharing_store, rng), {"root.c0": one, "root.c1": one})
    assert sharing_store.made.count("running_sum") == 1
    # Every path of a shared stateful node still needs its state, and only those.
    for wrong in ({"root.c0": one}, {"root.c0": one, "root.c1": one, "root.c2": one}):
        with pytest.raises(fc.EvaluationError, match="^Function state keys do not match graph tree"):
            fc.evaluate(graph(True), sharing_context(sharing_store, rng), wrong)


def test_shared_reductions_and_bound_instances_stay_one_per_path(sharing_store):
    """A reduction reads the extraction buffer as the nodes before it left
    it, and a bound instance is the caller's for one path: both keep one
    evaluation per path."""
    from .test_strategies import filtration, signals

    def graph(shared):
        r = node("reduction", "rolling_pool", filtration(), lit(2))
        return rot("numerical_combine_c6128d", r, r if shared else node("reduction", "rolling_pool",
                                                                          filtration(), lit(2)))

    results = []
    for shared in (True, False):
        sharing_store.made.clear()
        ctx = sharing_context(sharing_store, np.random.default_rng(5), useful_signals=signals(12, 5),
                              column_labels=["gross_returns", "net"])
        results.append(fc.evaluate(graph(shared), ctx))
        assert sharing_store.made.count("rolling_pool") == 2
    assert_same_results(*results)

    class Bound:
        def __call__(self, *rows):
            calls.append(len(rows))
            return np.array(rows[0], dtype=np.float64)

    calls = []
    inner = rot("numerical_scale_56ff32", feat("x"), lit(0.5))
    bound = {path: Bound() for path in ("root", "root.c0", "root.c1")}
    ctx = sharing_context(sharing_store, np.random.default_rng(6))
    fc.evaluate(rot("numerical_combine_c6128d", inner, inner), ctx, bound_function_instances=bound)
    assert len(calls) == 3 * 12


def test_shared_operators_keep_the_state_key_a_walk_of_every_path_gives():
    """Combining transforms records each operator's clear-graph path as its
    state key; walked path by path, a shared operator keeps the last path
    that reaches it. Sized by distinct nodes, the walk must agree."""

    def reference(g, path="root", out=None):
        out = {} if out is None else out
        if g.type in ("rotation", "reduction"):
            out[id(g)] = path
        for i, c in enumerate(g.children or []):
            reference(c, f"{path}.c{i}", out)
        return out

    a = rot("running_sum", feat("x"), lit(3))
    b = rot("numerical_scale_56ff32", a, lit(0.5))
    c = rot("numerical_combine_c6128d", a, b)
    graph = rot("numerical_combine_c6128d", rot("numerical_combine_c6128d", b, c), a)
    expected = reference(graph)
    fc._annotate_state_identities(graph, "root")
    assert {id(n): n._state_identity for n in (a, b, c, graph, graph.children[0])} == expected
    assert a._state_identity == "root.c1"

    deep = layered(40, lambda: rot("running_sum", feat("x"), lit(3)))  # 2**40 paths
    fc._annotate_state_identities(deep, "root")
    assert deep._state_identity == "root"
    bottom = deep
    while bottom.node != "running_sum":
        bottom = bottom.children[1]
    assert bottom._state_identity == "root" + ".c1" * 40
