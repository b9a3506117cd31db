import sys
import types

import numpy as np
import pytest

from brindlecap.functions._typed_shapes import FunctionGraphNode
from brindlecap.functions.rotations._boilerplate import RotationBase
from brindlecap.opshelf import FunctionEntry, FunctionStore
from brindlecap.simulator_engine import formulacalc as fc

OPERATOR_MODULE = "brindlecap_evaluator_test_operators"


def node(type_, value, *children, config=None):
    return FunctionGraphNode(type=type_, node=value, children=list(children), config=config)


def feat(name):
    return node("feature", name)


def rot(name, *children, config=None):
    return node("rotation", name, *children, config=config)


def lit(value):
    kind = {bool: "bool", int: "int", float: "float", str: "string"}[type(value)]
    return node(kind, value)


class RunningSum(RotationBase):
    """Stateful test operator: the running sum of its input over the last
    `window` rows (NaN until `window` rows were seen), with a row count."""

    _name = "running_sum"
    arity = 1

    def __init__(self, window=3, N_alloc=None):
        super().__init__()
        self.window = int(window)
        self.rows = []

    @property
    def stateful(self):
        return True

    def __call__(self, x, context=None):
        self.rows.append(np.array(x, dtype=np.float64))
        self.rows = self.rows[-self.window:]
        if len(self.rows) < self.window:
            return np.full(len(x), np.nan)
        return np.sum(self.rows, axis=0)

    def get_state(self):
        return {"count": len(self.rows), "rows": [r.copy() for r in self.rows], "window": self.window}

    def set_state(self, state):
        self.rows = [np.array(r) for r in state["rows"]]


class Failing(RotationBase):
    _name = "failing"
    arity = 1

    def __init__(self, at=2, N_alloc=None):
        super().__init__()
        self.at = at
        self.calls = 0

    def __call__(self, x, context=None):
        self.calls += 1
        if context.current_day_index == self.at:
            raise ValueError("bad row")
        return np.array(x, dtype=np.float64)


class RollingReduction:
    """Test reduction with the rolling-statistic call shape: an output buffer
    is required as the second argument."""

    stateful = True

    def __init__(self, window=2, N_alloc=None, A=None, **kwargs):
        self.window = window
        self.calls = []

    def __call__(self, filtration_input, output, signal_pnl=None):
        self.calls.append((filtration_input.copy(), None if signal_pnl is None else signal_pnl.copy()))
        output[:] = np.nansum(filtration_input, axis=0) + (0.0 if signal_pnl is None else signal_pnl.sum())
        return output.copy()

    def get_state(self):
        return {"count": len(self.calls), "window": self.window}

    def set_state(self, state):
        pass


@pytest.fixture
def operator_module(monkeypatch):
    module = types.ModuleType(OPERATOR_MODULE)
    module.RunningSum = RunningSum
    module.Failing = Failing
    module.RollingReduction = RollingReduction
    monkeypatch.setitem(sys.modules, OPERATOR_MODULE, module)
    return module


DATA = [{"name": "data_0", "type": "data"}]
DATA2 = DATA + [{"name": "data_1", "type": "data"}]


@pytest.fixture
def store(operator_module):
    s = FunctionStore()

    def add(name, module, cls, schema, **fields):
        s.add(FunctionEntry(name=name, function_type=fields.pop("function_type", "rotation"),
                            module_path=module, class_name=cls, param_schema=schema, **fields))

    ew = "brindlecap.functions.rotations."
    add("numerical_scale_3108bd", ew + "_kernels_29", "numerical_scale_3108bd",
        DATA + [{"name": "scalar", "type": "float", "default": 0.0}])
    add("numerical_scale_56ff32", ew + "_kernels_29", "numerical_scale_56ff32",
        DATA + [{"name": "scalar", "type": "float", "default": 0.0}])
    add("numerical_combine_d65e04", ew + "_kernels_44", "numerical_combine_d65e04", DATA2)
    add("latitudinal_rank_688068", ew + "_kernels_36", "latitudinal_rank_688068", DATA)
    add("running_sum", OPERATOR_MODULE, "RunningSum",
        DATA + [{"name": "window", "type": "int"}], stateful=True)
    add("failing", OPERATOR_MODULE, "Failing", DATA + [{"name": "at", "type": "int", "default": 2}])
    add("rolling_pool", OPERATOR_MODULE, "RollingReduction",
        [{"name": "signals", "type": "data"}, {"name": "window", "type": "int"}],
        function_type="reduction", stateful=True)
    return s


def random_data(rng, T, N, nan=0.1, inf=0.0):
    x = rng.standard_normal((T, N))
    x[rng.random((T, N)) < nan] = np.nan
    if inf:
        m = rng.random((T, N)) < inf
        x[m] = np.where(rng.random(m.sum()) < 0.5, np.inf, -np.inf)
    return x


def random_universe(rng, T, N):
    u = (rng.random((T, N)) < 0.8).astype(np.float64)
    u[rng.random((T, N)) < 0.05] = np.nan
    return u


@pytest.fixture
def rng():
    return np.random.default_rng(20261217)


@pytest.fixture
def make_context(store):
    def make(features, universe=None, registry=store, **kw):
        names = list(features)
        return fc.EvaluationContext(tuple(features[n] for n in names), {n: i for i, n in enumerate(names)},
                                    registry=registry, universe=universe, **kw)
    return make


@pytest.fixture
def generic_only(monkeypatch):
    """Refuses every fast path, so that a graph runs through the row loop."""
    for name in ("_can_use_leaf_fast_path", "_can_use_simple_rank_fast_path",
                 "_can_use_rank_multiply_fast_path", "_can_use_longitudinal_fast_path"):
        monkeypatch.setattr(fc, name, lambda *a, **k: False)
