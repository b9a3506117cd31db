"""Checks for operator tokens and module paths that may no longer be executed."""

from __future__ import annotations

# Runtime transforms were once loaded straight from the source tree; only the
# packaged modules under brindlecap are executable now.
_RETIRED_SOURCE_TRANSFORM_ROOTS = ("runtime_transforms", "src.runtime_transforms")

#: Persisted function tokens of operators that were retired; they may not be
#: shown to agents or accepted in a transform pipeline again.
RETIRED_FUNCTION_TOKEN_NAMES: frozenset = frozenset()


def is_retired_source_runtime_transform_module(module_path) -> bool:
    path = str(module_path or "").strip()
    return any(path == root or path.startswith(root + ".") for root in _RETIRED_SOURCE_TRANSFORM_ROOTS)


def is_retired_function_token_name(name) -> bool:
    """True when ``name`` is a retired persisted function token."""
    return isinstance(name, str) and name in RETIRED_FUNCTION_TOKEN_NAMES
