"""The statistics block a candidate's submission carries ("is_stats").

The signal service refuses any statistics holding a non-finite number, so the
block is built from finite values only: a headline figure that is missing or
not finite refuses the whole block (the candidate is rejected locally with the
refusal's reason), an optional figure that is not finite is left out.
"""

from __future__ import annotations

import math
from collections.abc import Mapping

__all__ = ["SubmittedStatsPayloadError", "build_submitted_stats_from_backtest"]

#: Headline figures: (payload key, attribute names on the statistics record,
#: per-column statistic suffix). Every one must be a finite number.
_REQUIRED = (
    ("sharpe", ("sharpe",), "_sharpe"),
    ("turnover", ("turnover", "avg_turnover"), None),
    ("delta_exposure", ("delta_exposure",), None),
    ("max_weight", ("max_weight",), None),
    ("abs_weight_sum_mean", ("abs_weight_sum_mean",), None),
)

_OPTIONAL = (
    ("returns", ("returns",), "_returns"),
    ("drawdown", ("drawdown",), "_drawdown"),
    ("quality_score", ("quality_score",), "_quality_score"),
    ("long_count", ("long_count",), None),
    ("short_count", ("short_count",), None),
)


class SubmittedStatsPayloadError(ValueError):
    """The backtest result cannot be turned into submitted statistics."""

    def __init__(self, reason: str, message: str = ""):
        super().__init__(message or reason)
        self.reason = reason


def _finite(value):
    if type(value) not in (int, float):
        return None
    try:
        number = float(value)
    except OverflowError:
        return None
    return number if math.isfinite(number) else None


def _lookup(stats, per_column: Mapping, column: str, names, suffix):
    # The primary column's own figure is what the era judges, so it wins over
    # a top-level attribute of the same name.
    if suffix is not None and column:
        key = column + suffix
        if key in per_column:
            return per_column[key]
    for name in names:
        value = getattr(stats, name, None) if stats is not None else None
        if value is not None:
            return value
    return None


def _plain_table(table) -> bool:
    """A figures' table of plain tuples and texts, as the module writes it:
    reading one runs no code of anyone's class."""
    return type(table) is tuple and all(
        type(row) is tuple and len(row) == 3 and type(row[0]) is str
        and type(row[1]) is tuple and all(type(name) is str for name in row[1])
        and (row[2] is None or type(row[2]) is str)
        for row in table)


# The search builds the block on its worker threads, outside every template
# step. A table replaced on the module is what runs, as long as it is a plain
# one; anything else put in its place (a template step's object whose
# iteration is its own code) is passed over for the table the module made as
# it loaded.
def build_submitted_stats_from_backtest(bt_stats, primary_column, _required=_REQUIRED,
                                        _optional=_OPTIONAL, _ns=globals()) -> dict:
    """Build the submitted statistics of a backtest result.

    ``primary_column`` is the era's primary evaluation PnL column; its
    per-column figures supply the Sharpe ratio, returns, drawdown and quality
    score. Raises ``SubmittedStatsPayloadError`` whose ``reason`` is
    "submitted_stats_missing" or "submitted_stats_non_finite".
    """
    column = str(primary_column or "")
    per_column = getattr(bt_stats, "per_column_stats", None)
    if type(per_column) is not dict and not isinstance(per_column, Mapping):
        per_column = {}
    stats = getattr(bt_stats, "stats", None)
    if stats is None:
        stats = bt_stats
    required, optional = _ns.get("_REQUIRED"), _ns.get("_OPTIONAL")
    if not _plain_table(required):
        required = _required
    if not _plain_table(optional):
        optional = _optional
    payload = {}
    for key, names, suffix in required:
        raw = _lookup(stats, per_column, column, names, suffix)
        if raw is None:
            raise SubmittedStatsPayloadError("submitted_stats_missing", f"backtest result has no {key}")
        value = _finite(raw)
        if value is None:
            raise SubmittedStatsPayloadError(
                "submitted_stats_non_finite", f"backtest {key} is not a finite number: {raw!r}"
            )
        payload[key] = value
    for key, names, suffix in optional:
        value = _finite(_lookup(stats, per_column, column, names, suffix))
        if value is not None:
            payload[key] = value
    columns = {}
    for name, raw in per_column.items():
        value = _finite(raw)
        if isinstance(name, str) and value is not None:
            columns[name] = value
    payload["per_column_stats"] = columns
    payload["pnl_column"] = column
    return payload
