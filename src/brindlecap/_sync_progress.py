"""How far a data sync has got: the size of a manifest entry, the percentage
and the phase text that the background status shows."""

from __future__ import annotations

import math

__all__ = ["manifest_file_size", "progress_percent", "progress_phase"]


def manifest_file_size(info) -> tuple[bool, int]:
    """(size known, expected size in bytes) of one file-map entry.

    The size is the entry's `size`: a non-negative integer (a float with no
    fraction is accepted); anything else is unknown, with 0 bytes."""
    if not isinstance(info, dict):
        return False, 0
    size = info.get("size")
    if isinstance(size, bool):
        return False, 0
    if isinstance(size, float) and math.isfinite(size) and size.is_integer():
        size = int(size)
    if isinstance(size, int) and size >= 0:
        return True, size
    return False, 0


def progress_percent(completed_bytes, total_bytes, total_bytes_known) -> float | None:
    """Completion in percent (one decimal, 0 to 100), or None when the total
    is not known."""
    if not total_bytes_known:
        return None
    if total_bytes <= 0:
        return 100.0
    return round(min(100.0, max(0.0, 100.0 * completed_bytes / total_bytes)), 1)


def progress_phase(percent, total_bytes_known) -> str:
    """"ready" once everything is on disk, "downloading" while bytes are
    missing, "syncing" when the total is not known."""
    if not total_bytes_known or percent is None:
        return "syncing"
    return "ready" if percent >= 100.0 else "downloading"
