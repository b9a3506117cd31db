import numpy as np
import pytest

from brindlecap.functions.sievetrial import FilterNode
from brindlecap.simulator_engine import formulacalc as fc
from brindlecap.simulator_engine._types import (EvaluationError, FiltrationResolutionError,
                                                FunctionExecutionError, UsefulSignal)

from .conftest import feat, lit, node, rot


def signals(T, N, k=3, labels=("gross_returns", "net")):
    rng = np.random.default_rng(7)
    out = {}
    for i in range(k):
        w = rng.standard_normal((T, N))
        pnl = rng.standard_normal((T, len(labels)))
        out[f"s{i}"] = UsefulSignal(weights=w, pnl=pnl, metadata={"is_sharpe": float(i)})
    return out


def filtration(*children):
    return node("filtration", "filtration", *children)


def test_stateless_reduction_takes_the_column_mean(make_context, store):
    from brindlecap.opshelf import FunctionEntry

    store.add(FunctionEntry(name="mean_pool", function_type="reduction", module_path="builtins",
                            class_name="object", param_schema=[{"name": "s", "type": "data"}]))

    class Plain:
        stateful = False

    T, N = 5, 4
    sig = signals(T, N)
    sig["s1"].weights[2, 1] = np.nan
    graph = node("reduction", "mean_pool", filtration())
    ctx = make_context({"x": np.zeros((T, N))}, universe=np.ones((T, N)), useful_signals=sig)
    w = fc.evaluate(graph, ctx, bound_function_instances={"root": Plain()}).weights
    expected = np.mean([sig[k].weights for k in sorted(sig)], axis=0)
    np.testing.assert_array_equal(w, expected)
    assert np.isnan(w[2, 1])
    assert ctx.extraction_buffer.shape == (3, N)


def test_stateful_reduction_gets_an_output_buffer_and_the_pnl_column(make_context):
    # The rolling-statistic reductions require an output buffer as their
    # second argument; the evaluator hands each reduction node one.
    T, N = 4, 3
    sig = signals(T, N)
    graph = node("reduction", "rolling_pool", filtration(), lit(2), lit("net"))
    ctx = make_context({"x": np.zeros((T, N))}, universe=np.ones((T, N)), useful_signals=sig,
                       column_labels=["gross_returns", "net"])
    result = fc.evaluate(graph, ctx)
    stacked = np.stack([sig[k].weights for k in sorted(sig)])
    pnl = np.stack([sig[k].pnl[:, 1] for k in sorted(sig)])
    expected = np.nansum(stacked, axis=0) + pnl.sum(axis=0)[:, None]
    # One warm-up row for the window of 2.
    assert np.isnan(result.weights[0]).all()
    np.testing.assert_allclose(result.weights[1:], expected[1:], rtol=0, atol=1e-12)
    assert result.states["root"].data["count"] == T


def test_missing_pnl_column_is_an_error(make_context):
    T, N = 3, 2
    graph = node("reduction", "rolling_pool", filtration(), lit(2), lit("nope"))
    ctx = make_context({"x": np.zeros((T, N))}, universe=np.ones((T, N)), useful_signals=signals(T, N),
                       column_labels=["gross_returns", "net"])
    with pytest.raises(EvaluationError) as info:
        fc.evaluate(graph, ctx)
    assert str(info.value) == "PnL column 'nope' not found in column_labels: ['gross_returns', 'net']"
    assert ctx.current_day_index == 0


def test_cold_start_pre_roll(make_context, store):
    from brindlecap.functions._typed_shapes import FunctionState

    T, N = 10, 2
    graph = node("reduction", "rolling_pool", filtration(), lit(20))
    ctx = make_context({"x": np.zeros((T, N))}, universe=np.ones((T, N)), useful_signals=signals(T, N),
                       column_labels=["gross_returns", "net"])
    calls = []
    from .conftest import RollingReduction

    orig = RollingReduction.__call__

    def spy(self, filtration_input, output, signal_pnl=None):
        calls.append(ctx.current_day_index)
        return orig(self, filtration_input, output, signal_pnl)

    RollingReduction.__call__ = spy
    try:
        states = {"root": FunctionState("rolling_pool", 1, {"count": 15, "window": 20})}
        fc.evaluate(graph, ctx, states, True)
    finally:
        RollingReduction.__call__ = orig
    # Five pre-roll calls (rows 5..9, the context's row untouched) before row 0.
    assert calls[:5] == [0] * 5 and len(calls) == 5 + T


def test_a_restored_window_past_64_bits_is_refused_naming_it(make_context, store):
    from brindlecap.functions._typed_shapes import FunctionState

    T, N = 10, 2
    graph = node("reduction", "rolling_pool", filtration(), lit(20))
    ctx = make_context({"x": np.zeros((T, N))}, universe=np.ones((T, N)), useful_signals=signals(T, N),
                       column_labels=["gross_returns", "net"])
    states = {"root": FunctionState("rolling_pool", 1, {"count": 0, "window": 2**70})}
    with pytest.raises(ValueError, match="^window is out of range: 1180591620717411303424$"):
        fc.evaluate(graph, ctx, states, True)


def test_empty_filtration_becomes_an_evaluation_error(make_context, monkeypatch):
    from brindlecap.functions import sievetrial

    class Empty:
        def __init__(self, tree, registry):
            pass

        def __call__(self, signals):
            raise sievetrial.EmptyFiltrationError("none pass")

    monkeypatch.setattr(fc, "FiltrationInstance", Empty)
    graph = node("reduction", "rolling_pool",
                 filtration(node("and_", "and_", node("gt", "gt", lit("is_sharpe"), lit(1.5)),
                                 node("lt", "lt", lit("is_turnover"), lit(0.3)))), lit(2))
    ctx = make_context({"x": np.zeros((3, 2))}, universe=np.ones((3, 2)), useful_signals=signals(3, 2))
    with pytest.raises(EvaluationError) as info:
        fc.evaluate(graph, ctx)
    assert str(info.value) == ("Filtration returned 0 signals for filters: "
                               "filtration(and_(gt(is_sharpe, 1.5), lt))")
    assert info.value.filter_diagnostics == {"passing_count": 0}

    class Broken(Empty):
        def __call__(self, signals):
            raise KeyError("x")

    monkeypatch.setattr(fc, "FiltrationInstance", Broken)
    with pytest.raises(FiltrationResolutionError) as info:
        fc.evaluate(graph, ctx)
    assert str(info.value) == ("Filtration resolution failed for filters: filtration(and_(gt(is_sharpe, 1.5), "
                               "lt)): KeyError: 'x'")
    assert info.value.filter_diagnostics == {"passing_count": 0, "cause": "KeyError"}


def test_filter_tree_conversion():
    tree = filtration(
        node("and_", "and_",
             node("gt", "gt", lit("is_sharpe"), lit(1.5)),
             node("eq", "eq", lit("status"), lit(2.0), lit("live")),
             node("between", "between", lit("x"), lit(1.0)),
             node("in_", "in_", lit("fam"), lit("a"), lit("b")),
             node("top_n", "top_n", lit("is_sharpe"), lit(2.0)),
             node("bool", True)))
    got = fc._dict_to_filter_node(tree)
    assert isinstance(got, FilterNode) and got.function_name == "filtration"
    kids = got.children[0].children
    assert [k.params for k in kids] == [
        {"field": "is_sharpe", "value": 1.5}, {"field": "status", "value": "live"}, {"field": "x"},
        {"field": "fam", "values": ["a", "b"]}, {"field": "is_sharpe"}]
    assert fc._describe_dict_filter(filtration()) == "filtration()"


def test_extract_filtration_weights():
    sig = signals(4, 3)
    got = fc.extract_filtration_weights(sig, ["s2", "s0", "s2"], 1)
    np.testing.assert_array_equal(got, np.stack([sig["s2"].weights[1], sig["s0"].weights[1], sig["s2"].weights[1]]))
    assert fc.extract_filtration_weights(sig, [], 99).shape == (0, 3)
    assert fc.extract_filtration_weights({}, None, 0).shape == (0, 0)
    for t in (4, -1):
        with pytest.raises(IndexError) as info:
            fc.extract_filtration_weights(sig, ["s0"], t)
        assert str(info.value) == f"t={t} out of bounds for weights array with valid range [0, 4)"
    with pytest.raises(KeyError):
        fc.extract_filtration_weights(sig, ["s0", "zz"], 0)
