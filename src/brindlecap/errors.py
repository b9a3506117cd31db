"""The library's shared errors."""

__all__ = [
    "DataDirectoryInUseError",
    "SdkRuntimeNotReadyError",
    "RuntimeModuleError",
    "RuntimeModuleDownloadIncomplete",
    "RuntimeModuleHashMismatch",
    "RuntimeModuleReloadFailed",
    "SyncedFileDigestError",
]


class SdkRuntimeNotReadyError(RuntimeError):
    """The runtime, or a part of it the call needs, is not ready yet.

    Raised with a message, or with none and a one-line ``diagnostic_detail``
    set afterwards; the attribute is deliberately not defined on the class, so
    an error that carries no detail has no such attribute. The detail is read
    from that attribute and never folded into the error's own text: readers
    that report both (the onboarding failure line) would show it twice.
    """

    _DEFAULT_TEXT = "the library runtime is not ready"

    def __str__(self) -> str:
        if self.args:
            return super().__str__()
        return self._DEFAULT_TEXT


class RuntimeModuleError(RuntimeError):
    """A synced per-era runtime module could not be used.

    The keywords name the module and file involved; each defaults to None so a
    raise site passes only what it knows.
    """

    def __init__(
        self,
        message: str = "",
        *,
        module_name=None,
        relative_path=None,
        expected_sha256=None,
        actual_sha256=None,
    ):
        super().__init__(message)
        self.module_name = module_name
        self.relative_path = relative_path
        self.expected_sha256 = expected_sha256
        self.actual_sha256 = actual_sha256


class RuntimeModuleDownloadIncomplete(RuntimeModuleError):
    """The manifest or a runtime module file it lists is not on disk."""


class RuntimeModuleHashMismatch(RuntimeModuleError):
    """A runtime module's bytes do not match the digest the manifest gives."""


class RuntimeModuleReloadFailed(RuntimeModuleError):
    """A runtime module could not be prepared or loaded."""


class DataDirectoryInUseError(RuntimeError):
    """Another process is the searching agent of this data directory."""

    def __init__(self, data_dir: str, holder_pid: int | None, refused: str | None = None):
        holder = f"pid {holder_pid}" if holder_pid is not None else "a process of unknown pid"
        said = (f"data directory {data_dir!r} is in use by another searching agent ({holder}); "
                f"stop it first, or give this agent its own data directory")
        # A call other than search() that would change what that agent runs
        # as says what it would have done, and that it did nothing.
        if refused:
            said += f": {refused} under its search. Nothing was changed."
        super().__init__(said)
        self.data_dir = data_dir
        self.holder_pid = holder_pid


class SyncedFileDigestError(ValueError):
    """A synced file whose bytes do not carry the SHA-256 digest its manifest
    records (as while the sync replaces it): a fault of the agent's own data,
    never of what is computed from it. `filename` names the file."""

    filename = None
