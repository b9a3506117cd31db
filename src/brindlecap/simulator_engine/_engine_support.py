"""What the PnL-engine and cost-engine registries and bases share: a registry
that loads the built-in engines on first lookup, and the contract check."""

from __future__ import annotations

import importlib
import threading
from typing import Any

# Set once every built-in engine has registered; until then lookups wait.
_BUILTINS_LOADED = threading.Event()
# Held while the built-in engine modules load. Reentrant: a module that loads
# may itself look an engine up on the loading thread, and then sees the
# engines registered so far instead of deadlocking.
_BUILTINS_LOCK = threading.RLock()
_BUILTINS_LOADING: list = []


def ensure_builtin_engines() -> None:
    """Load and register the built-in PnL and cost engines, once per process."""
    # The built-in engines register themselves when their modules load; the
    # first lookup loads them through the engine catalogue, so a caller never
    # sees a registry that lacks them. A lookup on another thread while they
    # load waits for the load to end: it must never see the registry half
    # built (a backtest on a second worker would then fail with an unknown
    # engine).
    if _BUILTINS_LOADED.is_set():
        return
    with _BUILTINS_LOCK:
        if _BUILTINS_LOADED.is_set() or _BUILTINS_LOADING:
            return
        _BUILTINS_LOADING.append(True)
        try:
            importlib.import_module(
                "brindlecap.simulator_engine.motorspecs")._import_builtin_engine_modules()
            _BUILTINS_LOADED.set()
        finally:
            _BUILTINS_LOADING.clear()


class UnknownEngineError(ValueError):
    """A backtest asked for an engine that no registry holds: a fault of the
    era's configuration or of the agent's own set-up, never of the graph
    being backtested."""


class EngineRegistry(dict):
    """Engine instances by registered name, for one kind of engine."""

    def __init__(self, kind: str):
        super().__init__()
        self.kind = kind

    def register(self, registered_name: str, engine: Any) -> Any:
        existing = dict.get(self, registered_name)
        if existing is not None and existing is not engine:
            raise ValueError(f"{self.kind} engine '{registered_name}' is already registered")
        dict.__setitem__(self, registered_name, engine)
        return engine

    def lookup(self, registered_name: str) -> Any:
        try:
            return self[registered_name]
        except KeyError:
            raise KeyError(f"unknown {self.kind} engine {registered_name!r}; registered: "
                           f"{sorted(self)!r}") from None

    def get(self, key, default=None):
        ensure_builtin_engines()
        return dict.get(self, key, default)

    def __getitem__(self, key):
        ensure_builtin_engines()
        return dict.__getitem__(self, key)

    def __contains__(self, key):
        ensure_builtin_engines()
        return dict.__contains__(self, key)

    def __iter__(self):
        ensure_builtin_engines()
        return dict.__iter__(self)

    def __len__(self):
        ensure_builtin_engines()
        return dict.__len__(self)

    def keys(self):
        ensure_builtin_engines()
        return dict.keys(self)

    def items(self):
        ensure_builtin_engines()
        return dict.items(self)

    def values(self):
        ensure_builtin_engines()
        return dict.values(self)


def check_engine_contract(kind: str, registered_name: str, engine: Any, operations: tuple,
                          labels_attribute: str) -> None:
    """Refuse an engine that the backtest could not drive under `registered_name`."""
    if not isinstance(registered_name, str) or not registered_name:
        raise ValueError(f"{kind} engine registered_name must be a non-empty string")
    for operation in operations:
        if not callable(getattr(engine, operation, None)):
            raise TypeError(f"{kind} engine '{registered_name}' must provide a callable {operation}()")
    name = getattr(engine, "name", "")
    if name != registered_name:
        raise ValueError(f"{kind} engine '{registered_name}' has name {name!r}; the name must equal "
                         "the registered name")
    labels = getattr(type(engine), labels_attribute, ())
    if not isinstance(labels, tuple) or not all(isinstance(label, str) for label in labels):
        raise TypeError(f"{kind} engine '{registered_name}' {labels_attribute} must be a tuple of str")


__all__ = ["EngineRegistry", "UnknownEngineError", "check_engine_contract",
           "ensure_builtin_engines"]
