"""Streaming operators driven by the evaluator's native driver give, row for row
and state for state, what the Python call path gives."""

import warnings

import numpy as np
import pytest

from brindlecap.functions._typed_shapes import FunctionGraphNode
from brindlecap.opshelf import FunctionEntry, FunctionStore
from brindlecap.simulator_engine import _evaluator_driver as driver
from brindlecap.simulator_engine import formulacalc as fc

ROT = "brindlecap.functions.rotations."
STREAMING = [
    ("_kernels_09", "longitudinal_accumulators_25c7fb"),
    ("_kernels_09", "longitudinal_accumulators_7e8468"),
    ("_kernels_08", "longitudinal_higher_moments_0aa509"),
    ("_kernels_08", "longitudinal_higher_moments_f7ea35"),
    ("_kernels_28", "longitudinal_logarithmic_3c72ad"),
    ("_kernels_21", "longitudinal_shifts_8b1a7a"),
    ("_kernels_21", "longitudinal_shifts_3755b7"),
]


def node(kind, value, *children):
    return FunctionGraphNode(type=kind, node=value, children=list(children), config=None)


def evaluate(graph, store, feats, u, enabled):
    driver.enabled = enabled
    try:
        ctx = fc.EvaluationContext(tuple(feats.values()), {k: i for i, k in enumerate(feats)},
                                   registry=store, universe=u)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return fc.evaluate(graph, ctx, data_nan_features=None), ctx, list(driver.last_plan)
    finally:
        driver.enabled = True


def native_equals_python(graph, store, x, u):
    """The graph over feature x, with and without the native driver: the
    driver must take it, and weights and registers agree bit for bit."""
    native, nctx, plan = evaluate(graph, store, {"x": x}, u, True)
    python, pctx, _ = evaluate(graph, store, {"x": x}, u, False)
    assert plan, "the native driver did not take the operator"
    assert native.weights.tobytes() == python.weights.tobytes()
    assert nctx.registers.tobytes() == pctx.registers.tobytes()


@pytest.mark.parametrize("module, name", STREAMING, ids=[n for _, n in STREAMING])
def test_native_driver_equals_the_python_call_path(module, name):
    store = FunctionStore(N_alloc=9)
    store.add(FunctionEntry(name=name, function_type="rotation", module_path=ROT + module,
                            class_name=name, stateful=True,
                            param_schema=[{"name": "data_0", "type": "data"},
                                          {"name": "window", "type": "int"}]))
    rng = np.random.default_rng(5)
    x = np.abs(rng.standard_normal((30, 9))) + 0.1
    x[rng.random(x.shape) < 0.15] = np.nan
    u = (rng.random(x.shape) < 0.9).astype(np.float64)
    graph = node("rotation", name, node("feature", "x"), node("int", 4))
    native_equals_python(graph, store, x, u)


def test_a_subclass_overriding_the_window_advance_takes_the_python_path(monkeypatch):
    import sys
    import types

    from brindlecap.functions.rotations import _kernels_09 as k9

    class Counting(k9.longitudinal_accumulators_5fb900):
        _name = "counting"
        advances = 0

        def _advance_window(self):
            type(self).advances += 1
            super()._advance_window()

    module = types.ModuleType("streaming_probe")
    module.Counting = Counting
    monkeypatch.setitem(sys.modules, "streaming_probe", module)
    store = FunctionStore(N_alloc=3)
    store.add(FunctionEntry(name="counting", function_type="rotation", module_path="streaming_probe",
                            class_name="Counting", stateful=True,
                            param_schema=[{"name": "data_0", "type": "data"},
                                          {"name": "window", "type": "int"}]))
    x = np.arange(12.0).reshape(4, 3)
    graph = node("rotation", "counting", node("feature", "x"), node("int", 2))
    evaluate(graph, store, {"x": x}, np.ones(x.shape), True)
    assert Counting.advances == 4
    op = Counting(2, 3)
    op(np.zeros(3), context=type("C", (), {"universe_mask": np.ones((1, 3), bool),
                                           "current_day_index": 0})())
    assert Counting.advances == 5


@pytest.mark.parametrize("name", ["longitudinal_accumulators_25c7fb",
                                  "longitudinal_accumulators_7e8468"])
def test_native_driver_equals_the_python_call_path_on_infinities_and_overflow(name):
    # The accumulator rows finish themselves in the driver as in the call:
    # infinities read as NaN, sums that overflow blanked and recovered.
    store = FunctionStore(N_alloc=11)
    store.add(FunctionEntry(name=name, function_type="rotation", module_path=ROT + "_kernels_09",
                            class_name=name, stateful=True,
                            param_schema=[{"name": "data_0", "type": "data"},
                                          {"name": "window", "type": "int"}]))
    rng = np.random.default_rng(9)
    x = rng.standard_normal((30, 11))
    cells = rng.random(x.shape)
    x[cells < 0.1] = np.nan
    x[(cells >= 0.1) & (cells < 0.15)] = np.inf
    x[(cells >= 0.15) & (cells < 0.2)] = -np.inf
    x[(cells >= 0.2) & (cells < 0.24)] = 1e308
    u = (rng.random(x.shape) < 0.85).astype(np.float64)
    graph = node("rotation", name, node("feature", "x"), node("int", 3))
    native_equals_python(graph, store, x, u)
