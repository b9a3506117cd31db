"""The retry policy of data syncs and the scope that can cancel its waits.

`SyncBackoffPolicy().delay_seconds(attempt)` is an exponential wait with
jitter; `sleep(seconds)` waits it out in short slices. Inside a
`backoff_context(...)` scope (the background worker holds one around its
registration and search) every wait checks the scope's `stop_requested`
between slices and raises `SyncBackoffCancelled` once a stop was asked for,
and the wait is announced in the scope's `sync-progress.json` so a status
snapshot can show that the sync is backing off, and for how long.
"""

from __future__ import annotations

import contextlib
import json
import os
import random
import threading
import time
import warnings
from collections.abc import Callable

from ._local_state_permissions import open_private_regular

__all__ = ["SyncBackoffCancelled", "SyncBackoffPolicy", "active_backoff_scope", "backoff_context"]

PROGRESS_FILE = "sync-progress.json"


class SyncBackoffCancelled(Exception):
    """A back-off wait was cancelled because a stop was requested."""


class _Scope:
    def __init__(self, data_dir, surface: str, stop_requested: Callable[[], bool] | None):
        self.data_dir = None if data_dir is None else os.fspath(data_dir)
        self.surface = str(surface)
        self.stop_requested = stop_requested
        self.attempt = 0

    def cancelled(self) -> bool:
        return bool(self.stop_requested is not None and self.stop_requested())


# Scopes are per thread: a scope entered by the worker's main thread governs
# the waits made on that thread (its registration and the search's pre-start
# sync), never a wait of an unrelated thread. A process-wide fallback lets a
# scope reach the sync manager's own threads too.
_local = threading.local()
_process_scopes: list[_Scope] = []
_process_lock = threading.Lock()


def active_backoff_scope() -> _Scope | None:
    stack = getattr(_local, "stack", None)
    if stack:
        return stack[-1]
    with _process_lock:
        return _process_scopes[-1] if _process_scopes else None


@contextlib.contextmanager
def backoff_context(data_dir=None, surface: str = "library", stop_requested=None):
    """A scope within which back-off waits can be cancelled by `stop_requested()`."""
    if stop_requested is not None and not callable(stop_requested):
        raise TypeError("stop_requested must be a callable without arguments")
    scope = _Scope(data_dir, surface, stop_requested)
    stack = getattr(_local, "stack", None)
    if stack is None:
        stack = _local.stack = []
    stack.append(scope)
    with _process_lock:
        _process_scopes.append(scope)
    try:
        yield scope
    finally:
        stack.remove(scope)
        with _process_lock:
            _process_scopes.remove(scope)


def atomic_write_bytes(path, data: bytes, mode: int = 0o600) -> None:
    """Replace `path` with `data` so that a crash leaves the old file or the
    new one: temporary file (never through a link), fsync, rename, directory fsync."""
    path = os.fspath(path)
    tmp = f"{path}.{os.getpid()}.{threading.get_ident()}.part"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_NOFOLLOW", 0), mode)
    try:
        with os.fdopen(fd, "wb") as handle:
            handle.write(data)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    fsync_directory(os.path.dirname(path) or ".")


def fsync_directory(path) -> None:
    """Make a rename in `path` durable (best effort where directories cannot sync)."""
    with contextlib.suppress(OSError):
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def write_progress(data_dir, record: dict) -> None:
    """Replace `sync-progress.json` in `data_dir` atomically (owner-only).

    The folder must exist (its owner made it, owner-only): a sync still
    retrying after the agent's folder was removed gets FileNotFoundError and
    does not bring the folder back, with the default permissions at that."""
    data = (json.dumps(record, sort_keys=True, allow_nan=False) + "\n").encode("utf-8")
    atomic_write_bytes(os.path.join(os.fspath(data_dir), PROGRESS_FILE), data)


def read_progress(data_dir) -> dict:
    path = os.path.join(os.fspath(data_dir), PROGRESS_FILE)
    try:
        with open_private_regular(path) as handle:
            value = json.loads(handle.read().decode("utf-8"))
    except (OSError, ValueError):
        return {}
    except RecursionError:
        warnings.warn(f"state file {path!r} is nested too deeply to parse; it is read as empty",
                      RuntimeWarning, stacklevel=2)
        return {}
    return value if isinstance(value, dict) else {}


class SyncBackoffPolicy:
    """Exponential back-off: base × factor^attempt, capped, with jitter.

    With `random_fraction` r the wait is spread over [1 − jitter·(1 − 2r)]
    times the nominal wait; r = 0.5 gives the nominal wait itself, the value a
    status display shows as "expected".
    """

    SLICE_SECONDS = 0.05

    def __init__(self, base_seconds: float = 1.0, factor: float = 2.0, max_seconds: float = 60.0,
                 jitter: float = 0.25):
        if not base_seconds >= 0 or not factor >= 1 or not max_seconds >= 0 or not 0 <= jitter <= 1:
            raise ValueError("back-off needs base >= 0, factor >= 1, max >= 0 and 0 <= jitter <= 1")
        self.base_seconds = float(base_seconds)
        self.factor = float(factor)
        self.max_seconds = float(max_seconds)
        self.jitter = float(jitter)

    def delay_seconds(self, attempt, random_fraction: float | None = None) -> float:
        attempt = max(0, int(attempt))
        nominal = min(self.max_seconds, self.base_seconds * self.factor ** min(attempt, 64))
        r = random.random() if random_fraction is None else min(1.0, max(0.0, float(random_fraction)))
        return max(0.0, nominal * (1.0 - self.jitter * (1.0 - 2.0 * r)))

    def sleep(self, seconds, sleep=time.sleep, *, attempt: int | None = None,
              progress_dir=None) -> None:
        """Wait `seconds` through `sleep`; inside a cancellable scope the wait
        is cut into slices and raises `SyncBackoffCancelled` on a stop.

        The wait is announced in `sync-progress.json` of `progress_dir`, or of
        the scope's directory, as phase "backoff" with the attempt number."""
        seconds = max(0.0, float(seconds))
        scope = active_backoff_scope()
        if scope is not None and scope.cancelled():
            raise SyncBackoffCancelled(f"{scope.surface}: back-off cancelled before waiting")
        if scope is not None:
            scope.attempt = scope.attempt + 1 if attempt is None else int(attempt)
        directory = progress_dir if progress_dir is not None else (scope and scope.data_dir)
        if directory:
            record = read_progress(directory)
            record.update({"phase": "backoff", "updated_at": time.time(),
                           "backoff": {"attempt": (attempt if attempt is not None
                                                   else scope.attempt if scope is not None else 1),
                                       "wait_seconds": seconds,
                                       "surface": scope.surface if scope is not None else "sync",
                                       "until": time.time() + seconds}})
            with contextlib.suppress(OSError):
                write_progress(directory, record)
        if scope is None:
            sleep(seconds)
            return
        # The wait is counted in the slices handed to `sleep`, not on a clock,
        # so a caller's own sleep function decides how long it really takes.
        left = seconds
        while True:
            if scope.cancelled():
                raise SyncBackoffCancelled(f"{scope.surface}: back-off cancelled by a stop request")
            if left <= 0:
                return
            step = min(self.SLICE_SECONDS, left)
            sleep(step)
            left -= step
