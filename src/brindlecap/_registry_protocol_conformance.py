"""The check that a built function registry offers every registry operation."""

from __future__ import annotations

__all__ = ["REGISTRY_OPERATIONS", "RegistryConformanceError", "assert_registry_protocol_conformance"]

#: The operations every consumer may call on a registry.
REGISTRY_OPERATIONS = (
    "has",
    "get_entry",
    "get_function_version",
    "has_state",
    "has_factory",
    "create_instance",
    "create_instance_from_state",
)


class RegistryConformanceError(TypeError):
    """A registry lacks one or more registry operations."""


def assert_registry_protocol_conformance(registry, *, context: str = "") -> None:
    """Raise when ``registry`` does not offer every operation as a callable.

    Checking at build time turns a registry that would fail at its first use
    deep inside an evaluation into one clear error naming the caller.
    """
    missing = [name for name in REGISTRY_OPERATIONS if not callable(getattr(registry, name, None))]
    if missing:
        where = f" ({context})" if context else ""
        raise RegistryConformanceError(
            f"{type(registry).__name__} is not a function registry{where}: missing {', '.join(missing)}"
        )
