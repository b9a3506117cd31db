"""Simulator statistic engines and the shared Sharpe helpers.

``STATISTICS_REGISTRY`` maps a check name to an engine instance; the backtest
looks weight-quality and custom-statistic engines up there.
"""

from __future__ import annotations


from brindlecap._figurecalc import compute_sharpe_from_moments, finite_running_mean

from .base import BaseStatistic


def _builtin_engines() -> dict:
    from .heftreview import AbsWeightSumCheck, NonZeroRowsCheck, UniverseCoverageCheck

    from .presets import SharpePreset, SharpeTurnoverPreset

    engines = (AbsWeightSumCheck(), NonZeroRowsCheck(), UniverseCoverageCheck(), SharpePreset(),
               SharpeTurnoverPreset())
    return {engine.name: engine for engine in engines}


STATISTICS_REGISTRY: dict = _builtin_engines()

__all__ = [
    "BaseStatistic",
    "STATISTICS_REGISTRY",
    "compute_sharpe_from_moments",
    "finite_running_mean",
]
