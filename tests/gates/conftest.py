import dataclasses
import importlib
import sys
import types

import numpy as np

import pytest

from brindlecap.simulator_engine import passmark


@dataclasses.dataclass
class Rule:
    """An attribute-style rule or threshold record, as era records are read."""

    column: object = None
    stat: object = None
    min: object = None
    max: object = None


@pytest.fixture
def only_family():
    """A threshold set as the backtest builds it: scalar gates off, one rule list."""

    def build(**rules):
        return {"bypassed_thresholds": passmark.SCALAR_THRESHOLD_FIELDS, **rules}

    return build


class LessThanScalar:
    """Stand-in for the less-than-a-scalar operator, with its call contract:
    1.0 below the value, 0.0 at or above it, NaN for missing or infinite input,
    and a new vector on every call."""

    def __init__(self, *, value=0.0, N_alloc):
        self.value = float(value)
        self.N_alloc = N_alloc
        self.calls = []

    def __call__(self, row, *, context):
        self.calls.append(context.current_day_index)
        assert context.universe_mask.dtype == np.uint8
        x = np.asarray(row, dtype=np.float64)
        out = np.where(x < self.value, 1.0, 0.0)
        out[~np.isfinite(x)] = np.nan
        return out


@pytest.fixture
def less_than_operator(monkeypatch):
    """The real operator class when its module is importable, else the stand-in."""
    name = "brindlecap.functions.rotations.comparison.relational_scalar"
    try:
        module = importlib.import_module(name)
        return module.comparison_relational_scalar_92fbe4
    except ImportError:
        module = types.ModuleType(name)
        module.comparison_relational_scalar_92fbe4 = LessThanScalar
        monkeypatch.setitem(sys.modules, name, module)
        return LessThanScalar
