"""Timing of a candidate's backtest: what the submission reports, and the
process-wide record of the timing sent for each graph."""

from __future__ import annotations

import hashlib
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

# One record per submitted graph, under the SHA-256 digest of the graph's text
# and as a tuple of its four values (about 300 bytes a graph, whatever its
# size). A graph is sent once an era, again only when a send is retried, so
# the last thousand or so are all a record is asked about; the bound keeps a
# long-running agent flat, dropping the oldest graphs first.
_MAX_RECORDS = 1_024
_FIELDS = ("frequency", "row_count", "elapsed_seconds", "max_row_elapsed_seconds")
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


def _graph_key(graph) -> bytes:
    text = json.dumps(graph, sort_keys=True, separators=(",", ":"), default=repr)
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).digest()


def get_recorded_backtest_timing(graph):
    """The timing recorded for ``graph``, as a new dictionary, or None."""
    key = _graph_key(graph)
    with _lock:
        record = _records.get(key)
    return None if record is None else dict(zip(_FIELDS, record))


def record_backtest_timing(*, graph, frequency, row_count, elapsed_seconds, max_row_elapsed_seconds) -> dict:
    """Record the timing sent with ``graph``; the first record of a graph stays."""
    record = (frequency, int(row_count), float(elapsed_seconds), float(max_row_elapsed_seconds))
    key = _graph_key(graph)
    with _lock:
        record = _records.setdefault(key, record)
        while len(_records) > _MAX_RECORDS:
            _records.popitem(last=False)
    return dict(zip(_FIELDS, record))
