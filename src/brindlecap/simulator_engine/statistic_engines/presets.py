"""Scoring presets: statistic engines whose ``compute`` turns a result column's
figures into one score (the era's quality-score and objective presets)."""

from __future__ import annotations

import math

from .base import BaseStatistic


def _finite(value) -> float:
    value = float(value)
    return value if math.isfinite(value) else 0.0


class SharpePreset(BaseStatistic):
    """The column's annualised Sharpe ratio."""

    name = "sharpe"
    output_names = ("sharpe",)

    def compute(self, sharpe, avg_turnover, annualized_return, drawdown, abs_weight_sum_mean):
        return _finite(sharpe)


class SharpeTurnoverPreset(BaseStatistic):
    """The Sharpe ratio discounted by trading: sharpe / (1 + average turnover),
    so that two columns of equal Sharpe rank the cheaper one to run higher."""

    name = "sharpe_turnover"
    output_names = ("sharpe_turnover",)

    def compute(self, sharpe, avg_turnover, annualized_return, drawdown, abs_weight_sum_mean):
        turnover = max(_finite(avg_turnover), 0.0)
        return _finite(sharpe) / (1.0 + turnover)


__all__ = ["SharpePreset", "SharpeTurnoverPreset"]
