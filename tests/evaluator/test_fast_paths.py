import numpy as np
import pytest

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


def sample_reference(x, w, name):
    T, N = x.shape
    out = np.full((T, N), np.nan)
    for t in range(w - 1, T):
        win = x[t - w + 1:t + 1]
        ok = ~np.isnan(win).any(axis=0)
        mean = win.mean(axis=0)
        sd = win.std(axis=0, ddof=1) if w > 1 else np.full(N, np.nan)
        if name.endswith("25c7fb"):
            val = mean
        elif name.endswith("a5b1f0"):
            val = np.where(sd != 0, sd, np.nan)
        else:
            val = np.where(sd != 0, (x[t] - mean) / np.where(sd != 0, sd, 1), np.nan)
        out[t] = np.where(ok, val, np.nan)
    return out


@pytest.mark.parametrize("name", sorted(fc._LONGITUDINAL_FAST_NAMES))
@pytest.mark.parametrize("w", [1, 3, 7])
def test_longitudinal_statistics_follow_the_streaming_operators(rng, name, w):
    # The sample deviation and NaN for a zero deviation, as the streaming
    # accumulator operators of the same names: a graph means the same thing
    # whatever the length of the run it is evaluated over.
    x = random_data(rng, 50, 5, nan=0.05)
    x[:, 2] = 4.0
    got = fc._rolling_longitudinal_fast(x, w, name)
    np.testing.assert_allclose(got, sample_reference(x, w, name), rtol=1e-12, atol=1e-12)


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
    inner = sample_reference(x, 5, "a5b1f0")
    np.testing.assert_allclose(result.weights, sample_reference(inner, 3, "25c7fb"), rtol=1e-12)
    assert result.states == {}


@pytest.mark.parametrize("name", sorted(fc._LONGITUDINAL_FAST_NAMES))
def test_longitudinal_fast_path_and_the_streaming_operators(rng, name):
    # On full windows without missing values the fast path gives the streaming
    # operators' values (sample deviation, NaN for a zero deviation), to
    # rounding; windows with missing values follow the strict rule (NaN),
    # where the streaming operators use the values present.
    from brindlecap.opshelf import FunctionEntry, FunctionStore

    T, N, w = 40, 5, 4
    x = rng.standard_normal((T, N))
    x[:, 1] = 2.0
    store = FunctionStore(N_alloc=N)
    store.add(FunctionEntry(name=name, function_type="rotation", stateful=True,
                            module_path="brindlecap.functions.rotations._kernels_09", class_name=name,
                            param_schema=[{"name": "data_0", "type": "data"}, {"name": "window", "type": "int"}]))
    ctx = fc.EvaluationContext((x,), {"x": 0}, registry=store, universe=np.ones((T, N)))
    generic = fc.evaluate(rot(name, feat("x"), lit(w)), ctx).weights
    fast = fc._rolling_longitudinal_fast(x, w, name)
    np.testing.assert_allclose(fast[w - 1:], generic[w - 1:], rtol=1e-9, atol=1e-12)
    assert np.isnan(fast[:w - 1]).all()
