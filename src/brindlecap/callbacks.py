"""Announcing library events (a fatal search failure, for one) to the agent.

Each event is appended as one JSON line to `<data_dir>/search-events.jsonl`
(owner-only) and logged; a data directory of None logs only. The file is
not the background worker's `events.jsonl`: the data directory is also the
worker's state directory, and that log holds only the worker's own records.
"""

from __future__ import annotations

import json
import logging
import os
import threading
import time

__all__ = ["EVENTS_FILE", "emit_event"]

EVENTS_FILE = "search-events.jsonl"
logger = logging.getLogger(__name__)
_lock = threading.Lock()


def emit_event(*, data_dir=None, event_type: str, severity: str = "info", payload=None) -> dict:
    """Record one event; returns the record written."""
    record = {"time": time.time(), "event_type": str(event_type), "severity": str(severity),
              "payload": payload if payload is not None else {}}
    line = json.dumps(record, sort_keys=True, default=str) + "\n"
    level = logging.ERROR if severity in ("fatal", "error") else logging.INFO
    logger.log(level, "event %s (%s): %s", event_type, severity, record["payload"])
    if data_dir:
        directory = os.path.expanduser(os.fspath(data_dir))
        os.makedirs(directory, mode=0o700, exist_ok=True)
        path = os.path.join(directory, EVENTS_FILE)
        flags = os.O_WRONLY | os.O_CREAT | os.O_APPEND | getattr(os, "O_NOFOLLOW", 0)
        with _lock:
            fd = os.open(path, flags, 0o600)
            try:
                os.write(fd, line.encode("utf-8"))
            finally:
                os.close(fd)
    return record
