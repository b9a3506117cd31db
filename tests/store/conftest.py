import sys
import types

import pytest


# Other test areas take the PostgreSQL fixtures from this file; they are
# defined once, in tests/postgres_cluster.py, and loaded by tests/conftest.py.
_pg = sys.modules["brindlecap_tests_postgres_cluster"]
postgres_dsn = _pg.postgres_dsn
postgres_db = _pg.postgres_db

# ---------------------------------------------------------------- operator classes

OPERATOR_MODULE = "brindlecap_store_test_operators"


def _operator_module():
    from brindlecap.functions.rotations._boilerplate import RotationBase

    module = types.ModuleType(OPERATOR_MODULE)

    class Scaled(RotationBase):
        """Declares N_alloc: the store's column count reaches it."""

        _name = "scaled"
        arity = 1

        def __init__(self, factor=1.0, N_alloc=None):
            super().__init__(N_alloc=N_alloc)
            self.factor = factor
            self.given_n_alloc = N_alloc

    class Fixed(RotationBase):
        """Takes no N_alloc and collects no further keywords."""

        _name = "fixed"
        arity = 1

        def __init__(self, window):
            super().__init__()
            self.window = window

    class Picky(RotationBase):
        """Collects further keywords but refuses a bad window itself."""

        _name = "picky"
        arity = 1

        def __init__(self, window, **kwargs):
            if window > 100:
                raise TypeError("window too large")
            super().__init__(**kwargs)
            self.window = window
            self.extra = kwargs

    class Running(RotationBase):
        """A stateful operator whose state is a running total."""

        _name = "running"
        arity = 1

        def __init__(self, window, N_alloc=None):
            super().__init__(N_alloc=N_alloc)
            self.window = window
            self.total = 0.0

        def set_state(self, state):
            self.total = float(state["total"])

    class Pool:
        """A reduction: takes the signal count A as well as N_alloc."""

        def __init__(self, window=20, invert=True, N_alloc=None, A=None, **kwargs):
            self.window, self.invert, self.N_alloc, self.A, self.extra = window, invert, N_alloc, A, kwargs

    class Gather:
        """An aggregation records what it was given."""

        def __init__(self, **kwargs):
            self.kwargs = kwargs

    for cls in (Scaled, Fixed, Picky, Running, Pool, Gather):
        setattr(module, cls.__name__, cls)
    return module


@pytest.fixture
def operator_module(monkeypatch):
    module = _operator_module()
    monkeypatch.setitem(sys.modules, OPERATOR_MODULE, module)
    return module


@pytest.fixture
def store(operator_module):
    """A small store over the test operator classes, with N_alloc 500 and A 3."""
    from brindlecap.opshelf import FunctionEntry, FunctionStore

    s = FunctionStore(N_alloc=500, A=3)

    def add(name, cls, function_type="rotation", **fields):
        s.add(FunctionEntry(name=name, function_type=function_type, module_path=OPERATOR_MODULE,
                            class_name=cls, **fields))

    add("scaled", "Scaled", param_schema=[{"name": "data_0", "type": "data"},
                                          {"name": "factor", "type": "float", "default": 1.0}])
    add("fixed", "Fixed", param_schema=[{"name": "window", "type": "int"}])
    add("picky", "Picky", param_schema=[{"name": "window", "type": "int"}])
    add("running", "Running", stateful=True, function_version=2,
        param_schema=[{"name": "window", "type": "int", "min": 1, "max": 50}])
    add("pool", "Pool", function_type="reduction", stateful=True,
        param_schema=[{"name": "window", "type": "int", "default": 20}])
    add("gather", "Gather", function_type="aggregation")
    add("filter", "Gather", function_type="filtration",
        param_schema=[{"name": "k", "type": "int"}])
    return s
