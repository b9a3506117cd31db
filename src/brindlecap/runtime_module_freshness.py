"""Which digests of the runtime modules and synced data files are in use, and
the hand-over of refreshed ones to the objects that hold them.

The data sync reports each file it replaced (`note_data_artifact_synced`,
`note_runtime_module_synced`); a file whose digest differs from the one in
use becomes pending. `ensure_fresh_before_evaluation()` (and its twin before a
backtest) applies what is pending: consumers of data files get
`refresh_data_artifact(relative_path, sha256)`, consumers of a module kind get
the reloaded module through `refresh_runtime_module(kind, module,
attribute=...)`, or have the attribute rebound when they offer no such method.
"""

from __future__ import annotations

import base64
import hashlib
import importlib.metadata
import logging
import os
import re
import threading
from types import SimpleNamespace

__all__ = [
    "RUNTIME_MODULE_KIND_SUFFIX",
    "RuntimeFreshnessGuard",
    "WheelModuleHashMismatch",
    "is_runtime_module_kind",
    "runtime_module_name_from_kind",
    "verify_wheel_module_hashes",
]

logger = logging.getLogger(__name__)

# Manifest kinds of native runtime modules: "runtime_module", or
# "<module name>_runtime_module" when the kind names the module itself.
RUNTIME_MODULE_KIND_SUFFIX = "runtime_module"
_MODULE_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*")


class WheelModuleHashMismatch(RuntimeError):
    """An installed module's bytes differ from the digest its install recorded."""


def is_runtime_module_kind(kind) -> bool:
    return str(kind).endswith(RUNTIME_MODULE_KIND_SUFFIX)


def runtime_module_name_from_kind(kind, relative_path) -> str | None:
    """The module a runtime-module entry provides: the kind's prefix when it
    names one, else the file name up to its first "-" or "." ("runtime/
    era_data-manylinux_2_17_x86_64.so" gives "era_data"); None when that is no
    module name."""
    kind = str(kind)
    if not is_runtime_module_kind(kind):
        return None
    prefix = kind[: -len(RUNTIME_MODULE_KIND_SUFFIX)].rstrip("_")
    if prefix:
        name = prefix
    else:
        base = os.path.basename(str(relative_path))
        name = re.split(r"[-.]", base, maxsplit=1)[0]
    return name if _MODULE_NAME.fullmatch(name) else None


_verified: dict = {}
_verified_lock = threading.Lock()


def verify_wheel_module_hashes() -> dict:
    """Check every installed native module of the package against the SHA-256
    its install recorded; raises `WheelModuleHashMismatch` on a difference.

    Returns {"checked": n, "skipped": reason or None}. Files are hashed once
    per (path, size, mtime), so repeated bootstraps cost a stat each."""
    try:
        dist = importlib.metadata.distribution("brindlecap")
    except importlib.metadata.PackageNotFoundError:
        return {"checked": 0, "skipped": "no installed distribution"}
    checked = 0
    for record in dist.files or ():
        name = str(record)
        if not name.startswith("brindlecap/") or not name.endswith((".so", ".pyd")):
            continue
        if record.hash is None or record.hash.mode != "sha256":
            continue
        path = str(record.locate())
        try:
            stat = os.stat(path)
        except OSError as exc:
            raise WheelModuleHashMismatch(f"installed module {name} is missing: {exc}") from None
        stamp = (path, stat.st_size, stat.st_mtime_ns)
        with _verified_lock:
            known = _verified.get(stamp)
        if known is None:
            digest = hashlib.sha256()
            with open(path, "rb") as handle:
                for chunk in iter(lambda: handle.read(1 << 20), b""):
                    digest.update(chunk)
            known = base64.urlsafe_b64encode(digest.digest()).rstrip(b"=").decode()
            with _verified_lock:
                _verified[stamp] = known
        if known != record.hash.value:
            raise WheelModuleHashMismatch(f"installed module {name} does not match its recorded digest")
        checked += 1
    return {"checked": checked, "skipped": None}


class RuntimeFreshnessGuard:
    def __init__(self, *, data_dir=None, module_loader=None):
        self.data_dir = data_dir
        self.module_loader = module_loader
        self._lock = threading.RLock()
        self._loaded_data: dict = {}
        self._pending_data: dict = {}
        self._loaded_modules: dict = {}  # kind or module name -> sha256
        self._pending_modules: dict = {}  # module name -> sha256
        self._modules: dict = {}
        self._module_consumers: list = []  # (kind, consumer, attribute)
        self._data_consumers: list = []

    # -- what is in use

    def record_loaded_data_artifact(self, relative_path, sha256) -> None:
        with self._lock:
            self._loaded_data[str(relative_path)] = sha256
            if self._pending_data.get(str(relative_path)) == sha256:
                del self._pending_data[str(relative_path)]

    def record_loaded_module(self, kind, sha256, module=None) -> None:
        with self._lock:
            self._loaded_modules[str(kind)] = sha256
            if module is not None:
                self._modules[str(kind)] = module

    def register_module_consumer(self, kind, consumer, attribute) -> None:
        with self._lock:
            self._module_consumers.append((str(kind), consumer, str(attribute)))

    def register_data_artifact_consumer(self, consumer) -> None:
        with self._lock:
            if consumer not in self._data_consumers:
                self._data_consumers.append(consumer)

    @property
    def snapshot(self):
        with self._lock:
            return SimpleNamespace(loaded_data_artifact_shas=dict(self._loaded_data),
                                   pending_data_artifact_shas=dict(self._pending_data),
                                   loaded_module_shas=dict(self._loaded_modules),
                                   pending_module_shas=dict(self._pending_modules))

    # -- news from the sync

    def note_data_artifact_synced(self, relative_path, sha256) -> None:
        rel = str(relative_path)
        with self._lock:
            if rel in self._loaded_data and self._loaded_data[rel] != sha256:
                self._pending_data[rel] = sha256

    def note_runtime_module_synced(self, module_name, sha256) -> None:
        name = str(module_name)
        with self._lock:
            if name in self._loaded_modules and self._loaded_modules[name] != sha256:
                self._pending_modules[name] = sha256

    # -- applying it

    def ensure_fresh_before_evaluation(self) -> None:
        self._apply_pending()

    def ensure_fresh_before_backtest(self) -> None:
        self._apply_pending()

    def _apply_pending(self) -> None:
        with self._lock:
            data = dict(self._pending_data)
            modules = dict(self._pending_modules)
            data_consumers = list(self._data_consumers)
            module_consumers = list(self._module_consumers)
        for rel, sha in data.items():
            for consumer in data_consumers:
                refresh = getattr(consumer, "refresh_data_artifact", None)
                if callable(refresh):
                    refresh(rel, sha)
            with self._lock:
                self._loaded_data[rel] = sha
                if self._pending_data.get(rel) == sha:
                    del self._pending_data[rel]
        for name, sha in modules.items():
            consumers = [(c, a) for kind, c, a in module_consumers if kind == name]
            if self.module_loader is None or not consumers:
                # Nobody takes a new copy (the era-data vault, for one, stays
                # the module the runtime initialised): it waits, listed as
                # pending, for the next bootstrap.
                continue
            module = self.module_loader(name, sha)
            for consumer, attribute in consumers:
                refresh = getattr(consumer, "refresh_runtime_module", None)
                if callable(refresh):
                    refresh(name, module, attribute=attribute)
                else:
                    setattr(consumer, attribute, module)
            with self._lock:
                self._loaded_modules[name] = sha
                self._modules[name] = module
                if self._pending_modules.get(name) == sha:
                    del self._pending_modules[name]
