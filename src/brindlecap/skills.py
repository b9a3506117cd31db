"""The agent skills shipped with the package.

A skill bundle is a directory under ``brindlecap/skill_bundles/`` holding a
``SKILL.md`` that tells an agent how to use one part of the library.
"""

from __future__ import annotations

from pathlib import Path

__all__ = ["list_skills"]

_BUNDLE_ROOT = Path(__file__).resolve().parent / "skill_bundles"


def list_skills() -> list:
    """Paths (as text) of every bundle's SKILL.md, sorted by bundle name."""
    root = _BUNDLE_ROOT
    if not root.is_dir():
        return []
    return [str(path) for path in sorted(root.glob("*/SKILL.md")) if path.is_file()]
