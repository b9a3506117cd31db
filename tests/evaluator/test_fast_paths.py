import dataclasses
import types

import numpy as np
import pytest

from brindlecap.opshelf import FunctionEntry, FunctionStore
from brindlecap.simulator_engine import formulacalc as fc
from brindlecap.simulator_engine._types import EvaluationError

from .conftest import feat, lit, node, random_data, random_universe, rot


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    assert a.shape == b.shape and a.dtype == b.dtype
    assert a.tobytes() == b.tobytes()


def both_paths(make_context, monkeypatch, graph, features, universe, **kw):
    fast_ctx = make_context(features, universe=universe, **kw)
    fast = fc.evaluate(graph, fast_ctx)
    for name in ("_can_use_leaf_fast_path", "_can_use_simple_rank_fast_path",
                 "_can_use_rank_multiply_fast_path", "_can_use_longitudinal_fast_path"):
        monkeypatch.setattr(fc, name, lambda *a, **k: False)
    slow_ctx = make_context(features, universe=universe, **kw)
    slow = fc.evaluate(graph, slow_ctx)
    monkeypatch.undo()
    return fast, slow, fast_ctx, slow_ctx


def inputs(rng, T=60, N=13):
    x = random_data(rng, T, N, nan=0.1, inf=0.03)
    x[:, 3] = 0.5          # ties
    x[5] = np.nan          # an all-NaN row
    x[7, :4] = [0.0, -0.0, 0.0, -0.0]
    u = random_universe(rng, T, N)
    u[2, 0], u[3, 1] = np.inf, -np.inf
    u[9] = 0.0             # an empty universe row
    return x, u


@pytest.mark.parametrize("with_universe", [True, False])
def test_leaf_fast_path_equals_the_row_loop(make_context, monkeypatch, rng, with_universe):
    x, u = inputs(rng)
    fast, slow, fctx, sctx = both_paths(make_context, monkeypatch, feat("x"), {"x": x},
                                        u if with_universe else None,
                                        **({} if with_universe else {"universe_mask": np.ones(x.shape)}))
    same_bits(fast.weights, slow.weights)
    assert fast.states == {} and fast.nan_source == {} and fast.node_outputs == {}
    same_bits(fctx.registers, slow.weights[-1:])
    if not with_universe:
        assert fast.weights is x


@pytest.mark.parametrize("graph", [
    rot("latitudinal_rank_688068", feat("x")),
    rot("numerical_combine_d65e04", rot("latitudinal_rank_688068", feat("x")),
        rot("latitudinal_rank_688068", feat("y"))),
    rot("numerical_combine_d65e04", rot("latitudinal_rank_688068", feat("x")),
        rot("latitudinal_rank_688068", feat("x"))),
], ids=["rank", "rank_product", "rank_squared"])
def test_rank_fast_paths_equal_the_row_loop(make_context, monkeypatch, rng, graph):
    x, u = inputs(rng)
    y, _ = inputs(rng)
    fast, slow, fctx, _ = both_paths(make_context, monkeypatch, graph, {"x": x, "y": y}, u)
    same_bits(fast.weights, slow.weights)
    assert fast.states == {}


def test_rank_worked_rows(make_context):
    x = np.array([[3.0, 1.0, 2.0], [5.0, 5.0, 7.0], [np.nan, 4.0, np.nan]])
    ctx = make_context({"x": x}, universe=np.ones((3, 3)))
    w = fc.evaluate(rot("latitudinal_rank_688068", feat("x")), ctx).weights
    np.testing.assert_allclose(w[0], [1.0, 1 / 3, 2 / 3])
    np.testing.assert_allclose(w[1], [0.5, 0.5, 1.0])
    np.testing.assert_array_equal(w[2], [np.nan, 1.0, np.nan])


def test_fast_path_selection(make_context, store):
    x = np.ones((4, 3))
    graph = rot("latitudinal_rank_688068", feat("x"))
    ctx = make_context({"x": x}, universe=np.ones((4, 3)))
    assert fc._can_use_simple_rank_fast_path(graph, ctx, {}) is True
    assert fc._can_use_simple_rank_fast_path(graph, ctx, {"k": 1}) is False
    assert fc._can_use_simple_rank_fast_path(graph, ctx, None, data_nan_features=["x"]) is False
    assert fc._can_use_leaf_fast_path(feat("x"), ctx, {}) is True
    assert fc._can_use_leaf_fast_path(feat("missing"), ctx, None) is False
    assert fc._can_use_longitudinal_fast_path(feat("x"), ctx, {}, 10**6) is False
    product = rot("numerical_combine_d65e04", graph, graph)
    assert fc._can_use_rank_multiply_fast_path(product, ctx, None) is True
    assert fc._can_use_rank_multiply_fast_path(product, ctx, None, bound_function_instances={"root": 1}) is False

    class WithFactory:
        def has_factory(self, name):
            return True

    ctx.registry = WithFactory()
    assert fc._can_use_simple_rank_fast_path(graph, ctx, None) is False


def test_rank_over_a_leaf_missing_from_the_context(make_context):
    ctx = make_context({"x": np.ones((2, 2))}, universe=np.ones((2, 2)))
    with pytest.raises(EvaluationError, match="^Feature 'nope' not in context$"):
        fc._evaluate_simple_rank_fast(rot("latitudinal_rank_688068", feat("nope")), ctx)
    before = ctx.registers
    product = rot("numerical_combine_d65e04", rot("latitudinal_rank_688068", feat("x")),
                  rot("latitudinal_rank_688068", feat("nope")))
    with pytest.raises(EvaluationError):
        fc._evaluate_rank_multiply_fast(product, ctx)
    assert ctx.registers is before


class StubRegistry:
    """Knows the accumulator operators by name and exposes no implementation."""

    def has(self, name):
        return name in fc._LONGITUDINAL_FAST_NAMES

    def has_factory(self, name):
        return False

    def get_entry(self, name):
        return type("Entry", (), {"stateful": True})()


class BareRegistry(StubRegistry):
    """Knows the accumulator operators by name and exposes no implementation
    (so the longitudinal fast path takes them), yet builds the streaming
    operators of those names for the row loop: both paths under one registry."""

    def __init__(self, N):
        self.store = FunctionStore(N_alloc=N)
        for name in fc._LONGITUDINAL_FAST_NAMES:
            self.store.add(FunctionEntry(
                name=name, function_type="rotation", stateful=True, class_name=name,
                module_path="brindlecap.functions.rotations._kernels_09",
                param_schema=[{"name": "data_0", "type": "data"}, {"name": "window", "type": "int"}]))

    def get_entry(self, name):
        return dataclasses.replace(self.store.get_entry(name), module_path=None, class_name=None)

    def create_instance(self, *args, **kwargs):
        return self.store.create_instance(*args, **kwargs)

    def get_function_version(self, name):
        return self.store.get_function_version(name)


def longitudinal_paths(monkeypatch, graph, x, u, **kw):
    T, N = x.shape

    def run():
        ctx = fc.EvaluationContext((x,), {"x": 0}, registry=BareRegistry(N), universe=u, **kw)
        return fc.evaluate(graph, ctx)

    ctx = fc.EvaluationContext((x,), {"x": 0}, registry=BareRegistry(N), universe=u, **kw)
    assert fc._can_use_longitudinal_fast_path(graph, ctx, None, T)
    fast = run()
    with monkeypatch.context() as m:
        m.setattr(fc, "_can_use_longitudinal_fast_path", lambda *a, **k: False)
        slow = run()
    # The fast path ran (no states), the row loop built stateful operators.
    assert fast.states == {} and slow.states
    return fast, slow


def acc(stat):
    return {"mean": "longitudinal_accumulators_25c7fb", "std": "longitudinal_accumulators_a5b1f0",
            "z": "longitudinal_accumulators_7e8468"}[stat]


def longitudinal_inputs(rng, T, N):
    x = random_data(rng, T, N, nan=0.1, inf=0.02)
    x[:, 1] = 3.0          # zero deviation
    x[:, 2] = np.nan       # never a value
    x[T // 2:T // 2 + 4, 3] = np.nan   # a gap longer than the short windows
    u = random_universe(rng, T, N)
    u[4, 0], u[5, 4] = np.inf, -np.inf
    return x, u


@pytest.mark.parametrize("with_universe", [True, False], ids=["universe", "all_inside"])
@pytest.mark.parametrize("w", [1, 2, 3, 7, 41])
@pytest.mark.parametrize("stat", ["mean", "std", "z"])
def test_longitudinal_fast_path_equals_the_row_loop(monkeypatch, rng, stat, w, with_universe):
    # Partial windows, missing values, infinities and cells outside the
    # universe: every cell the row loop's to the bit (T = 40, so 41 = T + 1).
    monkeypatch.setattr(fc, "_LONGITUDINAL_FAST_MIN_ROWS", 1)
    x, u = longitudinal_inputs(rng, 40, 9)
    if not with_universe:
        u = np.ones_like(x)
    fast, slow = longitudinal_paths(monkeypatch, rot(acc(stat), feat("x"), lit(w)), x, u)
    same_bits(fast.weights, slow.weights)


@pytest.mark.parametrize("graph", [
    rot(acc("z"), rot(acc("mean"), feat("x"), lit(3)), lit(7)),
    rot(acc("mean"), lit(5), rot(acc("std"), lit(2), feat("x"))),
    rot(acc("std"), rot(acc("z"), rot(acc("mean"), feat("x"), lit(1)), lit(2)), lit(41)),
], ids=["z_of_mean", "window_first", "three_deep"])
def test_nested_longitudinal_fast_path_equals_the_row_loop(monkeypatch, rng, graph):
    monkeypatch.setattr(fc, "_LONGITUDINAL_FAST_MIN_ROWS", 1)
    x, u = longitudinal_inputs(rng, 40, 9)
    fast, slow = longitudinal_paths(monkeypatch, graph, x, u)
    same_bits(fast.weights, slow.weights)


@pytest.mark.parametrize("extra", [lit(9), node("string", "s"), lit(True)], ids=["int", "string", "bool"])
def test_longitudinal_fast_path_declines_further_parameter_children(extra):
    # The row loop reads such children as configuration (a second window, a
    # column name): the fast path would read the graph differently.
    ctx = fc.EvaluationContext((np.ones((4, 2)),), {"x": 0}, registry=StubRegistry(),
                               universe=np.ones((4, 2)))
    graph = rot(acc("mean"), feat("x"), lit(3))
    assert fc._can_use_longitudinal_fast_path(graph, ctx, None, 10**6)
    graph = rot(acc("mean"), feat("x"), lit(3), extra)
    assert not fc._can_use_longitudinal_fast_path(graph, ctx, None, 10**6)


def test_longitudinal_fast_path_rows_the_driver_declines(monkeypatch, rng):
    # A universe mask the native driver does not read (float64) sends every
    # row through the operator's own call, on both roads.
    monkeypatch.setattr(fc, "_LONGITUDINAL_FAST_MIN_ROWS", 1)
    x, u = longitudinal_inputs(rng, 30, 7)
    mask = (np.isfinite(u) & (u != 0)).astype(np.float64)
    graph = rot(acc("z"), rot(acc("mean"), feat("x"), lit(2)), lit(5))
    fast, slow = longitudinal_paths(monkeypatch, graph, x, u, universe_mask=mask)
    same_bits(fast.weights, slow.weights)


def test_longitudinal_fast_path_on_a_long_run_equals_the_row_loop(monkeypatch, rng):
    # At the real threshold: the result does not change with the run length.
    T = fc._LONGITUDINAL_FAST_MIN_ROWS
    x, u = longitudinal_inputs(rng, T, 5)
    graph = rot(acc("z"), rot(acc("std"), feat("x"), lit(20)), lit(60))
    fast, slow = longitudinal_paths(monkeypatch, graph, x, u)
    same_bits(fast.weights, slow.weights)


def skip_missing_reference(x, w, name):
    """The streaming operators' meaning, written plainly: the values present
    among the last w rows (fewer at the start), NaN where the row's own value
    is missing, the sample deviation, NaN for fewer than two values or a zero
    deviation."""
    T, N = x.shape
    out = np.full((T, N), np.nan)
    for t in range(T):
        for j in range(N):
            win = x[max(0, t - w + 1):t + 1, j]
            win = win[~np.isnan(win)]
            if np.isnan(x[t, j]):
                continue
            if name == acc("mean"):
                out[t, j] = win.mean()
                continue
            sd = win.std(ddof=1) if len(win) >= 2 else 0.0
            if sd > 1e-9:
                out[t, j] = sd if name == acc("std") else (x[t, j] - win.mean()) / sd
    return out


@pytest.mark.parametrize("name", sorted(fc._LONGITUDINAL_FAST_NAMES))
@pytest.mark.parametrize("w", [1, 3, 7])
def test_longitudinal_statistics_follow_the_streaming_operators(rng, name, w):
    # The sample deviation and NaN for a zero deviation, partial windows and
    # missing values skipped, as the streaming accumulator operators of the
    # same names: a graph means the same thing whatever the length of its run.
    x = random_data(rng, 50, 5, nan=0.1)
    x[:, 2] = 4.0
    got = fc._rolling_longitudinal_fast(x, w, name)
    np.testing.assert_allclose(got, skip_missing_reference(x, w, name), rtol=1e-9, atol=1e-12)


def test_longitudinal_worked_values():
    x = np.array([[1.0], [2.0], [3.0]])
    np.testing.assert_allclose(fc._rolling_longitudinal_fast(x, 3, acc("mean"))[:, 0], [1, 1.5, 2])
    np.testing.assert_allclose(fc._rolling_longitudinal_fast(x, 3, acc("std"))[:, 0],
                               [np.nan, np.sqrt(0.5), 1.0])
    np.testing.assert_allclose(fc._rolling_longitudinal_fast(x, 3, acc("z"))[:, 0],
                               [np.nan, 1 / np.sqrt(2), 1.0])
    empty = fc._rolling_longitudinal_fast(np.empty((0, 3)), 2, acc("z"))
    assert empty.shape == (0, 3) and empty.dtype == np.float64


def test_longitudinal_fast_path_selected_on_long_runs(make_context, rng, monkeypatch):
    monkeypatch.setattr(fc, "_LONGITUDINAL_FAST_MIN_ROWS", 100)
    x = random_data(rng, 120, 4, nan=0.02)
    graph = rot("longitudinal_accumulators_25c7fb",
                rot("longitudinal_accumulators_a5b1f0", feat("x"), lit(5)), lit(3))
    ctx = make_context({"x": x}, universe=np.ones((120, 4)), registry=StubRegistry())
    assert fc._can_use_longitudinal_fast_path(graph, ctx, None, 120)
    assert not fc._can_use_longitudinal_fast_path(graph, ctx, {}, 120)
    assert not fc._can_use_longitudinal_fast_path(graph, ctx, None, 99)
    result = fc.evaluate(graph, ctx)
    assert result.states == {}
    # Warm-up: the chain of windows 5 and 3 fills after 4 + 2 rows.
    assert np.isnan(result.weights[:6]).all() and not np.isnan(result.weights[6:]).all()
    _, slow = longitudinal_paths(monkeypatch, graph, x, np.ones((120, 4)))
    same_bits(result.weights, slow.weights)


@pytest.mark.parametrize("name", sorted(fc._LONGITUDINAL_FAST_NAMES))
@pytest.mark.parametrize("w", [1, 2, 7, 41])
def test_rolling_longitudinal_is_the_operator_row_by_row(rng, name, w):
    from brindlecap.functions.rotations import _kernels_09

    x, _ = longitudinal_inputs(rng, 40, 6)
    op = getattr(_kernels_09, name)(w, 6)
    ctx = types.SimpleNamespace(universe_mask=np.ones(x.shape, dtype=np.uint8))
    rows = []
    for t, row in enumerate(x):
        ctx.current_day_index = t
        rows.append(np.array(op(row, context=ctx), dtype=np.float64))
    same_bits(fc._rolling_longitudinal_fast(x, w, name), np.array(rows))
