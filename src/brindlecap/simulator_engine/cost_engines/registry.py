"""Registry of cost engine instances by registered name."""

from __future__ import annotations

from typing import Any

from brindlecap.simulator_engine._engine_support import EngineRegistry

COST_ENGINE_REGISTRY: EngineRegistry = EngineRegistry("Cost")


def register_cost_engine(registered_name: str, engine: Any) -> Any:
    """Store the one shared instance of an engine under its registered name."""
    return COST_ENGINE_REGISTRY.register(registered_name, engine)


def get_cost_engine(registered_name: str) -> Any:
    return COST_ENGINE_REGISTRY.lookup(registered_name)


__all__ = ["COST_ENGINE_REGISTRY", "get_cost_engine", "register_cost_engine"]
