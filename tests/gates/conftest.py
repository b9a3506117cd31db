import dataclasses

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

