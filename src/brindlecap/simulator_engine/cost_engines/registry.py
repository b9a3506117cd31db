"""Registry of cost engine instances by registered name."""

from __future__ import annotations

from typing import Any

class _EngineRegistry(dict):
    """Engines by registered name. The built-in engines register themselves
    when their modules load; the first lookup loads them through the engine
    catalogue, so a caller never sees a registry that lacks them."""

    def _ensure_builtins(self) -> None:
        if not _BUILTINS_REQUESTED:
            _BUILTINS_REQUESTED.append(True)
            try:
                import importlib

                importlib.import_module(
                    "brindlecap.simulator_engine.motorspecs")._import_builtin_engine_modules()
            except BaseException:
                _BUILTINS_REQUESTED.clear()
                raise

    def get(self, key, default=None):
        self._ensure_builtins()
        return dict.get(self, key, default)

    def __getitem__(self, key):
        self._ensure_builtins()
        return dict.__getitem__(self, key)

    def __contains__(self, key):
        self._ensure_builtins()
        return dict.__contains__(self, key)

    def __iter__(self):
        self._ensure_builtins()
        return dict.__iter__(self)

    def __len__(self):
        self._ensure_builtins()
        return dict.__len__(self)

    def keys(self):
        self._ensure_builtins()
        return dict.keys(self)

    def items(self):
        self._ensure_builtins()
        return dict.items(self)

    def values(self):
        self._ensure_builtins()
        return dict.values(self)


_BUILTINS_REQUESTED: list = []
COST_ENGINE_REGISTRY: dict[str, Any] = _EngineRegistry()


def register_cost_engine(registered_name: str, engine: Any) -> Any:
    """Store the one shared instance of an engine under its registered name."""
    existing = dict.get(COST_ENGINE_REGISTRY, registered_name)
    if existing is not None and existing is not engine:
        raise ValueError(f"Cost engine '{registered_name}' is already registered")
    dict.__setitem__(COST_ENGINE_REGISTRY, registered_name, engine)
    return engine


def get_cost_engine(registered_name: str) -> Any:
    try:
        return COST_ENGINE_REGISTRY[registered_name]
    except KeyError:
        raise KeyError(f"unknown cost engine {registered_name!r}; registered: "
                       f"{sorted(COST_ENGINE_REGISTRY)!r}") from None


__all__ = ["COST_ENGINE_REGISTRY", "get_cost_engine", "register_cost_engine"]
