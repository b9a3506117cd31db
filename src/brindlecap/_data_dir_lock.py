"""One searching agent per data directory.

Two processes searching on one data directory would both replay its receipt
journal and race for its submission rows. A search handle (and the
background worker, for its whole life) therefore holds an exclusive advisory
lock on `agent.lock` in the data directory; the file holds the holder's pid,
so that a second process is told who is in the way. The kernel drops the
lock when the holder's process ends, however it ends, so a killed agent
never leaves its directory locked. Within one process the hold is counted:
the worker and the search it starts, or a handle and the one replacing it,
share the lock.
"""

from __future__ import annotations

import errno
import os
import stat
import threading

from .errors import DataDirectoryInUseError

__all__ = ["AGENT_LOCK_FILE", "DataDirectoryInUseError", "hold_data_directory", "hold_for_change",
           "unwritable_data_dir_note"]

AGENT_LOCK_FILE = "agent.lock"

try:
    import fcntl
except ImportError:  # a platform without advisory file locks
    fcntl = None


_guard = threading.Lock()
_held: dict = {}  # real path of the directory -> [fd, holds]


# The holder's pid is written over the start of the file, padded to this
# width, so that a longer pid written before leaves no digits behind and the
# file is never truncated.
_PID_WIDTH = 20


_UNWRITABLE = {errno.EROFS: "is on a read-only file system",
               errno.EACCES: "may not be written by this user",
               errno.EPERM: "may not be written by this user"}


def unwritable_data_dir_note(error: BaseException, data_dir) -> str | None:
    """What to say of `error` when it is (or was caused by) a write the data
    directory `data_dir` refused, read-only or not this user's to write: the
    folder, why, and the ways out; None for any other error. The chain is
    followed a few links deep, cause first."""
    try:
        directory = os.path.realpath(os.path.expanduser(os.fspath(data_dir)))
    except (TypeError, ValueError):
        return None
    seen, todo = set(), [error]
    while todo and len(seen) < 16:
        exc = todo.pop(0)
        if exc is None or id(exc) in seen:
            continue
        seen.add(id(exc))
        why = _UNWRITABLE.get(getattr(exc, "errno", None)) if isinstance(exc, OSError) else None
        name = getattr(exc, "filename", None)
        if why is not None and isinstance(name, str):
            place = os.path.realpath(name)
            if place == directory or place.startswith(directory.rstrip(os.sep) + os.sep):
                return (f"the data directory {directory!r} {why}: brindlecap writes its lock, the "
                        "data it syncs and its tracking store there, so nothing runs from it. Make "
                        "it writable, or give the agent a data directory on a writable disk: copy "
                        "its wallet.key into a new folder, then configure(data_dir=...) with that "
                        "folder and register()")
        todo.extend((exc.__cause__, exc.__context__))
    return None


def _holder_pid(fd: int) -> int | None:
    text = os.pread(fd, 32, 0).decode("ascii", "replace").split()
    return int(text[0]) if text and text[0].isdigit() else None


def _lock(directory: str) -> int:
    path = os.path.join(directory, AGENT_LOCK_FILE)
    flags = os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
    try:
        fd = os.open(path, flags, 0o600)
    except OSError as exc:
        # A folder that may not be written (a read-only disk) is said with
        # the folder and the ways out.
        note = unwritable_data_dir_note(exc, directory)
        if note is not None:
            raise type(exc)(exc.errno, f"{exc.strerror}: {path!r}: {note}") from exc
        # The lock file's name taken by something that is no file of ours:
        # said in the agent's words, not as the open's errno.
        try:
            st = os.lstat(path)
        except OSError:
            raise exc from None
        what = ("it is a symbolic link" if stat.S_ISLNK(st.st_mode)
                else "it is a directory" if stat.S_ISDIR(st.st_mode) else "not a regular file")
        raise PermissionError(f"refusing {path!r}: {what}") from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise PermissionError(f"refusing {path!r}: not a regular file")
        # A second name for the file (a hard link planted in the directory)
        # would make the pid written below land in a file elsewhere.
        if st.st_nlink != 1:
            raise PermissionError(f"refusing {path!r}: it has {st.st_nlink} links")
        if hasattr(os, "getuid") and st.st_uid != os.getuid():
            raise PermissionError(f"refusing {path!r}: owned by another user")
        if fcntl is not None:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                raise DataDirectoryInUseError(directory, _holder_pid(fd)) from None
        os.pwrite(fd, str(os.getpid()).ljust(_PID_WIDTH).encode("ascii"), 0)
    except BaseException:
        os.close(fd)
        raise
    return fd


class DataDirectoryHold:
    """This process's use of the lock on one data directory; `release()`
    (or the hold's collection) ends it."""

    def __init__(self, directory: str):
        self.data_dir = directory
        self._released = False

    def release(self) -> None:
        with _guard:
            if self._released:
                return
            self._released = True
            entry = _held.get(self.data_dir)
            if entry is None:
                return
            entry[1] -= 1
            if entry[1] == 0:
                del _held[self.data_dir]
                os.close(entry[0])  # closing the last descriptor drops the lock

    def __del__(self):
        try:
            self.release()
        except Exception:  # noqa: BLE001 - at interpreter exit the kernel drops the lock
            pass

    def __repr__(self) -> str:
        return f"DataDirectoryHold({self.data_dir!r}, released={self._released})"


def hold_data_directory(data_dir) -> DataDirectoryHold:
    """Take (or share, within this process) the lock on `data_dir`;
    `DataDirectoryInUseError` when another process holds it. A directory
    that does not exist holds no state to guard: nothing is made for it
    (the hold then guards nothing)."""
    directory = os.path.realpath(os.path.expanduser(os.fspath(data_dir)))
    if not os.path.isdir(directory):
        hold = DataDirectoryHold(directory)
        hold._released = True
        return hold
    with _guard:
        entry = _held.get(directory)
        if entry is None:
            entry = _held[directory] = [_lock(directory), 0]
        entry[1] += 1
        return DataDirectoryHold(directory)


def hold_for_change(data_dir, change: str) -> DataDirectoryHold:
    """The lock on `data_dir` for the length of a call that gives the
    directory another wallet, key or runtime (`change` says which, naming the
    call): a searching agent of another process there refuses the call, in
    the words search() gives there, before anything is changed; within this
    process the hold is shared. Where no agent has searched there is no lock
    file, and none is made (the folder may be none of the agent's); a lock
    file that cannot be opened as ours guards nothing here, as before:
    search() itself refuses it."""
    directory = os.path.realpath(os.path.expanduser(os.fspath(data_dir)))
    try:
        if os.path.lexists(os.path.join(directory, AGENT_LOCK_FILE)):
            return hold_data_directory(directory)
    except DataDirectoryInUseError as exc:
        raise DataDirectoryInUseError(exc.data_dir, exc.holder_pid, refused=change) from None
    except OSError:
        pass
    hold = DataDirectoryHold(directory)
    hold._released = True
    return hold


def _forget_after_fork() -> None:
    # A forked child inherits the descriptors, not the holds: it closes its
    # copies, so that the lock ends with the process that took it.
    global _guard
    _guard = threading.Lock()
    for fd, _ in _held.values():
        try:
            os.close(fd)
        except OSError:
            pass
    _held.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_after_fork)
