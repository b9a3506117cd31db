"""Base class of the simulator's statistic engines.

An engine is stateless. It offers a whole-matrix face (``compute_historical``,
wrapped by ``compute_batch``) and a streaming face: a value per row
(``compute_tick_value``) folded into an accumulator dictionary that the caller
owns (``get_empty_accumulator``, ``update_accumulator``) and read out by
``finalize``.
"""

from __future__ import annotations

from typing import Any, Mapping


class BaseStatistic:
    """Protocol of a statistic engine; subclasses supply the computations."""

    name: str = ""
    output_names: tuple[str, ...] = ()

    def validate_params(self, params: Mapping[str, Any]) -> None:
        """Raise ValueError for parameters the engine cannot use."""
        return None

    def get_warmup_rows(self, params: Mapping[str, Any]) -> int:
        """Rows the engine needs before its value is meaningful."""
        return 0

    def compute_historical(self, filled_weights: Any, universe: Any, params: Mapping[str, Any]) -> float:
        raise NotImplementedError(f"{type(self).__name__}.compute_historical")

    def compute_tick_value(
        self, filled_row: Any, universe_row: Any, intermediates: dict, params: Mapping[str, Any]
    ) -> float:
        raise NotImplementedError(f"{type(self).__name__}.compute_tick_value")

    def get_empty_accumulator(self, params: Mapping[str, Any]) -> dict:
        raise NotImplementedError(f"{type(self).__name__}.get_empty_accumulator")

    def update_accumulator(self, acc: dict, tick_value: float) -> None:
        raise NotImplementedError(f"{type(self).__name__}.update_accumulator")

    def update_accumulator_for_tick(
        self,
        accumulator: dict,
        filled_row: Any,
        universe_row: Any,
        tick_value: float,
        intermediates: dict,
        params: Mapping[str, Any],
    ) -> None:
        """Fold one row's value; engines that look at the row override this."""
        self.update_accumulator(accumulator, tick_value)

    def finalize(self, acc: dict, row_count: int) -> float:
        raise NotImplementedError(f"{type(self).__name__}.finalize")

    def compute_batch(self, context: Any) -> dict[str, float]:
        params = getattr(context, "params", {})
        value = self.compute_historical(context.filled_weights, context.universe, params)
        return {self.name: float(value)}


__all__ = ["BaseStatistic"]
