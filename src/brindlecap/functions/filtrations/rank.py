"""Built-in rank filtrations: the top or bottom signals of one field.

`top_n`/`bottom_n` keep the n best (worst) signals, `top_pct`/`bottom_pct`
the ceil(pct * L) best (worst) of the L signals that hold a value. Every
signal tied with the cutoff value is kept. Missing values never rank.
"""
import math

from brindlecap.functions.filtrations._values import present_pairs


def _rank(pairs, count, descending):
    ranked = []
    for sid, value in pairs:
        try:
            float(value)
        except (TypeError, ValueError):
            continue
        ranked.append((value, sid))
    if count <= 0 or not ranked:
        return set()
    ranked.sort(reverse=descending)
    cutoff = ranked[min(count, len(ranked)) - 1][0]
    if descending:
        return {sid for value, sid in ranked if value >= cutoff}
    return {sid for value, sid in ranked if value <= cutoff}


def _count_from_pct(pairs, pct):
    return max(1, math.ceil(len(pairs) * float(pct)))


def _builtin_top_pct(prepared, params):
    """top_pct: the highest ceil(pct * L) signals, ties at the cutoff included."""
    pairs = present_pairs(prepared)
    return _rank(pairs, _count_from_pct(pairs, params.get("pct")), True)


def _builtin_bottom_pct(prepared, params):
    """bottom_pct: the lowest ceil(pct * L) signals, ties at the cutoff included."""
    pairs = present_pairs(prepared)
    return _rank(pairs, _count_from_pct(pairs, params.get("pct")), False)


def _builtin_top_n(prepared, params):
    """top_n: the n highest signals, ties at the cutoff included."""
    return _rank(present_pairs(prepared), int(params.get("n") or 0), True)


def _builtin_bottom_n(prepared, params):
    """bottom_n: the n lowest signals, ties at the cutoff included."""
    return _rank(present_pairs(prepared), int(params.get("n") or 0), False)
