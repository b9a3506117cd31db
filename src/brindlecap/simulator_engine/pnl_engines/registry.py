"""Registry of PnL engine instances by registered name."""

from __future__ import annotations

from typing import Any

PNL_ENGINE_REGISTRY: dict[str, Any] = {}


def register_pnl_engine(registered_name: str, engine: Any) -> Any:
    """Store the one shared instance of an engine under its registered name."""
    existing = PNL_ENGINE_REGISTRY.get(registered_name)
    if existing is not None and existing is not engine:
        raise ValueError(f"PnL engine '{registered_name}' is already registered")
    PNL_ENGINE_REGISTRY[registered_name] = engine
    return engine


def get_pnl_engine(registered_name: str) -> Any:
    try:
        return PNL_ENGINE_REGISTRY[registered_name]
    except KeyError:
        raise KeyError(f"unknown PnL engine {registered_name!r}; registered: "
                       f"{sorted(PNL_ENGINE_REGISTRY)!r}") from None


__all__ = ["PNL_ENGINE_REGISTRY", "get_pnl_engine", "register_pnl_engine"]
