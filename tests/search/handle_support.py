"""Building search handles for the handle tests.

The handle's neighbours in the search module (the search context, the
submission and polling loops, the queue's lease-column checks) land from other
branches. Where the real one is not in the module yet, a small stand-in is put
in its place for the test's duration; where it is, the real one is used.
"""

from __future__ import annotations

import threading
import time
import types

import wait_support
from entry_support import load_legacy

L = load_legacy()


class ContextDouble:
    """Stands in for the search context: hands each graph to the test's
    `evaluate` hook and records failed evaluations."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.records = []
        self._vocabulary_loaded_sha = kwargs.get("vocabulary_loaded_sha")

    def evaluate(self, expr):
        self.kwargs["bt"].evaluate_expression(expr)

    def _safe_record(self, graph, passed, **kwargs):
        self.kwargs["tracker"].records.append((graph, passed, kwargs))

    def _refresh_vocabulary_after_freshness(self, runtime, loaded_sha=None):
        self._vocabulary_loaded_sha = loaded_sha


def _waiting_loop(self):
    stop = self._stop_event
    while not stop.is_set():
        stop.wait(0.01)


def install_neighbours(monkeypatch):
    """Neighbour names that are not built yet, for the test's duration."""
    if not hasattr(L, "SearchContext"):
        monkeypatch.setattr(L, "SearchContext", ContextDouble, raising=False)
    cls = L._SearchHandleImpl
    for name, fn in {
        "_submission_loop": _waiting_loop,
        "_polling_loop": _waiting_loop,
        "_flush_pending_receipt_finalizations": lambda self: True,
        "_ensure_submission_claim_columns": lambda self: False,
        "_ensure_retry_claim_columns": lambda self: False,
    }.items():
        if not hasattr(cls, name):
            monkeypatch.setattr(cls, name, fn, raising=False)


class Tracker:
    """A tracking store without a database: records what the handle tells it."""

    def __init__(self):
        self.active = []
        self.records = []

    def set_search_active(self, flag):
        self.active.append(flag)


class Backtester:
    """An evaluation adapter that declares neither vault operation; a test
    watches (or fails) the evaluations through `evaluate`."""

    def __init__(self, evaluate=None):
        self.evaluate = evaluate

    def evaluate_expression(self, graph, **kwargs):
        if self.evaluate is not None:
            self.evaluate(graph)


def era_config(**fields):
    from search_context_support import THRESHOLDS

    base = dict(era_number=3, market_id=1, max_depth=4.0, thresholds=dict(THRESHOLDS),
                named_universe="u1",
                signal_pools=[{"pool_id": "p1", "name": "p1", "is_correlation_threshold": 0.5,
                               "is_pnl_mi_threshold": 0.0, "found_signal_ids": [],
                               L._FOUND_SIGNAL_MEMBERSHIP_CONFIRMED_FIELD: True}],
                evaluated_pnl_columns=["gross_returns"], frequency="1d",
                transform_pipeline_config=[{"name": "normalization", "options": ["rescale"],
                                            "default": "rescale"}])
    base.update(fields)
    return types.SimpleNamespace(**base)


def obf():
    return types.SimpleNamespace(get_vocabulary=lambda: {"features": [], "functions": []})


def build(template, *, n_jobs=1, tracker=None, sync_mgr=None, bt=None, era_cfg=None,
          auth=None, data_dir=None):
    return L._SearchHandleImpl(
        template=template, n_jobs=n_jobs, tracker=tracker if tracker is not None else Tracker(),
        sync_mgr=sync_mgr, bt=bt if bt is not None else Backtester(), obf=obf(),
        era_cfg=era_cfg if era_cfg is not None else era_config(),
        auth_mock=auth if auth is not None else types.SimpleNamespace(wallet_secret=b"k" * 32),
        data_dir=data_dir, search_named_universe="u1", signal_pool_id="p1")


def handle_threads(handle):
    """Every thread the handle has started, listed or replaced."""
    found = list(handle._worker_threads)
    for name in ("_supervisor_thread", "_era_thread", "_submission_thread", "_polling_thread"):
        t = getattr(handle, name)
        if t is not None:
            found.append(t)
    return found


def wait_until(predicate, timeout=wait_support.DEADLINE, progress=None):
    """Whether `predicate()` holds before the deadline (see wait_support),
    looked at every 10 ms."""
    return bool(wait_support.wait(predicate, timeout=timeout, step=0.01, progress=progress))


def endless(ctx):
    """A template that never runs out, of graphs the search takes in (a value
    that is no graph is refused and logged before any evaluation)."""
    i = 0
    while True:
        i += 1
        yield {"type": "feature", "node": f"x{i}"}


__all__ = ["L", "threading"]
