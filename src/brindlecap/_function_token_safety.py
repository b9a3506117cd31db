"""Checks on persisted function tokens that may no longer be published."""

#: Persisted function tokens of operators that were retired; they may not be
#: shown to agents or accepted in a transform pipeline again.
RETIRED_FUNCTION_TOKEN_NAMES: frozenset = frozenset()


def is_retired_function_token_name(name) -> bool:
    """True when ``name`` is a retired persisted function token."""
    return isinstance(name, str) and name in RETIRED_FUNCTION_TOKEN_NAMES
