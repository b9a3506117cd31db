"""Search settings that may sit in settings.yaml beside the feature-rotation keys."""

from __future__ import annotations

REQUIRED_SEARCH_KNOBS = frozenset(
    {
        "batch_size",
        "process_count",
        "improvement_rounds",
        "search_time_budget_seconds",
    }
)
