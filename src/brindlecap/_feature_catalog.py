"""Feature names of a synced vocabulary."""

from __future__ import annotations

from collections.abc import Mapping

__all__ = ["feature_names_from_liveterms"]


def feature_names_from_liveterms(payload) -> list:
    """Return the names of the vocabulary's ``features`` section, in order.

    The section is a list of feature entries (each a mapping with "name", or a
    bare name) or a mapping keyed by name; a missing or None section has no
    features. Anything else is a malformed vocabulary and raises, naming the
    offending entry, rather than yielding a partial list.
    """
    if not isinstance(payload, Mapping):
        raise TypeError(f"vocabulary payload must be a mapping, got {type(payload).__name__}")
    section = payload.get("features")
    if section is None:
        return []
    if isinstance(section, Mapping):
        entries = list(section.keys())
    elif isinstance(section, (list, tuple)):
        entries = list(section)
    else:
        raise TypeError(f"vocabulary features must be a list, got {type(section).__name__}")
    names = []
    for index, entry in enumerate(entries):
        name = entry.get("name") if isinstance(entry, Mapping) else entry
        if not isinstance(name, str) or not name:
            raise ValueError(f"vocabulary features[{index}] has no feature name")
        names.append(name)
    return names
