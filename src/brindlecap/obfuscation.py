"""Reading the synced vocabulary of a named universe.

The sync manager stores each named universe's vocabulary at
``<data_dir>/features/<universe>/vocabulary.json``.
"""

from __future__ import annotations

import json
import os
from typing import Any

__all__ = ["VOCABULARY_FILE_NAME", "vocabulary_path", "load_vocabulary"]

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
    with open(path, encoding="utf-8") as handle:
        vocabulary = json.load(handle)
    if not isinstance(vocabulary, dict):
        raise ValueError(f"vocabulary file {path!r} does not hold a JSON object")
    return vocabulary
