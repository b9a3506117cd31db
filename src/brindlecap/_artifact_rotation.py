"""Feature-artefact rotation: the selection algorithms and the budget token
that asks for the whole feature set."""

from __future__ import annotations

import enum

FULL_DOWNLOAD = "full"


class SelectionAlgorithm(enum.Enum):
    FAMILY_WEIGHTED = "family_weighted"
    SPECIFIC_FAMILY = "specific_family"
    SPECIFIC_SUBFAMILY = "specific_subfamily"
