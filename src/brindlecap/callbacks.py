"""Announcing library events (a fatal search failure, for one) to the agent.

Each event is appended as one JSON line to `<data_dir>/search-events.jsonl`
(owner-only) and logged; a data directory of None logs only. The file is
not the background worker's `events.jsonl`: the data directory is also the
worker's state directory, and that log holds only the worker's own records.

A search holds its events file open while it runs, with room for its events
set aside on the disk beyond the file's end (`reserve_events`): a search
that ends because the disk is full, or the process out of descriptors, can
still write the event of its end. An event that could not be written all the
same is kept in memory and written before anything else the next time an
event of that data directory is written or a search reserves its file (the
next search on that data directory in the process, before its own).

A data directory moved away under a search keeps its events: they go to the
file the search holds, in the folder wherever it is now, and nothing is made
again at the path the folder had.
"""

from __future__ import annotations

import ctypes
import ctypes.util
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
# Lines of events that could not be written, by the path of their events file,
# oldest first: written before the next event of that file.
_pending: dict = {}
# The events files of the data directories a search has held in this
# process: one gone from its path since is not made again by an event.
_searched: set = set()
# The room set aside for a search's events beyond the end of its file: some
# hundred events' lines.
RESERVED_BYTES = 64 * 1024
_FALLOC_FL_KEEP_SIZE = 0x01
_fallocate = None


def _set_aside(fd: int, length: int) -> None:
    """Blocks for `length` bytes past the end of the file at `fd`, taken now
    while the disk has them, without changing the file's size: appends into
    them need no room of the disk later. Where the system or the file system
    cannot, nothing is set aside."""
    global _fallocate
    if _fallocate is None:
        try:
            libc = ctypes.CDLL(ctypes.util.find_library("c") or None, use_errno=True)
            call = libc.fallocate
            call.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_longlong, ctypes.c_longlong]
            call.restype = ctypes.c_int
            _fallocate = call
        except (OSError, AttributeError):
            _fallocate = False
    if not _fallocate:
        return
    try:
        end = os.fstat(fd).st_size
    except OSError:
        return
    _fallocate(fd, _FALLOC_FL_KEEP_SIZE, end, length)


def _events_path(data_dir) -> str:
    return os.path.join(os.path.expanduser(os.fspath(data_dir)), EVENTS_FILE)


class EventsReserve:
    """The events file of a data directory, held open while a search runs.

    A search that ends because the process is out of descriptors must still
    announce its end; the file could not be opened then. The event is written
    through the file opened beforehand, only when opening it fails for want
    of a descriptor and it is still the file at its path."""

    def __init__(self, path: str, fd: int, directory_id=None):
        self.path = path
        self._fd = fd
        # The data directory it was opened in, by device and inode.
        self._directory = directory_id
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


    def _moved_descriptor(self, path: str):
        """Its descriptor when the folder now at the path of `path`'s
        directory is not the one it was opened in (none is there, or
        another); None otherwise."""
        if self.closed or self._directory is None:
            return None
        try:
            there = os.stat(os.path.dirname(path))
        except (FileNotFoundError, NotADirectoryError):
            return self._fd
        except OSError:
            return None
        return None if (there.st_dev, there.st_ino) == self._directory else self._fd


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
    try:
        there = os.stat(directory)
        directory_id = (there.st_dev, there.st_ino)
    except OSError:
        directory_id = None
    with _lock:
        reserve = EventsReserve(path, fd, directory_id)
        _reserves.setdefault(path, weakref.WeakSet()).add(reserve)
        _searched.add(path)
        # The events an earlier search could not write come first; then the
        # room for this search's own is set aside.
        try:
            _write_pending(path, fd)
        except OSError as exc:
            logger.warning("events of an earlier search not written to %s yet: %s", path, exc)
        _set_aside(fd, RESERVED_BYTES)
    return reserve


def _reserved(path: str):
    """A reserve holding the file at `path` open, with its descriptor; the
    reserve is returned with it so that it is not let go while written."""
    for reserve in list(_reserves.get(path, ())):
        fd = reserve._descriptor_for(path)
        if fd is not None:
            return reserve, fd
    return None, None


def _moved(path: str):
    """A reserve holding the events file of `path` open in a folder that is
    no longer at the data directory's path (moved or removed under the
    search), with its descriptor: the search's events go to the file it
    holds, wherever its folder is now."""
    for reserve in list(_reserves.get(path, ())):
        fd = reserve._moved_descriptor(path)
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
        path = _events_path(data_dir)
        with _lock:
            # Kept first: what of it cannot be written now is written later.
            _pending.setdefault(path, []).append(line.encode("utf-8"))
            gone = False
            try:
                reserve, fd = _moved(path)
                if reserve is not None:
                    _write_pending(path, fd)
                    return record
                # A data directory a search ran on, gone from its path since:
                # it is not made again there (the search's events were its
                # own, in the folder it held), and the event waits for the
                # next search on that path.
                gone = path in _searched and not os.path.isdir(directory)
                if gone:
                    raise OSError(errno.ENOENT, os.strerror(errno.ENOENT), directory)
                os.makedirs(directory, mode=0o700, exist_ok=True)
                _append(path)
            except OSError as exc:
                if exc.errno not in _KEPT_ON and not gone:
                    _drop(path, line)
                    raise
                # The event is not lost: the next write to the file, or the
                # next search on the data directory, writes it first.
                raise OSError(exc.errno, f"{exc.strerror}; the event is kept and written to "
                                         f"{path} by the next search on {directory!r}") from exc
    return record


# Errors of the machine under which an event is kept for a later write.
_KEPT_ON = (errno.ENOSPC, errno.EDQUOT, errno.EMFILE, errno.ENFILE, errno.ENOMEM, errno.EIO)


def _append(path: str) -> None:
    """Writes the lines kept for the events file at `path` (the new event's
    last), through the reserve's descriptor where no new one can be had."""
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
        _write_pending(path, fd)
    finally:
        if reserve is None:
            os.close(fd)


def _drop(path: str, line: str) -> None:
    """The new event's line taken back, written or not, after an error that
    is no want of the machine's (the file refused): it is not kept."""
    lines = _pending.get(path)
    data = line.encode("utf-8")
    if lines and lines[-1] == data:
        lines.pop()
    if not lines:
        _pending.pop(path, None)


def _write_pending(path: str, fd: int) -> None:
    """Writes the lines kept for `path`, oldest first. A line written in
    part keeps its rest, so that the file gets each line whole and once.
    Called with `_lock` held."""
    lines = _pending.get(path)
    while lines:
        written = os.write(fd, lines[0])
        if written < len(lines[0]):
            lines[0] = lines[0][written:]
            continue
        lines.pop(0)
    _pending.pop(path, None)
