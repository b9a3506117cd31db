"""The era-data sync manager: keeps a data directory in step with the platform.

One `sync()` fetches the platform's manifest for this wallet, downloads every
entry that changed (and is built for this platform) into `<path>.tmp`,
checks its SHA-256, fsyncs it, and only when every file of the new manifest
is staged, commits: a small journal names the staged files and the new
manifest, the staged files are renamed into place, `manifest.json` is written
last, files the new manifest no longer lists are removed, and the journal goes.
A process killed before the journal exists leaves the old tree untouched (and
its partial downloads, which the next sync resumes); one killed after it is
rolled forward by the next manager that opens the directory. So the data
directory holds either the old complete tree or the new one.

Manifest paths are refused unless they are plain relative paths that stay
inside the data directory, through no symbolic link. The bearer token goes
only to the configured server, under the transport rule, per request;
redirects are refused.
"""

from __future__ import annotations

import atexit
import contextlib
import dataclasses
import errno
import hashlib
import http.client
import json
import logging
import marshal
import os
import platform as _host
import re
import stat
import threading
import time
import weakref
from types import SimpleNamespace
from urllib.parse import quote

from . import _platform_http as _net
from . import _private_files
from ._local_state_permissions import (PrivatePathError, agent_owned_name, ensure_private_dir,
                                      open_private_regular)
from .sync_backoff import (
    SyncBackoffCancelled,
    SyncBackoffPolicy,
    atomic_write_bytes,
    fsync_directory,
    read_progress,
    write_progress,
)

__all__ = ["CURRENT_PLATFORM", "SyncError", "SyncManager", "SyncUnavailableError",
           "SyncedFileInTheWayError"]

logger = logging.getLogger(__name__)

MANIFEST_FILE = "manifest.json"
PROGRESS_FILE = "sync-progress.json"
JOURNAL_FILE = ".sync-commit.json"
LOCK_FILE = ".sync.lock"
STAGING_SUFFIX = ".tmp"
_RESERVED = {MANIFEST_FILE, PROGRESS_FILE, JOURNAL_FILE, LOCK_FILE}
_SHA256 = re.compile(r"[0-9a-f]{64}")
_CHUNK = 1 << 20
# _read_local_manifest's default: it takes the manifest's stamp itself.
_UNSTATED = object()
_MAX_FILE_BYTES = 1 << 36
_MAX_DIGEST_RETRIES = 3
# Total deadlines (seconds): of one file download, and of one whole sync
# with its retries and back-off waits. Each request of the sync also keeps
# the platform layers' request deadline (`_platform_http`).
DOWNLOAD_DEADLINE_SETTING = "BRINDLECAP_DOWNLOAD_DEADLINE_SECONDS"
DEFAULT_DOWNLOAD_DEADLINE_SECONDS = 3600.0
SYNC_DEADLINE_SETTING = "BRINDLECAP_SYNC_DEADLINE_SECONDS"
DEFAULT_SYNC_DEADLINE_SECONDS = 4 * 3600.0


def _detect_platform() -> str:
    machine = _host.machine().lower()
    arch = {"amd64": "x86_64", "arm64": "aarch64"}.get(machine, machine)
    system = _host.system()
    if system == "Darwin":
        return f"macosx_11_0_{'arm64' if arch == 'aarch64' else arch}"
    if system == "Windows":
        return "win_amd64"
    return f"manylinux_2_17_{arch}"


CURRENT_PLATFORM = _detect_platform()


class SyncError(RuntimeError):
    """The data directory could not be brought up to date."""


class SyncedFileInTheWayError(SyncError):
    """A folder or a link stands where the manifest lists a file. The sync
    removes nothing it did not write, so it cannot restore the file until
    the agent moves that out of the way: `synced_file` is the file's path in
    the manifest, `path` where it goes, `what` "folder" or "link"."""

    def __init__(self, synced_file: str, path: str, what: str):
        self.synced_file, self.path, self.what = synced_file, path, what
        if what == "folder":
            found = f"the data directory has a folder at path {path!r} where the manifest lists a file"
            undo = "remove or rename the folder"
        else:
            found = f"{os.path.basename(path)!r} is a symbolic link at path {path!r}"
            undo = "remove the link"
        super().__init__(f"refusing {synced_file!r}: {found}: the sync does not remove it; "
                         f"{undo}, and the next sync restores the file")


class SyncUnavailableError(SyncError):
    """The platform could not serve the sync now; `retryable` says whether a
    later attempt may succeed."""

    def __init__(self, message: str, *, retryable: bool = True, status_code: int | None = None,
                 retry_after: float | None = None):
        super().__init__(message)
        self.retryable = retryable
        self.status_code = status_code
        self.retry_after = retry_after


class _EraChangeDue(Exception):
    """The platform has moved to another era: its data may only replace the
    synced era's once the manager's users have paused (a transition)."""

    def __init__(self, era_number):
        super().__init__(f"the platform moved to era {era_number}")
        self.era_number = era_number


class _DigestMismatch(Exception):
    pass


def _sha256_file(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for chunk in iter(lambda: handle.read(_CHUNK), b""):
            digest.update(chunk)
    return digest.hexdigest()


# Errors of the local file system that another attempt cannot mend.
_PERMANENT_FILE_ERRNOS = frozenset(
    getattr(errno, name) for name in ("ENAMETOOLONG", "EISDIR", "ENOTDIR", "EACCES", "EPERM",
                                      "EROFS", "ELOOP", "ENOSPC", "EDQUOT", "EFBIG", "EINVAL")
    if hasattr(errno, name))


def _local_file_error(exc: BaseException) -> bool:
    """Whether a download failed on the local file it writes, not on the
    connection: the error names a file, or its kind is a file system's."""
    if isinstance(exc, _net.TransportError) or not isinstance(exc, OSError):
        return False
    if isinstance(exc, (ConnectionError, TimeoutError)):
        return False
    return exc.filename is not None or exc.errno in _PERMANENT_FILE_ERRNOS


# The sync checks the platform's manifest on the search's era thread, outside
# every template step: the names, bounds and platform it checks by are bound
# to it as the module loads (positional defaults, a class attribute), so that
# a step rebinding the module's names changes nothing it reads.
def _checked_relative_path(rel, _reserved=frozenset(_RESERVED), _staging=STAGING_SUFFIX) -> str:
    """`rel` when it is a plain relative path of the data directory, else SyncError."""
    if not isinstance(rel, str) or not rel or len(rel) > 1024:
        raise SyncError(f"manifest path {rel!r} is not a usable relative path")
    # A lone surrogate (which JSON text may carry as an escape) names no file:
    # it has no UTF-8 form for the request or the file system.
    try:
        rel.encode("utf-8")
    except UnicodeEncodeError:
        raise SyncError(f"manifest path {rel!r} is not UTF-8 text") from None
    if "\\" in rel or "\x00" in rel or rel.startswith("/") or re.match(r"^[A-Za-z]:", rel):
        raise SyncError(f"manifest path {rel!r} is not a plain relative path")
    parts = rel.split("/")
    if any(part in ("", ".", "..") for part in parts):
        raise SyncError(f"manifest path {rel!r} leaves the data directory or is not normalised")
    if rel in _reserved or parts[-1].endswith(_staging):
        raise SyncError(f"manifest path {rel!r} names a file the sync keeps for itself")
    owned = agent_owned_name(rel)
    if owned is not None:
        raise SyncError(f"manifest path {rel!r} names the agent's own {owned!r}, "
                        "which synced data never replaces")
    return rel


def _entry_size(rel: str, entry: dict, _most=_MAX_FILE_BYTES) -> int:
    """The entry's size in bytes, which bounds its download: without one a
    server could send without end."""
    size = entry.get("size")
    if isinstance(size, bool) or not isinstance(size, int) or not 0 <= size <= _most:
        raise SyncError(f"manifest entry {rel!r} has no usable size (a whole number of bytes "
                        f"up to {_most})")
    return size


# How long the last user's release() waits for the era thread to end: an
# idle thread ends at once, and a quick poll under way is let finish. A poll
# waiting on a slow platform is not waited for: a search that stops, or is
# replaced by a new one, must not wait on the platform's answer (the thread
# ends by itself once it comes, and at the latest at exit).
_RELEASE_JOIN_SECONDS = 0.2


class _RepeatedFailure:
    """A failure that may repeat, logged at warning level as a search logs
    its causes that repeat: the first time in full, then its repeats folded
    into one line with their count ("era poll failed: ... (60 times)"),
    written at most once a minute while they go on and once more when they
    end (another cause comes, or the step goes through again)."""

    EVERY_SECONDS = 60.0

    def __init__(self, message: str):
        self._message = message
        self._text: str | None = None
        self._count = self._said = 0
        self._said_at = 0.0

    def failed(self, exc: BaseException) -> None:
        text = str(exc)
        now = time.monotonic()
        if text != self._text:
            self.over()
            self._text, self._count, self._said, self._said_at = text, 1, 1, now
            logger.warning(self._message, text)
            return
        self._count += 1
        if now - self._said_at >= self.EVERY_SECONDS:
            self._say(now)

    def over(self) -> None:
        """The failure is over: its repeats not yet written are."""
        if self._text is not None and self._count > self._said:
            self._say(time.monotonic())
        self._text = None

    def _say(self, now: float) -> None:
        logger.warning(self._message + " (%d times)", self._text, self._count)
        self._said, self._said_at = self._count, now


@dataclasses.dataclass(frozen=True)
class EraPolls:
    """What a sync manager's era polls have met, for the searches using it
    to say (a search counts the polls that failed on an error of the
    machine on a line of its errors, and says that line over once a poll
    goes through again)."""

    failed: int = 0                 # polls that failed since the manager began
    last_error: BaseException | None = None  # the latest of those failures
    through: int = 0                # polls that went through since it began
    last_went_through: bool = True  # whether the latest poll went through


class _EraThread(threading.Thread):
    """Polls the platform while the manager is in use; runs era transitions."""

    # Every era thread made, so that the exit handler below can stop them.
    _made: "weakref.WeakSet[_EraThread]" = weakref.WeakSet()

    def __init__(self, manager: "SyncManager", last_known_era_id):
        super().__init__(name="brindlecap-sync-era", daemon=True)
        self._manager = manager
        self._last_known_era_id = last_known_era_id
        self._stop_event = threading.Event()
        self._wake = threading.Event()
        # Set, under the manager's lock, once the thread has taken a stop as
        # final: until then a new user takes the thread back (start()), so
        # that a release and an acquire close together never leave two era
        # threads polling, or syncing one after the other.
        self._ended = False
        _EraThread._made.add(self)

    def _leave(self) -> bool:
        """Whether to end now: told to stop, and not taken back since."""
        with self._manager._lock:
            if self._stop_event.is_set():
                self._ended = True
            return self._ended

    def run(self) -> None:
        try:
            self._run()
        finally:
            with self._manager._lock:
                self._ended = True

    def _run(self) -> None:
        manager = self._manager
        last_poll = None  # when the last poll began (monotonic clock)
        failures = _RepeatedFailure("era poll failed: %s")
        while True:
            if self._stop_event.is_set() and self._leave():
                return
            self._wake.wait(manager.era_poll_interval)
            if self._stop_event.is_set() and self._leave():
                return
            # A running search asks for a sync after every candidate that
            # passes its gates, dozens a second: those wake-ups coalesce into
            # one poll per spacing at most. A wake-up after a quiet spell
            # polls at once; one that comes sooner waits out the rest.
            if last_poll is not None:
                spacing = min(manager.era_poll_interval, manager.sync_request_interval)
                rest = last_poll + spacing - time.monotonic()
                if rest > 0 and self._stop_event.wait(rest) and self._leave():
                    return
            # The requests made so far are all answered by this poll.
            self._wake.clear()
            if manager._users <= 0 and not manager._sync_requested:
                continue
            last_poll = time.monotonic()
            try:
                manager._poll_once()
            except SyncBackoffCancelled:
                return  # a stop was asked for: the thread ends (run() marks it)
            except Exception as exc:  # noqa: BLE001 - the next poll tries again
                if self._stop_event.is_set() and self._leave():
                    # Its users let go of the manager while it polled: no one
                    # waits for this poll, and the platform may be gone.
                    logger.debug("era poll failed after the era thread was stopped: %s", exc)
                    return
                polls = manager._era_polls
                manager._era_polls = dataclasses.replace(
                    polls, failed=polls.failed + 1, last_error=exc, last_went_through=False)
                failures.failed(exc)
            else:
                polls = manager._era_polls
                manager._era_polls = dataclasses.replace(
                    polls, through=polls.through + 1, last_went_through=True)
                failures.over()


# The era threads are daemon threads. One still polling when the interpreter
# exits is torn down in the middle of its request once finalisation starts,
# and when that request is inside native frames (the search sandbox wraps
# socket creation for every thread) the process crashes on its way out. So
# they are stopped, and waited for, while everything is still alive.
def _stop_era_threads_at_exit(timeout: float = 5.0) -> None:
    threads = list(_EraThread._made)
    for thread in threads:
        thread._stop_event.set()
        thread._wake.set()
    # A poll waiting on a slow platform would outlast the join: it is ended
    # now, as its deadline would end it, and the thread leaves.
    if any(thread.is_alive() for thread in threads):
        _net.end_requests_in_flight()
    deadline = time.monotonic() + timeout
    for thread in threads:
        if thread.is_alive() and thread is not threading.current_thread():
            thread.join(max(0.0, deadline - time.monotonic()))


atexit.register(_stop_era_threads_at_exit)


class SyncManager:
    """The sync manager of one data directory (one per real path)."""

    _instances: dict = {}
    _platform = CURRENT_PLATFORM
    _instances_lock = threading.Lock()

    @classmethod
    def get_or_create(cls, data_dir, server_url, get_token, runtime_freshness_guard=None):
        key = os.path.realpath(os.path.expanduser(os.fspath(data_dir)))
        with cls._instances_lock:
            manager = cls._instances.get(key)
            if manager is None:
                manager = cls._instances[key] = cls(key, server_url, get_token,
                                                    runtime_freshness_guard=runtime_freshness_guard)
            else:
                manager.server_url = server_url
                manager._get_token = get_token
                if runtime_freshness_guard is not None:
                    manager.runtime_freshness_guard = runtime_freshness_guard
            return manager

    def __init__(self, data_dir, server_url, get_token, runtime_freshness_guard=None):
        self.data_dir = os.path.realpath(os.path.expanduser(os.fspath(data_dir)))
        ensure_private_dir(self.data_dir)
        self.server_url = server_url
        self._get_token = get_token
        self.runtime_freshness_guard = runtime_freshness_guard
        # Called with the new era number once an era transition has moved the
        # data and before the users resume: the in-process runtime, still set
        # up for the era it was built for, takes the new one (onboarding sets
        # it when it builds the runtime). Without it the users resume on data
        # that their runtime refuses.
        self.era_runtime_rebuild = None
        # What that call returned during the transition in progress (None
        # outside one): the users restarting take their new era's settings
        # from this runtime, never from one left over from before.
        self.era_runtime = None
        self.timeout = 30.0
        self.request_deadline = _net.deadline_setting(_net.REQUEST_DEADLINE_SETTING,
                                                      _net.DEFAULT_REQUEST_DEADLINE_SECONDS)
        self.download_deadline = _net.deadline_setting(DOWNLOAD_DEADLINE_SETTING,
                                                       DEFAULT_DOWNLOAD_DEADLINE_SECONDS)
        self.sync_deadline = _net.deadline_setting(SYNC_DEADLINE_SETTING,
                                                   DEFAULT_SYNC_DEADLINE_SECONDS)
        # When the sync running on this thread must end (monotonic clock).
        self._sync_ends = threading.local()
        self.max_attempts = 5
        self.backoff_policy = SyncBackoffPolicy()
        self.era_poll_interval = 30.0
        # Requests for a sync are polled for at most once per this many
        # seconds (the search handle's own era poll interval).
        self.sync_request_interval = 1.0
        # The manager's own state (users, callbacks, paths): held only for a
        # few statements, never across a sync, so a search that stops or
        # lets go of the manager (at interpreter exit too) never waits for
        # a download.
        self._lock = threading.RLock()
        # Serialises this process's syncs of the directory (the lock file
        # serialises them across processes).
        self._sync_lock = threading.RLock()
        self._transition_lock = threading.RLock()
        # Threads inside a transition: their sync may change the era's data.
        self._transitioning = threading.local()
        self._users = 0
        self._callbacks: list = []
        self._active_feature_paths: list = []
        self._sync_requested = False
        # Set when a search named the synced manifest itself damaged: the
        # next poll syncs whatever the files say, since only the platform's
        # manifest tells what the synced one should hold.
        self._manifest_named_damaged = False
        # What the era polls met, for the searches using the manager to say
        # (EraPolls). Replaced whole by the era thread.
        self._era_polls = EraPolls()
        # The platform's digest of its manifest (sync state "manifest_sha256")
        # last seen to be the synced one: a poll hashes the synced manifest
        # only when the platform announces another.
        self._matched_manifest_sha256: str | None = None
        self._vocabulary: dict = {}
        self._manifest_cache: tuple | None = None
        # (stamp, what manifest_fault() found) of the manifest last judged.
        self._manifest_fault_of: tuple | None = None
        self._state_paths_of: tuple | None = None
        # Synced files whose digest was checked, by relative path: (digest,
        # file stamp). A file whose stamp is unchanged still holds the bytes
        # that were checked, so the polls of a running search (one asked for
        # after each candidate) never read the era's data again.
        self._verified: dict = {}
        with self._directory_lock():
            self._recover()
        manifest = self.get_manifest()
        self._era_thread = _EraThread(self, None if manifest is None else manifest.get("era_number"))
        if manifest is not None:
            self._reload_vocabularies(manifest)  # what an earlier sync left is usable offline

    def __repr__(self) -> str:
        return f"SyncManager(data_dir={self.data_dir!r}, server_url={self.server_url!r})"

    # ------------------------------------------------------------ files

    def _path(self, rel: str) -> str:
        return os.path.join(self.data_dir, *rel.split("/"))

    def _prepare_parent(self, rel: str, *, create: bool = True) -> str:
        """The target path of `rel`, its folders created (when `create`);
        refuses any symbolic link on the way."""
        target = self._path(rel)
        current = self.data_dir
        for part in rel.split("/")[:-1]:
            current = os.path.join(current, part)
            if os.path.islink(current):
                raise SyncError(f"refusing {rel!r}: {part!r} is a symbolic link")
            if not os.path.isdir(current):
                if os.path.lexists(current) or not create:
                    raise SyncError(f"refusing {rel!r}: {part!r} is not a directory")
                try:
                    os.mkdir(current, 0o700)
                except OSError as exc:
                    raise SyncError(f"refusing {rel!r}: its folder {part!r} cannot be made in the "
                                    f"data directory: {exc.strerror or exc}") from exc
        parent = os.path.realpath(os.path.dirname(target))
        if os.path.commonpath([parent, self.data_dir]) != self.data_dir:
            raise SyncError(f"refusing {rel!r}: it resolves outside the data directory")
        if os.path.islink(target):
            raise SyncedFileInTheWayError(rel, target, "link")
        if os.path.islink(target + STAGING_SUFFIX):
            raise SyncError(f"refusing {rel!r}: {os.path.basename(target + STAGING_SUFFIX)!r} "
                            f"is a symbolic link")
        if create and os.path.isdir(target):
            # Named for the entry: left to the rename, the error would name
            # the staged temporary instead.
            raise SyncedFileInTheWayError(rel, target, "folder")
        return target

    @contextlib.contextmanager
    def _directory_lock(self):
        """Serialise syncs of this directory across threads and processes."""
        import fcntl

        with self._sync_lock:
            fd = os.open(os.path.join(self.data_dir, LOCK_FILE),
                         os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0), 0o600)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
                yield
            finally:
                os.close(fd)

    def _state_paths(self) -> tuple:
        """(manifest path, journal path) of the data directory: asked for
        three times a candidate, so the texts are joined once per directory."""
        known = self._state_paths_of
        if known is None or known[0] is not self.data_dir:
            known = (self.data_dir, os.path.join(self.data_dir, MANIFEST_FILE),
                     os.path.join(self.data_dir, JOURNAL_FILE))
            self._state_paths_of = known
        return known[1], known[2]

    def _read_local_manifest(self, stamp=_UNSTATED) -> dict | None:
        """The manifest on disk, parsed once per file stamp (its
        ``(st_mtime_ns, st_size, st_ino)``, taken here unless the caller took
        it; None for a file that is not there)."""
        path = self._state_paths()[0]
        if stamp is _UNSTATED:
            try:
                stat = os.stat(path)
            except OSError:
                stamp = None
            else:
                stamp = (stat.st_mtime_ns, stat.st_size, stat.st_ino)
        if stamp is None:
            self._manifest_cache = None
            return None
        if self._manifest_cache is not None and self._manifest_cache[0] == stamp:
            return self._manifest_cache[1]
        try:
            with open_private_regular(path) as handle:
                text = handle.read().decode("utf-8")
            manifest = json.loads(text)
        except (OSError, ValueError):
            return None
        except RecursionError:
            logger.warning("the synced manifest %s is nested too deeply to read", path)
            return None
        if not isinstance(manifest, dict):
            return None
        # A serialised form is kept beside the parsed one: every copy handed
        # out is read back from it (the search asks for the manifest on every
        # candidate). The manifest holds plain JSON values only, and marshal
        # reads those back, equal and unshared, in well under half the time
        # a parse of the text takes.
        self._manifest_cache = (stamp, manifest, marshal.dumps(manifest))
        return manifest

    def _recover(self) -> None:
        """Finish a commit that a killed process left half done, and drop the
        temporary files of atomic writes it never renamed."""
        for name in os.listdir(self.data_dir):
            if name.endswith(".part") and name.startswith(
                    (MANIFEST_FILE + ".", PROGRESS_FILE + ".", JOURNAL_FILE + ".")):
                with contextlib.suppress(OSError):
                    os.unlink(os.path.join(self.data_dir, name))
        journal_path = os.path.join(self.data_dir, JOURNAL_FILE)
        if not os.path.lexists(journal_path):
            return
        try:
            with open_private_regular(journal_path) as handle:
                journal = json.loads(handle.read().decode("utf-8"))
        except PrivatePathError as exc:
            # Not a file the sync wrote (a FIFO would keep the read waiting
            # for good): no commit of its own, and left where it is.
            logger.warning("ignoring the sync journal: %s", exc)
            return
        except (OSError, ValueError, RecursionError) as exc:
            logger.warning("discarding unreadable sync journal %s: %s", journal_path,
                           "nested too deeply to parse" if isinstance(exc, RecursionError) else exc)
            os.unlink(journal_path)
            return
        try:
            renames = [_checked_relative_path(rel) for rel in journal["renames"]]
            prune = [_checked_relative_path(rel) for rel in journal["prune"]]
            manifest_text = journal["manifest"]
            if not isinstance(manifest_text, str):
                raise ValueError("manifest is not text")
        except (OSError, ValueError, KeyError, TypeError, SyncError) as exc:
            # A journal is written atomically, so a broken one was never a
            # commit: the staged files are simply downloaded again.
            logger.warning("discarding unreadable sync journal: %s", exc)
            os.unlink(journal_path)
            return
        logger.info("completing an interrupted sync commit of %d files", len(renames))
        self._apply_commit(renames, manifest_text.encode("utf-8"), prune)

    def _apply_commit(self, renames: list, manifest_bytes: bytes, prune: list) -> None:
        parents = set()
        for rel in renames:
            target = self._prepare_parent(rel)
            staged = target + STAGING_SUFFIX
            self._verified.pop(rel, None)
            if os.path.exists(staged):
                os.replace(staged, target)
                parents.add(os.path.dirname(target))
        for parent in parents:
            fsync_directory(parent)
        atomic_write_bytes(os.path.join(self.data_dir, MANIFEST_FILE), manifest_bytes)
        for rel in prune:
            target = self._path(rel)
            with contextlib.suppress(OSError, SyncError):
                self._prepare_parent(rel, create=False)
                if os.path.isfile(target) and not os.path.islink(target):
                    os.unlink(target)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(self.data_dir, JOURNAL_FILE))
        fsync_directory(self.data_dir)

    # ------------------------------------------------------------ requests

    def _token(self) -> str:
        get_token = self._get_token
        if not callable(get_token):
            raise SyncError("the sync manager has no token source")
        token = get_token()
        if not token:
            raise SyncError("no bearer token is available for the sync")
        return str(token)

    def _url(self, path: str) -> str:
        if not isinstance(self.server_url, str) or not self.server_url:
            raise SyncError("no server address is configured for the sync")
        return _net.join_url(self.server_url, path)

    @staticmethod
    def _raise_for(answer_status: int, headers: dict, body: bytes, what: str) -> None:
        retry_after = None
        value = headers.get("retry-after")
        if value is not None:
            with contextlib.suppress(ValueError):
                retry_after = max(0.0, float(value))
        try:
            decoded = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            decoded = None
        code = decoded.get("error") if isinstance(decoded, dict) else None
        if 300 <= answer_status < 400:
            raise SyncError(f"{what}: the server answered with a redirect (HTTP {answer_status}), "
                            "which the sync does not follow")
        if answer_status in (401, 403):
            raise SyncError(f"{what}: access refused (HTTP {answer_status}{', ' + code if code else ''})")
        if answer_status == 429 or answer_status >= 500:
            retryable = not (isinstance(decoded, dict) and decoded.get("retryable") is False)
            raise SyncUnavailableError(f"{what}: the platform is unavailable (HTTP {answer_status})",
                                       retryable=retryable, status_code=answer_status,
                                       retry_after=retry_after)
        raise SyncUnavailableError(f"{what}: HTTP {answer_status}{' ' + code if code else ''}",
                                   retryable=False, status_code=answer_status)

    def _sync_time_left(self) -> float | None:
        """Seconds left of the sync running on this thread (None outside
        one); SyncUnavailableError once its deadline has passed."""
        ends = getattr(self._sync_ends, "at", None)
        if ends is None:
            return None
        left = ends - time.monotonic()
        if left <= 0:
            raise SyncUnavailableError(
                f"the sync of {self.data_dir!r} did not finish within its deadline of "
                f"{self.sync_deadline:g} s ({SYNC_DEADLINE_SETTING})", retryable=True)
        return left

    def _deadline(self, seconds: float, setting: str) -> dict:
        """The deadline of one request of `seconds` (chosen by `setting`),
        cut to what is left of the sync, as request keywords: a missed one
        names the setting that applied."""
        left = self._sync_time_left()
        if left is not None and left < seconds:
            seconds, setting = left, SYNC_DEADLINE_SETTING
        return {"deadline": seconds, "deadline_setting_name": setting}

    def _fetch_json(self, path: str, what: str):
        answer = _net.request("GET", self._url(path), token=self._token(), timeout=self.timeout,
                              **self._deadline(self.request_deadline, _net._request_deadline()[0]))
        if answer.status != 200:
            self._raise_for(answer.status, answer.headers, answer.body, what)
        declared = answer.headers.get("x-content-sha256")
        if declared is not None and hashlib.sha256(answer.body).hexdigest() != declared.lower():
            raise _net.TransportError(f"{what}: the body does not match its digest")
        value = answer.json()
        if not isinstance(value, dict):
            raise SyncError(f"{what}: the answer is not a JSON object")
        return value, answer.body

    def _download(self, rel: str, entry: dict) -> str:
        """Stage `rel` at `<path>.tmp`, verified; returns the staged path."""
        expected = entry["sha256"]
        size = _entry_size(rel, entry)
        target = self._prepare_parent(rel)
        staged = target + STAGING_SUFFIX
        offset = 0
        if os.path.isfile(staged):
            offset = os.path.getsize(staged)
            if offset > size:
                os.unlink(staged)
                offset = 0
        if offset and offset == size:
            if _sha256_file(staged) == expected:
                return staged
            os.unlink(staged)
            offset = 0
        headers = {"Range": f"bytes={offset}-"} if offset else None
        conn, response = _net.open_request("GET", self._url("/sync/files/" + quote(rel, safe="/")),
                                           token=self._token(), headers=headers,
                                           timeout=self.timeout,
                                           **self._deadline(self.download_deadline,
                                                            DOWNLOAD_DEADLINE_SETTING))
        try:
            if response.status == 200:
                offset = 0
            elif response.status == 206 and offset:
                content_range = response.getheader("Content-Range") or ""
                if not content_range.startswith(f"bytes {offset}-"):
                    os.unlink(staged)
                    raise _net.TransportError(f"download of {rel!r}: the server resumed at the "
                                              f"wrong offset ({content_range!r})")
                codings = _net.content_codings(response)
                if codings:
                    # The range is one of the coded bytes, which cannot be
                    # decoded from the middle: the file is fetched whole.
                    os.unlink(staged)
                    raise _net.UnreadableAnswer(
                        f"download of {rel!r}: the server resumed it in content coding "
                        f"{', '.join(codings)!r}, whose bytes are not the file's")
            else:
                try:
                    body = b"".join(_net.read_chunks(response, 64 * 1024))
                except _net.OversizedAnswer:
                    body = b""  # no error code of the platform's is that long
                self._raise_for(response.status, {k.lower(): v for k, v in response.getheaders()},
                                body, f"download of {rel!r}")
            limit = size - offset
            flags = os.O_WRONLY | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0)
            fd = os.open(staged, flags | (os.O_APPEND if offset else os.O_TRUNC), 0o600)
            with os.fdopen(fd, "ab" if offset else "wb") as out:
                written = offset
                try:
                    for chunk in _net.read_chunks(response, limit, _CHUNK):
                        written += len(chunk)
                        out.write(chunk)
                except _net.OversizedAnswer:
                    oversized = True
                else:
                    oversized = False
                finally:
                    # What arrived is kept (and made durable) for a resume.
                    out.flush()
                    os.fsync(out.fileno())
            if not oversized and written < size:
                raise _net.TransportError(f"download of {rel!r} ended after {written} bytes")
        except _net.UnreadableAnswer:
            raise  # says what it is: no cut
        except (OSError, http.client.HTTPException) as exc:
            if _local_file_error(exc):
                # Writing the file here failed: no retry makes it work.
                raise SyncError(f"download of {rel!r} cannot be written into the data "
                                f"directory: {exc.strerror or exc}") from exc
            raise _net.TransportError(f"download of {rel!r} was cut short: {exc!r}") from exc
        finally:
            conn.close()
        if oversized or _sha256_file(staged) != expected:
            os.unlink(staged)
            raise _DigestMismatch(f"download of {rel!r} does not match its SHA-256")
        return staged

    def _download_verified(self, rel: str, entry: dict) -> str:
        for attempt in range(_MAX_DIGEST_RETRIES):
            try:
                return self._download(rel, entry)
            except _DigestMismatch as exc:
                logger.warning("%s (attempt %d of %d)", exc, attempt + 1, _MAX_DIGEST_RETRIES)
        raise SyncError(f"download of {rel!r} kept failing its SHA-256 check")

    # ------------------------------------------------------------ the sync

    def _plan(self, manifest: dict) -> tuple[dict, list, list]:
        files = manifest.get("files")
        if not isinstance(files, dict):
            raise SyncError("the platform's manifest has no file map")
        for name in ("era_number", "version", "market_id"):
            value = manifest.get(name)
            if isinstance(value, bool) or not isinstance(value, int) or value < 0:
                raise SyncError(f"the platform's manifest has no usable {name}")
        old = self._read_local_manifest() or {}
        old_files = old.get("files") if isinstance(old.get("files"), dict) else {}
        wanted, fetch = {}, []
        for rel, entry in files.items():
            _checked_relative_path(rel)
            if not isinstance(entry, dict):
                raise SyncError(f"manifest entry {rel!r} is not an object")
            plat = entry.get("platform")
            if plat and plat != self._platform:
                continue
            sha = entry.get("sha256")
            if not isinstance(sha, str) or not _SHA256.fullmatch(sha):
                raise SyncError(f"manifest entry {rel!r} has no SHA-256 digest")
            size = _entry_size(rel, entry)
            wanted[rel] = entry
            previous = old_files.get(rel)
            # A file on disk counts only when its bytes still match: a damaged
            # copy heals at the next sync instead of staying wrong for good.
            # Without a synced manifest to compare with (removed or damaged
            # under a search) the bytes alone tell: the era's files are hashed
            # rather than all downloaded again.
            unchanged = ((not old_files or isinstance(previous, dict)
                          and previous.get("sha256") == sha)
                         and self._holds(rel, sha, size))
            if not unchanged:
                fetch.append(rel)
        prune = sorted(rel for rel in old_files if rel not in files)
        return wanted, fetch, prune

    @staticmethod
    def _stamp(st: os.stat_result) -> tuple:
        # The change time too: restoring the modification time after an
        # in-place write (os.utime) still moves it.
        return (st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_ino, st.st_dev)

    def _holds(self, rel: str, sha: str, size: int | None) -> bool:
        """True when the synced file `rel` holds the bytes of digest `sha`:
        hashed only when it changed (size, times, inode) since it was last
        found to match."""
        path = self._path(rel)
        try:
            st = os.lstat(path)
        except OSError:
            self._verified.pop(rel, None)
            return False
        if not stat.S_ISREG(st.st_mode) or (size is not None and st.st_size != size):
            self._verified.pop(rel, None)
            return False
        if self._verified.get(rel) == (sha, self._stamp(st)):
            return True
        if _sha256_file(path) != sha:
            self._verified.pop(rel, None)
            return False
        self._note_verified(rel, sha, st)
        return True

    def _note_verified(self, rel: str, sha: str, st: os.stat_result | None = None) -> None:
        try:
            st = os.lstat(self._path(rel)) if st is None else st
        except OSError:
            self._verified.pop(rel, None)
            return
        self._verified[rel] = (sha, self._stamp(st))

    def _tree_current(self, manifest: dict) -> bool:
        """True when every file of the synced `manifest` built for this
        platform is on disk as it was checked (no hashing unless one changed)."""
        files = manifest.get("files")
        if not isinstance(files, dict):
            return False
        for rel, entry in files.items():
            if not isinstance(entry, dict) or not _is_plain(rel):
                return False
            plat = entry.get("platform")
            if plat and plat != self._platform:
                continue
            sha = entry.get("sha256")
            try:
                size = _entry_size(rel, entry)
            except SyncError:
                return False
            if not isinstance(sha, str) or not _SHA256.fullmatch(sha) or not self._holds(rel, sha, size):
                return False
        return True

    def _progress(self, phase: str, manifest: dict, files: dict) -> None:
        record = {"phase": phase, "files": files, "era_number": manifest.get("era_number"),
                  "version": manifest.get("version"), "updated_at": time.time()}
        with contextlib.suppress(OSError):
            write_progress(self.data_dir, record)

    def _sync_once(self) -> dict:
        manifest, manifest_bytes = self._fetch_json("/sync/manifest", "manifest")
        self._check_era_change(manifest)
        wanted, fetch, prune = self._plan(manifest)
        manifest_path = self._state_paths()[0]
        # The manifest goes where the sync writes it as a regular file: over
        # a folder or a link of that name it would fail, or take the place
        # of what the agent put there.
        if os.path.islink(manifest_path):
            raise SyncedFileInTheWayError(MANIFEST_FILE, manifest_path, "link")
        if os.path.isdir(manifest_path):
            raise SyncedFileInTheWayError(MANIFEST_FILE, manifest_path, "folder")
        prune = [rel for rel in prune if _is_plain(rel)]
        if not fetch and not prune and self._local_manifest_bytes() == manifest_bytes:
            # The platform serves what the directory already holds: nothing
            # to stage, commit or reload.
            if read_progress(self.data_dir).get("phase") != "ready":
                self._progress("ready", manifest, {})
            return manifest
        self._progress("downloading", manifest, {rel: wanted[rel] for rel in fetch})
        for rel in fetch:
            self._download_verified(rel, wanted[rel])
        journal = {"renames": fetch, "prune": prune, "manifest": manifest_bytes.decode("utf-8")}
        atomic_write_bytes(os.path.join(self.data_dir, JOURNAL_FILE),
                      json.dumps(journal, sort_keys=True).encode("utf-8"))
        self._apply_commit(fetch, manifest_bytes, prune)
        for rel in fetch:
            # Checked as it was downloaded, and renamed into place unchanged.
            self._note_verified(rel, wanted[rel]["sha256"])
        self._progress("ready", manifest, {})
        self._after_sync(manifest, {rel: wanted[rel] for rel in fetch})
        return manifest

    def _local_manifest_bytes(self) -> bytes | None:
        try:
            with open_private_regular(os.path.join(self.data_dir, MANIFEST_FILE)) as handle:
                return handle.read()
        except OSError:
            return None

    def _after_sync(self, manifest: dict, changed: dict) -> None:
        self._manifest_cache = None
        self._era_thread._last_known_era_id = manifest.get("era_number")
        self._reload_vocabularies(manifest)
        guard = self.runtime_freshness_guard
        if guard is None:
            return
        from .runtime_module_freshness import is_runtime_module_kind, runtime_module_name_from_kind

        for rel, entry in changed.items():
            kind = str(entry.get("kind", ""))
            try:
                if is_runtime_module_kind(kind):
                    note = getattr(guard, "note_runtime_module_synced", None)
                    name = runtime_module_name_from_kind(kind, rel)
                    if callable(note) and name:
                        note(name, entry["sha256"])
                else:
                    note = getattr(guard, "note_data_artifact_synced", None)
                    if callable(note):
                        note(rel, entry["sha256"])
            except Exception as exc:  # noqa: BLE001 - the data itself is synced
                logger.warning("freshness guard refused the news of %s: %s", rel, exc)

    def _reload_vocabularies(self, manifest: dict) -> None:
        from .obfuscation import load_vocabulary

        vocabularies = {}
        for universe in manifest.get("named_universes") or []:
            try:
                vocabularies[universe] = load_vocabulary(self.data_dir, universe)
            except (OSError, ValueError) as exc:
                logger.warning("vocabulary of %r not loaded after sync: %s", universe, exc)
        self._vocabulary = vocabularies

    def _check_era_change(self, manifest: dict) -> None:
        """Raise `_EraChangeDue` when `manifest` belongs to another era than
        the synced one while the era's data has users to pause first, unless
        this thread is already inside the transition."""
        if getattr(self._transitioning, "depth", 0):
            return
        with self._lock:
            if not self._callbacks:
                return
        local = self._read_local_manifest()
        era = manifest.get("era_number")
        if local and era != local.get("era_number") and not self._era_of_data(era):
            raise _EraChangeDue(era)

    def _era_of_data(self, era) -> bool:
        """Whether `era` is the era of the data this manager last synced (or
        found when it began): a synced manifest that names another one then
        was written over in place, and a sync writes it back; no era change."""
        known = self._era_thread._last_known_era_id
        return era is not None and known is not None and era == known

    @contextlib.contextmanager
    def _in_transition(self):
        self._transitioning.depth = getattr(self._transitioning, "depth", 0) + 1
        try:
            yield
        finally:
            self._transitioning.depth -= 1

    def sync(self) -> dict:
        """Bring the data directory up to date; returns the new manifest.

        Transient failures (no connection, a cut or corrupt download, 429 and
        5xx answers) are retried with the back-off policy, whose waits a
        `backoff_context` scope can cancel (`SyncBackoffCancelled`). When the
        platform has moved to another era while the data is in use, whichever
        caller asked (the era poll, a resync after a refused submission), the
        change goes through a transition: the users pause before the data
        changes and resume after it."""
        try:
            return self._sync_data()
        except _EraChangeDue as due:
            return self._transition(due.era_number)

    def _sync_data(self) -> dict:
        outer = getattr(self._sync_ends, "at", None)  # a sync inside a transition's sync
        if outer is None:
            self._sync_ends.at = time.monotonic() + self.sync_deadline
        try:
            return self._sync_attempts()
        finally:
            if outer is None:
                self._sync_ends.at = None

    def _sync_attempts(self) -> dict:
        with self._directory_lock():
            self._recover()
            attempt = 0
            while True:
                try:
                    manifest = self._sync_once()
                    self._sync_requested = False
                    return manifest
                except SyncUnavailableError as exc:
                    if not exc.retryable or attempt + 1 >= self.max_attempts:
                        raise
                    wait = self.backoff_policy.delay_seconds(attempt)
                    if exc.retry_after is not None:
                        wait = min(max(wait, exc.retry_after), self.backoff_policy.max_seconds)
                    failure = exc
                except ConnectionError as exc:
                    if attempt + 1 >= self.max_attempts:
                        raise SyncUnavailableError(f"sync failed after {attempt + 1} attempts: {exc}",
                                                   retryable=True) from exc
                    wait = self.backoff_policy.delay_seconds(attempt)
                    failure = exc
                wait = min(wait, self._sync_time_left())
                logger.warning("sync attempt %d failed (%s); retrying in %.2f s", attempt + 1,
                               failure, wait)
                # The wait is a pause before the next request: it ends at
                # once when the interpreter exits (or the calling thread's
                # search stopped), and no request follows it, as each would
                # be ended unsent. The era thread left backing off past the
                # exit's join would hold the manager, and the runtime through
                # it, until the interpreter is gone.
                self.backoff_policy.sleep(wait, sleep=_net.pause_before_request,
                                          attempt=attempt + 1, progress_dir=self.data_dir)
                if _net.requests_ended_here():
                    raise SyncUnavailableError(
                        f"sync ended after {attempt + 1} attempts, its requests ended: {failure}",
                        retryable=True) from failure
                record = read_progress(self.data_dir)
                if record.get("phase") == "backoff":
                    record["phase"] = "downloading"
                    with contextlib.suppress(OSError):
                        write_progress(self.data_dir, record)
                attempt += 1

    def needs_sync(self) -> bool:
        """True when the platform has newer data than the directory holds (or
        the directory holds none). Offline, the data on disk is used."""
        manifest = self.get_manifest()
        if manifest is None:
            return True
        files = manifest.get("files") if isinstance(manifest.get("files"), dict) else {}
        for rel, entry in files.items():
            if isinstance(entry, dict) and entry.get("platform") not in (None, "", self._platform):
                continue
            # A link is none of the sync's files, wherever it points.
            path = self._path(rel) if _is_plain(rel) else None
            if path is not None and (os.path.islink(path) or not os.path.isfile(path)):
                return True
        try:
            state, _ = self._fetch_json("/sync/state", "sync state")
        except Exception as exc:  # noqa: BLE001 - offline or logged out: work with what is here
            logger.info("sync state unavailable, using the data on disk: %s", exc)
            return False
        return any(state.get(k) != manifest.get(k) for k in ("market_id", "era_number", "version"))

    def _current_manifest(self) -> dict | None:
        """The synced manifest as parsed and held here (never changed in
        place: a change on disk is parsed into a new dict), or None."""
        manifest_path, journal_path = self._state_paths()
        # Whether a commit's journal is left, and the manifest's stamp: both
        # looks in one call (asked several times a candidate).
        journal_left, stamp = _private_files.presence_and_stamp(journal_path, manifest_path)
        if journal_left:
            with self._directory_lock():
                self._recover()
            return self._read_local_manifest()
        return self._read_local_manifest(stamp)

    def _manifest_to_read(self) -> dict | None:
        """What get_manifest() gives, for a caller that only reads it and
        keeps nothing of it: the held manifest itself while get_manifest is
        this class's own, else get_manifest() as it stands (an override on a
        subclass or on the instance is called). The search's pool gates read
        the manifest several times a candidate, and a copy each time cost
        more than the reading."""
        if type(self).get_manifest is _OWN_GET_MANIFEST and "get_manifest" not in self.__dict__:
            return self._current_manifest()
        return self.get_manifest()

    def manifest_fault(self) -> str | None:
        """What keeps the synced manifest from being whole, as words that
        follow its name ("is missing at path ..."), or None when it is whole:
        a regular file that parses as a JSON object with a file map and a
        positive version, market and era, which is all an evaluation and a
        send read of it. Its own digest is listed nowhere, so nothing more
        can be known of it here. None as well while get_manifest is replaced
        (the manifest handed out is then not the file's). Judged once per
        stamp of the file: the search asks at every failed evaluation and
        every send."""
        if type(self).get_manifest is not _OWN_GET_MANIFEST or "get_manifest" in self.__dict__:
            return None
        try:
            manifest = self._manifest_to_read()  # completes a commit left half done first
        except OSError:
            manifest = None  # a commit that cannot be completed (a folder in the way)
        path = self._state_paths()[0]
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            return f"is missing at path {path}"
        except OSError:
            return None  # it cannot be looked at: nothing is said of it
        if stat.S_ISDIR(st.st_mode):
            return (f"is a folder at path {path}, where the sync writes its manifest: the sync "
                    f"does not remove a folder; remove it, and the next sync writes the file")
        if not stat.S_ISREG(st.st_mode):
            return f"is not a regular file at path {path}"
        stamp = (st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_ino)
        known = self._manifest_fault_of
        if known is not None and known[0] == stamp:
            return known[1]
        fault = None
        if not isinstance(manifest, dict):
            try:
                with open_private_regular(path) as handle:
                    text = handle.read()
            except FileNotFoundError:
                return f"is missing at path {path}"
            except OSError:
                # Not readable now (out of descriptors, say): that tells
                # nothing of the file, and nothing is kept of it.
                return None
            try:
                parsed = json.loads(text.decode("utf-8"))
            except (ValueError, RecursionError) as exc:
                fault = f"does not parse at path {path} ({exc})"
            else:
                if isinstance(parsed, dict):
                    manifest = parsed  # written again meanwhile
                else:
                    fault = f"does not hold a JSON object at path {path}"
        if fault is not None:
            pass
        elif not isinstance(manifest.get("files"), dict):
            fault = f"has no file map at path {path}"
        else:
            for name in ("version", "market_id", "era_number"):
                value = manifest.get(name)
                if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
                    fault = f"has no usable {name} at path {path}"
                    break
        self._manifest_fault_of = (stamp, fault)
        return fault

    def get_manifest(self) -> dict | None:
        """The synced manifest (a new dict), or None when there is none."""
        manifest = self._current_manifest()
        if manifest is None:
            return None
        cache = self._manifest_cache
        if cache is not None and cache[1] is manifest:
            return marshal.loads(cache[2])
        return json.loads(json.dumps(manifest))

    def ensure_manifest_file_available(self, relative_path, entry):
        """Download one file of the manifest now when it is missing or stale."""
        rel = _checked_relative_path(relative_path)
        if not isinstance(entry, dict) or not _SHA256.fullmatch(str(entry.get("sha256", ""))):
            raise SyncError(f"manifest entry {rel!r} has no SHA-256 digest")
        with self._directory_lock():
            target = self._prepare_parent(rel)
            size = entry.get("size")
            if self._holds(rel, entry["sha256"], size if type(size) is int else None):
                return SimpleNamespace(features_downloaded=0, path=target)
            staged = self._download_verified(rel, entry)
            os.replace(staged, target)
            fsync_directory(os.path.dirname(target))
            self._note_verified(rel, entry["sha256"])
            return SimpleNamespace(features_downloaded=1, path=target)

    def add_active_feature_paths(self, paths) -> None:
        with self._lock:
            for path in paths:
                if path not in self._active_feature_paths:
                    self._active_feature_paths.append(path)

    def request_for_sync(self, damaged=None) -> list:
        """Ask the era thread for a sync soon; found-signal PnL arrays are not
        held here, so the list is empty and callers load them themselves.

        `damaged` names a synced file found damaged (its path, or its name
        without folder and suffix): its bytes are checked again whatever its
        stamp says. A file's times move in steps of the file system's clock,
        so a write just after a check can leave the stamp as it was."""
        if damaged is not None:
            self._forget_check(damaged)
            if self._names_manifest(damaged):
                self._manifest_named_damaged = True
        self._sync_requested = True
        self._era_thread._wake.set()
        return []

    def _names_manifest(self, damaged) -> bool:
        """Whether a search's `damaged` names the synced manifest itself."""
        if not isinstance(damaged, (str, os.PathLike)):
            return False
        with contextlib.suppress(TypeError, ValueError, OSError):
            named = os.fspath(damaged)
            return named == MANIFEST_FILE or (
                os.path.isabs(named) and os.path.realpath(named) == self._state_paths()[0])
        return False

    def _forget_check(self, damaged) -> None:
        if not isinstance(damaged, (str, os.PathLike)):
            return
        named = os.fspath(damaged)
        if not isinstance(named, str) or not named:
            return
        paths = {named}
        with contextlib.suppress(OSError, ValueError):
            paths.add(os.path.realpath(named))
        for rel in list(self._verified):
            if (rel in paths or self._path(rel) in paths
                    or os.path.splitext(os.path.basename(rel))[0] == named):
                self._verified.pop(rel, None)

    # ------------------------------------------------------------ the era thread

    def acquire(self) -> None:
        with self._lock:
            self._users += 1
        self.start()

    def release(self) -> None:
        """Ends a use begun by acquire(). The era thread polls for the
        manager's users: when the last one lets go it is told to end, and is
        waited for a moment only (no one who lets go of the manager waits for
        a download, or for a slow answer of the platform)."""
        with self._lock:
            self._users = max(0, self._users - 1)
            if self._users:
                return
            thread = self._era_thread
            thread._stop_event.set()
            thread._wake.set()
            # No one uses the manager any more: the thread sends nothing
            # from here on (a poll, or the login before one, would come
            # after the last user has stopped), and its pause before a
            # login, or a poll still waiting for its answer, ends now.
            if thread is not threading.current_thread():
                _net.end_requests_of([thread], under_way=True)
        if not thread.is_alive() or thread is threading.current_thread():
            return
        if not self._sync_lock.acquire(blocking=False):
            return
        self._sync_lock.release()
        thread.join(_RELEASE_JOIN_SECONDS)

    def is_alive(self) -> bool:
        return self._era_thread.is_alive()

    def start(self) -> None:
        with self._lock:
            thread = self._era_thread
            if thread.is_alive() and not thread._ended:
                # Told to stop perhaps, but not gone: it goes on for the new user.
                thread._stop_event.clear()
                _net.resume_requests_of(thread)
                return
            # A finished thread cannot run again, and one that has ended is ending.
            if thread.ident is not None:
                self._era_thread = _EraThread(self, thread._last_known_era_id)
            self._era_thread.start()

    _start_internal = start

    def stop(self, timeout: float = 5.0) -> None:
        thread = self._era_thread
        thread._stop_event.set()
        thread._wake.set()
        if thread.is_alive() and thread is not threading.current_thread():
            thread.join(timeout)

    def register_era_callback(self, callback) -> None:
        with self._lock:
            if callback not in self._callbacks:
                self._callbacks.append(callback)

    def unregister_era_callback(self, callback) -> None:
        with self._lock:
            with contextlib.suppress(ValueError):
                self._callbacks.remove(callback)

    def _notify(self, event_type: str, era_number) -> None:
        with self._lock:
            callbacks = list(self._callbacks)
        for callback in callbacks:
            try:
                callback(event_type, era_number)
            except Exception as exc:  # noqa: BLE001 - one consumer must not stop the others
                logger.warning("era callback %r failed on %s: %s", callback, event_type, exc)

    def _server_state(self) -> dict:
        state, _ = self._fetch_json("/sync/state", "sync state")
        return state

    def _poll_once(self) -> None:
        state = self._server_state()
        local = self._manifest_to_read() or {}
        manifest_named, self._manifest_named_damaged = self._manifest_named_damaged, False
        era = state.get("era_number")
        if era != local.get("era_number") and local and self._era_of_data(era):
            # The synced manifest names another era than its data's, which
            # is still the platform's: it was written over, and is synced
            # back without pausing anyone.
            self.sync()
        elif era != local.get("era_number") and local:
            self._transition(era)
        elif any(state.get(k) != local.get(k) for k in ("version", "market_id")):
            self.sync()
        elif self._manifest_moved(state, local):
            # The manifest changed under the same version (found signals
            # added or withdrawn): what the platform serves now is synced.
            announced = state["manifest_sha256"]
            self.sync()
            self._matched_manifest_sha256 = announced
        elif self._sync_requested:
            # The platform's manifest is the synced one: a sync is only due
            # when a synced file changed on disk since it was checked, or
            # the manifest itself was found damaged.
            if not manifest_named and self._tree_current(local):
                self._sync_requested = False
            else:
                self.sync()

    def _manifest_moved(self, state: dict, local: dict) -> bool:
        """True when the platform gives the digest of the manifest it serves
        and that is not the synced manifest's (its canonical JSON: sorted
        keys, the default separators)."""
        announced = state.get("manifest_sha256")
        if not isinstance(announced, str) or announced == self._matched_manifest_sha256:
            return False
        synced = hashlib.sha256(json.dumps(local, sort_keys=True).encode("utf-8")).hexdigest()
        if synced != announced.strip().lower():
            return True
        self._matched_manifest_sha256 = announced
        return False

    def _transition(self, era_number) -> dict:
        with self._transition_lock, self._in_transition():
            self._notify("kill", era_number)
            try:
                # Inside the transition the sync changes the era's data itself.
                manifest = self.sync()
            except BaseException:
                self._notify("abort", era_number)
                raise
            try:
                self._rebuild_runtime(manifest.get("era_number", era_number))
                self._notify("restart", era_number)
            finally:
                self.era_runtime = None
            return manifest

    def _rebuild_runtime(self, era_number) -> None:
        """Let the in-process runtime take the era that the data now holds,
        and keep what was rebuilt in `era_runtime` for the users' restart.
        A failure is logged: the users resume either way, and the data stays
        synced."""
        self.era_runtime = None
        rebuild = self.era_runtime_rebuild
        if not callable(rebuild):
            return
        try:
            self.era_runtime = rebuild(era_number)
        except Exception as exc:  # noqa: BLE001 - the transition itself is done
            logger.warning("runtime not rebuilt for era %s after the transition: %s",
                           era_number, exc)

    def run_handle_era_transition(self, era_number, on_kill, on_restart) -> None:
        """Carry a handle started on `era_number` over an era change that is
        already due: `on_kill` before the data changes, `on_restart` after.
        Returns at once when the data is current; later changes reach the
        handle through its registered era callback."""
        with self._transition_lock:
            try:
                server_era = self._server_state().get("era_number")
            except (ConnectionError, SyncError) as exc:
                logger.info("era state unavailable; no transition now: %s", exc)
                return
            if self.manifest_fault() is not None:
                # The synced manifest removed or damaged under the search
                # tells no era: that is a fault of the data, which a sync
                # asked for mends, not an era change.
                return
            local_era = (self.get_manifest() or {}).get("era_number")
            if server_era is None or server_era == local_era:
                # Nothing due, or the era thread already moved the data and
                # told the handle through its registered callback.
                return
            if self._era_of_data(server_era):
                # The manifest written over with another era, its data still
                # the platform's era: a fault of the data, not an era change.
                return
            with self._in_transition():
                on_kill()
                try:
                    manifest = self.sync()
                    self._rebuild_runtime(manifest.get("era_number", server_era))
                finally:
                    try:
                        on_restart()
                    finally:
                        self.era_runtime = None


# The class's own get_manifest, for _manifest_to_read to tell an override.
_OWN_GET_MANIFEST = SyncManager.get_manifest


def _is_plain(rel) -> bool:
    try:
        _checked_relative_path(rel)
    except SyncError:
        return False
    return True
