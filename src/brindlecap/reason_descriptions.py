"""Readable and machine-usable descriptions of search error codes and
candidate rejection reasons.

``describe_reason(code)`` returns a mapping with "code", "kind", "rendered"
(a one-line text for people) and "machine" (a mapping whose "action" tells an
automated agent what to do next, plus the metric, value and threshold it was
given).
"""

from __future__ import annotations

import math

__all__ = ["describe_reason", "ACTIONS"]

#: What an agent should do about a reason: change the candidate, sync the
#: era's data again, fix its own set-up, retry later, or nothing.
ACTIONS = ("revise_candidate", "resync", "fix_setup", "retry_later", "none")

_ERROR_CODES = {
    "NOT_AUTHENTICATED": ("The agent is not authenticated with the platform.", "fix_setup"),
    "RUNTIME_BOOTSTRAP_FAILED": ("The local runtime could not be started from the cached credentials.", "fix_setup"),
    "DATA_DIR_REQUIRED": ("No data directory is configured.", "fix_setup"),
    "OUT_OF_MEMORY": ("There is not enough free memory to run a search.", "fix_setup"),
    "DISK_FULL": ("The disk holding the data directory is full or almost full.", "fix_setup"),
    "NAMED_UNIVERSE_UNAVAILABLE": ("No named universe was chosen for the search.", "fix_setup"),
    "EVALUATION_DB_UNAVAILABLE": ("The local evaluation database is not available.", "fix_setup"),
    "EPOCHSPEC_UNAVAILABLE": ("The era configuration has not been synced yet.", "resync"),
    "VOCABULARY_UNAVAILABLE": ("The universe's vocabulary has not been synced yet.", "resync"),
    "EVALUATION_RUNTIME_UNAVAILABLE": ("The local evaluation runtime is not available.", "fix_setup"),
    "NO_ACTIVE_SEARCH": ("No search is running.", "none"),
    "BACKGROUND_TASK_FAILED": ("The search's background work failed and the search stopped.", "fix_setup"),
    "DATABASE_WRITE_FAILED": ("An evaluation could not be written to the local database.", "retry_later"),
    "DATABASE_UNREADABLE": ("The local tracking store is damaged or is no SQLite database.", "fix_setup"),
    "DATABASE_LOCKED": ("Another connection held a write lock on the local tracking store for too long.", "fix_setup"),
    "AGENT_DATA_DAMAGED": ("A file of the agent's own data stayed damaged and the search stopped.", "resync"),
}

_REJECTION_REASONS = {
    "agent_pool_pnl_sync_missing": ("The selected pool's found signals have not been synced.", "resync"),
    "missing_is_correlation": ("The correlation with the pool could not be computed.", "resync"),
    "missing_is_pnl_mi": ("The marginal improvement over the pool could not be computed.", "resync"),
    "correlation_exceeded": ("The candidate is too correlated with the pool's found signals.", "revise_candidate"),
    "pnl_mi_below_threshold": ("The candidate improves the pool by less than the threshold.", "revise_candidate"),
    "pnl_mi_non_positive": ("The candidate does not improve the pool.", "revise_candidate"),
    "invalid_weights": ("The candidate's weights could not be judged.", "revise_candidate"),
    "thresholds_failed": ("The candidate failed the era's gates.", "revise_candidate"),
}


def _number_text(value) -> str:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    return f"{value:.6g}"


# The search describes a rejected candidate's reason on its worker threads,
# outside every template step: the tables are bound to this helper as the
# module loads, so that a step rebinding the module's names changes nothing
# it reads (an entry changed in a table itself still counts).
def _reason_table(kind, _codes=_ERROR_CODES, _reasons=_REJECTION_REASONS):
    return _codes if kind == "error_code" else _reasons


def describe_reason(reason, kind="error_code", *, metric=None, value=None, threshold=None) -> dict:
    """Describe an error code (the default kind) or a rejection reason."""
    code = "" if reason is None else str(reason)
    table = _reason_table(kind)
    known = table.get(code)
    if known is not None:
        text, action = known
    elif kind == "error_code":
        text = f"The search failed ({code or 'unknown error'})."
        action = "fix_setup"
    else:
        # Gate reasons are built from metric names ("<column>_sharpe_below_min",
        # "liquidity_<name>_above_max", ...): any of them means the candidate
        # itself fell short, so the agent should try another one.
        text = "The candidate was rejected: " + (code.replace("_", " ") if code else "unknown reason") + "."
        action = "revise_candidate"
    if metric is not None:
        text += f" {metric} = {_number_text(value)}"
        if threshold is not None:
            text += f" (threshold {_number_text(threshold)})"
        text += "."
    return {
        "code": code,
        "kind": kind,
        "rendered": text,
        "machine": {"action": action, "metric": metric, "value": value, "threshold": threshold},
    }
