"""Base class and contract check of the simulator's cost engines."""

from __future__ import annotations

from typing import Any, Mapping, Optional

from brindlecap.simulator_engine._engine_support import check_engine_contract


class BaseCostEngine:
    """A cost engine: one row of position changes in, one vector of per-instrument costs out."""

    name: str = ""
    breakdown_labels: tuple[str, ...] = ()

    def get_empty_state(self, n: Optional[int] = None,
                        params: Optional[Mapping[str, Any]] = None) -> dict:
        return {}

    def get_breakdown_labels(self) -> list[str]:
        return list(self.breakdown_labels)

    def validate_params(self, params: Optional[Mapping[str, Any]]) -> None:
        return None

    def get_warmup_rows(self, params: Optional[Mapping[str, Any]] = None) -> int:
        return 0

    def compute_tick(self, filled_weights_row, prev_weights_row, returns_row, universe_row,
                     auxiliary_data, epochspec, state, breakdown=False):
        raise NotImplementedError(f"{type(self).__name__}.compute_tick")


_REQUIRED_OPERATIONS = ("compute_tick", "get_empty_state", "get_breakdown_labels",
                        "validate_params", "get_warmup_rows")


def validate_cost_engine_contract(registered_name: str, engine: Any) -> None:
    """Refuse an engine that the backtest could not drive under `registered_name`."""
    check_engine_contract("Cost", registered_name, engine, _REQUIRED_OPERATIONS, "breakdown_labels")


__all__ = ["BaseCostEngine", "validate_cost_engine_contract"]
