"""A small search context and vocabulary for the random-weighted tests.

The context has the attributes the random-weighted support reads of a
search context (a deep copy of the vocabulary on every read, the analytics,
the era record under `_epochspec`, the runtime adapter under `_backtester`).
"""

from __future__ import annotations

import copy
import types


def rotation(name, family="roll", params=None, **extra):
    entry = {
        "name": name,
        "function_type": "rotation",
        "function_family": family,
        "function_subfamily": "basic",
        "param_schema": params if params is not None else {"x": "data", "window": {"type": "int", "default": 5}},
    }
    entry.update(extra)
    return entry


def feature(name, families=("roll",), family="px"):
    return {
        "name": name,
        "feature_family": family,
        "feature_subfamily": "close",
        "feature_hash": "h-" + name,
        "rotation_families": list(families),
        "stats": {"mean": 0.0, "pct_nan": 0.0, "std": 1.0},
    }


def era(max_depth=3, max_node_count=40, buffer_duration_minutes=120):
    return types.SimpleNamespace(
        max_depth=max_depth, max_node_count=max_node_count, buffer_duration_minutes=buffer_duration_minutes
    )


class Context:
    def __init__(self, functions=(), features=(), epochspec=None, analytics=None, backtester=None):
        self._vocabulary = {"functions": list(functions), "features": list(features)}
        self._epochspec = epochspec if epochspec is not None else era()
        self.analytics = analytics
        if backtester is not None:
            self._backtester = backtester

    @property
    def vocabulary(self):
        return copy.deepcopy(self._vocabulary)


def rows(*items):
    return types.SimpleNamespace(rows=list(items))
