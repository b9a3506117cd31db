"""Shared record types of the simulator engine."""

from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional


@dataclass
class TransformStage:
    """One stage of a transform pipeline appended to every signal."""

    name: Optional[str] = None
    options: Optional[List[str]] = field(default_factory=list)
    default: Optional[str] = None
    option_configs: Optional[Dict[str, Any]] = None
    per_pool_default: Optional[Dict[str, Optional[str]]] = None
