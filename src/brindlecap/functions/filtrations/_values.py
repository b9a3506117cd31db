"""What a leaf filtration counts as a missing value."""
import math


def is_missing(value):
    """None, and a float NaN, are missing: no leaf filtration selects them."""
    if value is None:
        return True
    try:
        return isinstance(value, float) and math.isnan(value)
    except TypeError:
        return False


def present_pairs(prepared):
    """The (signal id, value) pairs of a prepared field without missing values."""
    return [(sid, v) for sid, v in prepared.values if not is_missing(v)]
