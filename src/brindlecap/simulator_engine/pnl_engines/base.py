"""Base class and contract check of the simulator's PnL engines.

An engine instance is shared by every backtest; everything a stream needs
between rows lives in the state mapping the caller keeps and hands back.
"""

from __future__ import annotations

from typing import Any, Mapping, Optional

from brindlecap.simulator_engine._engine_support import check_engine_contract


class BasePnlEngine:
    """A PnL engine: one row of filled weights and returns in, one row of PnL values out."""

    name: str = ""
    column_labels: tuple[str, ...] = ()
    requires_factor_model: bool = False

    def get_empty_state(self) -> dict:
        """A fresh state for a new stream."""
        return {}

    def get_column_labels(self) -> list[str]:
        return list(self.column_labels)

    def validate_params(self, params: Optional[Mapping[str, Any]]) -> None:
        """Raise ValueError for parameters the engine cannot use."""
        return None

    def get_warmup_rows(self, params: Optional[Mapping[str, Any]] = None) -> int:
        """Rows the engine needs before its output is meaningful."""
        return 0

    def compute_tick(self, filled_weights_row, returns_row, pnl_row, liquidity_rows,
                     universe_row, epochspec, factor_model, state):
        raise NotImplementedError(f"{type(self).__name__}.compute_tick")


_REQUIRED_OPERATIONS = ("compute_tick", "get_empty_state", "get_column_labels",
                        "validate_params", "get_warmup_rows")


def validate_pnl_engine_contract(registered_name: str, engine: Any) -> None:
    """Refuse an engine that the backtest could not drive under `registered_name`."""
    check_engine_contract("PnL", registered_name, engine, _REQUIRED_OPERATIONS, "column_labels")


__all__ = ["BasePnlEngine", "validate_pnl_engine_contract"]
