"""What a leaf filtration counts as a missing value."""


def is_missing(value):
    """None, and a NaN (the one value unequal to itself), are missing: no leaf
    filtration selects them."""
    return value is None or value != value


def present_pairs(prepared):
    """The (signal id, value) pairs of a prepared field without missing values."""
    return [(sid, v) for sid, v in prepared.values if v is not None and v == v]
