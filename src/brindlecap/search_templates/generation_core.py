"""Shared pieces of graph generation used by the built-in templates."""

from __future__ import annotations

#: The family key under which every usable feature is listed; a rotation
#: whose family names no feature family of its own draws from it.
_RANDOM_WEIGHTED_ANY_FEATURE_FAMILY = "*"


def _feature_family_for_rotation(function_family) -> str:
    """The feature-family key whose features a rotation of this family takes.

    A rotation family takes the features that list it among their
    ``rotation_families``; a rotation without a family takes any feature.
    """
    if isinstance(function_family, str) and function_family:
        return function_family
    return _RANDOM_WEIGHTED_ANY_FEATURE_FAMILY
