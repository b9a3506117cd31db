"""Timing of a candidate's backtest: what the submission reports, and the
process-wide record of the timing sent for each graph."""

from __future__ import annotations

import json
import math
import threading
from collections import OrderedDict

__all__ = [
    "extract_backtest_row_count",
    "extract_max_row_elapsed_seconds",
    "get_recorded_backtest_timing",
    "record_backtest_timing",
]

# One record per submitted graph; the bound keeps a long-running agent from
# growing without limit, dropping the oldest graphs first.
_MAX_RECORDS = 10_000
_records: OrderedDict = OrderedDict()
_lock = threading.Lock()


def extract_backtest_row_count(bt_stats) -> int:
    """The number of time rows the backtest covered."""
    for name in ("processed_weights", "pnl_matrix", "portfolio_returns"):
        array = getattr(bt_stats, name, None)
        shape = getattr(array, "shape", None)
        if shape:
            return int(shape[0])
    raise ValueError("backtest result carries no per-row arrays to count rows from")


def extract_max_row_elapsed_seconds(bt_stats) -> float:
    """The wall-clock seconds of the backtest's slowest row."""
    value = getattr(bt_stats, "max_backtest_row_elapsed_seconds", None)
    if value is None:
        raise ValueError("backtest result has no max_backtest_row_elapsed_seconds")
    seconds = float(value)
    if not math.isfinite(seconds) or seconds < 0.0:
        raise ValueError(f"max_backtest_row_elapsed_seconds is not a usable duration: {value!r}")
    return seconds


def _graph_key(graph) -> str:
    return json.dumps(graph, sort_keys=True, separators=(",", ":"), default=repr)


def get_recorded_backtest_timing(graph):
    """The timing recorded for ``graph``, as a new dictionary, or None."""
    key = _graph_key(graph)
    with _lock:
        record = _records.get(key)
        return None if record is None else dict(record)


def record_backtest_timing(*, graph, frequency, row_count, elapsed_seconds, max_row_elapsed_seconds) -> dict:
    """Record the timing sent with ``graph``; the first record of a graph stays."""
    record = {
        "frequency": frequency,
        "row_count": int(row_count),
        "elapsed_seconds": float(elapsed_seconds),
        "max_row_elapsed_seconds": float(max_row_elapsed_seconds),
    }
    key = _graph_key(graph)
    with _lock:
        existing = _records.get(key)
        if existing is not None:
            return dict(existing)
        _records[key] = record
        while len(_records) > _MAX_RECORDS:
            _records.popitem(last=False)
    return dict(record)
