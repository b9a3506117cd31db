"""Argument mistakes of the public calls, said in one line.

A misspelt keyword given to a call that hands its arguments on would
otherwise be reported by the inner call, with its own signature (and
keywords the user never gave); the outer call names the mistake itself,
followed by its own signature, before anything runs.
"""

from __future__ import annotations

import functools
import inspect

__all__ = ["argument_fault", "one_line_argument_errors"]


def argument_fault(name: str, parameters, args: tuple, kwargs: dict) -> str | None:
    """What is wrong with calling `name` with `args` and `kwargs`, as the
    interpreter's own messages put it, or None when they bind.
    `parameters` are the call's `inspect.Parameter`s, in order."""
    parameters = list(parameters)
    positional = [p for p in parameters
                  if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    takes_varargs = any(p.kind is p.VAR_POSITIONAL for p in parameters)
    takes_varkw = any(p.kind is p.VAR_KEYWORD for p in parameters)
    if not takes_varargs and len(args) > len(positional):
        n = len(positional)
        return (f"{name}() takes at most {n} positional argument{'' if n == 1 else 's'} "
                f"({len(args)} given)")
    by_keyword = {p.name for p in parameters
                  if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)}
    unknown = [k for k in kwargs if k not in by_keyword]
    if unknown and not takes_varkw:
        if len(unknown) == 1:
            return f"{name}() got an unexpected keyword argument {unknown[0]!r}"
        return f"{name}() got unexpected keyword arguments {', '.join(map(repr, unknown))}"
    for p in positional[:len(args)]:
        if p.name in kwargs and p.kind is not p.POSITIONAL_ONLY:
            return f"{name}() got multiple values for argument {p.name!r}"
    given = {p.name for p in positional[:len(args)]} | set(kwargs)
    for p in parameters:
        if (p.default is p.empty and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)
                and p.name not in given):
            return f"{name}() missing required argument {p.name!r}"
    return None


def one_line_argument_errors(func):
    """`func` whose argument mistakes are one TypeError line naming the
    mistake and `func`'s signature; what it does with arguments that bind is
    unchanged."""
    signature = inspect.signature(func)
    name = func.__name__
    shown = f"{name}{signature}"
    parameters = tuple(signature.parameters.values())

    @functools.wraps(func)
    def checked(*args, **kwargs):
        fault = argument_fault(name, parameters, args, kwargs)
        if fault is not None:
            raise TypeError(f"{fault}; {shown}")
        return func(*args, **kwargs)

    return checked
