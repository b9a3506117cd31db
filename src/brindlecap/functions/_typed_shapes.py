"""Typed shapes shared by the function domain: saved operator state and its check."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field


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
    its layout, and the payload that the operator's set_state takes."""

    function_name: str
    function_version: int
    payload: Mapping = field(default_factory=dict)


def validate_function_state(state, *, expected_name, expected_version):
    """Check a saved state against the function it is restored into and return its payload."""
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
    if not isinstance(state.payload, Mapping):
        refuse(f"State payload of function '{expected_name}' must be a mapping", "invalid_payload")
    return state.payload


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
