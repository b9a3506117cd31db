"""The client-manifest fields of a submission, read from the synced data
directory: which manifest version, market and era the candidate was
evaluated against."""

from __future__ import annotations

import json
import os

from ._local_state_permissions import open_private_regular

__all__ = ["local_client_manifest_metadata"]


def _positive_int(value) -> int | None:
    if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
        return None
    return value


def local_client_manifest_metadata(data_dir, market_id=None, era_number=None) -> dict:
    """{"client_manifest_version", "client_manifest_market_id",
    "client_manifest_era_number"} of `data_dir`'s synced manifest, or {} when
    there is no manifest, it lacks a field, or it belongs to another market or
    era than the ones asked for (None asks for any). An unreadable or
    malformed manifest raises."""
    if not data_dir:
        return {}
    path = os.path.join(os.path.expanduser(os.fspath(data_dir)), "manifest.json")
    try:
        with open_private_regular(path) as handle:
            manifest = json.loads(handle.read().decode("utf-8"))
    except FileNotFoundError:
        return {}
    except RecursionError:
        raise ValueError(f"synced manifest {path!r} is nested too deeply to parse") from None
    if not isinstance(manifest, dict):
        raise ValueError(f"synced manifest {path!r} does not hold a JSON object")
    version = _positive_int(manifest.get("version"))
    market = _positive_int(manifest.get("market_id"))
    era = _positive_int(manifest.get("era_number"))
    if version is None or market is None or era is None:
        return {}
    if market_id is not None and _as_int(market_id) != market:
        return {}
    if era_number is not None and _as_int(era_number) != era:
        return {}
    return {"client_manifest_version": version, "client_manifest_market_id": market,
            "client_manifest_era_number": era}


def _as_int(value):
    try:
        return int(value)
    except (TypeError, ValueError):
        return None
