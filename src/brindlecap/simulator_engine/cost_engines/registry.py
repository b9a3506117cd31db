"""Registry of cost engine instances by registered name."""

from __future__ import annotations

from typing import Any

COST_ENGINE_REGISTRY: dict[str, Any] = {}


def register_cost_engine(registered_name: str, engine: Any) -> Any:
    """Store the one shared instance of an engine under its registered name."""
    existing = COST_ENGINE_REGISTRY.get(registered_name)
    if existing is not None and existing is not engine:
        raise ValueError(f"Cost engine '{registered_name}' is already registered")
    COST_ENGINE_REGISTRY[registered_name] = engine
    return engine


def get_cost_engine(registered_name: str) -> Any:
    try:
        return COST_ENGINE_REGISTRY[registered_name]
    except KeyError:
        raise KeyError(f"unknown cost engine {registered_name!r}; registered: "
                       f"{sorted(COST_ENGINE_REGISTRY)!r}") from None


__all__ = ["COST_ENGINE_REGISTRY", "get_cost_engine", "register_cost_engine"]
