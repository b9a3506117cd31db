"""Typed shapes shared by the function domain: expression-graph nodes, saved
operator state and its check, stage data, metaparameters and cost results."""

from __future__ import annotations

import copy
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any, Dict, Optional


def _is_mapping(value) -> bool:
    # A plain dict answers without the abstract class check, a Python call.
    return type(value) is dict or isinstance(value, Mapping)


class SchemaError(Exception):
    """A value of the wrong type or shape at a typed boundary."""


class FunctionGraphNode:
    """One node of an expression graph.

    ``type`` is the node kind (rotation, reduction, filtration, feature,
    aggregation, float, int, string, bool, list), ``node`` the operator name,
    leaf name or literal, ``children`` the ordered child nodes (may be empty or
    None), ``config`` the parameter mapping (or None); ``canonical_id`` is
    optional. The evaluator keeps per-graph caches on the node itself:
    ``_node_identities`` and ``_collect_nodes_cache`` read as None until
    written, ``_state_identity`` is absent until written.
    """

    _node_identities = None
    _collect_nodes_cache = None

    def __init__(self, type, node, children=None, config=None, canonical_id=None):
        self.type = type
        self.node = node
        self.children = children if children is not None else []
        self.config = config
        self.canonical_id = canonical_id

    @classmethod
    def from_raw(cls, raw):
        """Build a typed tree from the dictionary form (keys type, node,
        children, optionally config and canonical_id). Iterative, so a deep
        tree cannot exhaust the stack."""
        if type(raw) is not dict:
            if isinstance(raw, cls):
                return raw
            if not isinstance(raw, Mapping):
                raise SchemaError(f"FunctionGraphNode.from_raw requires a mapping; got {type(raw).__name__}")
        holder = [None]
        stack = [(raw, holder, 0)]
        while stack:
            item, sink, index = stack.pop()
            # A plain dict (nearly every node) is neither a node nor any other
            # mapping: it takes no class checks, and a missing config no copy.
            if type(item) is not dict:
                if isinstance(item, cls):
                    sink[index] = item
                    continue
                if not isinstance(item, Mapping):
                    raise SchemaError(f"Graph node must be a mapping; got {type(item).__name__}")
            if "type" not in item or "node" not in item:
                raise SchemaError("Graph node mapping requires the keys 'type' and 'node'")
            kids = list(item.get("children") or [])
            config = item.get("config")
            node = cls(item["type"], item["node"], [None] * len(kids),
                       None if config is None else copy.copy(config), item.get("canonical_id"))
            sink[index] = node
            for i, child in enumerate(kids):
                stack.append((child, node.children, i))
        return holder[0]

    def __eq__(self, other):
        if not isinstance(other, FunctionGraphNode):
            return NotImplemented
        return (self.type == other.type and self.node == other.node
                and list(self.children or []) == list(other.children or [])
                and (self.config or None) == (other.config or None)
                and self.canonical_id == other.canonical_id)

    __hash__ = None

    def __repr__(self):
        return (f"FunctionGraphNode(type={self.type!r}, node={self.node!r}, "
                f"children={self.children!r}, config={self.config!r})")


class InvalidFunctionStateError(ValueError):
    """A function state that cannot be applied to the operator it names."""

    def __init__(self, message, *, function_name=None, expected_function_version=None,
                 state_type=None, reason=None):
        super().__init__(message)
        self.function_name = function_name
        self.expected_function_version = expected_function_version
        self.state_type = state_type
        self.reason = reason


@dataclass(frozen=True)
class FunctionState:
    """A saved operator state: which function it belongs to, the version of
    its layout, and the data (the operator's get_state() mapping) that its
    set_state takes back."""

    function_name: str
    function_version: int
    data: Mapping = field(default_factory=dict)


def validate_function_state(state, *, expected_name, expected_version):
    """Check a saved state against the function it is restored into and return its data."""
    state_type = type(state).__name__

    def refuse(message, reason):
        raise InvalidFunctionStateError(
            message,
            function_name=expected_name,
            expected_function_version=expected_version,
            state_type=state_type,
            reason=reason,
        )

    if not isinstance(state, FunctionState):
        refuse(f"State for function '{expected_name}' must be a FunctionState, got {state_type}",
               "invalid_state_type")
    if state.function_name != expected_name:
        refuse(f"State belongs to function '{state.function_name}', not '{expected_name}'",
               "function_name_mismatch")
    if type(state.function_version) is not int or state.function_version != expected_version:
        refuse(f"State version {state.function_version!r} of function '{expected_name}' does not "
               f"match version {expected_version!r}", "function_version_mismatch")
    if not isinstance(state.data, Mapping):
        refuse(f"State data of function '{expected_name}' must be a mapping", "invalid_payload")
    return state.data


class StageData:
    """Named arrays and values that transform stages read (factor loadings,
    liquidity tables...). Empty when built without arguments."""

    def __init__(self, values: Optional[Mapping] = None, **named: Any):
        self._values: Dict[str, Any] = {}
        if values is not None:
            if not isinstance(values, Mapping):
                raise SchemaError(f"StageData values must be a mapping; got {type(values).__name__}")
            self._values.update(values)
        self._values.update(named)

    def is_empty(self) -> bool:
        return not self._values

    def has_value(self, key) -> bool:
        return self._values.get(key) is not None

    def value(self, name, default=None):
        return self._values.get(name, default)

    def set_value(self, key, value) -> None:
        self._values[key] = value

    def keys(self):
        return list(self._values)

    def feature_names(self):
        """The names that carry a value, as a new set."""
        return {k for k, v in self._values.items() if v is not None}

    def slice_t(self, t_start, t_end):
        """The stage data of rows t_start up to t_end: arrays of two or more
        dimensions (time rows first) are cut to those rows; vectors, nested
        mappings and other values are the same for every row and pass unchanged."""
        import numpy as np

        out = StageData()
        for k, v in self._values.items():
            if isinstance(v, np.ndarray) and v.ndim >= 2:
                v = v[t_start:t_end]
            out._values[k] = v
        return out

    def __repr__(self):
        return f"StageData({sorted(self._values)!r})"


@dataclass
class Metaparameters:
    """Per-pool metaparameters: pool id -> {stage name -> option}."""

    per_pool: Dict[str, Dict[str, Optional[str]]] = field(default_factory=dict)

    @classmethod
    def from_raw(cls, raw):
        if not _is_mapping(raw) or not raw:
            return None
        if not all(_is_mapping(v) for v in raw.values()):
            return None
        return cls({str(k): dict(v) for k, v in raw.items()})

    def for_pool(self, pool_id):
        return self.per_pool.get(pool_id)


@dataclass(frozen=True)
class CostResult:
    """What a cost engine returns for one row: the per-instrument total cost and,
    when asked for, one per-instrument vector per breakdown label."""

    total: object
    breakdown: Mapping | None = None

    @classmethod
    def from_raw(cls, raw, *, context=None):
        """Normalise an engine's result: a CostResult, a mapping with "total"
        (and optionally "breakdown"), or the total vector itself. `context`
        names the caller (engine and tick) in the errors."""
        import numpy as np

        if isinstance(raw, cls):
            total, breakdown = raw.total, raw.breakdown
        elif isinstance(raw, Mapping):
            if "total" not in raw:
                raise ValueError(f"{context or 'cost result'}: mapping must contain 'total'")
            total, breakdown = raw["total"], raw.get("breakdown")
        else:
            total, breakdown = raw, None
        total = np.asarray(total, dtype=np.float64)
        if breakdown is not None:
            if not isinstance(breakdown, Mapping):
                raise ValueError(f"{context or 'cost result'}: breakdown must be a mapping")
            breakdown = {str(k): np.asarray(v, dtype=np.float64) for k, v in breakdown.items()}
        return cls(total=total, breakdown=breakdown)
