"""Where the demo keeps its generated eras, safe for several runs at once.

An era directory is complete when its `platform.json` is there: the generator
writes into a temporary sibling directory that is renamed into place only
once it is whole, so a run that is interrupted or killed never leaves a
half-written era where the next run looks. A lock file beside the era
(`.<name>.lock`) orders the runs: a run reading an era holds it shared, a run
generating or replacing one holds it exclusively, so a second demo started
while the first generates waits and then uses the era the first finished,
and `--fresh` swaps in its new era only when no run is reading the old one.
Before an era is used, every file its manifest lists is checked against its
digest.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
import shutil
import tempfile
from pathlib import Path

from devtools.eragen import era as eragen
from devtools.eragen import integrity


class EraError(Exception):
    """Why an era cannot be used or written, in one line."""


class DirectoryMistake(EraError):
    """A directory named on the command line that cannot serve (a file, a
    place that cannot be written, another era or other files): a mistake in
    the command, refused as the option parser refuses others."""


def default_root(profile: str, seed: int) -> Path:
    base = os.environ.get("BRINDLECAP_DEMO_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"),
        "brindlecap", "demo")
    return Path(base) / f"{profile}-{seed}-{eragen.source_digest()[:12]}"


def _complete(root: Path) -> bool:
    return (root / "platform.json").is_file()


def _open_lock(root: Path):
    try:
        return os.open(root.parent / f".{root.name}.lock", os.O_RDWR | os.O_CREAT, 0o644)
    except OSError as exc:
        if _complete(root):
            # A read-only place holding a finished era: it can still be read.
            return None
        raise DirectoryMistake(f"cannot write the era to {root}: {root.parent} is not writable "
                               f"({exc.strerror})") from None


def _check(root: Path, profile: str, seed: int) -> dict:
    try:
        found = integrity.verify(root, eragen.ERA_NUMBER)
    except integrity.DamagedEra as exc:
        raise EraError(f"the era at {root} is damaged: {exc.path} {exc.reason}; "
                       f"run again with --fresh to regenerate it") from None
    platform = found["platform"]
    if (platform.get("profile"), platform.get("seed")) != (profile, seed):
        raise DirectoryMistake(f"the era at {root} is profile {platform.get('profile')}, seed "
                               f"{platform.get('seed')}, not profile {profile}, seed {seed}; ask for "
                               f"those, use another directory, or run with --fresh to replace it")
    return found


def _tidy(root: Path) -> None:
    """Under the exclusive lock: remove what killed runs left beside the era.
    A replaced era that was moved aside but not yet removed is put back when
    its replacement never arrived."""
    for leftover in root.parent.glob(f".{root.name}.new-*"):
        shutil.rmtree(leftover, ignore_errors=True)
    for old in sorted(root.parent.glob(f".{root.name}.old-*")):
        if not root.exists() and _complete(old):
            os.rename(old, root)
        else:
            shutil.rmtree(old, ignore_errors=True)


def _generate(root: Path, profile: str, seed: int, progress) -> None:
    """Generate beside `root` and rename into place; the era there before (if
    any) is removed only once the new one is complete."""
    if root.exists() and not _complete(root) and any(root.iterdir()):
        raise DirectoryMistake(f"{root} holds files but no era; name a new or empty directory")
    # A folder the user may not write is not the demo's to replace, even where
    # the folder above it would let the rename through.
    if root.exists() and not os.access(root, os.W_OK):
        raise DirectoryMistake(f"cannot write the era to {root}: it is not writable")
    try:
        tmp = Path(tempfile.mkdtemp(prefix=f".{root.name}.new-", dir=root.parent))
    except OSError as exc:
        raise DirectoryMistake(f"cannot write the era to {root}: {exc.strerror}") from None
    old = root.parent / f".{root.name}.old-{os.getpid()}"
    moved = False
    try:
        eragen.generate(tmp, profile=profile, seed=seed, progress=progress)
        if root.exists():
            try:
                os.rename(root, old)
            except OSError as exc:
                # Another user's folder in a shared one (/tmp, say).
                raise DirectoryMistake(f"cannot write the era to {root}: "
                                       f"{exc.strerror or exc}") from None
            moved = True
        os.rename(tmp, root)
    except BaseException as exc:
        if moved and not root.exists():
            os.rename(old, root)
            moved = False
        shutil.rmtree(tmp, ignore_errors=True)
        if isinstance(exc, eragen.CalibrationError):
            raise EraError(f"seed {seed} gives a {profile} era that misses its calibration "
                           f"margins ({exc}); choose another seed") from None
        if isinstance(exc, OSError):
            raise EraError(f"cannot write the era to {root}: {exc.strerror or exc}") from None
        raise
    if moved:
        shutil.rmtree(old, ignore_errors=True)


@contextlib.contextmanager
def era_at(root, profile: str, seed: int, *, fresh: bool = False, progress=None, say=print):
    """Yield `(root, records)` for a checked era of `profile` and `seed` at
    `root`, generating it first when there is none (or, with `fresh`, a new
    one in place of the old). The era is held shared until the block ends.
    `records` holds the era's `platform` record and `manifest`."""
    root = Path(root).expanduser().absolute()
    if root.exists() and not root.is_dir():
        raise DirectoryMistake(f"{root} is a file, not a directory")
    for above in root.parents:
        if above.exists():
            if not above.is_dir():
                raise DirectoryMistake(f"{above} is a file, not a directory")
            break
    try:
        root.parent.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise DirectoryMistake(f"cannot write the era to {root}: cannot create {root.parent} "
                               f"({exc.strerror or exc})") from None
    lock = _open_lock(root)
    try:
        generated = False
        while True:
            if lock is not None:
                fcntl.flock(lock, fcntl.LOCK_SH)
            if not fresh and _complete(root):
                records = _check(root, profile, seed)
                if not generated:
                    say(f"  era cached at {root}")
                yield root, records
                return
            if lock is None:
                raise DirectoryMistake(f"cannot write the era to {root}: {root.parent} is not "
                                       f"writable")
            # Converting the lock lets another waiting run go first; whatever
            # it made is looked at again below.
            fcntl.flock(lock, fcntl.LOCK_EX)
            _tidy(root)
            if fresh or not _complete(root):
                bar = progress(f"generating {profile} era") if progress else None
                _generate(root, profile, seed, bar)
                if bar is not None:
                    bar.finish(f"-> {root}")
                generated = True
                fresh = False
    finally:
        if lock is not None:
            os.close(lock)
