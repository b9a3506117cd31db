"""The tracking counts behind the background worker's status.

Opening the store creates (or completes) the tracking schema from the DDL
module alone, so the status of a worker that has not searched yet reads
zeros rather than failing on missing tables.
"""

from __future__ import annotations

from brindlecap._tracking_db import open_tracking_database

__all__ = ["LocalServerStore", "make_store", "COUNT_KEYS"]

#: The keys of ``status_counts()``, in the order the status snapshot lists them.
COUNT_KEYS = (
    "total_evaluated",
    "successful_evaluations",
    "failed_evaluations",
    "timed_out_evaluations",
    "passed_evaluations",
    "rejected_evaluations",
    "submission_queued",
    "submission_pending",
    "submission_accepted",
    "submission_rejected",
    "submission_retrying",
    "signals_found",
    "signals_submitted",
    "actual_earnings",
)

_ACCEPTED = ("signal_found", "signal_useful", "strategy_found", "strategy_useful")
_REJECTED = (
    "signal_is_rejected", "signal_not_useful", "signal_os_failed", "signal_server_side_error",
    "signal_useful_transition_failed", "strategy_is_rejected", "strategy_not_useful", "strategy_os_failed",
    "strategy_server_side_error", "strategy_useful_transition_failed",
)
# Rejection reasons of candidates whose evaluation did not complete, as
# opposed to ones that completed and fell short of a gate (whose reasons name
# the gate, "thresholds_failed" among them).
_TIMEOUT_REASONS = ("evaluation_timeout", "expression_timeout", "backtest_timeout")
_FAILED_REASONS = (
    "invalid_input", "unknown_function", "evaluate_expression_failed", "backtester_unavailable",
    "backtest_failed", "sdk_runtime_not_ready",
)


def _marks(values):
    return ", ".join("?" for _ in values)


class LocalServerStore:
    def __init__(self, root):
        self._db = open_tracking_database(root)
        self._conn = self._db.conn

    def _scalar(self, sql, params=()):
        value = self._conn.execute(sql, params).fetchone()[0]
        return 0 if value is None else value

    def status_counts(self) -> dict:
        """Evaluation and submission counts over both submission types."""
        counts = dict.fromkeys(COUNT_KEYS, 0)
        counts["actual_earnings"] = 0.0
        with self._db.lock:
            for kind in ("signal", "strategy"):
                evaluations = f"{kind}_evaluations"
                total = int(self._scalar(f"SELECT COUNT(*) FROM {evaluations}"))
                timed_out = int(self._scalar(
                    f"SELECT COUNT(*) FROM {evaluations} WHERE passed_thresholds = 0 AND rejection_reason IN "
                    f"({_marks(_TIMEOUT_REASONS)})", _TIMEOUT_REASONS))
                failed = int(self._scalar(
                    f"SELECT COUNT(*) FROM {evaluations} WHERE passed_thresholds = 0 AND rejection_reason IN "
                    f"({_marks(_FAILED_REASONS)})", _FAILED_REASONS))
                passed = int(self._scalar(f"SELECT COUNT(*) FROM {evaluations} WHERE passed_thresholds = 1"))
                counts["total_evaluated"] += total
                counts["timed_out_evaluations"] += timed_out
                counts["failed_evaluations"] += failed
                counts["successful_evaluations"] += total - timed_out - failed
                counts["passed_evaluations"] += passed
                counts["rejected_evaluations"] += total - passed
                counts["submission_queued"] += int(self._scalar(f"SELECT COUNT(*) FROM {kind}_submission_queue"))
                counts["submission_retrying"] += int(self._scalar(f"SELECT COUNT(*) FROM {kind}_submission_retry"))
                status = f"{kind}_submission_status"
                counts["submission_pending"] += int(self._scalar(
                    f"SELECT COUNT(*) FROM {status} WHERE finalized_at IS NULL"))
                counts["submission_accepted"] += int(self._scalar(
                    f"SELECT COUNT(*) FROM {status} WHERE status IN ({_marks(_ACCEPTED)})", _ACCEPTED))
                counts["submission_rejected"] += int(self._scalar(
                    f"SELECT COUNT(*) FROM {status} WHERE status IN ({_marks(_REJECTED)})", _REJECTED))
                counts["actual_earnings"] += float(self._scalar(f"SELECT SUM(payment_usdc) FROM {status}"))
            counts["signals_found"] = int(self._scalar(
                "SELECT COUNT(*) FROM signal_submission_status WHERE status IN (?, ?)",
                ("signal_found", "signal_useful")))
            counts["signals_submitted"] = int(self._scalar(
                "SELECT COUNT(*) FROM signal_evaluations WHERE submitted = 1"))
        return counts

    def close(self) -> None:
        self._db.close()


def make_store(root) -> LocalServerStore:
    """The store of the state directory ``root`` (or of ``BRINDLECAP_DB_URL``)."""
    return LocalServerStore(root)
