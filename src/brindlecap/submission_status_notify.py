"""Recording of a polled submission status in the tracking store.

A terminal status (accepted or rejected) sets the row's ``finalized_at``, so
the store stops listing the submission as pending and it is not polled again.
"""

from __future__ import annotations

import logging
import math
from collections.abc import Mapping

from brindlecap.search_tracking import ACCEPTED_STATUSES, TERMINAL_STATUSES

__all__ = ["UnstorableStatusError", "notify_submission_status"]

logger = logging.getLogger(__name__)

_USEFUL = frozenset({"signal_useful", "strategy_useful"})
_NOT_USEFUL = frozenset({"signal_not_useful", "strategy_not_useful"})
# Keys under which a payment record states its amount in USDC; a plain
# "amount" counts only when the record's currency is USDC (or not given).
_USDC_KEYS = ("usdc", "amount_usdc", "payment_usdc")


class UnstorableStatusError(ValueError):
    """A polled answer holds a value the tracking store cannot hold (text with
    a lone surrogate, a number past the float range). Asking again gives the
    same answer, so the caller refuses it instead of counting a failed write."""


def _storable_text(field, value):
    if isinstance(value, str):
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            raise UnstorableStatusError(
                f"{field} holds text that cannot be stored (a lone surrogate)") from None
    return value


def _float_of(field, value):
    try:
        return float(value)
    except OverflowError:
        raise UnstorableStatusError(f"{field} holds a number past the float range") from None


# The polling thread stores a verdict outside every template step: the tables
# these helpers read are bound to them as the module loads (positional
# defaults), so that a step rebinding the module's names changes nothing they
# read, and no method of a value it put there runs on that thread.
def _payment_usdc(payment, _keys=_USDC_KEYS):
    """The payment's amount in USDC, or None when it is not one."""
    value = payment
    if isinstance(payment, Mapping):
        value = next((payment[k] for k in _keys if payment.get(k) is not None), None)
        currency = payment.get("currency")
        if value is None and (currency is None or str(currency).strip().lower() == "usdc"):
            value = payment.get("amount")
    if isinstance(value, bool) or not isinstance(value, (int, float, str)):
        return None
    try:
        number = _float_of("payment", value)
    except UnstorableStatusError:
        raise
    except (TypeError, ValueError):
        return None
    return number if math.isfinite(number) else None


def _useful_flag(status, _useful=_USEFUL, _not_useful=_NOT_USEFUL):
    return 1 if status in _useful else 0 if status in _not_useful else None


def _verdict_word(status, _terminal=TERMINAL_STATUSES, _accepted=ACCEPTED_STATUSES):
    """The word for a terminal status ("accepted" or "rejected"), else None."""
    if status not in _terminal:
        return None
    return "accepted" if status in _accepted else "rejected"


def _finite(field, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    number = _float_of(field, value)
    return number if math.isfinite(number) else None


def notify_submission_status(
    submission_id,
    status,
    *,
    tracker=None,
    data_dir=None,
    is_stats_json=None,
    payment_json=None,
    payment=None,
    rejection_reason=None,
    strategy_signal_pool=None,
    agent_is_correlation=None,
    is_correlation=None,
    is_pnl_mi=None,
    agent_is_pnl_mi=None,
    failure_reason=None,
    failure_detail=None,
    require_tracker=False,
):
    """Store ``status`` (a status text, or None) for ``submission_id``; return
    True when a row was updated.

    Without ``tracker``, a store is opened on ``data_dir`` for this one write
    (unless ``require_tracker`` is true, which refuses). Any failure of the
    write raises, so the caller keeps the submission pending and tries again;
    an answer the store cannot hold raises ``UnstorableStatusError`` before
    anything is written.
    """
    if hasattr(status, "status"):
        status = status.status
    if not isinstance(submission_id, str) or not submission_id:
        raise ValueError("submission_id must be a non-empty string")
    # A service answer without a status (JSON null) is recorded as a poll; the
    # submission stays as it was and is asked about again.
    if status is not None and (not isinstance(status, str) or not status):
        raise ValueError("status must be a non-empty string or None")
    own_tracker = None
    if tracker is None:
        if require_tracker:
            raise ValueError("a tracking store is required to record a submission status")
        if data_dir is None:
            raise ValueError("tracker or data_dir is required to record a submission status")
        from brindlecap.search_tracking import SearchTracker

        tracker = own_tracker = SearchTracker(data_dir)
    try:
        # Everything the store keeps as text is checked before the write, so an
        # answer it cannot hold is refused by name rather than failing inside it.
        _storable_text("status", status)
        _storable_text("is_stats", is_stats_json)
        _storable_text("payment", payment_json)
        figures = {
            "agent_is_correlation": _finite("agent_is_correlation", agent_is_correlation),
            "is_correlation": _finite("is_correlation", is_correlation),
            "is_pnl_mi": _finite("is_pnl_mi", is_pnl_mi),
            "agent_is_pnl_mi": _finite("agent_is_pnl_mi", agent_is_pnl_mi),
            "failure_reason": _storable_text("failure_reason", failure_reason)
            if isinstance(failure_reason, str) else None,
            "failure_detail": _storable_text("failure_detail", failure_detail)
            if isinstance(failure_detail, str) or failure_detail is None else str(failure_detail),
        }
        useful = _useful_flag(status)
        kind = tracker.update_submission_status(
            submission_id,
            status,
            is_stats_json=is_stats_json,
            payment_json=payment_json,
            payment_usdc=_payment_usdc(payment),
            useful_flag=useful,
            rejection_reason=None if rejection_reason is None
            else _storable_text("rejection_reason", str(rejection_reason)),
            strategy_signal_pool=_storable_text("strategy_signal_pool", strategy_signal_pool),
            evaluation_fields={k: v for k, v in figures.items() if v is not None},
        )
    finally:
        if own_tracker is not None:
            own_tracker.close()
    if kind is None:
        logger.warning("submission status %s for unknown submission %s was not recorded", status, submission_id)
        return False
    verdict = _verdict_word(status)
    if verdict is not None:
        logger.info("submission %s finalised as %s (%s)", submission_id, status, verdict)
    return True
