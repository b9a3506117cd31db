"""Shared record types and errors of the simulator engine."""

import enum
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional


class ExpressionType(str, enum.Enum):
    """What an expression graph defines."""

    SIGNAL = "signal"
    STRATEGY = "strategy"
    FEATURE = "feature"
    FACTOR = "factor"


@dataclass
class TransformStage:
    """One stage of a transform pipeline appended to every signal."""

    name: Optional[str] = None
    options: Optional[List[str]] = field(default_factory=list)
    default: Optional[str] = None
    option_configs: Optional[Dict[str, Any]] = None
    per_pool_default: Optional[Dict[str, Optional[str]]] = None


@dataclass
class UsefulSignal:
    """An accepted signal that strategies filter and combine: its T x N_alloc
    weights, its PnL (T rows, one column per PnL column label) and metadata."""

    weights: Any = None
    pnl: Any = None
    metadata: Dict[str, Any] = field(default_factory=dict)
    signal_id: Optional[str] = None


@dataclass
class SignalStats:
    """Summary statistics of one evaluated signal."""

    values: Dict[str, Any] = field(default_factory=dict)


@dataclass
class Manifest:
    """The synced era manifest: files and their SHA-256 digests."""

    files: Dict[str, Any] = field(default_factory=dict)
    era: Optional[str] = None


class EvaluationError(Exception):
    """An expression graph could not be evaluated."""


class EvaluationShapeError(EvaluationError):
    """A row value or an input of the wrong shape or element type."""


class FunctionExecutionError(EvaluationError):
    """An operator failed, or its configuration was refused."""


class FiltrationResolutionError(EvaluationError):
    """A filtration node could not be resolved against the useful signals."""


class ExpressionTypeError(Exception):
    """A graph that its expression type does not allow."""


class FeatureIntegrityError(Exception):
    """A data file whose digest differs from the manifest's, or for which the
    manifest records none. Built from (name, manifest digest, file digest)."""

    def __init__(self, name, expected_hash=None, actual_hash=None):
        super().__init__(name, expected_hash, actual_hash)
        self.name = name
        self.expected_hash = expected_hash
        self.actual_hash = actual_hash

    def __str__(self):
        if self.expected_hash is None:
            return (f"Feature file '{self.name}' has no SHA-256 digest in the manifest "
                    f"(file digest {self.actual_hash}); refusing to use it unchecked")
        return (f"Feature file '{self.name}' failed its integrity check: manifest SHA-256 "
                f"{self.expected_hash}, file SHA-256 {self.actual_hash}")


class EvaluationResult:
    """Weights and states of one evaluation (the evaluator's own result class
    lives in formulacalc; this name is kept for importers of this module).
    The states may be given as `states` or as `function_states`; both names
    read the same mapping."""

    def __init__(self, weights, states=None, nan_source=None, node_outputs=None, *,
                 function_states=None):
        self.weights = weights
        self.states = states if function_states is None else function_states
        self.nan_source = {} if nan_source is None else nan_source
        self.node_outputs = {} if node_outputs is None else node_outputs

    @property
    def function_states(self):
        return self.states

    def __iter__(self):
        yield self.weights
        yield self.states

    def __len__(self):
        return 2
