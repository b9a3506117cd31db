"""Private directories and files in the data directory.

Everything here is readable by its owner only. A path that is a symbolic
link, or that belongs to another user, is refused: state files are written by
the agent for the agent, and following a planted link would let someone else
choose where our keys and tokens land.
"""

from __future__ import annotations

import itertools
import os
import re
import stat
from pathlib import Path

from . import _private_files
from ._data_dir_lock import AGENT_LOCK_FILE

__all__ = ["AGENT_STATE_NAMES", "DATA_DIR_MARK", "agent_owned_name", "ensure_private_dir",
           "open_private_regular", "read_private_text", "touch_private", "write_text_private", "refuse_link",
           "PrivatePathError"]

_DIR_MODE = 0o700
# Written into every data directory the agent creates. An existing directory
# is the agent's own only when it carries this mark: any other (a home
# directory, /etc, a folder the user shares) keeps its mode, whatever the
# agent is asked to do there.
DATA_DIR_MARK = ".brindlecap-data-dir"

# What the agent itself keeps in its data directory, directly under it. A
# synced file never takes one of these names: the platform's data would
# replace the wallet identity, the user's settings, the tracking database, a
# receipt of the submission journal or the background worker's state.
# Compared without case, since the data directory may sit on a file system
# that ignores it. Each name also owns its side files (below), so a writer
# that names a temporary or a backup after its file needs no entry of its own.
AGENT_STATE_NAMES = frozenset({
    # identity, the session and the user's settings
    "wallet.key", "instance-key", "settings.yaml",
    # the tracking store (SQLite and its side files) and the receipt journal
    "tracking.db", "tracking.db-wal", "tracking.db-shm", "tracking.db-journal",
    "submission_receipts_pending", "tracking-store-ids.json",
    # the search and the background worker
    AGENT_LOCK_FILE, "last-evaluation-attempt.json", "search-events.jsonl",
    "background.pid", "background.lock", "heartbeat.json", "status.json", "events.jsonl",
    "worker.log",
    # the sync's own bookkeeping
    "manifest.json", "sync-progress.json", ".sync-commit.json", ".sync.lock",
    DATA_DIR_MARK,
})
# Names the agent makes in any folder: the verified private copies of runtime
# modules, and the package's own import name, which a file lying in a folder
# on the import path would shadow.
_OWNED_PREFIXES = (".brindlecap-runtime-", "brindlecap.")
_OWNED_COMPONENTS = frozenset({"brindlecap"})
# The side files' prefixes of every own name, for one startswith (the search
# checks the synced paths of every candidate).
_SIDE_FILE_PREFIXES = tuple(sorted(prefix for name in AGENT_STATE_NAMES
                                   for prefix in (name + ".", "." + name + ".")))


# The test of the agent's own names itself (`agent_owned_name(relative_path)`:
# the agent's own name that the data-directory path, "/"-separated, would
# take over, or None when it takes over none) is the native one, made here,
# as the package loads, from copies of the names above: the first part
# casefolded when it is a state name, an archived worker log ("worker-*.log",
# alone) or a side file of a state name; else the first part, casefolded,
# that is an owned component or starts with an owned prefix. What it decides
# is held in the native module: rebinding the names above afterwards (or
# putting something else in what they hold) changes nothing it answers, and
# no method of a value put there runs when it is asked. The search asks it
# outside every template step (for each file its report of a template's
# error would read a line from), where a template's code must never run.
agent_owned_name = _private_files.agent_name_test(AGENT_STATE_NAMES, _SIDE_FILE_PREFIXES,
                                                  _OWNED_PREFIXES, _OWNED_COMPONENTS, "worker-", ".log")


_FILE_MODE = 0o600


class PrivatePathError(PermissionError):
    """A path that must hold private state is a link or not ours."""


def _check_owned(st: os.stat_result, path) -> None:
    if hasattr(os, "getuid") and st.st_uid != os.getuid():
        raise PrivatePathError(f"refusing {os.fspath(path)!r}: owned by another user")


def refuse_link(path) -> Path:
    """The expanded path, refused when it is a symbolic link."""
    target = Path(os.path.expanduser(os.fspath(path)))
    if target.is_symlink():
        raise PrivatePathError(f"refusing {os.fspath(target)!r}: it is a symbolic link")
    return target


def _needs_mode(st: os.stat_result, target, is_kind, kind: str, mode: int) -> bool:
    """Check what an existing private path is and who owns it; True when its
    permission bits still have to be narrowed to ``mode``."""
    if not is_kind(st.st_mode):
        raise PrivatePathError(f"refusing {os.fspath(target)!r}: not a {kind}")
    _check_owned(st, target)
    return stat.S_IMODE(st.st_mode) != mode


def ensure_private_dir(path) -> Path:
    """Create the directory (its parents too), owner-only and marked as the
    agent's own. An existing directory is narrowed to owner-only only when it
    carries the mark: the agent changes no directory it did not make."""
    target = refuse_link(path)
    try:
        target.mkdir(mode=_DIR_MODE, parents=True)
    except FileExistsError:
        st = os.lstat(target)
        if not stat.S_ISDIR(st.st_mode):
            raise PrivatePathError(f"refusing {os.fspath(target)!r}: not a directory") from None
        if os.path.lexists(target / DATA_DIR_MARK):
            if _needs_mode(st, target, stat.S_ISDIR, "directory", _DIR_MODE):
                os.chmod(target, _DIR_MODE)
        return target
    # mkdir applies the umask, which can only narrow 0700.
    touch_private(target / DATA_DIR_MARK)
    return target


def _refuse_unless_regular(target: Path, links_by_name: bool = False) -> None:
    """Refuse an existing path that is not a regular file of ours: a device,
    FIFO, socket, folder or link is never written over or replaced. With
    ``links_by_name`` a link is refused as a link (what refuse_link says),
    from the same lstat."""
    try:
        st = os.lstat(target)
    except FileNotFoundError:
        return
    if links_by_name and stat.S_ISLNK(st.st_mode):
        raise PrivatePathError(f"refusing {os.fspath(target)!r}: it is a symbolic link")
    if not stat.S_ISREG(st.st_mode):
        raise PrivatePathError(f"refusing {os.fspath(target)!r}: not a regular file")
    _check_owned(st, target)


def touch_private(path) -> Path:
    """Make sure the file exists, owner-only; an existing file keeps its content."""
    target = refuse_link(path)
    _refuse_unless_regular(target)
    # Non-blocking, so that a FIFO put there after the check cannot hang the
    # open; what was opened is checked again below.
    flags = (os.O_WRONLY | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
             | getattr(os, "O_NONBLOCK", 0))
    try:
        fd = os.open(target, flags, _FILE_MODE)
    except OSError as exc:
        if target.is_symlink():
            raise PrivatePathError(f"refusing {os.fspath(target)!r}: it is a symbolic link") from exc
        raise
    try:
        if _needs_mode(os.fstat(fd), target, stat.S_ISREG, "regular file", _FILE_MODE):
            os.fchmod(fd, _FILE_MODE)
    finally:
        os.close(fd)
    return target


def open_private_regular(path):
    """The regular file opened for reading in binary; a link, FIFO, device or
    socket is refused (`PrivatePathError`) without being read or waited on."""
    flags = (os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
             | getattr(os, "O_NONBLOCK", 0))
    target = Path(os.path.expanduser(os.fspath(path)))
    try:
        fd = os.open(target, flags)
    except OSError as exc:
        if target.is_symlink():
            raise PrivatePathError(f"refusing {os.fspath(target)!r}: it is a symbolic link") from exc
        raise
    handle = os.fdopen(fd, "rb")
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        handle.close()
        raise PrivatePathError(f"refusing {os.fspath(target)!r}: not a regular file")
    return handle


def read_private_text(path) -> str:
    """The whole UTF-8 text of a regular file; a link, FIFO, device or socket
    is refused (`PrivatePathError`) without being read or waited on."""
    with open_private_regular(path) as handle:
        return handle.read().decode("utf-8")


def _fsync_dir(directory: Path) -> None:
    try:
        fd = os.open(directory, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


_temporary_serial = itertools.count()
_TEMPORARY_FLAGS = (os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0)
                    | getattr(os, "O_CLOEXEC", 0))


# The start of the temporary names of each (directory, name), by process: a
# path joined and formatted anew for every write cost more than the rest of
# the name. A forked child has another process id, so it makes its own.
_TEMPORARY_PREFIXES: dict = {}


def _temporary_name(directory, name: str) -> str:
    pid = os.getpid()
    key = (directory, name, pid)
    prefix = _TEMPORARY_PREFIXES.get(key)
    if prefix is None:
        prefix = os.path.join(directory, f".{name}.{pid}-")
        if len(_TEMPORARY_PREFIXES) >= _TARGETS_KEPT:
            _TEMPORARY_PREFIXES.clear()
        _TEMPORARY_PREFIXES[key] = prefix
    return f"{prefix}{next(_temporary_serial)}.tmp"


def _new_temporary(directory: Path, name: str) -> tuple[int, str]:
    """A new owner-only file ".<name>.<process>-<serial>.tmp" in `directory`,
    opened for writing: unique to this process without tempfile's random
    names (a search writes some files twice per candidate), about as long,
    and made exclusively, so nothing that was there is ever opened."""
    while True:
        tmp_name = _temporary_name(directory, name)
        try:
            return os.open(tmp_name, _TEMPORARY_FLAGS, _FILE_MODE), tmp_name
        except FileExistsError:
            continue


# The target of each path text written lately: its Path, the Path's text, its
# name and its directory's text. A search writes its attempt marker twice per
# candidate, and parsing the path into a Path and back into text again and
# again cost more than the rest of the write's Python. A text that begins with
# "~" is expanded anew every time (the home directory may change).
_TARGETS: dict = {}
_TARGETS_KEPT = 64


# The search writes its attempt marker through the two functions below on its
# worker threads, outside every template step: what they keep and write by
# (the table above and its bound, the mode, the native writer, the error) is
# bound to them as the module loads, as their defaults, which no template
# step may replace. A template that rebinds the module's names to values of
# its own (a dict or an int of a class of its own) changes nothing they use,
# and no method of such a value runs on those threads. The serial is the
# module's at each call (the agent's own code may start it anew) while it is
# a plain counter, whose next value no code of anyone's computes; anything
# else put there is passed over for the counter the module started with.
def _target_of(path, _targets=_TARGETS, _kept=_TARGETS_KEPT) -> tuple:
    raw = os.fspath(path)
    cacheable = type(raw) is str and not raw.startswith("~")
    if cacheable:
        known = _targets.get(raw)
        if known is not None:
            return known
    target = Path(os.path.expanduser(raw))
    known = (target, os.fspath(target), target.name, os.fspath(target.parent))
    if cacheable:
        if len(_targets) >= _kept:
            _targets.clear()
        _targets[raw] = known
    return known


def _write_unflushed(path, text, _write=_private_files.write_private_unflushed, _mode=_FILE_MODE,
                     _first_serial=_temporary_serial, _counter=itertools.count, _resolve=_target_of,
                     _refused=PrivatePathError):
    # The same checks, names and exchange as write_text_private's in one
    # native call, its system calls without the interpreter lock.
    serial = _temporary_serial
    if type(serial) is not _counter:
        serial = _first_serial
    return _write(path, text, _mode, serial, _resolve, _refused)


def write_text_private(path, text: str, *, durable: bool = True) -> Path:
    """Replace the file's whole content with ``text`` (UTF-8), owner-only.

    The text goes to a temporary file in the same directory, is flushed to
    disk and renamed over the target, so a crash leaves either the old or the
    new content, never a mix.

    ``durable=False`` keeps the temporary file and the mode but skips both
    fsyncs: the content then survives a crash of the process (the kernel
    still holds it) but not of the machine. For files rewritten many times a
    second whose only reader is the next process on the same boot. Such a
    write trades names with the old file in one step instead of renaming
    over it: a filesystem that guards replace-by-rename (ext4's default)
    writes the new file's data out at once when it replaces another file,
    which costs a disk flush after all. A process killed at any point still
    leaves the old content or the new one, and a reader always finds one.
    """
    if not durable and type(text) is str:
        # The same checks, names and exchange as below in one native call
        # (twice a candidate).
        return _write_unflushed(path, text)
    target, target_text, name, directory_text = _target_of(path)
    _refuse_unless_regular(target_text, links_by_name=True)
    data = text.encode("utf-8")
    if not durable:
        while not _private_files.replace_unflushed(_temporary_name(directory_text, name), target_text, data,
                                                   _FILE_MODE):
            pass  # the name is taken: the next serial
        return target
    directory = target.parent
    fd, tmp_name = _new_temporary(directory, target.name)
    try:
        try:
            os.fchmod(fd, _FILE_MODE)
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(tmp_name, target)
    except BaseException:
        try:
            os.unlink(tmp_name)
        except FileNotFoundError:
            pass
        raise
    _fsync_dir(directory)
    return target


# ---------------------------------------------------------------- leftovers

# The receipt journal's folder, and the temporary name its writer (the
# search's submission thread) gives an entry until it is renamed into place:
# "<entry>.json.<the search's owner id>.tmp", the owner id a UUID's text. The
# writer holds an exclusive flock on it from its creation to its rename.
RECEIPT_JOURNAL_DIR = "submission_receipts_pending"
_JOURNAL_TEMPORARY = re.compile(
    r".+\.json\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.tmp\Z")
# write_text_private's temporaries (".<name>.<process>-<serial>.tmp", see
# _temporary_name) of the files the agent keeps directly in its data
# directory.
_PRIVATE_TEMPORARY = re.compile(r"\.(?P<name>.+)\.(?P<pid>[0-9]+)-[0-9]+\.tmp\Z", re.DOTALL)


def _process_gone(pid: int) -> bool:
    """True only when no process has the number `pid` (one that exists but
    is not ours to signal is there)."""
    if pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:
        return False
    return False


def _remove_if_unlocked(dir_fd: int, name: str, uid: int) -> bool:
    """Remove `name` when it is a regular file of `uid` whose exclusive lock
    can be taken, and only while it is held and the name still names it: a
    writer holds the lock on its temporary until it has renamed it."""
    import fcntl

    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=dir_fd)
    except OSError:
        return False
    try:
        held = os.fstat(fd)
        if not stat.S_ISREG(held.st_mode) or held.st_uid != uid:
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return False
        named = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
        if (named.st_dev, named.st_ino) != (held.st_dev, held.st_ino):
            return False
        os.unlink(name, dir_fd=dir_fd)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def _remove_if_abandoned(dir_fd: int, name: str, uid: int) -> bool:
    """Remove `name` when it is a regular file of `uid` (a link is never
    followed, nor removed)."""
    try:
        st = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
        if not stat.S_ISREG(st.st_mode) or st.st_uid != uid:
            return False
        os.unlink(name, dir_fd=dir_fd)
        return True
    except OSError:
        return False


def remove_abandoned_temporaries(data_dir) -> list:
    """Remove what the agent's own writes left in `data_dir` when their
    process was killed between making a temporary file and renaming it into
    place; returns the paths removed.

    Only the agent's own temporary names, and only regular files of the
    user's own: a receipt journal entry's temporary whose writer no longer
    holds its lock, and write_text_private's temporary of one of the agent's
    own files whose process is gone (one of this process, or of a process
    that is there, may be a write under way). Best effort: what cannot be
    looked at or removed stays."""
    uid = os.getuid()
    own_pid = os.getpid()
    removed = []
    for folder, judge in ((os.fspath(data_dir), "private"),
                          (os.path.join(os.fspath(data_dir), RECEIPT_JOURNAL_DIR), "journal")):
        try:
            dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            try:
                names = os.listdir(dir_fd)
            except OSError:
                continue
            for name in names:
                if not name.endswith(".tmp"):
                    continue
                if judge == "journal":
                    gone = _JOURNAL_TEMPORARY.match(name) is not None and _remove_if_unlocked(dir_fd, name, uid)
                else:
                    match = _PRIVATE_TEMPORARY.match(name)
                    gone = (match is not None and match.group("name") in AGENT_STATE_NAMES
                            and int(match.group("pid")) != own_pid and _process_gone(int(match.group("pid")))
                            and _remove_if_abandoned(dir_fd, name, uid))
                if gone:
                    removed.append(os.path.join(folder, name))
        finally:
            os.close(dir_fd)
    return removed
