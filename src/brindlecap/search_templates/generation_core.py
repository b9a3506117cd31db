"""Shared pieces of graph generation used by the built-in templates."""

from __future__ import annotations

import dataclasses as _dataclasses
import json as _json
import math as _math

from brindlecap.gui.services.canonical import canonical_graph_string as _canonical_graph_string

#: The family key under which every usable feature is listed; a rotation
#: whose family names no feature family of its own draws from it.
_RANDOM_WEIGHTED_ANY_FEATURE_FAMILY = "*"

#: Rejection reasons of a graph that never reached the backtest: it did not
#: build (a malformed node, an unknown name, an evaluator error). A failure of
#: the search's own machinery ("evaluate_exception") says nothing of the graph.
BUILD_FAILURES = frozenset({"invalid_input", "unknown_function", "evaluate_expression_failed"})


def _feature_family_for_rotation(function_family) -> str:
    """The feature-family key whose features a rotation of this family takes.

    A rotation family takes the features that list it among their
    ``rotation_families``; a rotation without a family takes any feature.
    """
    if isinstance(function_family, str) and function_family:
        return function_family
    return _RANDOM_WEIGHTED_ANY_FEATURE_FAMILY


@_dataclasses.dataclass(frozen=True)
class Outcome:
    """What the search's evaluation said of one graph."""

    passed: bool
    sharpe: float | None
    rejection_reason: str | None
    correlation: float | None

    @property
    def built(self) -> bool:
        return self.rejection_reason not in BUILD_FAILURES


def _finite(value):
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return number if _math.isfinite(number) else None


def _outcome_of_record(record) -> Outcome:
    stats = record.get("stats")
    sharpe = stats.get("sharpe") if isinstance(stats, dict) else getattr(stats, "sharpe", None)
    metrics = record.get("tracking_metric_kwargs")
    correlation = metrics.get("is_correlation") if isinstance(metrics, dict) else None
    reason = record.get("rejection_reason")
    return Outcome(bool(record.get("passed")), _finite(sharpe),
                   None if reason is None else str(reason), _finite(correlation))


def graph_key(graph) -> str:
    """The canonical graph string: one text per distinct graph."""
    return _canonical_graph_string(graph)


class ProposalLedger:
    """The graphs of the search's era that are already spoken for.

    A template proposes each graph at most once per era. What it proposed in
    earlier runs (a restarted template, a restarted process) is read from the
    tracking store, which records every evaluation with its era; what it
    proposes in this run is added as it goes. The store's rows come with
    their outcome, so a template can learn from what earlier runs found.
    """

    def __init__(self, ctx):
        self._seen: set[str] = set()
        #: (graph, Outcome) of the era's evaluations found in the store, oldest first.
        self.history: list = []
        tracker = getattr(ctx, "_tracker", None)
        era = getattr(ctx, "_era_id", None)
        read = getattr(tracker, "era_signal_evaluations", None)
        if era is None or not callable(read):
            return
        for graph_json, passed, sharpe, reason, correlation in read(era):
            # A row that holds no graph (a refused value, a graph that does
            # not parse or walk) is passed by: one bad row must not keep the
            # template from starting for the rest of the era.
            try:
                graph = _json.loads(graph_json)
                if not isinstance(graph, dict):
                    continue
                key = graph_key(graph)
            except Exception:  # noqa: BLE001 - any failure means: not a graph
                continue
            self._seen.add(key)
            self.history.append((graph, Outcome(bool(passed), _finite(sharpe),
                                                None if reason is None else str(reason),
                                                _finite(correlation))))

    def __len__(self) -> int:
        return len(self._seen)

    def claim(self, graph) -> bool:
        """True, once, for a graph not yet proposed in the era."""
        key = graph_key(graph)
        if key in self._seen:
            return False
        self._seen.add(key)
        return True


def outcome_of(ctx, graph) -> Outcome | None:
    """The outcome of `graph`, just evaluated by the search, as the search
    context recorded it; None when the context recorded nothing for it (the
    search was stopping)."""
    record = getattr(ctx, "_last_evaluation_record", None)
    if not isinstance(record, dict) or record.get("graph") is not graph:
        return None
    return _outcome_of_record(record)
