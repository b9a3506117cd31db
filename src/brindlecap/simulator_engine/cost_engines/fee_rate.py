"""Flat fee cost engine: a fixed rate on every traded unit of weight."""

from __future__ import annotations

import math

import numpy as np

from brindlecap.functions._typed_shapes import CostResult
from brindlecap.simulator_engine.cost_engines.base import BaseCostEngine
from brindlecap.simulator_engine.motorspecs import register_engine

_DEFAULT_RATE = 0.001


def _rate_of(params) -> float:
    rate = (params or {}).get("rate", _DEFAULT_RATE)
    try:
        value = float(rate)
    except (TypeError, ValueError):
        raise ValueError(f"fee_rate 'rate' must be a number, got {rate!r}") from None
    if not math.isfinite(value) or value < 0.0:
        raise ValueError(f"fee_rate 'rate' must be a finite number >= 0, got {rate!r}")
    return value


@register_engine(
    registered_name="fee_rate",
    display_label="Fee Rate",
    engine_type="cost",
    default_params={"rate": _DEFAULT_RATE},
)
class FeeRateCostEngine(BaseCostEngine):
    """Cost of a row: rate x |position change| per instrument."""

    name = "fee_rate"
    breakdown_labels = ("fee",)

    def validate_params(self, params):
        _rate_of(params)

    def get_empty_state(self, n=None, params=None):
        # The entry's own parameters travel with the state, so that two
        # entries of this engine in one era each charge their own rate.
        state = {"tick_count": 0}
        if params is not None:
            state["rate"] = _rate_of(params)
        return state

    def compute_tick(self, filled_weights_row, prev_weights_row, returns_row, universe_row,
                     auxiliary_data, epochspec, state, breakdown=False):
        if state is None:
            state = self.get_empty_state()
        if "rate" not in state:
            params = {}
            for entry in getattr(epochspec, "cost_engines", None) or ():
                if getattr(entry, "registered_name", None) == self.name:
                    params = getattr(entry, "params", None) or {}
                    break
            state["rate"] = _rate_of(params)
        change = np.abs(np.asarray(filled_weights_row, dtype=np.float64)
                        - np.asarray(prev_weights_row, dtype=np.float64))
        costs = change * state["rate"]
        state["tick_count"] = int(state.get("tick_count", 0)) + 1
        if breakdown:
            return CostResult(total=costs, breakdown={"fee": costs.copy()}), state
        return CostResult(total=costs), state


__all__ = ["FeeRateCostEngine"]
