"""Private directories and files in the data directory.

Everything here is readable by its owner only. A path that is a symbolic
link, or that belongs to another user, is refused: state files are written by
the agent for the agent, and following a planted link would let someone else
choose where our keys and tokens land.
"""

from __future__ import annotations

import os
import stat
import tempfile
from pathlib import Path

__all__ = ["ensure_private_dir", "touch_private", "write_text_private", "PrivatePathError"]

_DIR_MODE = 0o700
_FILE_MODE = 0o600


class PrivatePathError(PermissionError):
    """A path that must hold private state is a link or not ours."""


def _check_owned(st: os.stat_result, path) -> None:
    if hasattr(os, "getuid") and st.st_uid != os.getuid():
        raise PrivatePathError(f"refusing {os.fspath(path)!r}: owned by another user")


def ensure_private_dir(path) -> Path:
    """Create the directory (and its parents) and make it owner-only."""
    target = Path(os.path.expanduser(os.fspath(path)))
    if target.is_symlink():
        raise PrivatePathError(f"refusing {os.fspath(target)!r}: it is a symbolic link")
    target.mkdir(mode=_DIR_MODE, parents=True, exist_ok=True)
    st = os.lstat(target)
    if not stat.S_ISDIR(st.st_mode):
        raise NotADirectoryError(f"{os.fspath(target)!r} is not a directory")
    _check_owned(st, target)
    if stat.S_IMODE(st.st_mode) != _DIR_MODE:
        os.chmod(target, _DIR_MODE)
    return target


def touch_private(path) -> Path:
    """Make sure the file exists, owner-only; an existing file keeps its content."""
    target = Path(os.path.expanduser(os.fspath(path)))
    flags = os.O_WRONLY | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
    try:
        fd = os.open(target, flags, _FILE_MODE)
    except OSError as exc:
        if target.is_symlink():
            raise PrivatePathError(f"refusing {os.fspath(target)!r}: it is a symbolic link") from exc
        raise
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise PrivatePathError(f"refusing {os.fspath(target)!r}: not a regular file")
        _check_owned(st, target)
        if stat.S_IMODE(st.st_mode) != _FILE_MODE:
            os.fchmod(fd, _FILE_MODE)
    finally:
        os.close(fd)
    return target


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


def write_text_private(path, text: str) -> Path:
    """Replace the file's whole content with ``text`` (UTF-8), owner-only.

    The text goes to a temporary file in the same directory, is flushed to
    disk and renamed over the target, so a crash leaves either the old or the
    new content, never a mix.
    """
    target = Path(os.path.expanduser(os.fspath(path)))
    if target.is_symlink():
        raise PrivatePathError(f"refusing {os.fspath(target)!r}: it is a symbolic link")
    try:
        _check_owned(os.lstat(target), target)
    except FileNotFoundError:
        pass
    data = text.encode("utf-8")
    directory = target.parent
    fd, tmp_name = tempfile.mkstemp(prefix="." + target.name + ".", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(fd, "wb") as handle:
            os.fchmod(handle.fileno(), _FILE_MODE)
            handle.write(data)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(tmp_name, target)
    except BaseException:
        try:
            os.unlink(tmp_name)
        except FileNotFoundError:
            pass
        raise
    _fsync_dir(directory)
    return target
