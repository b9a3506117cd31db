"""Announcing library events (a fatal search failure, for one) to the agent.

Each event is appended as one JSON line to `<data_dir>/search-events.jsonl`
(owner-only) and logged; a data directory of None logs only. The file is
not the background worker's `events.jsonl`: the data directory is also the
worker's state directory, and that log holds only the worker's own records.
"""

from __future__ import annotations

import errno
import json
import logging
import os
import stat
import threading
import time
import weakref

__all__ = ["EVENTS_FILE", "EventsReserve", "emit_event", "reserve_events"]

EVENTS_FILE = "search-events.jsonl"
logger = logging.getLogger(__name__)
_lock = threading.Lock()
_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_APPEND | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
# The reserves held open, by the path of their events file.
_reserves: dict = {}


def _events_path(data_dir) -> str:
    return os.path.join(os.path.expanduser(os.fspath(data_dir)), EVENTS_FILE)


class EventsReserve:
    """The events file of a data directory, held open while a search runs.

    A search that ends because the process is out of descriptors must still
    announce its end; the file could not be opened then. The event is written
    through the file opened beforehand, only when opening it fails for want
    of a descriptor and it is still the file at its path."""

    def __init__(self, path: str, fd: int):
        self.path = path
        self._fd = fd
        self._closed = weakref.finalize(self, os.close, fd)

    @property
    def closed(self) -> bool:
        return not self._closed.alive

    def close(self) -> None:
        with _lock:
            held = _reserves.get(self.path)
            if held is not None:
                held.discard(self)
                if not held:
                    del _reserves[self.path]
            self._closed()

    def _descriptor_for(self, path: str):
        """Its descriptor when it still holds the file at `path` (looked at
        by path and descriptor, no new descriptor taken); None otherwise."""
        if self.closed:
            return None
        try:
            held = os.fstat(self._fd)
            there = os.stat(path, follow_symlinks=False)
        except OSError:
            return None
        if not stat.S_ISREG(there.st_mode) or (held.st_dev, held.st_ino) != (there.st_dev, there.st_ino):
            return None
        return self._fd


def reserve_events(data_dir):
    """Open the events file of `data_dir` (created owner-only if need be) and
    hold it for the events of a search that may come when no file can be
    opened; None for a data directory of None. `close()` lets it go."""
    if not data_dir:
        return None
    directory = os.path.expanduser(os.fspath(data_dir))
    os.makedirs(directory, mode=0o700, exist_ok=True)
    path = _events_path(data_dir)
    # Not held up by something else at the path (a FIFO without a reader),
    # and only a regular file is held.
    fd = os.open(path, _FLAGS | os.O_NONBLOCK, 0o600)
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        return None
    with _lock:
        reserve = EventsReserve(path, fd)
        _reserves.setdefault(path, weakref.WeakSet()).add(reserve)
    return reserve


def _reserved(path: str):
    """A reserve holding the file at `path` open, with its descriptor; the
    reserve is returned with it so that it is not let go while written."""
    for reserve in list(_reserves.get(path, ())):
        fd = reserve._descriptor_for(path)
        if fd is not None:
            return reserve, fd
    return None, None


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
        path = _events_path(data_dir)
        with _lock:
            reserve = None
            try:
                fd = os.open(path, _FLAGS, 0o600)
            except OSError as exc:
                if exc.errno not in (errno.EMFILE, errno.ENFILE):
                    raise
                reserve, fd = _reserved(path)
                if reserve is None:
                    raise
            try:
                os.write(fd, line.encode("utf-8"))
            finally:
                if reserve is None:
                    os.close(fd)
    return record
