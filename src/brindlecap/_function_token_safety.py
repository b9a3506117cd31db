"""Checks for operator tokens and module paths that may no longer be executed."""

from __future__ import annotations

from collections.abc import Mapping

# Runtime transforms were once loaded straight from the source tree; only the
# packaged modules under brindlecap are executable now.
_RETIRED_SOURCE_TRANSFORM_ROOTS = ("runtime_transforms", "src.runtime_transforms")

#: Persisted function tokens of operators that were retired; they may not be
#: shown to agents or accepted in a transform pipeline again.
RETIRED_FUNCTION_TOKEN_NAMES: frozenset = frozenset()

#: Names that once selected a runtime transform served from the retired
#: source tree; a vocabulary entry carrying one is never generated from.
RETIRED_RUNTIME_TRANSFORM_TOKEN_NAMES: frozenset = frozenset()


# The search asks these checks of every candidate on its worker threads,
# outside every template step. The two sets are the module's at each call
# (the agent's own code may retire tokens) while each is a plain frozenset of
# plain texts, whose test of a name runs no code of anyone's; anything else
# put there is passed over for the set the module started with, so that a
# step rebinding the names changes nothing the checks read.
def _retired_sets(_space=globals(), _function=RETIRED_FUNCTION_TOKEN_NAMES,
                  _transform=RETIRED_RUNTIME_TRANSFORM_TOKEN_NAMES, _frozenset=frozenset, _str=str,
                  _type=type, _all=all) -> tuple:
    function = _space.get("RETIRED_FUNCTION_TOKEN_NAMES")
    if _type(function) is not _frozenset or not _all(_type(n) is _str for n in function):
        function = _function
    transform = _space.get("RETIRED_RUNTIME_TRANSFORM_TOKEN_NAMES")
    if _type(transform) is not _frozenset or not _all(_type(n) is _str for n in transform):
        transform = _transform
    return function, transform


def _under_retired_root(path: str, _roots=_RETIRED_SOURCE_TRANSFORM_ROOTS) -> bool:
    return any(path == root or path.startswith(root + ".") for root in _roots)


def is_retired_source_runtime_transform_module(module_path) -> bool:
    return _under_retired_root(str(module_path or "").strip())


def is_retired_transform_package_module_path(module_path) -> bool:
    """True when the module path is, or lies inside, a retired transform package."""
    return _under_retired_root(str(module_path or "").strip())


def is_retired_runtime_transform_module_path(module_path) -> bool:
    """True when the module path names a module of a retired transform package.

    Registry entries store whatever the catalogue gave, so any value is
    accepted and judged by its text form.
    """
    path = str(module_path or "").strip()
    return any(path.startswith(root + ".") for root in _RETIRED_SOURCE_TRANSFORM_ROOTS)


def is_retired_function_token_name(name) -> bool:
    """True when ``name`` is a retired persisted function token."""
    return isinstance(name, str) and name in _retired_sets()[0]


def is_retired_public_function_token_name(name) -> bool:
    """True when ``name`` is a retired token that agents may no longer call.

    Callers ask about names of any type; only a text can be a token.
    """
    return isinstance(name, str) and name in _retired_sets()[0]


def is_retired_runtime_transform_token_name(name) -> bool:
    """True when ``name`` is a retired runtime-transform token."""
    function, transform = _retired_sets()
    return isinstance(name, str) and (name in transform or name in function)


def contains_retired_function_token(value) -> bool:
    """True when a retired function token occurs anywhere in ``value``.

    ``value`` is an option-configuration mapping, a vocabulary section (a
    list of entries) or None. Every key and every text value at any depth of
    nested mappings, lists and tuples is examined; the walk keeps its own
    stack and visits each container once, so deep or cyclic input cannot
    exhaust the interpreter's recursion limit.
    """
    function, transform = _retired_sets()
    if not transform and not function:
        # No token is retired, so none can occur: the runtime asks this of
        # the whole vocabulary section on every candidate.
        return False
    stack = [value]
    seen = set()
    while stack:
        item = stack.pop()
        if isinstance(item, str):
            if item in transform or item in function:
                return True
            continue
        if isinstance(item, (Mapping, list, tuple)):
            if id(item) in seen:
                continue
            seen.add(id(item))
            if isinstance(item, Mapping):
                for key, child in item.items():
                    stack.append(key)
                    stack.append(child)
            else:
                stack.extend(item)
    return False
