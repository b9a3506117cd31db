"""Verdict records of a candidate's gates, kept in its tracking metrics.

A verdict is a plain JSON-serialisable dictionary so it can be stored beside
the evaluation as it stands.
"""

from __future__ import annotations

__all__ = ["gate_verdict", "not_evaluated_verdict"]


def not_evaluated_verdict() -> dict:
    """The verdict of a gate that was not applied to the candidate."""
    return {"evaluated": False, "passed": None, "reason": None, "value": None, "threshold": None, "detail": None}


def gate_verdict(passed, reason=None, *, value=None, threshold=None, detail=None) -> dict:
    """The verdict of an applied gate: passed or failed, with why."""
    return {
        "evaluated": True,
        "passed": bool(passed),
        "reason": reason,
        "value": value,
        "threshold": threshold,
        "detail": detail,
    }
