"""Base class and contract check of the simulator's cost engines."""

from __future__ import annotations

from typing import Any, Mapping, Optional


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
    if not isinstance(registered_name, str) or not registered_name:
        raise ValueError("Cost engine registered_name must be a non-empty string")
    for operation in _REQUIRED_OPERATIONS:
        if not callable(getattr(engine, operation, None)):
            raise TypeError(
                f"Cost engine '{registered_name}' must provide a callable {operation}()")
    name = getattr(engine, "name", "")
    if name != registered_name:
        raise ValueError(
            f"Cost engine '{registered_name}' has name {name!r}; the name must equal the "
            "registered name")
    labels = getattr(type(engine), "breakdown_labels", ())
    if not isinstance(labels, tuple) or not all(isinstance(label, str) for label in labels):
        raise TypeError(f"Cost engine '{registered_name}' breakdown_labels must be a tuple of str")


__all__ = ["BaseCostEngine", "validate_cost_engine_contract"]
