"""Records refused operator state restores."""

from __future__ import annotations

import logging

_logger = logging.getLogger("brindlecap.function_state_restore")


def log_function_state_restore_rejected(error) -> None:
    # "message" is reserved on log records, so the error text travels as error_message.
    _logger.warning(
        "function_state_restore_rejected",
        extra={
            "function_name": getattr(error, "function_name", None),
            "expected_function_version": getattr(error, "expected_function_version", None),
            "state_type": getattr(error, "state_type", None),
            "reason": getattr(error, "reason", None),
            "error_message": str(error),
        },
    )
