"""Search analytics: evaluation counts per signal pool of an era.

The search context gives its template these figures when the tracking store
cannot produce them itself. Pool configurations come from the era
configuration; a malformed pool list is an error, never an empty snapshot.
"""

from __future__ import annotations

from collections.abc import Mapping

from brindlecap._reservoirtag import resolve_reservoirtag
from brindlecap.search_tracking import SearchStats as SearchStatsResult

__all__ = ["SearchAnalytics", "SearchStatsResult", "_resolve_pool_configs"]


def _field(source, name):
    if isinstance(source, Mapping):
        return source.get(name)
    value = getattr(source, name, None)
    if value is None:
        raw = getattr(source, "_data", None)
        if isinstance(raw, Mapping):
            value = raw.get(name)
    return value


def _resolve_pool_configs(options):
    """The era's signal pools as (pool id, pool entry) pairs, in era order."""
    if not isinstance(options, Mapping):
        raise ValueError("analytics options must be a mapping holding 'epochspec'")
    pools = _field(options.get("epochspec"), "signal_pools")
    if pools is None:
        return []
    if not isinstance(pools, (list, tuple)):
        raise ValueError("signal_pools must be a list of pool entries")
    configs = []
    for pool in pools:
        if not isinstance(pool, Mapping) and not hasattr(pool, "__dict__"):
            raise ValueError(f"signal_pools entry must be a mapping or record, got {type(pool).__name__}")
        configs.append((resolve_reservoirtag(pool, "signal").selected_pool_id, pool))
    return configs


class SearchAnalytics:
    """Evaluation counts of the configured pools, read from the tracking database."""

    def __init__(self, tracker, pool_configs):
        self._tracker = tracker
        self._pool_ids = [pool_id for pool_id, _ in pool_configs]

    def get_search_stats(self) -> SearchStatsResult:
        counts = {}
        conn = getattr(self._tracker, "_conn", None)
        if conn is not None:
            cursor = conn.execute(
                "SELECT signal_pool_id, COUNT(*), SUM(passed_thresholds) FROM signal_evaluations "
                "GROUP BY signal_pool_id"
            )
            counts = {pool: (int(n), int(passed or 0)) for pool, n, passed in cursor.fetchall()}
        rows = []
        for pool_id in self._pool_ids:
            n, passed = counts.get("" if pool_id is None else str(pool_id), (0, 0))
            rows.append({"signal_pool_id": pool_id, "evaluations": n, "passed": passed})
        return SearchStatsResult(total_evaluations=sum(r["evaluations"] for r in rows), rows=rows)
