"""Errors of the simulation primitives."""

from __future__ import annotations


class MetaparameterError(ValueError):
    """An agent's metaparameters do not fit the era's transform pipeline."""

    UNKNOWN_STAGE = "unknown_stage"
    INVALID_OPTION = "invalid_option"

    def __init__(self, message, *, code=None, pool_id=None):
        super().__init__(message)
        self.code = code
        self.pool_id = pool_id
