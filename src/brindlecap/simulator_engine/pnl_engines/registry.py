"""Registry of PnL engine instances by registered name."""

from __future__ import annotations

from typing import Any

from brindlecap.simulator_engine._engine_support import EngineRegistry

PNL_ENGINE_REGISTRY: EngineRegistry = EngineRegistry("PnL")


def register_pnl_engine(registered_name: str, engine: Any) -> Any:
    """Store the one shared instance of an engine under its registered name."""
    return PNL_ENGINE_REGISTRY.register(registered_name, engine)


def get_pnl_engine(registered_name: str) -> Any:
    return PNL_ENGINE_REGISTRY.lookup(registered_name)


__all__ = ["PNL_ENGINE_REGISTRY", "get_pnl_engine", "register_pnl_engine"]
