"""Built-in comparison, range and membership filtrations.

Each is a leaf operator on one metadata field: it receives the prepared
field (the (signal id, value) pairs of the pool) and its parameters, and
returns the set of ids that pass. Missing values never pass, and a value
that cannot be compared with the threshold does not pass either.
"""
import operator

from brindlecap.functions.filtrations._values import present_pairs


def _comparison(test):
    def run(prepared, params):
        threshold = params.get("value")
        passing = set()
        for sid, value in present_pairs(prepared):
            try:
                if test(value, threshold):
                    passing.add(sid)
            except TypeError:
                continue
        return passing

    return run


_builtin_gt = _comparison(operator.gt)
_builtin_gte = _comparison(operator.ge)
_builtin_lt = _comparison(operator.lt)
_builtin_lte = _comparison(operator.le)
_builtin_eq = _comparison(operator.eq)
_builtin_neq = _comparison(operator.ne)
for _name, _fn in (("gt", _builtin_gt), ("gte", _builtin_gte), ("lt", _builtin_lt),
                   ("lte", _builtin_lte), ("eq", _builtin_eq), ("neq", _builtin_neq)):
    _fn.__name__ = _fn.__qualname__ = "_builtin_" + _name
    _fn.__doc__ = _name + ": signals whose field value compares true against params['value']."


def _builtin_between(prepared, params):
    """between: signals with params['low'] <= value <= params['high'] (both inclusive)."""
    low, high = params.get("low"), params.get("high")
    passing = set()
    for sid, value in present_pairs(prepared):
        try:
            if low <= value <= high:
                passing.add(sid)
        except TypeError:
            continue
    return passing


def _builtin_in_(prepared, params):
    """in_: signals whose value, or one of whose list elements, is in params['values']."""
    accepted = set(params.get("values") or [])
    passing = set()
    for sid, value in present_pairs(prepared):
        if isinstance(value, (list, tuple, set, frozenset)):
            if accepted.intersection(value):
                passing.add(sid)
        else:
            try:
                if value in accepted:
                    passing.add(sid)
            except TypeError:
                continue
    return passing
