import numpy as np
import pytest

from brindlecap.functions._typed_shapes import FunctionState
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
# The larger inputs are scanned for infinities with the interpreter lock released.
@pytest.mark.parametrize("T", [60, 2600], ids=["small", "whole_matrix_unlocked"])
def test_rank_fast_paths_equal_the_row_loop(make_context, monkeypatch, rng, graph, T):
    x, u = inputs(rng, T=T)
    y, _ = inputs(rng, T=T)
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


def test_replaced_detectors_and_records_see_the_call_shapes(make_context, monkeypatch):
    calls = []

    def recorder(name, answer):
        def detector(*args, **kwargs):
            calls.append((name, args, kwargs))
            return answer
        return detector

    for name in ("_can_use_leaf_fast_path", "_can_use_simple_rank_fast_path",
                 "_can_use_rank_multiply_fast_path", "_can_use_longitudinal_fast_path"):
        monkeypatch.setattr(fc, name, recorder(name, False))
    states = []

    class Recorded(FunctionState):
        def __init__(self, *args, **kwargs):
            states.append((args, kwargs))
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(fc, "FunctionState", Recorded)
    graph = rot("running_sum", feat("x"), lit(2))
    ctx = make_context({"x": np.ones((5, 3))}, universe=np.ones((5, 3)))
    result = fc.evaluate(graph, ctx, None, data_nan_features=["x"])
    assert calls == [
        ("_can_use_leaf_fast_path", (graph, ctx, None), {"data_nan_features": ["x"]}),
        ("_can_use_simple_rank_fast_path", (graph, ctx, None), {"data_nan_features": ["x"]}),
        ("_can_use_rank_multiply_fast_path", (graph, ctx, None),
         {"bound_function_instances": None, "data_nan_features": ["x"]}),
        ("_can_use_longitudinal_fast_path", (graph, ctx, None, 5), {"data_nan_features": ["x"]}),
    ]
    assert [(a, sorted(k)) for a, k in states] == [((), ["data", "function_name", "function_version"])]
    assert isinstance(result.states["root"], Recorded) and result.nan_source == {"root.c0": "data_nan"}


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


def acc(stat):
    return {"mean": "longitudinal_accumulators_25c7fb", "std": "longitudinal_accumulators_a5b1f0",
            "z": "longitudinal_accumulators_7e8468"}[stat]


def strict_window_reference(data, w, name):
    """The long-run statistics computed step by step with numpy: long double
    prefix sums and NaN counts, window differences, the mean, the population
    variance clamped at 0.0, the z-score 0.0 where the deviation is 0, written
    into the cells whose whole window is free of NaN."""
    x = np.asarray(data, dtype=np.float64)
    T, N = x.shape
    out = np.full((T, N), np.nan)
    if T < w:
        return out
    with np.errstate(invalid="ignore"):     # infinities give NaN differences
        return _strict_window_steps(x, w, name, out)


def _strict_window_steps(x, w, name, out):
    N = x.shape[1]
    ld = np.longdouble
    valid = ~np.isnan(x)
    safe = np.where(valid, x, 0.0).astype(ld)
    zeros = np.zeros((1, N), dtype=ld)
    csum = np.concatenate([zeros, np.cumsum(safe, axis=0, dtype=ld)])
    invalid = np.concatenate([np.zeros((1, N), dtype=np.int64), np.cumsum(~valid, axis=0)])
    window_sum = csum[w:] - csum[:-w]
    computable = valid[w - 1:] & (invalid[w:] - invalid[:-w] == 0)
    tail = out[w - 1:]
    if name == acc("mean"):
        tail[computable] = (window_sum / w)[computable]
        return out
    csum_sq = np.concatenate([zeros, np.cumsum(safe * safe, axis=0, dtype=ld)])
    mean = window_sum / w
    variance = np.maximum(ld(0.0), (csum_sq[w:] - csum_sq[:-w]) / w - mean * mean)
    std = np.sqrt(variance)
    if name == acc("std"):
        tail[computable] = std[computable]
        return out
    z = np.zeros_like(mean)
    nonzero = computable & (std != 0.0)
    z[nonzero] = (x[w - 1:].astype(ld)[nonzero] - mean[nonzero]) / std[nonzero]
    tail[computable] = z[computable]
    return out


def test_longitudinal_worked_values():
    x = np.array([[1.0], [2.0], [3.0]])
    mean = fc._rolling_longitudinal_fast(x, 3, acc("mean"))[:, 0]
    std = fc._rolling_longitudinal_fast(x, 3, acc("std"))[:, 0]
    z = fc._rolling_longitudinal_fast(x, 3, acc("z"))[:, 0]
    assert np.isnan(mean[:2]).all() and np.isnan(std[:2]).all() and np.isnan(z[:2]).all()
    assert mean[2] == 2.0
    assert std[2] == pytest.approx(np.sqrt(2 / 3), rel=1e-15)      # divisor W, not W - 1
    assert z[2] == pytest.approx(1.224744871391589, rel=1e-15)
    empty = fc._rolling_longitudinal_fast(np.empty((0, 3)), 2, acc("z"))
    assert empty.shape == (0, 3) and empty.dtype == np.float64


def long_run_inputs(rng, T, N):
    x = random_data(rng, T, N, nan=0.05)
    x[:, 1] = 3.0                        # zero deviation everywhere
    x[:, 2] = np.nan                     # never a value
    x[T // 2, 3] = np.inf                # enters the prefix sums
    x[:, 4] = np.round(x[:, 4] * 4)      # small integers
    x[::7, 5] = 1e12                     # large against small values
    return x


@pytest.mark.parametrize("name", sorted(fc._LONGITUDINAL_FAST_NAMES))
@pytest.mark.parametrize("w", [1, 2, 3, 17, 60, 60 + 1])
def test_long_run_statistics_are_the_strict_window_formulas_bit_for_bit(rng, name, w):
    x = long_run_inputs(rng, 60, 7)
    got = fc._rolling_longitudinal_fast(x, w, name)
    same_bits(got, strict_window_reference(x, w, name))
    # Non-contiguous and non-float64 input is read as the same values.
    same_bits(fc._rolling_longitudinal_fast(x[:, ::-1], w, name)[:, ::-1], got)
    ints = np.arange(120, dtype=np.int32).reshape(40, 3) % 5
    same_bits(fc._rolling_longitudinal_fast(ints, w, name),
              strict_window_reference(ints.astype(np.float64), w, name))


def test_long_run_statistics_over_a_window_too_long_to_take_all_columns_at_once(rng):
    # The work is split into column blocks when the window makes them large;
    # a split changes no cell.
    T, w = 130_000, 125_000
    x = long_run_inputs(rng, T, 7)
    for name in sorted(fc._LONGITUDINAL_FAST_NAMES):
        same_bits(fc._rolling_longitudinal_fast(x, w, name), strict_window_reference(x, w, name))


@pytest.mark.parametrize("name", sorted(fc._LONGITUDINAL_FAST_NAMES))
def test_long_run_nan_and_warm_up_rules(name):
    T, w = 20, 4
    x = np.tile(np.arange(T, dtype=np.float64)[:, None] ** 1.5, (1, 3))
    x[8, 0] = np.nan
    out = fc._rolling_longitudinal_fast(x, w, name)
    assert np.isnan(out[:w - 1]).all()                       # first W-1 rows
    assert np.isnan(out[8:8 + w, 0]).all()                   # every window holding the NaN
    assert not np.isnan(out[w - 1:8, 0]).any() and not np.isnan(out[8 + w:, 0]).any()
    assert not np.isnan(out[w - 1:, 1:]).any()
    assert np.isnan(fc._rolling_longitudinal_fast(x, T + 1, name)).all()   # T < W
    last_only = fc._rolling_longitudinal_fast(x[:w, 1:], w, name)         # T = W
    assert np.isnan(last_only[:-1]).all() and not np.isnan(last_only[-1]).any()


def test_long_run_constant_windows_have_zero_deviation_and_z_score():
    x = np.full((6, 2), 7.0)
    x[:, 1] = [1.0, 5.0, np.nan, 2.0, 2.0, 2.0]
    for w in (1, 3):
        std = fc._rolling_longitudinal_fast(x, w, acc("std"))
        z = fc._rolling_longitudinal_fast(x, w, acc("z"))
        np.testing.assert_array_equal(std[w - 1:, 0], 0.0)
        np.testing.assert_array_equal(z[w - 1:, 0], 0.0)
    np.testing.assert_array_equal(fc._rolling_longitudinal_fast(x, 1, acc("mean")), x)
    np.testing.assert_array_equal(fc._rolling_longitudinal_fast(x, 1, acc("z"))[:, 1],
                                  [0.0, 0.0, np.nan, 0.0, 0.0, 0.0])
    np.testing.assert_array_equal(fc._rolling_longitudinal_fast(x, 3, acc("z"))[:, 1],
                                  [np.nan] * 5 + [0.0])


@pytest.mark.parametrize("shape, message", [((3,), r"not enough values to unpack \(expected 2, got 1\)"),
                                            ((2, 2, 2), r"too many values to unpack \(expected 2\)")])
def test_long_run_statistics_need_a_matrix(shape, message):
    with pytest.raises(ValueError, match=message):
        fc._rolling_longitudinal_fast(np.ones(shape), 2, acc("mean"))


def long_run_context(x, u=None, **kw):
    return fc.EvaluationContext((x,), {"x": 0}, registry=StubRegistry(),
                                universe=np.ones(x.shape) if u is None else u, **kw)


@pytest.mark.parametrize("graph, steps", [
    (rot(acc("z"), rot(acc("mean"), feat("x"), lit(3)), lit(7)), [("mean", 3), ("z", 7)]),
    (rot(acc("mean"), lit(5), rot(acc("std"), lit(2), feat("x"))), [("std", 2), ("mean", 5)]),
    (rot(acc("std"), rot(acc("z"), rot(acc("mean"), feat("x"), lit(1)), lit(2)), lit(11)),
     [("mean", 1), ("z", 2), ("std", 11)]),
    # Further parameter children: the first "int" is the window, the rest is ignored.
    (rot(acc("mean"), node("string", "s"), feat("x"), lit(4), lit(9), lit(True)), [("mean", 4)]),
], ids=["z_of_mean", "window_first", "three_deep", "more_parameters"])
def test_long_run_graphs_evaluate_innermost_first(monkeypatch, rng, graph, steps):
    monkeypatch.setattr(fc, "_LONGITUDINAL_FAST_MIN_ROWS", 50)
    x = long_run_inputs(rng, 50, 7)
    u = random_universe(rng, 50, 7)
    ctx = long_run_context(x, u)
    assert fc._can_use_longitudinal_fast_path(graph, ctx, None, 50)
    result = fc.evaluate(graph, ctx)
    expected = np.where(np.isfinite(u) & (u != 0), x, np.nan)
    for stat, w in steps:
        expected = strict_window_reference(expected, w, acc(stat))
    same_bits(result.weights, expected)
    assert result.states == {}
    assert result.weights.flags.c_contiguous


def test_nested_windows_warm_up_and_spread_a_missing_value(monkeypatch):
    monkeypatch.setattr(fc, "_LONGITUDINAL_FAST_MIN_ROWS", 1)
    x = np.tile(np.arange(40, dtype=np.float64)[:, None] % 7, (1, 2))
    x[20, 0] = np.nan
    w1, w2 = 3, 5
    graph = rot(acc("mean"), rot(acc("std"), feat("x"), lit(w1)), lit(w2))
    out = fc.evaluate(graph, long_run_context(x)).weights
    assert np.isnan(out[:w1 + w2 - 2]).all() and not np.isnan(out[w1 + w2 - 2:, 1]).any()
    nan_rows = np.flatnonzero(np.isnan(out[w1 + w2 - 2:, 0])) + w1 + w2 - 2
    np.testing.assert_array_equal(nan_rows, np.arange(20, 20 + w1 + w2 - 1))


def test_long_run_selection():
    ctx = long_run_context(np.ones((4, 2)))
    chain = rot(acc("mean"), rot(acc("std"), feat("x"), lit(5)), lit(3))
    threshold = fc._LONGITUDINAL_FAST_MIN_ROWS
    assert threshold == 100_000
    assert fc._can_use_longitudinal_fast_path(chain, ctx, None, threshold)
    assert not fc._can_use_longitudinal_fast_path(chain, ctx, None, threshold - 1)
    assert not fc._can_use_longitudinal_fast_path(chain, ctx, {}, threshold)    # any states refuse
    assert not fc._can_use_longitudinal_fast_path(chain, ctx, None, threshold, data_nan_features=["x"])
    for refused in (rot(acc("mean"), feat("x"), lit(3), lit(1.5)),            # a "float" child is data
                    rot(acc("mean"), feat("x"), feat("x"), lit(3)),            # two data children
                    rot(acc("mean"), feat("x"), node("string", "s")),          # no window
                    rot(acc("mean"), feat("missing"), lit(3))):                # leaf not loaded
        assert not fc._can_use_longitudinal_fast_path(refused, ctx, None, threshold)
    no_registry = fc.EvaluationContext((np.ones((4, 2)),), {"x": 0}, universe=np.ones((4, 2)))
    assert not fc._can_use_longitudinal_fast_path(chain, no_registry, None, threshold)

    class Exposing(StubRegistry):
        def get_entry(self, name):
            return type("Entry", (), {"module_path": "somewhere.real"})()

    ctx.registry = Exposing()
    assert not fc._can_use_longitudinal_fast_path(chain, ctx, None, threshold)
