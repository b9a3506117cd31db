"""Reading the synced vocabulary of a named universe, and the era's
obfuscation manager that hands a search its vocabulary.

The sync manager stores each named universe's vocabulary at
``<data_dir>/features/<universe>/vocabulary.json``; when the synced manifest
lists that file with a SHA-256, the file is read only if it matches.
"""

from __future__ import annotations

import copy
import hashlib
import json
import os
from typing import Any

from ._local_state_permissions import open_private_regular

__all__ = ["VOCABULARY_FILE_NAME", "ObfuscationManager", "vocabulary_path", "load_vocabulary"]

VOCABULARY_FILE_NAME = "vocabulary.json"


def _checked_universe_name(named_universe: Any) -> str:
    # The name becomes a path component: refuse anything that could leave the
    # features folder or name a different file.
    if not isinstance(named_universe, str) or not named_universe:
        raise ValueError(f"named universe must be a non-empty string, got {named_universe!r}")
    if (
        named_universe in (".", "..")
        or "/" in named_universe
        or "\\" in named_universe
        or "\x00" in named_universe
    ):
        raise ValueError(f"unsafe named universe name: {named_universe!r}")
    return named_universe


def vocabulary_path(data_dir: str | os.PathLike[str], named_universe: str) -> str:
    """Return the path of a named universe's synced vocabulary file."""
    name = _checked_universe_name(named_universe)
    return os.path.join(os.fspath(data_dir), "features", name, VOCABULARY_FILE_NAME)


def load_vocabulary(data_dir: str | os.PathLike[str], named_universe: str) -> dict[str, Any]:
    """Return the synced raw vocabulary of a named universe as a dictionary.

    Raises ``FileNotFoundError`` when it has not been synced, and ``ValueError``
    for an unsafe universe name or a file that does not hold a JSON object.
    """
    path = vocabulary_path(data_dir, named_universe)
    with open(path, "rb") as handle:
        raw = handle.read()
    expected = _manifest_digest(data_dir, f"features/{named_universe}/{VOCABULARY_FILE_NAME}")
    if expected is not None and hashlib.sha256(raw).hexdigest() != expected:
        raise ValueError(f"vocabulary file {path!r} does not match the SHA-256 of the synced manifest")
    vocabulary = json.loads(raw.decode("utf-8"))
    if not isinstance(vocabulary, dict):
        raise ValueError(f"vocabulary file {path!r} does not hold a JSON object")
    return vocabulary


def _manifest_digest(data_dir, relative_path: str) -> str | None:
    """The synced manifest's SHA-256 of `relative_path`, None when the
    directory has no readable manifest or the manifest does not list it."""
    try:
        with open_private_regular(os.path.join(os.fspath(data_dir), "manifest.json")) as handle:
            manifest = json.loads(handle.read().decode("utf-8"))
    except (OSError, ValueError, RecursionError):
        return None
    files = manifest.get("files") if isinstance(manifest, dict) else None
    entry = files.get(relative_path) if isinstance(files, dict) else None
    digest = entry.get("sha256") if isinstance(entry, dict) else None
    return digest if isinstance(digest, str) and digest else None


class ObfuscationManager:
    """The vocabulary of one era and named universe, as a search receives it."""

    def __init__(self, vocabulary_json, era_number, named_universe):
        if vocabulary_json is None:
            vocabulary = {}
        elif isinstance(vocabulary_json, (str, bytes, bytearray)):
            vocabulary = json.loads(vocabulary_json)
        else:
            raise TypeError("vocabulary must be JSON text or None, got "
                            f"{type(vocabulary_json).__name__}")
        if not isinstance(vocabulary, dict):
            raise ValueError("vocabulary JSON must hold an object")
        self.era_number = era_number
        self.named_universe = named_universe
        self._vocabulary = vocabulary

    def get_vocabulary(self) -> dict[str, Any]:
        """A deep copy: the caller may reshape it without touching ours."""
        return copy.deepcopy(self._vocabulary)
