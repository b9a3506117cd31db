import logging
import sys
import threading

import numpy as np
import pytest

from brindlecap.functions._typed_shapes import FunctionGraphNode, FunctionState, SchemaError
from brindlecap.simulator_engine import formulacalc as fc
from brindlecap.simulator_engine._types import (EvaluationError, EvaluationShapeError,
                                                FunctionExecutionError, TransformStage)

from .conftest import feat, lit, node, random_data, random_universe, rot


def masked(x, u):
    inside = np.isfinite(u) & (u != 0.0)
    return np.where(inside, x, np.nan)


def test_dict_graph_is_refused_before_the_context_is_touched(make_context):
    ctx = make_context({"x": np.zeros((2, 2))})
    with pytest.raises(SchemaError) as info:
        fc.evaluate({"type": "feature", "node": "x", "children": []}, ctx)
    assert str(info.value) == "evaluate graph must be FunctionGraphNode; got dict"
    assert ctx.universe_mask is None


def test_element_wise_chain_through_the_row_loop(make_context, rng):
    T, N = 40, 7
    x, y = random_data(rng, T, N), random_data(rng, T, N)
    u = random_universe(rng, T, N)
    # (x + 1.5) * y, with the universe masking every leaf and every operator.
    graph = rot("numerical_combine_d65e04", rot("numerical_scale_3108bd", feat("x"), lit(1.5)), feat("y"))
    ctx = make_context({"x": x, "y": y}, universe=u)
    weights, states = fc.evaluate(graph, ctx)
    inside = np.isfinite(u) & (u != 0.0)
    expected = np.where(inside, (np.where(inside, x, np.nan) + 1.5) * np.where(inside, y, np.nan), np.nan)
    np.testing.assert_array_equal(weights, expected)
    assert states == {}
    assert ctx.current_day_index == T - 1
    assert ctx.registers.shape == (5, N)
    np.testing.assert_array_equal(ctx.registers[-1], expected[-1])
    assert ctx.universe_mask.dtype == np.uint8


# The larger universe is derived with the interpreter lock released.
@pytest.mark.parametrize("repeats", [1, 3400])
def test_derived_universe_mask_and_one_rule_for_infinity(make_context, generic_only, repeats):
    x = np.arange(10.0 * repeats).reshape(2 * repeats, 5)
    u = np.tile([[1.0, 0.0, np.nan, np.inf, -2.0], [1.0, 1.0, -np.inf, 1.0, 0.5]], (repeats, 1))
    ctx = make_context({"x": x}, universe=u)
    looped = fc.evaluate(feat("x"), ctx).weights
    np.testing.assert_array_equal(ctx.universe_mask[0], [1, 0, 0, 0, 1])
    np.testing.assert_array_equal(ctx.universe_mask, (np.isfinite(u) & (u != 0)).astype(np.uint8))
    # Infinite universe cells are outside everywhere: derived mask, row loop,
    # fast path and the masking helper agree.
    expected = np.where(np.isfinite(u) & (u != 0), x, np.nan)
    np.testing.assert_array_equal(looped, expected)
    np.testing.assert_array_equal(fc._apply_universe_mask(x, u), expected)
    np.testing.assert_array_equal(fc._apply_universe_mask(x[1], u[1]), expected[1])


def test_given_universe_mask_is_kept(make_context):
    mask = np.ones((2, 3), dtype=bool)
    ctx = make_context({"x": np.zeros((2, 3))}, universe=np.zeros((2, 3)), universe_mask=mask)
    fc.evaluate(feat("x"), ctx)
    assert ctx.universe_mask is mask


def test_missing_universe(make_context):
    ctx = make_context({"x": np.zeros((2, 3)), "y": np.zeros((2, 3))}, pool_id="p1")
    with pytest.raises(fc.MissingSimulationUniverseError) as info:
        fc.evaluate(feat("x"), ctx)
    err = info.value
    assert (err.missing_args, err.pool_id, err.universe_tag, err.feature_count) == (
        ["universe", "universe_mask"], "p1", None, 2)
    assert str(err) == ("missing_simulation_universe: missing required evaluation inputs "
                        "universe, universe_mask")


def test_no_features(make_context):
    ctx = fc.EvaluationContext((), {})
    with pytest.raises(EvaluationError, match="^No features provided$"):
        fc.evaluate(feat("x"), ctx)


def test_operator_failure_is_wrapped_with_its_row_and_context(make_context, generic_only):
    x = np.ones((6, 3))
    ctx = make_context({"x": x}, universe=np.ones((6, 3)))
    with pytest.raises(FunctionExecutionError) as info:
        fc.evaluate(rot("failing", feat("x")), ctx)
    assert str(info.value) == "Function 'failing' failed at row 2: bad row"
    assert isinstance(info.value.__cause__, ValueError)
    assert ctx.current_day_index == 2
    np.testing.assert_array_equal(ctx.registers, np.zeros((2, 3)))


@pytest.mark.parametrize("result, message", [
    (np.zeros((1, 3)), "Function 'bad' returned shape (1, 3), expected (3,) at row 0"),
    (np.zeros(3, dtype=np.float32), "Function 'bad' returned dtype float32, expected float64 at row 0"),
])
def test_result_shape_then_dtype_checks(make_context, result, message):
    class Bad:
        arity = 1

        def __call__(self, *args):
            return result

    ctx = make_context({"x": np.ones((2, 3))}, universe=np.ones((2, 3)))
    with pytest.raises(EvaluationShapeError) as info:
        fc.evaluate(rot("bad", feat("x")), ctx, bound_function_instances={"root": Bad()})
    assert str(info.value) == message


def test_plain_number_fills_the_row_and_bound_callables_get_literals(make_context):
    seen = []

    def callable_without_arity(*args):
        seen.append([a.copy() for a in args])
        return 4.0

    ctx = make_context({"x": np.ones((2, 3))}, universe=np.ones((2, 3)))
    graph = rot("anything", feat("x"), lit(2.5), lit(7), lit("col"), lit(True))
    weights = fc.evaluate(graph, ctx, bound_function_instances={"root": callable_without_arity}).weights
    np.testing.assert_array_equal(weights, np.full((2, 3), 4.0))
    # Float and int children come as rows; string and bool children never.
    assert [len(a) for a in seen] == [3, 3]
    np.testing.assert_array_equal(seen[0][1], [2.5] * 3)
    np.testing.assert_array_equal(seen[0][2], [7.0] * 3)


class AddOne:
    """A caller-bound operator: called with the data rows alone, no context."""

    arity = 1

    def __call__(self, x):
        return x + 1.0


def test_bound_instances_and_the_node_collection_cache(make_context):
    x = np.arange(12.0).reshape(4, 3)
    graph = rot("numerical_scale_3108bd", feat("x"), lit(1.0))
    inst = AddOne()
    ctx = make_context({"x": x}, universe=np.ones((4, 3)))
    first = fc.evaluate(graph, ctx, bound_function_instances={"root": inst})
    assert graph._collect_nodes_cache is not None
    second = fc.evaluate(graph, ctx, bound_function_instances={"root": inst})
    np.testing.assert_array_equal(first.weights, x + 1.0)
    np.testing.assert_array_equal(second.weights, x + 1.0)
    assert set(second.node_outputs) == {"root.c0", "root.c1", "root"}
    with pytest.raises(FunctionExecutionError) as info:
        fc.evaluate(graph, ctx, bound_function_instances={})
    assert str(info.value) == ("Bound function instance missing for path 'root' "
                               "(function 'numerical_scale_3108bd')")
    with pytest.raises(FunctionExecutionError, match="Bound function instance is None for node 'root'"):
        fc.evaluate(graph, ctx, bound_function_instances={"root": None})


def test_unregistered_function_is_refused(make_context):
    ctx = make_context({"x": np.ones((2, 2))}, universe=np.ones((2, 2)), registry=None)
    with pytest.raises(FunctionExecutionError) as info:
        fc.evaluate(rot("numerical_scale_3108bd", feat("x")), ctx)
    assert str(info.value) == ("Function 'numerical_scale_3108bd' at node 'root' is not bound and cannot be "
                               "instantiated from the evaluation registry")


def test_feature_shape_mismatch_names_the_operator(make_context):
    ctx = make_context({"x": np.ones((250, 50)), "y": np.ones((250, 40))}, universe=None,
                       universe_mask=np.ones((250, 50)), validate_inputs=False)
    with pytest.raises(EvaluationShapeError) as info:
        fc.evaluate(rot("numerical_scale_3108bd", feat("y")), ctx)
    assert str(info.value) == ("Function 'numerical_scale_3108bd' input feature 'y' has shape (250, 40), "
                               "expected (250, 50)")


def test_warmup_rows_and_states(make_context, store, rng):
    T, N = 12, 4
    x = random_data(rng, T, N, nan=0.0)
    graph = rot("running_sum", rot("running_sum", feat("x"), lit(3)), lit(2))
    ctx = make_context({"x": x}, universe=np.ones((T, N)))
    weights, states = fc.evaluate(graph, ctx)
    # Own warm-ups add along the chain: (3 - 1) + (2 - 1).
    assert np.isnan(weights[:3]).all() and not np.isnan(weights[3:]).any()
    assert set(states) == {"root.c0", "root"}
    st = states["root"]
    assert isinstance(st, FunctionState) and st.function_name == "running_sum"
    assert st.function_version == 1 and st.data["count"] == 2
    # The next batch continues from the saved states: no warm-up rows left.
    ctx2 = make_context({"x": x}, universe=np.ones((T, N)))
    cont = fc.evaluate(graph, ctx2, states).weights
    assert not np.isnan(cont).any()
    expected_first = x[-3:].sum(axis=0) + x[-2:].sum(axis=0) - x[-3]  # rows T-3..T-1 then next
    full = np.vstack([x, x])
    inner = np.array([full[i - 2:i + 1].sum(axis=0) for i in range(2, 2 * T)])
    outer = inner[1:] + inner[:-1]
    np.testing.assert_allclose(cont, outer[-T:], rtol=0, atol=1e-12)
    assert expected_first.shape == (N,)


def test_state_keys_must_match(make_context):
    x = np.ones((3, 2))
    graph = rot("running_sum", feat("x"), lit(2))
    ctx = make_context({"x": x}, universe=np.ones((3, 2)))
    good = FunctionState("running_sum", 1, {"rows": [], "count": 0, "window": 2})
    for states in ({}, {"root": good, "root.c0": good}):
        with pytest.raises(EvaluationError, match="^Function state keys do not match graph tree structure$"):
            fc.evaluate(graph, ctx, states)


def test_failed_get_state_is_logged_and_left_out(make_context, store, monkeypatch):
    events = []
    monkeypatch.setattr(fc, "_logger", type("L", (), {"error": lambda self, ev, **kw: events.append((ev, kw))})())
    from .conftest import RunningSum

    monkeypatch.setattr(RunningSum, "get_state", lambda self: (_ for _ in ()).throw(RuntimeError("no")))
    ctx = make_context({"x": np.ones((3, 2))}, universe=np.ones((3, 2)))
    with pytest.raises(RuntimeError):
        # The warm-up adjustment asks for the count of consumed rows first.
        fc.evaluate(rot("running_sum", feat("x"), lit(2)), ctx)
    assert events[0][0] == "formulacalc.get_state_failed"
    assert events[0][1]["node_id"] == "root" and events[0][1]["function_name"] == "running_sum"


def test_transform_pipeline_is_combined_once_and_keys_stay_apart(make_context, store):
    T, N = 6, 3
    x = np.arange(T * N, dtype=np.float64).reshape(T, N)
    stage = TransformStage(name="post", options=["running_sum"], default="running_sum",
                           option_configs={"running_sum": {"window": 2}})
    clear = rot("running_sum", feat("x"), lit(2))
    ctx = make_context({"x": x}, universe=np.ones((T, N)), transform_pipeline=[stage])
    weights, states = fc.evaluate(clear, ctx)
    assert clear == rot("running_sum", feat("x"), lit(2))
    assert ctx.transform_pipeline == []
    # The signal's operator keeps its clear-graph key; the transform operator
    # that wraps it is keyed apart instead of taking the same "root".
    assert set(states) == {"root", "transform:root"}
    assert states["root"].data["window"] == 2
    inner = x[1:] + x[:-1]
    np.testing.assert_array_equal(weights[2:], inner[1:] + inner[:-1])


def test_deep_graph_is_refused_with_a_clear_error(make_context):
    graph = feat("x")
    for _ in range(sys.getrecursionlimit() * 3):
        graph = rot("numerical_scale_3108bd", graph)
    ctx = make_context({"x": np.ones((2, 2))}, universe=np.ones((2, 2)))
    with pytest.raises(RecursionError):
        fc.evaluate(graph, ctx)


def test_data_nan_tracking(make_context, generic_only):
    x = np.ones((3, 2))
    ctx = make_context({"x": x, "y": x}, universe=np.ones((3, 2)))
    chain = rot("numerical_scale_56ff32", rot("numerical_scale_3108bd", feat("x")))
    result = fc.evaluate(chain, ctx, data_nan_features=["x"])
    assert np.isnan(result.weights).all()
    assert result.nan_source == {"root.c0.c0": "data_nan", "root.c0": "data_nan", "root": "data_nan"}
    two = rot("numerical_combine_d65e04", feat("x"), feat("y"))
    result = fc.evaluate(two, ctx, data_nan_features=["x"])
    assert result.nan_source == {"root.c0": "data_nan"}


def test_lock_is_reentrant_and_recreated(make_context):
    ctx = make_context({"x": np.ones((2, 2))}, universe=np.ones((2, 2)))
    ctx._evaluation_lock = None
    fc.evaluate(feat("x"), ctx)
    lock = ctx._evaluation_lock
    assert lock is not None
    fc.evaluate(feat("x"), ctx)
    assert ctx._evaluation_lock is lock

    class Other:
        pass

    other = Other()
    for k, v in vars(ctx).items():
        if k != "_evaluation_lock":
            setattr(other, k, v)
    fc.evaluate(feat("x"), other)
    assert not hasattr(other, "_evaluation_lock")


def test_precomputed_rows_replace_a_node(make_context):
    x = np.ones((3, 2))
    g = rot("numerical_scale_3108bd", FunctionGraphNode(type="feature", node="x", canonical_id="leaf"), lit(1.0))
    ctx = make_context({"x": x}, universe=np.ones((3, 2)))
    ctx._precomputed_node_outputs = {"leaf": np.array([[5.0, 6.0]])}
    ctx._precomputed_node_nan_source = {"leaf": "other"}
    result = fc.evaluate(g, ctx)
    np.testing.assert_array_equal(result.weights, np.tile([6.0, 7.0], (3, 1)))
    assert set(result.node_outputs) == {"root.c0", "root.c1", "root"} and result.nan_source == {}
    ctx._precomputed_node_outputs = {"leaf": np.zeros(3)}
    with pytest.raises(EvaluationShapeError) as info:
        fc.evaluate(g, ctx)
    assert str(info.value) == "Precomputed node 'leaf' returned shape (3,), expected (2,) at row 0"


def test_states_are_not_gathered_when_switched_off(make_context):
    ctx = make_context({"x": np.ones((4, 2))}, universe=np.ones((4, 2)))
    ctx._collect_states = False
    assert fc.evaluate(rot("running_sum", feat("x"), lit(2)), ctx).states == {}


def test_node_identity_keys_restore_into_the_right_operator(make_context):
    # States saved from the clear graph are restored after the pipeline wraps it.
    T, N = 5, 2
    x = np.arange(T * N, dtype=np.float64).reshape(T, N)
    stage = TransformStage(name="post", options=["numerical_scale_3108bd"], default="numerical_scale_3108bd")
    clear = rot("running_sum", feat("x"), lit(2))
    first = fc.evaluate(clear, make_context({"x": x}, universe=np.ones((T, N)))).states
    ctx = make_context({"x": x}, universe=np.ones((T, N)), transform_pipeline=[stage])
    result = fc.evaluate(clear, ctx, first)
    assert not np.isnan(result.weights).any()
    np.testing.assert_array_equal(result.weights[0], x[-1] + x[0])


def test_evaluate_hands_the_driver_its_arguments(make_context, monkeypatch):
    seen = []
    real = fc._evaluate_unlocked

    def spy(*args, **kwargs):
        seen.append((len(args), sorted(kwargs)))
        return real(*args, **kwargs)

    monkeypatch.setattr(fc, "_evaluate_unlocked", spy)
    ctx = make_context({"x": np.ones((2, 2))}, universe=np.ones((2, 2)))
    result = fc.evaluate(feat("x"), ctx)
    assert seen == [(2, ["bound_function_instances", "data_nan_features", "function_states", "is_cold_start"])]
    weights, states = result
    assert states == {}
    with pytest.raises(TypeError):
        fc.evaluate(feat("x"), ctx, None, False, {})


def test_universe_of_another_shape_without_validation(make_context):
    x = np.ones((4, 3))
    ctx = make_context({"x": x}, universe=np.ones((2, 3)), validate_inputs=False)
    ctx.universe_mask = np.ones((4, 3), dtype=np.uint8)
    with pytest.raises(IndexError):
        fc.evaluate(rot("numerical_scale_3108bd", feat("x")), ctx)
    assert ctx.current_day_index == 2


class _Creating:
    """A registry creation step as a callable object (no fast call protocol of its own)."""

    def __init__(self, real, seen):
        self.real, self.seen = real, seen

    def __call__(self, name, *state, **config):
        self.seen.append((name, len(state), dict(config)))
        made = self.real(name, *state, **config)
        config["window"] = 99  # the caller's keywords are the callee's own to change
        return made


class _Registry:
    def __init__(self, store, kind):
        self.store, self.seen = store, []
        for step in ("create_instance", "create_instance_from_state"):
            real = getattr(store, step)
            if kind == "object":
                setattr(self, step, _Creating(real, self.seen))
            elif kind == "partial":
                import functools

                setattr(self, step, functools.partial(_Creating(real, self.seen)))

    def __getattr__(self, name):
        return getattr(self.store, name)


@pytest.mark.parametrize("kind", ["store", "object", "partial"])
def test_the_registry_creates_each_operator_from_the_nodes_configuration(make_context, store, rng, kind):
    T, N = 9, 3
    x = random_data(rng, T, N, nan=0.0)
    graph = rot("numerical_scale_3108bd", rot("running_sum", feat("x"), lit(3)), lit(2.0))
    registry = store if kind == "store" else _Registry(store, kind)
    first = fc.evaluate(graph, make_context({"x": x}, universe=np.ones((T, N)), registry=registry))
    again = fc.evaluate(graph, make_context({"x": x}, universe=np.ones((T, N)), registry=registry), first.states)
    base = fc.evaluate(graph, make_context({"x": x}, universe=np.ones((T, N))))
    np.testing.assert_array_equal(first.weights, base.weights)
    assert not np.isnan(again.weights).any()
    if kind != "store":
        assert registry.seen == [
            ("running_sum", 0, {"window": 3}), ("numerical_scale_3108bd", 0, {"scalar": 2.0}),
            ("running_sum", 1, {"window": 3}), ("numerical_scale_3108bd", 0, {"scalar": 2.0}),
        ]
