"""Fixtures for the search-context tests.

The context reads its neighbours' names (era readers, records, queue and
client-manifest helpers, the runtime's pool and manifest helpers) from the
search module at call time. Where a neighbouring area has not landed yet,
`legacy` installs a small stand-in written from what those areas promise,
for the duration of one test; a real name is never replaced.
"""

from __future__ import annotations

import dataclasses
import json
import logging
import math
import queue
import sqlite3
import threading
from collections.abc import Mapping
from types import SimpleNamespace
from typing import Any, Optional

import numpy
import pytest

import types

import brindlecap._runtime as runtime_module
from brindlecap import _reservoirtag
from entry_support import load_legacy

# The module loads once the runtime names it imports exist; the entry's
# helper puts stand-ins there while the runtime has not landed.
legacy_module = load_legacy()
MEMBERSHIP = legacy_module._FOUND_SIGNAL_MEMBERSHIP_CONFIRMED_FIELD


# ---------------------------------------------------------------- stand-ins


def _epochspec_field(epochspec, name, default=None):
    if epochspec is None:
        value = None
    elif isinstance(epochspec, dict):
        value = epochspec.get(name)
    else:
        value = getattr(epochspec, name, None)
    if value is None:
        raw = epochspec if isinstance(epochspec, dict) else getattr(epochspec, "_data", None)
        return (raw if isinstance(raw, dict) else {}).get(name, default)
    return value


def _pool_field(pool, name, default=None):
    if isinstance(pool, dict):
        return pool.get(name, default)
    return getattr(pool, name, default)


def _signal_pools_from_epochspec(epochspec):
    pools = _epochspec_field(epochspec, "signal_pools", None)
    return list(pools) if isinstance(pools, (list, tuple)) else []


def _reservoirtag_name(pool, kind="signal"):
    return _reservoirtag.reservoirtag_name(pool, kind)


def _reservoirtag_lookup_names(pool, kind="signal"):
    return list(_reservoirtag.reservoirtag_lookup_names(pool, kind))


def _first_signal_pool_id_from_epochspec(epochspec):
    for key in ("signal_pool_name", "signal_pool_id"):
        value = legacy_module._epochspec_lookup(epochspec, key)
        if isinstance(value, str) and value:
            return value
    pool = _reservoirtag.selected_signal_pool_from_epochspec(epochspec)
    return None if pool is None else _reservoirtag_name(pool, "signal")


def _pool_pnl_lookup_name_from_config_entry(pool):
    return _reservoirtag_name(pool, "signal")


def _is_database_write_exception(exc):
    if isinstance(exc, (OSError, sqlite3.Error)):
        return True
    if (getattr(type(exc), "__module__", "") or "").startswith("psycopg2"):
        return True
    return "connection already closed" in str(exc).lower()


def _search_vocabulary_relative_path(named_universe):
    return "features/" + str(named_universe) + "/vocabulary.json"


def _guard_snapshot(guard, universe):
    if guard is None or not universe:
        return None
    return getattr(guard, "snapshot", None)


def _runtime_guard_loaded_search_vocabulary_sha(guard, universe):
    snapshot = _guard_snapshot(guard, universe)
    if snapshot is None:
        return None
    return (getattr(snapshot, "loaded_data_artifact_shas", None) or {}).get(_search_vocabulary_relative_path(universe))


def _runtime_guard_has_pending_search_vocabulary(guard, universe):
    snapshot = _guard_snapshot(guard, universe)
    if snapshot is None:
        return False
    return _search_vocabulary_relative_path(universe) in (getattr(snapshot, "pending_data_artifact_shas", None) or {})


class SearchError(Exception):
    def __init__(self, error_code, recovery_advice, message, status=None):
        super().__init__(message)
        self.error_code, self.recovery_advice, self.message, self.status = error_code, recovery_advice, message, status


def _refresh_search_vocabulary_from_disk(data_dir, named_universe, runtime=None, backtester=None):
    if not data_dir or not named_universe:
        raise legacy_module.SearchError(
            "VOCABULARY_UNAVAILABLE", "Run search() after data sync completes.",
            "search() cannot refresh vocabulary without a data directory and named_universe.")
    from pathlib import Path

    return json.loads((Path(data_dir) / _search_vocabulary_relative_path(named_universe)).read_text())


def _tracker_uses_persistent_store(tracker):
    return getattr(tracker, "_conn", None) is not None


def _json_safe(value):
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: _json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_safe(v) for v in value]
    return value


def _serialize_submission_payload(payload):
    return json.dumps(_json_safe(payload), sort_keys=True, default=str, allow_nan=False)


def _annotate_submission_client_manifest(payload, sync_mgr):
    get_manifest = getattr(sync_mgr, "get_manifest", None)
    manifest = get_manifest() if callable(get_manifest) else None
    fields = {k: manifest[k] for k in ("client_manifest_version", "client_manifest_market_id",
                                        "client_manifest_era_number") if isinstance(manifest, dict) and k in manifest}
    payload.update(fields)
    return bool(fields)


def _records():
    @dataclasses.dataclass
    class BacktestResult:
        """Result from expression evaluation."""

        expression: dict = dataclasses.field(default_factory=dict)
        passed: bool = False
        stats: Any = None
        pnl_matrix: Any = None
        per_column_stats: Optional[dict] = None
        portfolio_returns: Any = None
        processed_weights: Any = None
        mi_score: Optional[float] = None
        mi_passed: Optional[bool] = None
        stats_verdict: Optional[dict] = None
        correlation_verdict: Optional[dict] = None
        mi_verdict: Optional[dict] = None
        submitted: bool = False
        structural_failed: bool = False

    @dataclasses.dataclass
    class _AnalyticsSnapshot:
        total_evaluations: int = 0
        rows: list = dataclasses.field(default_factory=list)

    class AgentPoolPnlSyncMissingError(ValueError):
        """Raised when selected found-pool membership has not been synced."""

    return BacktestResult, _AnalyticsSnapshot, AgentPoolPnlSyncMissingError


def _stand_ins():
    from brindlecap._evaluation_verdicts import gate_verdict, not_evaluated_verdict
    from brindlecap._gainuplift import empty_pool_pnl_mi
    from brindlecap._graph_complexity import measure_graph_complexity
    from brindlecap._passmark import SCALAR_THRESHOLD_FIELDS, evaluate_passmark
    from brindlecap._submitted_stats_payload import SubmittedStatsPayloadError, build_submitted_stats_from_backtest
    from brindlecap.errors import SdkRuntimeNotReadyError
    from brindlecap.reason_descriptions import describe_reason
    from brindlecap.search_tracking import BacktestStats

    result, snapshot, missing = _records()
    names = dict(
        logger=logging.getLogger("brindlecap.search_templates._legacy"),
        BacktestResult=result, _AnalyticsSnapshot=snapshot, AgentPoolPnlSyncMissingError=missing,
        SearchError=SearchError, SdkRuntimeNotReadyError=SdkRuntimeNotReadyError,
        _BacktestStats=BacktestStats, evaluate_passmark=evaluate_passmark,
        SCALAR_THRESHOLD_FIELDS=SCALAR_THRESHOLD_FIELDS,
        _POOL_METRIC_THRESHOLD_SET={"bypassed_thresholds": SCALAR_THRESHOLD_FIELDS},
        _gate_verdict=gate_verdict, _not_evaluated_verdict=not_evaluated_verdict,
        describe_reason=describe_reason, empty_pool_pnl_mi=empty_pool_pnl_mi,
        measure_graph_complexity=measure_graph_complexity,
        SubmittedStatsPayloadError=SubmittedStatsPayloadError,
        build_submitted_stats_from_backtest=build_submitted_stats_from_backtest,
        _reservoirtag_lookup_names=_reservoirtag_lookup_names, _reservoirtag_name=_reservoirtag_name,
        _resolve_shared_reservoirtag=_reservoirtag.resolve_reservoirtag,
        _shared_selected_signal_pool_from_epochspec=_reservoirtag.selected_signal_pool_from_epochspec,
    )
    for fn in (_epochspec_field, _pool_field, _signal_pools_from_epochspec, _first_signal_pool_id_from_epochspec,
               _pool_pnl_lookup_name_from_config_entry, _is_database_write_exception,
               _search_vocabulary_relative_path, _runtime_guard_loaded_search_vocabulary_sha,
               _runtime_guard_has_pending_search_vocabulary, _refresh_search_vocabulary_from_disk,
               _tracker_uses_persistent_store, _serialize_submission_payload, _annotate_submission_client_manifest):
        names[fn.__name__] = fn
    return names


def _found_signal_file_entries(manifest):
    files = manifest.get("files") if isinstance(manifest, Mapping) else None
    for path, entry in (files.items() if isinstance(files, Mapping) else ()):
        if isinstance(path, str) and isinstance(entry, Mapping) and \
                str(entry.get("kind", "")).lower() == "found_signal_is_pnl":
            yield entry


def _signal_pool_entries(manifest):
    pools = manifest.get("pools") if isinstance(manifest, Mapping) else None
    if not isinstance(pools, Mapping):
        return []
    for key in ("signal", "signals", "signal_pools"):
        if key in pools:
            found = pools[key]
            return list(found.values()) if isinstance(found, Mapping) else list(found or [])
    return []


def _manifest_has_found_signal_membership(manifest):
    if not isinstance(manifest, Mapping):
        return False
    if isinstance(manifest.get("found_signals"), Mapping) or any(True for _ in _found_signal_file_entries(manifest)):
        return True
    return any(isinstance(e, Mapping) and "found_signal_ids" in e for e in _signal_pool_entries(manifest))


def _manifest_found_signal_ids_by_pool(manifest):
    out = {}

    def add(pool, sid):
        if isinstance(pool, str) and pool and isinstance(sid, str) and sid and sid not in out.setdefault(pool, []):
            out[pool].append(sid)

    for entry in _found_signal_file_entries(manifest):
        add(entry.get("signal_pool_name"), entry.get("signal_id"))
    for entry in _signal_pool_entries(manifest):
        if not isinstance(entry, Mapping):
            continue
        name = next((entry.get(k) for k in ("signal_pool_name", "signal_pool_id", "id", "name") if entry.get(k)), None)
        ids = entry.get("found_signal_ids")
        for sid in [ids] if isinstance(ids, str) else (ids or []):
            add(name, sid)
    return out


# Pool-identity helpers of the runtime: a plain Python function in their
# place is a stand-in of the loader, not the runtime's own.
_RUNTIME_POOL_HELPERS = ("_reservoirtag_lookup_names", "_reservoirtag_name")


@pytest.fixture
def legacy(monkeypatch):
    for name, value in _stand_ins().items():
        current = getattr(legacy_module, name, None)
        stand_in = name in _RUNTIME_POOL_HELPERS and isinstance(current, types.FunctionType)
        if current is None or stand_in:
            monkeypatch.setattr(legacy_module, name, value, raising=False)
    for fn in (_manifest_has_found_signal_membership, _manifest_found_signal_ids_by_pool):
        if not hasattr(runtime_module, fn.__name__):
            monkeypatch.setattr(runtime_module, fn.__name__, fn, raising=False)
    return legacy_module


# ---------------------------------------------------------------- era and context


THRESHOLDS = {"sharpe_min": 0.5, "turnover_max": 2.0, "delta_exposure_max": 0.5, "max_weight_max": 0.2,
              "abs_weight_sum_mean_min": 0.5}


def era(*, found=(), confirmed=True, corr=0.5, mi=0.0, **extra):
    pool = {"name": "p1", "is_correlation_threshold": corr, "is_pnl_mi_threshold": mi, "found_signal_ids": list(found)}
    if confirmed:
        pool[MEMBERSHIP] = True
    spec = {"era_number": 3, "signal_pools": [pool], "thresholds": dict(THRESHOLDS),
            "evaluated_pnl_columns": ["gross_returns"], "frequency": "1d"}
    spec.update(extra)
    return spec


def result(*, sharpe=1.0, passed=True, per_column=None, **attrs):
    """A backtest result whose statistics pass the default thresholds unless told otherwise."""
    base = dict(passed=passed, sharpe=sharpe, turnover=0.5, delta_exposure=0.0, max_weight=0.05,
                abs_weight_sum_mean=1.0, max_backtest_row_elapsed_seconds=0.001, per_column_stats={"gross_returns_sharpe": sharpe} if per_column is None
                else per_column, pnl_matrix=numpy.array([[0.01], [0.02], [-0.01]]), portfolio_returns=None)
    base.update(attrs)
    return SimpleNamespace(**base)


class Backtester:
    """Evaluator-backtester stand-in whose answers a test sets."""

    def __init__(self, answer=None, *, raises=None, expression_raises=None, corr=None, mi=None):
        self.answer = answer if answer is not None else result()
        self.raises, self.expression_raises = raises, expression_raises
        self.calls = []
        if corr is not None:
            self.compute_correlation_per_pool = lambda name, col, ids, t: corr
        if mi is not None:
            self.compute_mi_per_pool = lambda name, col, ids, t: (mi, True)

    def evaluate_expression(self, graph, *, metaparameters=None, named_universe=None):
        self.calls.append(("evaluate_expression", graph, metaparameters, named_universe))
        if self.expression_raises:
            raise self.expression_raises

    def run_backtest(self, graph, *, metaparameters=None, named_universe=None, return_series=False):
        self.calls.append(("run_backtest", graph, return_series))
        if self.raises:
            raise self.raises
        return self.answer(graph) if callable(self.answer) else self.answer


class Recorder:
    """Tracking store stand-in for the cases the real store cannot make (a write error, a None id)."""

    def __init__(self, data_dir=None, fail=None, eval_id=7):
        self._data_dir = data_dir
        self.fail, self.eval_id = fail, eval_id
        self.records, self.enqueued, self.metrics = [], [], []

    def get_search_stats(self):
        return {"total": 0}

    def record_signal_evaluation(self, *args, **kwargs):
        if self.fail is not None:
            raise self.fail
        self.records.append((args, kwargs))
        return self.eval_id

    def enqueue_submission(self, *args):
        self.enqueued.append(args)


def context(legacy, tracker, bt=None, *, spec=None, **kw):
    return legacy.SearchContext(
        {"functions": [{"name": "rank"}, {"name": "ts_mean"}]}, "u1", {"lookback": 20}, 4, tracker, None,
        bt or Backtester(), epochspec=spec if spec is not None else era(), **kw)


GOOD = {"type": "rotation", "node": "rank", "children": [{"type": "feature", "node": "close"}]}


def handle_objects():
    return dict(submission_queue=queue.Queue(), tracker_write_lock=threading.RLock(),
                submission_wakeup=threading.Event(), stop_event=threading.Event(),
                replacement_abort_event=threading.Event(), submission_owner="owner-1")
