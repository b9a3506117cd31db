"""Library-surface event logging.

Every public surface of the library (authentication transport, vault
initialisation, the background worker, ...) reports what happened to it as
named events: one record per event on the standard ``logging`` facility,
under the logger ``brindlecap.library_surface``. The record carries the
surface label, the event name and the structured fields as ``extra`` so a
handler can format or ship them as it likes.
"""

from __future__ import annotations

import logging
from collections.abc import Iterable, Mapping
from typing import Any

__all__ = [
    "LIBRARY_SURFACE_LOGGER_NAME",
    "LIBRARY_SURFACE_SUCCESS_EVENTS",
    "log_library_surface_event",
    "log_library_surface_events",
]

LIBRARY_SURFACE_LOGGER_NAME = "brindlecap.library_surface"

# The events a surface reports when an operation went through: it was asked
# for, and it succeeded.
LIBRARY_SURFACE_SUCCESS_EVENTS = ("requested", "succeeded")

_logger = logging.getLogger(LIBRARY_SURFACE_LOGGER_NAME)
# A library leaves output to the application: without a configured handler the
# events go nowhere rather than to the interpreter's last-resort stderr handler.
_logger.addHandler(logging.NullHandler())

# Events that describe a failure are logged at warning level, the rest at debug
# level so that a library does not chatter on the caller's root logger.
_FAILURE_EVENTS = frozenset({"error", "failed", "failure"})


def _fields(
    sub_service: str | None,
    component: str | None,
    metadata: Mapping[str, Any] | None,
    extra_fields: Mapping[str, Any],
) -> dict[str, Any]:
    fields: dict[str, Any] = {}
    if sub_service is not None:
        fields["sub_service"] = sub_service
    if component is not None:
        fields["component"] = component
    if metadata:
        fields["metadata"] = dict(metadata)
    fields.update(extra_fields)
    return fields


# The search's threads log events outside every template step: the failure
# events are bound to this helper as the module loads, so that a step
# rebinding the module's names changes nothing it reads.
def _level(event: str, _failures=_FAILURE_EVENTS) -> int:
    return logging.WARNING if event in _failures else logging.DEBUG


def log_library_surface_event(
    surface: str,
    event: str,
    *,
    sub_service: str | None = None,
    component: str | None = None,
    metadata: Mapping[str, Any] | None = None,
    **fields: Any,
) -> None:
    """Log one event of a library surface."""
    level = _level(str(event))
    enabled = _logger.isEnabledFor(level)
    if not enabled and (metadata is None or type(metadata) is dict):
        # Nothing is logged and the fields cannot fail to build: they are not
        # built (the transport rule logs two events before every request).
        return
    payload = _fields(sub_service, component, metadata, fields)
    if not enabled:
        return
    _logger.log(
        level,
        "%s: %s %s",
        surface,
        event,
        payload,
        extra={"library_surface": surface, "surface_event": event, "surface_fields": payload},
    )


def log_library_surface_events(
    surface: str,
    events: Iterable[str],
    *,
    sub_service: str | None = None,
    component: str | None = None,
    metadata: Mapping[str, Any] | None = None,
    **fields: Any,
) -> None:
    """Log several events of a library surface, in the given order, with the same fields."""
    for event in events:
        log_library_surface_event(
            surface,
            event,
            sub_service=sub_service,
            component=component,
            metadata=metadata,
            **fields,
        )


def log_library_surface_success(surface: str, _events=LIBRARY_SURFACE_SUCCESS_EVENTS, **fields: Any) -> None:
    """Log a library surface's success events (LIBRARY_SURFACE_SUCCESS_EVENTS,
    as the module loaded them: the transport rule logs them on the search's
    threads, outside every template step) with the same fields."""
    log_library_surface_events(surface, _events, **fields)
